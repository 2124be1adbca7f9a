// The two default maps under the configuration files. Readers lay the file they find over a
// fresh deep copy (Json copies are deep), so every key here is present in what they load and
// the defaults themselves never change. Read-only; safe from any thread.
#pragma once

#include "zelpar/json.hpp"

namespace zelpar::config {

// The complete default ".zelparrc": "linting", "testing", "building", "auto_commit",
// "dev_rate" (null), "ignore_files" (".zelparignore", ".gitignore"), in this order.
extern const Json DEFAULT_PROJECT_CONFIG;

// The default ".zelpar.json": "login" {"auto"} and "balance" {"auto_charge", "charge_amount",
// "trigger_balance", "charge_cooldown"}; the three numbers are integers.
extern const Json DEFAULT_USER_SETTINGS;

}  // namespace zelpar::config
