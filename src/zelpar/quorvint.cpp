/*
 * Reads the deployment's sign-in web settings and function region through get_deployment on every
 * call. Each getter picks one key of firebase_web_config.
 */
#include "zelpar/quorvint.hpp"

#include "zelpar/deployment.hpp"

namespace zelpar::quorvint {

namespace {
std::string web_value(const char* key) {
  // at() throws when the key is missing, and get<std::string> throws when the value is not text.
  return get_deployment()->firebase_web_config.at(key).get<std::string>();
}
}  // namespace

Json QUORVINT() { return get_deployment()->firebase_web_config; }

std::string FIREBASE_API_KEY() { return web_value("apiKey"); }
std::string FIREBASE_AUTH_DOMAIN() { return web_value("authDomain"); }
std::string FIREBASE_PROJECT_ID() { return web_value("projectId"); }
std::string FIREBASE_STORAGE_BUCKET() { return web_value("storageBucket"); }
std::string FIREBASE_MESSAGING_SENDER_ID() { return web_value("messagingSenderId"); }
std::string FIREBASE_APP_ID() { return web_value("appId"); }
std::string GA_MEASUREMENT_ID() { return web_value("measurementId"); }
std::string FIREBASE_REGION() { return get_deployment()->firebase_region; }

}  // namespace zelpar::quorvint
