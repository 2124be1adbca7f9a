// Driving a program in a tmux pane for end-to-end tests: one private tmux server per object (its
// own socket, no user configuration), keys, text and pastes sent to the pane, the pane read back
// as text rows. Needs only the standard library and POSIX (the end-to-end executables link no
// library of the system).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// What `command` (run by sh) wrote to stdout.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline bool have_tmux() { return !shell("command -v tmux").empty(); }

// Single-quoted for the shell.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Rows without trailing blanks; trailing empty rows dropped.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(rstrip(line));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Rows for a failure message, each after a "|".
inline std::string join(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "|" + r + "\n";
  return out;
}

class Tmux {
 public:
  // The server's socket is "zelpar-e2e-<tag>-<pid>-<n>": each instance has its own server, so
  // one that replaces another never reaches the earlier server while that one shuts down.
  explicit Tmux(std::string tag = "app")
      : socket_("zelpar-e2e-" + tag + "-" + std::to_string(getpid()) + "-" +
                std::to_string(next_instance())) {}
  ~Tmux() { run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string run(const std::string& args) const {
    return shell("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  // A detached session named `name` running `command` (through sh) in a pane of the size.
  void start(const std::string& command, int width, int height, const std::string& name = "e2e") {
    name_ = name;
    run("new-session -d -s " + name_ + " -x " + std::to_string(width) + " -y " +
        std::to_string(height) + " " + quote(command));
  }
  std::vector<std::string> screen() const { return split_lines(run("capture-pane -p -t " + name_)); }
  // The pane as tmux prints it, with wrapped rows joined into their lines.
  std::string joined_screen() const { return run("capture-pane -p -J -t " + name_); }
  // Key names as tmux spells them ("C-r", "Enter").
  void keys(const std::string& keys) const { run("send-keys -t " + name_ + " " + keys); }
  void text(const std::string& text) const { run("send-keys -t " + name_ + " -l " + quote(text)); }
  // `text` as a bracketed paste (when the program asked for those).
  void paste(const std::string& text) const {
    run("set-buffer -b e2e " + quote(text));
    run("paste-buffer -p -d -b e2e -t " + name_);
  }
  std::string display(const std::string& format) const {
    return rstrip(run("display -p -t " + name_ + " " + quote(format)));
  }

  // Polls the pane until `ok` holds (true) or the time is up (false); `last` gets the rows.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& ok, double seconds,
                std::vector<std::string>* last = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::string> rows;
    while (true) {
      rows = screen();
      if (ok(rows)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        if (last) *last = rows;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (last) *last = rows;
    return true;
  }
  bool wait_for_text(const std::string& needle, double seconds,
                     std::vector<std::string>* last = nullptr) const {
    auto has = [&](const std::vector<std::string>& rows) {
      for (const auto& r : rows)
        if (r.find(needle) != std::string::npos) return true;
      return false;
    };
    return wait_for(has, seconds, last);
  }

 private:
  static int next_instance() {
    static std::atomic<int> n{0};
    return ++n;
  }
  std::string socket_;
  std::string name_ = "e2e";
};

}  // namespace test_support
