/*
 * Loads the deployment settings from a JSON file, checks each required setting and keeps the
 * result as one shared snapshot for the whole process. find_deployment picks the file from
 * deployment_candidates, and load_deployment_file parses it strictly and copies each setting into
 * a Deployment. Every failure becomes a DeploymentError that names the file. get_deployment loads
 * once under g_load_mutex and afterwards returns the stored pointer without locking.
 * reload_deployment swaps in a new pointer only after a load succeeds, so a reader holding the old
 * pointer keeps a whole, unchanged object.
 */
#include "zelpar/deployment.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace zelpar {

namespace fs = std::filesystem;

namespace {

// Serialises loads so that two first callers do not both read the file; the atomic pointer lets
// readers skip the lock once a snapshot is stored.
std::mutex g_load_mutex;
std::atomic<std::shared_ptr<const Deployment>> g_current;

// Each search restarts just after the inserted text, so a replacement that itself contains `from`
// is not replaced again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

[[noreturn]] void fail(const fs::path& path, const std::string& what) {
  throw DeploymentError("Deployment settings " + path.string() + ": " + what);
}

// `where` prefixes the key in messages, e.g. "firebase_web_config.apiKey"; a present key holding a
// number, null or empty text fails just as a missing one does.
std::string required_text(const Json& object, const char* key, const fs::path& path,
                          const std::string& where = {}) {
  auto it = object.find(key);
  if (it == object.end()) fail(path, "missing setting \"" + where + key + "\".");
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    fail(path, "setting \"" + where + key + "\" must be a non-empty text.");
  }
  return it->get<std::string>();
}

std::string read_whole(const fs::path& path) {
  std::error_code ec;
  // A folder gets its own message instead of the generic read failure; with the error_code form, a
  // path whose status cannot be read falls through to the open test.
  if (fs::is_directory(path, ec)) fail(path, "is a folder, not a file.");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot be read.");
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) fail(path, "cannot be read.");
  return out.str();
}

// An unset variable and an empty one both become the empty string, which deployment_candidates
// treats as unset.
std::shared_ptr<const Deployment> load_from_environment() {
  const char* env = std::getenv(DEPLOYMENT_ENV_VAR);
  return std::make_shared<const Deployment>(find_deployment(env ? env : "", executable_path()));
}

}  // namespace

// Example: base "A/{region}/{project_id}//" with region "r" and projectId "p" gives "A/r/p"; a web
// config without projectId fills in an empty project.
std::string Deployment::functions_url() const {
  std::string project = firebase_web_config.value("projectId", "");
  std::string url = replace_all(functions_base_url, "{region}", firebase_region);
  url = replace_all(std::move(url), "{project_id}", project);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::vector<fs::path> deployment_candidates(const std::string& env_value, const fs::path& exe) {
  if (!env_value.empty()) return {fs::path(env_value)};
  std::vector<fs::path> out;
  // An empty exe path (executable_path could not tell) yields no candidates, and find_deployment
  // then reports that it looked for nothing.
  if (!exe.empty()) {
    const fs::path dir = exe.parent_path();
    // lexically_normal folds "bin/.." away, so the path reads as <prefix>/share/... in messages.
    out.push_back((dir / ".." / "share" / "zelpar" / "deployment.json").lexically_normal());
    out.push_back(dir / "deployment.json");
  }
  return out;
}

Deployment find_deployment(const std::string& env_value, const fs::path& exe) {
  const auto candidates = deployment_candidates(env_value, exe);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The variable names the one file to use: a missing file is an error, not a fall-back.
    if (!env_value.empty() || fs::exists(candidate, ec)) return load_deployment_file(candidate);
  }
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c.string();
  throw DeploymentError("No deployment settings found (looked for " +
                        (tried.empty() ? std::string("nothing") : tried) + "). Set " +
                        DEPLOYMENT_ENV_VAR + " to the deployment file.");
}

Deployment load_deployment_file(const fs::path& path) {
  std::error_code ec;
  // exists with an error_code is false when the status cannot be read, so that case is also
  // reported as not found.
  if (!fs::exists(path, ec)) fail(path, "file not found.");
  const std::string text = read_whole(path);
  Json doc;
  try {
    doc = platform::json::parse_strict(text);
  } catch (const platform::json::ParseError& e) {
    fail(path, std::string("not valid JSON (") + e.what() + ").");
  }
  if (!doc.is_object()) fail(path, "must hold a JSON object.");

  Deployment d;
  d.source = path;
  auto web = doc.find("firebase_web_config");
  if (web == doc.end()) fail(path, "missing setting \"firebase_web_config\".");
  if (!web->is_object()) fail(path, "setting \"firebase_web_config\" must be an object.");
  // Rebuilt in the fixed key order, whatever order the file uses; extra keys are dropped so
  // the sign-in page gets exactly the seven.
  d.firebase_web_config = Json::object();
  for (const char* key : FIREBASE_WEB_CONFIG_KEYS) {
    d.firebase_web_config[key] = required_text(*web, key, path, "firebase_web_config.");
  }
  // Only firebase_region may be absent; when present, it must still be non-empty text.
  d.firebase_region = doc.contains("firebase_region")
                          ? required_text(doc, "firebase_region", path)
                          : std::string(DEFAULT_FIREBASE_REGION);
  d.functions_base_url = required_text(doc, "functions_base_url", path);
  d.identity_base_url = required_text(doc, "identity_base_url", path);
  d.token_base_url = required_text(doc, "token_base_url", path);
  d.firestore_base_url = required_text(doc, "firestore_base_url", path);
  d.relay_client_key = required_text(doc, "relay_client_key", path);
  d.relay_public_key_b64 = required_text(doc, "relay_public_key_b64", path);
  d.ga_measurement_id = required_text(doc, "ga_measurement_id", path);
  d.version_lifecycle_url = required_text(doc, "version_lifecycle_url", path);
  d.readme_url = required_text(doc, "readme_url", path);
  d.terms_url = required_text(doc, "terms_url", path);
  d.guide_url = required_text(doc, "guide_url", path);
  d.package_index_url = required_text(doc, "package_index_url", path);
  return d;
}

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Double-checked: the second load under the lock sees a snapshot that another thread stored while
// this one waited, so the file is read once. If the load throws, nothing is stored and the next
// call tries again.
std::shared_ptr<const Deployment> get_deployment() {
  if (auto d = g_current.load()) return d;
  std::lock_guard lock(g_load_mutex);
  if (auto d = g_current.load()) return d;
  auto d = load_from_environment();
  g_current.store(d);
  return d;
}

// The store happens only after the load returns, so a throwing load leaves the previous snapshot
// in force.
std::shared_ptr<const Deployment> reload_deployment() {
  std::lock_guard lock(g_load_mutex);
  auto d = load_from_environment();
  g_current.store(d);
  return d;
}

}  // namespace zelpar
