// The chat command handler package: each chat command module's entry function under the
// module's name, and the dispatcher with its table.
#pragma once

#include "zelpar/chat_command_handlers/brovesk.hpp"
#include "zelpar/chat_command_handlers/evlastro.hpp"
#include "zelpar/chat_command_handlers/fuldrenk.hpp"
#include "zelpar/chat_command_handlers/imbrovel.hpp"
#include "zelpar/chat_command_handlers/kaldrip.hpp"
#include "zelpar/chat_command_handlers/kelvorast.hpp"
