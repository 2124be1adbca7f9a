// A real tool of the tool table, run as a model's call, puts its label on the spinner.
#include "zelpar/app/support.hpp"

#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/tools/tools.hpp"

namespace zelpar::app_testing {
namespace {

using ::testing::HasSubstr;

TEST_F(AppTest, ARealToolCallShowsItsLabelOnTheSpinner) {
  write_file(project_ / "src/app/main.py", "print('hi')\n");
  drive([&](tui::Pilot& pilot) -> Async<void> {
    app().disable_input("Thinking");
    ai::start_tool_call_session();
    ai::ToolFunc read{"read_file", ai::tools::TOOL_MAPPING.at("read_file")};
    const Json args = {{"filepath", "src/app/main.py"}};
    auto call = ai::mordisk(std::move(read), args);
    const Json answer = co_await std::move(call);
    EXPECT_EQ(answer, "print('hi')\n");
    // The label stays until the input is enabled again; wait for the spinner to draw it.
    for (int i = 0; i < 100 && app().input->text().find("(reading main.py)") == std::string::npos;
         ++i) {
      co_await rt::sleep(0.05);
    }
    EXPECT_THAT(app().input->text(), HasSubstr("  Thinking (reading main.py)..."));
    app().enable_input();
    co_await settle(pilot);
  });
}

}  // namespace
}  // namespace zelpar::app_testing
