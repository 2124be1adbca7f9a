// The stdio transport: one JSON message per line on the program's stdin and stdout; its
// stderr goes to the log. A reader, a writer and a stderr drain run as tasks of their own,
// so a caller's cancellation never cuts a message in half.
#include "platform/mcp/transport.hpp"

#include "platform/json/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <deque>

namespace asio = boost::asio;

namespace platform::mcp::detail {
namespace {

// The limit on bytes of one stderr line kept for the log. The drain keeps one byte more than this,
// so clip can tell that the line was cut and mark it.
constexpr std::size_t STDERR_LINE_LIMIT = 4000;

// Each background task holds a shared_ptr to the transport, so the object lives at least as long
// as its reader, writer, drain and shutdown coroutines.
class StdioTransport : public Transport, public std::enable_shared_from_this<StdioTransport> {
 public:
  StdioTransport(StdioParams params, const Options& options, std::shared_ptr<spdlog::logger> log)
      : params_(std::move(params)), options_(options), log_(std::move(log)), wake_(runtime::loop()) {}

  ~StdioTransport() override { stop_tasks(); }

  const char* name() const override { return "stdio"; }

  // The three tasks are started only after child_ is set, since all of them read from or write to
  // its pipes.
  Async<void> start() override {
    try {
      auto env = server_environment(params_.env);
      child_ = ChildProcess::spawn(params_.command, params_.args, env);
    } catch (const SpawnError& e) {
      throw ConnectionError("Unable to start " + server_label(options_) + ": " + e.what() + ".");
    }
    log_->info("Started {} (pid {}): {}", server_label(options_), child_->pid(), params_.command);
    auto self = shared_from_this();
    reader_ = runtime::start_task(read_loop(self), "mcp stdout " + options_.server_name);
    writer_ = runtime::start_task(write_loop(self), "mcp stdin " + options_.server_name);
    drain_ = runtime::start_task(drain_loop(self), "mcp stderr " + options_.server_name);
    co_return;
  }

  // The message is only queued; answers come later through the inbox, so the result is always
  // false and the deadline goes unused.
  Async<bool> send(const Json& message, Clock::time_point) override {
    if (!can_write())
      throw ConnectionError(server_label(options_) + " is not running" +
                            (child_ && child_->exited() ? " (it " + child_->describe_exit() + ")." : "."));
    enqueue(message);
    co_return false;
  }

  // When the transport cannot write, the message is dropped without any error.
  void send_detached(Json message) override {
    if (can_write()) enqueue(message);
  }

  Async<void> close(Clock::time_point deadline) override {
    closing_ = true;
    // shutdown_ starts only once: a second close, or a close after connection_lost, waits on the
    // shutdown task already running.
    if (!shutdown_.valid())
      shutdown_ = runtime::start_task(shutdown_sequence(shared_from_this(), deadline),
                                      "mcp shutdown " + options_.server_name);
    co_await runtime::wait_for(shutdown_, seconds_until(deadline));
  }

  void abort() override {
    closing_ = true;
    if (child_) child_->abandon();
    stop_tasks();
  }

  std::optional<int> pid() const override {
    if (child_ && !child_->exited()) return child_->pid();
    return std::nullopt;
  }

 private:
  // Sending stops once the child is missing, the transport is closing, a write has failed, or
  // shutdown has asked the writer to finish.
  bool can_write() const { return child_ && !closing_ && !write_failed_ && !close_requested_; }

  void enqueue(const Json& message) {
    // An indent of -1 gives a compact dump with no raw newlines, so the appended LF alone marks
    // where the message ends. Invalid UTF-8 is replaced rather than thrown.
    queue_.push_back(message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    wake_writer();
  }

  void wake_writer() {
    // woken_ lets the writer tell its own wake-up, which completes the timer wait with
    // operation_aborted, apart from a cancellation of the task.
    woken_ = true;
    wake_.cancel();
  }

  void stop_tasks() {
    for (auto* t : {&reader_, &writer_, &drain_})
      if (t->valid() && !t->done()) t->cancel();
  }

  // A line too deep to read ends the connection (its answer could never be matched, and the
  // server is not one to keep talking to): returns why. Other bad lines are skipped.
  std::exception_ptr handle_line(std::string_view line) {
    // Strips the CR of a CR LF ending; a line that holds only spaces or tabs is then skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return nullptr;
    Json parsed;
    try {
      parsed = json::parse_strict(line);
    } catch (const json::DepthError& e) {
      log_->warn("{} wrote a line that cannot be read ({})", server_label(options_), e.what());
      return std::make_exception_ptr(ProtocolError(server_label(options_) + " sent a message nested deeper than " +
                                                   std::to_string(json::MAX_DEPTH) + " levels."));
    } catch (const json::ParseError& e) {
      log_->warn("{} wrote a line that is not JSON ({}): {}", server_label(options_),
                 clip(e.what(), 200), detail::quote_for_log(options_, line, 200));
      return nullptr;
    }
    try {
      deliver(inbox, std::move(parsed));
    } catch (const std::exception& e) {
      // One odd message must not end the reader: the session would stay open but deaf.
      log_->warn("{} wrote a message that could not be handled: {}", server_label(options_),
                 clip(e.what(), 200));
    }
    return nullptr;
  }

  // The output ended (or broke) without our closing it: say why, then clean up.
  Async<void> connection_lost(std::exception_ptr reason) {
    // When we started the close ourselves, nothing is reported to the inbox.
    if (closing_) co_return;
    if (!reason) {
      // The exit status makes the better message; it usually follows the end of output.
      co_await child_->wait_exit(deadline_after(0.5));
      std::string what = child_->exited() ? child_->describe_exit() : "closed its output";
      reason = std::make_exception_ptr(ConnectionError(server_label(options_) + " " + what + "."));
    }
    if (auto target = inbox.lock()) target->on_closed(reason);
    closing_ = true;
    // The deadline is the sum of the three graces, so a shutdown started here has the same room as
    // each step of child.shutdown.
    if (!shutdown_.valid())
      shutdown_ = runtime::start_task(
          shutdown_sequence(shared_from_this(),
                            deadline_after(options_.close_grace + options_.terminate_grace +
                                           options_.kill_grace)),
          "mcp shutdown " + options_.server_name);
  }

  static Async<void> read_loop(std::shared_ptr<StdioTransport> self) {
    std::array<char, 65536> chunk;
    std::string buffer;
    // Lets each new chunk be searched only from where the last search stopped. With buffer "abc",
    // searched is 3; after "d\n" is appended, the search starts at 3 and finds the LF at 4.
    std::size_t searched = 0;  // no line feed before this offset of the buffer
    std::exception_ptr reason;
    for (;;) {
      auto [ec, n] = co_await self->child_->out().async_read_some(
          asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) {
          co_await runtime::check_cancelled();
          // An aborted read ends the reader while the transport is closing; otherwise the read is
          // started again.
          if (self->closing_) co_return;
          continue;
        }
        break;  // end of output, or the pipe broke
      }
      buffer.append(chunk.data(), n);
      std::size_t start = 0;
      for (;;) {
        std::size_t nl = buffer.find('\n', std::max(start, searched));
        if (nl == std::string::npos) break;
        reason = self->handle_line(std::string_view(buffer).substr(start, nl - start));
        start = nl + 1;
        if (reason) break;
      }
      if (reason) break;
      // Only an unterminated remainder stays in the buffer, so the size check below limits one
      // partial line, not the whole chunk.
      buffer.erase(0, start);
      searched = buffer.size();
      if (buffer.size() > self->options_.max_message_bytes) {
        reason = std::make_exception_ptr(ProtocolError(
            server_label(self->options_) + " sent a message larger than " +
            std::to_string(self->options_.max_message_bytes) + " bytes."));
        break;
      }
    }
    // A null reason means the output ended or broke. connection_lost then builds the message from
    // the exit status.
    co_await self->connection_lost(reason);
  }

  static Async<void> write_loop(std::shared_ptr<StdioTransport> self) {
    for (;;) {
      if (self->queue_.empty()) {
        // The writer ends only once the queue is empty, so messages queued before shutdown are
        // still written.
        if (self->close_requested_) break;
        self->woken_ = false;
        // A timer set to the largest time point never fires; wake_writer's cancel is what ends the
        // wait.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted && !self->woken_) co_await runtime::check_cancelled();
        continue;
      }
      // The message is moved out before the write, so enqueue can add to the queue while the write
      // is suspended.
      std::string message = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await asio::async_write(self->child_->in(), asio::buffer(message),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_await runtime::check_cancelled();
        // After a failed write, can_write is false, so later sends throw and whatever is still
        // queued is dropped.
        self->write_failed_ = true;
        self->queue_.clear();
        self->log_->debug("{}: writing to its stdin failed: {}", server_label(self->options_),
                          ec.message());
        break;
      }
    }
    // Closing stdin tells the child that no more input will come.
    self->child_->close_stdin();
  }

  static Async<void> drain_loop(std::shared_ptr<StdioTransport> self) {
    std::array<char, 8192> chunk;
    std::string line;
    std::size_t line_bytes = 0;  // of the whole line; `line` keeps only its start
    auto flush = [&self, &line, &line_bytes] {
      // A trailing CR is removed only when the line was kept whole; in a cut line, the kept last
      // byte is not the line's end.
      if (!line.empty() && line.back() == '\r' && line.size() == line_bytes) {
        line.pop_back();
        --line_bytes;
      }
      if (!line.empty()) {
        const auto& quote = self->options_.quote_for_log;
        self->log_->info("{} stderr: {}", server_label(self->options_),
                         quote ? quote(line, line_bytes) : clip(line, STDERR_LINE_LIMIT));
      }
      line.clear();
      line_bytes = 0;
    };
    for (;;) {
      auto [ec, n] = co_await self->child_->err().async_read_some(
          asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) {
          co_await runtime::check_cancelled();
          if (self->closing_) break;
          continue;
        }
        break;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (chunk[i] == '\n') {
          flush();
        } else {
          ++line_bytes;
          if (line.size() <= STDERR_LINE_LIMIT) line.push_back(chunk[i]);
        }
      }
    }
    // Logs a final line that had no LF before stderr ended.
    flush();
  }

  static Async<void> shutdown_sequence(std::shared_ptr<StdioTransport> self,
                                       Clock::time_point deadline) {
    auto& child = *self->child_;
    // Let the writer hand over what is queued (a cancellation notice, say) before stdin closes.
    self->close_requested_ = true;
    self->wake_writer();
    if (self->writer_.valid())
      co_await runtime::wait_for(self->writer_, std::min(0.2, seconds_until(deadline) / 4));
    if (!self->writer_.done()) self->writer_.cancel();
    ShutdownGraces graces{self->options_.close_grace, self->options_.terminate_grace,
                          self->options_.kill_grace};
    co_await child.shutdown(deadline, graces);
    if (!child.exited()) {
      self->log_->warn("{} did not exit in time; it has been killed", server_label(self->options_));
      child.abandon();
    } else {
      self->log_->info("{} {}", server_label(self->options_), child.describe_exit());
    }
    // The group is gone, so the pipes end; the reader may still be taking the last lines.
    if (self->reader_.valid() && !self->reader_.done())
      co_await runtime::wait_for(self->reader_, std::min(0.2, seconds_until(deadline)));
    if (self->drain_.valid() && !self->drain_.done())
      co_await runtime::wait_for(self->drain_, std::min(0.1, seconds_until(deadline)));
    self->stop_tasks();
  }

  StdioParams params_;
  Options options_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<ChildProcess> child_;
  // Serialized messages, each already ending in LF, waiting for the writer.
  std::deque<std::string> queue_;
  asio::steady_timer wake_;
  bool woken_ = false;
  // Set by close, abort and connection_lost. While set, a lost connection is not reported and
  // aborted reads end their loops.
  bool closing_ = false;
  bool close_requested_ = false;
  bool write_failed_ = false;
  // shutdown_ is valid once a shutdown has been started, which keeps it from being started twice.
  runtime::Task reader_, writer_, drain_, shutdown_;
};

}  // namespace

std::shared_ptr<Transport> make_stdio_transport(StdioParams params, const Options& options,
                                                std::shared_ptr<spdlog::logger> log) {
  // The transport must be owned by a shared_ptr, because start and close call shared_from_this.
  return std::make_shared<StdioTransport>(std::move(params), options, std::move(log));
}

}  // namespace platform::mcp::detail
