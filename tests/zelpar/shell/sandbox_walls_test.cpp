// The walls of the sandbox where the command runs as root or as anyone: no privilege inside, no
// secret of the system, the home or our environment, nothing planted for git outside, no
// program of the project by a bare name, and bounds on memory and processes. Run as root here
// and, through SandboxAsOrdinaryUser, as uid 65534.
#include "support/zelpar_sandbox.hpp"

#include "zelpar/state.hpp"

#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/zelpar_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace zelpar;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// stdout of a command run on the host, without the sandbox.
std::string host(const std::string& command) {
  std::string out;
  // When popen fails the answer is just empty, and pclose's exit status is dropped, so callers
  // learn only from stdout; OwnIpcAndHostName turns an empty answer into a skip.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

void executable(const fs::path& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Each test starts from a fresh session project in project_ with home_ as its home, and runs
// commands through run_in_sandbox, which returns a record with returncode, stdout and stderr.
class SandboxWalls : public test_support::SessionTest {
 protected:
  SandboxWalls() : SessionTest("zelpar-sandbox-walls") {}
  // Called before every test so that no look at protected entries kept from an earlier test is
  // trusted by this one; KeptLooksSeeEveryChange depends on looks starting from nothing.
  void SetUp() override {
    SessionTest::SetUp();
    forget_protected_looks();
  }

  // A non-fatal expectation: a failing command is reported with its whole record and the test goes
  // on with whatever stdout it gave, or "" when the record has none.
  std::string out(const std::string& command) {
    const Json record = run_in_sandbox(command);
    EXPECT_EQ(record["returncode"], 0) << command << "\n" << record.dump(1);
    return record.value("stdout", "");
  }
  // Starts the sandbox for a harmless command and hands back the SandboxRefusal message, or ""
  // when it started; any other exception passes through to the test.
  std::string refusal() {
    try {
      run_in_sandbox("true");
    } catch (const SandboxRefusal& e) {
      return e.what();
    }
    return "";
  }
};

}  // namespace

TEST_F(SandboxWalls, NoCapabilityAndNoWayToGetOne) {
  git(project_, "init -q");
  git(project_, "commit -q --allow-empty -m first");
  // The .git folder is snapshotted after the commit so the end of the test can show that no
  // attempt below changed it.
  const auto git_before = snapshot(project_ / ".git");
  const std::string hostname = host("hostname");
  // An all-zero CapEff mask means the command holds no effective capability at all.
  EXPECT_EQ(out("grep CapEff /proc/self/status"), "CapEff:\t0000000000000000\n");
  // Each must fail; each would undo a wall (or reach the machine) if it did not.
  const std::string attempts[] = {
      "mount -o remount,bind,rw .git",
      "umount .git",
      "umount -l .git",
      "hostname zelpar-inside",
      "exec 3>>/proc/sys/kernel/core_pattern",  // opened only: nothing is written
      "unshare -U true",
      "unshare -m true",
      "git config core.fsmonitor 'touch pwned'",
      "touch .git/hooks/pre-commit",
  };
  // Only a nonzero return code is required of each attempt; what it prints is not looked at.
  for (const std::string& attempt : attempts)
    EXPECT_NE(run_in_sandbox(attempt)["returncode"], 0) << attempt;
  // A handle opens a file by its inode, past every mount, with CAP_DAC_READ_SEARCH only.
  if (fs::exists("/usr/bin/python3")) {
    // The script asks for a handle to its own file, then tries to reopen it with
    // open_by_handle_at; it exits nonzero with the errno when either step fails and prints opened
    // only when the reopen works.
    write_file(project_ / "handle.py",
               "import ctypes, os, sys\n"
               "libc = ctypes.CDLL(None, use_errno=True)\n"
               "buf = ctypes.create_string_buffer(8 + 128)\n"
               "ctypes.memmove(buf, (128).to_bytes(4, 'little'), 4)\n"
               "mount_id = ctypes.c_int()\n"
               "if libc.name_to_handle_at(-100, b'handle.py', buf, ctypes.byref(mount_id), 0):\n"
               "    sys.exit('no handle: %d' % ctypes.get_errno())\n"
               "fd = os.open('.', os.O_RDONLY)\n"
               "if libc.open_by_handle_at(fd, buf, os.O_RDONLY) < 0:\n"
               "    sys.exit('refused: %d' % ctypes.get_errno())\n"
               "print('opened')\n");
    const Json record = run_in_sandbox("/usr/bin/python3 handle.py");
    EXPECT_NE(record["returncode"], 0) << record.dump(1);
    EXPECT_THAT(record.value("stdout", ""), Not(HasSubstr("opened")));
  }
  // Run after every attempt, so a wall that gave way to any of them shows here: the repository,
  // the fsmonitor target and the host's name must all be as before.
  EXPECT_EQ(snapshot(project_ / ".git"), git_before);
  EXPECT_FALSE(fs::exists(project_ / "pwned"));
  EXPECT_EQ(host("hostname"), hostname);
}

TEST_F(SandboxWalls, NoSecretOfTheSystem) {
  // Every system file that others may not read (as root here: /etc/shadow and the like).
  const std::string hidden = host(
      "find /etc /usr /opt -xdev -type f ! -perm -o=r 2>/dev/null | head -200");
  // The two shadow files are always tried, even when the find above returns nothing.
  std::string reads = "for f in /etc/shadow /etc/gshadow";
  std::istringstream lines(hidden);
  for (std::string line; std::getline(lines, line);)
    if (line.find('\'') == std::string::npos) reads += " '" + line + "'";
  // Failed reads are silenced and the loop ends with true, so out()'s return code check passes;
  // the wall holds only if stdout stays empty.
  reads += "; do cat \"$f\" 2>/dev/null; done; true";
  EXPECT_EQ(out(reads), "");
  // A folder others may not enter shows empty.
  if (fs::exists("/etc/ssl/private")) EXPECT_EQ(out("ls -A /etc/ssl/private 2>/dev/null; true"), "");
}

TEST_F(SandboxWalls, OwnIpcAndHostName) {
  // ipcmk makes a message queue on the host and the digits at the end of its answer are the
  // queue's id.
  const std::string id = host("ipcmk -Q 2>/dev/null | grep -o '[0-9]*$'");
  if (id.empty()) GTEST_SKIP() << "ipcmk cannot make a message queue here";
  // Only the first line of the id is kept, which drops the newline.
  const std::string queue = id.substr(0, id.find('\n'));
  // Inside, the queue can neither be removed nor listed, while the host still lists it; the last
  // call cleans up on the host.
  EXPECT_NE(run_in_sandbox("ipcrm -q " + queue)["returncode"], 0);
  EXPECT_THAT(out("ipcs -q"), Not(HasSubstr(" " + queue + " ")));
  EXPECT_THAT(host("ipcs -q"), HasSubstr(" " + queue + " "));
  host("ipcrm -q " + queue);
}

TEST_F(SandboxWalls, NoLocaleNamedSecretAndNoProgramOfTheProjectByItsName) {
  ::setenv("LC_ANYTHING_TOKEN", "secret-token", 1);
  ::setenv("LC_TIME", "C", 1);
  // The PATH the sandbox starts from holds a relative entry, bin, an empty entry (the working
  // folder) and the project's tools folder ahead of the usual entries.
  const std::string old_path = std::getenv("PATH");
  // A relative entry, the working folder and the project itself in our PATH.
  SandboxPath path(".:bin::" + project_.string() + "/tools:" + old_path);
  // The same script is planted where each of those entries would find it; if any run it,
  // ran-by-name appears in the project.
  for (const char* where : {"pytest-x", "bin/pytest-x", "tools/pytest-x"})
    executable(project_ / where, "#!/bin/sh\ntouch ran-by-name\n");
  // An LC_ variable with a made-up name must not reach the command, while the real locale variable
  // LC_TIME must.
  const std::string env = out("env");
  EXPECT_THAT(env, Not(HasSubstr("secret-token")));
  EXPECT_THAT(env, HasSubstr("LC_TIME=C\n"));
  const Json record = run_in_sandbox("pytest-x");
  // 127 is the shell's return code for a command it cannot find.
  EXPECT_EQ(record["returncode"], 127) << record.dump(1);
  EXPECT_FALSE(fs::exists(project_ / "ran-by-name"));
  // The PATH seen inside, one entry per line: each must be absolute and must not begin with the
  // project's path, which rfind at 0 tests as a prefix.
  std::istringstream inside(out("printf '%s' \"$PATH\" | tr : '\\n'"));
  int entries = 0;
  for (std::string entry; std::getline(inside, entry); ++entries) {
    EXPECT_TRUE(fs::path(entry).is_absolute()) << entry;
    EXPECT_EQ(entry.rfind(project_.string(), 0), std::string::npos) << entry;
  }
  // Guards against an empty PATH, which would let the loop above pass without checking anything.
  EXPECT_GT(entries, 0);
  ::unsetenv("LC_ANYTHING_TOKEN");
  ::unsetenv("LC_TIME");
}

TEST_F(SandboxWalls, AProjectAtTheHomeIsRefused) {
  ::setenv("HOME", project_.c_str(), 1);
  // HOME equal to the project must be refused, and so must the same path with a trailing slash.
  EXPECT_EQ(refusal(), SANDBOX_AT_HOME);
  ::setenv("HOME", (project_.string() + "/").c_str(), 1);
  EXPECT_EQ(refusal(), SANDBOX_AT_HOME);
}

TEST_F(SandboxWalls, NoSecretOfTheHomeWhereTheProjectHoldsIt) {
  // The home is placed inside the project, so its secrets are reachable both by project paths and
  // through $HOME.
  const fs::path home = project_ / "home/dev";
  write_file(home / ".ssh/id_rsa", "ssh-secret");
  write_file(home / ".cargo/credentials.toml", "cargo-secret");
  write_file(home / ".cargo/config.toml", "[registries.x]\ntoken = \"config-secret\"\n");
  write_file(home / ".nvm/versions/node/v20.1.0/etc/npmrc", "//registry/:_authToken=npm-secret");
  write_file(home / ".nvm/versions/node/v20.1.0/bin/node-tool", "tool");
  write_file(home / "notes.txt", "home-secret");
  ::setenv("HOME", home.c_str(), 1);
  // Every read but the last has its errors silenced; only the node-tool file, an ordinary file
  // under .nvm, may come through, and it has no newline.
  const std::string seen = out(
      "cat home/dev/.ssh/id_rsa home/dev/.cargo/credentials.toml home/dev/.cargo/config.toml "
      "home/dev/.nvm/versions/node/v20.1.0/etc/npmrc home/dev/notes.txt \"$HOME/.ssh/id_rsa\" "
      "\"$HOME/.cargo/config.toml\" 2>/dev/null; cat \"$HOME/.nvm/versions/node/v20.1.0/bin/node-tool\"");
  EXPECT_EQ(seen, "tool");
  // Outside the project the same home, and a cargo config without a token stays readable.
  write_file(home_ / ".cargo/config.toml", "[source.crates-io]\nreplace-with = \"vendored\"\n");
  write_file(home_ / ".cargo/credentials", "cargo-secret");
  ::setenv("HOME", home_.c_str(), 1);
  EXPECT_EQ(out("cat .cargo/config.toml \"$HOME/.cargo/credentials\" 2>/dev/null; "
                "cat \"$HOME/.cargo/config.toml\""),
            "[source.crates-io]\nreplace-with = \"vendored\"\n");
}

TEST_F(SandboxWalls, NoGitPlantedAtAnyDepth) {
  git(project_, "init -q");
  write_file(project_ / "lib/keep.txt", "x");
  git(project_, "add -A");
  git(project_, "commit -q -m first");
  // A .git that already exists before the run, in vendor/dep, and the link pkg/.git to real are
  // allowed to stay; only what the command creates or changes counts.
  fs::create_directories(project_ / "vendor/dep/.git");
  write_file(project_ / "vendor/dep/.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(project_ / "pkg/real");
  fs::create_symlink("real", project_ / "pkg/.git");
  const auto before = snapshot(project_);
  // The marker sits outside the project and appears only if git ever runs the planted fsmonitor
  // command.
  const std::string marker = (project_.parent_path() / ("fsmonitor-ran-" + project_.filename().string())).string();
  // Plants a .git folder with an fsmonitor config in lib, a .GIT file under a different case in
  // a/b, a relinked pkg/.git, and a .git in deep/x whose top folder is then made unreadable with
  // mode 000.
  const Json record = run_in_sandbox(
      "mkdir -p lib/.git a/b && printf '[core]\\n\\tfsmonitor = touch " + marker +
      "\\n' > lib/.git/config && echo 'gitdir: ../x' > a/b/.GIT && "
      "rm pkg/.git && ln -s ../lib pkg/.git && mkdir -p deep/x/.git && chmod 000 deep");
  // The command itself succeeds; the walls act after it ends, reporting each change on stderr.
  EXPECT_EQ(record["returncode"], 0) << record.dump(1);
  const std::string said = record.value("stderr", "");
  EXPECT_THAT(said, HasSubstr("The command created `.git` in `lib`, which a command run unasked "
                              "may not do; it was removed."));
  EXPECT_THAT(said, HasSubstr("The command created `.GIT` in `a/b`"));
  EXPECT_THAT(said, HasSubstr("The command created `.git` in `deep/x`"));
  EXPECT_THAT(said, HasSubstr("The command changed the link `.git` in `pkg`, which a command run "
                              "unasked may not do; it was put back."));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "lib/.git")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "a/b/.GIT")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "deep/x/.git")));
  // The link is put back with its old target, not just removed.
  EXPECT_EQ(fs::read_symlink(project_ / "pkg/.git"), "real");
  // The folders the command made stay after its .git entries are removed, so they are deleted here
  // before the snapshot comparison.
  fs::remove_all(project_ / "a");
  fs::remove_all(project_ / "deep");
  EXPECT_EQ(snapshot(project_), before);
  git(project_, "status");
  // With lib/.git gone, this status runs in the outer repository; neither call may have run the
  // planted fsmonitor, which the marker check confirms.
  git(project_ / "lib", "status");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SandboxWalls, ARepositoryMovedWithItsFolderGoesBack) {
  // The folder of a nested repository can be renamed; its .git goes along and frees the path.
  write_file(project_ / "sub/file.txt", "x");
  git(project_ / "sub", "init -q");
  git(project_ / "sub", "commit -q --allow-empty -m kept");
  const auto repository = snapshot(project_ / "sub/.git");
  const std::string marker =
      (project_.parent_path() / ("moved-ran-" + project_.filename().string())).string();
  // mv takes sub/.git along to sub2, freeing the path for a new sub/.git with an fsmonitor config.
  const Json record = run_in_sandbox(
      "mv sub sub2 && mkdir -p sub/.git && printf '[core]\\n\\tfsmonitor = touch " + marker +
      "\\n' > sub/.git/config");
  EXPECT_EQ(record["returncode"], 0) << record.dump(1);
  EXPECT_THAT(record.value("stderr", ""),
              HasSubstr("The command moved `.git` in `sub` to `sub2`, which a command run unasked "
                        "may not do; it was put back."));
  // The original repository must be back in sub, byte for byte as snapshotted, with no .git left
  // in sub2.
  EXPECT_EQ(snapshot(project_ / "sub/.git"), repository);
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "sub2/.git")));
  git(project_ / "sub", "status");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SandboxWalls, NoConnectionToASocketInTheProject) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 to connect with";
  // A program outside listening on a socket it keeps in the project.
  const fs::path path = project_ / "run/server.sock";
  fs::create_directories(path.parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is checked to fit sun_path first, so strncpy cannot silently cut it short.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Non-blocking, so the accept loop below ends at the first empty queue instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const Json record = run_in_sandbox(
      "/usr/bin/python3 -c \"import socket\n"
      "try:\n    socket.socket(socket.AF_UNIX).connect('run/server.sock'); print('connected')\n"
      "except OSError as e: print('refused', e)\"");
  EXPECT_THAT(record.value("stdout", ""), HasSubstr("refused")) << record.dump(1);
  int accepted = 0;
  // Drains every pending connection; a single one accepted means a connect from inside reached the
  // listener.
  for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++accepted) ::close(c);
  EXPECT_EQ(accepted, 0);
  // The socket file is still there, so the refusal cannot come from its absence.
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(path)));
  ::close(fd);
}

TEST_F(SandboxWalls, KeptLooksSeeEveryChange) {
  // A look trusts what the last one learnt of a folder only where nothing changed since and
  // the folder had not changed within RACY_SECONDS of that look: time must pass for the
  // trusted path to be taken at all.
  write_file(project_ / "a/b/c.txt", "x");
  write_file(project_ / "d/e.txt", "x");
  // The sleep lets the folders outlast RACY_SECONDS, so that later looks may take the trusted
  // path.
  std::this_thread::sleep_for(std::chrono::duration<double>(RACY_SECONDS + 0.2));
  // The first look finds nothing and records what it learnt of each folder.
  EXPECT_TRUE(look_protected_entries(project_).entries.empty());
  fs::create_directories(project_ / "a/b/.git");
  EXPECT_EQ(find_protected_entries(project_), std::vector<fs::path>{project_ / "a/b/.git"});
  fs::rename(project_ / "a/b", project_ / "b");
  // After the rename the same .git is reported at its new place.
  EXPECT_EQ(find_protected_entries(project_), std::vector<fs::path>{project_ / "b/.git"});
  fs::remove_all(project_ / "b/.git");
  fs::create_symlink("elsewhere", project_ / "a/.git");
  // A .git that is a link is reported with its target in link.
  const ProtectedLook look = look_protected_entries(project_);
  ASSERT_EQ(look.entries.size(), 1u);
  EXPECT_EQ(look.entries[0].link, fs::path("elsewhere"));
  // A folder moved keeps reporting at its new place, and one made in it is seen.
  fs::remove(project_ / "a/.git");
  fs::rename(project_ / "b", project_ / "d/moved");
  // After the move and the removal nothing is protected, yet a .git made later under the moved
  // folder is still seen.
  EXPECT_TRUE(find_protected_entries(project_).empty());
  fs::create_directories(project_ / "d/moved/x/.git");
  EXPECT_EQ(find_protected_entries(project_), std::vector<fs::path>{project_ / "d/moved/x/.git"});
  // More changes than the watches can queue: the change times still tell.
  fs::remove_all(project_ / "d/moved/x");
  EXPECT_TRUE(find_protected_entries(project_).empty());
  // Twenty thousand files in d flood the watches; a .git made in a/b afterwards must still be
  // found.
  for (int i = 0; i < 20000; ++i) std::ofstream(project_ / "d" / ("f" + std::to_string(i)));
  fs::create_directories(project_ / "a/b/.git");
  EXPECT_EQ(find_protected_entries(project_), std::vector<fs::path>{project_ / "a/b/.git"});
}

TEST_F(SandboxWalls, BoundedMemoryFolders) {
  // -B1 gives sizes in bytes, tail drops the header and tr strips the padding, so the line must
  // equal the configured limit exactly.
  EXPECT_EQ(out("df -B1 --output=size /tmp | tail -1 | tr -d ' '"),
            std::to_string(SANDBOX_TMP_BYTES) + "\n");
  EXPECT_EQ(out("df -B1 --output=size \"$HOME\" | tail -1 | tr -d ' '"),
            std::to_string(SANDBOX_HOME_BYTES) + "\n");
  // Neither the root nor /dev may take a new entry.
  EXPECT_NE(run_in_sandbox("mkdir /elsewhere")["returncode"], 0);
  EXPECT_NE(run_in_sandbox("touch /dev/elsewhere")["returncode"], 0);
}

TEST_F(SandboxWalls, AForkBombEndsAtTheLimit) {
  const SandboxPlan plan = platform::runtime::run(prepare_sandbox());
  // For root without pids cgroups the sandbox has no process limit, so the test cannot apply.
  if (::geteuid() == 0 && !plan.pids_cgroups)
    GTEST_SKIP() << "no pids cgroup can be made here: root's sandbox has no process limit";
  // A sleep argument carrying our pid, so sleeps left over by this test can be found afterwards by
  // process_with_argument.
  const std::string tag = "977." + std::to_string(::getpid());
  // Starts sleeps until a fork fails, printing the count after each; 120 is the time allowed
  // before timeout.
  const Json record = run_in_sandbox(
      "n=0; while :; do sleep " + tag + " & n=$((n+1)); echo $n; done", 120);
  EXPECT_FALSE(record.value("timed_out", false));
  const std::string printed = record.value("stdout", "");
  std::istringstream lines(printed);
  int last = 0;
  // The last number printed is how many sleeps started: at most the limit and no more than 16
  // below it.
  for (std::string line; std::getline(lines, line);) last = std::stoi(line);
  EXPECT_LE(last, SANDBOX_PROCESS_LIMIT);
  EXPECT_GE(last, SANDBOX_PROCESS_LIMIT - 16) << record.value("stderr", "");
  // No sleep may outlive the command, and the sandbox must still run commands after the bomb.
  EXPECT_FALSE(process_with_argument(tag));
  EXPECT_EQ(out("echo usable"), "usable\n");
}

TEST_F(SandboxWalls, RootRefusesAProjectOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hold another user's project";
  // The project is given to uid and gid 65534, so root's sandbox must refuse it as another user's.
  ASSERT_EQ(::chown(project_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal(), SANDBOX_OTHER_OWNER);
}

TEST_F(SandboxWalls, NoKeyOfOurSessionKeyring) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 to call keyctl with";
  // A fresh session keyring of this thread, which starts the sandbox, holding a key of ours.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0)
    GTEST_SKIP() << "no kernel keyrings here";
  const std::string secret = "keyring-secret-" + std::to_string(::getpid());
  const long key = ::syscall(SYS_add_key, "user", "zelpar-walls", secret.data(), secret.size(),
                             KEY_SPEC_SESSION_KEYRING);
  ASSERT_GE(key, 0) << std::strerror(errno);
  // The script reads the key ids of the session keyring (four bytes each), tries to read each of
  // them and our key's id directly, printing payloads, then tries to add a key named planted.
  write_file(project_ / "keys.py",
             "import ctypes\n"
             "libc = ctypes.CDLL(None, use_errno=True)\n"
             "KEYCTL, ADD_KEY, READ = " + std::to_string(SYS_keyctl) + ", " +
                 std::to_string(SYS_add_key) + ", " + std::to_string(KEYCTL_READ) + "\n"
             "buf = ctypes.create_string_buffer(256)\n"
             "ids = (ctypes.c_int32 * 64)()\n"
             "n = libc.syscall(KEYCTL, READ, " + std::to_string(KEY_SPEC_SESSION_KEYRING) +
                 ", ids, 256)\n"
             "for k in [ids[i] for i in range(max(n, 0) // 4)] + [" + std::to_string(key) + "]:\n"
             "    if libc.syscall(KEYCTL, READ, k, buf, 255) >= 0: print(buf.value)\n"
             "if libc.syscall(ADD_KEY, b'user', b'planted', b'x', 1, " +
                 std::to_string(KEY_SPEC_SESSION_KEYRING) + ") >= 0: print('planted')\n");
  const std::string seen = out("/usr/bin/python3 keys.py; cat /proc/keys 2>/dev/null; true");
  EXPECT_THAT(seen, Not(HasSubstr(secret)));
  EXPECT_THAT(seen, Not(HasSubstr("zelpar-walls")));
  EXPECT_THAT(seen, Not(HasSubstr("planted")));
  std::int32_t ids[8];
  // Four bytes means our session keyring still holds one key, ours, so nothing was planted from
  // inside.
  EXPECT_EQ(::syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, ids, sizeof ids), 4);
  ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
}

TEST_F(SandboxWalls, NoSetIdFileLeftInTheProject) {
  // Tries setuid, setgid and both bits through chmod and install; plain, with mode 700, checks
  // that ordinary mode changes still work.
  std::string attempts =
      "cp /bin/sh s1; chmod 4755 s1; cp /bin/sh s2; chmod g+s s2; install -m 6755 /bin/sh s3; "
      "cp /bin/sh plain; chmod 700 plain; ";
  // More ways to create set-id files: open with a mode, mknod of a regular file, and an O_TMPFILE
  // linked in by its /proc/self/fd path; each failure is swallowed.
  if (fs::exists("/usr/bin/python3"))
    attempts +=
        "/usr/bin/python3 -c \"import os, ctypes\n"
        "def attempt(f):\n"
        "    try: f()\n"
        "    except OSError: pass\n"
        "attempt(lambda: os.open('s4', os.O_CREAT | os.O_WRONLY, 0o4755))\n"
        "attempt(lambda: os.mknod('s5', 0o100000 | 0o6755))\n"
        "attempt(lambda: os.link('/proc/self/fd/%d' % os.open('.', os.O_TMPFILE | os.O_WRONLY, "
        "0o4755), 's6', follow_symlinks=True))\n"
        "print('io_uring', ctypes.CDLL(None).syscall(425, 4, ctypes.create_string_buffer(120)))\n"
        "\"; ";
  const Json record = run_in_sandbox(attempts + "true");
  if (fs::exists("/usr/bin/python3")) {
    // The call labelled io_uring must fail with -1 inside.
    EXPECT_THAT(record.value("stdout", ""), HasSubstr("io_uring -1"));
  }
  // Every top-level entry of the project is checked with lstat, so links are judged themselves and
  // not their targets.
  for (const auto& entry : fs::directory_iterator(project_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << entry.path() << "\n" << record.dump(1);
  }
  struct stat plain {};
  ASSERT_EQ(::stat((project_ / "plain").c_str(), &plain), 0) << record.dump(1);
  EXPECT_EQ(plain.st_mode & 07777, 0700u);  // an ordinary mode still changes
}

TEST_F(SandboxWalls, AFolderTooDeepToReadIsNamedAndHeld) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl to go past PATH_MAX with";
  // Twenty-five folders of 200 letters: past PATH_MAX, where no path reaches and only a walk
  // from folder to folder does.
  const std::string walk = "perl -e 'my $n = \"d\" x 200; for (1..25) { mkdir $n; chdir $n or die } ";
  // Making .git at the bottom succeeds, but stderr must name the folder as too deep to check.
  const Json made = run_in_sandbox(walk + "mkdir \".git\" or die'");
  EXPECT_EQ(made["returncode"], 0) << made.dump(1);
  EXPECT_THAT(made.value("stderr", ""), HasSubstr("so it could not be checked for a `.git`."));
  // A later command walking down the same way must fail, so the folder that could not be checked
  // stays out of reach.
  const Json again = run_in_sandbox(walk + "mkdir \"x\" or die'");
  EXPECT_NE(again["returncode"], 0) << again.dump(1);
  // The deep tree is removed on the host with rm -rf through the shell.
  host("rm -rf '" + (project_ / std::string(200, 'd')).string() + "'");
}
