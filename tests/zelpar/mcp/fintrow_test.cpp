// The MCP server configuration loader: a table of file contents with the exact servers and
// diagnostics each gives, then the cases that need real files or the environment.
#include "zelpar/config/fintrow.hpp"

#include "platform/json/lenient.hpp"
#include "support/files.hpp"
#include "support/unprivileged.hpp"
#include "zelpar/config/rastibel.hpp"

#include <sys/stat.h>


#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zelpar::Json;
using zelpar::config::_is_http_url;
using zelpar::config::_parse_fintrow;
using zelpar::config::_quote_name;
using zelpar::config::load_fintrow;

// Each test gets a fresh folder and four variables: MCP_T_TOKEN is abc, MCP_T_EMPTY is empty,
// MCP_T_REF holds the literal text ${MCP_T_TOKEN}, and MCP_T_UNSET is removed.
class Fintrow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MCP_T_TOKEN", "abc", 1);
    ::setenv("MCP_T_EMPTY", "", 1);
    ::setenv("MCP_T_REF", "${MCP_T_TOKEN}", 1);
    ::unsetenv("MCP_T_UNSET");
    root_ = test_support::fresh_test_dir("fintrow");
  }
  void TearDown() override {
    for (const char* v : {"MCP_T_TOKEN", "MCP_T_EMPTY", "MCP_T_REF"}) ::unsetenv(v);
    fs::remove_all(root_);
  }
  // Writes the config where the loader looks, root_/.zelpar/mcp.json, the path every diagnostic
  // names.
  void write(const std::string& bytes) {
    test_support::write_file(root_ / ".zelpar" / "mcp.json", bytes);
  }
  fs::path root_;
};

struct Case {
  const char* text;
  std::string servers;  // the server map, as compact JSON in order
  // Expected messages, in the order the parser emits them.
  std::vector<std::string> diagnostics;
};

const std::string MALFORMED = ".zelpar/mcp.json contains malformed JSON.";
const std::string NOT_OBJECT = ".zelpar/mcp.json must contain a JSON object.";
const std::string BAD_SERVERS = "The 'mcpServers' value in .zelpar/mcp.json must be an object.";
// A stdio server given only command "x" comes back in this form, with empty args and env filled
// in.
const std::string S = R"({"type":"stdio","command":"x","args":[],"env":{}})";

// `quoted` is the name already quoted as _quote_name gives it, quote marks included.
std::string invalid(const std::string& quoted, const std::string& reason) {
  return "MCP server " + quoted + " is invalid: " + reason;
}

// Runs _parse_fintrow on text alone. Empty, whitespace-only, BOM-led and trailing-comma text is
// malformed; unknown top-level fields are listed in byte order, so B sorts before a; an invalid
// server is dropped while its neighbours stay, each problem adding one diagnostic; type must be
// exactly lowercase stdio or http; command, server names and header keys need a non-space
// character, yet a valid command keeps its surrounding spaces.
TEST_F(Fintrow, ContentTable) {
  // ${NAME} is expanded only in env values and header values, never in command, args or env keys,
  // so a${MCP_T_TOKEN}b${MCP_T_EMPTY}c gives aabcbc; $${NAME} keeps the first $ and expands the
  // rest, giving $abc; bare $NAME, ${1A}, ${} and an unclosed ${ stay as written; an expanded
  // value is not expanded again, so MCP_T_REF gives ${MCP_T_TOKEN}. A repeated name keeps its
  // first position and its last definition: b, a, b yields b with command z, then a.
  const Case cases[] = {
      // Whole-file outcomes.
      {"", "{}", {MALFORMED}},
      {" \n\t ", "{}", {MALFORMED}},
      {"\xEF\xBB\xBF{}", "{}", {MALFORMED}},
      {"{\"mcpServers\": {},}", "{}", {MALFORMED}},
      {"[]", "{}", {NOT_OBJECT}},
      {"\"text\"", "{}", {NOT_OBJECT}},
      {"{}", "{}", {}},
      {R"({"mcpServers": null, "other": 1})", "{}", {BAD_SERVERS}},
      {R"({"mcpServers": []})", "{}", {BAD_SERVERS}},
      {R"({"b": 1, "a": NaN, "B": -Infinity})", "{}",
       {"Ignoring unsupported MCP configuration field(s): B, a, b."}},
      // Transports.
      {R"({"mcpServers": {"s": {"command": "x", "url": "http://h"}}})", "{}",
       {invalid("'s'", "transport is ambiguous or cannot be inferred; set type explicitly.")}},
      {R"({"mcpServers": {"s": {}}})", "{}",
       {invalid("'s'", "transport is ambiguous or cannot be inferred; set type explicitly.")}},
      {R"({"mcpServers": {"s": {"type": "stdio", "command": "x", "url": "http://h"}}})", "{}",
       {invalid("'s'", "unsupported field(s) for stdio: url.")}},
      {R"({"mcpServers": {"s": {"command": "x", "zeta": 1, "Alpha": 2}}})", "{}",
       {invalid("'s'", "unsupported field(s) for stdio: Alpha, zeta.")}},
      {R"({"mcpServers": {"s": {"type": "STDIO", "command": "x"}}})", "{}",
       {invalid("'s'", "type must be either 'stdio' or 'http'.")}},
      {R"({"mcpServers": {"s": {"type": null, "command": "x"}}})", "{}",
       {invalid("'s'", "type must be either 'stdio' or 'http'.")}},
      {R"({"mcpServers": {"s": "npx server"}})", "{}", {invalid("'s'", "the definition must be an object.")}},
      {R"({"mcpServers": {"  ": {"command": "x"}}})", "{}",
       {invalid("'  '", "server names must be non-empty strings.")}},
      // stdio members.
      {R"({"mcpServers": {"s": {"command": "   "}}})", "{}", {invalid("'s'", "'command' must be a non-empty string.")}},
      {R"({"mcpServers": {"s": {"command": 1}}})", "{}", {invalid("'s'", "'command' must be a non-empty string.")}},
      {R"({"mcpServers": {"s": {"args": ["a"]}}})", "{}", {invalid("'s'", "'command' must be a non-empty string.")}},
      {R"({"mcpServers": {"s": {"command": "x", "args": null}}})", "{}", {invalid("'s'", "'args' must be a list of strings.")}},
      {R"({"mcpServers": {"s": {"command": "x", "args": ["a", 1]}}})", "{}", {invalid("'s'", "'args' must be a list of strings.")}},
      {R"({"mcpServers": {"s": {"command": "x", "env": ["A"]}}})", "{}", {invalid("'s'", "'env' must be an object of strings.")}},
      {R"({"mcpServers": {"s": {"command": "x", "env": {"A": 1}}}})", "{}",
       {invalid("'s'", "'env' must contain only string keys and values.")}},
      {R"({"mcpServers": {"s": {"command": " npx ", "args": ["-y", "srv"], "env": {"": "v", "B": "w"}}}})",
       R"({"s":{"type":"stdio","command":" npx ","args":["-y","srv"],"env":{"":"v","B":"w"}}})", {}},
      // http members.
      {R"({"mcpServers": {"s": {"url": 5}}})", "{}", {invalid("'s'", "'url' must be a valid HTTP or HTTPS URL.")}},
      {R"({"mcpServers": {"s": {"url": "ftp://h"}}})", "{}", {invalid("'s'", "'url' must be a valid HTTP or HTTPS URL.")}},
      {R"({"mcpServers": {"s": {"url": "http://h", "headers": "x"}}})", "{}",
       {invalid("'s'", "'headers' must be an object of strings.")}},
      {R"({"mcpServers": {"s": {"url": "http://h", "headers": {"A": null}}}})", "{}",
       {invalid("'s'", "'headers' must contain only string keys and values.")}},
      {R"({"mcpServers": {"s": {"url": "http://h", "headers": {" \u00a0": "v"}}}})", "{}",
       {invalid("'s'", "'headers' keys must be non-empty strings.")}},
      {R"({"mcpServers": {"s": {"type": "http", "url": "HTTPS://h:0/p", "headers": {"X-A": "1"}}}})",
       R"({"s":{"type":"http","url":"HTTPS://h:0/p","headers":{"X-A":"1"}}})", {}},
      // Substitution.
      {R"({"mcpServers": {"s": {"command": "${MCP_T_TOKEN}", "args": ["${MCP_T_TOKEN}"], "env": {"${MCP_T_TOKEN}": "a${MCP_T_TOKEN}b${MCP_T_EMPTY}c"}}}})",
       R"({"s":{"type":"stdio","command":"${MCP_T_TOKEN}","args":["${MCP_T_TOKEN}"],"env":{"${MCP_T_TOKEN}":"aabcbc"}}})", {}},
      {R"({"mcpServers": {"s": {"url": "http://h", "headers": {"A": "$${MCP_T_TOKEN}", "B": "$MCP_T_TOKEN ${1A} ${} ${MCP_T_TOKEN", "C": "${MCP_T_REF}"}}}})",
       R"({"s":{"type":"http","url":"http://h","headers":{"A":"$abc","B":"$MCP_T_TOKEN ${1A} ${} ${MCP_T_TOKEN","C":"${MCP_T_TOKEN}"}}})", {}},
      {R"({"mcpServers": {"a": {"command": "x"}, "s": {"url": "http://h", "headers": {"Authorization": "Bearer ${MCP_T_UNSET}"}}, "z": {"command": "x"}}})",
       R"({"a":)" + S + R"(,"z":)" + S + "}",
       {invalid("'s'", "environment variable 'MCP_T_UNSET' is not set.")}},
      // Several servers: order, duplicates, independence.
      {R"({"mcpServers": {"b": {"command": "x"}, "a": {"command": "y"}, "b": {"command": "z"}}})",
       R"({"b":{"type":"stdio","command":"z","args":[],"env":{}},"a":{"type":"stdio","command":"y","args":[],"env":{}}})", {}},
      {R"({"zz": 1, "mcpServers": {"one": {}, "two": {"command": "x"}, "three": {"url": "nope"}}})",
       R"({"two":)" + S + "}",
       {"Ignoring unsupported MCP configuration field(s): zz.",
        invalid("'one'", "transport is ambiguous or cannot be inferred; set type explicitly."),
        invalid("'three'", "'url' must be a valid HTTP or HTTPS URL.")}},
      {R"({"mcpServers": {" a": {"command": "x"}, "a": {"command": "x"}}})",
       R"({" a":)" + S + R"(,"a":)" + S + "}", {}},
  };
  // Comparing dumps instead of Json values makes key order part of the check; the input text
  // labels any failure.
  for (const auto& c : cases) {
    auto got = _parse_fintrow(c.text);
    EXPECT_EQ(got.servers.dump(), Json::parse(c.servers).dump()) << c.text;
    EXPECT_EQ(got.diagnostics, c.diagnostics) << c.text;
  }
}

TEST_F(Fintrow, QuotedNamesInDiagnostics) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"nb\u00a0sp", "'nb\\xa0sp'"},
      {"zw\u200bj", "'zw\\u200bj'"},
      {"line\u2028sep", "'line\\u2028sep'"},
      {"priv\U000F0000", "'priv\\U000f0000'"},
      {"é😀 ok", "'é😀 ok'"},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(_quote_name(name), quoted) << name;
  // And in a real diagnostic (a server with a quote in its name and no definition).
  auto got = _parse_fintrow(R"({"mcpServers": {"it's": 1}})");
  EXPECT_EQ(got.diagnostics,
            std::vector<std::string>{"MCP server \"it's\" is invalid: the definition must be an object."});
}

// The scheme is case-insensitive; a port may be empty, 0 or zero-padded but must be decimal digits
// no greater than 65535; the host may not be empty; leading spaces and control characters are
// dropped and tabs and newlines anywhere are ignored; brackets accept IPv6 with a zone id or the
// v-prefixed form, but not IPv4 or unbalanced brackets.
TEST_F(Fintrow, UrlRule) {
  const std::pair<const char*, bool> cases[] = {
      {"http://h", true},
      {"https://example.com:443/mcp?x=1#f", true},
      {"HTTP://H", true},
      {"http://h:0", true},
      {"http://h:/p", true},
      {"http://h:65535", true},
      {"http://h:0000080", true},
      {"http://h:65536", false},
      {"http://h:+80", false},
      {"http://h: 80", false},
      {"http://h:8o", false},
      {"http://h:80:81", false},
      {"http:///path", false},
      {"http://user@:80/", false},
      {"http:h", false},
      {"ftp://h", false},
      {"h:80", false},
      {"//h", false},
      {"", false},
      {"  \x01http://h", true},
      {"ht\ttp://h\n", true},
      {"http://user:pw@h:8080/", true},
      {"http://[::1]:8080/", true},
      {"http://[fe80::1%25eth0]/", true},
      {"http://[v1.fe]/", true},
      {"http://[127.0.0.1]/", false},
      {"http://[::1/", false},
      {"http://::1]/", false},
      {"http://[zz]/", false},
      {"http://[]/", false},
      {"http://[::1]:99999/", false},
  };
  for (const auto& [url, valid] : cases) EXPECT_EQ(_is_http_url(url), valid) << url;
}

// A project with no .zelpar folder, an empty one, or a path that does not exist at all loads as no
// servers and no diagnostics: absence is not an error.
TEST_F(Fintrow, MissingFilesAndFolders) {
  EXPECT_EQ(load_fintrow(root_).servers, Json::object());
  EXPECT_TRUE(load_fintrow(root_).diagnostics.empty());
  fs::create_directories(root_ / ".zelpar");
  EXPECT_TRUE(load_fintrow(root_).diagnostics.empty());
  EXPECT_TRUE(load_fintrow(root_ / "no" / "such" / "project").diagnostics.empty());
}

// Every case here gives this one message, whether the path is a folder, a path element is a plain
// file, the bytes are not UTF-8 or read permission is missing.
TEST_F(Fintrow, UnreadableFiles) {
  const std::vector<std::string> unreadable = {
      "Unable to read .zelpar/mcp.json. Check file permissions and encoding."};
  // The path is a folder.
  fs::create_directories(root_ / ".zelpar" / "mcp.json");
  EXPECT_EQ(load_fintrow(root_).diagnostics, unreadable);
  fs::remove_all(root_ / ".zelpar");
  // A path element is a plain file.
  std::ofstream(root_ / ".zelpar") << "x";
  EXPECT_EQ(load_fintrow(root_).diagnostics, unreadable);
  fs::remove(root_ / ".zelpar");
  // Bytes that are not UTF-8.
  write("{\"mcpServers\": {\"s\xff\": {\"command\": \"x\"}}}");
  // The bad byte sits inside a server name, yet it is reported as unreadable rather than
  // malformed, and the server map stays empty.
  auto got = load_fintrow(root_);
  EXPECT_EQ(got.diagnostics, unreadable);
  EXPECT_EQ(got.servers, Json::object());
  // No read permission: checked as an unprivileged user, since permissions do not stop root.
  write("{}");
  // Placed after the other cases so they still run where no unprivileged user is available.
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  test_support::run_unprivileged(
      [&] {
        fs::permissions(root_ / ".zelpar" / "mcp.json", fs::perms::none);
        EXPECT_EQ(load_fintrow(root_).diagnostics, unreadable);
      },
      {root_});
}

// Nothing is kept between loads: a changed variable gives a new header, an unset one a diagnostic,
// and rewritten content a new result.
TEST_F(Fintrow, ReadsTheFileAndTheEnvironmentAfresh) {
  write(R"({"mcpServers": {"s": {"url": "https://h/mcp", "headers": {"Authorization": "Bearer ${MCP_T_TOKEN}"}}}})");
  auto first = load_fintrow(root_);
  EXPECT_EQ(first.servers["s"]["headers"]["Authorization"], "Bearer abc");
  ::setenv("MCP_T_TOKEN", "def", 1);
  auto second = load_fintrow(root_);
  EXPECT_EQ(second.servers["s"]["headers"]["Authorization"], "Bearer def");
  EXPECT_NE(first.servers["s"], second.servers["s"]);
  ::unsetenv("MCP_T_TOKEN");
  EXPECT_EQ(load_fintrow(root_).diagnostics,
            std::vector<std::string>{"MCP server 's' is invalid: environment variable 'MCP_T_TOKEN' is not set."});
  write("[]");
  EXPECT_EQ(load_fintrow(root_).diagnostics, std::vector<std::string>{NOT_OBJECT});
}

// For each hostile content only the first diagnostic is checked, and the file is read back to show
// the loader left its bytes as they were.
TEST_F(Fintrow, HostileFilesGiveTheirDiagnosticAtOnceAndStayAsTheyWere) {
  const fs::path path = root_ / ".zelpar" / "mcp.json";
  std::string wide = R"({"mcpServers": {)";
  // Builds {"s0": 1, "s1": 1, ...} with 80000 servers, each one invalid, so the first diagnostic
  // is that of s0.
  for (int i = 0; i < 80000; ++i) wide += (i ? ",\"s" : "\"s") + std::to_string(i) + "\": 1";
  wide += "}}";
  struct Case {
    std::string bytes;
    std::string first_diagnostic;
  };
  // 100000 levels of nesting are rejected as malformed, while 499 levels parse and are only
  // reported as an ignored field.
  const Case cases[] = {
      {"{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}", MALFORMED},
      {"{\"x\": " + std::string(499, '[') + std::string(499, ']') + "}",
       "Ignoring unsupported MCP configuration field(s): x."},
      {wide, invalid("'s0'", "the definition must be an object.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    write(c.bytes);
    auto loaded = load_fintrow(root_);
    ASSERT_FALSE(loaded.diagnostics.empty());
    EXPECT_EQ(loaded.diagnostics[0], c.first_diagnostic);
    EXPECT_EQ(test_support::read_file(path), c.bytes);
  }

  // Not a regular file: refused without reading (a FIFO would block, a device never ends).
  const std::string unreadable = "Unable to read .zelpar/mcp.json. Check file permissions and encoding.";
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
  EXPECT_EQ(load_fintrow(root_).diagnostics, std::vector<std::string>{unreadable});
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_fintrow(root_).diagnostics, std::vector<std::string>{unreadable});
  fs::remove(path);
  // Past the size cap.
  write(R"({"mcpServers": {}, "pad": ")" + std::string(zelpar::config::MAX_CONFIG_FILE_BYTES, 'x') + "\"}");
  // The padding alone is MAX_CONFIG_FILE_BYTES long, so with the JSON around it the file is over
  // the cap.
  EXPECT_EQ(load_fintrow(root_).diagnostics, std::vector<std::string>{unreadable});
}

// load_fintrow(root_, false) checks structure but substitutes nothing: values keep their ${...}
// text, an unset variable raises no diagnostic, and `written` holds the servers as in the file;
// expand_fintrow on that result must match a direct load in servers and diagnostics.
TEST_F(Fintrow, UnexpandedReadingTouchesNoVariableAndExpandsToTheSame) {
  write(R"({"mcpServers": {
    "a": {"command": "x", "env": {"T": "${MCP_T_TOKEN}"}},
    "bad": {"command": " "},
    "unset": {"url": "https://h.test", "headers": {"A": "${MCP_T_UNSET}"}},
    "b": {"url": "https://h.test", "headers": {"A": "Bearer ${MCP_T_TOKEN}"}}}})");
  auto written = load_fintrow(root_, false);
  EXPECT_FALSE(written.expanded);
  EXPECT_EQ(written.servers["a"]["env"]["T"], "${MCP_T_TOKEN}");
  EXPECT_EQ(written.written["unset"]["headers"]["A"], "${MCP_T_UNSET}");
  EXPECT_EQ(written.diagnostics,
            std::vector<std::string>{invalid("'bad'", "'command' must be a non-empty string.")});
  auto expanded = zelpar::config::expand_fintrow(written);
  auto direct = load_fintrow(root_);
  EXPECT_EQ(expanded.servers.dump(), direct.servers.dump());
  EXPECT_EQ(expanded.diagnostics, direct.diagnostics);
  // The direct load adds the unset-variable diagnostic after the structural one, following the
  // file's order of servers.
  EXPECT_EQ(direct.diagnostics,
            (std::vector<std::string>{
                invalid("'bad'", "'command' must be a non-empty string."),
                invalid("'unset'", "environment variable 'MCP_T_UNSET' is not set.")}));
  EXPECT_EQ(direct.servers["b"]["headers"]["A"], "Bearer abc");

  // The trust digest is of the servers as written: a variable's value does not change it,
  // an edit does, and key order does not.
  const std::string digest = zelpar::config::fintrow_trust_digest(written.written);
  ::setenv("MCP_T_TOKEN", "other", 1);
  EXPECT_EQ(zelpar::config::fintrow_trust_digest(load_fintrow(root_, false).written), digest);
  Json reordered = Json::object();
  // Iterates written.written backwards so `reordered` lists the servers in reverse order.
  for (auto it = written.written.rbegin(); it != written.written.rend(); ++it) reordered[it.key()] = *it;
  EXPECT_EQ(zelpar::config::fintrow_trust_digest(reordered), digest);
  reordered["a"]["args"] = Json::array({"--more"});
  EXPECT_NE(zelpar::config::fintrow_trust_digest(reordered), digest);

  // Servers left off are not expanded: an unset variable of theirs is no diagnostic.
  auto partly = zelpar::config::expand_fintrow(written, {"unset", "b"});
  // The list names servers to leave out, so only a is expanded, and with MCP_T_TOKEN now "other"
  // its T becomes "other"; bad's structural diagnostic remains because it comes from the
  // unexpanded load.
  EXPECT_EQ(partly.servers.dump(), R"({"a":{"type":"stdio","command":"x","args":[],"env":{"T":"other"}}})");
  EXPECT_EQ(partly.diagnostics,
            std::vector<std::string>{invalid("'bad'", "'command' must be a non-empty string.")});
}

// What a settings record says of each server: per server in this version's form; one digest of
// all the servers in earlier versions' form.
TEST(FintrowTrust, EachServerAgainstTheRecordOfItsProject) {
  using zelpar::config::ServerTrust;
  using T = std::vector<ServerTrust>;
  const fs::path root = test_support::fresh_test_dir("fintrow-trust");
  const Json a = {{"type", "stdio"}, {"command", "a"}, {"args", Json::array()}, {"env", {{"K", "${V}"}}}};
  const Json b = {{"type", "http"}, {"url", "https://h.test"}, {"headers", Json::object()}};
  Json a_edited = a;
  a_edited["env"]["K"] = "${W}";
  const Json written = {{"a", a}, {"b", b}};
  // The record lives under settings["mcp_trust"] at this project's key, so a record keyed by
  // another path does not apply.
  const std::string key = zelpar::config::fintrow_trust_key(root);
  const auto trust_of = [&](const Json& settings, const Json& servers) {
    return zelpar::config::fintrow_server_trust(settings, root, servers);
  };

  Json settings = Json::object();
  zelpar::config::record_fintrow_trust(settings, root, written);
  ASSERT_TRUE(settings["mcp_trust"][key].is_object());
  // Trust is judged per server and returned in the order of `servers`: NEW without a matching
  // record, TRUSTED when the digest matches, CHANGED when the name is recorded under another
  // digest. An earlier-form record, one digest string for the whole map, can only say TRUSTED for
  // all or FILE_CHANGED for all; a record of any other shape counts as none.
  struct Case {
    const char* what;
    Json settings, servers;
    T expected;
  } cases[] = {
      {"no settings", nullptr, written, {ServerTrust::NEW, ServerTrust::NEW}},
      {"no record", {{"login", {{"auto", true}}}}, written, {ServerTrust::NEW, ServerTrust::NEW}},
      {"another project's record",
       {{"mcp_trust", {{(root / "other").string(), settings["mcp_trust"][key]}}}},
       written,
       {ServerTrust::NEW, ServerTrust::NEW}},
      {"as recorded", settings, written, {ServerTrust::TRUSTED, ServerTrust::TRUSTED}},
      {"as recorded, in another order", settings, Json{{"b", b}, {"a", a}},
       {ServerTrust::TRUSTED, ServerTrust::TRUSTED}},
      {"one edited, one added", settings, Json{{"a", a_edited}, {"b", b}, {"c", b}},
       {ServerTrust::CHANGED, ServerTrust::TRUSTED, ServerTrust::NEW}},
      {"a renamed server is new", settings, Json{{"a2", a}}, {ServerTrust::NEW}},
      {"earlier form, unchanged",
       {{"mcp_trust", {{key, zelpar::config::fintrow_trust_digest(written)}}}},
       written,
       {ServerTrust::TRUSTED, ServerTrust::TRUSTED}},
      {"earlier form, one edited",
       {{"mcp_trust", {{key, zelpar::config::fintrow_trust_digest(written)}}}},
       Json{{"a", a_edited}, {"b", b}},
       {ServerTrust::FILE_CHANGED, ServerTrust::FILE_CHANGED}},
      {"a record of another shape", {{"mcp_trust", {{key, 5}}}}, written,
       {ServerTrust::NEW, ServerTrust::NEW}},
  };
  for (const Case& c : cases) EXPECT_EQ(trust_of(c.settings, c.servers), c.expected) << c.what;

  // A new record replaces the old one, the earlier form included, and keeps other settings.
  Json old = {{"login", {{"auto", false}}},
              {"mcp_trust", {{key, "0123"}, {"/elsewhere", "4567"}}}};
  // Recording again replaces this project's entry outright, an earlier-form string included, with
  // a map holding each given server's digest; other projects' entries and unrelated settings are
  // kept.
  zelpar::config::record_fintrow_trust(old, root, Json{{"b", b}});
  EXPECT_EQ(old["login"]["auto"], false);
  EXPECT_EQ(old["mcp_trust"]["/elsewhere"], "4567");
  // A per-server entry is fintrow_trust_digest of that server's definition alone, the same
  // function that digests a whole map.
  EXPECT_EQ(old["mcp_trust"][key], Json({{"b", zelpar::config::fintrow_trust_digest(b)}}));
  fs::remove_all(root);
}

}  // namespace
