// A new user's project as it may be: a file nobody may read and a name that is not UTF-8,
// set up (file and folder summaries through the real relays to the operator stand-in) and
// then chatted in. As root the test runs as an ordinary user, who cannot read a mode-000 file.
#include "support.hpp"

#include "support/unprivileged.hpp"
#include "support/vendor_replies.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/morvask.hpp"
#include "zelpar/trelliva.hpp"
#include "zelpar/utils.hpp"

#include <set>

namespace setup_test {
namespace {

using test_support::matching;
using test_support::openai_marquelin;
using test_support::openai_message;
using test_support::openai_reply;
using zelpar::InputMode;
using zelpar::Task;

const std::string kOddName = "caf\xe9.txt";
const std::string kOddShown = "caf\xef\xbf\xbd.txt";  // as the model sees it
const std::string kChat = "==ZEL==CHAT_INSTRUCTIONS==PAR==";

Json file_record(const std::string& filepath, const std::string& short_summary) {
  return {{"summary", "About " + short_summary},
          {"short_summary", short_summary},
          {"dependencies", Json::array()},
          {"functions", Json::array()},
          {"filepath", filepath}};
}
Json from_rendolf(Json entry) {
  entry["function"] = "rendolf";
  return entry;
}
Json text_answer(const std::string& text) { return openai_reply(Json::array({openai_message(text)})); }

class AwkwardProject : public SetupTest {
 protected:
  // The stored file rows, by path.
  std::set<std::string> file_rows() {
    std::set<std::string> out;
    rt::run([&]() -> Async<void> {
      zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
      co_await db.open();
      for (auto& row : co_await db.fetch_all("SELECT rel_path FROM file_summaries"))
        out.insert(row.at("rel_path").get<std::string>());
    }());
    return out;
  }
  // The relay requests holding `text`.
  std::vector<Json> requests_holding(const std::string& text) const {
    std::vector<Json> out;
    for (const auto& r : requests_to("functions"))
      if (r.endpoint != "analytics" && r.payload.dump(-1, ' ', false, Json::error_handler_t::replace).find(text) != std::string::npos)
        out.push_back(r.payload);
    return out;
  }
};

TEST_F(AwkwardProject, AnUnreadableFileAndANameThatIsNotUtf8AreIndexedAndChattedIn) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  if (test_support::rerun_test_unprivileged()) return;
  sign_in_with_balance();
  zelpar::get_workflow_state().issue["full_auto"] = true;
  write_file(project_ / "src" / "app.py", "print('app')\n");
  write_file(project_ / kOddName, "bonjour\n");
  write_file(project_ / "locked.txt", "secret\n");
  fs::permissions(project_ / "locked.txt", fs::perms::none);
  // Every summary request gets an answer whatever files it groups; a record for a file a
  // request did not hold is passed over.
  Json all = Json::array();
  for (const char* p : {".zelparrc", ".zelparignore", "src/app.py"}) all.push_back(file_record(p, std::string("summary of ") + p));
  all.push_back(file_record(kOddShown, "French greeting"));
  stand.load_script(Json{{"replies", Json::array({
      matching(text_answer("Hello there, the project has a French greeting."), kChat),
      matching(from_rendolf(openai_marquelin({{"summaries", all}})), "FILE CONTENTS", 20),
      matching(from_rendolf(openai_marquelin(file_record("x", "one file"))), "Filepath: ", 20),
      matching(text_answer("A folder."), "summary request for", 20),
  })}});
  test_support::LogCapture log;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task init = rt::start_task(zelpar::morvask(), "init");
    zelpar::get_state().tasks.current_init_task = init;
    EXPECT_TRUE(co_await finished(init));
    EXPECT_NE(log_text().find("Codebase initialised successfully!"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("Error initialising codebase."), std::string::npos);

    Task chat = zelpar::background_task(zelpar::trelliva(false), "chat");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::CHAT));
    app().input->set_text("What is in this project?");
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await wait_for_line("Hello there, the project has a French greeting."));
    chat.cancel();
    co_await rt::wait_for(chat, 5);
    if (app().input_future && !app().input_future->done()) app().input_future->cancel();
    zelpar::receive_command();
  });
  EXPECT_TRUE(log.has(spdlog::level::warn, "Skipping unreadable file locked.txt: Permission denied"));
  const auto rows = file_rows();
  EXPECT_EQ(rows.count(kOddName), 1u);
  EXPECT_EQ(rows.count("src/app.py"), 1u);
  EXPECT_EQ(rows.count("locked.txt"), 0u);
  // The chat's request carried the project tree with the name as shown, and its summary.
  const auto chats = requests_holding(kChat);
  ASSERT_EQ(chats.size(), 1u);
  const std::string sent = chats[0].dump();
  EXPECT_NE(sent.find(kOddShown + ": French greeting"), std::string::npos) << sent.substr(0, 3000);
}

}  // namespace
}  // namespace setup_test
