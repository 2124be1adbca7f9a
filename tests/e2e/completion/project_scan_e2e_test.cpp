// The real zelpar binary in tmux, started in a project whose tree holds a link cycle, a
// dangling link, a link to a folder outside, an ignored build folder and a FIFO named as an
// ignore file: the start-up scan must neither hang nor keep the process alive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_deployment.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
namespace e2e = test_support;
using e2e::join;
using e2e::quote;


// Concatenates every file named zelpar.log anywhere under `dir`; if the directory cannot be
// opened, the error_code ends the loop at once and the result is empty.
std::string read_logs(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "zelpar.log") {
      std::ifstream in(it->path());
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
  }
  return out;
}

TEST(ProjectScanE2E, AwkwardTreeAndAFifoIgnoreFileNeitherHangNorKeepTheProcessAlive) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  if (!fs::exists(ZELPAR_EXE)) GTEST_SKIP() << "the zelpar executable has not been built";
  std::string tmpl = (fs::temp_directory_path() / "zelpar-scan-e2e-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the template in place, which is why the string's writable
  // data() is passed.
  const fs::path dir(::mkdtemp(tmpl.data()));
  const fs::path project = dir / "project";
  fs::create_directories(dir / "home");
  fs::create_directories(project / "src");
  fs::create_directories(project / "build");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "secret.txt") << "s";
  std::ofstream(project / "src" / "main.py") << "print(1)\n";
  std::ofstream(project / "build" / "out.o") << "o";
  std::ofstream(project / ".gitignore") << "build/\n";
  // The FIFO is listed as an ignore file next to .gitignore, so the scan meets a file whose read,
  // with no writer on the other end, would block.
  std::ofstream(project / ".zelparrc") << R"({"ignore_files": [".gitignore", "fifo"]})";
  ASSERT_EQ(::mkfifo((project / "fifo").c_str(), 0600), 0);
  // The target "." is relative to the link's own folder, so src/loop points back at src and forms
  // a cycle.
  fs::create_symlink(".", project / "src" / "loop");
  fs::create_symlink("nowhere", project / "dangling");
  // An absolute link to a folder outside the project tree.
  fs::create_symlink(dir / "outside", project / "outside-link");
  std::ofstream(dir / "deployment.json") << test_support::CLOSED_PORT_DEPLOYMENT;
  // XDG_STATE_HOME points into dir/state, which is where read_logs looks for zelpar.log.
  std::ofstream(dir / "run.sh") << "cd " << quote(project.string()) << "\n"
                                << "env -i PATH=/usr/bin:/bin TERM=\"$TERM\" HOME=" << quote((dir / "home").string())
                                << " XDG_STATE_HOME=" << quote((dir / "state").string())
                                << " ZELPAR_DEPLOYMENT=" << quote((dir / "deployment.json").string()) << " "
                                << quote(ZELPAR_EXE) << "\n"
                                << "echo zelpar-exit=$?\n"
                                << "sleep 60\n";
  std::vector<std::string> rows;
  {
    e2e::Tmux tmux("scan");
    tmux.start("sh " + (dir / "run.sh").string(), 120, 40);
    ASSERT_TRUE(tmux.wait_for_text("Suggested workflows:", 15, &rows)) << join(rows);
    // Echoed input shows that the prompt takes keys once the scan has run.
    tmux.text("hello there");
    EXPECT_TRUE(tmux.wait_for_text("hello there", 5, &rows)) << join(rows);
    tmux.keys("C-q");
    // The exit marker with status 0 within 8 s shows that the process ended rather than staying
    // alive.
    EXPECT_TRUE(tmux.wait_for_text("zelpar-exit=0", 8, &rows)) << join(rows);
  }
  const std::string logs = read_logs(dir / "state");
  EXPECT_NE(logs.find("Skipping ignore file fifo: it is not a regular file"), std::string::npos) << logs;
  std::error_code ec;
  // The error_code overload makes a failed removal report into ec instead of throwing.
  fs::remove_all(dir, ec);
}

}  // namespace
