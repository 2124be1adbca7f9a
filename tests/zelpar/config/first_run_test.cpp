// The first-run files ".zelparrc" and ".zelparignore".
#include "support.hpp"

#include "zelpar/config/garvolin.hpp"
#include "zelpar/config/hesqualm.hpp"
#include "zelpar/config/pivalder.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/config/spanquel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zelpar::config {
namespace {

using testing_support::ConfigTest;
using testing_support::Printed;
using testing_support::read_file;
using testing_support::write_bytes;
namespace fs = std::filesystem;

using FirstRun = ConfigTest;

// The test expects garvolin to create .zelparrc holding the defaults, announce it once in green,
// and then leave the existing file alone on a later call.
TEST_F(FirstRun, GarvolinWritesTheDefaultConfiguration) {
  garvolin();
  const std::string text = read_file(rc());
  // The byte count and the 21 lines (line feeds plus one) fix the exact layout; with a closing
  // brace as the last byte, the file ends without a line feed.
  EXPECT_EQ(text.size(), 303u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 21);
  EXPECT_EQ(text.back(), '}');
  // Parsed back, the text must equal DEFAULT_PROJECT_CONFIG, so the layout checks above and this
  // content check together determine the whole file.
  EXPECT_EQ(Json::parse(text), DEFAULT_PROJECT_CONFIG);
  EXPECT_EQ(capture_.printed(), (Printed{{"green", "\nCreated " + rc().string()}}));

  // It reads back as the defaults, and a second call does nothing.
  EXPECT_EQ(load_project_config(), DEFAULT_PROJECT_CONFIG);
  // The file now exists, so this call must print nothing and the printed count stays at one.
  garvolin();
  EXPECT_EQ(capture_.printed().size(), 1u);
}

// hesqualm is expected to write SPANQUEL followed by exactly one line feed, to announce it once,
// and to do nothing on a second call.
TEST_F(FirstRun, HesqualmWritesTheDefaultPatternsAndOneLineFeed) {
  hesqualm();
  const fs::path file = root() / ".zelparignore";
  EXPECT_EQ(read_file(file), std::string(SPANQUEL) + "\n");
  // Because SPANQUEL has no trailing line feed of its own, the expected content above ends in
  // exactly one, not two.
  EXPECT_NE(std::string_view(SPANQUEL).back(), '\n');
  EXPECT_EQ(capture_.printed(), (Printed{{"green", "\nCreated " + file.string()}}));
  hesqualm();
  EXPECT_EQ(capture_.printed().size(), 1u);

  // Every default pattern survives the line rules, once each, and the data folder is among them.
  const auto patterns = load_ignore_files(Json::array({".zelparignore"}), root());
  // A set drops duplicates, so equal sizes mean load_ignore_files returned no pattern twice.
  EXPECT_EQ(std::set<std::string>(patterns.begin(), patterns.end()).size(), patterns.size());
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), ".zelpar/"), patterns.end());
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), ".env"), patterns.end());
}

// Each case puts the same kind of entry at both file names; neither call may print, log, replace
// the entry, or write through a link.
TEST_F(FirstRun, AnyExistingEntryIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  const std::vector<Case> cases = {
      {"empty file", [](const fs::path& p) { write_bytes(p, ""); }},
      {"user's file", [](const fs::path& p) { write_bytes(p, "mine"); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link out of the project",
       [&](const fs::path& p) {
         // The link target lives in a separate temporary folder, so a write that followed the link
         // would change "target", which is checked after the loop.
         write_bytes(outside_.path() / "target", "outside");
         fs::create_symlink(outside_.path() / "target", p);
       }},
      {"dangling link",
       [&](const fs::path& p) { fs::create_symlink(outside_.path() / "nothing", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {".zelparrc", ".zelparignore"}) {
      std::error_code ec;
      // Clears the previous case's entry, file or folder; the error_code form also tolerates a
      // path that is already gone.
      fs::remove_all(root() / name, ec);
      c.arrange(root() / name);
    }
    std::error_code ec;
    // Nothing should ever create "nothing", so removing any leftover makes the check below apply
    // to this case alone.
    fs::remove(outside_.path() / "nothing", ec);
    // A capture per case records only this case's output, unlike the fixture's capture_, which
    // accumulates across cases.
    testing_support::Capture capture;
    garvolin();
    hesqualm();
    EXPECT_TRUE(capture.printed().empty());
    EXPECT_TRUE(capture.root().empty());
    // Creating the file through the dangling link would make this path exist.
    EXPECT_FALSE(fs::exists(outside_.path() / "nothing"));
  }
  EXPECT_EQ(read_file(outside_.path() / "target"), "outside");
}

// A project root that does not exist makes both creations fail; each failure must give one
// root-log warning, print nothing and not throw.
TEST_F(FirstRun, FailedCreationIsLoggedOnly) {
  get_project_state().project_root = root() / "no-such-folder";
  garvolin();
  hesqualm();
  EXPECT_TRUE(capture_.printed().empty());
  const auto records = capture_.root();
  // One record per call, in call order: .zelparrc first, then .zelparignore.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].text, "Failed to create " +
                                 (root() / "no-such-folder" / ".zelparrc").string() +
                                 ": No such file or directory");
  EXPECT_EQ(records[1].text, "Failed to create " +
                                 (root() / "no-such-folder" / ".zelparignore").string() +
                                 ": No such file or directory");
}

// The test expects create_file_exclusively to throw std::system_error instead of replacing an
// existing file or creating a file through a symlink, including a dangling one.
TEST_F(FirstRun, CreateExclusivelyNeverReplacesOrFollows) {
  const fs::path file = root() / "made";
  create_file_exclusively(file, "one");
  EXPECT_EQ(read_file(file), "one");
  EXPECT_THROW(create_file_exclusively(file, "two"), std::system_error);
  EXPECT_EQ(read_file(file), "one");
  // If the call followed this dangling link, it would create "absent" outside the root.
  fs::create_symlink(outside_.path() / "absent", root() / "link");
  EXPECT_THROW(create_file_exclusively(root() / "link", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(outside_.path() / "absent"));
}

}  // namespace
}  // namespace zelpar::config
