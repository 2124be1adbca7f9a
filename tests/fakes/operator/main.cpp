// The stand-in of the operator's services as a program, for trying Zelpar by hand:
//   zelpar-operator-stand-in [--port N] [--deployment FILE] [--script FILE]
//                            [--user EMAIL:PASSWORD]... [--balance-musd N]
// It serves on 127.0.0.1 until interrupted; --deployment writes the settings file that
// points Zelpar at it (use it as ZELPAR_DEPLOYMENT).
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
               "                                [--user EMAIL:PASSWORD]... [--balance-musd N]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  stand_in::Options options;
  int port = 0;
  std::string deployment, script;
  std::vector<std::pair<std::string, std::string>> users;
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
      else if (arg == "--user") {
        std::string v = value();
        auto colon = v.find(':');
        if (colon == std::string::npos) return usage();
        users.emplace_back(v.substr(0, colon), v.substr(colon + 1));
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
    for (const auto& [email, password] : users) server.add_user(email, password);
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
