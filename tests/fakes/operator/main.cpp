// The stand-in of the operator's services as a program, for trying Zelpar by hand:
//   zelpar-operator-stand-in [--port N] [--deployment FILE] [--script FILE]
//                            [--user EMAIL:PASSWORD[:REFRESH_TOKEN]]... [--balance-musd N]
//                            [--token-delay-ms N] [--card]
// It serves on 127.0.0.1 until interrupted; --deployment writes the settings file that
// points Zelpar at it (use it as ZELPAR_DEPLOYMENT); --script FILE gives model replies,
// overrides and text documents (the readme, …) in the form stand_in.hpp describes. --card
// gives each --user a billing document with a saved card and the --balance-musd balance
// before anyone signs in.
#include "stand_in.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::cerr << "usage: zelpar-operator-stand-in [--port N] [--deployment FILE] [--script FILE]\n"
               "                                [--user EMAIL:PASSWORD[:REFRESH_TOKEN]]...\n"
               "                                [--balance-musd N] [--token-delay-ms N] [--card]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  stand_in::Options options;
  int port = 0;
  std::string deployment, script;
  bool card = false;
  struct UserArg {
    std::string email, password, refresh_token;
  };
  std::vector<UserArg> users;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--port") port = std::stoi(value());
      else if (arg == "--deployment") deployment = value();
      else if (arg == "--script") script = value();
      else if (arg == "--balance-musd") options.initial_balance_musd = std::stoll(value());
      else if (arg == "--token-delay-ms") options.token_delay_ms = std::stoi(value());
      else if (arg == "--card") card = true;
      else if (arg == "--user") {
        std::string v = value();
        auto colon = v.find(':');
        if (colon == std::string::npos) return usage();
        std::string rest = v.substr(colon + 1);
        auto second = rest.find(':');
        UserArg u{v.substr(0, colon), rest.substr(0, second), ""};
        if (second != std::string::npos) u.refresh_token = rest.substr(second + 1);
        users.push_back(std::move(u));
      } else if (arg == "--help" || arg == "-h") {
        usage();
        return 0;
      } else {
        return usage();
      }
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return usage();
    }
  }

  try {
    stand_in::OperatorStandIn server(options);
    for (const auto& u : users) {
      std::string uid = server.add_user(u.email, u.password);
      if (!u.refresh_token.empty()) server.add_refresh_token(uid, u.refresh_token);
      if (card) {
        const long long musd = options.initial_balance_musd;
        server.put_document("billing/" + uid,
                            {{"user_id", {{"stringValue", uid}}},
                             {"email", {{"stringValue", u.email}}},
                             {"balance", {{"doubleValue", static_cast<double>(musd) / 1e6}}},
                             {"balance_musd", {{"integerValue", std::to_string(musd)}}},
                             {"stripe_customer_id", {{"stringValue", "cus_stand_in"}}},
                             {"stripe_payment_method_id", {{"stringValue", "pm_stand_in"}}}});
      }
    }
    if (!script.empty()) server.load_script_file(script);
    server.start(port);
    if (!deployment.empty()) server.write_deployment(deployment);
    std::cout << "operator stand-in listening on " << server.base_url() << std::endl;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_stop) pause();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "stand-in: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
