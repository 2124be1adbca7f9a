// Project set-up against the operator stand-in: a signed-in session in a temporary project and
// HOME, the application on the headless back end, and waits for what it prints and asks.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/tui.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_operator_app.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace setup_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using test_support::read_file;
using test_support::write_file;
using zelpar::Json;

class SetupTest : public test_support::OperatorAppTest {
 protected:
  SetupTest() : OperatorAppTest("zelpar-setup") {}
};

}  // namespace setup_test
