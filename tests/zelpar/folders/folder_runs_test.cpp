// Folder summary runs against the stand-in: a first full run, an unchanged project, one changed
// file (the gate saying yes and no), a vanished folder, a failing folder, look-ups of a large
// folder, retries, chunking, contexts and cancellation.
#include "support.hpp"

#include <chrono>

namespace folders_test {
namespace {

using zelpar::FolderPath;

// "linked/handlers.py" is the same file as "src/app/handlers.py", seen through the link that SetUp
// makes.
const std::vector<std::string> PROJECT = {"README.md",         "src/main.py",   "src/app/handlers.py",
                                          "src/app/models.py", "docs/guide.md", "a/b/c/deep.txt",
                                          "linked/handlers.py"};

class FolderRuns : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    fs::create_directories(project_ / "src" / "app");
    // The relative target "src/app" resolves inside project_, so "linked/" shows the contents of
    // src/app.
    fs::create_directory_symlink("src/app", project_ / "linked");
    files(PROJECT);
  }
  // Every folder of the first run, each with its own answer.
  void script_first_run() {
    // Replies are picked by request text, one per stored folder. The root and "linked/" get no
    // request.
    script({matching(answer("Request handlers."), request_for("src/app/")),
            matching(answer("Source code."), request_for("src/")),
            matching(answer("Docs."), request_for("docs/")),
            matching(answer("Deep c."), request_for("a/b/c/")),
            matching(answer("Deep b."), request_for("a/b/")),
            matching(answer("Deep a."), request_for("a/"))});
  }
};

TEST_F(FolderRuns, FirstRunThenUnchanged) {
  script_first_run();
  test_support::LogCapture log;
  // The run returns every folder key, root and link included, but only the six others get stored
  // rows below.
  EXPECT_EQ(run(), (std::vector<std::string>{"./", "a/", "a/b/", "a/b/c/", "docs/", "linked/", "src/", "src/app/"}));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"a/", "Deep a."},
                                                        {"a/b/", "Deep b."},
                                                        {"a/b/c/", "Deep c."},
                                                        {"docs/", "Docs."},
                                                        {"src/", "Source code."},
                                                        {"src/app/", "Request handlers."}}));
  // Every scripted reply was used exactly once, so no folder was asked twice.
  EXPECT_EQ(stand.replies_left(), 0u);
  EXPECT_EQ(headings(), 1);
  const auto lines = indexed();
  EXPECT_EQ(lines.size(), 6u);
  // Children are indexed before their parents.
  EXPECT_LT(index_of(lines, "a/b/c/"), index_of(lines, "a/b/"));
  EXPECT_LT(index_of(lines, "a/b/"), index_of(lines, "a/"));
  EXPECT_LT(index_of(lines, "src/app/"), index_of(lines, "src/"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Stage 1 ignoring symlink target linked/"));
  // The parent is summarised from its files and its child's new summary.
  bool parent_prompt = false;
  // Prompts are kept as JSON text, so newlines show as the two characters "\\n".
  for (const auto& p : prompts())
    if (p.find(request_for("src/")) != std::string::npos) {
      parent_prompt = true;
      EXPECT_NE(p.find("File src/main.py: No short summary available.\\nSubfolder src/app/: Request handlers."),
                std::string::npos)
          << p;
    }
  EXPECT_TRUE(parent_prompt);

  // Nothing changed: no request, no write, nothing printed.
  stand.clear_requests();
  printed.clear();
  const auto before = rows();
  // Empty lists mean nothing changed, so the run returns no folders.
  EXPECT_TRUE(run(std::vector<std::string>{}, std::vector<std::string>{}).empty());
  EXPECT_TRUE(prompts().empty());
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(rows(), before);
}

TEST_F(FolderRuns, OneChangedFileAsksTheGate) {
  script_first_run();
  run();
  // The gate says yes for both: the folder and, over its updated child, its parent.
  stand.clear_requests();
  printed.clear();
  // GATE is expected twice: once for src/app/ over its changed file, and once for src/ over its
  // updated child.
  script({matching(answer("Yes."), GATE, 2), matching(answer("Handlers, now with auth."), request_for("src/app/")),
          matching(answer("Source code with auth."), request_for("src/"))});
  // Only src/ and src/app/ are affected; the root is not in the returned list.
  EXPECT_EQ(run(std::vector<std::string>{"src/app/handlers.py"}, std::vector<std::string>{}),
            (std::vector<std::string>{"src/", "src/app/"}));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"src/app/", "src/"}));
  EXPECT_EQ(rows()["src/app/"], "Handlers, now with auth.");
  EXPECT_EQ(rows()["src/"], "Source code with auth.");
  EXPECT_EQ(rows()["docs/"], "Docs.");
  auto asked = prompts();
  // The order is the gate for src/app/, its summary request, the gate for src/ and its summary
  // request, so asked[2] is the parent's gate.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_NE(asked[0].find("Current summary for folder 'src/app/':\\nRequest handlers.\\n\\nChanges in this folder:\\n"
                          "Modified files:\\n- src/app/handlers.py: No short summary available."),
            std::string::npos)
      << asked[0];
  EXPECT_NE(asked[2].find("Updated subfolders:\\n- src/app/: Handlers, now with auth."), std::string::npos) << asked[2];

  // The gate says no: one request, the summaries stay, the parent is settled without a model.
  stand.clear_requests();
  printed.clear();
  // One reply only: after a no, src/app/ counts as not updated, so src/ has nothing to ask about.
  script({matching(answer("no"), GATE)});
  test_support::LogCapture log;
  EXPECT_EQ(run(std::vector<std::string>{"src/app/models.py"}, std::vector<std::string>{}),
            (std::vector<std::string>{"src/", "src/app/"}));
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_TRUE(indexed().empty());
  EXPECT_EQ(rows()["src/app/"], "Handlers, now with auth.");
  EXPECT_TRUE(log.has(spdlog::level::info, "Folder update decision: no"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Stage 1 skipping src/: no direct changes and no updated subfolders"));
}

TEST_F(FolderRuns, VanishedFolderAndStaleKeysAreDeleted) {
  script_first_run();
  run();
  // Rows under "./" forms are not current keys and are deleted as stale; the "" row is never
  // collected, so it survives.
  put_row("./src/", "legacy form");
  put_row("./", "the root");
  put_row("", "no key");
  // docs/guide.md is left out, so the docs/ folder has vanished.
  files({"README.md", "src/main.py", "src/app/handlers.py", "src/app/models.py", "a/b/c/deep.txt",
         "linked/handlers.py"});
  test_support::LogCapture log;
  EXPECT_TRUE(run(std::vector<std::string>{}, std::vector<std::string>{"docs/guide.md"}).empty());
  auto now = rows();
  EXPECT_FALSE(now.count("docs/"));
  EXPECT_FALSE(now.count("./src/"));
  EXPECT_FALSE(now.count("./"));
  EXPECT_TRUE(now.count(""));  // never collected, never deleted
  EXPECT_TRUE(now.count("src/"));
  const auto lines = log.at(spdlog::level::info);
  std::vector<std::string> deletions;
  for (const auto& l : lines)
    if (l.rfind("Scheduled deletion of folder summary for ", 0) == 0) deletions.push_back(l);
  // The deletions are logged in sorted key order.
  EXPECT_EQ(deletions, (std::vector<std::string>{"Scheduled deletion of folder summary for ./.",
                                                 "Scheduled deletion of folder summary for ./src/.",
                                                 "Scheduled deletion of folder summary for docs/."}));
}

TEST_F(FolderRuns, AFailingFolderFailsItsAncestorsAndTheRun) {
  script_first_run();
  run();
  stand.clear_requests();
  script({matching(failure(), GATE, 100), matching(answer("New docs."), request_for("docs/")),
          matching(answer("yes"), "Current summary for folder 'docs/'")});
  test_support::LogCapture log;
  // One failing folder makes the whole run throw.
  EXPECT_THROW(run(std::vector<std::string>{"src/app/handlers.py", "docs/guide.md"}, std::vector<std::string>{}),
               std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "Problem generating folder summaries."));
  // The parent's handler never ran; the unrelated folder finished; stage 2 did not run.
  for (const auto& p : prompts()) EXPECT_EQ(p.find("Current summary for folder 'src/'"), std::string::npos);
  EXPECT_FALSE(log.has(spdlog::level::info, "Stage 2 final sweep starting"));
  // The failed folder keeps its first-run summary.
  EXPECT_EQ(rows()["src/app/"], "Request handlers.");
  // The handle was closed: the next run opens the database again.
  stand.clear_requests();
  // A failed run must not leave the database unusable for the next run.
  EXPECT_TRUE(run(std::vector<std::string>{}, std::vector<std::string>{}).empty());
}

// The sweep over folders of which some have a summary: only the others are generated, and a
// parent still waits for a folder below it through one that has its summary.
TEST_F(FoldersTest, TheSweepGeneratesWhatLacksASummaryChildrenFirst) {
  // p/q/ and s/ already have rows, so only p/q/r/ and p/ are generated.
  files({"p/q/r/x.py", "p/top.py", "s/y.py"});
  put_row("p/q/", "Middle.");
  put_row("s/", "Settled.");
  Json slow = matching(answer("Deep r."), request_for("p/q/r/"));
  slow["delay_ms"] = 300;  // the parent's request would come first if it did not wait
  script({slow, matching(answer("Top p."), request_for("p/"))});
  EXPECT_TRUE(run(std::vector<std::string>{}, std::vector<std::string>{}).empty());
  // The parent's request comes after its grandchild's, even though the grandchild's reply is
  // delayed.
  EXPECT_EQ(indexed(), (std::vector<std::string>{"p/q/r/", "p/"}));
  EXPECT_EQ(prompts().size(), 2u);
  for (const auto& p : prompts())
    if (p.find(request_for("p/")) != std::string::npos)
      EXPECT_NE(p.find("Subfolder p/q/: Middle."), std::string::npos) << p;
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"p/", "Top p."}, {"p/q/", "Middle."}, {"p/q/r/", "Deep r."}, {"s/", "Settled."}}));
}

// ".zelpar" as a link out of the project (a cloned repository can hold one): refused for what
// it is, as every writer of the folder refuses it, and nothing is written there.
TEST_F(FoldersTest, ADataFolderThatLeavesTheProjectIsRefused) {
  test_support::TempDir outside("zelpar-folders-outside");
  fs::create_directory_symlink(outside.path(), project_ / zelpar::ZELPAR_DIR);
  files({"src/main.py"});
  script({matching(answer("Source code."), request_for("src/"))});
  test_support::LogCapture log;
  std::string message;
  try {
    run();
  } catch (const zelpar::ZelparError& e) {
    message = e.what();
  }
  // The run is refused with this message, and no prompt is sent and nothing is written outside.
  EXPECT_EQ(message, "'" + (project_ / zelpar::ZELPAR_DIR).string() + "' is a link that leaves the project folder.");
  EXPECT_TRUE(log.has(spdlog::level::err, "Problem generating folder summaries."));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(prompts().empty());
}

TEST_F(FolderRuns, RetriesWithBackoffThenGivesUp) {
  std::vector<double> waits;
  // The backoff hook is replaced with one that records each delay and returns at once, so the test
  // does not wait; it is put back right after the run.
  auto previous = zelpar::_backoff_sleep;
  zelpar::_backoff_sleep = [&waits](double s) -> Async<void> {
    waits.push_back(s);
    co_return;
  };
  files({"docs/guide.md", "src/main.py"});
  // docs/ fails on every attempt, while src/ succeeds.
  script({matching(failure(), request_for("docs/"), 1000), matching(answer("Source."), request_for("src/"))});
  test_support::LogCapture log;
  run();
  zelpar::_backoff_sleep = previous;
  // Three attempts in stage 1, three more in stage 2, which offers the folder again.
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 1, 2}));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Attempt 1 for docs/ failed: "));
  EXPECT_TRUE(log.has(spdlog::level::info, "Retrying docs/ after 2 seconds"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Giving up on docs/ after 3 attempts"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Stage 2 failed to summarise docs/"));
  // docs/ never gets a row.
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"src/", "Source."}}));
}

TEST_F(FolderRuns, LargeFolderLookUpsBindAtMostOneHundredValues) {
  std::vector<std::string> many;
  // 150 files in big/ need a file-summary look-up of 100 values and then one of 50.
  for (int i = 0; i < 150; ++i) many.push_back("big/f" + std::to_string(1000 + i) + ".py");
  // wide/ gets 120 subfolders, so its child look-ups take three chunks.
  for (int i = 0; i < 120; ++i) many.push_back("wide/sub" + std::to_string(100 + i) + "/x.py");
  files(many);
  script({matching(answer("A folder."), "summary request for", 1000)});
  std::vector<std::pair<std::string, std::size_t>> fetches;
  // The observer receives each fetch's SQL and its number of bound values.
  zelpar::DB::fetch_observer() = [&](const std::string& sql, std::size_t n) { fetches.emplace_back(sql, n); };
  test_support::LogCapture log;
  run();
  zelpar::DB::fetch_observer() = nullptr;
  std::vector<std::size_t> file_lookups, folder_lookups;
  for (const auto& [sql, n] : fetches) {
    EXPECT_LE(n, 100u) << sql;
    // n > 1 and n > 2 filter out single-key look-ups, leaving the chunked ones.
    if (sql.find("FROM file_summaries") != std::string::npos && n > 1) file_lookups.push_back(n);
    if (sql.find("FROM folder_summaries WHERE") != std::string::npos && n > 2) folder_lookups.push_back(n);
  }
  EXPECT_EQ(file_lookups, (std::vector<std::size_t>{100, 50}));
  EXPECT_EQ(folder_lookups, (std::vector<std::size_t>{100, 100, 40}));
  EXPECT_TRUE(log.has(spdlog::level::info, "Loaded short summaries for 0 files in big/") ||
              log.has(spdlog::level::info, "Loaded short summaries for 0 files in wide/"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Fetched 50 child folder summaries for wide/ (chunk 1/3)"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Fetched 20 child folder summaries for wide/ (chunk 3/3)"));
  // The rows are big/, wide/ and its 120 subfolders; the root is not stored.
  EXPECT_EQ(rows().size(), 122u);
}

TEST_F(FolderRuns, CancellationStopsEveryFolderTask) {
  files({"a/x.py", "b/y.py", "c/z.py"});
  // Each request waits 5 seconds before its reply.
  Json slow = matching(answer("slow"), "summary request for", 10);
  slow["delay_ms"] = 5000;
  script({slow});
  auto t0 = std::chrono::steady_clock::now();
  std::string outcome = rt::run([&]() -> Async<std::string> {
    rt::Task run_task = rt::start_task(zelpar::brisolt(), "brisolt");
    while (prompts().size() < 3 && test_support::seconds_since(t0) < 10) co_await rt::sleep(0.02);
    run_task.cancel();
    co_await rt::wait_for(run_task, 10);
    co_return run_task.cancelled() ? "cancelled" : "not cancelled";
  }());
  EXPECT_EQ(outcome, "cancelled");
  // Finishing well under the 5-second delay shows the waiting requests were stopped rather than
  // awaited.
  EXPECT_LT(test_support::seconds_since(t0), 4.5);
  // Cancelled folders write nothing.
  EXPECT_TRUE(rows().empty());
}

// ---- chunking and contexts -----------------------------------------------------------------

class Entries : public zelpar::ContextStream {
 public:
  // Hands out the given entries in order, then nullopt at the end.
  explicit Entries(std::vector<zelpar::ContextEntry> e) : entries_(std::move(e)) {}
  Async<std::optional<zelpar::ContextEntry>> next() override {
    if (pos_ >= entries_.size()) co_return std::nullopt;
    co_return entries_[pos_++];
  }

 private:
  std::vector<zelpar::ContextEntry> entries_;
  std::size_t pos_ = 0;
};

TEST_F(FoldersTest, ChunkingByTokens) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::vector<std::string> stages;  // of the requests, in order
  };
  // The limit is 7000 tokens. A chunk may reach it exactly (3000 + 4000 makes one chunk), and one
  // more token starts a new chunk. An entry above 7000 goes in a chunk of its own. Several chunks
  // give one intermediate request each and then a final one; no entries give no request.
  const Case cases[] = {
      {"one chunk", {3000, 4000}, {"final"}},
      {"exactly the limit, then one more", {4000, 3000, 1}, {"intermediate", "intermediate", "final"}},
      {"a single entry of the limit is no oversize", {7000}, {"final"}},
      {"an oversize entry goes alone", {10, 7001, 20}, {"intermediate", "intermediate", "intermediate", "final"}},
      {"only oversize entries", {8000, 9000}, {"intermediate", "intermediate", "final"}},
      {"no entries", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand.clear_requests();
    std::vector<zelpar::ContextEntry> entries;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) entries.push_back({"Entry " + std::to_string(i), c.tokens[i]});
    std::vector<Json> replies;
    for (std::size_t i = 0; i < c.stages.size(); ++i)
      replies.push_back(matching(answer("  Answer   " + std::to_string(i) + "\n"), request_for("x/", c.stages[i])));
    script(replies);
    Entries stream(entries);
    auto semaphore = std::make_shared<rt::AsyncSemaphore>(2);
    std::string result = rt::run(zelpar::_generate_folder_summary("x/", stream, semaphore));
    auto asked = prompts();
    ASSERT_EQ(asked.size(), c.stages.size());
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_NE(asked[i].find(request_for("x/", c.stages[i])), std::string::npos);
    if (c.tokens == std::vector<std::int64_t>{8000, 9000}) {
      // The final request over intermediate answers joins their sanitised texts.
      EXPECT_NE(asked[2].find("Answer 0\\nAnswer 1\\nReturn a **single line**"), std::string::npos) << asked[2];
    }
    if (c.stages.empty()) {
      // With no entries the result is this fixed text, without any request.
      EXPECT_EQ(result, "This folder currently has no tracked files or subfolders.");
    } else {
      EXPECT_EQ(result, "  Answer   " + std::to_string(c.stages.size() - 1) + "\n");  // the final answer, as given
    }
  }
}

TEST_F(FoldersTest, ContextsOfAFolder) {
  files({"B.py", "a.py", "b.py", "x/one.py", "y/two.py", "z/three.py"});
  rt::run([&]() -> Async<void> {
    fs::create_directories(project_ / zelpar::ZELPAR_DIR);
    // The database is opened directly, so rows can be seeded without a run.
    zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    co_await db.start_writer();
    // Built before the awaits: g++ 12 mis-builds braced values inside them.
    zelpar::DbParams file_rows{Json("a.py"), Json("Parses\n  the   config.\t"), Json("b.py"), Json("")};
    // "./x/" is a legacy key that still supplies x/'s summary; z/ has an empty summary.
    zelpar::DbParams folder_rows{Json("y/"), Json("Why."), Json("./x/"), Json("Legacy x."), Json("z/"), Json("")};
    co_await db.enqueue_and_wait(
        "INSERT INTO file_summaries (rel_path, short_summary, data_json) VALUES (?, ?, '{}'), (?, ?, '{}')",
        std::move(file_rows));
    co_await db.enqueue_and_wait("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?), (?, ?), (?, ?)",
                                 std::move(folder_rows));
    auto [folders, to_files] = zelpar::_collect_folder_data(*zelpar::get_project_state().project_files.get());
    auto children = zelpar::_build_folder_children(folders);
    test_support::LogCapture log;
    auto stream = zelpar::_folder_context_texts(FolderPath{}, to_files, children, db);
    std::vector<std::string> texts;
    while (auto e = co_await stream->next()) {
      // Each entry's token count matches the tokenizer with TOKEN_MODEL.
      EXPECT_EQ(e->tokens, zelpar::ai::count_tokens(e->text, zelpar::TOKEN_MODEL));
      texts.push_back(e->text);
    }
    // Files come first, in byte order ("B.py" before "a.py"), then subfolders. An empty file
    // summary still gives an entry, but z/ with an empty summary gives none. a.py's text is
    // cleaned.
    EXPECT_EQ(texts, (std::vector<std::string>{"File B.py: No short summary available.", "File a.py: Parses the config.",
                                               "File b.py: ", "Subfolder x/: Legacy x.", "Subfolder y/: Why."}));
    EXPECT_TRUE(log.has(spdlog::level::info, "Loaded short summaries for 2 files in ./"));
    EXPECT_TRUE(log.has(spdlog::level::info, "Missing short summary for B.py treated as absent"));
    EXPECT_TRUE(log.has(spdlog::level::info, "Missing folder summary for z/ treated as absent"));
    // Three folder rows are fetched (y/, ./x/ and z/), even though z/'s is then treated as absent.
    EXPECT_TRUE(log.has(spdlog::level::info, "Fetched 3 child folder summaries for ./ (chunk 1/1)"));
    // Flushing and closing the database before the coroutine ends keeps the writer from outliving
    // it.
    co_await db.flush_and_close();
  }());
}

}  // namespace
}  // namespace folders_test
