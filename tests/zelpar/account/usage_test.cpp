// "/usage": the report's numbers, the developer rate, the balance colours and the unreadable
// balance; and the hours-and-minutes text it prints.
#include "support.hpp"

#include "zelpar/command_handlers/hulvane.hpp"

namespace account_test {
namespace {

using zelpar::command_handlers::hulvane;

// Rounds to whole minutes, with half a minute rounding up: 0.5/60 gives 1m and 0.49/60 gives 0m.
// 1.999 h is 119.94 min, which rounds to 120 and prints as 2h. 100.1 h is 6006 min, or 100h 6m.
// Negative and NaN values give 0m.
TEST(HoursText, WholeHoursMinutesAndRounding) {
  const std::vector<std::pair<double, std::string>> rows = {
      {0.0, "0m"},       {2.0, "2h"},           {1.5, "1h 30m"},   {2.25, "2h 15m"},
      {0.75, "45m"},     {1.0 / 60, "1m"},      {0.5 / 60, "1m"},  {0.49 / 60, "0m"},
      {1.999, "2h"},     {1 + 59.4 / 60, "1h 59m"}, {100.1, "100h 6m"}, {-1.0, "0m"},
      {std::nan(""), "0m"},
  };
  for (const auto& [hours, text] : rows) EXPECT_EQ(zelpar::format_hours_to_h_m(hours), text) << hours;
}

class Usage : public AccountTest {
 protected:
  // The report for the session as it stands.
  Prints report() {
    // Each report resets the prints and prompt count, then checks the spinner text and that the
    // prompt came back once, so every row checks these too.
    printed.clear();
    prompts_back = 0;
    run(hulvane());
    EXPECT_EQ(disabled_with(), "Getting usage data");
    EXPECT_EQ(prompts_back, 1);
    return printed;
  }
  static Prints expected(const std::string& in, const std::string& out, const std::string& cost,
                         const std::string& time, const std::string& dev_cost, const std::string& rate,
                         Prints balance) {
    // The fixed layout. The developer cost is the only styled print, and the balance prints are
    // appended after the balance label.
    Prints p = {{"\nSession Stats:", "bold"},
                {"  Input tokens: " + in, "default"},
                {"  Output tokens: " + out, "default"},
                {"  Cost: $" + cost, "default"},
                {"\nEst. Savings:", "bold"},
                {"  Developer time: " + time, "default"},
                {"  Developer cost: ", "white"},
                {dev_cost, "(styled)"},
                {" @ $" + rate + "/h", "white"},
                {"\nCurrent Balance: ", "default"}};
    p.insert(p.end(), balance.begin(), balance.end());
    return p;
  }
};

TEST_F(Usage, AQuietSession) {
  // billing stores 10 × 1e6 + 0.5 truncated, that is 10,000,000 in balance_musd, which is shown as
  // $10.00 in green.
  billing(10, false);
  EXPECT_EQ(report(), expected("0.00k", "0.00k", "0.00", "0m", "$0.00", "50", {{"$10.00", "green"}}));
  // The developer cost is bold green.
  const auto& span = texts.at(0).spans().at(1);
  EXPECT_EQ(span.style.color->to_string(), "green");
  EXPECT_TRUE(span.style.attrs_on);
}

TEST_F(Usage, TokensCostTimeAndRate) {
  billing(10, false);
  auto& usage = zelpar::get_state().usage;
  auto& config = zelpar::get_project_state().project_config;
  struct Row {
    std::int64_t in, out;
    double cost, hours;
    Json rate;
    Prints printed;
  };
  const Prints green10 = {{"$10.00", "green"}};
  // Tokens print in thousands with two decimals and grouping: 1234567 gives 1,234.57k and 1005
  // gives 1.01k. Dev cost is hours times rate, e.g. 2.5 × 50 = $125.00, and a null rate falls back
  // to 50. A whole rate prints bare (1500), a fractional one with two decimals (62.50). At 0.823
  // h, 0.823 × 1500 is $1,234.50, and 49.38 min shows as 49m.
  const std::vector<Row> rows = {
      {1234567, 999, 1234.5, 2.5, nullptr,
       expected("1,234.57k", "1.00k", "1,234.50", "2h 30m", "$125.00", "50", green10)},
      {1005, 12345, 0.004, 0.0, 62.5, expected("1.01k", "12.35k", "0.00", "0m", "$0.00", "62.50", green10)},
      {0, 0, 0.0, 0.823, 1500, expected("0.00k", "0.00k", "0.00", "49m", "$1,234.50", "1500", green10)},
  };
  for (const auto& row : rows) {
    usage.input_tokens = row.in;
    usage.output_tokens = row.out;
    usage.session_cost = row.cost;
    usage.total_dev_time = row.hours;
    // The whole config is replaced per row, so a dev_rate never carries over.
    config = Json{{"dev_rate", row.rate}};
    EXPECT_EQ(report(), row.printed);
  }
}

TEST_F(Usage, BalanceColours) {
  // Above 5 is green, above 2 up to 5 is yellow, and 2 or below is red. A negative balance keeps
  // its sign after the dollar sign. Large balances are grouped and rounded to cents.
  const std::vector<std::pair<double, Prints>> rows = {
      {5.00, {{"$5.00", "yellow"}}},   {5.01, {{"$5.01", "green"}}},      {2.01, {{"$2.01", "yellow"}}},
      {2.00, {{"$2.00", "red"}}},      {0.0, {{"$0.00", "red"}}},         {-3.5, {{"$-3.50", "red"}}},
      {12345.678, {{"$12,345.68", "green"}}},
  };
  for (const auto& [balance, shown] : rows) {
    SCOPED_TRACE(balance);
    // Writes a dollar "balance" double instead of billing()'s balance_musd, and the report reads
    // that field too.
    stand.put_document("billing/" + uid, {{"balance", {{"doubleValue", balance}}}});
    const Prints got = report();
    ASSERT_GE(got.size(), 1u);
    // Only the final print, the balance itself, is compared.
    EXPECT_EQ(got.back(), shown.back());
  }
}

TEST_F(Usage, AnUnreadableBalanceIsShownAsUnavailable) {
  test_support::LogCapture log({"zelpar.command_handlers.hulvane"});
  // Without a billing document the balance shows as a red "(unavailable)", and exactly one warning
  // naming the user is logged.
  const Prints got = report();  // no billing document
  EXPECT_EQ(got, expected("0.00k", "0.00k", "0.00", "0m", "$0.00", "50", {{"(unavailable)", "red"}}));
  EXPECT_EQ(log.at(spdlog::level::warn),
            std::vector<std::string>{"Could not display balance for user " + uid +
                                     " in /usage command as retrieval failed."});
}

TEST_F(Usage, DeveloperTimeFromTheSession) {
  billing(10, false);
  zelpar::get_state().usage.total_dev_time = 3.75;
  const Prints got = report();
  // Index 5 is the developer time line in the expected layout, and 3.75 h prints as 3h 45m.
  EXPECT_EQ(got.at(5), (std::pair<std::string, std::string>{"  Developer time: 3h 45m", "default"}));
}

}  // namespace
}  // namespace account_test
