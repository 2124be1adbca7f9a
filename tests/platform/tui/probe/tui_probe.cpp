// A small application run on a pseudo-terminal by terminal_test.cpp: it shows "ready",
// crashes on "k", throws on "t" and exits on Ctrl+Q (the toolkit's default).
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/tui/tui.hpp"

namespace tui = platform::tui;

class Probe : public tui::App {
 public:
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    std::vector<std::unique_ptr<tui::Widget>> out;
    auto log = std::make_unique<tui::Log>("log");
    log->write(tui::Text("ready"));
    out.push_back(std::move(log));
    return out;
  }
  platform::Async<void> on_key(tui::KeyEvent& event) override {
    if (event.key == "k") std::raise(SIGSEGV);
    if (event.key == "t") throw std::runtime_error("boom");
    co_return;
  }
};

int main() {
  try {
    Probe app;
    app.run();
  } catch (const std::exception& e) {
    std::printf("caught: %s\n", e.what());
    std::fflush(stdout);
    return 3;
  }
  std::printf("exited normally\n");
  std::fflush(stdout);
  return 0;
}
