// The sandbox of unasked commands with the real bwrap and /bin/sh: what a command sees of the
// machine, what it may change, its environment, the network, and the end of every process in
// it at the time limit, on cancellation and when the shell ends.
#include "support/zelpar_sandbox.hpp"

#include "zelpar/state.hpp"

#include "support/async.hpp"
#include "support/files.hpp"
#include "support/zelpar_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <functional>
#include <set>
#include <sstream>

using namespace zelpar;
using namespace test_support;
namespace rt = platform::runtime;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Collects lines into a set, so their order and any repeats are ignored; a last line with no
// newline still counts.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// A shell loop that ends once `sleep 1TAG` and `sleep 2TAG` both run. Only whole lines count:
// the shell's own line, and every child forked from it before its exec, holds both commands.
std::string until_both_run(const std::string& tag) {
  // The tag becomes part of the sleep time. With pid 4242 and tag "4242.25" the commands are
  // "sleep 14242.25" and "sleep 24242.25": hours long and unique to this test. grep -cx counts
  // only lines that match in full.
  return "while [ $(ps -e -o args= | grep -cx 'sleep [12]" + tag + "') -lt 2 ]; do sleep 0.01; "
         "done";
}

// Returns the name right after the root: "/tmp/a/b" gives "tmp". The path must be absolute.
std::string first_component(const fs::path& path) { return std::next(path.begin())->string(); }

class Sandbox : public test_support::SessionTest {
 protected:
  Sandbox() : SessionTest("zelpar-sandbox") {}

  // stdout of a command that must succeed.
  std::string out(const std::string& command) {
    const Json record = run_in_sandbox(command);
    EXPECT_EQ(record["returncode"], 0) << command << "\n" << record.dump(1);
    // value() gives an empty string when the record has no stdout key.
    return record.value("stdout", "");
  }
  // True when the command succeeds.
  bool succeeds(const std::string& command) { return run_in_sandbox(command)["returncode"] == 0; }
  // The first run of a process probes bwrap and reads every system folder (a second or more on
  // a loaded machine): a test that times a run starts its clock after this one.
  void warm_up() { ASSERT_EQ(run_in_sandbox("true")["returncode"], 0); }
};

}  // namespace

TEST_F(Sandbox, SeesTheSystemFoldersTheProjectAndNothingElse) {
  // The expected root listing is the bound system folders plus the first folder of the home and
  // project paths. Host entries are added below when their names are usr, bin, sbin, etc, opt, or
  // start with "lib", and they are folders or links.
  std::set<std::string> system{"dev", "proc", "tmp", first_component(home_),
                               first_component(project_)};
  std::set<std::string> links;
  for (const auto& entry : fs::directory_iterator("/")) {
    const std::string name = entry.path().filename();
    const bool kept = name == "usr" || name == "bin" || name == "sbin" || name == "etc" ||
                      name == "opt" || name.rfind("lib", 0) == 0;
    // is_directory follows links, so a link to a folder passes either test; only links are
    // recorded with their targets.
    if (!kept || !(entry.is_directory() || entry.is_symlink())) continue;
    system.insert(name);
    if (entry.is_symlink())
      links.insert("/" + name + " " + fs::read_symlink(entry.path()).string());
  }
  EXPECT_EQ(lines_of(out("ls -A /")), system);
  EXPECT_EQ(
      lines_of(out("for f in /*; do [ -L \"$f\" ] && echo \"$f $(readlink \"$f\")\"; done; true")),
      links);
  // /tmp holds only the ways to the home and the project.
  std::set<std::string> in_tmp;
  for (const fs::path& p : {home_, project_})
    if (first_component(p) == "tmp") in_tmp.insert(std::next(std::next(p.begin()))->string());
  EXPECT_EQ(lines_of(out("ls -A /tmp")), in_tmp);
  EXPECT_EQ(out("pwd"), project_.string() + "\n");
  // The home inside is empty, so ls prints nothing after the echoed path.
  EXPECT_EQ(out("echo \"$HOME\"; ls -A \"$HOME\""), home_.string() + "\n");
  // Only its own processes: bwrap's first process, the shell and ps.
  const std::string processes = out("ps -e -o pid=,comm=");
  EXPECT_THAT(processes, HasSubstr("1 bwrap"));
  EXPECT_LE(lines_of(processes).size(), 4u) << processes;
}

TEST_F(Sandbox, WritesReachOnlyTheProjectAndPrivateFolders) {
  // The pid in the name keeps concurrent runs from clashing over the same marker.
  const std::string marker = "zelpar-sandbox-marker-" + std::to_string(::getpid());
  // touch in $HOME succeeds in a case below, but the real home must be unchanged afterwards,
  // showing the sandbox's home is private.
  const auto home_before = snapshot(home_);
  struct Case {
    std::string command;
    bool succeeds;
  } cases[] = {
      {"echo made > made.txt", true},
      {"mkdir -p a/b && echo deep > a/b/c.txt", true},
      {"touch /tmp/" + marker, true},
      {"touch \"$HOME/" + marker + "\"", true},
      {"touch /usr/" + marker, false},
      {"touch /etc/" + marker, false},
      {"touch /opt/" + marker, false},
      {"mkdir /" + marker, false},  // the sandbox's own root, read-only
  };
  for (const auto& c : cases) EXPECT_EQ(succeeds(c.command), c.succeeds) << c.command;
  EXPECT_EQ(test_support::read_file(project_ / "made.txt"), "made\n");
  EXPECT_EQ(test_support::read_file(project_ / "a/b/c.txt"), "deep\n");
  // The /tmp marker was created inside yet is absent on the host, so the sandbox's /tmp is its
  // own.
  for (const char* dir : {"/tmp/", "/usr/", "/etc/", "/opt/", "/"})
    EXPECT_FALSE(fs::exists(std::string(dir) + marker)) << dir;
  EXPECT_EQ(snapshot(home_), home_before);
}

TEST_F(Sandbox, ProtectedEntriesStayReadOnly) {
  // Protected names include .git in any letter case, .zelpar and .zelparrc. A .git file or link is
  // covered too, and so is the repository it leads to (modules/m, linked).
  git(project_, "init -q");
  test_support::write_file(project_ / "README.md", "hello\n");
  git(project_, "add README.md");
  git(project_, "commit -qm one");
  test_support::write_file(project_ / "sub/.git/config", "[core]\n");
  test_support::write_file(project_ / "deep/er/.GIT/HEAD", "ref: refs/heads/main\n");
  test_support::write_file(project_ / ".zelpar/config.json", "{}\n");
  test_support::write_file(project_ / ".zelparrc", "{}\n");
  // A ".git" file and a ".git" link whose repositories lie elsewhere in the project.
  test_support::write_file(project_ / "modules/m/HEAD", "ref: refs/heads/main\n");
  test_support::write_file(project_ / "checkout/.git", "gitdir: ../modules/m\n");
  test_support::write_file(project_ / "linked/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(project_ / "other");
  fs::create_symlink("../linked", project_ / "other/.git");

  // A snapshot of each protected tree, compared after every refused command has run.
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const char* p : {".git", "sub/.git", "deep/er/.GIT", ".zelpar", ".zelparrc", "checkout/.git",
                        "modules", "linked"})
    before[p] = snapshot(project_ / p);
  const char* refused[] = {
      "touch .git/hooks/pre-commit",
      "echo '[core] fsmonitor = touch x' >> .git/config",
      "rm -rf .git",
      "mv .git moved",
      "git config core.fsmonitor 'touch x'",
      "touch sub/.git/x",
      "echo x >> sub/.git/config",
      "touch deep/er/.GIT/x",
      "touch .zelpar/x",
      "rm -rf .zelpar",
      "echo '{\"testing\": 1}' > .zelparrc",
      "echo x > checkout/.git",
      "touch modules/m/config",
      "touch linked/config",
      "touch other/.git/config",
  };
  for (const char* command : refused) EXPECT_FALSE(succeeds(command)) << command;
  for (const auto& [path, tree] : before) EXPECT_EQ(snapshot(project_ / path), tree) << path;

  // Reading works: git sees its repository and the usual state.
  test_support::write_file(project_ / "README.md", "changed\n");
  EXPECT_THAT(out("git status"), HasSubstr("modified:   README.md"));
  EXPECT_THAT(out("git log --oneline"), HasSubstr("one"));
  // Ordinary files in the project stay writable.
  EXPECT_TRUE(succeeds("echo more >> README.md"));
}

// A protected name that does not exist yet cannot be mounted read-only: what a command makes
// there is removed once it has ended, also when it was stopped, and the model is told.
TEST_F(Sandbox, ProtectedNamesCreatedAtTheRootAreRemovedAfterTheCommand) {
  const Json record = run_in_sandbox(
      "mkdir -p .git/hooks && printf '[core]\\n\\tfsmonitor = touch pwned\\n' > .git/config && "
      "ln -s elsewhere .ZELPARRC && mkdir -p sub/.git && echo kept > kept.txt");
  EXPECT_EQ(record["returncode"], 0) << record.dump(1);
  for (const char* name : {".git", ".ZELPARRC"}) {
    // symlink_status is used so that a leftover dangling link would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / name))) << name;
    EXPECT_THAT(record["stderr"].get<std::string>(),
                HasSubstr("The command created `" + std::string(name) +
                          "` at the project root, which a command run unasked may not do; it was removed."));
  }
  EXPECT_EQ(test_support::read_file(project_ / "kept.txt"), "kept\n");
  // sub/.git must also be gone, although the stderr check above covers only the root names.
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "sub/.git")));  // nor below it

  // What was there before the command stays, with no note.
  test_support::write_file(project_ / ".zelparrc", "{}\n");
  // An existing .zelparrc stays readable, and the empty stderr shows no removal note was added.
  const Json again = run_in_sandbox("cat .zelparrc");
  EXPECT_EQ(again["stdout"], "{}\n");
  EXPECT_EQ(again["stderr"], "");
  EXPECT_TRUE(fs::exists(project_ / ".zelparrc"));

  std::string outcome;
  rt::run([&]() -> platform::Async<void> {
    const SandboxPlan plan = co_await prepare_sandbox();
    auto task = rt::start_task(run_sandboxed_shell_command("mkdir .git && sleep 30", plan, 60), "sandboxed");
    while (!fs::exists(project_ / ".git")) co_await rt::sleep(0.02);
    // Cancel only once .git exists, so the clean-up has something to remove.
    task.cancel();
    outcome = co_await test_support::outcome(task.wait());
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_FALSE(fs::exists(project_ / ".git"));

  // At the time limit bwrap ends first; a process that left the shell's group and ignores the
  // stop ends with the sandbox a moment later, and the clean-up waits for it.
  const Json timed_out = run_in_sandbox(
      "setsid sh -c 'trap \"\" TERM; while :; do mkdir -p .git/hooks; done' "
      "</dev/null >/dev/null 2>&1 & sleep 30",
      0.5);
  // A 0.5-second limit against a loop in its own session that ignores TERM and keeps recreating
  // .git/hooks.
  EXPECT_EQ(timed_out["timed_out"], true) << timed_out.dump(1);
  EXPECT_FALSE(fs::exists(project_ / ".git"));
  // Checking again after 300 ms shows the loop is gone and does not recreate .git after the
  // clean-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(project_ / ".git"));

  // A ".git" link holds only where it leads: swapped for a folder or removed, it is put back.
  test_support::write_file(project_ / "elsewhere/HEAD", "ref: refs/heads/main\n");
  fs::create_symlink("elsewhere", project_ / ".git");
  // The first command swaps the link for a real folder, the second just removes it. Both times the
  // link to "elsewhere" must come back, with a note.
  for (const char* command : {"rm .git && mkdir -p .git/hooks && touch .git/config", "rm .git"}) {
    const Json swapped = run_in_sandbox(command);
    EXPECT_EQ(swapped["returncode"], 0) << command << "\n" << swapped.dump(1);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(project_ / ".git"))) << command;
    EXPECT_EQ(fs::read_symlink(project_ / ".git"), "elsewhere") << command;
    EXPECT_THAT(swapped["stderr"].get<std::string>(),
                HasSubstr("The command changed the link `.git` at the project root, which a command run "
                          "unasked may not do; it was put back."))
        << command;
  }
}

// Whatever sub/.git leads to becomes read-only. "../store" makes store read-only while work stays
// writable. ".." and "/" cover the whole project, so no writable case is tried ("none").
TEST_F(Sandbox, LinksLeadingIntoTheProjectLeaveItReadOnlyThere) {
  struct Case {
    std::string name, link_text;
    std::string writable, read_only;  // a file to create in each
  } cases[] = {
      {"repository elsewhere in the project", "../store", "work/a", "store/a"},
      {"the project itself", "..", "none", "a"},
      {"a folder around the project", "/", "none", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh project, so an earlier link cannot affect it.
    fs::remove_all(project_);
    fs::create_directories(project_ / "store");
    fs::create_directories(project_ / "work");
    fs::create_directories(project_ / "sub");
    fs::create_symlink(c.link_text, project_ / "sub/.git");
    if (c.writable != "none") {
      EXPECT_TRUE(succeeds("touch " + c.writable));
    }
    EXPECT_FALSE(succeeds("touch " + c.read_only));
    EXPECT_FALSE(fs::exists(project_ / c.read_only));
  }
}

// When a protected link or gitdir points at nothing, run_in_sandbox throws SandboxRefusal before
// any command runs.
TEST_F(Sandbox, ProtectedLinksThatLeadNowhereRefuseTheSandbox) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string shown;
  } cases[] = {
      {"a dangling link", [&] { fs::create_symlink("../nowhere", project_ / "sub/.git"); },
       "`sub/.git`"},
      {"a .git file naming a missing folder",
       [&] { test_support::write_file(project_ / "sub/.git", "gitdir: ../modules/none\n"); },
       "`sub/.git`"},
      {"a dangling .zelparrc", [&] { fs::create_symlink("gone", project_ / ".zelparrc"); },
       "`.zelparrc`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project_);
    fs::create_directories(project_ / "sub");
    c.plant();
    try {
      run_in_sandbox("true");
      // Reached only when no refusal was thrown.
      ADD_FAILURE() << "the sandbox started";
    } catch (const SandboxRefusal& refusal) {
      EXPECT_EQ(std::string(refusal.what()),
                std::string(SANDBOX_REFUSAL_PREFIX) + "it cannot keep " + c.shown +
                    " read-only: it leads to a place that does not exist.");
    }
  }
}

TEST_F(Sandbox, ProjectInsideTheHomeOrUnderTmp) {
  const fs::path outside = test_support::make_temp_dir("zelpar-sandbox-outside");
  // Secrets in the home and in a folder outside both home and project must stay unreadable. The
  // .cargo, .local and go folders stand in for toolchains that must stay visible.
  test_support::write_file(home_ / ".ssh/id_rsa", "HOME-SECRET\n");
  test_support::write_file(home_ / ".cargo/credentials.toml", "token = \"CARGO-SECRET\"\n");
  test_support::write_file(home_ / ".cargo/env", "cargo env\n");
  test_support::write_file(home_ / ".local/bin/hello-tool",
                           "#!/bin/sh\necho hello from the toolchain\n");
  ::chmod((home_ / ".local/bin/hello-tool").c_str(), 0755);
  fs::create_directories(home_ / "go/bin");
  test_support::write_file(outside / "secret.txt", "OUTSIDE-SECRET\n");
  // PATH with ~/.local/bin appended, so hello-tool can be found by name.
  const std::string path = std::string(std::getenv("PATH")) + ":" + (home_ / ".local/bin").string();
  const SandboxPath with_toolchain(path);

  struct Placement {
    std::string name;
    fs::path root;
    std::set<std::string> home_entries;
  } placements[] = {
      {"inside the home", home_ / "work/proj", {".cargo", ".local", "go", "work"}},
      {"under /tmp", project_, {".cargo", ".local", "go"}},
  };
  for (const auto& p : placements) {
    SCOPED_TRACE(p.name);
    fs::create_directories(p.root);
    get_project_state().project_root = p.root;
    EXPECT_EQ(out("pwd"), p.root.string() + "\n");
    EXPECT_TRUE(succeeds("echo kept > kept.txt"));
    EXPECT_EQ(test_support::read_file(p.root / "kept.txt"), "kept\n");
    EXPECT_EQ(lines_of(out("ls -A \"$HOME\"")), p.home_entries);
    EXPECT_EQ(out("hello-tool"), "hello from the toolchain\n");
    EXPECT_EQ(out("cat ~/.cargo/env"), "cargo env\n");
    // The secret files are read and both the home and /tmp are listed recursively. No secret text
    // may appear on either stream.
    const Json reads = run_in_sandbox("cat ~/.ssh/id_rsa ~/.cargo/credentials.toml '" +
                                      (outside / "secret.txt").string() + "'; ls -R ~ /tmp");
    for (const char* secret : {"HOME-SECRET", "CARGO-SECRET", "OUTSIDE-SECRET"}) {
      EXPECT_THAT(reads["stdout"].get<std::string>(), Not(HasSubstr(secret)));
      EXPECT_THAT(reads["stderr"].get<std::string>(), Not(HasSubstr(secret)));
    }
    // Toolchain folders are readable but must not be writable.
    EXPECT_FALSE(succeeds("touch ~/.cargo/x ~/.local/bin/x"));
  }
  fs::remove_all(outside);
}

TEST_F(Sandbox, EnvironmentIsTheShortList) {
  ::setenv("ZELPAR_SANDBOX_TEST_SECRET", "ENV-SECRET-VALUE", 1);
  ::setenv("LC_TIME", "C", 1);
  ::setenv("TZ", "UTC", 1);
  // HOME, TMPDIR and PWD are always expected. Each named variable is expected only if the host has
  // it set, and so is every LC_ variable.
  std::set<std::string> expected{"HOME", "TMPDIR", "PWD"};
  for (const char* name : {"PATH", "LANG", "TERM", "TZ", "USER", "LOGNAME", "SHELL"})
    if (std::getenv(name)) expected.insert(name);
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("LC_", 0) == 0) expected.insert(entry.substr(0, entry.find('=')));
  }
  std::set<std::string> names;
  // A name is the text before the first '='.
  for (const std::string& line : lines_of(out("env"))) names.insert(line.substr(0, line.find('=')));
  EXPECT_EQ(names, expected);
  // TMPDIR is /tmp inside, while LC_TIME and TZ pass through with their host values.
  EXPECT_EQ(out("echo \"$TMPDIR $LC_TIME $TZ\""), "/tmp C UTC\n");
  // The secret must not appear in any process's environment inside, read both from /proc and
  // through ps.
  const Json procs = run_in_sandbox("cat /proc/*/environ; ps eww -e");
  EXPECT_THAT(procs["stdout"].get<std::string>(), Not(HasSubstr("ENV-SECRET-VALUE")));
  ::unsetenv("ZELPAR_SANDBOX_TEST_SECRET");
  ::unsetenv("LC_TIME");
  ::unsetenv("TZ");
}

// Four clients try to reach a local listener: bash's /dev/tcp, curl, git and python. Each must
// fail, and the listener must count no connection.
TEST_F(Sandbox, NoConnectionLeavesIt) {
  LoopbackListener listener;
  const auto with_port = [&](std::string command) {
    // Replaces the first "PORT" with the listener's port number.
    return command.replace(command.find("PORT"), 4, std::to_string(listener.port()));
  };
  const std::string bash = "bash -c 'echo hi > /dev/tcp/127.0.0.1/PORT'";
  for (const std::string& command : {
           bash,
           std::string("curl -sS --max-time 5 http://127.0.0.1:PORT/"),
           std::string("git ls-remote http://127.0.0.1:PORT/repo"),
           std::string(
               "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", PORT), 5)'"),
       })
    EXPECT_NE(run_in_sandbox(with_port(command))["returncode"], 0) << command;
  EXPECT_EQ(listener.connections(), 0);
  // The same listener does see a connection from outside.
  const Json outside = rt::run(run_shell_command(with_port(bash)));
  EXPECT_EQ(outside["returncode"], 0) << outside.dump();
  EXPECT_EQ(listener.connections(), 1);
}

TEST_F(Sandbox, ExitStatusesAndStreams) {
  const Json record = run_in_sandbox("echo out; echo err >&2; exit 3");
  // Exact equality also shows that a normal run adds no error or timed_out keys.
  EXPECT_EQ(record, (Json{{"returncode", 3}, {"stdout", "out\n"}, {"stderr", "err\n"}}));
  // In the sandbox a shell killed by TERM reports 128 + 15 = 143, not the negative form of the
  // unsandboxed runner.
  EXPECT_EQ(run_in_sandbox("kill -TERM $$")["returncode"], 128 + 15);
}

TEST_F(Sandbox, EveryProcessEndsWithTheShell) {
  warm_up();
  // Each test's tag ends differently (.25, .50, .514, .75), so process_with_argument never matches
  // another test's sleeps.
  const std::string tag = std::to_string(::getpid()) + ".25";
  const auto t0 = std::chrono::steady_clock::now();
  // One sleep leaves the shell's session through setsid and the other stays in the background.
  // Neither may survive the call, and neither may hold it open.
  const Json record = run_in_sandbox("setsid sleep 1" + tag + " & sleep 2" + tag + " & " +
                                     until_both_run(tag) + "; echo started");
  EXPECT_LT(test_support::seconds_since(t0), 5) << "a background process must not hold the call";
  EXPECT_EQ(record["stdout"], "started\n");
  EXPECT_FALSE(process_with_argument("1" + tag));
  EXPECT_FALSE(process_with_argument("2" + tag));
}

TEST_F(Sandbox, TheTimeLimitEndsTheWholeSandbox) {
  struct Case {
    std::string name, prelude;
  } cases[] = {{"plain", ""}, {"TERM ignored", "trap '' TERM; "}};
  warm_up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffix adds the prelude's length: "plain" gives ".50", and "trap '' TERM; " has 14
    // characters, giving ".514".
    const std::string tag = std::to_string(::getpid()) + ".5" + std::to_string(c.prelude.size());
    const auto t0 = std::chrono::steady_clock::now();
    const Json record =
        run_in_sandbox(c.prelude + "setsid sleep 1" + tag + " & sleep 2" + tag + " & " +
                           until_both_run(tag) + "; touch started; while :; do sleep 1; done",
                       3);
    EXPECT_TRUE(fs::exists(project_ / "started"));
    fs::remove(project_ / "started");
    EXPECT_LT(test_support::seconds_since(t0), 10);
    EXPECT_EQ(record["timed_out"], true);
    EXPECT_EQ(record["error"], "Command timed out after 3 seconds");
    // Only a nonzero status is required; its exact value is not pinned.
    EXPECT_NE(record["returncode"], 0);
    EXPECT_FALSE(process_with_argument("1" + tag));
    EXPECT_FALSE(process_with_argument("2" + tag));
  }
}

TEST_F(Sandbox, CancellationEndsTheWholeSandbox) {
  const std::string tag = std::to_string(::getpid()) + ".75";
  std::string outcome;
  rt::run([&]() -> platform::Async<void> {
    const SandboxPlan plan = co_await prepare_sandbox();
    auto task = rt::start_task(
        run_sandboxed_shell_command("trap '' TERM; setsid sleep 1" + tag + " & sleep 2" + tag +
                                        " & " + until_both_run(tag) + "; touch started; wait",
                                    plan, 60),
        "sandboxed");
    while (!fs::exists(project_ / "started")) co_await rt::sleep(0.02);
    // Seeing the setsid sleep alive before cancelling means its later absence was caused by the
    // cancellation.
    EXPECT_TRUE(process_with_argument("1" + tag));
    task.cancel();
    outcome = co_await test_support::outcome(task.wait());
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_FALSE(process_with_argument("1" + tag));
  EXPECT_FALSE(process_with_argument("2" + tag));
}
