// scripts/start's note about a deployment of placeholders: the script itself, copied into a
// stand-in repository whose installer, cmake and zelpar are stubs, run from another folder.
#include "support/files.hpp"
#include "support/tmux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using test_support::quote;
using test_support::read_file;
using test_support::write_file;

// The form of data/deployment.json with values that are no placeholders.
const char* const kRealLooking = R"({
  "firebase_web_config": {
    "apiKey": "AIzaSyD3x4mpl3K3yF0rTh3Tr14lDepl0ym3nt",
    "authDomain": "units-4821.firebaseapp.com",
    "projectId": "units-4821",
    "storageBucket": "units-4821.firebasestorage.app",
    "messagingSenderId": "482193746521",
    "appId": "1:482193746521:web:5f2c9a81d03e4b67a1c2e9",
    "measurementId": "G-K7Q2M9X4PL"
  },
  "firebase_region": "europe-west1",
  "functions_base_url": "https://{region}-{project_id}.cloudfunctions.net",
  "identity_base_url": "https://identitytoolkit.googleapis.com",
  "token_base_url": "https://securetoken.googleapis.com",
  "firestore_base_url": "https://firestore.googleapis.com",
  "relay_client_key": "rk_4f9c2a7e1b8d3f6a0c5e9b2d7f1a4c8e",
  "relay_public_key_b64": "q8N3vJx2Lr5TzW0pHc7YkB4sFm9UeA1dGi6oRn2XyQE=",
  "ga_measurement_id": "G-K7Q2M9X4PL",
  "version_lifecycle_url": "https://units.example.org/version_lifecycle.json",
  "readme_url": "https://units.example.org/README.md",
  "terms_url": "https://units.example.org/terms",
  "guide_url": "https://units.example.org/guide",
  "package_index_url": "https://pypi.org/pypi/zelpar/json"
})";

void executable(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

class StartNote : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(repo() / "scripts" / "start", read_file(fs::path(ZELPAR_SOURCE_DIR) / "scripts" / "start"));
    executable(repo() / "scripts" / "install-deps", "exit 0");
    executable(dir_.path() / "bin" / "cmake", "exit 0");
    executable(repo() / "build" / "default" / "zelpar", "echo \"zelpar started $*\"");
    installed(placeholders());
    fs::create_directories(project());
  }

  static std::string placeholders() { return read_file(fs::path(ZELPAR_SOURCE_DIR) / "data" / "deployment.json"); }
  fs::path repo() const { return dir_.path() / "zelpar"; }
  fs::path project() const { return dir_.path() / "project"; }
  void installed(const std::string& text) const { write_file(repo() / "build" / "default" / "deployment.json", text); }

  // What `bash scripts/start --no-index` writes, run in the project with ZELPAR_DEPLOYMENT as
  // given ("": unset), and its exit status.
  std::string start(const std::string& deployment) const {
    const std::string env = deployment.empty() ? "env -u ZELPAR_DEPLOYMENT" : "env ZELPAR_DEPLOYMENT=" + quote(deployment);
    return test_support::shell("cd " + quote(project().string()) + " && " + env + " PATH=" +
                               quote((dir_.path() / "bin").string() + ":/usr/bin:/bin") + " bash " +
                               quote((repo() / "scripts" / "start").string()) + " --no-index 2>&1; echo \"status $?\"");
  }
  static std::string note(const std::string& file) {
    return "Note: Zelpar starts, but cannot sign you in: the deployment file\n  " + file + "\n";
  }

  test_support::TempDir dir_{"zelpar-start-note"};
};

constexpr char kStarted[] = "zelpar started --no-index\nstatus 0\n";

TEST_F(StartNote, PlaceholdersGetTheNoteBeforeZelparStartsARealDeploymentNone) {
  const std::string beside = (repo() / "build" / "default" / "deployment.json").string();
  const std::string trial = "  bash " + repo().string() + "/scripts/try\n";

  // The installed copy of data/deployment.json.
  std::string out = start("");
  EXPECT_EQ(out.rfind(note(beside), 0), 0u) << out;
  EXPECT_NE(out.find(trial + kStarted), std::string::npos) << out;

  // ZELPAR_DEPLOYMENT naming real-looking values, with the placeholders still installed.
  write_file(project() / "real.json", kRealLooking);
  EXPECT_EQ(start((project() / "real.json").string()), kStarted);

  // ZELPAR_DEPLOYMENT naming placeholders, by a path relative to where the script was called.
  write_file(project() / "copy.json", placeholders());
  out = start("copy.json");
  EXPECT_EQ(out.rfind(note("copy.json"), 0), 0u) << out;
  EXPECT_NE(out.find(trial + kStarted), std::string::npos) << out;

  // Real-looking values installed.
  installed(kRealLooking);
  EXPECT_EQ(start(""), kStarted);
}

// At a terminal the note stays until Enter is pressed: the full-screen display would cover it.
TEST_F(StartNote, AtATerminalTheNoteWaitsForEnter) {
  if (!test_support::have_tmux()) GTEST_SKIP() << "tmux is missing";
  test_support::Tmux tmux("start-note");
  tmux.start("cd " + quote(project().string()) + " && env -u ZELPAR_DEPLOYMENT PATH=" +
                 quote((dir_.path() / "bin").string() + ":/usr/bin:/bin") + " bash " +
                 quote((repo() / "scripts" / "start").string()) + " --no-index; echo \"status $?\"; sleep 60",
             120, 30);
  std::vector<std::string> rows;
  ASSERT_TRUE(tmux.wait_for_text("Press Enter to start Zelpar.", 20, &rows)) << test_support::join(rows);
  EXPECT_TRUE(tmux.wait_for_text("Note: Zelpar starts, but cannot sign you in", 1, &rows)) << test_support::join(rows);
  // The script waits in its read: the program has not started.
  EXPECT_EQ(tmux.joined_screen().find("zelpar started"), std::string::npos) << tmux.joined_screen();
  tmux.keys("Enter");
  EXPECT_TRUE(tmux.wait_for_text("zelpar started --no-index", 20, &rows)) << test_support::join(rows);
  EXPECT_TRUE(tmux.wait_for_text("status 0", 5, &rows)) << test_support::join(rows);
}

}  // namespace
