// Whole summary runs through the real adapters and relays to the operator stand-in, whose
// match rules answer each request by the file path it holds, whatever the order concurrent
// requests arrive in; real files, a real index database, the real tokenizer.
#include "support.hpp"

#include "support/unprivileged.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/utils.hpp"

#include <chrono>
#include <thread>

namespace summaries_test {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;
using test_support::matching;
using test_support::openai_marquelin;
using test_support::openai_message;
using test_support::openai_reply;

// A structured answer of the first summary model (an OpenAI model, through "rendolf").
Json rendolf_record(const Json& record) {
  Json entry = openai_marquelin(record);
  entry["function"] = "rendolf";
  return entry;
}
// Every model of the fail-over list fails on requests holding `text`.
Json failing(const std::string& text) {
  return {{"match", text}, {"count", 1000}, {"status", 500}, {"reply", {{"error", "model down"}}}};
}

// The group request of a group that starts with `path` holds its block.
std::string group_marker(const std::string& path) { return path + "\n```\n"; }
std::string file_marker(const std::string& path) { return "Filepath: " + path + "\n\n```\n"; }

class Plonvia : public ProjectTest {
 protected:
  // Two files above the group budget (one group each, so single-file requests) and two small
  // files that share one group request.
  void SetUp() override {
    ProjectTest::SetUp();
    put("big/a.py", tokens_text(11000));
    put("big/b.py", tokens_text(10500));
    put("small/c.txt", "c text\n");
    put("small/d.txt", "d text\n");
    put("logo.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
    list({"big/a.py", "big/b.py", "logo.png", "small/c.txt", "small/d.txt"});
  }

  Json normal_script() {
    return Json::array({
        matching(rendolf_record(file_answer("a")), file_marker("big/a.py")),
        matching(rendolf_record(file_answer("b")), file_marker("big/b.py")),
        matching(rendolf_record({{"summaries", Json::array({extended_answer("small/d.txt", "d"),
                                                            extended_answer("./small/c.txt", "wrong path"),
                                                            extended_answer("small/c.txt", "c"),
                                                            extended_answer("small/c.txt", "duplicate"),
                                                            extended_answer("elsewhere.py", "outside")})}}),
                 group_marker("small/c.txt")),
    });
  }

  zelpar::PlonviaResult run_plonvia(zelpar::DB* db = nullptr) { return rt::run(zelpar::plonvia(db)); }

  std::vector<std::string> printed_texts() const {
    std::vector<std::string> out;
    for (const auto& [t, s] : printed) out.push_back(t);
    return out;
  }
};

TEST_F(Plonvia, FirstRunWritesEveryRowThenAnUnchangedProjectCostsNothing) {
  script(normal_script());
  LogCapture log;
  auto result = run_plonvia();
  EXPECT_EQ(result.written, (std::vector<std::string>{"big/a.py", "big/b.py", "small/c.txt", "small/d.txt"}));
  EXPECT_TRUE(result.deleted.empty());
  EXPECT_EQ(relay_requests().size(), 3u);
  EXPECT_EQ(stand.replies_left(), 0u);

  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed[0], (std::pair<std::string, std::string>{"\nNew/modified files to index and analyse: 4\n", "bold"}));
  std::set<std::string> progress;
  for (std::size_t i = 1; i < printed.size(); ++i) {
    EXPECT_EQ(printed[i].second, "white");
    EXPECT_EQ(printed[i].first.rfind("[" + std::to_string(i) + "/4] Analysed: ", 0), 0u) << printed[i].first;
    progress.insert(printed[i].first.substr(printed[i].first.find(": ") + 2));
  }
  EXPECT_EQ(progress, (std::set<std::string>{"big/a.py", "big/b.py", "small/c.txt", "small/d.txt"}));

  auto stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  Json c = Json::parse(stored["small/c.txt"]["data_json"].get<std::string>());
  EXPECT_EQ(c["short_summary"], "c");
  EXPECT_EQ(c["num_lines"], 1);
  EXPECT_EQ(stored["small/c.txt"]["short_summary"], "c");
  EXPECT_EQ(stored["small/c.txt"]["checksum"], *zelpar::_gen_checksum((root / "small/c.txt").string()));
  EXPECT_EQ(stored["small/c.txt"]["size"], 7);
  Json a = Json::parse(stored["big/a.py"]["data_json"].get<std::string>());
  EXPECT_EQ(a["filepath"], "big/a.py");
  EXPECT_EQ(a.items().begin().key(), "summary");
  EXPECT_EQ((--a.end()).key(), "num_lines");
  EXPECT_TRUE(log.has(debug, "plonvia: Ignoring summary for non-target file: ./small/c.txt"));
  EXPECT_TRUE(log.has(debug, "plonvia: Ignoring summary for non-target file: elsewhere.py"));
  EXPECT_TRUE(log.has(debug, "plonvia: Duplicate summary received for small/c.txt, skipping."));
  EXPECT_FALSE(fs::exists(root / "elsewhere.py"));

  // Second run on the unchanged project: nothing printed, no request, nothing written.
  printed.clear();
  stand.clear_requests();
  auto again = run_plonvia();
  EXPECT_TRUE(again.written.empty());
  EXPECT_TRUE(again.deleted.empty());
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(relay_requests().empty());
  EXPECT_EQ(rows()["small/c.txt"]["updated_at"], stored["small/c.txt"]["updated_at"]);
}

TEST_F(Plonvia, AChangedFileIsRewrittenAndAVanishedOneDeleted) {
  script(normal_script());
  run_plonvia();
  // c changes (size too), d leaves the project.
  put("small/c.txt", "c text, longer now\n");
  fs::remove(root / "small/d.txt");
  list({"big/a.py", "big/b.py", "logo.png", "small/c.txt"});
  printed.clear();
  stand.clear_requests();
  script(Json::array({matching(rendolf_record(file_answer("c again")), file_marker("small/c.txt"))}));
  LogCapture log;
  auto result = run_plonvia();
  EXPECT_EQ(result.written, (std::vector<std::string>{"small/c.txt"}));
  EXPECT_EQ(result.deleted, (std::vector<std::string>{"small/d.txt"}));
  EXPECT_EQ(relay_requests().size(), 1u);
  EXPECT_EQ(printed_texts(), (std::vector<std::string>{"\nNew/modified files to index and analyse: 1\n",
                                                       "[1/1] Analysed: small/c.txt"}));
  auto stored = rows();
  EXPECT_EQ(stored.count("small/d.txt"), 0u);
  EXPECT_EQ(stored["small/c.txt"]["short_summary"], "c again");
  EXPECT_EQ(stored["small/c.txt"]["size"], 19);
  EXPECT_TRUE(log.has(spdlog::level::info, "Scheduled deletion of summary for small/d.txt."));
}

// The clean-up takes its keys from change detection's read of the table; should that read
// fail, it reads them on its own, to the same outcome.
TEST_F(Plonvia, RowsOfPathsThatLeftTheListGoWithOrWithoutTheTableRead) {
  script(normal_script());
  run_plonvia();
  for (bool table_read : {true, false}) {
    execute({{"INSERT INTO file_summaries (rel_path, data_json) VALUES ('gone/x.py', '{}')", {}},
             {"INSERT INTO file_summaries (rel_path, data_json) VALUES ('gone/a.py', '{}')", {}}});
    if (!table_read)
      zelpar::DB::fetch_observer() = [](const std::string& sql, std::size_t) {
        if (sql.rfind("SELECT rel_path, checksum", 0) == 0) throw zelpar::DatabaseError("table read refused");
      };
    auto result = run_plonvia();
    zelpar::DB::fetch_observer() = nullptr;
    EXPECT_TRUE(result.written.empty()) << table_read;
    EXPECT_EQ(result.deleted, (std::vector<std::string>{"gone/a.py", "gone/x.py"})) << table_read;
    EXPECT_EQ(rows().size(), 4u) << table_read;
  }
}

// More groups than the run keeps started at once (two per model permit): the later ones start
// as earlier ones are written, and every file is written once.
TEST_F(Plonvia, MoreGroupsThanStartAtOnceAreAllWritten) {
  const std::size_t count = 2 * static_cast<std::size_t>(zelpar::MAX_AI_WORKERS) + 5;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back("many/f" + std::to_string(100 + i) + ".txt");
    put(files.back(), tokens_text(6000));  // over half the budget: a group of its own
  }
  list(files);
  script(Json::array({matching(rendolf_record(file_answer("one of many")), "Filepath: many/", 1000)}));
  auto result = run_plonvia();
  EXPECT_EQ(result.written, files);
  EXPECT_EQ(relay_requests().size(), count);
  EXPECT_EQ(rows().size(), count);
  const std::string last = "[" + std::to_string(count) + "/" + std::to_string(count) + "] Analysed: ";
  EXPECT_EQ(printed.back().first.rfind(last, 0), 0u) << printed.back().first;
}

TEST_F(Plonvia, AFailingGroupFallsBackToSingleFileAttempts) {
  // The width of the counter follows the number of files: ten files give [01/10].
  std::vector<std::string> files = {"big/a.py", "big/b.py", "small/c.txt", "small/d.txt"};
  for (int i = 0; i < 6; ++i) {
    std::string rel = "small/e" + std::to_string(i) + ".txt";
    put(rel, "e" + std::to_string(i) + "\n");
    files.push_back(rel);
  }
  list(files);
  Json replies = Json::array({
      matching(rendolf_record(file_answer("a")), file_marker("big/a.py")),
      matching(rendolf_record(file_answer("b")), file_marker("big/b.py")),
      failing(group_marker("small/c.txt")),
  });
  for (const auto& rel : files)
    if (rel.rfind("small/", 0) == 0)
      replies.push_back(matching(rendolf_record(file_answer("retried " + rel)), file_marker(rel)));
  script(replies);
  LogCapture log;
  auto result = run_plonvia();
  EXPECT_EQ(result.written.size(), 10u);
  EXPECT_EQ(rows()["small/c.txt"]["short_summary"], "retried small/c.txt");
  EXPECT_EQ(Json::parse(rows()["small/c.txt"]["data_json"].get<std::string>())["filepath"], "small/c.txt");
  EXPECT_EQ(rows()["big/a.py"]["short_summary"], "a");
  EXPECT_TRUE(log.has(err, "Exception processing group with files ['small/c.txt', 'small/d.txt', "
                           "'small/e0.txt', 'small/e1.txt', 'small/e2.txt', 'small/e3.txt', "
                           "'small/e4.txt', 'small/e5.txt']: "));
  ASSERT_EQ(printed.size(), 11u);
  EXPECT_EQ(printed[1].first.substr(0, 8), "[01/10] ");
  EXPECT_EQ(printed[10].first.substr(0, 8), "[10/10] ");
}

TEST_F(Plonvia, ARetryThatFailsOrFindsNothingLeavesTheOldRow) {
  list({"small/c.txt", "small/d.txt", "small/gone.txt"});
  put("small/gone.txt", "soon gone\n");
  execute({{"INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) "
            "VALUES ('small/d.txt', '{}', 'x', 'old d', 1, 1)",
            {}}});
  // The group answers only for c; d's retry fails; gone.txt vanishes before its retry reads it.
  script(Json::array({
      matching(rendolf_record({{"summaries", Json::array({extended_answer("small/c.txt", "c")})}}),
               group_marker("small/c.txt")),
      failing(file_marker("small/d.txt")),
  }));
  LogCapture log;
  bool removed = false;
  auto hooks = zelpar::set_console_hooks({.print = [&](std::string_view text, std::string_view) {
                                            // The first progress line comes before any retry.
                                            if (!removed && text.find("Analysed") != std::string_view::npos) {
                                              fs::remove(root / "small/gone.txt");
                                              removed = true;
                                            }
                                          },
                                          .print_styled = {},
                                          .enable_command_input = {}});
  auto result = run_plonvia();
  zelpar::set_console_hooks(hooks);
  EXPECT_EQ(result.written, (std::vector<std::string>{"small/c.txt"}));
  EXPECT_EQ(rows()["small/d.txt"]["short_summary"], "old d");
  EXPECT_TRUE(log.has(err, "Exception summarising file small/d.txt on retry: "));
  EXPECT_TRUE(log.has(err, "File not found during summarization: " + (root / "small/gone.txt").string()));
  EXPECT_TRUE(log.has(warn, "No summary returned for small/gone.txt on retry."));
}

TEST_F(Plonvia, ALargeFileGoesThroughItsWindowsAndTheCombiningRequest) {
  // 80000 + 1 tokens: two windows, 0 to 80000 and 72000 to 80001.
  put("huge.txt", tokens_text(80001));
  list({"huge.txt"});
  script(Json::array({
      matching(openai_reply(Json::array({openai_message("window one")})), "chunk 1 of 2 from the file: huge.txt"),
      matching(openai_reply(Json::array({openai_message("window two")})), "chunk 2 of 2 from the file: huge.txt"),
      matching(rendolf_record(file_answer("huge")), "CHUNK SUMMARIES"),
  }));
  auto result = run_plonvia();
  EXPECT_EQ(result.written, (std::vector<std::string>{"huge.txt"}));
  auto requests = relay_requests();
  ASSERT_EQ(requests.size(), 3u);
  std::string combining = prompt_of(requests[2]);
  EXPECT_NE(combining.find("large file (huge.txt)"), std::string::npos);
  EXPECT_NE(combining.find("CHUNK SUMMARIES\n===============\n\nwindow one\n---\nwindow two\n\n"), std::string::npos);
  EXPECT_EQ(rows()["huge.txt"]["short_summary"], "huge");
  EXPECT_EQ(Json::parse(rows()["huge.txt"]["data_json"].get<std::string>())["filepath"], "huge.txt");
}

TEST_F(Plonvia, AnUnreadableOrOversizedFileCostsNoRequestAndTheRunGoesOn) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  if (test_support::rerun_test_unprivileged()) return;
  put("small/locked.txt", "secret\n");
  fs::permissions(root / "small/locked.txt", fs::perms::none);
  put("app.log", std::string(2 * 1024 * 1024, 'x') + "\n");
  list({"app.log", "big/a.py", "big/b.py", "logo.png", "small/c.txt", "small/d.txt", "small/locked.txt"});
  script(normal_script());
  LogCapture log;
  auto result = run_plonvia();
  EXPECT_EQ(result.written, (std::vector<std::string>{"big/a.py", "big/b.py", "small/c.txt", "small/d.txt"}));
  EXPECT_EQ(relay_requests().size(), 3u);
  EXPECT_EQ(printed.at(0).first, "\nNew/modified files to index and analyse: 4\n");
  EXPECT_TRUE(log.has(warn, "Skipping unreadable file small/locked.txt: Permission denied"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Not summarising app.log: larger than 1 MiB (2097153 bytes)"));
  EXPECT_EQ(rows().count("app.log") + rows().count("small/locked.txt"), 0u);
  // Refreshes skip them again, at no cost.
  stand.clear_requests();
  EXPECT_TRUE(run_plonvia().written.empty());
  EXPECT_TRUE(relay_requests().empty());
}

// A name that is not UTF-8 reaches the model as U+FFFD, as the project tree shows it; the
// model's answer for that name finds the file again, and its row keeps the name's own bytes.
TEST_F(Plonvia, NamesThatAreNotUtf8AreSummarised) {
  const std::string name = "caf\xe9.txt", shown = "caf\xef\xbf\xbd.txt";
  const std::string big = "big/r\xe9sum\xe9.py", big_shown = "big/r\xef\xbf\xbdsum\xef\xbf\xbd.py";
  put(name, "bonjour\n");
  put(big, tokens_text(10200));
  list({big, name, "small/c.txt"});
  script(Json::array({
      matching(rendolf_record({{"summaries", Json::array({extended_answer(shown, "cafe"),
                                                          extended_answer("small/c.txt", "c")})}}),
               group_marker(shown)),
      matching(rendolf_record(file_answer("resume")), file_marker(big_shown)),
  }));
  auto result = run_plonvia();
  EXPECT_EQ(result.written, (std::vector<std::string>{big, name, "small/c.txt"}));
  EXPECT_EQ(relay_requests().size(), 2u);
  auto stored = rows();
  ASSERT_EQ(stored.count(name), 1u);
  EXPECT_EQ(stored[name]["short_summary"], "cafe");
  EXPECT_EQ(Json::parse(stored[name]["data_json"].get<std::string>())["filepath"], shown);
  EXPECT_EQ(Json::parse(stored[big]["data_json"].get<std::string>())["filepath"], big_shown);
  // Unchanged, they cost nothing the next time.
  stand.clear_requests();
  EXPECT_TRUE(run_plonvia().written.empty());
  EXPECT_TRUE(relay_requests().empty());
}

TEST_F(Plonvia, AFailedRunRaisesWithItsCauseAndStillClosesTheHandle) {
  // A listed link whose target lies outside the project passes change detection (a status
  // query follows it) but cannot be resolved for grouping: the run itself fails.
  auto outside = test_support::fresh_test_dir("zelpar-summaries-outside");
  test_support::write_file(outside / "secret.txt", "outside\n");
  fs::create_symlink(outside / "secret.txt", root / "link.txt");
  list({"link.txt", "small/c.txt"});
  execute({{"INSERT INTO file_summaries (rel_path, data_json) VALUES ('gone.txt', '{}')", {}}});
  LogCapture log;
  zelpar::DB given(db_path().string());
  std::string message;
  std::exception_ptr cause;
  try {
    run_plonvia(&given);
  } catch (const zelpar::ZelparError& e) {
    message = e.what();
    cause = e.cause;
  }
  fs::remove_all(outside);
  EXPECT_EQ(message.rfind("Problem generating summaries: ", 0), 0u) << message;
  ASSERT_TRUE(cause);
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    EXPECT_EQ(message, std::string("Problem generating summaries: ") + e.what());
  }
  EXPECT_TRUE(log.has(err, message));
  EXPECT_TRUE(relay_requests().empty());
  // The handle was started and is closed now; nothing was deleted.
  EXPECT_THROW(rt::run(given.fetch_all("SELECT rel_path FROM file_summaries")), zelpar::DatabaseError);
  EXPECT_EQ(rows().count("gone.txt"), 1u);
}

TEST_F(Plonvia, CancellingTheRunStopsItsTasksAndClosesTheHandle) {
  script(Json::array({
      matching(rendolf_record(file_answer("a")), file_marker("big/a.py")),
  }));
  // The other requests are answered late, so the run is cancelled while they are in flight.
  Json slow = matching(rendolf_record(file_answer("late")), "Filepath: big/b.py", 5);
  slow["delay_ms"] = 1500;
  Json slow_group = matching(rendolf_record({{"summaries", Json::array()}}), group_marker("small/c.txt"), 5);
  slow_group["delay_ms"] = 1500;
  script(Json::array({slow, slow_group}));
  execute({});  // a given handle's folder is the caller's business
  zelpar::DB given(db_path().string());
  auto outcome = rt::run([&]() -> Async<std::string> {
    auto run = zelpar::background_task(zelpar::plonvia(&given));
    // Wait for the requests themselves to reach the stand-in.
    for (int i = 0; i < 3000 && relay_requests().size() < 3 && !run.done(); ++i) co_await rt::sleep(0.01);
    EXPECT_EQ(relay_requests().size(), 3u);
    run.cancel();
    co_return co_await test_support::outcome(run.wait_shielded());
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_THROW(rt::run(given.fetch_all("SELECT rel_path FROM file_summaries")), zelpar::DatabaseError);
  // Nothing of the run goes on: past the stand-in's delay no further request or write comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  rt::run(rt::sleep(0.05));
  EXPECT_EQ(relay_requests().size(), 3u);
  auto stored = rows();
  EXPECT_EQ(stored.count("big/b.py"), 0u);
  EXPECT_EQ(stored.count("small/c.txt"), 0u);
}

TEST_F(Plonvia, ASummaryRunRevertsNoProjectFile) {
  zelpar::discard_checkpoints();
  put("src/keep.txt", "original\n");
  zelpar::create_new_checkpoint(std::vector<std::string>{"src/keep.txt"});
  put("src/keep.txt", "changed under the open checkpoint\n");
  list({"src/keep.txt"});
  // Every model fails the request and the retry.
  script(Json::array({failing(file_marker("src/keep.txt"))}));
  auto result = run_plonvia();
  EXPECT_TRUE(result.written.empty());
  EXPECT_GE(relay_requests().size(), 2u);
  EXPECT_EQ(test_support::read_file(root / "src/keep.txt"), "changed under the open checkpoint\n");
  // The checkpoint was open all along: reverting it still restores the file.
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(test_support::read_file(root / "src/keep.txt"), "original\n");
  zelpar::discard_checkpoints();
}

}  // namespace
}  // namespace summaries_test
