// A small application run on a pseudo-terminal by terminal_test.cpp: it shows "ready",
// crashes on "k", overflows its stack on "o", throws on "t", writes each other key it gets
// into its log, and exits on Ctrl+Q (the toolkit's default).
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/tui/tui.hpp"

namespace tui = platform::tui;

// Recursion the compiler cannot turn into a loop: each frame keeps a buffer alive.
volatile bool g_never = false;
int overflow(int depth) {
  if (g_never) return 0;
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return overflow(depth + 1) + frame[0];
}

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
    if (event.key == "o") std::printf("%d", overflow(0));
    if (event.character) query_one<tui::Log>("#log").write(tui::Text("key " + *event.character));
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
