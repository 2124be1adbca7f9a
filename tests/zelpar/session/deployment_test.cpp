/*
 * Tests the deployment settings file. It covers the shipped copy's fields and their forms, where
 * the program looks for the file, and how an environment variable replaces that search. It also
 * covers how quorvint builds its page configuration from the loaded settings and how malformed
 * files are refused. reload_deployment replaces the settings that getters such as
 * ENCRYPTED_AUTH_KEY and the quorvint functions read. A failed reload leaves the last good
 * settings in force, so the fixture reloads on teardown to restore the file beside the test
 * program.
 */
#include "zelpar/deployment.hpp"

#include "zelpar/env.hpp"
#include "zelpar/quorvint.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace zelpar;
namespace fs = std::filesystem;

namespace {

// ZELPAR_SOURCE_DIR comes from the build, so these tests read the source tree's copy.
const fs::path SHIPPED = fs::path(ZELPAR_SOURCE_DIR) / "data" / "deployment.json";

// Parses the file afresh on each call, so callers may edit the result.
Json shipped_json() {
  std::ifstream in(SHIPPED);
  return Json::parse(in);
}

using test_support::write_file;

class DeploymentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::fresh_test_dir("zelpar-deploy");
  }
  // The variable is cleared before the reload, so the reload goes back to the default search.
  void TearDown() override {
    ::unsetenv(DEPLOYMENT_ENV_VAR);
    reload_deployment();  // back to the file beside the test program
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Returns the DeploymentError message, or "(no error)". Any other exception escapes and fails the
// test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const DeploymentError& e) {
    return e.what();
  }
  return "(no error)";
}

// Unlike std::all_of, an empty string gives false, so an empty field fails these checks.
bool all_of(const std::string& s, const std::function<bool(unsigned char)>& pred) {
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return !s.empty();
}

}  // namespace

TEST(Deployment, ShippedFileHasTheFormsTheServicesExpect) {
  const Deployment d = load_deployment_file(SHIPPED);
  const Json& w = d.firebase_web_config;
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the check covers the file's key order as well as the
  // key set.
  for (auto it = w.begin(); it != w.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"apiKey", "authDomain", "projectId",
                                            "storageBucket", "messagingSenderId", "appId",
                                            "measurementId"}));
  // Only lengths, prefixes and character kinds are checked, never the values themselves.
  const std::string api_key = w["apiKey"];
  EXPECT_EQ(api_key.size(), 39u);
  // A placeholder the browser sign-in refuses, never a live key.
  EXPECT_NE(api_key.find("YOUR_API_KEY"), std::string::npos);
  const std::string project = w["projectId"];
  EXPECT_EQ(project.size(), 12u);
  EXPECT_EQ(std::count(project.begin(), project.end(), '-'), 1);
  // rfind with position 0 tests a prefix: authDomain must start with the project id.
  EXPECT_EQ(w["authDomain"].get<std::string>().rfind(project, 0), 0u);
  EXPECT_EQ(w["authDomain"].get<std::string>().size(), 28u);
  EXPECT_EQ(w["storageBucket"].get<std::string>().size(), 32u);
  EXPECT_TRUE(all_of(w["messagingSenderId"], [](unsigned char c) { return std::isdigit(c); }));
  EXPECT_EQ(w["messagingSenderId"].get<std::string>().size(), 12u);
  EXPECT_EQ(w["appId"].get<std::string>().size(), 41u);
  // The web config's measurementId and the top-level ga_measurement_id must both start with G- and
  // be 12 characters long.
  for (const std::string& id : {w["measurementId"].get<std::string>(), d.ga_measurement_id}) {
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.rfind("G-", 0), 0u);
  }
  EXPECT_EQ(d.firebase_region, "us-central1");
  EXPECT_EQ(d.relay_client_key.size(), 248u);
  // Every byte must be printable ASCII from 0x21 to 0x7e, so the key holds no spaces or line
  // breaks.
  EXPECT_TRUE(all_of(d.relay_client_key, [](unsigned char c) { return c >= 0x21 && c < 0x7f; }));
  EXPECT_EQ(d.relay_public_key_b64.size(), 44u);
  EXPECT_EQ(d.relay_public_key_b64.back(), '=');
  EXPECT_EQ(d.functions_url(), "https://us-central1-" + project + ".cloudfunctions.net");
  // The last 23 characters must be the file name with its leading slash.
  EXPECT_EQ(d.version_lifecycle_url.substr(d.version_lifecycle_url.size() - 23),
            "/version_lifecycle.json");
  for (const std::string* url : {&d.identity_base_url, &d.token_base_url, &d.firestore_base_url,
                                 &d.readme_url, &d.terms_url, &d.guide_url,
                                 &d.package_index_url}) {
    EXPECT_EQ(url->rfind("https://", 0), 0u) << *url;
  }
}

TEST_F(DeploymentFiles, FoundBesideTheBuiltProgram) {
  // The build copies the shipped file beside the executables, this test's included.
  ::unsetenv(DEPLOYMENT_ENV_VAR);
  auto d = reload_deployment();
  // The file found is the deployment.json in the folder of executable_path(), the running test
  // program.
  EXPECT_EQ(d->source, executable_path().parent_path() / "deployment.json");
  EXPECT_EQ(d->firebase_web_config, shipped_json()["firebase_web_config"]);
  EXPECT_EQ(ENCRYPTED_AUTH_KEY(), shipped_json()["relay_client_key"]);
}

TEST_F(DeploymentFiles, SearchOrderInstalledThenBesideTheProgram) {
  const std::string text = shipped_json().dump();
  const fs::path exe = dir_ / "prefix" / "bin" / "zelpar";
  const fs::path installed = dir_ / "prefix" / "share" / "zelpar" / "deployment.json";
  const fs::path beside = dir_ / "prefix" / "bin" / "deployment.json";

  // With no named file there are two candidates: share/zelpar under the prefix above bin, then the
  // program's own folder. A named file is the only candidate, so there is no fall-back.
  EXPECT_EQ(deployment_candidates("", exe), (std::vector<fs::path>{installed, beside}));
  EXPECT_EQ(deployment_candidates("/x/d.json", exe), (std::vector<fs::path>{"/x/d.json"}));

  // With neither file present, the error lists where it looked and names the variable to set.
  const std::string none = error_of([&] { find_deployment("", exe); });
  EXPECT_NE(none.find("No deployment settings found"), std::string::npos) << none;
  EXPECT_NE(none.find(installed.string()), std::string::npos) << none;
  EXPECT_NE(none.find("ZELPAR_DEPLOYMENT"), std::string::npos) << none;

  write_file(beside, text);
  EXPECT_EQ(find_deployment("", exe).source, beside);
  // Once both exist, the installed copy wins, so it is tried first.
  write_file(installed, text);
  EXPECT_EQ(find_deployment("", exe).source, installed);
}

TEST_F(DeploymentFiles, VariableReplacesTheInstalledFileAsAWhole) {
  Json mine = shipped_json();
  mine["firebase_web_config"]["apiKey"] = "local-test-key";
  mine["firebase_web_config"]["projectId"] = "demo-project";
  // The functions_url check below shows both braces filled in and the trailing slash dropped.
  mine["functions_base_url"] = "http://127.0.0.1:9/{project_id}/{region}/";
  mine.erase("firebase_region");
  const fs::path file = dir_ / "stand-in.json";
  write_file(file, mine.dump(2));

  ::setenv(DEPLOYMENT_ENV_VAR, file.c_str(), 1);
  auto d = reload_deployment();
  EXPECT_EQ(d->source, file);
  EXPECT_EQ(quorvint::FIREBASE_API_KEY(), "local-test-key");
  // The key getter and the page config read the same loaded settings.
  EXPECT_EQ(quorvint::FIREBASE_API_KEY(), quorvint::QUORVINT()["apiKey"]);
  EXPECT_EQ(quorvint::FIREBASE_PROJECT_ID(), quorvint::QUORVINT()["projectId"]);
  EXPECT_EQ(quorvint::FIREBASE_REGION(), "us-central1");  // the default
  EXPECT_EQ(d->functions_url(), "http://127.0.0.1:9/demo-project/us-central1");

  // A named file that does not exist is an error, not a fall-back to the installed one.
  ::setenv(DEPLOYMENT_ENV_VAR, (dir_ / "missing.json").c_str(), 1);
  const std::string missing = error_of([] { reload_deployment(); });
  EXPECT_NE(missing.find("missing.json"), std::string::npos) << missing;
  EXPECT_NE(missing.find("file not found"), std::string::npos) << missing;
  // The settings in force stay those of the last good file.
  EXPECT_EQ(quorvint::FIREBASE_API_KEY(), "local-test-key");
}

TEST_F(DeploymentFiles, QuorvintKeepsItsKeyOrderWhateverTheFileOrder) {
  Json mine = shipped_json();
  // Rebuilt with measurementId first, keys in another order, and an unknown key added.
  Json web = Json::object();
  web["measurementId"] = "G-AAAAAAAAAA";
  for (const char* key : {"appId", "apiKey", "projectId", "authDomain", "storageBucket",
                          "messagingSenderId"}) {
    web[key] = mine["firebase_web_config"][key];
  }
  web["extra"] = "dropped";
  mine["firebase_web_config"] = web;
  const fs::path file = dir_ / "d.json";
  write_file(file, mine.dump());
  ::setenv(DEPLOYMENT_ENV_VAR, file.c_str(), 1);
  reload_deployment();
  const std::string page_config = quorvint::QUORVINT().dump();
  // apiKey right after the opening brace shows QUORVINT sets its own key order, and the unknown
  // key is left out.
  EXPECT_EQ(page_config.find("\"apiKey\""), 1u) << page_config;
  EXPECT_EQ(page_config.find("extra"), std::string::npos);
  EXPECT_LT(page_config.find("\"appId\""), page_config.find("\"measurementId\""));
  EXPECT_EQ(quorvint::GA_MEASUREMENT_ID(), "G-AAAAAAAAAA");
  // The analytics events' identifier is the environment's own, not the page's.
  EXPECT_EQ(GA_MEASUREMENT_ID(), mine["ga_measurement_id"]);
}

TEST_F(DeploymentFiles, MalformedFilesAreRefusedWithTheirReason) {
  const Json good = shipped_json();
  // Each helper copies the good settings and changes one key, so every case has exactly one fault.
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j.dump();
  };
  auto with = [&](const char* key, const Json& value) {
    Json j = good;
    j[key] = value;
    return j.dump();
  };
  auto web_without = [&](const char* key) {
    Json j = good;
    j["firebase_web_config"].erase(key);
    return j.dump();
  };
  struct Case {
    std::string content;
    std::string reason;
  };
  // Reasons are matched as substrings, and a nested key is named by a dotted path. An array or a
  // string parses but is not an object, and null, a number or empty text is refused for a text
  // setting.
  const std::vector<Case> cases = {
      {"", "not valid JSON"},
      {"{\"readme_url\": ", "not valid JSON"},
      {"[1, 2]", "must hold a JSON object"},
      {"\"text\"", "must hold a JSON object"},
      {without("relay_client_key"), "missing setting \"relay_client_key\""},
      {without("firebase_web_config"), "missing setting \"firebase_web_config\""},
      {web_without("apiKey"), "missing setting \"firebase_web_config.apiKey\""},
      {with("firebase_web_config", "x"), "\"firebase_web_config\" must be an object"},
      {with("readme_url", 5), "\"readme_url\" must be a non-empty text"},
      {with("guide_url", ""), "\"guide_url\" must be a non-empty text"},
      {with("firebase_region", nullptr), "\"firebase_region\" must be a non-empty text"},
  };
  const fs::path file = dir_ / "bad.json";
  for (const Case& c : cases) {
    write_file(file, c.content);
    const std::string err = error_of([&] { load_deployment_file(file); });
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.content.substr(0, 40) << ": " << err;
    EXPECT_NE(err.find(file.string()), std::string::npos) << err;
  }
  // A folder gets its own reason rather than a parse error.
  const std::string folder = error_of([&] { load_deployment_file(dir_); });
  EXPECT_NE(folder.find("is a folder"), std::string::npos) << folder;
}
