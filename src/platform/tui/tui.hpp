// The terminal toolkit in one include: application, widgets, styled text, Markdown and the
// headless back end.
#pragma once

#include "platform/tui/app.hpp"
#include "platform/tui/cells.hpp"
#include "platform/tui/events.hpp"
#include "platform/tui/headless.hpp"
#include "platform/tui/input.hpp"
#include "platform/tui/log.hpp"
#include "platform/tui/markdown.hpp"
#include "platform/tui/style.hpp"
#include "platform/tui/stylesheet.hpp"
#include "platform/tui/terminal.hpp"
#include "platform/tui/text.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/widget.hpp"
