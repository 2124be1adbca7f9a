// Analytics events of the real binary, read back from the stand-in program's request record.
#include "support/zelpar_e2e.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

class AnalyticsE2E : public test_support::ZelparE2E {
 protected:
  // The user id of the first request that carried a valid ID token.
  std::optional<std::string> signed_in_user(double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      for (const auto& r : received())
        if (!r.value("user_id", "").empty()) return r["user_id"].get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
};

TEST_F(AnalyticsE2E, StartUpSendsItsEventWithoutAUser) {
  start();
  auto payload = wait_for_event("zc_startup");
  ASSERT_TRUE(payload) << stand_in_requests();
  EXPECT_FALSE(payload->contains("user_id")) << payload->dump();
  EXPECT_EQ((*payload)["client_id"], "zelpar_console");
  EXPECT_EQ((*payload)["events"][0]["params"], Json::object());
}

TEST_F(AnalyticsE2E, ClearSendsItsEventWithTheSignedInUser) {
  write_saved_login();
  start();
  const auto uid = signed_in_user(15);
  ASSERT_TRUE(uid) << "the saved login did not sign in\n" << screen_text();
  ASSERT_TRUE(wait_for_text("Suggested workflows:", 10)) << screen_text();
  // The editor stays disabled while the sign-in finishes and ignores keys: type until it takes.
  std::optional<Json> payload;
  for (int attempt = 0; attempt < 10 && !payload; ++attempt) {
    tmux_->text("/clear");
    tmux_->keys("Enter");
    payload = wait_for_event("zc_cmd_clear", 1.5);
  }
  ASSERT_TRUE(payload) << screen_text() << stand_in_requests();
  EXPECT_EQ((*payload)["user_id"], *uid);
}

}  // namespace
