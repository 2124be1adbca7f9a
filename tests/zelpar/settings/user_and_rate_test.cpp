// /dev-rate, /logging and /auto-charge, the number words and the rate text.
#include "support.hpp"

#include "platform/runtime/runtime.hpp"
#include "zelpar/logger.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace settings_test {
namespace {

namespace ch = zelpar::command_handlers;
namespace rt = platform::runtime;

// Single-line prints in one style, for the handlers' expected output.
Prints red(const std::string& t) { return {{t, "red"}}; }
Prints green(const std::string& t) { return {{t, "green"}}; }
Prints yellow(const std::string& t) { return {{t, "yellow"}}; }

// parse_number_word takes a word and a flag that allows special names; it returns no value when
// the word is refused.
TEST(NumberWords, DecimalNotationOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* word;
    bool special;
    std::optional<double> value;
  };
  // Spaces around the word are trimmed, and a sign and an exponent are allowed. Underscores may
  // only stand between two digits ("1_000", "1_0.0_1"); doubled, leading, trailing ones and ones
  // next to the point are refused. "1e400" overflows to infinity even without the flag. Currency,
  // commas, units, hex and words are refused; "inf" needs the flag, with which "Infinity" and
  // "-INF" are read in any case, but "infinit" still is not.
  for (const Row& r : {Row{"5", false, 5}, Row{" 7.25 ", false, 7.25}, Row{".5", false, 0.5},
                       Row{"5.", false, 5}, Row{"+1000", false, 1000}, Row{"-5", false, -5},
                       Row{"1_000", false, 1000}, Row{"1e3", false, 1000}, Row{"2E-2", false, 0.02},
                       Row{"1_0.0_1", false, 10.01}, Row{"1e400", false, inf}, Row{"1__0", false, {}},
                       Row{"_1", false, {}}, Row{"1_", false, {}}, Row{"1._5", false, {}},
                       Row{".", false, {}}, Row{"", false, {}}, Row{"e5", false, {}},
                       Row{"1e", false, {}}, Row{"$75", false, {}}, Row{"1,000", false, {}},
                       Row{"75/h", false, {}}, Row{"0x10", false, {}}, Row{"abc", false, {}},
                       Row{"ten", false, {}}, Row{"inf", false, {}}, Row{"Infinity", true, inf},
                       Row{"-INF", true, -inf}, Row{"infinit", true, {}}, Row{"1 2", false, {}}})
    EXPECT_EQ(zelpar::parse_number_word(r.word, r.special), r.value) << r.word;
  // NaN is never equal to itself, so it is checked with isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*zelpar::parse_number_word("NaN", true)));
  EXPECT_FALSE(zelpar::parse_number_word("nan", false));
}

TEST(RateText, WholeWithoutDecimalsElseTwo) {
  // Whole rates print without decimals and others with two, rounded: 62.456 gives "62.46", and
  // 0.001, which is not whole, gives "0.00".
  for (auto [rate, text] : {std::pair<double, const char*>{50, "50"}, {62.5, "62.50"}, {62.456, "62.46"},
                            {1500, "1500"}, {0.001, "0.00"}, {1e6, "1000000"}})
    EXPECT_EQ(zelpar::format_rate(rate), text) << rate;
}

class DevRate : public SettingsTest {
 protected:
  // The "dev_rate" the delivery of the last event carried, from its log line.
  std::optional<std::string> sent_rate(test_support::LogCapture& log) {
    // The runtime is driven through a 0.01 s sleep before the log is read, giving already
    // scheduled work a turn.
    rt::run([]() -> platform::Async<void> { co_await rt::sleep(0.01); }());
    std::optional<std::string> out;
    for (const auto& t : log.root(spdlog::level::info)) {
      const std::string head = "Sending analytics event 'zc_dev_rate_update' with payload: ";
      // rfind at position 0 is a starts-with test.
      if (t.rfind(head, 0) != 0) continue;
      const Json payload = Json::parse(t.substr(head.size()));
      // Later lines overwrite earlier ones, so the last event wins; dump keeps the number's JSON
      // text, so 75.0 stays "75.0".
      out = payload["events"][0]["params"]["dev_rate"].dump();
    }
    return out;
  }
};

TEST_F(DevRate, ShowForm) {
  const Prints usage = {{"Usage: /dev-rate [rate]", "white"}};
  const auto line = [&](const std::string& money) {
    return Prints{{"\nDeveloper rate: ", "default"}, {money, "green"}} + usage;
  };
  zelpar::config::load_project_config();
  // With no file, both no word list and an empty list show the default $50/h.
  EXPECT_EQ(run(ch::sembrivok, std::nullopt), line("$50/h"));
  // Only a positive number is shown: a negative, a quoted number, a text, true and null all fall
  // back to $50/h. 62.5 shows two decimals, while 1500 shows none.
  for (auto [stored, shown] : {std::pair<const char*, const char*>{"62.5", "$62.50/h"}, {"1500", "$1500/h"},
                               {"-3", "$50/h"}, {"\"70\"", "$50/h"}, {"\"lots\"", "$50/h"}, {"true", "$50/h"},
                               {"null", "$50/h"}}) {
    write_rc(std::string(R"({"dev_rate": )") + stored + "}");
    zelpar::config::load_project_config();
    EXPECT_EQ(run(ch::sembrivok, Words{}), line(shown)) << stored;
  }
}

TEST_F(DevRate, SetFormStoresUnroundedAndSendsRounded) {
  struct Row {
    const char* word;
    const char* stored;
    const char* shown;
    const char* sent;
  };
  // The file keeps the number as typed (62.456), while the confirmation and the event carry it
  // rounded to two decimals (62.46). A whole word is stored as a float (75 as 75.0), and
  // underscores, an exponent or a plus sign all give 1000.0.
  for (const Row& r : {Row{"62.456", "62.456", "$62.46", "62.46"}, Row{"75", "75.0", "$75.00", "75.0"},
                       Row{"0.001", "0.001", "$0.00", "0.0"}, Row{"1_000", "1000.0", "$1000.00", "1000.0"},
                       Row{"1e3", "1000.0", "$1000.00", "1000.0"}, Row{"+1000", "1000.0", "$1000.00", "1000.0"}}) {
    // The file is reset for each row, with another block that every save must keep.
    write_rc(R"({"ignore_files": ["x"]})");
    // A new capture per row, so sent_rate sees only this row's event.
    test_support::LogCapture log;
    EXPECT_EQ(run(ch::sembrivok, Words{r.word}), green(std::string("\nDeveloper rate set to ") + r.shown + "/h."));
    const Json file = read_rc();
    EXPECT_EQ(file["dev_rate"].dump(), r.stored) << r.word;
    EXPECT_EQ(file["ignore_files"], Json::array({"x"}));
    EXPECT_EQ(sent_rate(log), std::optional<std::string>(r.sent)) << r.word;
  }
  // The last row leaves 1000 in memory.
  EXPECT_EQ(zelpar::get_dev_rate(), 1000.0);
}

TEST_F(DevRate, RefusedWordsChangeNothing) {
  write_rc(R"({"dev_rate": 40.0})");
  const std::string before = test_support::read_file(rc());
  test_support::LogCapture log;
  // Words that do not parse, and infinities, print the invalid line.
  for (const char* w : {"$75", "1,000", "75/h", "abc", "inf", "1e400", "-infinity", ""})
    EXPECT_EQ(run(ch::sembrivok, Words{w}),
              red("\nError: Invalid developer rate. Please provide a positive numeric value"))
        << w;
  // Zero, negatives and NaN get past parsing but are refused as not positive.
  for (const char* w : {"0", "-5", "nan"})
    EXPECT_EQ(run(ch::sembrivok, Words{w}), red("\nError: Developer rate must be positive.")) << w;
  // A second word makes the whole call a usage error.
  EXPECT_EQ(run(ch::sembrivok, Words{"75", "now"}), red("\nUsage: /dev-rate [rate]"));
  EXPECT_EQ(test_support::read_file(rc()), before);
  // No refused call sends the rate event.
  EXPECT_FALSE(sent_rate(log));
}

// ---- /logging -------------------------------------------------------------------------------

class Logging : public SettingsTest {
 protected:
  // The tool-call log a test started is stopped before the base class tears the session down.
  void TearDown() override {
    zelpar::stop_tool_call_logging();
    SettingsTest::TearDown();
  }
  // The "logging" entry of the user settings file in HOME.
  Json file_logging() const { return Json::parse(test_support::read_file(settings_file()))["logging"]; }
};

TEST_F(Logging, StatusOnOffAndTheToolCallLog) {
  load_settings();
  const Prints usage = {{"\nUsage: /logging [on|off|status]", "default"}};
  const Prints disabled = Prints{{"\nTool call logging is currently disabled.", "bold"}} + usage;
  const Prints enabled = Prints{{"\nTool call logging is currently enabled.", "bold"}} + usage;
  EXPECT_EQ(run(ch::tivornal, std::nullopt), disabled);
  EXPECT_EQ(run(ch::tivornal, Words{"status"}), disabled);
  // Case is ignored and the extra word is dropped; the setting is saved at once.
  EXPECT_EQ(run(ch::tivornal, Words{"ON", "please"}), green("\nTool call logging enabled."));
  EXPECT_EQ(file_logging(), true);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(test_support::mode_of(settings_file()) & 0777, 0600u);
  EXPECT_EQ(run(ch::tivornal, Words{}), enabled);
  // A line with the "[TOOL]" tag, logged through a zelpar logger, reaches tool_call.log once the
  // tool-call logger is flushed.
  zelpar::get_logger("zelpar.test")->info("[TOOL] probe line");
  zelpar::tool_call_logger()->flush();
  EXPECT_NE(test_support::read_file(zelpar::log_directory() / "tool_call.log").find("[TOOL] probe line"),
            std::string::npos);
  // Turning it off twice prints the same confirmation both times.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(ch::tivornal, Words{"Off"}), green("\nTool call logging disabled."));
  EXPECT_EQ(file_logging(), false);
  const std::string before = test_support::read_file(settings_file());
  EXPECT_EQ(run(ch::tivornal, Words{"Foo"}), red("\nError: Unknown subcommand 'foo'. Usage: /logging [on|off|status]"));
  EXPECT_EQ(test_support::read_file(settings_file()), before);
  // The in-memory value is read loosely: the text "yes" counts as enabled and 0 as disabled.
  zelpar::get_state().user_settings["logging"] = "yes";
  EXPECT_EQ(run(ch::tivornal, Words{"status"}), enabled);
  zelpar::get_state().user_settings["logging"] = 0;
  EXPECT_EQ(run(ch::tivornal, Words{"status"}), disabled);
}

TEST_F(Logging, ALogFolderThatCannotBePreparedIsReportedNotThrown) {
  load_settings();
  // Any running tool-call log is stopped first, so the on below starts it anew.
  zelpar::stop_tool_call_logging();
  const char* old = std::getenv("XDG_STATE_HOME");
  const std::string saved = old ? old : "";
  // XDG_STATE_HOME points at a regular file, so no log folder can be made under it; the variable
  // is reset right after the run, before the expectations.
  test_support::write_file(home_ / "not-a-folder", "x");
  ::setenv("XDG_STATE_HOME", (home_ / "not-a-folder").c_str(), 1);
  const Prints got = run(ch::tivornal, Words{"on"});
  ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  EXPECT_EQ(got, red("\nThe tool-call log could not be started."));
  EXPECT_EQ(file_logging(), true);  // the setting was saved first
}

TEST_F(Logging, AFailedSaveIsSaidAfterTheConfirmation) {
  test_support::write_file(settings_file(), "{ not json");
  load_settings();  // reported once; this run never writes over it
  // The confirmation comes first and the yellow warning after it; the new value still holds in
  // memory.
  EXPECT_EQ(run(ch::tivornal, Words{"on"}),
            green("\nTool call logging enabled.") +
                yellow("\nThe change could not be saved and holds for this session only."));
  EXPECT_EQ(test_support::read_file(settings_file()), "{ not json");
  EXPECT_EQ(zelpar::get_state().user_settings["logging"], true);
}

// ---- /auto-charge ---------------------------------------------------------------------------

const std::string kUsage = "Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]";

// The bold heading, the three values, and the usage after a blank line.
Prints charge_status(const std::string& enabled, const std::string& amount, const std::string& trigger) {
  return Prints{{"\nAuto-charge status:", "bold"}} +
         plain({"  Enabled        : " + enabled, "  Charge Amount  : " + amount,
                "  Trigger Balance: " + trigger, "\n" + kUsage});
}
// The green confirmation and the three values, with no usage.
Prints charge_updated(const std::string& enabled, const std::string& amount, const std::string& trigger) {
  return green("\nAuto-charge settings updated successfully:") +
         plain({"  Enabled        : " + enabled, "  Charge Amount  : " + amount, "  Trigger Balance: " + trigger});
}

class AutoCharge : public SettingsTest {
 protected:
  Json file_balance() const { return Json::parse(test_support::read_file(settings_file()))["balance"]; }
};

TEST_F(AutoCharge, Table) {
  load_settings();
  // With no settings file, the defaults show auto-charge on, $10.00 and $2.00.
  const Prints fresh = charge_status("True", "$10.00", "$2.00");
  EXPECT_EQ(run(ch::arvendil, std::nullopt), fresh);
  EXPECT_EQ(run(ch::arvendil, Words{"STATUS"}), fresh);
  // status ignores extra numbers and, like no words, writes nothing.
  EXPECT_EQ(run(ch::arvendil, Words{"status", "10", "2"}), fresh);
  EXPECT_FALSE(fs::exists(settings_file()));

  struct Row {
    Words words;
    Prints printed;
    Json stored;  // the "balance" entries afterwards (null: not written)
  };
  const Prints together = red("\nError: Charge amount and trigger balance must be provided together or not at all. " + kUsage);
  const auto bad_amount = [](const std::string& w) {
    return red("\nError: Invalid charge amount '" + w + "'. Must be a number. " + kUsage);
  };
  // Rows run in order on one file. Amounts may be set while turning off, and 7.555 is stored as
  // given but shown with two decimals. The charge must be at least $5 and the trigger at least $1,
  // and both at most $1,000,000 inclusive. One number or three is refused, as is any word that is
  // not a finite decimal, which is echoed in the error. Unknown subcommands are echoed in lower
  // case, with the usage in white.
  const std::vector<Row> rows = {
      {{"On"}, charge_updated("True", "$10.00", "$2.00"), {{"auto_charge", true}, {"charge_amount", 10.0}, {"trigger_balance", 2.0}}},
      {{"off", "20", "5"}, charge_updated("False", "$20.00", "$5.00"), {{"auto_charge", false}, {"charge_amount", 20.0}, {"trigger_balance", 5.0}}},
      {{"on", "5", "1"}, charge_updated("True", "$5.00", "$1.00"), {{"auto_charge", true}, {"charge_amount", 5.0}, {"trigger_balance", 1.0}}},
      {{"on", "7.555", "3"}, charge_updated("True", "$7.55", "$3.00"), {{"auto_charge", true}, {"charge_amount", 7.555}, {"trigger_balance", 3.0}}},
      {{"on", "4.99", "2"}, red("\nError: Charge amount must be at least $5.00."), nullptr},
      {{"on", "10", "0.99"}, red("\nError: Trigger balance must be at least $1.00."), nullptr},
      {{"on", "10"}, together, nullptr},
      {{"on", "10", "2", "3"}, together, nullptr},
      {{"on", "$10", "2"}, bad_amount("$10"), nullptr},
      {{"on", "abc", "xyz"}, bad_amount("abc"), nullptr},
      {{"on", "nan", "2"}, bad_amount("nan"), nullptr},
      {{"on", "inf", "2"}, bad_amount("inf"), nullptr},
      {{"on", "1e400", "2"}, bad_amount("1e400"), nullptr},
      {{"on", "10", "inf"}, red("\nError: Invalid trigger balance 'inf'. Must be a number. " + kUsage), nullptr},
      // Our limit of $1,000,000 holds for both values, and is what the refusal names.
      {{"on", "1e308", "2"}, red("\nError: Charge amount must be at most $1,000,000.00."), nullptr},
      {{"on", "1000000.01", "2"}, red("\nError: Charge amount must be at most $1,000,000.00."), nullptr},
      {{"on", "2000000", "5"}, red("\nError: Charge amount must be at most $1,000,000.00."), nullptr},
      {{"on", "10", "1e308"}, red("\nError: Trigger balance must be at most $1,000,000.00."), nullptr},
      {{"on", "1000000", "1000000"}, charge_updated("True", "$1000000.00", "$1000000.00"),
       {{"auto_charge", true}, {"charge_amount", 1e6}, {"trigger_balance", 1e6}}},
      {{"enable"}, red("\nError: unknown sub-command 'enable'.") + Prints{{kUsage, "white"}}, nullptr},
      {{"ENABLE"}, red("\nError: unknown sub-command 'enable'.") + Prints{{kUsage, "white"}}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.words[0] + (row.words.size() > 1 ? " " + row.words[1] : std::string()));
    // The file may not exist yet, and its absence is taken as empty text, so a refused row before
    // the first save also checks that none is created.
    const std::string before = fs::exists(settings_file()) ? test_support::read_file(settings_file()) : "";
    EXPECT_EQ(run(ch::arvendil, row.words), row.printed);
    if (row.stored.is_null()) {
      EXPECT_EQ(fs::exists(settings_file()) ? test_support::read_file(settings_file()) : "", before);
    } else {
      Json b = file_balance();
      // Dumps are compared so that 10.0 and 10 differ: the stored values must be floats.
      for (auto& [k, v] : row.stored.items()) EXPECT_EQ(b[k].dump(), v.dump()) << k;
      EXPECT_EQ(b["charge_cooldown"], 3600);  // left as it is
      // Memory holds the same amount as the file.
      EXPECT_EQ(zelpar::get_state().user_settings["balance"]["charge_amount"], row.stored["charge_amount"]);
    }
  }
}

TEST_F(AutoCharge, UnusableSettings) {
  // Settings without a "balance" block, whether empty or holding other blocks, refuse both status
  // and on.
  const Prints not_loaded = red("\nError: Application configuration not loaded correctly.");
  zelpar::get_state().user_settings = Json::object();
  EXPECT_EQ(run(ch::arvendil, Words{"status"}), not_loaded);
  zelpar::get_state().user_settings = {{"login", {{"auto", true}}}};
  EXPECT_EQ(run(ch::arvendil, Words{"on"}), not_loaded);

  const Prints invalid = yellow("\nThe stored auto-charge settings are not valid; defaults are used.");
  // The unusable amount falls back to $10.00, while the text "3" is read as $3.00. Below, an
  // amount over the limit and a "balance" that is a text both show the defaults.
  zelpar::get_state().user_settings = {{"balance", {{"auto_charge", 1}, {"charge_amount", "ten"}, {"trigger_balance", "3"}}}};
  EXPECT_EQ(run(ch::arvendil, Words{}), invalid + charge_status("True", "$10.00", "$3.00"));
  zelpar::get_state().user_settings = {{"balance", {{"charge_amount", 1e308}, {"trigger_balance", "1e308"}}}};
  EXPECT_EQ(run(ch::arvendil, Words{}), invalid + charge_status("False", "$10.00", "$2.00"));
  zelpar::get_state().user_settings = {{"balance", "a text"}};
  EXPECT_EQ(run(ch::arvendil, Words{}), invalid + charge_status("False", "$10.00", "$2.00"));
  // on with unusable settings writes a complete fresh block of three entries.
  EXPECT_EQ(run(ch::arvendil, Words{"on"}), invalid + charge_updated("True", "$10.00", "$2.00"));
  EXPECT_EQ(file_balance(), Json({{"auto_charge", true}, {"charge_amount", 10.0}, {"trigger_balance", 2.0}}));
}

TEST_F(AutoCharge, AFailedSaveIsSaidAfterTheConfirmation) {
  // The settings file is a broken JSON list, so the save is refused and the file is expected
  // unchanged.
  test_support::write_file(settings_file(), "[1, 2");
  load_settings();
  EXPECT_EQ(run(ch::arvendil, Words{"off", "20", "5"}),
            charge_updated("False", "$20.00", "$5.00") +
                yellow("\nThe change could not be saved and holds for this session only."));
  EXPECT_EQ(test_support::read_file(settings_file()), "[1, 2");
  // The change holds in memory for the session.
  EXPECT_EQ(zelpar::get_state().user_settings["balance"]["charge_amount"], 20.0);
}

TEST_F(SettingsTest, SaveUserSettingsReportsItsOutcome) {
  // With no settings file yet, the save succeeds; after loading a file that cannot be read, a save
  // is refused and leaves that file as it was.
  EXPECT_TRUE(zelpar::config::save_user_settings(Json{{"a", 1}}));
  test_support::write_file(settings_file(), "{oops");
  load_settings();
  EXPECT_FALSE(zelpar::config::save_user_settings(Json{{"a", 2}}));
  EXPECT_EQ(test_support::read_file(settings_file()), "{oops");
}

}  // namespace
}  // namespace settings_test
