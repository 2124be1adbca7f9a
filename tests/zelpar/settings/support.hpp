// A session in a temporary project and HOME with the console's prints recorded, for the
// settings commands; the project configuration ".zelparrc" and the user settings read back.
#pragma once

#include "platform/json/json.hpp"
#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/command_handlers/command_handlers.hpp"
#include "zelpar/config/pivalder.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace settings_test {

namespace fs = std::filesystem;
using test_support::Prints;
using zelpar::Json;
using Words = std::vector<std::string>;
using Handler = std::function<void(const std::optional<Words>&)>;

class SettingsTest : public test_support::PrintingSessionTest {
 protected:
  SettingsTest() : PrintingSessionTest("zelpar-settings") {}

  fs::path rc() const { return project_ / ".zelparrc"; }
  void write_rc(const std::string& text) { test_support::write_file(rc(), text); }
  Json read_rc() const { return Json::parse(test_support::read_file(rc())); }
  fs::path settings_file() const { return home_ / ".zelpar.json"; }
  // The settings a started application holds: the file (if any) over the defaults.
  void load_settings() {
    zelpar::get_state().user_settings =
        zelpar::config::ensure_default_user_settings(zelpar::config::load_user_settings());
  }
  // Runs one command line's words; returns what it printed.
  Prints run(const Handler& handler, std::optional<Words> words) {
    printed.clear();
    handler(words);
    return printed;
  }
};

inline Prints plain(std::initializer_list<std::string> lines) {
  Prints out;
  for (const auto& l : lines) out.emplace_back(l, "default");
  return out;
}
inline Prints operator+(Prints a, const Prints& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace settings_test
