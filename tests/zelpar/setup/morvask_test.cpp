// Project initialisation on the headless back end against the operator stand-in: the sign-in
// and balance gates, ".gitignore", the file review (Y, N with typed patterns, Ctrl+R), the
// events the stand-in received; the counts table and the permission report on their own.
#include "support.hpp"

#include "support/tmux.hpp"
#include "support/unprivileged.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/cuvlandre.hpp"
#include "zelpar/env.hpp"
#include "zelpar/morvask.hpp"
#include "zelpar/utils.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <unistd.h>

namespace setup_test {
namespace {

using test_support::AnalyticsWatch;
using zelpar::InputMode;
using zelpar::Task;

// ---- without the application -------------------------------------------------------------

TEST(FileCounts, ExtensionKeys) {
  // The key is taken from the last path component, and its first character is ignored when it is a
  // dot. Everything from the first dot after that is the key, so "archive.tar.gz" gives "*.tar.gz"
  // and ".eslintrc.json" gives "*.json". Case is kept. Names without a dot, "..hidden", and a name
  // that ends in a dot all give "(no ext.)". A dot in a folder name ("src.d/") does not count.
  const std::pair<const char*, const char*> cases[] = {
      {"app.py", "*.py"},          {"archive.tar.gz", "*.tar.gz"}, {"lib.so.1", "*.so.1"},
      {".eslintrc.json", "*.json"}, {"a..b", "*..b"},               {"Photo.PNG", "*.PNG"},
      {"Makefile", "(no ext.)"},    {".gitignore", "(no ext.)"},    {"notes.", "(no ext.)"},
      {"src.d/Makefile", "(no ext.)"}, {"docs/guide.md", "*.md"},  {"..hidden", "(no ext.)"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(zelpar::_extension_key(path), key) << path;
}

class Printing : public test_support::OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    // The fake application records each print as a text and style pair in `printed`. The fixed
    // root makes the "files found in" heading predictable.
    zelpar::get_state().tui = test_support::fake_app();
    zelpar::get_project_state().project_root = "/work/project";
  }
};

TEST_F(Printing, FileCountsOfTheWorkedExample) {
  zelpar::print_file_counts({"src/app.py", "src/util.py", "README.md", "docs/guide.md", "Makefile", ".gitignore",
                             "data/archive.tar.gz", "src/main.py", "LICENSE"});
  // Worked counts: *.py 3 (app, util, main), (no ext.) 3 (Makefile, .gitignore, LICENSE), *.md 2,
  // *.tar.gz 1. The cells run largest count first, with the tie between *.py and (no ext.) settled
  // by first appearance, two to a row. Each key is padded to the longest key (9 for "(no ext.)")
  // and each count is right-aligned in 6, giving 15-wide cells 8 spaces apart.
  const test_support::Prints expected = {
      {"\n9 files found in `/work/project`", "green"},
      {"\nFile counts by extension:\n", "bold"},
      {"  *.py          3        (no ext.)     3\n"
       "  *.md          2        *.tar.gz      1",
       "default"},
      {"\nIf there are file extensions listed above that can be safely ignored, press 'N' to specify them, "
       "otherwise hit 'Y' to proceed.",
       "yellow"}};
  EXPECT_EQ(printed, expected);

  printed.clear();
  zelpar::print_file_counts({"main.py"});
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_EQ(printed[0].first, "\n1 files found in `/work/project`");
  // With one key the cell is 4+6=10 wide. The missing second cell still takes 8 spaces plus 10
  // blanks, and "1 files" is not singularised.
  EXPECT_EQ(printed[2].first, "  *.py     1" + std::string(8, ' ') + std::string(10, ' '));

  // Stable by first appearance; a wide count widens its cell only.
  printed.clear();
  std::vector<std::string> files = {"a.x", "b.y", "c.y", "d.x", "e.z", "f.z", "g.z"};
  for (int i = 0; i < 100000; ++i) files.push_back("n" + std::to_string(i) + ".w");
  zelpar::print_file_counts(files);
  ASSERT_EQ(printed.size(), 4u);
  // Here *.w comes first with 100000, and *.x comes before *.y at 2 each because *.x appeared
  // first.
  EXPECT_EQ(printed[2].first, "  *.w 100000        *.z     3\n  *.x     2        *.y     2");

  printed.clear();
  // An empty list prints nothing at all, not even the heading.
  zelpar::print_file_counts({});
  EXPECT_TRUE(printed.empty());
}

// Files over 1 MiB get no summary: the review names the text ones, largest first, with sizes.
TEST_F(Printing, LargeTextFilesWithTheirSizes) {
  test_support::TempDir dir("zelpar-large-files");
  const std::string mib(1024 * 1024, 'a');
  write_file(dir.path() / "logs" / "app.log", mib + mib + "\n");
  write_file(dir.path() / "exact.txt", mib);
  // Among the candidates: "exact.txt" is exactly 1 MiB; "pic.png" is a 1 MiB body behind a binary
  // header; "dump.sql" is 3 GiB made by resizing, not by writing; "gone.txt" does not exist. The
  // expected result keeps only the two text files strictly over 1 MiB, largest first.
  write_file(dir.path() / "pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + mib);
  write_file(dir.path() / "dump.sql", "");
  fs::resize_file(dir.path() / "dump.sql", std::uintmax_t(3) << 30);
  write_file(dir.path() / "small.txt", "s\n");
  const auto large = zelpar::_large_text_files(
      dir.path(), {"small.txt", "logs/app.log", "exact.txt", "pic.png", "dump.sql", "gone.txt"});
  EXPECT_EQ(large, (std::vector<zelpar::LargeFile>{{"dump.sql", std::uintmax_t(3) << 30},
                                                   {"logs/app.log", 2 * mib.size() + 1}}));
  zelpar::print_large_files(large);
  // Sizes are shown to one decimal in binary units, so 3<<30 gives "3.0 GiB" and 2 MiB + 1 byte
  // gives "2.0 MiB".
  EXPECT_EQ(printed, (test_support::Prints{{"\nNot indexed: larger than 1 MiB", "yellow"},
                                           {"  dump.sql (3.0 GiB)\n  logs/app.log (2.0 MiB)", "default"}}));

  printed.clear();
  std::vector<zelpar::LargeFile> many;
  // 25 entries of 1.5 MiB each check the cap. Twenty lines are listed, then one "… and 5 more"
  // line, 21 lines in all.
  for (int i = 0; i < 25; ++i) many.push_back({"f" + std::to_string(i) + ".log", std::uintmax_t(1536) * 1024});
  zelpar::print_large_files(many);
  ASSERT_EQ(printed.size(), 2u);
  const auto lines = test_support::split_lines(printed[1].first);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "  f0.log (1.5 MiB)");
  EXPECT_EQ(lines[20], "  … and 5 more");

  printed.clear();
  zelpar::print_large_files({});
  EXPECT_TRUE(printed.empty());
}

TEST(TypedPatterns, SplitAtCommasAndLineBreaks) {
  // Commas and line breaks both split. Pieces are trimmed, and empty pieces are dropped.
  EXPECT_EQ(zelpar::_split_typed_patterns("*.md, *.json\n*.lock"),
            (std::vector<std::string>{"*.md", "*.json", "*.lock"}));
  // CR LF, a lone CR, a vertical tab and the Unicode line separator each count as a line break
  // here.
  EXPECT_EQ(zelpar::_split_typed_patterns(" a \r\nb\rc\x0b" "d\xe2\x80\xa8" "e,,  ,\n"),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Duplicates are kept at this stage, so any dropping of repeats is left to later steps.
  EXPECT_EQ(zelpar::_split_typed_patterns("a, a"), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(zelpar::_split_typed_patterns(" ,\n , ").empty());
}

// CI runs as root, where permission bits do not stop a write: these drop privileges first.
TEST_F(Printing, PermissionReportAsAnUnprivilegedUser) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  test_support::TempDir dir("zelpar-permissions");
  const fs::path root = dir.path() / "project";
  fs::create_directories(root / ".zelpar");
  write_file(root / ".zelparrc", "{}");
  write_file(root / ".zelparignore", "x\n");
  write_file(root / ".zelpar" / "codebase_index.sqlite", "");
  write_file(root / ".gitignore", "node_modules\n");
  ::chmod((root / ".zelparrc").c_str(), 0444);
  ::chmod((root / ".zelparignore").c_str(), 0444);
  ::chmod((root / ".gitignore").c_str(), 0444);
  zelpar::get_project_state().project_root = root;
  test_support::run_unprivileged([&] {
    printed.clear();
    EXPECT_FALSE(zelpar::_check_permissions());
    const test_support::Prints report = {
        {"\nPermission errors detected:", "red"},
        {"  - The .zelparrc file is not writable: " + (root / ".zelparrc").string(), "red"},
        {"  - The .zelparignore file is not writable: " + (root / ".zelparignore").string(), "red"}};
    // Only the two read-only config files are reported. The data folder, the database and the root
    // are still writable at this point.
    EXPECT_EQ(printed, report);

    // A read-only data folder and database, and a read-only root (its own files then pass).
    ::chmod((root / ".zelparrc").c_str(), 0644);
    ::chmod((root / ".zelparignore").c_str(), 0644);
    ::chmod((root / ".zelpar" / "codebase_index.sqlite").c_str(), 0444);
    ::chmod((root / ".zelpar").c_str(), 0555);
    ::chmod(root.c_str(), 0555);
    printed.clear();
    EXPECT_FALSE(zelpar::_check_permissions());
    const test_support::Prints second = {
        {"\nPermission errors detected:", "red"},
        {"  - Project root directory is not writable: " + root.string(), "red"},
        {"  - The .zelpar directory is not writable: " + (root / ".zelpar").string(), "red"},
        {"  - The database file is not writable: " + (root / ".zelpar/codebase_index.sqlite").string(), "red"}};
    EXPECT_EQ(printed, second);
    ::chmod(root.c_str(), 0755);
    ::chmod((root / ".zelpar").c_str(), 0755);
    ::chmod((root / ".zelpar" / "codebase_index.sqlite").c_str(), 0644);
    printed.clear();
    // With every mode restored the check passes and prints nothing.
    EXPECT_TRUE(zelpar::_check_permissions());
    EXPECT_TRUE(printed.empty());

    // An unwritable ".gitignore" is left alone with the warning.
    zelpar::_add_data_folder_to_gitignore(root);
    EXPECT_EQ(read_file(root / ".gitignore"), "node_modules\n");
    const test_support::Prints warning = {
        {"\nWarning: " + (root / ".gitignore").string() + " is not writable. Skipping update.", "yellow"}};
    EXPECT_EQ(printed, warning);
  }, {dir.path()});
}

// Root reads every file: as an ordinary user, a file and a folder that user may not read are
// named in the review, folders with their "/", instead of going missing from it without a word.
TEST_F(Printing, UnreadableFilesAndFoldersAsAnUnprivilegedUser) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  test_support::TempDir dir("zelpar-unreadable");
  const fs::path root = dir.path() / "project";
  write_file(root / "app.py", "print(1)\n");
  write_file(root / "secret.txt", "s\n");
  write_file(root / "private" / "keys.txt", "k\n");
  write_file(root / "open" / "notes.txt", "n\n");
  test_support::run_unprivileged([&] {
    ::chmod((root / "secret.txt").c_str(), 0);
    ::chmod((root / "private").c_str(), 0);
    std::vector<std::string> unreadable;
    // The listing still returns "secret.txt", because it reads directory entries, not file
    // contents. The folder that cannot be opened is reported through the option, with a trailing
    // "/".
    std::vector<std::string> files = zelpar::gen_project_files_list(root, zelpar::Json(), {.unreadable_folders = &unreadable});
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"app.py", "open/notes.txt", "secret.txt"}));
    EXPECT_EQ(unreadable, (std::vector<std::string>{"private/"}));
    // _unreadable_files then picks out the listed files that cannot be opened. They are appended
    // after the folders, which fixes the printed order.
    for (auto& f : zelpar::_unreadable_files(root, files)) unreadable.push_back(f);
    printed.clear();
    zelpar::print_unreadable_files(unreadable);
    EXPECT_EQ(printed, (test_support::Prints{{"\nNot read: permission denied", "yellow"},
                                             {"  private/\n  secret.txt", "default"}}));
    ::chmod((root / "private").c_str(), 0755);
  }, {dir.path()});
  printed.clear();
  // Run as the normal user again, an empty list prints nothing.
  zelpar::print_unreadable_files({});
  EXPECT_TRUE(printed.empty());
}

// ---- morvask on the application ----------------------------------------------------------

class Morvask : public SetupTest {
 protected:
  // Runs morvask() as the initialisation task, within the application's run.
  Task start_init() {
    Task task = rt::start_task(zelpar::morvask(), "init");
    // Registering the task as the current initialisation task is what lets Ctrl+R find and cancel
    // it. The "init elsewhere" task in CtrlRDuringTheReview is not registered.
    zelpar::get_state().tasks.current_init_task = task;
    return task;
  }
  // No review questions and no indexing: the set-up steps alone.
  void unattended() {
    zelpar::get_workflow_state().issue["full_auto"] = true;
    zelpar::get_state().cli_options["no_index"] = true;
  }
  // The prompt is back: command mode and an enabled, empty editor.
  void expect_prompt_back() {
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().input->disabled());
  }
  // The stored project file list, sorted ({"(none)"} when there is none).
  static std::vector<std::string> listed_files() {
    auto files = zelpar::get_project_state().project_files.get();
    // A missing list shows as "(none)", so a test can tell "never stored" from an empty list.
    if (!files) return {"(none)"};
    std::vector<std::string> sorted = *files;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

TEST_F(Morvask, SignedOutOrShortOfBalance) {
  AnalyticsWatch events(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // No sign-in: the run ends with the login message and hands the prompt back.
    Task init = start_init();
    EXPECT_TRUE(co_await finished(init));
    EXPECT_NE(log_text().find("You must be logged in to execute /init command."), std::string::npos);
    expect_prompt_back();

    // A user id without an ID token is signed out too.
    zelpar::get_state().auth.user_id = "someone";
    init = start_init();
    EXPECT_TRUE(co_await finished(init));
    EXPECT_FALSE(fs::exists(project_ / ".zelparrc"));
    EXPECT_FALSE(fs::exists(project_ / ".zelparignore"));

    // Signed in with nothing on the account.
    std::string uid = sign_in();
    init = start_init();
    EXPECT_TRUE(co_await finished(init));
    EXPECT_NE(log_text().find("Insufficient balance, unable to continue."), std::string::npos);
    EXPECT_FALSE(fs::exists(project_ / ".zelparrc"));
    expect_prompt_back();
  });
  // The only event is one low-balance event carrying the user id. A gated run sends neither an
  // init success nor an init fail event.
  auto low = events.of("zc_low_balance");
  ASSERT_EQ(low.size(), 1u);
  EXPECT_NE(low[0].dump().find(zelpar::get_state().auth.user_id.value_or("?")), std::string::npos);
  EXPECT_EQ(events.count("zc_init_success") + events.count("zc_init_fail"), 0);
}

TEST_F(Morvask, GitignoreCases) {
  sign_in_with_balance();
  unattended();
  // A sibling of the project folder holds a file outside the project root, to serve as a symlink
  // target below.
  fs::create_directories(project_.parent_path() / (project_.filename().string() + "-outside"));
  const fs::path outside = project_.parent_path() / (project_.filename().string() + "-outside") / "gitignore";
  write_file(outside, "far\n");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> after;   // none: still no file
    bool added;
  };
  // Each case is checked against ".zelpar/" as text. A missing final newline is added before
  // appending. CR LF lines are kept, and the new line ends in LF. Any line containing the text
  // counts as present, even a comment or a longer path, and then nothing is written. A missing
  // file is not created.
  const Case cases[] = {
      {"no final newline", "node_modules", "node_modules\n.zelpar/\n", true},
      {"empty", "", ".zelpar/\n", true},
      {"CR LF lines", "a\r\nb\r\n", "a\r\nb\r\n.zelpar/\n", true},
      {"mentioned in a comment", "# .zelpar/ is ours\n", "# .zelpar/ is ours\n", false},
      {"inside a longer path", "/build/.zelpar/cache", "/build/.zelpar/cache", false},
      {"no file", std::nullopt, std::nullopt, false},
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets its own root, so no case sees another's ".gitignore".
      const fs::path root = project_ / ("case" + std::to_string(n++));
      fs::create_directories(root);
      zelpar::get_project_state().project_root = root;
      if (c.before) write_file(root / ".gitignore", *c.before);
      // Only the output after this offset belongs to this run, since the log grows across cases.
      const std::size_t before = log_text().size();
      Task init = start_init();
      EXPECT_TRUE(co_await finished(init));
      const std::string printed_now = log_text().substr(before);
      EXPECT_NE(printed_now.find("Codebase initialised successfully!"), std::string::npos) << printed_now;
      EXPECT_EQ(printed_now.find("Added .zelpar/ to .gitignore") != std::string::npos, c.added) << printed_now;
      if (c.after) {
        EXPECT_EQ(read_file(root / ".gitignore"), *c.after);
      } else {
        // symlink_status also catches a dangling link, not only a regular file.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".gitignore")));
      }
    }

    // A link out of the project is refused; one inside is written through to its target.
    const fs::path out_root = project_ / "link-out";
    fs::create_directories(out_root);
    fs::create_symlink(outside, out_root / ".gitignore");
    zelpar::get_project_state().project_root = out_root;
    std::size_t before = log_text().size();
    Task init = start_init();
    EXPECT_TRUE(co_await finished(init));
    // The link points outside the project, so the update is refused with the not-writable warning,
    // and the target keeps "far\n".
    EXPECT_NE(log_text().find("Warning: " + (out_root / ".gitignore").string() + " is not writable. Skipping update.",
                              before),
              std::string::npos);
    EXPECT_EQ(read_file(outside), "far\n");

    const fs::path in_root = project_ / "link-in";
    fs::create_directories(in_root / "conf");
    write_file(in_root / "conf" / "ignores", "dist/\n");
    fs::create_symlink("conf/ignores", in_root / ".gitignore");
    zelpar::get_project_state().project_root = in_root;
    init = start_init();
    EXPECT_TRUE(co_await finished(init));
    // A link inside the project is written through: the link stays a link and its target gets the
    // appended line.
    EXPECT_TRUE(fs::is_symlink(in_root / ".gitignore"));
    EXPECT_EQ(read_file(in_root / "conf" / "ignores"), "dist/\n.zelpar/\n");

    // A second run adds nothing more.
    init = start_init();
    EXPECT_TRUE(co_await finished(init));
    // The line is now present, so the second run changes nothing.
    EXPECT_EQ(read_file(in_root / "conf" / "ignores"), "dist/\n.zelpar/\n");
  });
}

TEST_F(Morvask, SuccessAndFailureEvents) {
  std::string uid = sign_in_with_balance();
  unattended();
  AnalyticsWatch events(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task init = start_init();
    EXPECT_TRUE(co_await finished(init));
    const std::string text = log_text();
    EXPECT_NE(text.find("Created " + (project_ / ".zelparrc").string()), std::string::npos);
    EXPECT_NE(text.find("Proceeding with initialisation"), std::string::npos);
    EXPECT_NE(text.find("Skipping codebase indexing due to --no-index flag."), std::string::npos);
    EXPECT_NE(text.find("Codebase initialised successfully!"), std::string::npos);
    EXPECT_TRUE(fs::exists(project_ / ".zelparignore"));
    expect_prompt_back();

    // A ".gitignore" that cannot be read fails the run, which reports it and gives the prompt back.
    fs::create_directory(project_ / ".gitignore");
    init = start_init();
    EXPECT_TRUE(co_await finished(init));
    EXPECT_FALSE(init.cancelled());
    EXPECT_NE(log_text().find("Error initialising codebase."), std::string::npos);
    expect_prompt_back();
  });
  auto success = events.of("zc_init_success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_NE(success[0].dump().find(uid), std::string::npos);
  auto failure = events.of("zc_init_fail");
  ASSERT_EQ(failure.size(), 1u);
  // The fail event carries a "reason" holding the system error text.
  EXPECT_NE(failure[0].dump().find("\"reason\""), std::string::npos) << failure[0].dump();
  EXPECT_NE(failure[0].dump().find("Is a directory"), std::string::npos) << failure[0].dump();
}

TEST_F(Morvask, ReviewWithTypedPatternsThenYes) {
  sign_in_with_balance();
  zelpar::get_state().cli_options["no_index"] = true;
  // ".zelparrc" lists only ".gitignore" as an ignore file. That is why the ".zelparignore" written
  // by the set-up is counted in the first review.
  write_file(project_ / ".zelparrc", R"({"ignore_files": [".gitignore"]})");
  for (const char* f : {"README.md", "docs/guide.md", "package.json", "Cargo.lock", "src/main.py", "src/util.py"})
    write_file(project_ / f, "x\n");
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task init = start_init();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    // The six files and the two the set-up just wrote (".zelparrc" names no ".zelparignore" yet).
    EXPECT_NE(log_text().find("8 files found in `" + project_.string() + "`"), std::string::npos);
    EXPECT_NE(log_text().find("Ctrl+R to reset (stop initialisation)"), std::string::npos);
    co_await pilot.press("n");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    EXPECT_EQ(app().input->placeholder(),
              "Enter ignore patterns, separated by commas, e.g. '*.md, *.json' (Ctrl+S/Ctrl+Enter to submit)");
    co_await pilot.type("*.md, *.json");
    // In the text prompt Enter adds a line break; only Ctrl+S submits. The typed text thus spans
    // two lines, which the splitter treats like commas.
    co_await pilot.press("enter");
    co_await pilot.type("*.lock, bad\\, Cargo.lock");
    co_await pilot.press("ctrl+s");
    // The recount: the question again, over the four files left.
    EXPECT_TRUE(co_await wait_for_line("4 files found in"));
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    const std::string text = log_text();
    // "bad\" cannot be read as a pattern and is only reported, not written. The three accepted
    // patterns are appended, and ".zelparignore" is added to ignore_files.
    EXPECT_NE(text.find("Ignore pattern not added, it cannot be read as a pattern: bad\\"), std::string::npos) << text;
    EXPECT_NE(text.find("Added ignore patterns to .zelparignore: *.md, *.json, *.lock"), std::string::npos) << text;
    EXPECT_NE(text.find("Added .zelparignore to ignore_files in config."), std::string::npos);
    const std::string ignore = read_file(project_ / ".zelparignore");
    // The last 20 characters are exactly "\n*.md\n*.json\n*.lock\n", so the patterns were appended
    // one per line after the existing content.
    EXPECT_EQ(ignore.substr(ignore.size() - 20), "\n*.md\n*.json\n*.lock\n");
    EXPECT_EQ(ignore.find("bad"), std::string::npos);
    EXPECT_EQ(Json::parse(read_file(project_ / ".zelparrc"))["ignore_files"],
              Json::parse(R"([".gitignore", ".zelparignore"])"));

    // Patterns already there: nothing written.
    co_await pilot.press("n");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    co_await pilot.type("*.md");
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await wait_for_line("No new ignore patterns were added to .zelparignore."));
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    EXPECT_EQ(read_file(project_ / ".zelparignore"), ignore);

    co_await pilot.press("y");
    EXPECT_TRUE(co_await finished(init));
    EXPECT_NE(log_text().find("Codebase initialised successfully!"), std::string::npos);
    // The four files left after the recount are what gets stored once Y is pressed.
    EXPECT_EQ(listed_files(), (std::vector<std::string>{".zelparignore", ".zelparrc", "src/main.py", "src/util.py"}));
    expect_prompt_back();
  });
}

TEST_F(Morvask, TheReviewNamesFilesTooLargeToIndex) {
  sign_in_with_balance();
  zelpar::get_state().cli_options["no_index"] = true;
  write_file(project_ / "main.py", "x\n");
  // A 2 MiB text file in a subfolder is listed by the review as not indexed.
  write_file(project_ / "data" / "big.txt", std::string(2 * 1024 * 1024, 'x'));
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task init = start_init();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    const std::string text = log_text();
    const auto heading = text.find("Not indexed: larger than 1 MiB");
    EXPECT_NE(heading, std::string::npos) << text;
    // The large-file note sits between the counts table and the proceed question.
    EXPECT_LT(text.find("File counts by extension:"), heading);
    EXPECT_LT(heading, text.find("Do you want to proceed?"));
    EXPECT_NE(text.find("  data/big.txt (2.0 MiB)"), std::string::npos) << text;
    co_await pilot.press("y");
    EXPECT_TRUE(co_await finished(init));
  });
}

// A wrong-typed "ignore_files" would have offered every secret to the summaries: the default
// ignore files still hold, and the file says so in red.
TEST_F(Morvask, AWrongTypedIgnoreFilesValueStillKeepsSecretsOutOfTheReview) {
  sign_in_with_balance();
  zelpar::get_state().cli_options["no_index"] = true;
  write_file(project_ / ".zelparrc", R"({"ignore_files": "oops"})");
  write_file(project_ / ".zelparignore", ".env\n*.key\n");
  write_file(project_ / ".gitignore", "dist/\n");
  // The three secret-looking files are kept out by the default ignore files, ".gitignore" and
  // ".zelparignore", even though ".zelparrc" names none usable.
  for (const char* f : {"main.py", ".env", "server.key", "dist/bundle.js"}) write_file(project_ / f, "x\n");
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task init = start_init();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    const std::string text = log_text();
    // main.py and the three set-up files.
    EXPECT_NE(text.find("4 files found in `" + project_.string() + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("has settings of the wrong type, using their defaults: \"ignore_files\" is a text, not a list "
                        "of texts."),
              std::string::npos)
        << text;
    co_await pilot.press("y");
    EXPECT_TRUE(co_await finished(init));
    EXPECT_EQ(listed_files(), (std::vector<std::string>{".gitignore", ".zelparignore", ".zelparrc", "main.py"}));
  });
}

TEST_F(Morvask, CtrlRDuringTheReview) {
  sign_in_with_balance();
  write_file(project_ / "main.py", "x\n");
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // A previous file list is stored before the run, so the test can check that a reset keeps it.
    zelpar::get_project_state().project_files.set(std::vector<std::string>{"previous.py"});
    // The initialisation task itself: Ctrl+R cancels it, and the cancellation is passed on.
    Task init = start_init();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    const std::string ignore_before = read_file(project_ / ".zelparignore");
    co_await pilot.press("n");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    co_await pilot.type("*.py");
    // Ctrl+R comes before the typed "*.py" is submitted. It cancels the registered task itself, so
    // ".zelparignore" stays as it was.
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(init));
    EXPECT_TRUE(init.cancelled());
    EXPECT_TRUE(co_await wait_for_line("Zelpar has been reset"));
    EXPECT_NE(log_text().find("Initialisation aborted by user."), std::string::npos);
    EXPECT_EQ(log_text().find("Codebase initialised successfully!"), std::string::npos);
    expect_prompt_back();
    // The aborted run left the earlier file list in place.
    EXPECT_EQ(*zelpar::get_project_state().project_files.get(), std::vector<std::string>{"previous.py"});
    EXPECT_EQ(read_file(project_ / ".zelparignore"), ignore_before);

    // A prompt cancelled on its own (not the task): the review ends, the task carries on.
    Task other = rt::start_task(zelpar::morvask(), "init elsewhere");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("n");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    const std::size_t before = log_text().size();
    app().input_future->cancel();
    EXPECT_TRUE(co_await finished(other));
    EXPECT_FALSE(other.cancelled());
    EXPECT_NE(log_text().find("Initialisation aborted by user.", before), std::string::npos);
    expect_prompt_back();
    EXPECT_EQ(*zelpar::get_project_state().project_files.get(), std::vector<std::string>{"previous.py"});
  });
}

TEST_F(Morvask, CtrlRDuringTheIndexing) {
  sign_in_with_balance();
  zelpar::get_workflow_state().issue["full_auto"] = true;
  write_file(project_ / "src" / "a.py", "print('a')\n");
  // The file summary request hangs until Ctrl+R.
  Json slow = {{"match", "src/a.py"}, {"count", 100}, {"delay_ms", 20000}, {"status", 500}, {"reply", {{"error", "late"}}}};
  stand.load_script(Json{{"replies", Json::array({slow})}});
  AnalyticsWatch events(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task init = start_init();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Indexing has begun once any request reaches one of the three summary endpoints.
    auto asked = [&] {
      for (const auto& r : requests_to("functions"))
        if (r.endpoint == "rendolf" || r.endpoint == "zorvil" || r.endpoint == "sarvik") return true;
      return false;
    };
    while (!asked() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(0.02);
    EXPECT_TRUE(asked());
    EXPECT_FALSE(init.done());
    co_await pilot.press("ctrl+r");
    // The wait here is shorter than the scripted delay, so the task ending in time comes from the
    // cancellation, not from a reply.
    EXPECT_TRUE(co_await finished(init, 10));
    EXPECT_TRUE(init.cancelled());
    EXPECT_EQ(log_text().find("Error initialising codebase."), std::string::npos);
    EXPECT_EQ(log_text().find("Codebase initialised successfully!"), std::string::npos);
    expect_prompt_back();
  });
  // A cancelled indexing run sends neither init event.
  EXPECT_EQ(events.count("zc_init_fail"), 0);
  EXPECT_EQ(events.count("zc_init_success"), 0);
}

}  // namespace
}  // namespace setup_test
