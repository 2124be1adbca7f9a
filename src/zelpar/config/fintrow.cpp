/*
 * Loads the project's MCP server file: load_fintrow reads it with a size bound, checks it is UTF-8
 * and passes the text to _parse_fintrow. _parse_fintrow parses leniently, rejects a bad root, and
 * runs each server through _normalize_server, which yields a stdio or http record or throws
 * InvalidServer with the reason. Valid records are kept as written in `written`, and `_entries`
 * lists every server in file order, so expand_fintrow can later walk both lists in step to replace
 * ${NAME} references. Trust is a SHA-256 of each record as written, kept per canonical project
 * root in the user settings, then compared by fintrow_server_trust and replaced by
 * record_fintrow_trust.
 */
#include "zelpar/config/fintrow.hpp"

#include "platform/json/lenient.hpp"
#include "zelpar/config/rastibel.hpp"
#include "platform/regex/regex.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/text_repr.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sodium.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace zelpar::config {
namespace {

using platform::unicode::next_code_point;

// The members each transport allows besides "type", which _validate_server_fields always accepts.
const std::set<std::string> _STDIO_FIELDS = {"command", "args", "env"};
const std::set<std::string> _HTTP_FIELDS = {"url", "headers"};
// Only the braced form with a name starting with a letter or underscore is a reference; "$HOME" or
// "${1X}" stays literal text. Group 1 is the name.
const platform::regex::Regex _VARIABLE_PATTERN(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})");

// One text for every read failure, so no diagnostic shows the absolute path or the error number.
const char* const UNREADABLE = "Unable to read .zelpar/mcp.json. Check file permissions and encoding.";

// Why one server was left out; caught only by _parse_fintrow.
struct InvalidServer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Servers and `written` stay empty objects and `expanded` keeps its default true, so
// expand_fintrow hands such a result back unchanged.
LoadedFintrow fatal(std::string text) {
  LoadedFintrow out;
  out.diagnostics.push_back(std::move(text));
  return out;
}

// The white space trimming removes: space separators, tab to carriage return, the
// information separators, next line, and the line and paragraph separators.
bool is_trim_space(char32_t cp) {
  // Tab, line feed, vertical tab, form feed and carriage return, the four information separators,
  // next line, and the line and paragraph separators.
  if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 || cp == 0x2028 ||
      cp == 0x2029)
    return true;
  // The Zs category covers the ordinary space and the no-break space, among others.
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

// The empty string counts as blank, so one test rejects both empty and all-space names, commands
// and header keys.
bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!is_trim_space(next_code_point(text, pos))) return false;
  return true;
}

// Sorts a copy; for example {"url", "env", "args"} gives "args, env, url".
std::string join_sorted(std::vector<std::string> names) {
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Every root member except "mcpServers" is named in one sentence; with none there is no diagnostic
// at all.
std::vector<std::string> _unknown_root_fields(const Json& config) {
  std::vector<std::string> names;
  for (const auto& [name, value] : config.items())
    if (name != "mcpServers") names.push_back(name);
  if (names.empty()) return {};
  return {"Ignoring unsupported MCP configuration field(s): " + join_sorted(names) + "."};
}

// An explicit "type" wins and must be the string "stdio" or "http". Otherwise the fields decide:
// {"command": "x"} is stdio, while {"command": "x", "url": "y"} or {} sets both or neither flag
// and is rejected.
std::string _server_transport(const Json& definition) {
  if (auto type = definition.find("type"); type != definition.end()) {
    if (type->is_string() && (*type == "stdio" || *type == "http")) return type->get<std::string>();
    throw InvalidServer("type must be either 'stdio' or 'http'.");
  }
  bool stdio = definition.contains("command") || definition.contains("args") || definition.contains("env");
  bool http = definition.contains("url") || definition.contains("headers");
  if (stdio != http) return stdio ? "stdio" : "http";
  throw InvalidServer("transport is ambiguous or cannot be inferred; set type explicitly.");
}

// All offending members are named at once, sorted; a stdio server with "url" and "headers" gives
// "unsupported field(s) for stdio: headers, url."
void _validate_server_fields(const Json& definition, const std::string& transport,
                             const std::set<std::string>& allowed_fields) {
  std::vector<std::string> unsupported;
  for (const auto& [name, value] : definition.items())
    if (name != "type" && !allowed_fields.count(name)) unsupported.push_back(name);
  if (!unsupported.empty())
    throw InvalidServer("unsupported field(s) for " + transport + ": " + join_sorted(unsupported) + ".");
}

// Only checks: the value comes back as it was, and object keys are strings already, so it is the
// values that can fail.
const Json& _string_mapping(const Json& value, const std::string& field_name) {
  if (!value.is_object()) throw InvalidServer("'" + field_name + "' must be an object of strings.");
  for (const auto& [name, member] : value.items())
    if (!member.is_string())
      throw InvalidServer("'" + field_name + "' must contain only string keys and values.");
  return value;
}

// With TOKEN set to "abc", "Bearer ${TOKEN}" becomes "Bearer abc". An unset variable rejects the
// whole server and names the variable, never any value.
std::string _substitute_variables(const std::string& value) {
  std::string out;
  std::size_t last = 0;
  for (const auto& match : _VARIABLE_PATTERN.find_all(value)) {
    std::string name(match.group(1));
    const char* set = std::getenv(name.c_str());
    if (!set) throw InvalidServer("environment variable '" + name + "' is not set.");
    // The literal text between the previous reference and this one.
    out.append(value, last, match.start() - last);
    out += set;
    last = match.end();
  }
  // The text after the last reference, or all of it when there is none.
  out.append(value, last, std::string::npos);
  return out;
}

// Its values are strings, as _string_mapping checked before any call.
Json _substitute_mapping(const Json& values) {
  Json out = Json::object();
  for (const auto& [name, value] : values.items()) out[name] = _substitute_variables(value.get<std::string>());
  return out;
}

// Always called with `expand` false from _parse_fintrow; the record gets exactly the keys type,
// command, args and env, with args defaulting to [] and env to {}.
Json _normalize_stdio(const Json& definition, bool expand) {
  auto command = definition.find("command");
  if (command == definition.end() || !command->is_string() || is_blank(command->get<std::string>()))
    throw InvalidServer("'command' must be a non-empty string.");
  Json args = definition.value("args", Json::array());
  bool strings = args.is_array() && std::all_of(args.begin(), args.end(),
                                                 [](const Json& a) { return a.is_string(); });
  if (!strings) throw InvalidServer("'args' must be a list of strings.");
  const Json env = definition.contains("env") ? definition["env"] : Json::object();
  _string_mapping(env, "env");
  Json record = Json::object();
  record["type"] = "stdio";
  record["command"] = *command;
  record["args"] = args;
  // Only env is ever substituted; command and args are copied as written.
  record["env"] = expand ? _substitute_mapping(env) : env;
  return record;
}

// Only headers are substituted; the URL is copied as written once _is_http_url accepts it.
Json _normalize_http(const Json& definition, bool expand) {
  auto url = definition.find("url");
  if (url == definition.end() || !url->is_string() || !_is_http_url(url->get<std::string>()))
    throw InvalidServer("'url' must be a valid HTTP or HTTPS URL.");
  const Json headers = definition.contains("headers") ? definition["headers"] : Json::object();
  _string_mapping(headers, "headers");
  // A blank header name fails even though _string_mapping accepted the object.
  for (const auto& [name, value] : headers.items())
    if (is_blank(name)) throw InvalidServer("'headers' keys must be non-empty strings.");
  Json record = Json::object();
  record["type"] = "http";
  record["url"] = *url;
  record["headers"] = expand ? _substitute_mapping(headers) : headers;
  return record;
}

// Checks run name, object, transport, then fields, so the first rule broken is the reason given.
Json _normalize_server(const std::string& server_name, const Json& definition, bool expand) {
  if (is_blank(server_name)) throw InvalidServer("server names must be non-empty strings.");
  if (!definition.is_object()) throw InvalidServer("the definition must be an object.");
  std::string transport = _server_transport(definition);
  _validate_server_fields(definition, transport, transport == "stdio" ? _STDIO_FIELDS : _HTTP_FIELDS);
  return transport == "stdio" ? _normalize_stdio(definition, expand)
                              : _normalize_http(definition, expand);
}

// IPv6 as Python's ipaddress reads it: an address, optionally with a non-empty "%scope".
bool is_ipv6(const std::string& text) {
  // "fe80::1%eth0" checks "fe80::1"; "fe80::1%" and "a%b%c" fail on the scope.
  std::string address = text;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    std::string scope = text.substr(pct + 1);
    if (scope.empty() || scope.find('%') != std::string::npos) return false;
    address = text.substr(0, pct);
  }
  in6_addr out{};
  return ::inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

// An IPvFuture literal: "v", hexadecimal digits, ".", then at least one character.
bool is_ipvfuture(const std::string& text) {
  // Four is the shortest form, "v" + a digit + "." + a character: in "v1.x" the digits end at 2
  // and 2 + 1 < 4 holds.
  if (text.size() < 4 || text[0] != 'v') return false;
  std::size_t i = 1;
  while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
  return i > 1 && i + 1 < text.size() && text[i] == '.';
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool _is_http_url(std::string_view raw) {
  // Leading control characters and spaces are skipped; tabs and line breaks go everywhere.
  std::size_t start = 0;
  while (start < raw.size() && static_cast<unsigned char>(raw[start]) <= 0x20) ++start;
  std::string url;
  for (char c : raw.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);

  std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(url[0])) return false;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!(is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (scheme != "http" && scheme != "https") return false;

  std::string rest = url.substr(colon + 1);
  // The scheme must be followed by "//"; "http:h" has no host.
  if (rest.compare(0, 2, "//") != 0) return false;  // no authority, so no host
  std::string netloc = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // A "[" without a "]", or the reverse, rejects the URL.
  bool open = netloc.find('[') != std::string::npos;
  bool close = netloc.find(']') != std::string::npos;
  if (open != close) return false;

  // Any user part ends at the last "@": "u:p@h:80" leaves "h:80".
  std::string hostinfo = netloc.substr(netloc.rfind('@') == std::string::npos ? 0 : netloc.rfind('@') + 1);
  std::string host, port;
  // The host is what lies between "[" and "]", and a port only follows a ":" after the "]"; a host
  // beginning with "v" must be IPvFuture, any other an IPv6 address.
  if (auto bracket = hostinfo.find('['); bracket != std::string::npos) {
    std::string bracketed = hostinfo.substr(bracket + 1);
    std::size_t end = bracketed.find(']');
    host = bracketed.substr(0, end);
    std::string after = end == std::string::npos ? "" : bracketed.substr(end + 1);
    if (auto c = after.find(':'); c != std::string::npos) port = after.substr(c + 1);
    if (!(host.rfind('v', 0) == 0 ? is_ipvfuture(host) : is_ipv6(host))) return false;
  } else {
    // The host ends at the first ":", so "h:80:90" gives port "80:90", which the digit test
    // rejects.
    std::size_t c = hostinfo.find(':');
    host = hostinfo.substr(0, c);
    if (c != std::string::npos) port = hostinfo.substr(c + 1);
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string::npos) return false;
    std::size_t nz = port.find_first_not_of('0');
    std::string digits = nz == std::string::npos ? "0" : port.substr(nz);
    if (digits.size() > 5 || std::stol(digits) > 65535) return false;
  }
  return true;
}

// text_repr does all the quoting and escaping.
std::string _quote_name(std::string_view name) { return text_repr(name); }

LoadedFintrow _parse_fintrow(std::string_view config_text, bool expand) {
  Json config;
  try {
    config = platform::json::parse_lenient(config_text);
  } catch (const platform::json::ParseError&) {
    return fatal(".zelpar/mcp.json contains malformed JSON.");
  }
  if (!config.is_object()) return fatal(".zelpar/mcp.json must contain a JSON object.");
  // Without "mcpServers" there are no servers and no diagnostic.
  Json servers = config.contains("mcpServers") ? config["mcpServers"] : Json::object();
  if (!servers.is_object()) return fatal("The 'mcpServers' value in .zelpar/mcp.json must be an object.");

  LoadedFintrow out;
  // Records are built unexpanded here; expand_fintrow reads the variables.
  out.expanded = false;
  out._root_diagnostics = _unknown_root_fields(config);
  // Names are unique in the parsed object: members are appended, never searched for.
  auto& written = out.written.get_ref<Json::object_t&>();
  for (const auto& [name, definition] : servers.items()) {
    try {
      Json record = _normalize_server(name, definition, false);
      written.emplace_back(name, std::move(record));
      // "" marks a valid server; the valid entries appear in the same order as the members of
      // `written`, which expand_fintrow depends on.
      out._entries.emplace_back(name, "");
    } catch (const InvalidServer& reason) {
      out._entries.emplace_back(name, reason.what());
    }
  }
  out.servers = out.written;
  // Root field warnings come first, then the invalid servers in file order.
  out.diagnostics = out._root_diagnostics;
  for (const auto& [name, reason] : out._entries)
    if (!reason.empty()) out.diagnostics.push_back("MCP server " + text_repr(name) + " is invalid: " + reason);
  return expand ? expand_fintrow(out) : out;
}

LoadedFintrow expand_fintrow(const LoadedFintrow& written, const std::set<std::string>& left_off) {
  if (written.expanded) return written;
  LoadedFintrow out = written;
  out.expanded = true;
  out.servers = Json::object();
  out.diagnostics = written._root_diagnostics;
  if (written._entries.empty()) out.diagnostics = written.diagnostics;  // a fatal one, or none
  auto& servers = out.servers.get_ref<Json::object_t&>();
  // The valid entries are the members of `written`, in the same order.
  auto next = written.written.begin();
  for (const auto& [name, invalid_reason] : written._entries) {
    std::string reason = invalid_reason;
    if (reason.empty()) {
      // `next` moves on before the left_off test, so a dropped server still uses up its record and
      // later servers stay paired with theirs.
      Json record = *next++;
      if (left_off.count(name)) continue;
      try {
        // The transport decides which mapping may hold references; a failed substitution falls
        // through to the diagnostic below, so a server valid as written can be left out here.
        const char* field = record["type"] == "stdio" ? "env" : "headers";
        record[field] = _substitute_mapping(record[field]);
        servers.emplace_back(name, std::move(record));
        continue;
      } catch (const InvalidServer& e) {
        reason = e.what();
      }
    }
    out.diagnostics.push_back("MCP server " + text_repr(name) + " is invalid: " + reason);
  }
  return out;
}

LoadedFintrow load_fintrow(const std::filesystem::path& project_root, bool expand) {
  const auto path = project_root / _CONFIG_LOCATION;
  // No O_NOFOLLOW: a link inside the project is how some people share one file. What it
  // leads to must still be a regular file of bounded size, so a FIFO cannot hang the read
  // and a device cannot feed it for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // no file, or no folder: no servers
    return fatal(UNREADABLE);
  }
  struct stat st {};
  // A failed fstat, a directory, a FIFO or a device each give the same unreadable diagnostic.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fatal(UNREADABLE);
  }
  std::string text;
  // Reads in 64 KiB chunks; the bound is checked after each append, so at most one chunk past
  // MAX_CONFIG_FILE_BYTES is ever held.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > MAX_CONFIG_FILE_BYTES) {
        ::close(fd);
        return fatal(UNREADABLE);
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return fatal(UNREADABLE);
    }
  }
  ::close(fd);
  // Invalid UTF-8 is reported as unreadable, not as malformed JSON.
  if (!platform::unicode::is_valid_utf8(text)) return fatal(UNREADABLE);
  return _parse_fintrow(text, expand);
}

}  // namespace zelpar::config

namespace zelpar::config {

std::string fintrow_trust_digest(const Json& written) {
  // nlohmann's plain json keeps objects as sorted maps: the compact dump is canonical.
  const nlohmann::json sorted = written;
  // Compact output with non-ASCII left as it is; invalid UTF-8 is replaced, not thrown, so any
  // value gets a digest.
  const std::string text = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Two lower-case hex digits per byte plus the terminating NUL that sodium_bin2hex writes.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string fintrow_trust_key(const std::filesystem::path& project_root) {
  std::error_code ec;
  // Links are resolved for the part of the path that exists, so two spellings of one project share
  // a record.
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(project_root, ec), ec);
  // On an error the root as given is used, only lexically normalised.
  return (ec ? project_root : canonical).lexically_normal().string();
}

std::vector<ServerTrust> fintrow_server_trust(const Json& user_settings,
                                              const std::filesystem::path& project_root,
                                              const Json& written_servers) {
  // Every server starts as NEW, and each early return below leaves them all NEW.
  std::vector<ServerTrust> out(written_servers.size(), ServerTrust::NEW);
  if (!user_settings.is_object()) return out;
  auto trust = user_settings.find("mcp_trust");
  if (trust == user_settings.end() || !trust->is_object()) return out;
  auto entry = trust->find(fintrow_trust_key(project_root));
  if (entry == trust->end()) return out;
  if (entry->is_string()) {
    // The earlier whole-file form tells only whether everything is as it was.
    const bool same = *entry == fintrow_trust_digest(written_servers);
    std::fill(out.begin(), out.end(), same ? ServerTrust::TRUSTED : ServerTrust::FILE_CHANGED);
    return out;
  }
  // Any other kind of record trusts nothing.
  if (!entry->is_object()) return out;
  // Looked up by hash: an ordered object's find() is a linear search.
  std::unordered_map<std::string_view, const Json*> trusted;
  // The string_view keys point into `entry`, which stays unchanged for the rest of this call.
  for (const auto& [name, digest] : entry->items()) trusted.emplace(name, &digest);
  std::size_t i = 0;
  for (const auto& [name, record] : written_servers.items()) {
    // A name absent from the record stays NEW; a stored digest that differs, or is not a string,
    // gives CHANGED.
    if (auto known = trusted.find(name); known != trusted.end())
      out[i] = *known->second == fintrow_trust_digest(record) ? ServerTrust::TRUSTED
                                                             : ServerTrust::CHANGED;
    ++i;
  }
  return out;
}

void record_fintrow_trust(Json& user_settings, const std::filesystem::path& project_root,
                          const Json& written_servers) {
  // Non-object settings or a non-object "mcp_trust" are replaced by empty objects.
  if (!user_settings.is_object()) user_settings = Json::object();
  Json& trust = user_settings["mcp_trust"];
  if (!trust.is_object()) trust = Json::object();
  Json servers = Json::object();
  // The names are unique already: appended, never searched for.
  auto& digests = servers.get_ref<Json::object_t&>();
  for (const auto& [name, record] : written_servers.items())
    digests.emplace_back(name, fintrow_trust_digest(record));
  // The project's whole record is replaced, so a server no longer listed is no longer trusted, and
  // a string record from the earlier form is overwritten.
  trust[fintrow_trust_key(project_root)] = std::move(servers);
}

}  // namespace zelpar::config
