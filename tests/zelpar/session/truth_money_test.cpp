/*
 * Pins `is_truthy` and the money helpers against tables of inputs and exact expected outputs.
 * `format_money` produces text, while `cut_to_cents` and `round_to_two_decimals` return doubles
 * compared with EXPECT_EQ, so each result must match bit for bit.
 */
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using zelpar::Json;

namespace {

// Only false, null, numeric zeros, empty text and empty containers are false. Text such as "0" or
// "false", NaN, and containers holding a falsy element are all true.
TEST(Truth, FalseOnlyForTheEmptyAndZeroValues) {
  for (const Json& v : {Json(false), Json(nullptr), Json(0), Json(0u), Json(0.0), Json(""),
                        Json::array(), Json::object()})
    EXPECT_FALSE(zelpar::is_truthy(v)) << v.dump();
  for (const Json& v : {Json(true), Json(1), Json(-1), Json(0.5), Json("0"), Json("false"),
                        Json(" "), Json::array({0}), Json{{"a", nullptr}},
                        Json(std::numeric_limits<double>::quiet_NaN())})
    EXPECT_TRUE(zelpar::is_truthy(v)) << v.dump();
}

TEST(Money, TwoDecimalsSignAfterTheDollarAndOptionalThousands) {
  struct Row {
    double dollars;
    bool thousands;
    std::string text;
  };
  // 999.999 rounds to 1000.00 before grouping, so it gains a separator. 2.675 is stored just below
  // itself and 0.125 is an exact tie that goes to even, so both end in 2.
  for (const Row& r : {Row{0.2, false, "$0.20"}, Row{-1.5, false, "$-1.50"},
                       Row{10, false, "$10.00"}, Row{1234.5, false, "$1234.50"},
                       Row{1234.5, true, "$1,234.50"}, Row{999.999, true, "$1,000.00"},
                       Row{123.0, true, "$123.00"}, Row{-1234567.891, true, "$-1,234,567.89"},
                       Row{1234567, true, "$1,234,567.00"}, Row{0.125, false, "$0.12"},
                       Row{2.675, false, "$2.67"}})
    EXPECT_EQ(zelpar::format_money(r.dollars, r.thousands), r.text) << r.dollars;
}

TEST(Money, CutToCentsKeepsStoredCentsAndDropsTheRest) {
  struct Row {
    double in, out;
  };
  // The input is cut down to whole cents and multiplied by 0.01: 12.345 gives 1234 * 0.01, and
  // 1.005, stored below itself, gives 100 * 0.01. Because 1999 * 0.01 is not exactly 19.99 as a
  // double, the JSON below shows every digit.
  for (const Row& r : {Row{19.99, 1999 * 0.01}, Row{12.345, 1234 * 0.01}, Row{7.999, 799 * 0.01},
                       Row{12, 12.0}, Row{5, 5.0}, Row{0.29, 29 * 0.01}, Row{1.005, 100 * 0.01},
                       // Too large to count in cents: kept, never infinite.
                       Row{1e308, 1e308}, Row{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}})
    EXPECT_EQ(zelpar::cut_to_cents(r.in), r.out) << r.in;
  // What the payment request carries for 19.99.
  EXPECT_EQ(Json(zelpar::cut_to_cents(19.99)).dump(), "19.990000000000002");
}

// Rounding uses the stored binary value, so 2.675 and -2.675 both round toward zero, while exact
// ties such as 0.375 go to the even digit.
TEST(Rounding, TwoDecimalsFromTheExactValueTiesToEven) {
  struct Row {
    double in, out;
  };
  for (const Row& r : {Row{2.675, 2.67}, Row{0.125, 0.12}, Row{0.375, 0.38}, Row{75.456, 75.46},
                       Row{62.456, 62.46}, Row{50, 50.0}, Row{0.001, 0.0}, Row{-2.675, -2.67},
                       Row{1e300, 1e300}, Row{12.5, 12.5}})
    EXPECT_EQ(zelpar::round_to_two_decimals(r.in), r.out) << r.in;
  // Infinity and NaN come back as infinity and NaN.
  EXPECT_TRUE(std::isinf(zelpar::round_to_two_decimals(INFINITY)));
  EXPECT_TRUE(std::isnan(zelpar::round_to_two_decimals(NAN)));
}

}  // namespace
