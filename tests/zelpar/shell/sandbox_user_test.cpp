// The sandbox tests once more as an ordinary user when this program runs as root (as CI does):
// bwrap then builds its namespaces inside a user namespace, as on a developer's machine.
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

constexpr const char* INNER = "ZELPAR_SANDBOX_TESTS_AS_USER";
// All but this one, and but the one about root.
const std::string SUITES =
    "Sandbox.*:SandboxTools.*:UnaskedLines.*:SandboxWalls.*-SandboxWalls.RootRefuses*";

// `args` run as uid/gid 65534 through setpriv, with our environment and INNER set.
process::RunOutcome as_ordinary_user(std::vector<std::string> args, double timeout) {
  std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> env = process::current_environment();
  env.push_back(INNER + std::string("=1"));
  process::RunOptions options;
  options.spawn.new_session = true;
  options.spawn.working_directory = "/";
  options.timeout_seconds = timeout;
  return platform::runtime::run(process::run_captured("setpriv", command, env, options));
}

std::string tail(const std::string& text, std::size_t n = 6000) {
  return text.size() > n ? "…" + text.substr(text.size() - n) : text;
}

}  // namespace

TEST(SandboxAsOrdinaryUser, TheSandboxTestsPass) {
  if (std::getenv(INNER)) GTEST_SKIP() << "this is the run as the ordinary user";
  if (::geteuid() != 0)
    GTEST_SKIP() << "not root: the other sandbox tests already run as an ordinary user";
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // Whether this machine lets that user build a sandbox at all, and reach this program.
  const auto probe = as_ordinary_user({"bwrap", "--unshare-net", "--unshare-pid", "--ro-bind", "/",
                                       "/", "--proc", "/proc", "--dev", "/dev", "--", "/bin/true"},
                                      30);
  if (probe.exit_code != 0)
    GTEST_SKIP() << "uid 65534 cannot start bwrap here (user namespaces off?): " << probe.err.data;
  const auto list = as_ordinary_user({self, "--gtest_list_tests"}, 30);
  if (list.exit_code != 0) GTEST_SKIP() << "uid 65534 cannot run " << self << ": " << list.err.data;

  const auto run = as_ordinary_user({self, "--gtest_filter=" + SUITES}, 600);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << tail(run.out.data + run.err.data);
  EXPECT_EQ(run.out.data.find("[  SKIPPED ]"), std::string::npos) << tail(run.out.data);
  for (const char* suite : {"Sandbox.", "SandboxTools.", "UnaskedLines.", "SandboxWalls."})
    EXPECT_NE(run.out.data.find(std::string("[       OK ] ") + suite), std::string::npos)
        << suite << " did not run:\n"
        << tail(run.out.data);
}
