/*
 * Starts the program opener() names with the URL, passing a copy of this process's environment; it
 * succeeds if that program is still running after the grace period or has exited with status zero.
 */
#include "platform/browser/browser.hpp"

#include "platform/process/process.hpp"

#include <cstdlib>
#include <vector>

extern char** environ;

namespace platform::browser {

std::string opener() {
  const char* chosen = std::getenv("BROWSER");
  if (chosen && *chosen) return chosen;
  return "xdg-open";
}

bool open(const std::string& url) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  try {
    auto outcome = process::start_detached(opener(), {url}, env, LAUNCH_GRACE_SECONDS);
    if (outcome.running) return true;
    return outcome.exit_code == 0;
  } catch (const process::SpawnError&) {
    return false;
  }
}

}  // namespace platform::browser
