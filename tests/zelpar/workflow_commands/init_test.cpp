// "/init" and "/reindex" typed into the application against the operator stand-in: Ctrl+R at
// each step of the initialisation, a second "/init" taking over the slot, the reindex lines,
// and Ctrl+R during the rescan and the summaries refresh.
#include "support.hpp"

#include "support/vendor_replies.hpp"
#include "zelpar/sculbarn.hpp"

#include "zelpar/db.hpp"
#include "zelpar/env.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace workflow_test {
namespace {

using test_support::matching;

// Runs "/init" and "/reindex" in a signed-in project holding src/main.py, with the stand scripted
// to answer, fail or hang the model requests. The init tests press Ctrl+R at the review choice, at
// the pattern prompt and during the indexing, and check that a second "/init" cancels the first
// and takes over current_init_task. The reindex tests check the refusal while a refresh runs, the
// reporting of a failed rescan or refresh, Ctrl+R during each phase, and a disk that fills up
// while the summaries are stored. Each cancellation is checked through the Task kept from the
// slot, the logged cancellation lines, the emptied slot and the returned prompt.
const std::string kInitCancelled = "klavimor was cancelled by user (Ctrl+R or programmatic abort).";
// Logged when an "/init" finds an init task still running; ASecondInitTakesOverTheSlotAndThePrompt
// expects it exactly once.
const std::string kInitReplaced = "klavimor called while a previous init task was active. Cancelling old task.";

// A file summary request that hangs far past the test (answered 500 in the end).
Json hanging_summary() {
  // Up to 100 main.py requests each wait 20000 ms before the 500 answer, far longer than any wait
  // in these tests.
  return {{"match", "main.py"}, {"count", 100}, {"delay_ms", 20000}, {"status", 500}, {"reply", {{"error", "late"}}}};
}

class Init : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    sign_in_with_balance();
    write_file(project_ / "src" / "main.py", "print('hi')\n");
  }
  // Reads the slot anew on each call; a copy taken earlier stays usable after the reset has
  // emptied the slot.
  Task init_slot() const { return zelpar::get_state().tasks.current_init_task; }
};

TEST_F(Init, CtrlRAtTheReviewChoiceAtThePatternPromptAndDuringTheIndexing) {
  stand.load_script(Json{{"replies", Json::array({hanging_summary()})}});
  make_app();  // it sets the loggers up: the capture comes after
  test_support::LogCapture log;
  struct Step {
    const char* name;
    // Brings the initialisation to the point where Ctrl+R is pressed.
    std::function<Async<void>(tui::Pilot&)> reach;
    bool aborted_line;  // the review reports "Initialisation aborted by user."
  };
  const std::vector<Step> steps = {
      {"at the review's Y/N choice", [](tui::Pilot&) -> Async<void> { co_return; }, false},
      {"at the pattern prompt",
       [this](tui::Pilot& pilot) -> Async<void> {
         co_await pilot.press("n");
         EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
         // Types the pattern without Enter, so the prompt is still waiting when Ctrl+R comes.
         co_await pilot.type("*.py");
       },
       true},
      {"during the indexing",
       [this](tui::Pilot& pilot) -> Async<void> {
         co_await pilot.press("y");
         EXPECT_TRUE(co_await wait_for_model_request());
       },
       false},
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    int cancelled_lines = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      // Later checks read the log only from this offset, so each step sees just its own output.
      const std::size_t from = log_text().size();
      co_await command(pilot, "/init");
      EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
      const Task init = init_slot();
      EXPECT_TRUE(init.valid());
      co_await step.reach(pilot);
      // The init must still be running here, so the Ctrl+R that follows interrupts a live run.
      EXPECT_FALSE(init.done());
      co_await pilot.press("ctrl+r");
      EXPECT_TRUE(co_await finished(init));
      EXPECT_TRUE(init.cancelled());
      ++cancelled_lines;
      // The cancellation line can arrive under the unnamed logger or "root", so both counts are
      // summed; comparing with the running total makes each step add exactly one.
      EXPECT_TRUE(co_await until([&] {
        return log.count("", kInitCancelled) + log.count("root", kInitCancelled) == cancelled_lines;
      }));
      co_await settle(pilot);
      EXPECT_FALSE(init_slot().valid());
      expect_prompt_back();
      const std::string text = log_text().substr(from);
      EXPECT_NE(text.find("Zelpar has been reset"), std::string::npos);
      // Only the step at the pattern prompt ends the review as aborted; the other two must not
      // print that line.
      EXPECT_EQ(text.find("Initialisation aborted by user.") != std::string::npos, step.aborted_line) << text;
      EXPECT_EQ(text.find("Codebase initialised successfully!"), std::string::npos);
      EXPECT_EQ(text.find("An error occurred during codebase initialization"), std::string::npos) << text;
    }
  });
  // Across all three steps, no cancellation is logged as an execution error.
  EXPECT_FALSE(log.contains("Error in klavimor execution"));
}

TEST_F(Init, ASecondInitTakesOverTheSlotAndThePrompt) {
  stand.load_script(Json{{"replies", Json::array({hanging_summary()})}});
  make_app();  // it sets the loggers up: the capture comes after
  test_support::LogCapture log;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    co_await command(pilot, "/init");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    const Task first = init_slot();

    // The review holds the editor, so the second "/init" comes through the router directly.
    zelpar::dispatch_command("/init");
    EXPECT_TRUE(co_await finished(first));
    // The first run ends cancelled rather than merely finished, which shows the second "/init"
    // stopped it.
    EXPECT_TRUE(co_await until([&] { return log.contains(kInitCancelled); }));
    const Task second = init_slot();
    EXPECT_TRUE(second.valid());
    // A new Task in the slot, not the first one kept.
    EXPECT_FALSE(second == first);

    // The earlier handler has ended; the later run still owns the slot and the prompt.
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("y");
    EXPECT_TRUE(co_await wait_for_model_request());
    co_await settle(pilot);
    EXPECT_TRUE(init_slot() == second);
    EXPECT_FALSE(second.done());
    // The input stays disabled while the second run indexes.
    EXPECT_TRUE(app().input->disabled());

    // So Ctrl+R still reaches it.
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(second));
    EXPECT_TRUE(second.cancelled());
    // Two lines in total: one for the run that was replaced, one for this Ctrl+R.
    EXPECT_TRUE(co_await until([&] {
      return log.count("", kInitCancelled) + log.count("root", kInitCancelled) == 2;
    }));
    co_await settle(pilot);
    EXPECT_FALSE(init_slot().valid());
    expect_prompt_back();
  });
  EXPECT_EQ(log.count("", kInitReplaced) + log.count("root", kInitReplaced), 1);
}

// ---- /init then /reindex -------------------------------------------------------------------

// Answers for every file summary (one request per small file) and every folder summary.
Json summaries_script() {
  // Each rule pairs a reply with a text the request must contain and a count of 20: file
  // summaries, folder summaries and the folder-update check.
  Json file = test_support::openai_marquelin({{"summary", "Summary: a project file."},
                                              {"short_summary", "A project file."},
                                              {"dependencies", Json::array()},
                                              {"functions", Json::array()}});
  Json folder = test_support::openai_reply(Json::array({test_support::openai_message("The project root.")}));
  return Json{{"replies", Json::array({matching(file, "Filepath: ", 20), matching(folder, "summary request for", 20),
                                       matching(folder, "Determine if the folder summary needs to be updated", 20)})}};
}

TEST_F(Init, InitIndexesThenReindexFindsNothingToDo) {
  // An existing .gitignore is what the init extends with the .zelpar/ line checked below.
  write_file(project_ / ".gitignore", "node_modules\n");
  stand.load_script(summaries_script());
  make_app();  // it sets the loggers up: the capture comes after
  test_support::LogCapture log;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    co_await command(pilot, "/init");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("y");
    // Waits with a limit of 60 instead of the default, since the whole indexing has to finish.
    EXPECT_TRUE(co_await wait_for_line("\nCodebase initialised successfully!\n", 0, 60));
    co_await settle(pilot);
    const std::string text = log_text();
    EXPECT_NE(text.find("Added .zelpar/ to .gitignore"), std::string::npos);
    EXPECT_NE(text.find("\nIndexed: src/\n"), std::string::npos) << text;
    EXPECT_FALSE(init_slot().valid());
    expect_prompt_back();
    EXPECT_GT(model_requests(), 0);

    // With the requests cleared, the zero below shows that the reindex sent no model request at
    // all.
    stand.clear_requests();
    const std::size_t from = log_text().size();
    co_await command(pilot, "/reindex");
    EXPECT_TRUE(co_await wait_for_line("\nCodebase index is up-to-date.\n", from, 60));
    co_await settle(pilot);
    EXPECT_EQ(model_requests(), 0);
    EXPECT_FALSE(zelpar::get_state().tasks.current_reindex_task.valid());
    expect_prompt_back();
  });
  // On this path neither klavimor nor harquent is named in the captured logs.
  EXPECT_FALSE(log.contains("klavimor"));
  EXPECT_FALSE(log.contains("harquent"));
}

// ---- /reindex ----------------------------------------------------------------------------

// The runtime's shared worker pool.
constexpr int kWorkerThreads = 4;

class Reindex : public Init {
 protected:
  Task reindex_slot() const { return zelpar::get_state().tasks.current_reindex_task; }
};

TEST_F(Reindex, RefusedWhileARefreshRuns) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // A 600 ms sleep put into the reindex slot plays the part of a refresh that is already
    // running.
    Task running = rt::start_task(
        []() -> Async<void> { co_await rt::sleep(600); }(), "refresh");
    zelpar::get_state().tasks.current_reindex_task = running;
    co_await command(pilot, "/reindex");
    co_await settle(pilot);
    // The refusal leaves the running task in the slot and does not stop it.
    EXPECT_TRUE(reindex_slot() == running);
    EXPECT_FALSE(running.done());
    EXPECT_NE(log_text().find("\nCodebase index update already in progress.\n"), std::string::npos);
    expect_prompt_back();
    // Cancelled here so it does not outlive the drive.
    running.cancel();
    EXPECT_TRUE(co_await finished(running));
  });
}

TEST_F(Reindex, AFailedRescanOrRefreshIsReportedAndThePromptComesBack) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool refresh_started;
  };
  const std::vector<Case> cases = {
      {"the rescan raises: an ignore file that is not UTF-8",
       [this] {
         // The ignore file holds a 0xFF byte, which is not UTF-8, so the rescan fails before any
         // refresh begins.
         write_file(project_ / ".zelparrc", R"({"ignore_files": ["bad.ignore"]})");
         write_file(project_ / "bad.ignore", "\xff\n");
       },
       false},
      {"the refresh raises: the data folder is a file", [this] { write_file(project_ / ".zelpar", "not a folder"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Each case needs an application made after its files are arranged.
    make_app();
    // Captures only the zelpar.lindarosk logger, where the error and the refresh start are
    // checked.
    test_support::LogCapture log({"zelpar.lindarosk"});
    drive([&](tui::Pilot& pilot) -> Async<void> {
      co_await startup_finished(pilot);
      co_await command(pilot, "/reindex");
      EXPECT_TRUE(co_await wait_for_line("\nAn error occurred while updating the codebase index.\n", 0, 60));
      co_await settle(pilot);
      EXPECT_FALSE(reindex_slot().valid());
      expect_prompt_back();
      EXPECT_EQ(log_text().find("Codebase index is up-to-date."), std::string::npos);
    });
    EXPECT_TRUE(log.has(spdlog::level::err, "Error during /reindex command"));
    EXPECT_EQ(log.contains("Starting file-level summaries."), c.refresh_started);
    // The application and both files go, so the next case starts without this case's arrangement.
    app_.reset();
    std::error_code ec;
    fs::remove(project_ / ".zelparrc", ec);
    fs::remove(project_ / ".zelpar", ec);
  }
}

TEST_F(Reindex, CtrlRStopsTheRescanAndTheRefresh) {
  stand.load_script(Json{{"replies", Json::array({hanging_summary()})}});
  make_app();  // it sets the loggers up: the capture comes after
  test_support::LogCapture log;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);

    // The rescan waits for a worker thread: with every worker busy it cannot have ended when
    // Ctrl+R comes.
    auto busy = std::make_shared<std::atomic<bool>>(true);
    std::vector<Task> workers;
    for (int i = 0; i < kWorkerThreads; ++i) {
      auto hold = [busy] {
        while (busy->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      };
      // Each hold keeps one pool thread busy until the flag drops, so all four are taken.
      workers.push_back(rt::start_task(rt::to_thread(hold), "hold a worker"));
    }
    co_await settle(pilot);
    zelpar::get_project_state().project_files.set(std::vector<std::string>{"previous.py"});
    co_await command(pilot, "/reindex");
    const Task rescan = reindex_slot();
    EXPECT_TRUE(rescan.valid());  // held from the start, not only once the refresh begins
    EXPECT_TRUE(app().input->disabled());
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(rescan));
    EXPECT_TRUE(rescan.cancelled());
    EXPECT_TRUE(co_await until([&] { return log.contains("harquent was cancelled."); }));
    co_await settle(pilot);
    EXPECT_EQ(model_requests(), 0);  // the refresh never started
    EXPECT_FALSE(reindex_slot().valid());
    expect_prompt_back();
    EXPECT_EQ(log_text().find("Codebase index is up-to-date."), std::string::npos);
    EXPECT_EQ(log_text().find("An error occurred while updating the codebase index."), std::string::npos);
    // Freeing the workers lets the second "/reindex" finish its rescan and reach the refresh.
    busy->store(false);
    for (const Task& w : workers) EXPECT_TRUE(co_await finished(w));

    // The refresh: Ctrl+R once the summary request hangs.
    co_await command(pilot, "/reindex");
    const Task refresh = reindex_slot();
    // The hanging summary request shows the refresh is running; the slot still holds the same
    // task.
    EXPECT_TRUE(co_await wait_for_model_request());
    EXPECT_TRUE(reindex_slot() == refresh);
    EXPECT_TRUE(app().input->disabled());
    EXPECT_EQ(app().spinner_message, "Updating codebase index");
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(refresh));
    // Two lines in total: one for the rescan, one for this refresh.
    EXPECT_TRUE(co_await until([&] { return log.count("", "harquent was cancelled.") + log.count("root", "harquent was cancelled.") == 2; }));
    co_await settle(pilot);
    EXPECT_FALSE(reindex_slot().valid());
    expect_prompt_back();
    EXPECT_EQ(log_text().find("Codebase index is up-to-date."), std::string::npos);
  });
  // Neither cancellation is reported as a failed reindex.
  EXPECT_FALSE(log.has(spdlog::level::err, "Error during /reindex command"));
}

// ---- a full disk -----------------------------------------------------------------------

// The project on a small tmpfs of its own (mounted over the project folder) for as long as it
// lives; unavailable() says why none could be mounted.
class SmallDisk {
 public:
  // Without root, or when the mount fails, why_ holds the reason and nothing is mounted; an empty
  // why_ means mounted.
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {
    if (::geteuid() != 0) {
      why_ = "mounting a file system for the project needs root";
    } else if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      why_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    // Unmounts only what the constructor mounted; MNT_DETACH detaches even while files are still
    // open.
    if (why_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& unavailable() const { return why_; }
  // Fills the file system up to `left` free bytes.
  void fill_leaving(off_t left) {
    const fs::path filler = at_ / "filler";
    // Writes 64 KiB chunks until a write fails, requires ENOSPC as the cause, then shrinks the
    // file by `left`; with left at 65536, exactly 64 KiB is free afterwards.
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(1 << 16, 'x');
    off_t written = 0;
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) written += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, written - left), 0);
    ::close(fd);
  }
  // Deleting the filler gives back all the space it took.
  void empty_filler() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  std::string why_;
};

// The summaries of 40 new files meet a disk with 64 KiB free: the run ends with the failure
// line and, before it, the reason, never with the success line; the earlier index stays.
TEST_F(Reindex, SummariesThatCannotBeStoredEndTheRunWithTheFailureAndItsReason) {
  SmallDisk disk(project_);
  // Skipped, not failed, where no tmpfs can be mounted.
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  // The tmpfs hides the folder's earlier contents, main.py included, so the file is written again.
  write_file(project_ / "src" / "main.py", "print('hi')\n");
  Json script = summaries_script();
  // 200 per rule covers the 40 new files and their folders.
  for (auto& rule : script["replies"]) rule["count"] = 200;
  stand.load_script(script);
  make_app();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    co_await command(pilot, "/reindex");
    // The first reindex builds the index while the disk is still empty.
    EXPECT_TRUE(co_await wait_for_line("\nCodebase index is up-to-date.\n", 0, 60));
    co_await settle(pilot);

    for (int i = 0; i < 40; ++i) write_file(project_ / "lib" / ("f" + std::to_string(i) + ".py"), "x = 1\n");
    // The 40 new summaries then have only 64 KiB to be stored in.
    disk.fill_leaving(64 * 1024);
    const std::size_t from = log_text().size();
    co_await command(pilot, "/reindex");
    EXPECT_TRUE(co_await wait_for_line("\nAn error occurred while updating the codebase index.\n", from, 60));
    co_await settle(pilot);
    const std::string text = log_text().substr(from);
    EXPECT_EQ(text.find("Codebase index is up-to-date."), std::string::npos) << text;
    const std::size_t reason = text.find("\nCould not store the summary of lib/f");
    EXPECT_NE(reason, std::string::npos) << text;
    EXPECT_NE(text.find("database or disk is full", reason), std::string::npos) << text;
    // The reason must come before the failure line.
    EXPECT_LT(reason, text.find("An error occurred while updating the codebase index."));
    expect_prompt_back();
  });
  // Frees the disk before the database is opened and read.
  disk.empty_filler();
  std::vector<std::string> stored;
  rt::run([&]() -> Async<void> {
    zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    for (const auto& row : co_await db.fetch_all("SELECT rel_path FROM file_summaries"))
      stored.push_back(row["rel_path"].get<std::string>());
  }());
  EXPECT_NE(std::find(stored.begin(), stored.end(), "src/main.py"), stored.end());
  // Fewer than all 41 files were stored, while main.py from the first run remains.
  EXPECT_LT(stored.size(), 41u);
}

}  // namespace
}  // namespace workflow_test
