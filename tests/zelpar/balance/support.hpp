// A signed-in session against the operator stand-in, with the console's prints recorded span
// by span and the analytics events the stand-in receives.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "zelpar/json.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace balance_test {

namespace rt = platform::runtime;
using platform::Async;
using test_support::AnalyticsWatch;
using test_support::Prints;
using zelpar::Json;

// Typed values of the document database.
inline Json musd(long long micro) { return {{"integerValue", std::to_string(micro)}}; }
inline Json text_value(const std::string& s) { return {{"stringValue", s}}; }

class BalanceTest : public test_support::OperatorTest {
 protected:
  BalanceTest() : test_support::OperatorTest("zelpar-balance") {}
  void SetUp() override {
    OperatorTest::SetUp();
    zelpar::get_state().tui = test_support::fake_app();
    uid = sign_in();
  }

  // The billing document: the balance in dollars and, with `card`, a saved card.
  void billing(double dollars, bool card) {
    Json fields = {{"balance_musd", musd(static_cast<long long>(dollars * 1e6 + (dollars < 0 ? -0.5 : 0.5)))}};
    if (card) {
      fields["stripe_customer_id"] = text_value("cus_123");
      fields["stripe_payment_method_id"] = text_value("pm_456");
    }
    stand.put_document("billing/" + uid, fields);
  }
  // The payloads of the payment requests the stand-in received.
  std::vector<Json> payments() const {
    std::vector<Json> out;
    for (const auto& r : requests_to("functions"))
      if (r.endpoint == "take_payment") out.push_back(r.payload);
    return out;
  }

  std::string uid;
};

}  // namespace balance_test
