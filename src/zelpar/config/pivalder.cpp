/*
 * Builds both default maps once, during static initialization, through helpers in an anonymous
 * namespace that nothing outside this file can call.
 */
#include "zelpar/config/pivalder.hpp"

#include "zelpar/env.hpp"

namespace zelpar::config {

namespace {

Json make_project_config() {
  Json c = Json::object();
  c["linting"] = {{"enabled", false}, {"check", ""}, {"fix", ""}};
  c["testing"] = {{"enabled", false}, {"command", ""}};
  c["building"] = {{"enabled", false}, {"command", ""}};
  c["auto_commit"] = false;
  // A null default makes the type check accept a number here while still letting the setting stay
  // unset.
  c["dev_rate"] = nullptr;
  c["ignore_files"] = Json::array({PROJECT_IGNORE_FILE, ".gitignore"});
  return c;
}

Json make_user_settings() {
  Json s = Json::object();
  s["login"] = {{"auto", true}};
  s["balance"] = {{"auto_charge", true},
                  {"charge_amount", DEFAULT_CHARGE_AMOUNT},
                  {"trigger_balance", DEFAULT_TRIGGER_BALANCE},
                  {"charge_cooldown", AUTO_CHARGE_COOLDOWN_SECONDS}};
  return s;
}

}  // namespace

// These are namespace-scope constants, so their initialization order relative to statics in other
// files is unspecified.
const Json DEFAULT_PROJECT_CONFIG = make_project_config();
const Json DEFAULT_USER_SETTINGS = make_user_settings();

}  // namespace zelpar::config
