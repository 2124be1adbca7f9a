/*
 * Takes over a terminal for the application and gives it back. The constructor picks the
 * descriptors. start() saves the terminal's settings into the file-level g_saved, switches to raw
 * mode, writes the enter sequence and arms asio waits on runtime::loop() for input, window size,
 * termination and job-control signals. Each handler re-arms itself after running, and returns
 * early once stop() has cleared started or the Impl behind its weak alive token is gone.
 * restore_terminal is the one undo path shared by stop(), the atexit hook, the crash handler, a
 * second termination signal and SIGTSTP; g_saved is process-wide, so only one backend may hold the
 * terminal at a time.
 */
#include "platform/tui/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace platform::tui {
namespace {

constexpr char ENTER[] =
    "\x1b[?1049h"   // alternate screen
    "\x1b[?25l"     // hide the cursor: widgets draw their own
    "\x1b[?2004h"   // bracketed paste
    "\x1b[>1u"      // kitty keyboard protocol: disambiguate escape codes
    "\x1b[>4;1m";   // xterm modifyOtherKeys, mode 1

constexpr char RESTORE[] =
    "\x1b[?2026l"   // end a synchronised update cut short
    "\x1b]8;;\x1b\\"  // close a hyperlink
    "\x1b[0m"
    "\x1b[<u"       // pop the kitty keyboard flags
    "\x1b[>4m"      // modifyOtherKeys back to the terminal's own setting
    "\x1b[?2004l"
    "\x1b[?25h"
    "\x1b[?1049l";

// What the signal and exit handlers need, kept where they can reach it without locks.
struct Saved {
  // True while the terminal is in the application's modes; restore_terminal and resume flip it
  // with exchange, so each hand-back and each re-entry is done once per switch.
  std::atomic<bool> active{false};
  int in_fd = -1;
  int out_fd = -1;
  // The settings and file status flags that start() found, written back on every restore.
  termios termios_in{};
  int in_flags = 0;
  int out_flags = 0;
};
Saved g_saved;

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The handlers that were in place before start(), at the same index as CRASH_SIGNALS; stop()
// reinstates them.
struct sigaction g_previous[sizeof(CRASH_SIGNALS) / sizeof(int)];

// Async-signal-safe: write, tcsetattr and fcntl only.
void restore_terminal() {
  // Reading and clearing in one step means a crash during stop(), or the atexit hook after stop(),
  // finds false and writes nothing twice.
  if (!g_saved.active.exchange(false)) return;
  const char* p = RESTORE;
  // sizeof counts the literal's terminating NUL, which is not sent.
  std::size_t left = sizeof(RESTORE) - 1;
  while (left > 0) {
    ssize_t n = ::write(g_saved.out_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor may be non-blocking: wait up to 100 ms for room, then try again.
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{g_saved.out_fd, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    // A zero-byte write or any other error abandons the sequence, but the settings and flags below
    // are still restored.
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::tcsetattr(g_saved.in_fd, TCSANOW, &g_saved.termios_in);
  ::fcntl(g_saved.in_fd, F_SETFL, g_saved.in_flags);
  // When both ends are the same /dev/tty descriptor, the line above already restored its flags.
  if (g_saved.out_fd != g_saved.in_fd) ::fcntl(g_saved.out_fd, F_SETFL, g_saved.out_flags);
}

extern "C" void crash_handler(int sig) {
  restore_terminal();
  // SA_RESETHAND put the default action back; the signal is delivered again on return
  // (faults re-fault, raise() covers the rest).
  ::raise(sig);
}

extern "C" void at_exit_restore() { restore_terminal(); }

// The crash handler's own stack: a stack overflow leaves none to run it on.
void install_alternate_signal_stack() {
  // Set only when sigaltstack succeeds, so a failed install is tried again on the next start();
  // the buffer is allocated once and kept for the life of the process.
  static bool installed = false;
  if (installed) return;
  static constexpr std::size_t SIZE = 64 * 1024;
  static char* memory = new char[SIZE];
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = SIZE;
  ss.ss_flags = 0;
  installed = ::sigaltstack(&ss, nullptr) == 0;
}

}  // namespace

// Both lengths exclude the literal's terminating NUL.
std::string_view terminal_enter_sequence() { return {ENTER, sizeof(ENTER) - 1}; }
std::string_view terminal_restore_sequence() { return {RESTORE, sizeof(RESTORE) - 1}; }

struct TerminalBackend::Impl {
  int in_fd = -1;
  int out_fd = -1;
  // True when the constructor opened /dev/tty itself; only then does the destructor close the
  // descriptor.
  bool own_fd = false;
  bool started = false;
  App* app = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> input;
  std::unique_ptr<boost::asio::signal_set> winch;
  std::unique_ptr<boost::asio::signal_set> terminate;
  std::unique_ptr<boost::asio::signal_set> job_control;
  termios raw{};
  // Handlers capture `this` raw plus a weak_ptr to this token; once the Impl is destroyed the
  // token expires and a late completion returns before touching `this`.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Termination signals seen since start(); the second one ends the process.
  int terminate_count = 0;

  // Waits for readability only and reads with ::read on in_fd itself (the asio descriptor wraps a
  // dup). More than 0 bytes go to the app; 0 bytes or an error other than EAGAIN/EINTR means end
  // of input and stops the loop; EAGAIN/EINTR just re-arm.
  void arm_read() {
    std::weak_ptr<bool> weak = alive;
    input->async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [this, weak](const boost::system::error_code& ec) {
                        if (ec || weak.expired() || !started) return;
                        char buf[65536];
                        ssize_t n = ::read(in_fd, buf, sizeof buf);
                        if (n > 0) {
                          app->feed_input(std::string_view(buf, static_cast<std::size_t>(n)));
                        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                          app->exit();  // the terminal is gone
                          return;
                        }
                        arm_read();
                      });
  }

  void arm_winch() {
    std::weak_ptr<bool> weak = alive;
    winch->async_wait([this, weak](const boost::system::error_code& ec, int) {
      if (ec || weak.expired() || !started) return;
      app->feed_resize(query_size());
      arm_winch();
    });
  }

  void arm_terminate() {
    std::weak_ptr<bool> weak = alive;
    terminate->async_wait([this, weak](const boost::system::error_code& ec, int sig) {
      if (ec || weak.expired() || !started) return;
      // The first signal asks the app to quit normally and keeps listening. The second skips the
      // clean shutdown: _Exit runs no atexit handlers, so the terminal is restored here, and the
      // status is 128 plus the signal, e.g. 130 for SIGINT.
      if (++terminate_count > 1) {
        restore_terminal();
        std::_Exit(128 + sig);
      }
      app->exit();
      arm_terminate();
    });
  }

  // SIGTSTP (kill -TSTP, a job-control shell): give the terminal back as a quit does, then
  // stop. SIGCONT: take it over again and draw everything anew, since the shell owned the
  // screen meanwhile. Ctrl+Z itself stays a key: raw mode sends no signal for it.
  void arm_job_control() {
    std::weak_ptr<bool> weak = alive;
    job_control->async_wait([this, weak](const boost::system::error_code& ec, int sig) {
      if (ec || weak.expired() || !started) return;
      // A SIGCONT without a preceding SIGTSTP also reaches resume(), which then only reapplies raw
      // mode and repaints.
      if (sig == SIGTSTP) {
        restore_terminal();
        ::kill(::getpid(), SIGSTOP);  // returns once continued
      }
      resume();
      arm_job_control();
    });
  }

  void resume() {
    ::tcsetattr(in_fd, TCSANOW, &raw);
    // The enter sequence is written only if restore_terminal had cleared the flag, so a terminal
    // still in the application's modes does not get it twice.
    if (!g_saved.active.exchange(true)) {
      const std::string_view enter = terminal_enter_sequence();
      write_all(enter);
    }
    app->feed_resize(query_size());  // a full repaint at the size the terminal has now
  }

  // Waits up to a second for room on EAGAIN; a zero-byte write or a hard error drops the rest
  // silently.
  void write_all(std::string_view bytes) const {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(out_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd pfd{out_fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  Size query_size() const {
    winsize ws{};
    // A failed query or a reported zero size falls back to 80 columns by 24 rows.
    if (::ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return {ws.ws_col, ws.ws_row};
    }
    return {80, 24};
  }
};

TerminalBackend::TerminalBackend() : impl_(std::make_unique<Impl>()) {
  // Both must be terminals. Otherwise /dev/tty is opened: O_NOCTTY keeps it from becoming the
  // controlling terminal, and O_CLOEXEC keeps child processes from inheriting it.
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    impl_->in_fd = STDIN_FILENO;
    impl_->out_fd = STDOUT_FILENO;
  } else {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("no terminal to run the application on");
    impl_->in_fd = impl_->out_fd = fd;
    impl_->own_fd = true;
  }
}

TerminalBackend::~TerminalBackend() {
  // Restores the terminal before its descriptor is closed.
  stop();
  if (impl_->own_fd) ::close(impl_->in_fd);
}

void TerminalBackend::start(App& app) {
  if (impl_->started) return;
  // g_saved is process-wide; a second take-over would overwrite the first one's saved settings.
  if (g_saved.active) throw std::logic_error("the terminal is already taken over");
  Impl& m = *impl_;
  m.app = &app;
  termios saved{};
  if (::tcgetattr(m.in_fd, &saved) != 0) throw std::runtime_error("cannot read the terminal's settings");
  g_saved.in_fd = m.in_fd;
  g_saved.out_fd = m.out_fd;
  g_saved.termios_in = saved;
  g_saved.in_flags = ::fcntl(m.in_fd, F_GETFL);
  g_saved.out_flags = ::fcntl(m.out_fd, F_GETFL);

  // Registered once per process; after stop() the hook finds active false and does nothing.
  static bool at_exit_registered = false;
  if (!at_exit_registered) {
    std::atexit(at_exit_restore);
    at_exit_registered = true;
  }
  install_alternate_signal_stack();
  for (std::size_t i = 0; i < std::size(CRASH_SIGNALS); ++i) {
    struct sigaction sa {};
    sa.sa_handler = crash_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND lets each handler run only once; SA_ONSTACK runs it on the alternate stack
    // installed above.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    ::sigaction(CRASH_SIGNALS[i], &sa, &g_previous[i]);
  }

  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // read returns as soon as one byte is there, with no inter-byte timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  m.raw = raw;
  // Set before the mode change, so a crash from here on still restores the terminal.
  g_saved.active = true;
  ::tcsetattr(m.in_fd, TCSANOW, &raw);
  m.started = true;
  write(terminal_enter_sequence());

  auto& io = runtime::loop();
  // A dup, so closing the asio descriptor in stop() leaves in_fd open for restore_terminal and for
  // the destructor.
  m.input = std::make_unique<boost::asio::posix::stream_descriptor>(io, ::dup(m.in_fd));
  m.winch = std::make_unique<boost::asio::signal_set>(io, SIGWINCH);
  m.terminate = std::make_unique<boost::asio::signal_set>(io, SIGTERM, SIGHUP, SIGINT);
  // Added separately: the signal_set constructor takes at most three signals.
  m.terminate->add(SIGQUIT);
  m.job_control = std::make_unique<boost::asio::signal_set>(io, SIGTSTP, SIGCONT);
  m.arm_read();
  m.arm_winch();
  m.arm_terminate();
  m.arm_job_control();
}

void TerminalBackend::stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  // Cleared first, so any completion already queued sees started false and never reaches the app.
  m.started = false;
  boost::system::error_code ignored;
  if (m.input) {
    m.input->cancel(ignored);
    m.input->close(ignored);
  }
  if (m.winch) m.winch->cancel(ignored);
  if (m.terminate) m.terminate->cancel(ignored);
  if (m.job_control) m.job_control->cancel(ignored);
  m.input.reset();
  m.winch.reset();
  m.terminate.reset();
  m.job_control.reset();
  // Restored only after the waits are cancelled, so no handler can re-enter the application's
  // modes afterwards.
  restore_terminal();
  for (std::size_t i = 0; i < std::size(CRASH_SIGNALS); ++i) {
    ::sigaction(CRASH_SIGNALS[i], &g_previous[i], nullptr);
  }
  m.app = nullptr;
}

Size TerminalBackend::size() const { return impl_->query_size(); }

void TerminalBackend::write(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(impl_->out_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{impl_->out_fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    if (n <= 0) return;  // the terminal is gone; input will report it
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace platform::tui
