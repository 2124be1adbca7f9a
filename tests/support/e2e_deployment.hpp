// A deployment file for end-to-end runs of the zelpar executable: every service address is a
// closed loopback port, so nothing leaves the machine and every call fails fast. Plain text, no
// dependencies.
#pragma once

namespace test_support {

inline constexpr char CLOSED_PORT_DEPLOYMENT[] = R"({
  "firebase_web_config": {
    "apiKey": "test-api-key",
    "authDomain": "127.0.0.1",
    "projectId": "zelpar-test",
    "storageBucket": "zelpar-test.example",
    "messagingSenderId": "000000000000",
    "appId": "1:000000000000:web:0000",
    "measurementId": "G-TEST000000"
  },
  "firebase_region": "us-central1",
  "functions_base_url": "http://127.0.0.1:9/functions",
  "identity_base_url": "http://127.0.0.1:9/identity",
  "token_base_url": "http://127.0.0.1:9/token",
  "firestore_base_url": "http://127.0.0.1:9/firestore",
  "relay_client_key": "test-client-key",
  "relay_public_key_b64": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
  "ga_measurement_id": "G-TEST000000",
  "version_lifecycle_url": "http://127.0.0.1:9/version_lifecycle.json",
  "readme_url": "http://127.0.0.1:9/README.md",
  "terms_url": "http://127.0.0.1:9/terms",
  "guide_url": "http://127.0.0.1:9/guide",
  "package_index_url": "http://127.0.0.1:9/pypi/zelpar/json"
})";

}  // namespace test_support
