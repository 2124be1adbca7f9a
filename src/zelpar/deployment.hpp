// The operator's deployment settings: addresses and keys of the services this program talks
// to. They live in a JSON file, never in the source:
//   - the file named by the environment variable ZELPAR_DEPLOYMENT, when that is set and not
//     empty (it replaces the installed file as a whole; no other file is tried);
//   - otherwise <prefix>/share/zelpar/deployment.json relative to the executable
//     (<prefix>/bin/zelpar), then deployment.json beside the executable (the build tree).
// The file is read on first use and kept; reload_deployment() reads it again (tests that
// point ZELPAR_DEPLOYMENT at a local stand-in). Readers take a snapshot (shared pointer), so a
// reload never pulls a value from under a reader; any thread may read.
//
// Errors: DeploymentError when no file is found, or the file cannot be read, is not a JSON
// object, or lacks a setting or gives one that is not a non-empty text. The message names the
// file and the setting.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelpar {

class DeploymentError : public ZelparError {
 public:
  using ZelparError::ZelparError;
};

struct Deployment {
  // The identity vendor's web configuration, the seven keys in this order: "apiKey",
  // "authDomain", "projectId", "storageBucket", "messagingSenderId", "appId",
  // "measurementId".
  Json firebase_web_config;
  std::string firebase_region;  // "us-central1" when the file gives none
  // Cloud-functions base address; "{region}" and "{project_id}" stand for the region and the
  // project identifier (see functions_base_url()).
  std::string functions_base_url;
  std::string identity_base_url;   // the identity service (password sign-in, look-ups, ...)
  std::string token_base_url;      // the identity service's token host (refresh)
  std::string firestore_base_url;  // the document database's REST host
  std::string relay_client_key;          // ENCRYPTED_AUTH_KEY
  std::string relay_public_key_b64;      // SEALED_BOX_SERVER_PUBLIC_KEY_B64
  std::string ga_measurement_id;         // GA_MEASUREMENT_ID of the analytics events
  std::string version_lifecycle_url;
  std::string readme_url;
  std::string terms_url;
  std::string guide_url;
  std::string package_index_url;

  std::filesystem::path source;  // the file these settings came from

  // functions_base_url with its placeholders filled in, no trailing slash.
  std::string functions_url() const;
};

inline constexpr char DEPLOYMENT_ENV_VAR[] = "ZELPAR_DEPLOYMENT";
inline constexpr char DEFAULT_FIREBASE_REGION[] = "us-central1";
// The keys of the web configuration, in their order.
inline constexpr const char* FIREBASE_WEB_CONFIG_KEYS[] = {
    "apiKey", "authDomain", "projectId", "storageBucket", "messagingSenderId", "appId",
    "measurementId"};

// The settings in force (loaded on first call). Throws DeploymentError.
std::shared_ptr<const Deployment> get_deployment();
// Reads the settings afresh (ZELPAR_DEPLOYMENT included) and puts them in force. Throws
// DeploymentError and keeps the previous settings when the new file is bad.
std::shared_ptr<const Deployment> reload_deployment();

// The files tried, in order, given the environment variable's value (empty: unset) and the
// executable's path.
std::vector<std::filesystem::path> deployment_candidates(const std::string& env_value,
                                                         const std::filesystem::path& exe);
// The search itself: the first candidate that exists (with a variable value, that one file
// whether or not it exists), parsed and checked. Throws DeploymentError.
Deployment find_deployment(const std::string& env_value, const std::filesystem::path& exe);
// Parses and checks one deployment file. Throws DeploymentError.
Deployment load_deployment_file(const std::filesystem::path& path);
// The running executable's path (from /proc/self/exe); empty when it cannot be told.
std::filesystem::path executable_path();

}  // namespace zelpar
