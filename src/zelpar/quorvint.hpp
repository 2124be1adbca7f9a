// The identity and cloud services' client settings of the operator's deployment: the sign-in
// page configuration QUORVINT and the constants taken from it. Every value comes from the
// deployment file (deployment.hpp) and is read afresh at each call, so a reloaded deployment
// takes effect at once; each call throws DeploymentError when the file is missing or bad.
//
// The names live in namespace zelpar::quorvint because this module's GA_MEASUREMENT_ID (the
// sign-in page's) is a different value from the environment constant zelpar::GA_MEASUREMENT_ID
// (the analytics events').
#pragma once

#include "zelpar/json.hpp"

#include <string>

namespace zelpar::quorvint {

// "apiKey", "authDomain", "projectId", "storageBucket", "messagingSenderId", "appId",
// "measurementId", in this order and nothing else.
Json QUORVINT();

std::string FIREBASE_API_KEY();
std::string FIREBASE_AUTH_DOMAIN();
std::string FIREBASE_PROJECT_ID();
std::string FIREBASE_STORAGE_BUCKET();
std::string FIREBASE_MESSAGING_SENDER_ID();
std::string FIREBASE_APP_ID();
std::string GA_MEASUREMENT_ID();
// The cloud functions' region; "us-central1" unless the deployment names another.
std::string FIREBASE_REGION();

}  // namespace zelpar::quorvint
