// The index refresh against the stand-in: the file stage, then the folder stage over what it
// wrote and deleted, with the three log lines; a failing file stage keeps the folder stage off.
#include "support.hpp"

#include "zelpar/lindarosk.hpp"

namespace folders_test {
namespace {

using test_support::openai_marquelin;

// A structured answer of the first summary model.
Json rendolf_record(const Json& record) {
  Json entry = openai_marquelin(record);
  entry["function"] = "rendolf";
  return entry;
}
Json file_record(const std::string& path, const std::string& short_summary) {
  return {{"filepath", path},
          {"summary", "Summary: " + short_summary},
          {"short_summary", short_summary},
          {"dependencies", Json::array()},
          {"functions", Json::array()}};
}

class Lindarosk : public FoldersTest {
 protected:
  std::vector<std::string> lines(const test_support::LogCapture& log) const {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.logger == "zelpar.lindarosk") out.push_back(l.text);
    return out;
  }
};

TEST_F(Lindarosk, FileStageThenFolderStage) {
  files({"docs/c.md", "src/a.py", "src/b.py"});
  script({matching(rendolf_record({{"summaries", Json::array({file_record("docs/c.md", "Docs page."),
                                                              file_record("src/a.py", "Module a."),
                                                              file_record("src/b.py", "Module b.")})}}),
                   "docs/c.md\n```\n"),
          matching(answer("Documentation."), request_for("docs/")),
          matching(answer("Source."), request_for("src/"))});
  {
    test_support::LogCapture log({"zelpar.lindarosk"});
    rt::run(zelpar::lindarosk());
    EXPECT_EQ(lines(log), (std::vector<std::string>{"Starting file-level summaries.",
                                                    "Completed file-level summaries: 3 files processed, 0 files deleted.",
                                                    "Completed folder-level summaries."}));
  }
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"docs/", "Documentation."}, {"src/", "Source."}}));
  // The folder stage read the short summaries the file stage had just written.
  bool seen = false;
  for (const auto& p : prompts())
    if (p.find(request_for("src/")) != std::string::npos) {
      seen = true;
      EXPECT_NE(p.find("File src/a.py: Module a.\\nFile src/b.py: Module b."), std::string::npos) << p;
    }
  EXPECT_TRUE(seen);

  // One file changed, one gone: the folder stage gets exactly those, and the gate keeps src/.
  stand.clear_requests();
  write_file(project_ / "src/a.py", "a longer content of a\n");
  fs::remove(project_ / "docs/c.md");
  zelpar::get_project_state().project_files.set(std::vector<std::string>{"src/a.py", "src/b.py"});
  // A group of one file goes as a single-file request.
  Json single = file_record("src/a.py", "Module a, longer.");
  single.erase("filepath");
  script({matching(rendolf_record(single), "Filepath: src/a.py\n\n```\n"),
          matching(answer("no"), GATE)});
  test_support::LogCapture log({"zelpar.lindarosk"});
  rt::run(zelpar::lindarosk());
  EXPECT_EQ(lines(log)[1], "Completed file-level summaries: 1 files processed, 1 files deleted.");
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"src/", "Source."}}));
  ASSERT_EQ(prompts().size(), 2u);
  EXPECT_NE(prompts()[1].find("Modified files:\\n- src/a.py: Module a, longer."), std::string::npos) << prompts()[1];
}

TEST_F(Lindarosk, AFailingFileStageKeepsTheFolderStageOff) {
  files({"src/a.py"});
  write_file(project_ / zelpar::ZELPAR_DIR, "a file where the data folder should be");
  test_support::LogCapture log({"zelpar.lindarosk"});
  EXPECT_THROW(
      {
        try {
          rt::run(zelpar::lindarosk());
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()).rfind("Problem generating summaries: ", 0), 0u) << e.what();
          throw;
        }
      },
      std::exception);
  EXPECT_EQ(lines(log), std::vector<std::string>{"Starting file-level summaries."});
  EXPECT_TRUE(prompts().empty());
}

// A summary that cannot be stored (the database refuses the row as a full disk does) ends the
// run at once with the reason on screen: it is neither retried, which would buy it again, nor
// skipped, and nothing says the index was stored.
TEST_F(Lindarosk, ASummaryThatCannotBeStoredEndsTheRunWithItsReason) {
  struct Case {
    const char* table;
    const char* line;
  };
  for (const Case& c : {Case{"file_summaries", "\nCould not store the summary of docs/c.md (statement failed: database or disk is full)."},
                        Case{"folder_summaries", "\nCould not store the summary of docs/ (statement failed: database or disk is full)."}}) {
    SCOPED_TRACE(c.table);
    fs::remove_all(project_ / zelpar::ZELPAR_DIR);
    files({"docs/c.md", "docs/d.md"});
    rt::run([&]() -> Async<void> {
      fs::create_directories(project_ / zelpar::ZELPAR_DIR);
      zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
      co_await db.open();
      co_await db.fetch_all(std::string("CREATE TRIGGER full_disk BEFORE INSERT ON ") + c.table +
                            " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    }());
    script({matching(rendolf_record({{"summaries", Json::array({file_record("docs/c.md", "Docs page."),
                                                                file_record("docs/d.md", "Another page.")})}}),
                     "docs/c.md\n```\n", 10),
            matching(answer("Documentation."), request_for("docs/"), 10)});
    stand.clear_requests();
    printed.clear();
    test_support::LogCapture log;
    EXPECT_THROW(rt::run(zelpar::lindarosk()), std::exception);
    EXPECT_NE(std::find(printed.begin(), printed.end(), std::pair<std::string, std::string>{c.line, "red"}), printed.end());
    const bool file_stage = std::string(c.table) == "file_summaries";
    if (file_stage)
      for (const auto& [text, style] : printed) EXPECT_EQ(text.find("Analysed: "), std::string::npos) << text;
    EXPECT_EQ(prompts().size(), file_stage ? 1u : 2u);
    EXPECT_FALSE(log.has(spdlog::level::warn, "Attempt 1 for docs/ failed"));
    EXPECT_TRUE(indexed().empty());
  }
}

}  // namespace
}  // namespace folders_test
