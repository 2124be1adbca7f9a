// A browser for the sign-in tests: started by Zelpar (through BROWSER) with the address of its
// local sign-in page, it plays the page's part. It fetches the page, takes the attempt's nonce
// from it, signs the test user in with the operator stand-in's password sign-in (found through
// the deployment file named by ZELPAR_DEPLOYMENT, which it inherits from Zelpar) and POSTs the
// credentials to "/callback" as the page would.
//
// Environment:
//   ZELPAR_FAKE_BROWSER_MODE  "post" (default); "never" (exit at once, posting nothing);
//                             "nonce-later" (first a POST without the nonce, then the real one);
//                             "bad-body" (a body that is not JSON); "fail" (exit 3 at once);
//                             "record" (append the address to the log as one line, exit 0)
//   ZELPAR_FAKE_BROWSER_USER  EMAIL:PASSWORD of the test user (default dev@example.com:dev-password)
//   ZELPAR_FAKE_BROWSER_LOG   a file to append one line per step to
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using Json = nlohmann::json;

std::string env(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void note(const std::string& line) {
  const std::string path = env("ZELPAR_FAKE_BROWSER_LOG");
  if (!path.empty()) std::ofstream(path, std::ios::app) << line << "\n";
}

// "http://host:port/prefix" → ("http://host:port", "/prefix").
std::pair<std::string, std::string> split_base(const std::string& url) {
  auto start = url.find("://");
  auto slash = url.find('/', start == std::string::npos ? 0 : start + 3);
  if (slash == std::string::npos) return {url, ""};
  return {url.substr(0, slash), url.substr(slash)};
}

int run(const std::string& page_url) {
  const std::string mode = env("ZELPAR_FAKE_BROWSER_MODE", "post");
  if (mode == "fail") return 3;
  if (mode == "record") {
    note(page_url);
    return 0;
  }
  if (mode == "never") {
    note("never");
    return 0;
  }

  // The page, and the nonce in it.
  auto [page_host, page_path] = split_base(page_url);
  httplib::Client page(page_host);
  page.set_connection_timeout(5);
  page.set_read_timeout(10);
  auto got = page.Get("/");
  if (!got || got->status != 200) {
    note("page failed");
    return 1;
  }
  const std::string marker = "const loginNonce = \"";
  auto at = got->body.find(marker);
  if (at == std::string::npos) {
    note("no nonce in the page");
    return 1;
  }
  const std::string nonce = got->body.substr(at + marker.size(), 64);

  // The test user's tokens from the stand-in.
  std::ifstream deployment_file(env("ZELPAR_DEPLOYMENT"));
  Json deployment = Json::parse(deployment_file, nullptr, false);
  if (deployment.is_discarded()) {
    note("no deployment");
    return 1;
  }
  const std::string user = env("ZELPAR_FAKE_BROWSER_USER", "dev@example.com:dev-password");
  const std::string email = user.substr(0, user.find(':'));
  const std::string password = user.substr(user.find(':') + 1);
  auto [id_host, id_prefix] = split_base(deployment.value("identity_base_url", ""));
  httplib::Client identity(id_host);
  Json credentials = {{"email", email}, {"password", password}, {"returnSecureToken", true}};
  const std::string key = deployment["firebase_web_config"].value("apiKey", "");
  auto signed_in = identity.Post(id_prefix + "/v1/accounts:signInWithPassword?key=" + key,
                                 credentials.dump(), "application/json");
  if (!signed_in || signed_in->status != 200) {
    note("password sign-in failed");
    return 1;
  }
  Json session = Json::parse(signed_in->body, nullptr, false);
  Json body = {{"user_id", session.value("localId", "")},
               {"email", session.value("email", "")},
               {"id_token", session.value("idToken", "")},
               {"refresh_token", session.value("refreshToken", "")}};

  httplib::Headers headers = {{"Origin", page_url}, {"X-Zelpar-Login-Nonce", nonce}};
  if (mode == "nonce-later") {
    httplib::Headers stranger = {{"Origin", page_url}};
    auto refused = page.Post("/callback", stranger, body.dump(), "application/json");
    note("without nonce " + std::to_string(refused ? refused->status : 0));
  }
  const std::string payload = mode == "bad-body" ? std::string("this is not json") : body.dump();
  auto posted = page.Post("/callback", headers, payload, "application/json");
  note("posted " + std::to_string(posted ? posted->status : 0));
  return posted && posted->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zelpar-fake-browser URL\n";
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    note(std::string("error: ") + e.what());
    return 1;
  }
}
