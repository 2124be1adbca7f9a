// The start-up release checks against the stand-in's documents: the update check's notice and
// log lines, and the lifecycle check's verdict, notice and log lines; the installer test with
// a fake pipx on PATH.
#include "support.hpp"

#include "support/processes.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/vornace.hpp"

namespace account_test {
namespace {

using stand_in::TextDocument;

// The two paths the checks fetch from the `stand`. Each row replaces the document at its path
// before running.
constexpr char kIndexPath[] = "/pypi/zelpar/json";
constexpr char kLifecyclePath[] = "/lifecycle/version_lifecycle.json";

// Uses the serialised value as the body with a JSON content type. Every other TextDocument field
// keeps its default.
TextDocument json_document(const Json& value) {
  TextDocument d;
  d.body = value.dump();
  d.content_type = "application/json";
  return d;
}
// A JSON error body with the given status, used for non-success replies such as 503 and 404.
TextDocument status_document(int status) {
  TextDocument d = json_document({{"error", "no"}});
  d.status = status;
  return d;
}
// A valid index reply delayed by 7 s. Tests expect the checks to give up before it arrives.
TextDocument silent_document() {
  TextDocument d = json_document({{"info", {{"version", "99.0"}}}});
  d.delay_ms = 7000;
  return d;
}
// A redirect with no body. The rows expect it reported with status 302, so the checks do not
// follow it.
TextDocument redirect_document() {
  TextDocument d;
  d.redirect = "/elsewhere.json";
  return d;
}
// Builds the installed-version lookup passed to the checks. A nullopt makes it throw
// PackageNotFoundError, as an uninstalled package would.
std::function<std::string()> installed(std::optional<std::string> version) {
  return [version]() -> std::string {
    if (!version) throw zelpar::PackageNotFoundError("zelpar");
    return *version;
  };
}

// path_ adds a directory holding the fake program to PATH for the fixture's lifetime.
class ReleaseChecks : public AccountTest {
 protected:
  // A fake pipx: `listing` printed by "pipx list" with exit status `status`.
  void fake_pipx(const std::string& listing, int status = 0) {
    // Only "pipx list" is answered: it prints the listing and exits with `status`. Any other
    // subcommand exits 0. The listing is spliced inside single quotes, so it must not contain one.
    path_.program("pipx", "if [ \"$1\" = list ]; then printf '%s\\n' '" + listing + "'; exit " +
                              std::to_string(status) + "; fi\nexit 0");
  }
  test_support::StandInPath path_{"zelpar-release-path"};
};

// Each row sets the installed version, the index reply and the optional fake pipx. It then checks
// the printed notice and one root-log line at the row's level.
TEST_F(ReleaseChecks, UpdateCheck) {
  struct Row {
    std::string name;
    std::optional<std::string> installed;
    TextDocument index;
    std::optional<std::pair<std::string, int>> pipx;  // listing and exit status; none: absent
    Prints printed;
    spdlog::level::level_enum level;
    std::string log;  // the beginning of a root logger line at `level`
  };
  // Takes the version as Json so rows can pass an empty string. The extra summary field must be
  // ignored.
  auto index = [](Json version) { return json_document({{"info", {{"version", version}, {"summary", "x"}}}}); };
  // The yellow notice ends differently depending on whether pipx manages the install.
  auto notice = [](const std::string& v, const char* ending) {
    return Prints{{"\nA new version of Zelpar is available: " + v + "." + ending, "yellow"}};
  };
  using L = spdlog::level::level_enum;
  // Versions compare numerically: 1.10.0 beats 1.9.3, 2.0.0 beats 2.0.0rc1, and a .dev build ahead
  // of the index gets no notice. The /upgrade hint appears only when "pipx list" exits 0 and a
  // line mentions zelpar in any case, even inside zelpar-tools. Empty or missing info warns, a
  // null info, non-JSON body or unparsable version logs an error, and none of these print
  // anything.
  const std::vector<Row> rows = {
      {"Equal", "1.2.0", index("1.2.0"), std::nullopt, {}, L::debug, "zelpar is up to date."},
      {"MinorAboveNine", "1.9.3", index("1.10.0"), std::nullopt, notice("1.10.0", " Please upgrade."), L::debug,
       "pipx not found in PATH; treating as not pipx-managed."},
      {"ReleaseAbovePreRelease", "2.0.0rc1", index("2.0.0"), std::nullopt, notice("2.0.0", " Please upgrade."),
       L::debug, "Current Zelpar version: 2.0.0rc1"},
      {"DevelopmentAhead", "2.1.0.dev1", index("2.0.0"), std::nullopt, {}, L::debug, "zelpar is up to date."},
      {"ShownAsWritten", "1.9", index("2.0"), std::pair<std::string, int>{"package other 1.0", 0},
       notice("2.0", " Please upgrade."), L::debug, "Latest Zelpar version on the package index: 2.0"},
      {"Managed", "1.0", index("1.1"), std::pair<std::string, int>{"package Zelpar 1.0, installed", 0},
       notice("1.1", " To upgrade, run /upgrade."), L::debug, "Current Zelpar version: 1.0"},
      {"ManagedInsideAnotherName", "1.0", index("1.1"), std::pair<std::string, int>{"package zelpar-tools 3.0", 0},
       notice("1.1", " To upgrade, run /upgrade."), L::debug, "Current Zelpar version: 1.0"},
      {"ListingFails", "1.0", index("1.1"), std::pair<std::string, int>{"package zelpar 1.0", 1},
       notice("1.1", " Please upgrade."), L::debug, "Current Zelpar version: 1.0"},
      {"NoInfo", "1.0", json_document({{"releases", Json::object()}}), std::nullopt, {}, L::warn,
       "The package index reply holds no version information."},
      {"EmptyVersion", "1.0", index(""), std::nullopt, {}, L::warn,
       "The package index reply holds no version information."},
      {"NullInfo", "1.0", json_document({{"info", nullptr}}), std::nullopt, {}, L::err,
       "An unexpected error occurred while checking for updates: "},
      {"NotJson", "1.0", TextDocument{"<html>", "text/html"}, std::nullopt, {}, L::err,
       "An unexpected error occurred while checking for updates: "},
      {"BadVersion", "1.0", index("latest!"), std::nullopt, {}, L::err,
       "An unexpected error occurred while checking for updates: "},
      {"Unavailable", "1.0", status_document(503), std::nullopt, {}, L::warn, "HTTP error checking for updates: 503"},
      {"Redirect", "1.0", redirect_document(), std::nullopt, {}, L::warn, "HTTP error checking for updates: 302"},
      {"NotInstalled", std::nullopt, index("9.0"), std::nullopt, {}, L::debug,
       "Could not determine current Zelpar version. Skipping upgrade check."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    printed.clear();
    std::error_code ec;
    // Removes the previous row's fake pipx, so a row without one sees no installer. The error code
    // absorbs the case where none was written.
    std::filesystem::remove(path_.dir() / "pipx", ec);
    if (row.pipx) fake_pipx(row.pipx->first, row.pipx->second);
    stand.set_document(kIndexPath, row.index);
    // A fresh capture per row, so log.has only sees lines from this run.
    test_support::LogCapture log({}, {.root = true});
    run(zelpar::_check_for_update(installed(row.installed)));
    EXPECT_EQ(printed, row.printed);
    // On failure, prints every captured line to show what was logged instead.
    EXPECT_TRUE(log.has(row.level, row.log)) << testing::PrintToString(log.texts());
  }
}

TEST_F(ReleaseChecks, UpdateCheckSilence) {
  // The reply is delayed by 7 s. Finishing in under 7 s shows the request timed out first. The
  // timeout is logged as a network warning and nothing is printed.
  stand.set_document(kIndexPath, silent_document());
  test_support::LogCapture log({}, {.root = true});
  const auto t0 = std::chrono::steady_clock::now();
  run(zelpar::_check_for_update(installed("1.0")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(log.has(spdlog::level::warn, "Network error checking for updates: ")) << testing::PrintToString(log.texts());
}

// Each row serves one lifecycle document. It checks the resulting is_eol, the printed notice, and
// either the expected zelpar.vornace warning or no warning at all.
TEST_F(ReleaseChecks, LifecycleCheck) {
  struct Row {
    std::string name;
    std::optional<std::string> installed;
    TextDocument document;
    std::optional<bool> is_eol;  // none: the check failed and left the flag alone
    Prints printed;
    std::string warning;  // the "zelpar.vornace" warning, when one is expected
  };
  // Builds deprecated and end-of-life thresholds plus an unrelated key, which must be ignored.
  // Json parameters let a row pass a number where a string belongs.
  auto lifecycle = [](Json eol, Json deprecated) {
    return json_document({{"deprecated", {{"version", deprecated}, {"note", "x"}}},
                          {"end-of-life", {{"version", eol}}},
                          {"extra", 1}});
  };
  const Prints red = {{std::string("\n") + zelpar::EOL_DEACTIVATION_MESSAGE, "red"}};
  const Prints deprecated = {{"\nThis version of Zelpar has been deprecated. Please upgrade using /upgrade.", "yellow"}};
  // End of life applies at or below its threshold: 1.2 equals 1.2.0, and 2.0.0rc1 is below 2.0.0.
  // End of life wins whichever threshold is higher, so 1.4 under 1.5 is red. At 1.2.0 with
  // deprecated 1.2.0 and end of life 1.1.9, the yellow notice shows. Malformed documents and HTTP
  // failures only log a warning.
  const std::vector<Row> rows = {
      {"AtEndOfLife", "1.2.0", lifecycle("1.2.0", "1.2.0"), true, red, ""},
      {"Deprecated", "1.2.0", lifecycle("1.1.9", "1.2.0"), false, deprecated, ""},
      {"Supported", "1.3", lifecycle("1.1", "1.2"), false, {}, ""},
      {"ShortFormEqual", "1.2", lifecycle("1.2.0", "1.0"), true, red, ""},
      {"PreReleaseBelow", "2.0.0rc1", lifecycle("2.0.0", "2.0.0"), true, red, ""},
      {"DeprecatedBelowEndOfLife", "1.4", lifecycle("1.5", "1.0"), true, red, ""},
      {"AboveBothOddOrder", "1.6", lifecycle("1.5", "1.0"), false, {}, ""},
      {"OnlyEndOfLife", "1.0", json_document({{"end-of-life", {{"version", "0.1"}}}}), std::nullopt, {},
       "Invalid Zelpar version lifecycle data: Lifecycle thresholds must both be JSON objects."},
      {"NumberThreshold", "1.0", lifecycle(1.0, "0.5"), std::nullopt, {},
       "Invalid Zelpar version lifecycle data: Lifecycle threshold versions must both be strings."},
      {"EmptyVersion", "1.0", lifecycle("", "0.5"), std::nullopt, {},
       "Invalid Zelpar version lifecycle data: Invalid version: ''"},
      {"ListDocument", "1.0", json_document(Json::array({1})), std::nullopt, {},
       "Invalid Zelpar version lifecycle data: Lifecycle response must be a JSON object."},
      {"TextDocument", "1.0", json_document("1.0"), std::nullopt, {},
       "Invalid Zelpar version lifecycle data: Lifecycle response must be a JSON object."},
      {"NotJson", "1.0", TextDocument{"{", "application/json"}, std::nullopt, {}, "Invalid Zelpar version lifecycle data: "},
      {"NotFound", "1.0", status_document(404), std::nullopt, {}, "Unable to check Zelpar version lifecycle: "},
      {"Redirect", "1.0", redirect_document(), std::nullopt, {}, "Unable to check Zelpar version lifecycle: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    printed.clear();
    stand.set_document(kLifecyclePath, row.document);
    auto& state = zelpar::get_state();
    // Primes the flag to the opposite of the expected verdict, or to false for failing rows. A row
    // then passes only if the check really wrote the flag, or a failing check left it untouched.
    state.is_eol = !row.is_eol.value_or(true);  // a failure must leave this as it was
    const bool before = state.is_eol;
    // Captures only the zelpar.vornace logger, so warnings from other loggers cannot trip the
    // no-warning branch.
    test_support::LogCapture log({"zelpar.vornace"}, {.root = false});
    run(zelpar::_check_version_lifecycle(&state, installed(row.installed)));
    // For failing rows, the expected value falls back to the primed one.
    EXPECT_EQ(state.is_eol, row.is_eol.value_or(before));
    EXPECT_EQ(printed, row.printed);
    if (!row.warning.empty()) EXPECT_TRUE(log.has(spdlog::level::warn, row.warning)) << testing::PrintToString(log.texts());
    else EXPECT_TRUE(log.at(spdlog::level::warn).empty()) << testing::PrintToString(log.texts());
  }
}

TEST_F(ReleaseChecks, LifecycleWithoutRecordSilenceAndNoPackage) {
  stand.set_document(kLifecyclePath, json_document({{"deprecated", {{"version", "1.0"}}}, {"end-of-life", {{"version", "1.0"}}}}));
  // With a null state the red verdict is still printed, but no state is written, so the shared
  // flag stays false.
  run(zelpar::_check_version_lifecycle(nullptr, installed("0.9")));
  EXPECT_EQ(printed, (Prints{{std::string("\n") + zelpar::EOL_DEACTIVATION_MESSAGE, "red"}}));
  EXPECT_FALSE(zelpar::get_state().is_eol);

  printed.clear();
  {
    test_support::LogCapture log({"zelpar.vornace"}, {.root = false});
    // With no package found, the check logs at debug level only. It prints nothing and leaves the
    // flag alone.
    run(zelpar::_check_version_lifecycle(&zelpar::get_state(), installed(std::nullopt)));
    EXPECT_TRUE(log.has(spdlog::level::debug, "Could not determine current Zelpar version for lifecycle check."));
    EXPECT_FALSE(zelpar::get_state().is_eol);
    EXPECT_TRUE(printed.empty());
  }
  // Thresholds of 9.0 would mark 1.0 as end of life. The flag staying false shows the 7 s delay
  // made the check give up instead of reading the document.
  TextDocument slow = json_document({{"deprecated", {{"version", "9.0"}}}, {"end-of-life", {{"version", "9.0"}}}});
  slow.delay_ms = 7000;
  stand.set_document(kLifecyclePath, slow);
  test_support::LogCapture log({"zelpar.vornace"}, {.root = false});
  run(zelpar::_check_version_lifecycle(&zelpar::get_state(), installed("1.0")));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Unable to check Zelpar version lifecycle: "));
  EXPECT_FALSE(zelpar::get_state().is_eol);
  EXPECT_TRUE(printed.empty());
}

}  // namespace
}  // namespace account_test
