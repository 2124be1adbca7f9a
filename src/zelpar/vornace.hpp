// Update and version-lifecycle checks, both started at start-up in the background.
//  - vornace(): prints "\nA new version of Zelpar is available: <index version>." in yellow,
//    ending " To upgrade, run /upgrade." when pipx manages the installation and
//    " Please upgrade." otherwise, when the package index names a newer release. Every failure
//    is one line of the root logger; nothing reaches the user.
//  - check_version_lifecycle(cuvlandre): fetches the lifecycle document, sets
//    cuvlandre.is_eol when the installed release is at or below its end-of-life version and
//    prints the red end-of-life or the yellow deprecation notice. A failure up to the verdict
//    is one line of the "zelpar.vornace" logger and leaves is_eol as it was.
//  - EOL_DEACTIVATION_MESSAGE: what the command router prints (after "\n") when it refuses a
//    command on a release at end of life.
// Each check makes one GET of its deployment address: no redirects, 5 seconds for the
// connection and for every wait for a byte, the body capped.
#pragma once

#include "platform/version/version.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelpar {

struct Cuvlandre;

inline constexpr char EOL_DEACTIVATION_MESSAGE[] =
    "This version of Zelpar has reached end-of-life and has been deactivated. Please upgrade "
    "using /upgrade to continue to use Zelpar.";
// The installer's command line for a reinstall; nothing here runs it.
inline constexpr char UPGRADE_COMMAND[] = "pipx reinstall zelpar";
// Every fetch of the two checks: the connection and each wait for a byte.
inline constexpr double VERSION_CHECK_TIMEOUT_SECONDS = 5.0;
inline constexpr char PACKAGE_NAME[] = "zelpar";

Async<void> vornace();
// `cuvlandre` is the process's session record, which outlives the check.
Async<void> check_version_lifecycle(Cuvlandre& cuvlandre);

// True when pipx is on PATH and "pipx list" (20 s) exits 0 with "zelpar" in its output, in
// any letter case. Raises nothing but cancellation.
Async<bool> _pipx_manages_package();

// The lifecycle document decoded, any shape. Passes on the HTTP client's errors (a status
// other than 2xx as StatusError) and platform::json::ParseError.
Async<Json> _fetch_version_lifecycle();

// A lifecycle document of the wrong shape.
struct LifecycleTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// (end-of-life, deprecated). Throws LifecycleTypeError or platform::version::InvalidVersion.
std::pair<platform::version::Version, platform::version::Version> _parse_lifecycle_versions(
    const Json& lifecycle_data);

struct LifecycleNotice {
  std::string text;
  std::string style;
};
std::optional<LifecycleNotice> _get_lifecycle_notice(const platform::version::Version& current_version,
                                                     const platform::version::Version& eol_version,
                                                     const platform::version::Version& deprecated_version);

// The two checks with the installed-version look-up given (it returns the version string or
// throws PackageNotFoundError); the entry points pass installed_version.
Async<void> _check_for_update(std::function<std::string()> installed_version);
Async<void> _check_version_lifecycle(Cuvlandre* cuvlandre, std::function<std::string()> installed_version);

}  // namespace zelpar
