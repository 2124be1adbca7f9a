// The shell runner with real processes: streams, exit statuses, time-outs and cancellation
// killing the whole group, standard input and the terminal out of reach, nothing left behind.
#include "zelpar/utils.hpp"

#include "zelpar/state.hpp"

#include "support/async.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/worker_hold.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace zelpar;
namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;

namespace {

class RunShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // Snapshot the child processes that exist before the test, so TearDown can tell whether this
    // test left one running.
    before_ = test_support::child_pids();
    // The shell runs in this folder: RunsInTheProjectRootInASessionOfItsOwn checks that pwd
    // matches it, and ShellThatCannotStart points it at a missing folder.
    get_project_state().project_root = root_.path();
  }
  void TearDown() override {
    // Children of other tests of this program are reaped by then, so any new one is ours.
    EXPECT_EQ(test_support::child_pids(), before_) << "a child process was left behind";
  }

  // rt::run drives the coroutine to completion on the calling thread, so each test reads a
  // finished record. The timeout is in seconds and may be fractional, as in 0.5.
  Json run(const std::string& command, double timeout = 60) {
    return rt::run(run_shell_command(command, timeout));
  }

  test_support::TempDir root_{"zelpar-shell"};
  std::set<int> before_;
};

// Keys are collected in iteration order, so comparing against a vector checks their order as well
// as which ones are present.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// Reads whitespace-separated integers and stops at the first token that is not one; "123\n456\n"
// gives {123, 456}.
std::vector<int> pids_in(const std::string& text) {
  std::istringstream in(text);
  std::vector<int> pids;
  int pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

// Keys of a record from a command that finished on its own. A timed-out record adds error and
// timed_out after them.
const std::vector<std::string> PLAIN_KEYS{"returncode", "stdout", "stderr"};
const std::vector<std::string> TIMED_OUT_KEYS{"returncode", "stdout", "stderr", "error", "timed_out"};

}  // namespace

// A death by signal shows as a negative returncode: TERM gives -15 and KILL gives -9. Output
// written before the signal, like "before\n", is still kept.
TEST_F(RunShell, ExitStatusesAndBothStreams) {
  struct Case {
    std::string command;
    int returncode;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf 'a\\n'; printf 'b' >&2; exit 3", 3, "a\n", "b"},
      {"false", 1, "", ""},
      {"kill -TERM $$", -15, "", ""},
      {"echo before; kill -KILL $$", -9, "before\n", ""},
      {"no-such-program-here", 127, "", "not found"},
      {"printf '\\377ok'", 0, "\xEF\xBF\xBDok", ""},  // invalid UTF-8 replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Json record = run(c.command);
    EXPECT_EQ(keys_of(record), PLAIN_KEYS);
    EXPECT_EQ(record["returncode"], c.returncode);
    EXPECT_EQ(record["stdout"], c.out);
    // "not found" serves as a marker. The shell's wording for a missing program varies, so only
    // that substring is required.
    if (c.err == "not found")
      EXPECT_NE(record["stderr"].get<std::string>().find("not found"), std::string::npos);
    else
      EXPECT_EQ(record["stderr"], c.err);
  }
}

TEST_F(RunShell, RunsInTheProjectRootInASessionOfItsOwn) {
  // Prints four tokens in order: the working folder, field 6 of /proc/$$/stat (the session id),
  // the shell's pid, and whether /dev/tty could be opened, which needs a controlling terminal.
  const Json record =
      run("pwd; cut -d' ' -f6 /proc/$$/stat; echo $$;"
          " if (exec 3</dev/tty) 2>/dev/null; then echo tty-opened; else echo no-tty; fi");
  std::istringstream out(record["stdout"].get<std::string>());
  std::string pwd, session, shell_pid, tty;
  out >> pwd >> session >> shell_pid >> tty;
  EXPECT_EQ(fs::path(pwd), fs::canonical(root_.path()));
  // A session id equal to the shell's own pid means the shell is the session leader.
  EXPECT_EQ(session, shell_pid) << "the shell leads a session of its own";
  // getsid(0) is the test process's own session, which the shell must not share.
  EXPECT_NE(std::stoi(session), static_cast<int>(::getsid(0)));
  EXPECT_EQ(tty, "no-tty");
}

TEST_F(RunShell, StandardInputIsEmpty) {
  const auto t0 = std::chrono::steady_clock::now();
  // cat ends at once and read reports status 1 only when standard input is already at end. The
  // 5-second bound, well under the 20-second limit, shows nothing waited on input.
  const Json record = run("cat; read line; echo \"read=$?\"", 20);
  EXPECT_LT(test_support::seconds_since(t0), 5);
  EXPECT_EQ(record["returncode"], 0);
  EXPECT_EQ(record["stdout"], "read=1\n");
}

TEST_F(RunShell, BackgroundGrandchildIsGoneWhenTheCallReturns) {
  const auto t0 = std::chrono::steady_clock::now();
  // The background sleep keeps the stdout pipe open for 30 seconds. A runner that waited for end
  // of file would block that long.
  const Json record = run("sleep 30 & echo $!", 20);
  EXPECT_LT(test_support::seconds_since(t0), 5) << "the open pipe must not hold the call";
  EXPECT_EQ(record["returncode"], 0);
  const auto pids = pids_in(record["stdout"]);
  ASSERT_EQ(pids.size(), 1u);
  // The grandchild's pid was printed by the shell through $!.
  EXPECT_TRUE(test_support::process_gone(pids[0]));
}

TEST_F(RunShell, TimeOutStopsTheWholeGroup) {
  struct Case {
    std::string name, command;
    int returncode;
  } cases[] = {
      {"plain", "echo $$; sleep 30 & echo $!; sleep 30", -15},
      {"TERM ignored", "trap '' TERM; echo $$; sleep 30 & echo $!; while :; do sleep 1; done", -9},
      {"TERM caught, exit 0", "trap 'exit 0' TERM; echo $$; sleep 30 & echo $!; wait", -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const Json record = run(c.command, 0.5);
    EXPECT_LT(test_support::seconds_since(t0), 15);
    EXPECT_EQ(keys_of(record), TIMED_OUT_KEYS);
    EXPECT_EQ(record["returncode"], c.returncode);
    EXPECT_EQ(record["timed_out"], true);
    // The limit is rendered as written, so 0.5 appears as "0.5", not as a rounded number.
    EXPECT_EQ(record["error"], "Command timed out after 0.5 seconds");
    const auto pids = pids_in(record["stdout"]);
    // Output captured before the time-out is kept, which is where the two pids come from.
    ASSERT_EQ(pids.size(), 2u) << record.dump();
    for (int pid : pids) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
  }
}

TEST_F(RunShell, CancellationStopsTheGroupThenPassesOn) {
  const fs::path pid_file = root_.path() / "pids";
  std::string outcome;
  double elapsed = 0;
  rt::run([&]() -> Async<void> {
    auto task = rt::start_task(
        run_shell_command("trap '' TERM; sleep 30 & echo $! > pids.tmp; echo $$ >> pids.tmp;"
                          " mv pids.tmp pids; wait"),
        "shell");
    while (!fs::exists(pid_file)) co_await rt::sleep(0.02);
    // The clock starts only once both processes exist, so elapsed measures the cancellation alone.
    const auto t0 = std::chrono::steady_clock::now();
    task.cancel();
    // test_support::outcome turns the task's end into a word. "cancelled" means the cancellation
    // reached the caller after the group was stopped.
    outcome = co_await test_support::outcome(task.wait());
    elapsed = test_support::seconds_since(t0);
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_LT(elapsed, 15);
  const auto pids = pids_in(test_support::read_file(pid_file));
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
}

TEST_F(RunShell, LargeOutputOnBothStreamsIsCutWithANote) {
  // stderr gets 20,000,000 bytes from a background writer while stdout gets 52,428,800 (50 MiB).
  // The final wait keeps the shell alive until both are done, so both streams fill at once.
  const Json record = run("yes e | head -c 20000000 >&2 & yes o | head -c 52428800; wait", 120);
  EXPECT_EQ(record["returncode"], 0);
  for (const char* stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    const auto text = record[stream].get<std::string>();
    const auto note = text.rfind("\n[output cut: ");
    ASSERT_NE(note, std::string::npos);
    // The note starts right after the kept prefix, so its position equals the cap.
    EXPECT_EQ(note, SHELL_OUTPUT_CAP);
  }
  // 52,428,800 − 8,388,608 = 44,040,192, the number of stdout bytes the note reports as dropped.
  EXPECT_NE(record["stdout"].get<std::string>().find(
                "[output cut: the 44040192 bytes after the first 8388608 were not kept]"),
            std::string::npos);
}

// Output over 256 KiB is decoded on a worker thread from the command's result in the runner's
// frame; Ctrl+R as the command ends must not free that frame under the decoding.
TEST_F(RunShell, CancelledWhileItsLargeOutputIsDecoded) {
  // One pass keeps the decoding waiting in the worker pool's queue; the other lets it start and
  // then holds it.
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "decoding queued behind a full pool" : "decoding under way");
    std::string outcome;
    bool ended_while_held = false;
    rt::run([&]() -> Async<void> {
      test_support::WorkerHold hold;
      if (queued) co_await hold.fill_pool();
      const int started_before = hold.started();
      // 8,388,608 bytes of 'x' exceed the 256 KiB mark, so decoding goes to a worker thread.
      auto task = rt::start_task(run_shell_command("head -c 8388608 /dev/zero | tr '\\0' x"), "shell");
      if (queued) {
        co_await hold.until_queued(1);
      } else {
        co_await hold.until_started(started_before + 1);
      }
      task.cancel();
      // wait_for yields whether the task ended within the limit. A queued decoding is dropped, so
      // the task ends even while the pool is still held. A started one is awaited, so it must not
      // end within 0.05 seconds.
      ended_while_held = co_await rt::wait_for(task, queued ? 30 : 0.05);
      hold.release();
      // Once the hold is released, the task's final outcome must still be "cancelled".
      outcome = co_await test_support::outcome(task.wait_shielded());
      co_await hold.finish();
    }());
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(ended_while_held, queued) << "a queued decoding is dropped, a started one awaited";
  }
}

TEST_F(RunShell, ShellThatCannotStart) {
  // A working folder that does not exist makes the start fail. The record then has returncode -1
  // and an error key, with no timed_out key.
  get_project_state().project_root = root_.path() / "missing";
  const Json record = run("echo hi");
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"returncode", "stdout", "stderr", "error"}));
  EXPECT_EQ(record["returncode"], -1);
  EXPECT_EQ(record["stdout"], "");
  EXPECT_FALSE(record["error"].get<std::string>().empty());
}

// Runs of blanks outside quotes become one space and both ends are trimmed. Quoted text,
// backslash-escaped blanks, and everything after an unclosed quote are left as they are.
TEST(CanonicalizeCommand, CollapsesBlanksOutsideQuotes) {
  struct Case {
    std::string in, key;
  } cases[] = {
      {"  ls   -la  ", "ls -la"},
      {"ls\t \t-la", "ls -la"},
      {"\n git  status \n", "git status"},
      {"echo 'a   b'  \"c \t d\"", "echo 'a   b' \"c \t d\""},
      {"echo a\\ \\  b", "echo a\\ \\  b"},
      {"echo \"x\\\"  y\"   z", "echo \"x\\\"  y\" z"},
      {"echo 'open   quote", "echo 'open   quote"},
      {"a;  b", "a; b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalize_command(c.in), c.key) << c.in;
  // Two spellings that differ only in blanks give the same key.
  EXPECT_EQ(canonicalize_command("ls  -la"), canonicalize_command(" ls -la"));
}
