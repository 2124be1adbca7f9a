/*
 * Turns a model's tool calls into C++ calls and implements two file tools. bind_arguments checks a
 * call's JSON object against a tool's declared parameters and fills in defaults. It returns a
 * BoundArgs whose typed getters refuse values of the wrong kind. plain_tool and async_tool wrap a
 * body so that binding happens on every call. read_file pages through a project file by lines,
 * write_file replaces a whole file, and the global tables are built at static initialisation in
 * definition order: the detected environment, the schemas made from it, then TOOL_MAPPING.
 */
#include "zelpar/ai/tools/tools.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/tools/abrunk.hpp"
#include "zelpar/ai/tools/akvennor.hpp"
#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/elvorask.hpp"
#include "zelpar/ai/tools/file_edits.hpp"
#include "zelpar/ai/tools/holvane.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/ai/tools/kivvenar.hpp"
#include "zelpar/ai/tools/ulbrisca.hpp"
#include "zelpar/ai/tools/goravine.hpp"
#include "zelpar/ai/tools/prindavel.hpp"
#include "zelpar/ai/tools/xandrel.hpp"
#include "zelpar/ai/tools/uvlarn.hpp"
#include "zelpar/ai/tools/norbilek.hpp"
#include "zelpar/ai/tools/ravostel.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/ai/tools/kestrum.hpp"
#include "zelpar/ai/tools/marquelin.hpp"
#include "zelpar/ai/tools/olbrech.hpp"
#include "zelpar/ai/tools/ostravik.hpp"
#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

namespace zelpar::ai::tools {

// ---- the argument binder -----------------------------------------------------------------

const Json& BoundArgs::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    // Raised for a name not among the bound values; bind_arguments fills a value for every
    // declared parameter.
    throw std::out_of_range(tool_ + "() has no parameter '" + std::string(name) + "'");
  }
  return *it;
}

// Always throws. The message names the JSON type actually given, e.g. "must be a string, not
// number".
void BoundArgs::wrong_kind(std::string_view name, const char* kind) const {
  throw ToolArgumentError(tool_ + "() argument '" + std::string(name) + "' must be " + kind +
                          ", not " + get(name).type_name());
}

std::string BoundArgs::text(std::string_view name) const {
  const Json& v = get(name);
  if (!v.is_string()) wrong_kind(name, "a string");
  return v.get<std::string>();
}

std::int64_t BoundArgs::integer(std::string_view name) const {
  const Json& v = get(name);
  if (v.is_number_integer()) {
    // A value stored as unsigned may exceed INT64_MAX; such a value is refused with the
    // digit-count message.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      wrong_kind(name, "an integer of at most 19 digits");
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 &&
        d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  // Reached by non-numbers and by floats that failed the test above.
  wrong_kind(name, "an integer");
}

double BoundArgs::number(std::string_view name) const {
  const Json& v = get(name);
  // Integers pass this check too and are converted to double.
  if (!v.is_number()) wrong_kind(name, "a number");
  return v.get<double>();
}

bool BoundArgs::boolean(std::string_view name) const {
  const Json& v = get(name);
  if (!v.is_boolean()) wrong_kind(name, "a boolean");
  return v.get<bool>();
}

BoundArgs bind_arguments(std::string_view tool, const std::vector<ToolParam>& params,
                         const Json& args) {
  const std::string name(tool);
  if (!args.is_object()) {
    throw ToolArgumentError(name + "() takes named arguments, not " + args.type_name());
  }
  // Unknown names are refused before any binding, so a misspelt optional parameter is an error
  // rather than being silently defaulted.
  for (auto it = args.begin(); it != args.end(); ++it) {
    bool known = false;
    for (const ToolParam& p : params) known = known || p.name == it.key();
    if (!known) {
      throw ToolArgumentError(name + "() got an unexpected argument '" + it.key() + "'");
    }
  }
  Json values = Json::object();
  // Parameters are bound in declaration order. An explicit null for a parameter that has a default
  // takes the default, while a null for a parameter without one is bound as given.
  for (const ToolParam& p : params) {
    auto given = args.find(p.name);
    // Models fill an optional parameter they do not use with null as often as they leave it
    // out.
    if (given != args.end() && !(given->is_null() && p.default_value)) {
      values[p.name] = *given;
    } else if (p.default_value) {
      values[p.name] = *p.default_value;
    } else {
      throw ToolArgumentError(name + "() missing required argument '" + p.name + "'");
    }
  }
  return BoundArgs(name, std::move(values));
}

namespace {

// Parameters are taken by value so the coroutine frame owns them across suspension. The parameter
// list is shared rather than copied for each call.
Async<Json> _run_bound(std::string name, std::shared_ptr<const std::vector<ToolParam>> params,
                       std::function<Async<Json>(BoundArgs)> body, Json args) {
  BoundArgs bound = bind_arguments(name, *params, args);
  auto run = body(std::move(bound));
  co_return co_await std::move(run);
}

}  // namespace

Tool plain_tool(std::string name, std::vector<ToolParam> params,
                std::function<Json(const BoundArgs&)> body) {
  Tool tool;
  // The lambda owns the name, parameters and body. Each call binds afresh and passes the result
  // straight to the body.
  tool.plain = [name = std::move(name), params = std::move(params),
                body = std::move(body)](const Json& args) -> Json {
    return body(bind_arguments(name, params, args));
  };
  return tool;
}

Tool async_tool(std::string name, std::vector<ToolParam> params,
                std::function<Async<Json>(BoundArgs)> body) {
  Tool tool;
  auto shared = std::make_shared<const std::vector<ToolParam>>(std::move(params));
  // Not a coroutine itself: the frame of _run_bound owns copies of everything it needs.
  tool.async = [name = std::move(name), shared, body = std::move(body)](Json args) {
    return _run_bound(name, shared, body, std::move(args));
  };
  return tool;
}

// ---- read_file ---------------------------------------------------------------------------

namespace {

// Only the first 8192 bytes are searched for a NUL byte; a NUL later in the file does not make it
// binary.
constexpr std::size_t _BINARY_PROBE_BYTES = 8192;

// Closes the descriptor on every return path of read_file.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string _quote(const std::string& filepath) { return "'" + filepath + "'"; }

}  // namespace

std::string read_file(const std::string& filepath, std::int64_t start_line,
                      std::int64_t end_line) {
  spdlog::info("[TOOL] read_file({}, {}, {})", escape_control_characters(filepath), start_line,
               end_line);
  if (start_line < 1) {
    return "Error: 'start_line' (" + std::to_string(start_line) + ") must be at least 1.";
  }
  if (end_line < start_line) {
    return "Error: 'end_line' (" + std::to_string(end_line) + ") cannot be less than 'start_line' (" +
           std::to_string(start_line) + ").";
  }
  // Beneath the root, so a folder swapped for a link meanwhile cannot lead the read outside.
  platform::json::BeneathEntry file;
  try {
    file = open_project_entry(get_project_state().project_root, filepath);
  } catch (const ProjectPathError& e) {
    // ENOTDIR is included, so a path that runs through a regular file is reported as a missing
    // file.
    if (e.code == ENOENT || e.code == ENOTDIR) return "Error: File " + _quote(filepath) + " does not exist.";
    if (e.code == EISDIR) return "Error: " + _quote(filepath) + " is a directory, not a file.";
    return std::string("Error: ") + e.what();
  }
  if (!file.missing.empty()) return "Error: File " + _quote(filepath) + " does not exist.";

  // Non-blocking, so a FIFO named by a model cannot hang the worker in open().
  Fd f{::openat(file.folder.fd(), file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return "Error: File " + _quote(filepath) + " does not exist.";
    }
    return "Error: Cannot read " + _quote(filepath) + ": " + std::strerror(errno) + ".";
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    return "Error: Cannot read " + _quote(filepath) + ": " + std::strerror(errno) + ".";
  }
  if (S_ISDIR(st.st_mode)) return "Error: " + _quote(filepath) + " is a directory, not a file.";
  // Devices, FIFOs and sockets are refused after the non-blocking open, before any read could wait
  // on them.
  if (!S_ISREG(st.st_mode)) return "Error: " + _quote(filepath) + " is not a regular file.";

  // Once the page holds more bytes than this it is over the output cap whatever its
  // characters (at most four bytes each), and the runner replaces it.
  const std::size_t byte_cap = 4 * static_cast<std::size_t>(TOOL_OUTPUT_CHAR_LIMIT) + 4;
  std::string page;
  // At most one byte past the cap is reserved, since the loop stops once the page passes the cap.
  page.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), byte_cap + 1));
  std::int64_t line = 1;        // the line the next byte belongs to
  bool line_has_bytes = false;  // a byte of `line` has been seen
  bool pending_cr = false;      // the last byte was a CR (a following LF joins it)
  bool probed = false;
  std::size_t seen = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // EINTR retries the read; any other error ends the call with an error text.
      if (errno == EINTR) continue;
      return "Error: Cannot read " + _quote(filepath) + ": " + std::strerror(errno) + ".";
    }
    if (n == 0) break;
    // The probe spans several reads: seen counts the bytes checked so far until 8192 have been
    // checked.
    if (!probed) {
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n),
                                                     _BINARY_PROBE_BYTES - seen);
      if (std::memchr(buf, '\0', take)) return "Error: " + _quote(filepath) + " is a binary file.";
      seen += take;
      probed = seen >= _BINARY_PROBE_BYTES;
    }
    const char* p = buf;
    const char* const stop = buf + n;
    // Each pass takes one line's bytes up to the next CR or LF. A line that runs past the end of
    // the buffer is finished on the next read. Lines before start_line are counted but not copied.
    while (p < stop && line <= end_line && page.size() <= byte_cap) {
      if (pending_cr) {
        pending_cr = false;
        if (*p == '\n') {  // the LF of a CR LF: the CR already ended the line
          ++p;
          continue;
        }
      }
      const char* q = p;
      while (q < stop && *q != '\n' && *q != '\r') ++q;
      const bool in_page = line >= start_line;
      if (in_page) page.append(p, static_cast<std::size_t>(q - p));
      if (q > p) line_has_bytes = true;
      if (q == stop) break;
      if (in_page) page += '\n';
      // CR, LF and CR LF each end a line; e.g. "a\r\nb" gives the lines "a" and "b", and the LF is
      // skipped on the next pass.
      pending_cr = *q == '\r';
      ++line;
      line_has_bytes = false;
      p = q + 1;
    }
    // Reading stops once past end_line, so total below counts only up to there. That suffices
    // because start_line never exceeds end_line.
    if (line > end_line || page.size() > byte_cap) break;
  }
  // `line` is one past the last complete line; a last line without a line end counts too.
  const std::int64_t total = line_has_bytes ? line : line - 1;
  if (start_line > total && !(total == 0 && start_line == 1)) {
    return "Error: 'start_line' (" + std::to_string(start_line) + ") exceeds total lines (" +
           std::to_string(total) + ").";
  }
  // Invalid UTF-8 is replaced only when present, so a valid page is returned without another copy.
  if (platform::unicode::find_invalid_utf8(page) == platform::unicode::npos) return page;
  return platform::unicode::replace_invalid(page);
}

// ---- the tables --------------------------------------------------------------------------
// Defined here, in dependency order: the environment, the catalogue, its chat-completions
// shape, then the table of implementations.

namespace {
const std::pair<std::string, std::string> _ENVIRONMENT = detect_environment();
}  // namespace

const std::string ENV_OS = _ENVIRONMENT.first;
const std::string ENV_SHELL = _ENVIRONMENT.second;
// Must follow ENV_OS and ENV_SHELL, because within one file statics are initialised in definition
// order; placed above them, it would read them before they are constructed.
const Json TOOL_SCHEMAS = _build_tool_schemas(ENV_OS, ENV_SHELL);
const Json GENERIC_TOOL_SCHEMAS = generic_shim(TOOL_SCHEMAS);

namespace {

// The loader is asynchronous so that the runner awaits it in the request's own task: the
// loaded-tool map it publishes is task-local.
Async<Json> _ulbrisca_entry(BoundArgs a) {
  std::string reply = co_await ulbrisca(a.get("server_name"), a.get("tool_name"));
  co_return Json(std::move(reply));
}

Async<Json> _olbrech_entry(BoundArgs a) {
  std::string reply = co_await olbrech(a.text("query"));
  co_return Json(std::move(reply));
}

Async<Json> _elvorask_entry(BoundArgs a) {
  std::string reply = co_await elvorask(a.text("command"));
  co_return Json(std::move(reply));
}

Async<Json> _uvlarn_entry(BoundArgs a) {
  std::string reply = co_await uvlarn(a.text("command"), a.get("reason"));
  co_return Json(std::move(reply));
}

Async<Json> _holvane_entry(BoundArgs a) {
  // The four raw JSON values are passed rather than typed getters, so checking their kinds is left
  // to holvane.
  auto fetch = holvane(a.get("url"), a.get("raw"), a.get("start_index"), a.get("num_chars"));
  std::string reply = co_await std::move(fetch);
  co_return Json(std::move(reply));
}

ToolMapping _build_tool_mapping() {
  ToolMapping m;
  // Each parameter list gives names and, where present, defaults. A body reads values back with
  // the getter for the kind it needs, or with get for a value passed on unchecked.
  m["elvorask"] = async_tool("elvorask", {{"command"}}, _elvorask_entry);
  m["uvlarn"] = async_tool("uvlarn", {{"command"}, {"reason"}}, _uvlarn_entry);
  m["ulbrisca"] = async_tool("ulbrisca", {{"server_name"}, {"tool_name"}}, _ulbrisca_entry);
  // Any argument names: they are the fields of whatever response format the call answers.
  m["marquelin"].plain = [](const Json& args) -> Json {
    // Only the object check is made; the whole object goes to marquelin without binding.
    if (!args.is_object()) {
      throw ToolArgumentError(std::string("marquelin() takes named arguments, not ") +
                              args.type_name());
    }
    return marquelin(args);
  };
  m["read_file"] = plain_tool("read_file", {{"filepath"}, {"start_line", 1}, {"end_line", 2000}},
                              [](const BoundArgs& a) -> Json {
                                return read_file(a.text("filepath"), a.integer("start_line"),
                                                 a.integer("end_line"));
                              });
  m["write_file"] = plain_tool("write_file", {{"filepath"}, {"contents"}}, [](const BoundArgs& a) -> Json {
    return write_file(a.text("filepath"), a.text("contents"));
  });
  // The null default stands for no expected count, under which ravostel requires exactly one
  // occurrence.
  m["ravostel"] = plain_tool(
      "ravostel", {{"filepath"}, {"old_string"}, {"new_string"}, {"expected_replacements", nullptr}},
      [](const BoundArgs& a) -> Json {
        return ravostel(a.text("filepath"), a.text("old_string"), a.text("new_string"),
                        a.get("expected_replacements"));
      });
  m["norbilek"] = plain_tool("norbilek", {{"filepath"}, {"regex_pattern"}, {"replace_string"}},
                             [](const BoundArgs& a) -> Json {
                               return norbilek(a.text("filepath"), a.text("regex_pattern"),
                                               a.text("replace_string"));
                             });
  m["abrunk"] = plain_tool("abrunk", {{"filepath"}},
                           [](const BoundArgs& a) -> Json { return abrunk(a.text("filepath")); });
  m["kestrum"] = async_tool("kestrum", {{"folder_path"}, {"start", 1}, {"end", 500}},
                            [](BoundArgs a) -> Async<Json> {
                              auto listing = kestrum(a.text("folder_path"), a.integer("start"),
                                                     a.integer("end"));
                              co_return co_await std::move(listing);
                            });
  // On the loop: it writes the issue record, which has no lock.
  m["akvennor"] = async_tool("akvennor", {{"dev_time", nullptr}}, [](BoundArgs a) -> Async<Json> {
    co_return Json(akvennor(a.get("dev_time")));
  });
  m["ostravik"] = async_tool("ostravik", {{"filepaths"}}, [](BoundArgs a) -> Async<Json> {
    auto summaries = ostravik(a.get("filepaths"));
    co_return co_await std::move(summaries);
  });
  m["holvane"] = async_tool("holvane", {{"url"}, {"raw", false}, {"start_index", 0}, {"num_chars", 10000}},
                            _holvane_entry);
  m["olbrech"] = async_tool("olbrech", {{"query"}}, _olbrech_entry);
  // On the loop: it changes the chat histories and ends the chat with ZelparAbortChat.
  m["kivvenar"] = async_tool("kivvenar", {{"goal"}}, [](BoundArgs a) -> Async<Json> {
    const Json& goal = a.get("goal");
    // A goal that is not a string is passed as its compact JSON text rather than refused.
    auto launch = kivvenar(goal.is_string() ? goal.get<std::string>() : goal.dump());
    co_return co_await std::move(launch);
  });
  // On the loop: they await model calls and MCP requests, and the search writes registry
  // entries, which belong to the loop.
  m["prindavel"] = async_tool("prindavel", {{"query"}}, [](BoundArgs a) -> Async<Json> {
    std::string reply = co_await prindavel(a.get("query"));
    co_return Json(std::move(reply));
  });
  m["goravine"] = async_tool("goravine", {{"query"}}, [](BoundArgs a) -> Async<Json> {
    std::string reply = co_await goravine(a.get("query"));
    co_return Json(std::move(reply));
  });
  m["xandrel"] = async_tool("xandrel", {{"server"}, {"uri"}}, [](BoundArgs a) -> Async<Json> {
    std::string reply = co_await xandrel(a.get("server"), a.get("uri"));
    co_return Json(std::move(reply));
  });
  return m;
}

}  // namespace

// Built after TOOL_SCHEMAS, by the same definition-order rule.
const ToolMapping TOOL_MAPPING = _build_tool_mapping();

std::string write_file(const std::string& filepath, const std::string& contents) {
  namespace fs = std::filesystem;
  spdlog::info("[TOOL] write_file('{}')", _loggable(filepath));
  try {
    const fs::path root = get_project_state().project_root;
    // The refusal check comes first, so a protected path is neither added to the checkpoint nor
    // opened.
    if (auto refusal = _protected_path_refusal(root, filepath)) {
      spdlog::info("[TOOL] write_file : {}", _loggable(*refusal));
      return *refusal;
    }
    // The checkpoint is taken before the file is opened or changed.
    add_file_to_checkpoint(filepath);
    platform::json::BeneathEntry file = _open_project_file(root, filepath);
    struct stat st {};
    const bool exists = file.missing.empty() &&
                        ::fstatat(file.folder.fd(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Writing would create a file where the link points, a name nobody asked for.
    if (!exists && file.through_last_link) throw ZelparError("it is a symbolic link to nothing");
    // A folder, device or other entry that is not a regular file is refused before anything is
    // written.
    if (exists && !S_ISREG(st.st_mode)) throw ZelparError("it is not a regular file");
    const std::string old_text = exists ? _read_project_bytes(file) : std::string();
    // Missing parent folders are created only after all checks have passed, just before the write.
    platform::json::make_missing_folders(file);
    _write_project_text(file, contents);
    _record_written_change("write_file", root, filepath, old_text, contents);
    const std::string answer = "Successfully wrote to '" + filepath + "'.";
    spdlog::info("[TOOL] write_file : {}", _loggable(answer));
    return answer;
  } catch (const ProtectedPathRefusal& refusal) {
    spdlog::info("[TOOL] write_file : {}", _loggable(refusal.what()));
    return refusal.what();
  } catch (const std::exception& e) {
    const std::string answer = "Error writing file '" + filepath + "': " + e.what();
    spdlog::error("[TOOL] write_file : {}", _loggable(answer));
    return answer;
  }
}

}  // namespace zelpar::ai::tools
