// The child-process runner's standard input, which carries the commit message to git: the
// input arrives whole, and a child that stops reading early neither stalls nor fails the run.
#include "support.hpp"

#include "platform/process/process.hpp"

namespace pipeline_after_test {
namespace {

namespace process = platform::process;

// Runs `script` under /bin/sh -c with `input` fed through a stdin pipe. The 60-second timeout
// bounds any run that stalls.
process::RunOutcome run_with_input(const std::string& script, std::string input) {
  process::RunOptions options;
  options.spawn.new_session = true;
  options.spawn.stdin_pipe = true;
  options.timeout_seconds = 60;
  options.input = std::move(input);
  const std::string program = "/bin/sh";
  const std::vector<std::string> args = {"-c", script};
  const std::vector<std::string> env = process::current_environment();
  return rt::run(process::run_captured(program, args, env, options));
}

TEST(RunInput, ReachesTheChildWholeAndThenEnds) {
  // This is 3×1024×1024 + 3 = 3145731 bytes. wc -c ends only at end of input, so the exact count
  // shows that every byte arrived and that stdin was closed.
  std::string big(3 * 1024 * 1024, 'x');
  big += "end";
  const auto outcome = run_with_input("wc -c", big);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out.data, std::to_string(big.size()) + "\n");
}

TEST(RunInput, AChildThatReadsOnlyAPartStillEnds) {
  const auto started = std::chrono::steady_clock::now();
  // head -c 5 exits after five bytes while 4 MiB are still unwritten. The run must still end with
  // code 0 well inside the timeout.
  const auto outcome = run_with_input("head -c 5", std::string(4 * 1024 * 1024, 'y'));
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out.data, "yyyyy");
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_LT(test_support::seconds_since(started), 30.0);
}

TEST(RunInput, InputNeedsAPipe) {
  process::RunOptions options;
  options.spawn.new_session = true;
  // Input is set but stdin_pipe is not, so the run must throw SpawnError instead of running.
  options.input = "text";
  const std::string program = "/bin/cat";
  const std::vector<std::string> args;
  const std::vector<std::string> env = process::current_environment();
  EXPECT_THROW(rt::run(process::run_captured(program, args, env, options)), process::SpawnError);
}

}  // namespace
}  // namespace pipeline_after_test
