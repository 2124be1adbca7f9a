// The real terminal as a back end.
//
// What callers may rely on:
//  - start() saves the terminal's settings and switches to raw mode: no echo, no line
//    editing, no signals from keys (ISIG), no flow control (IXON), no CR-to-NL translation
//    (ICRNL), so every key, Ctrl+C/S/Q/Z/J included, reaches the program; then it enters the
//    alternate screen, hides the cursor, turns on bracketed paste, pushes the kitty keyboard
//    flags (disambiguate) and asks for xterm modifyOtherKeys. Mouse reporting stays off.
//  - stop() undoes all of it (exactly once; later calls do nothing). It also runs from an
//    atexit handler and, with async-signal-safe calls only (write, tcsetattr, fcntl), from
//    the handler of a crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), which runs on
//    an alternate signal stack (so a stack overflow restores too) and then lets the signal
//    take its default course.
//  - SIGTSTP restores the terminal as stop() does and stops the process; SIGCONT puts the
//    terminal back into the application's modes and repaints the whole screen (as a resize).
//  - SIGWINCH becomes a resize of the application; SIGTERM, SIGHUP, SIGINT and SIGQUIT close
//    it the normal way (a second one restores the terminal and ends the process at once).
//  - End of input (the terminal went away) closes the application.
#pragma once

#include <memory>
#include <string_view>

#include "platform/tui/app.hpp"

namespace platform::tui {

// The bytes written when taking the terminal over and when giving it back.
std::string_view terminal_enter_sequence();
std::string_view terminal_restore_sequence();

class TerminalBackend : public Backend {
 public:
  // Uses standard input and output when both are terminals, else /dev/tty; throws
  // std::runtime_error when there is no terminal.
  TerminalBackend();
  ~TerminalBackend() override;

  void start(App& app) override;
  void stop() override;
  Size size() const override;
  void write(std::string_view bytes) override;
  std::chrono::milliseconds frame_interval() const override { return std::chrono::milliseconds(16); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::tui
