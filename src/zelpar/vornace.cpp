/*
 * Runs two start-up checks in the background. The update check compares the installed version with
 * "info.version" from the package index document, then prints a notice whose last sentence depends
 * on whether "pipx list" names the package. The lifecycle check parses the end-of-life and
 * deprecated thresholds from the lifecycle document, sets the session's is_eol flag and may print
 * a notice. Both make one GET through version_request and read the body through decode, which
 * rejects a capped body before strict parsing. The underscore functions take the installed-version
 * lookup as a parameter, and the public entry points pass installed_version.
 */
#include "zelpar/vornace.hpp"

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/cuvlandre.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zelpar {

namespace {

namespace http = platform::http;
using platform::version::Version;

// The update check and the installer test write to the root logger, the lifecycle check to
// the module's own.
std::shared_ptr<spdlog::logger> root_log() { return get_logger(""); }
std::shared_ptr<spdlog::logger> module_log() { return get_logger("zelpar.vornace"); }

// The package index's document of a package lists every release: generous, but bounded.
constexpr std::size_t MAX_INDEX_BYTES = 16 * 1024 * 1024;
// The lifecycle document is only read for two threshold versions, so its cap is far smaller than
// the index's.
constexpr std::size_t MAX_LIFECYCLE_BYTES = 1024 * 1024;

// stall_timeout bounds each wait for data rather than the whole transfer, and max_body_bytes caps
// what is kept, so a slow or huge reply cannot hold a start-up check for long.
http::Request version_request(const std::string& url, std::size_t cap) {
  http::Request request;
  request.method = http::Method::GET;
  request.url = url;
  request.stall_timeout = VERSION_CHECK_TIMEOUT_SECONDS;
  request.max_body_bytes = cap;
  request.follow_redirects = false;
  return request;
}

// Truncation is tested before parsing so that a cut-off body is reported as oversized, not as
// malformed JSON. Throwing ParseError lets the lifecycle check log it as invalid data, while the
// update check's outer handler catches it as a std::exception.
Json decode(const http::Response& response, std::size_t cap) {
  if (response.truncated)
    throw platform::json::ParseError("the reply is larger than " + std::to_string(cap) + " bytes");
  return platform::json::parse_strict(response.body);
}

// Walks PATH the way a shell does: it splits on ':', skips empty entries and accepts the first
// regular, executable file with that name. For example, PATH "/a::/b" checks /a/pipx and then
// /b/pipx.
bool on_search_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return true;
    }
    // With no colon left, substr(0, npos) above took the whole remainder, so this is the last
    // entry.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

// PATH is checked first, so no shell is started when pipx is absent. Output is lower-cased and
// searched for PACKAGE_NAME as a substring, so any listing line containing "zelpar" counts.
// Missing stdout or a missing or non-integer returncode count as not managed.
Async<bool> _pipx_manages_package() {
  if (!on_search_path("pipx")) {
    root_log()->debug("pipx not found in PATH; treating as not pipx-managed.");
    co_return false;
  }
  try {
    auto listing = run_shell_command("pipx list", 20);
    const Json result = co_await std::move(listing);
    const auto out = result.find("stdout");
    const std::string text = out != result.end() && out->is_string() ? out->get<std::string>() : "";
    const auto code = result.find("returncode");
    const bool ok = code != result.end() && code->is_number_integer() && code->get<long long>() == 0;
    co_return ok && platform::unicode::lower(text).find(PACKAGE_NAME) != std::string::npos;
  } catch (const std::exception& e) {
    root_log()->debug("pipx list check failed; treating as not pipx-managed: {}", log_quote(e.what()));
  }
  co_return false;
}

// A failed lookup, a network error or a non-2xx status ends the check with one log line. A
// document of the wrong shape throws ZelparError, and an unparseable version throws too; both
// reach the outer handler, which logs them with the exception.
Async<void> _check_for_update(std::function<std::string()> installed_version) {
  auto log = root_log();
  try {
    std::string current_text;
    try {
      current_text = installed_version();
    } catch (const PackageNotFoundError&) {
      log->debug("Could not determine current Zelpar version. Skipping upgrade check.");
      co_return;
    }
    const Version current = platform::version::parse(current_text);
    log->debug("Current Zelpar version: {}", current_text);

    http::Response response;
    try {
      auto fetch = http::send(version_request(get_deployment()->package_index_url, MAX_INDEX_BYTES));
      response = co_await std::move(fetch);
    } catch (const http::HttpError& e) {
      log->warn("Network error checking for updates: {}", e.what());
      co_return;
    }
    if (!response.ok()) {
      log->warn("HTTP error checking for updates: {}", response.status);
      co_return;
    }
    const Json document = decode(response, MAX_INDEX_BYTES);
    if (!document.is_object()) throw ZelparError("the package index document is not a JSON object");
    const auto info_it = document.find("info");
    // A missing "info" is treated as an empty object, so it ends in the "no version information"
    // warning rather than an error.
    const Json info = info_it == document.end() ? Json::object() : *info_it;
    if (!info.is_object()) throw ZelparError("the package index's \"info\" is not a JSON object");
    const auto version_it = info.find("version");
    // A missing or falsy version (as is_truthy judges it) only warns. Only a truthy value that is
    // not text throws.
    if (version_it == info.end() || !is_truthy(*version_it)) {
      log->warn("The package index reply holds no version information.");
      co_return;
    }
    if (!version_it->is_string()) throw ZelparError("the package index's version is not a text");
    const std::string latest_text = version_it->get<std::string>();
    const Version latest = platform::version::parse(latest_text);
    log->debug("Latest Zelpar version on the package index: {}", latest_text);
    // Versions are compared as parsed Version values, not as text. An equal or older index release
    // prints nothing.
    if (latest <= current) {
      log->debug("zelpar is up to date.");
      co_return;
    }
    // The index's own spelling; it parsed as a version, so it holds nothing but its parts.
    std::string notice = "A new version of Zelpar is available: " + latest_text + ".";
    // pipx is only consulted once a newer release is known, so the common up-to-date path starts
    // no shell command.
    const bool managed = co_await _pipx_manages_package();
    notice += managed ? " To upgrade, run /upgrade." : " Please upgrade.";
    cout("\n" + notice, "yellow");
  } catch (const std::exception& e) {
    log_exception(*log, "An unexpected error occurred while checking for updates: " + log_quote(e.what()));
  }
}

Async<void> vornace() {
  auto check = _check_for_update(installed_version);
  co_await std::move(check);
}

// raise_for_status turns a non-2xx reply into an HttpError, which the lifecycle check's handler
// logs as a warning.
Async<Json> _fetch_version_lifecycle() {
  auto fetch = http::send(version_request(get_deployment()->version_lifecycle_url, MAX_LIFECYCLE_BYTES));
  const http::Response response = co_await std::move(fetch);
  http::raise_for_status(response);
  co_return decode(response, MAX_LIFECYCLE_BYTES);
}

// A missing key yields a null Json, which fails the same type checks as a wrong type, so absent
// and mistyped thresholds give the same error.
std::pair<Version, Version> _parse_lifecycle_versions(const Json& lifecycle_data) {
  if (!lifecycle_data.is_object()) throw LifecycleTypeError("Lifecycle response must be a JSON object.");
  auto member = [](const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
  };
  const Json eol = member(lifecycle_data, "end-of-life");
  const Json deprecated = member(lifecycle_data, "deprecated");
  if (!eol.is_object() || !deprecated.is_object())
    throw LifecycleTypeError("Lifecycle thresholds must both be JSON objects.");
  const Json eol_version = member(eol, "version");
  const Json deprecated_version = member(deprecated, "version");
  if (!eol_version.is_string() || !deprecated_version.is_string())
    throw LifecycleTypeError("Lifecycle threshold versions must both be strings.");
  Version end_of_life = platform::version::parse(eol_version.get<std::string>());
  Version deprecated_at = platform::version::parse(deprecated_version.get<std::string>());
  return {std::move(end_of_life), std::move(deprecated_at)};
}

// End-of-life is tested first, so a version at or below both thresholds gets only the red notice.
// With eol 1.2.0 and deprecated 1.4.0: 1.2.0 is red, 1.3.5 is yellow, 1.4.1 gets nothing.
std::optional<LifecycleNotice> _get_lifecycle_notice(const Version& current_version, const Version& eol_version,
                                                     const Version& deprecated_version) {
  if (current_version <= eol_version) return LifecycleNotice{std::string("\n") + EOL_DEACTIVATION_MESSAGE, "red"};
  if (current_version <= deprecated_version)
    return LifecycleNotice{"\nThis version of Zelpar has been deprecated. Please upgrade using /upgrade.", "yellow"};
  return std::nullopt;
}

// The three versions are optionals because they are set inside the try and used after it. Every
// catch returns, so the dereferences at the end run only after all three were set.
// LifecycleTypeError derives from std::runtime_error, so its handler must stay before the
// std::exception one.
Async<void> _check_version_lifecycle(Cuvlandre* cuvlandre, std::function<std::string()> installed_version) {
  auto log = module_log();
  log->debug("Checking the Zelpar version lifecycle.");
  std::optional<Version> current, eol, deprecated;
  try {
    try {
      current = platform::version::parse(installed_version());
    } catch (const PackageNotFoundError&) {
      log->debug("Could not determine current Zelpar version for lifecycle check.");
      co_return;
    }
    const Json data = co_await _fetch_version_lifecycle();
    auto [end_of_life, deprecated_at] = _parse_lifecycle_versions(data);
    eol = std::move(end_of_life);
    deprecated = std::move(deprecated_at);
  } catch (const http::HttpError& e) {
    log->warn("Unable to check Zelpar version lifecycle: {}", e.what());
    co_return;
  } catch (const platform::json::ParseError& e) {
    log->warn("Invalid Zelpar version lifecycle data: {}", e.what());
    co_return;
  } catch (const LifecycleTypeError& e) {
    log->warn("Invalid Zelpar version lifecycle data: {}", e.what());
    co_return;
  } catch (const platform::version::InvalidVersion& e) {
    log->warn("Invalid Zelpar version lifecycle data: {}", log_quote(e.what()));
    co_return;
  } catch (const std::exception&) {
    log_exception(*log, "Unexpected error checking Zelpar version lifecycle.");
    co_return;
  }
  // is_eol is written only after every fetch and parse step has succeeded; a null cuvlandre just
  // skips the flag.
  if (cuvlandre) cuvlandre->is_eol = *current <= *eol;
  if (auto notice = _get_lifecycle_notice(*current, *eol, *deprecated)) cout(notice->text, notice->style);
}

// The address of a reference is never null, so the session flag is always updated here.
Async<void> check_version_lifecycle(Cuvlandre& cuvlandre) {
  auto check = _check_version_lifecycle(&cuvlandre, installed_version);
  co_await std::move(check);
}

}  // namespace zelpar
