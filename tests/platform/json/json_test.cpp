/*
 * Tests the strict parser, the settings-file dump form and atomic_write. Each parse refusal must
 * raise ParseError whose message holds a given fragment, and parsing must keep member order. The
 * AtomicWrite fixture gives each test a fresh mkdtemp directory that TearDown removes, so
 * entries() can prove that no temporary file was left behind. FaultyOps is passed as the FileOps
 * argument to make one chosen system call fail with a chosen errno, and it cuts every write to at
 * most three bytes.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
using namespace platform::json;

namespace {

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the buffer itself becomes the directory name kept
    // in dir.
    std::string tmpl = (fs::temp_directory_path() / "json_test.XXXXXX").string();
    // An ASSERT in SetUp ends the test before its body runs if no directory could be made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  // Masking with 07777 drops the file-type bits, so a regular file's mode compares directly with
  // 0600 or 0644; EXPECT is used because ASSERT cannot return from a function that returns a
  // value.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Counts only the top-level entries of dir, which is where a temporary file would appear.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path dir;
};

// Fails one chosen call with a chosen errno; writes in small pieces to exercise partial writes.
struct FaultyOps : FileOps {
  // NONE lets every call through; each other step fails only its own call, every time it is made.
  enum Step { NONE, WRITE, FSYNC, RENAME } fail = NONE;
  int err = EIO;
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // The comma expression sets errno before returning -1, as a failed system call does.
    if (fail == WRITE) return errno = err, -1;
    // Capping every write at 3 bytes forces the caller to loop over short writes: "replacement"
    // (11 bytes) takes 3+3+3+2.
    return FileOps::write(fd, data, std::min<std::size_t>(size, 3));
  }
  int fsync(int fd) override { return fail == FSYNC ? (errno = err, -1) : FileOps::fsync(fd); }
  int rename(const char* from, const char* to) override {
    return fail == RENAME ? (errno = err, -1) : FileOps::rename(from, to);
  }
};

}  // namespace

TEST(JsonParse, StrictRefusals) {
  struct Case {
    std::string text;
    const char* message_part;
  };
  // In the UTF-8 case, {"a": " is 7 bytes, so the bad 0xFF byte sits at offset 7.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{\"a\": \"\xff\"}", "not valid UTF-8 (byte offset 7)"},
      {"{\"a\": 1,}", "parse error"},
      {"[NaN]", "parse error"},
      {"", "parse error"},
  };
  // Reaching ADD_FAILURE means the text was accepted; an exception other than ParseError escapes
  // and fails the test.
  for (const auto& c : cases) {
    try {
      parse_strict(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(JsonParse, KeepsMemberOrder) {
  // "z" comes before "a", so a parser that sorted keys would fail the first check.
  Json j = parse_strict(R"({"z": 1, "a": {"y": [true, null], "b": "é"}})");
  EXPECT_EQ(j.begin().key(), "z");
  EXPECT_EQ(j["a"].begin().key(), "y");
  EXPECT_EQ(j["a"]["b"], "é");
}

TEST(JsonDump, IndentedAsciiNoFinalNewline) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = "é😀";
  j["l"] = Json::array();
  j["o"] = Json::object();
  // A braced list assigned to a Json element becomes an array here.
  j["n"] = {1.5, nullptr};
  EXPECT_EQ(dump_file(j),
            "{\n  \"b\": 1,\n  \"a\": \"\\u00e9\\ud83d\\ude00\",\n  \"l\": [],\n  \"o\": {},\n"
            "  \"n\": [\n    1.5,\n    null\n  ]\n}");
}

TEST_F(AtomicWrite, AtomicWriteCreatesWithModeAndKeepsExistingMode) {
  const fs::path p = dir / "settings.json";
  atomic_write(p, "one", fs::perms(0600));
  EXPECT_EQ(read(p), "one");
  EXPECT_EQ(mode_of(p), 0600u);

  ::chmod(p.c_str(), 0640);
  // After chmod to 0640, the requested 0600 is ignored because the file already exists.
  atomic_write(p, "two", fs::perms(0600));  // the existing file's mode wins
  EXPECT_EQ(read(p), "two");
  EXPECT_EQ(mode_of(p), 0640u);

  // With umask 022, a file made without a mode ends as 0644; the old mask is restored at once so
  // that later tests are not affected.
  const mode_t mask = ::umask(022);
  atomic_write(dir / "plain", "x");
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "plain"), 0644u);
  // The two entries are settings.json and plain.
  EXPECT_EQ(entries(), 2u);  // no temporary file left behind
}

TEST_F(AtomicWrite, AtomicWriteGoesThroughSymbolicLinks) {
  fs::create_directory(dir / "real");
  write(dir / "real" / "target.json", "old");
  ::chmod((dir / "real" / "target.json").c_str(), 0604);
  // The relative target is resolved from the link's own directory.
  fs::create_symlink("real/target.json", dir / "link.json");

  // The link stays a link, its target gets the new content and the target keeps mode 0604.
  atomic_write(dir / "link.json", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(read(dir / "real" / "target.json"), "new");
  EXPECT_EQ(mode_of(dir / "real" / "target.json"), 0604u);

  // A dangling link gets its target created, as opening it for writing would.
  fs::create_symlink("real/missing.json", dir / "dangling.json");
  atomic_write(dir / "dangling.json", "made");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(read(dir / "real" / "missing.json"), "made");
}

TEST_F(AtomicWrite, AtomicWriteFailureLeavesOldContentAndNoTemporary) {
  const fs::path p = dir / "config.json";
  // For each step the original file is rewritten, that step fails with ENOSPC, and the error code
  // must reach the caller in the system_error.
  for (auto step : {FaultyOps::WRITE, FaultyOps::FSYNC, FaultyOps::RENAME}) {
    write(p, "original");
    FaultyOps ops;
    ops.fail = step;
    ops.err = ENOSPC;
    try {
      atomic_write(p, "replacement", std::nullopt, ops);
      ADD_FAILURE() << "no error at step " << step;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSPC) << step;
    }
    EXPECT_EQ(read(p), "original") << step;
    // Only config.json remains, so the temporary file was removed on every failure path.
    EXPECT_EQ(entries(), 1u) << step;
  }
  FaultyOps ok;  // small partial writes still produce the whole content
  // With no step failing, the three-byte writes must still add up to all 11 bytes.
  atomic_write(p, "replacement", std::nullopt, ok);
  EXPECT_EQ(read(p), "replacement");
}

TEST_F(AtomicWrite, AtomicWriteOverFolderOrIntoMissingFolderFails) {
  fs::create_directory(dir / "sub");
  // A directory at the path is refused and left in place, and so is a path whose parent directory
  // does not exist.
  EXPECT_THROW(atomic_write(dir / "sub", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_THROW(atomic_write(dir / "nope" / "f.json", "x"), std::system_error);
  EXPECT_EQ(entries(), 1u);
}
