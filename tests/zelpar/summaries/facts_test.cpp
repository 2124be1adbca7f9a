// File facts, the stored record form, token windows, grouping and change detection, on real
// files and a real index database.
#include "support.hpp"

#include "support/unprivileged.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace summaries_test {
namespace {

using namespace std::string_literals;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

class Facts : public ProjectTest {};

// What `b2sum -l 128` says of a file: the same 16-byte BLAKE2b the summaries store.
std::string b2sum_128(const fs::path& path) {
  // The path is wrapped in single quotes so that a path with spaces reaches b2sum as one argument.
  // The option `-l 128` asks for a 128-bit digest, 16 bytes.
  std::string cmd = "b2sum -l 128 '" + path.string() + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  // When the pipe cannot be started, the function returns a marker text that no hex digest can
  // equal. The comparison then fails visibly instead of the test crashing.
  if (!pipe) return "(no b2sum)";
  char buf[256] = {};
  // Only the first output line is read. If b2sum printed nothing, fgets returns null and the
  // result is an empty string.
  std::string out = std::fgets(buf, sizeof buf, pipe) ? std::string(buf) : std::string();
  ::pclose(pipe);
  // b2sum prints the digest, a space, then the path, so the text up to the first space is the
  // digest. If there is no space, find gives npos and the whole string is kept.
  return out.substr(0, out.find(' '));
}

// The default algorithm is a 16-byte BLAKE2b written as 32 hex characters. The algorithm name is
// matched without regard to case, as "BLake2B" shows. "sha256" gives the full 64-character digest.
// An unknown name or a missing file yields nullopt and a log entry, while a directory raises.
TEST_F(Facts, ChecksumsAreSixteenByteBlake2bOrSha256) {
  put("hello.txt", "hello\n");
  put("empty.txt", "");
  // The two files are exactly 65536 bytes and 65540 bytes, so the digest is checked at that size
  // and just past it. The newline keeps the content from being a single line.
  std::string big(65536, 'z');
  big[100] = '\n';
  put("exact.bin", big);
  put("longer.txt", big + "tail");
  // _gen_checksum takes a full path, unlike the line counter below, which takes paths relative to
  // the project root.
  auto p = [&](const char* rel) { return (root / rel).string(); };

  EXPECT_EQ(zelpar::_gen_checksum(p("hello.txt")), "ea41b4de6c03f13a95758b28dd75693e");
  EXPECT_EQ(zelpar::_gen_checksum(p("empty.txt")), "cae66941d9efbd404e4d88758ea67670");
  EXPECT_EQ(zelpar::_gen_checksum(p("hello.txt"), "BLake2B"), "ea41b4de6c03f13a95758b28dd75693e");
  EXPECT_EQ(zelpar::_gen_checksum(p("hello.txt"), "sha256"),
            "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  // The external tool cross-checks only these three files; the empty file has its own fixed
  // expectation above.
  for (const char* rel : {"hello.txt", "exact.bin", "longer.txt"})
    EXPECT_EQ(zelpar::_gen_checksum(p(rel)), b2sum_128(root / rel)) << rel;

  LogCapture log;
  EXPECT_EQ(zelpar::_gen_checksum(p("hello.txt"), "Md5-ish"), std::nullopt);
  EXPECT_TRUE(log.has(err, "Checksum generation: Unsupported algorithm \"Md5-ish\"."));
  // A missing file is not an error: the result is nullopt with a warning, so callers can treat it
  // as "no checksum".
  EXPECT_EQ(zelpar::_gen_checksum(p("gone.txt")), std::nullopt);
  EXPECT_TRUE(log.has(warn, "Checksum generation: File \"" + p("gone.txt") + "\" not found."));
  fs::create_directory(root / "folder");
  // A directory is not treated like a missing file; the read fails and std::system_error
  // propagates.
  EXPECT_THROW(zelpar::_gen_checksum(p("folder")), std::system_error);
  // The twin gives the same answer from a worker thread.
  EXPECT_EQ(rt::run(zelpar::_a_gen_checksum(p("hello.txt"))), "ea41b4de6c03f13a95758b28dd75693e");
}

// Each of \n, \r\n and a lone \r ends a line, and a final terminator adds no empty line. Bytes
// that are not valid UTF-8 are dropped before lines are split. For example, "a\r\xff\nb" gives 2
// lines, not 3, because after the drop the \r and \n join into one terminator. The last case shows
// that vertical tab, form feed, \x1c, NEL and LINE SEPARATOR do not end a line.
TEST_F(Facts, LineCountsUseUniversalNewlinesAndDropBadBytes) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},           {"a\nb", 2},         {"a\nb\n", 2},   {"a\r\nb", 2},
      {"a\r\nb\r\n", 2}, {"a\rb", 2},         {"\n", 1},       {"\r\n\r\n", 2},
      {"a\r", 1},        {"a\xff\nb", 2},     {"\xff", 0},     {"a\n\xff\xfe", 1},
      {"a\r\xff\nb", 2}, {"a\x0b" "b\x0c" "c\x1c" "d\xc2\x85" "e\xe2\x80\xa8" "f", 1},
  };
  // The running index gives each case its own file name, so one case's bytes never leak into
  // another.
  int i = 0;
  for (const auto& [bytes, lines] : cases) {
    std::string rel = "lines" + std::to_string(i++) + ".txt";
    put(rel, bytes);
    // PrintToString shows the escaped bytes of the failing case.
    EXPECT_EQ(zelpar::_get_num_lines(rel), lines) << testing::PrintToString(bytes);
  }
  // A line longer than one read still counts once.
  put("long.txt", std::string(200000, 'x') + "\n" + std::string(70000, 'y'));
  EXPECT_EQ(zelpar::_get_num_lines("long.txt"), 2);

  LogCapture log;
  EXPECT_EQ(zelpar::_get_num_lines("missing.txt"), std::nullopt);
  // The expected text stops at the colon and leaves out the system's wording of the error.
  EXPECT_TRUE(log.has(warn, "Could not count lines for missing.txt: "));
  fs::create_directory(root / "dir");
  // Unlike _gen_checksum, the line counter answers a directory with nullopt instead of raising.
  EXPECT_EQ(zelpar::_get_num_lines("dir"), std::nullopt);
  // The relative path is taken against the project root, and one that leaves the root yields
  // nullopt.
  EXPECT_EQ(zelpar::_get_num_lines("../outside.txt"), std::nullopt);  // outside the root
}

TEST_F(Facts, MimeTypesStatusPairs) {
  put("picture.txt", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s);
  put("Makefile", "all:\n");
  put("LICENSE", "MIT\n");
  put("code.py", "print(1)\n");
  auto p = [&](const char* rel) { return (root / rel).string(); };
  LogCapture log;
  // Content is sniffed: the bytes written at the start of picture.txt win over its .txt name.
  EXPECT_EQ(zelpar::_get_mime_type(p("picture.txt")), "image/png");
  EXPECT_EQ(zelpar::_get_mime_type(p("code.py")), "text/x-python");
  // A name without an extension can still map to a type by the name itself.
  EXPECT_EQ(zelpar::_get_mime_type(p("Makefile")), "text/x-makefile");
  // When no type is found, the result falls back to text/plain with an info entry, so callers
  // always get a string.
  EXPECT_EQ(zelpar::_get_mime_type(p("LICENSE")), "text/plain");
  EXPECT_TRUE(log.has(info, "MIME type for " + p("LICENSE") +
                                " could not be determined. Falling back to 'text/plain'."));
  // A missing file also gives text/plain, but logs a warning instead of the info entry.
  EXPECT_EQ(zelpar::_get_mime_type(p("nothing.png")), "text/plain");
  EXPECT_TRUE(log.has(warn, "Error accessing " + p("nothing.png") + " for MIME type detection: "));
  EXPECT_EQ(rt::run(zelpar::_a_get_mime_type(p("picture.txt"))), "image/png");

  // The status pair follows links; a missing file raises.
  put("target.txt", "12345");
  fs::create_symlink(root / "target.txt", root / "link.txt");
  struct stat st {};
  // stat follows the link, so these are the target's values. ASSERT stops the test if they cannot
  // be read.
  ASSERT_EQ(::stat((root / "target.txt").c_str(), &st), 0);
  auto [size, mtime] = zelpar::_get_file_stats("link.txt");
  EXPECT_EQ(size, 5);
  // mtime is whole nanoseconds, seconds times 1e9 plus the nanosecond part; for example, 2 s and 5
  // ns give 2000000005.
  EXPECT_EQ(mtime, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  // Unlike the other helpers, the status pair raises for a missing file instead of returning
  // nullopt.
  EXPECT_THROW(zelpar::_get_file_stats("missing.txt"), std::exception);
  EXPECT_EQ(rt::run(zelpar::_a_get_file_stats("target.txt")).first, 5);
}

// This is a plain test without the project fixture, because both functions work on values only.
TEST(SummaryRecord, StoredFormAndTokenWindows) {
  Json record = {{"summary", "Zählt Wörter — fast"},
                 {"short_summary", "counts"},
                 {"dependencies", Json::array({"a.py"})},
                 {"functions", Json::array({{{"name", "f"}, {"summary", "g"}}})},
                 {"filepath", "src/ü.py"}};
  // num_lines is added after construction. The expected text shows keys in the order they were
  // added, the ", " and ": " separators, and non-ASCII characters written as they are, not
  // escaped.
  record["num_lines"] = 3;
  EXPECT_EQ(zelpar::_summary_data_json(record),
            "{\"summary\": \"Zählt Wörter — fast\", \"short_summary\": \"counts\", "
            "\"dependencies\": [\"a.py\"], \"functions\": [{\"name\": \"f\", \"summary\": \"g\"}], "
            "\"filepath\": \"src/ü.py\", \"num_lines\": 3}");

  using W = zelpar::TokenWindow;
  // Windows start at multiples of S and end at start + C, capped at the total. Consecutive windows
  // overlap by C − S = 8000 tokens. For C + 1 = 80001, the windows are [0, 80000] and [72000,
  // 80001]. For C + S, the second window ends exactly at the total, so there is no third.
  constexpr std::size_t C = 80000, S = 72000;
  const std::pair<std::size_t, std::vector<W>> cases[] = {
      {0, {{0, 0}}},
      {C, {{0, C}}},
      {C + 1, {{0, C}, {S, C + 1}}},
      {C + S, {{0, C}, {S, C + S}}},
      {C + S + 1, {{0, C}, {S, C + S}, {2 * S, C + S + 1}}},
  };
  // A total of 0 still gives one empty window, not an empty list.
  for (const auto& [total, windows] : cases) EXPECT_EQ(zelpar::_chunk_windows(total, C), windows) << total;
  // With chunk 10 the step is 9, nine tenths of the chunk as 72000 is of 80000. A total of 25
  // gives [0,10], [9,19], [18,25].
  EXPECT_EQ(zelpar::_chunk_windows(25, 10), (std::vector<W>{{0, 10}, {9, 19}, {18, 25}}));
  // A chunk size of zero is rejected.
  EXPECT_THROW(zelpar::_chunk_windows(5, 0), std::invalid_argument);
}

TEST_F(Facts, GroupsKeepTheBudgetAndTheWorkListOrder) {
  // The cases below only mean anything if tokens_text(n) counts as exactly n tokens.
  ASSERT_EQ(zelpar::ai::count_tokens(tokens_text(7)), 7);
  struct Case {
    std::vector<std::size_t> counts;  // tokens of a, b, c, …
    std::vector<std::vector<std::string>> groups;
  };
  // The budget is 10. A group may reach the budget exactly: {4,6} share a group. A file over
  // budget stands alone, and no later file joins the group before or after it, as {3,12,2} gives
  // three groups. Files are never reordered to pack groups, and an empty list gives no groups.
  const Case cases[] = {
      {{4, 6, 1}, {{"a", "b"}, {"c"}}}, {{4, 7}, {{"a"}, {"b"}}},   {{10}, {{"a"}}},
      {{3, 12, 2}, {{"a"}, {"b"}, {"c"}}}, {{15, 2, 3}, {{"a"}, {"b", "c"}}}, {{12, 13}, {{"a"}, {"b"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      // Files are named a, b, c by position, and put overwrites them case after case.
      std::string name(1, char('a' + i));
      put(name, tokens_text(c.counts[i]));
      files.push_back(name);
    }
    EXPECT_EQ(rt::run(zelpar::_group_files(files, 10)), c.groups) << testing::PrintToString(c.counts);
  }
  // A 0-token file and a vanished file are in no group.
  put("a", "");
  put("b", tokens_text(5));
  LogCapture log;
  EXPECT_EQ(rt::run(zelpar::_group_files({"a", "gone", "b"}, 10)),
            (std::vector<std::vector<std::string>>{{"b"}}));
  EXPECT_TRUE(log.has(debug, "Skipping 0-token file: a"));
  EXPECT_TRUE(log.has(warn, "File missing during grouping: gone"));
  // Neither does one that cannot be read (here a folder in the file's place): the others are
  // grouped all the same.
  fs::create_directory(root / "folder");
  // An unreadable file is skipped with a warning carrying the system's reason, and the remaining
  // files are still grouped.
  EXPECT_EQ(rt::run(zelpar::_group_files({"folder", "b"}, 10)), (std::vector<std::vector<std::string>>{{"b"}}));
  EXPECT_TRUE(log.has(warn, "Skipping unreadable file folder: Is a directory"));
  // A path that leads out of the project still ends it.
  EXPECT_THROW(rt::run(zelpar::_group_files({"b", "../outside.txt"}, 10)), std::exception);
}

TEST_F(Facts, GroupContentsAndTheTokenCountOfAFile) {
  put("x.py", "  a\n");
  put("b.txt", "b");
  put("bad.txt", "\xff" "ok\r\nline\r" "\xfe");
  fs::create_directory(root / "dir");
  // Each file becomes its path, a fenced block and a blank line. The content is trimmed, so "
  // a\n" shows as "a".
  EXPECT_EQ(zelpar::_get_file_group_contents({"x.py", "b.txt"}),
            "x.py\n```\na\n```\n\nb.txt\n```\nb\n```\n\n");
  LogCapture log;
  // The directory is logged and left out. In bad.txt, invalid bytes are dropped and \r\n and a
  // lone \r become \n, leaving "ok\nline" after trimming.
  EXPECT_EQ(zelpar::_get_file_group_contents({"dir", "bad.txt"}), "bad.txt\n```\nok\nline\n```\n\n");
  EXPECT_TRUE(log.has(err, "Error reading file " + (root / "dir").string() + " in get_file_group_contents: "));

  // The token count is of the raw text, leading spaces included, not of the trimmed form used in
  // groups.
  EXPECT_EQ(zelpar::ai::count_file_tokens(root / "x.py"), zelpar::ai::count_tokens("  a\n"));
  // A missing file must raise filesystem_error with the code for no such file; no throw at all is
  // reported as a failure.
  try {
    zelpar::ai::count_file_tokens(root / "gone.py");
    ADD_FAILURE() << "no error for a missing file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// ---- change detection --------------------------------------------------------------------

class ChangeDetection : public ProjectTest {
 protected:
  struct Stat {
    std::int64_t size, mtime;
  };
  // stat_of returns the size and nanosecond mtime exactly as change detection sees them, so stored
  // rows can match them or differ on purpose.
  Stat stat_of(const std::string& rel) {
    auto [size, mtime] = zelpar::_get_file_stats(rel);
    return {size, mtime};
  }
  // data_json and short_summary are fixed. checksum, size and mtime may be nullptr to store NULL,
  // as the image.txt row shows.
  std::pair<std::string, zelpar::DbParams> row(const std::string& rel, Json checksum, Json size, Json mtime) {
    return {"INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) "
            "VALUES (?, '{}', ?, '', ?, ?)",
            {rel, std::move(checksum), std::move(size), std::move(mtime)}};
  }
  // A fresh database handle is opened for each call. The lambda and `files` stay alive because
  // rt::run finishes the coroutine within the same full expression.
  std::vector<std::string> detect(std::vector<std::string> files) {
    return rt::run([&]() -> Async<std::vector<std::string>> {
      zelpar::DB db(db_path().string());
      co_await db.open();
      co_return co_await zelpar::_get_files_to_summarise(files, root, db);
    }());
  }
  // Both helpers dereference the optional, so the file must exist when they are called.
  std::string b2(const std::string& rel) { return *zelpar::_gen_checksum((root / rel).string()); }
  std::string sha(const std::string& rel) { return *zelpar::_gen_checksum((root / rel).string(), "sha256"); }
};

TEST_F(ChangeDetection, EveryStoredRowCase) {
  // name → (listed?, its row)
  const char* names[] = {"new.py", "same.py", "same_nochecksum.py", "size0_match.py", "sizenull_differs.py",
                         "mtime_match.py", "mtime_nochecksum.py", "mtime_emptychecksum.py", "sha_match.py",
                         "sha_differs.py", "odd_length.py", "content_changed_same_stat.py", "image.txt"};
  for (const char* n : names) put(n, std::string("content of ") + n + "\n");
  // image.txt gets content that is sniffed as image/png, replacing the text written above.
  put("image.txt", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s);
  auto st = [&](const char* n) { return stat_of(n); };
  // 1000 ns never equals a real mtime, so these rows always fail the status comparison.
  const std::int64_t other_mtime = 1000;
  execute({
      row("same.py", b2("same.py"), st("same.py").size, st("same.py").mtime),
      row("same_nochecksum.py", nullptr, st("same_nochecksum.py").size, st("same_nochecksum.py").mtime),
      row("size0_match.py", b2("size0_match.py"), 0, st("size0_match.py").mtime),
      row("sizenull_differs.py", "0123456789abcdef0123456789abcdef", nullptr, st("sizenull_differs.py").mtime),
      row("mtime_match.py", b2("mtime_match.py"), st("mtime_match.py").size, other_mtime),
      row("mtime_nochecksum.py", nullptr, st("mtime_nochecksum.py").size, other_mtime),
      row("mtime_emptychecksum.py", "", st("mtime_emptychecksum.py").size, other_mtime),
      row("sha_match.py", sha("sha_match.py"), st("sha_match.py").size, other_mtime),
      row("sha_differs.py", std::string(64, 'a'), st("sha_differs.py").size, other_mtime),
      row("odd_length.py", "abc", st("odd_length.py").size, other_mtime),
      row("content_changed_same_stat.py", "ffffffffffffffffffffffffffffffff",
          st("content_changed_same_stat.py").size, st("content_changed_same_stat.py").mtime),
      row("image.txt", nullptr, nullptr, nullptr),
  });
  LogCapture log;
  auto listed = detect(std::vector<std::string>(std::begin(names), std::end(names)));
  // A matching size and mtime skip the file even with a missing or wrong checksum, as for
  // same_nochecksum.py and content_changed_same_stat.py. A size of 0 or NULL counts as incomplete
  // and leads to a checksum check: size0_match.py matches, sizenull_differs.py does not. After a
  // status mismatch, an empty or NULL checksum queues the file. A 64-character checksum is
  // compared as sha256. New files are queued, and the result is sorted.
  EXPECT_EQ(listed, (std::vector<std::string>{"mtime_emptychecksum.py", "mtime_nochecksum.py", "new.py",
                                              "odd_length.py", "sha_differs.py", "sizenull_differs.py"}));
  const std::string cd = "_get_files_to_summarise: ";
  EXPECT_TRUE(log.has(debug, cd + "No DB row for new.py; queueing re-summarisation."));
  EXPECT_TRUE(log.has(debug, cd + "Size and mtime unchanged for same.py; skipping."));
  // A stored size of 0 is treated like a missing size, not as a real empty file.
  EXPECT_TRUE(log.has(debug, cd + "Stored metadata incomplete for size0_match.py; scheduling checksum verification."));
  EXPECT_TRUE(log.has(debug, cd + "Checksum matches stored value for size0_match.py; skipping."));
  EXPECT_TRUE(log.has(debug, cd + "Size or mtime mismatch for mtime_match.py; verifying checksum."));
  EXPECT_TRUE(log.has(info, cd + "Missing stored checksum for mtime_nochecksum.py; queueing re-summarisation."));
  EXPECT_TRUE(log.has(info, cd + "Checksum mismatch for odd_length.py; queueing re-summarisation."));
  EXPECT_TRUE(log.has(debug, cd + "Checksum matches stored value for sha_match.py; skipping."));
  // Even a row whose columns are all NULL does not queue a file whose type is not text.
  EXPECT_TRUE(log.has(debug, cd + "Skipping non-text mime 'image/png' for image.txt"));
  // Change detection only reads: the rows are as they were.
  EXPECT_EQ(rows().size(), 12u);
  EXPECT_TRUE(rows()["image.txt"]["checksum"].is_null());
}

TEST_F(ChangeDetection, PathsThatAreNotTextFilesAndTheOrderOfTheResult) {
  put("a.py", "a\n");
  put("B.py", "b\n");
  put("dir/x", "x\n");
  put("dir-y", "y\n");
  put("real.txt", "r\n");
  fs::create_symlink(root / "real.txt", root / "link.txt");
  fs::create_symlink(root / "nowhere.txt", root / "dangling.txt");
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  fs::create_directory(root / "folder");
  // No statements are run, so no listed path has a row.
  execute({});
  LogCapture log;
  auto listed = detect({"a.py", "B.py", "dir/x", "dir-y", "link.txt", "dangling.txt", "pipe.txt", "folder",
                        "missing.py", "a.py"});
  // The result is sorted bytewise and without duplicates: "B.py" sorts before "a.py", and "dir-y"
  // before "dir/x", since '-' sorts before '/'. link.txt is kept because its status is that of the
  // regular file it leads to.
  EXPECT_EQ(listed, (std::vector<std::string>{"B.py", "a.py", "dir-y", "dir/x", "link.txt"}));
  // A dangling link fails stat just like a missing path.
  EXPECT_TRUE(log.has(debug, "Skipping dangling.txt: stat failed (likely deleted or inaccessible)."));
  EXPECT_TRUE(log.has(debug, "Skipping missing.py: stat failed (likely deleted or inaccessible)."));
  EXPECT_TRUE(log.has(debug, "_get_files_to_summarise: Skipping non-regular file: pipe.txt"));
  EXPECT_TRUE(log.has(debug, "_get_files_to_summarise: Skipping non-regular file: folder"));

  // An empty list touches no database.
  int fetches = 0;
  // The observer is called for each database fetch with its SQL and parameter count; here it only
  // counts.
  zelpar::DB::fetch_observer() = [&](const std::string&, std::size_t) { ++fetches; };
  EXPECT_TRUE(detect({}).empty());
  // The observer is reset so later checks see no hook.
  zelpar::DB::fetch_observer() = nullptr;
  EXPECT_EQ(fetches, 0);
}

// Files of nested folders, met in and out of turn, judged each by its own status: through a
// linked folder as the file it leads to, a file of a vanished folder or of a "folder" that is
// a file as missing.
TEST_F(ChangeDetection, FilesOfFoldersAreJudgedByTheirOwnStatus) {
  for (const char* n : {"deep/er/a.py", "deep/er/b.py", "deep/er/c.py", "top.py"}) put(n, std::string("of ") + n + "\n");
  put("plain", "a file\n");
  fs::create_directory_symlink(root / "deep" / "er", root / "via");
  std::vector<std::pair<std::string, zelpar::DbParams>> rows_now;
  // via/a.py has its own row, so it is judged as the file the linked folder leads to.
  for (const char* n : {"deep/er/a.py", "deep/er/b.py", "via/a.py", "top.py"})
    rows_now.push_back(row(n, b2(n), stat_of(n).size, stat_of(n).mtime));
  // c.py's stored size is off by one and its checksum is a.py's. The status mismatch leads to a
  // checksum check, which fails, so c.py is queued.
  rows_now.push_back(row("deep/er/c.py", b2("deep/er/a.py"), stat_of("deep/er/c.py").size + 1, stat_of("deep/er/c.py").mtime));
  rows_now.push_back(row("gone/x.py", "0123456789abcdef0123456789abcdef", 10, 10));
  // plain is a file, so plain/x.py fails stat, just as the file of the vanished folder does.
  rows_now.push_back(row("plain/x.py", "0123456789abcdef0123456789abcdef", 10, 10));
  execute(rows_now);
  LogCapture log;
  auto listed = detect({"deep/er/a.py", "via/a.py", "gone/x.py", "deep/er/b.py", "plain/x.py", "deep/er/c.py", "top.py"});
  EXPECT_EQ(listed, (std::vector<std::string>{"deep/er/c.py"}));
  for (const char* n : {"deep/er/a.py", "via/a.py", "deep/er/b.py", "top.py"})
    EXPECT_TRUE(log.has(debug, std::string("_get_files_to_summarise: Size and mtime unchanged for ") + n + "; skipping."))
        << n;
  EXPECT_TRUE(log.has(debug, "Skipping gone/x.py: stat failed (likely deleted or inaccessible)."));
  EXPECT_TRUE(log.has(debug, "Skipping plain/x.py: stat failed (likely deleted or inaccessible)."));
  EXPECT_TRUE(log.has(info, "_get_files_to_summarise: Checksum mismatch for deep/er/c.py; queueing re-summarisation."));
}

// What no summary request may be planned for: a file this user cannot read (one the first
// request would fail on, and with it the whole run), and a text file over 1 MiB (a log of
// 300 MB would be a thousand paid requests, again at every change).
TEST_F(ChangeDetection, UnreadableAndOversizedFilesAreLeftOut) {
  // A process with full privileges can read a file with no permission bits, so the test needs an
  // unprivileged run.
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  // When this returns true, the rest of the body is not run in this process.
  if (test_support::rerun_test_unprivileged()) return;
  // 1 MiB is 1048576 bytes. A file of exactly that size is kept, while one byte more, 1048577, is
  // left out.
  const std::string mib(1024 * 1024, 'a');
  put("locked.txt", "secret\n");
  fs::permissions(root / "locked.txt", fs::perms::none);
  put("exactly.txt", mib);
  put("larger.txt", mib + "b");
  put("sparse.log", "");
  // 3 << 30 is 3221225472 bytes. Resizing only extends the file; no data is written.
  fs::resize_file(root / "sparse.log", std::uintmax_t(3) << 30);  // past the 2 GiB read cap too
  // This file is over 1 MiB, yet it is reported as non-text, not as oversized.
  put("large.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + mib);
  put("ok.txt", "fine\n");
  execute({});
  LogCapture log;
  EXPECT_EQ(detect({"locked.txt", "exactly.txt", "larger.txt", "sparse.log", "large.png", "ok.txt"}),
            (std::vector<std::string>{"exactly.txt", "ok.txt"}));
  EXPECT_TRUE(log.has(warn, "Skipping unreadable file locked.txt: Permission denied"));
  EXPECT_TRUE(log.has(info, "Not summarising larger.txt: larger than 1 MiB (1048577 bytes)"));
  EXPECT_TRUE(log.has(info, "Not summarising sparse.log: larger than 1 MiB (3221225472 bytes)"));
  EXPECT_TRUE(log.has(debug, "_get_files_to_summarise: Skipping non-text mime 'image/png' for large.png"));
  // Should one become unreadable after the check, the grouping passes it over as well.
  put("later.txt", "soon locked\n");
  fs::permissions(root / "later.txt", fs::perms::none);
  // _group_files repeats the readability check, so a file locked after detection is still skipped.
  EXPECT_EQ(rt::run(zelpar::_group_files({"later.txt", "ok.txt"}, 10)),
            (std::vector<std::vector<std::string>>{{"ok.txt"}}));
  EXPECT_TRUE(log.has(warn, "Skipping unreadable file later.txt: Permission denied"));
}

// Thousands of files, so the status queries and the closer looks are spread over several
// workers and batches, with every kind of change scattered among them: each file gets its own
// verdict, the same with the one read of the table as with a look-up per file.
TEST_F(ChangeDetection, ChangesSpreadOverWorkersGetEachFilesOwnVerdict) {
  std::vector<std::string> files;
  // BEGIN and COMMIT wrap the thousands of inserts in one transaction.
  std::vector<std::pair<std::string, zelpar::DbParams>> stored{{"BEGIN", {}}};
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    // Files are spread over 37 folders; for example, i = 40 gives "d3/f40.txt".
    const std::string rel = "d" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".txt";
    files.push_back(rel);
    // Files with i % 7 == 5 get content sniffed as a non-text type.
    put(rel, i % 7 == 5 ? "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s : "file " + std::to_string(i) + "\n");
    // The status is taken before case 4 removes the file, so its row matches the file as it was.
    const auto st = stat_of(rel);
    switch (i % 7) {
      case 0:  // unchanged, and listed twice
        stored.push_back(row(rel, b2(rel), st.size, st.mtime));
        files.push_back(rel);
        break;
      case 1:  // new, and listed twice
        files.push_back(rel);
        expected.push_back(rel);
        break;
      case 2:  // touched, same content
        // The mtime differs but the checksum is right, so the file is skipped after verification.
        stored.push_back(row(rel, b2(rel), st.size, 1000));
        break;
      case 3:  // changed
        stored.push_back(row(rel, std::string(32, 'f'), st.size + 1, st.mtime));
        expected.push_back(rel);
        break;
      case 4:  // gone since the listing
        stored.push_back(row(rel, b2(rel), st.size, st.mtime));
        // The row stays but the file is gone, so stat fails and the file is not listed.
        fs::remove(root / rel);
        break;
      case 5:  // not text
        break;
      case 6:  // a row without its size
        // A NULL size forces a checksum check, which this made-up checksum fails.
        stored.push_back(row(rel, "0123456789abcdef0123456789abcdef", nullptr, st.mtime));
        expected.push_back(rel);
        break;
    }
  }
  stored.emplace_back("COMMIT", zelpar::DbParams{});
  execute(stored);
  // The result comes back sorted, so the expectation is sorted too.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(detect(files), expected);
  // Refusing the whole-table read forces a look-up per file; the verdicts must not change.
  zelpar::DB::fetch_observer() = [](const std::string& sql, std::size_t) {
    if (sql.rfind("SELECT rel_path, checksum", 0) == 0) throw std::runtime_error("table read refused");
  };
  EXPECT_EQ(detect(files), expected);
  zelpar::DB::fetch_observer() = nullptr;
}

TEST_F(ChangeDetection, FailingLookUpsAndAFileDeletedAfterItsStatusQuery) {
  put("lookup_fails.py", "l\n");
  put("vanishes.py", "v\n");
  auto st = stat_of("vanishes.py");
  // Both rows carry mtime 1000, so both files need their stored checksum looked up.
  execute({row("vanishes.py", b2("vanishes.py"), st.size, 1000),
           row("lookup_fails.py", b2("lookup_fails.py"), stat_of("lookup_fails.py").size, 1000)});
  // The whole-table read fails, so each check looks its row up itself. One file per call, so
  // the observer knows whose look-up it sees: the first fails, the second file is deleted
  // during its look-up (after its status query and its MIME type).
  std::string failing = "lookup_fails.py";
  LogCapture log;
  // The table read is the only fetch without parameters. Every fetch with parameters, batched or
  // per file, fails here.
  zelpar::DB::fetch_observer() = [&](const std::string&, std::size_t params) {
    if (params == 0) throw std::runtime_error("table read refused");
    throw std::runtime_error("disk I/O error");
  };
  // A failed look-up queues the file with a warning instead of dropping it.
  EXPECT_EQ(detect({failing}), (std::vector<std::string>{failing}));
  EXPECT_TRUE(log.has(warn, "_get_files_to_summarise: Unexpected DB error for lookup_fails.py: disk I/O error"));
  // This time the look-up itself succeeds, but the file is removed during it. The checksum then
  // comes back empty, and the file is queued.
  zelpar::DB::fetch_observer() = [&](const std::string&, std::size_t params) {
    if (params == 0) throw std::runtime_error("table read refused");
    fs::remove(root / "vanishes.py");
  };
  EXPECT_EQ(detect({"vanishes.py"}), (std::vector<std::string>{"vanishes.py"}));
  zelpar::DB::fetch_observer() = nullptr;
  EXPECT_TRUE(log.has(debug, "_get_files_to_summarise: Checksum generation returned None for vanishes.py; queueing."));
}

// The table read keeps no checksums: the rows of the files whose status differs are read again
// whole, together; should that fail, each of those checks looks its own row up.
TEST_F(ChangeDetection, RowsOfFilesWhoseStatusDiffersAreReadAgainTogether) {
  for (const char* n : {"same_content.py", "changed.py", "current.py"}) put(n, std::string("of ") + n + "\n");
  // same_content.py differs only by mtime. changed.py also has a wrong checksum. current.py
  // matches fully and needs no second read.
  execute({row("same_content.py", b2("same_content.py"), stat_of("same_content.py").size, 1000),
           row("changed.py", "ffffffffffffffffffffffffffffffff", stat_of("changed.py").size, 1000),
           row("current.py", b2("current.py"), stat_of("current.py").size, stat_of("current.py").mtime)});
  const std::vector<std::string> files = {"same_content.py", "changed.py", "current.py"};
  std::vector<std::pair<std::string, std::size_t>> fetches;
  bool refuse_whole_rows = false;
  zelpar::DB::fetch_observer() = [&](const std::string& sql, std::size_t params) {
    fetches.emplace_back(sql, params);
    // Only the batched read, an IN list, is refused here.
    if (refuse_whole_rows && sql.find(" IN (") != std::string::npos) throw std::runtime_error("database is locked");
  };
  EXPECT_EQ(detect(files), (std::vector<std::string>{"changed.py"}));
  // The expected fetches are the table read with 0 parameters, then one statement with 2
  // parameters for the two rows whose status differs.
  ASSERT_EQ(fetches.size(), 2u);  // the table, then the two differing rows in one statement
  EXPECT_EQ(fetches[0].second, 0u);
  EXPECT_EQ(fetches[1].second, 2u);
  fetches.clear();
  refuse_whole_rows = true;
  EXPECT_EQ(detect(files), (std::vector<std::string>{"changed.py"}));
  zelpar::DB::fetch_observer() = nullptr;
  std::size_t own = 0;
  for (const auto& [sql, params] : fetches) own += sql.find("WHERE rel_path = ?") != std::string::npos;
  // With the batched read refused, each of the two differing files falls back to its own look-up.
  EXPECT_EQ(own, 2u);
}

}  // namespace
}  // namespace summaries_test
