/*
 * Tests a regex wrapper that follows Python's re semantics. Regex compiles a pattern with Flags
 * and optional Limits. search, match and fullmatch return an optional Match, while find_all, sub,
 * subn and split walk successive matches. Patterns work on UTF-8 text by code point and accept
 * Python-only spellings. Bad patterns and templates raise Error with a message and an offset,
 * while runaway backtracking raises a separate LimitError. compile hands back Regex objects that
 * share one cached compiled pattern per pattern and flags.
 */
#include "platform/regex/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace platform::regex;

namespace {

// Collects each match's text so find_all results compare as plain strings.
std::vector<std::string> texts(const std::vector<Match>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.emplace_back(m.group());
  return out;
}

}  // namespace

// search / match / fullmatch differ only in where the match may start and end.
TEST(Regex, SearchMatchFullmatch) {
  Regex b("b+");
  auto s = b.search("abbbc");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->group(), "bbb");
  EXPECT_EQ(s->start(), 1u);
  EXPECT_EQ(s->end(), 4u);
  // match is anchored at the start position: it fails from 0 but succeeds from 1. fullmatch from 1
  // fails because c follows the b's.
  EXPECT_FALSE(b.match("abbbc"));
  EXPECT_TRUE(b.match("abbbc", 1));
  EXPECT_FALSE(b.fullmatch("abbbc", 1));
  // fullmatch backtracks into a longer alternative rather than failing.
  auto f = Regex("a|ab").fullmatch("ab");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->group(), "ab");
  // A start beyond the text is clamped, as in Python.
  EXPECT_TRUE(Regex("").search("ab", 99));
}

TEST(Regex, GroupsByIndexAndName) {
  // Three named groups numbered 1 to 3 in order. On "  x=1" only the first alternative takes part,
  // so bare stays unmatched.
  Regex kv(R"((?P<key>\w+)=(?P<val>\w*)|(?P<bare>!))");
  auto m = kv.search("  x=1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->groups(), 3u);
  EXPECT_EQ(m->group("key"), "x");
  EXPECT_EQ(m->group(2), "1");
  EXPECT_EQ(m->start(m->group_index("val")), 4u);
  EXPECT_TRUE(m->matched("key"));
  EXPECT_FALSE(m->matched("bare"));
  // An unmatched group has start npos and reads as an empty string, while an unknown name or index
  // throws.
  EXPECT_EQ(m->start(3), npos);
  EXPECT_EQ(m->group(3), "");
  EXPECT_EQ(kv.group_index("val"), 2u);
  EXPECT_FALSE(kv.group_index("nope"));
  EXPECT_THROW(m->group("nope"), std::out_of_range);
  EXPECT_THROW(m->group(4), std::out_of_range);
  // \g<val> expands to 1 and \1 to x, giving 1:x.
  EXPECT_EQ(m->expand(R"(\g<val>:\1)"), "1:x");
}

// Python semantics on Unicode text, anchors and the Python-only spellings.
TEST(Regex, SemanticsTable) {
  struct Case {
    const char* pattern;
    Flags flags;
    const char* text;
    const char* first;  // first match, or nullptr for none
  };
  // {,2} means zero to two repeats, and (?-i:...) turns case-insensitivity off for that group
  // only.
  const Case cases[] = {
      {R"(\w+)", NONE, "  héllo wörld", "héllo"},
      {R"(\d+)", NONE, "n=\u0663\u0664", "\u0663\u0664"},   // Arabic-Indic digits are \d
      {R"(\s)", NONE, "a\u3000b", "\u3000"},                 // ideographic space is \s
      {R"(\w)", NONE, "\u0301", nullptr},                    // a combining mark is not \w
      {R"(\bcafé\b)", NONE, "un café!", "café"},
      {"école", IGNORECASE, "ÉCOLE", "ÉCOLE"},
      {"^.$", NONE, "é", "é"},                                // . is one code point
      {"a$", NONE, "a\n", "a"},                               // $ before a final newline
      {R"(a\Z)", NONE, "a\n", nullptr},                       // Python's \Z: the very end
      {"a.b", NONE, "a\nb", nullptr},
      {"a.b", DOTALL, "a\nb", "a\nb"},
      {"^b", NONE, "a\nb", nullptr},
      {"^b", MULTILINE, "a\nb", "b"},
      {R"(\u00e9)", NONE, "café", "é"},
      {R"(\U0001F600)", NONE, "x😀", "😀"},
      {"^a{,2}$", NONE, "aa", "aa"},
      {"^a{,2}$", NONE, "aaa", nullptr},
      {"(?i)ab(?-i:C)", NONE, "ABC", "ABC"},
      {"(?i)ab(?-i:C)", NONE, "ABc", nullptr},
      {R"(^##\s+Command Reference\s*$)", MULTILINE | IGNORECASE,
       "intro\n## command REFERENCE  \nbody", "## command REFERENCE  "},
      {R"(#focus\([^)]*?\))", IGNORECASE, "#FOCUS(a(b))", "#FOCUS(a(b)"},
      {"#test", IGNORECASE, "#no-test", nullptr},
      {R"(a b # comment [
           c)", VERBOSE, "abc", "abc"},
      {"(?is)<title[^>]*>(.*?)</title>", NONE, "<TITLE x>A\nB</title>", "<TITLE x>A\nB</title>"},
  };
  for (const auto& c : cases) {
    auto m = Regex(c.pattern, c.flags).search(c.text);
    if (c.first == nullptr) {
      // m is dereferenced only inside the failure message, which gtest builds only when m holds a
      // match.
      EXPECT_FALSE(m) << c.pattern << " on " << c.text << " found " << m->group();
    } else {
      ASSERT_TRUE(m) << c.pattern << " on " << c.text;
      EXPECT_EQ(m->group(), c.first) << c.pattern;
    }
  }
}

// Empty matches: allowed right after a non-empty one, never twice at one place (Python 3.7+).
TEST(Regex, IterationOverEmptyMatches) {
  // x* on axb matches empty at 0, x at 1, empty at 2 (allowed right after a non-empty match), and
  // empty at 3 at the end.
  EXPECT_EQ(texts(Regex("x*").find_all("axb")), (std::vector<std::string>{"", "x", "", ""}));
  std::vector<std::size_t> starts;
  // With MULTILINE, ^ matches at 0 and after each newline, including 4, the end of text after the
  // final newline.
  for (const auto& m : Regex("^", MULTILINE).find_all("a\nb\n")) starts.push_back(m.start());
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 2, 4}));
}

// Bytes that are not UTF-8 never match but survive substitution.
TEST(Regex, InvalidUtf8SubjectIsKept) {
  const std::string text = "a\xff" "b";
  // The stray byte matches neither \w nor ".", so it splits the word and passes through
  // substitution unchanged.
  EXPECT_EQ(texts(Regex(R"(\w+)").find_all(text)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Regex(".").sub("-", text), "-\xff-");
}

TEST(Regex, SubTemplates) {
  struct Case {
    const char* pattern;
    const char* repl;
    const char* text;
    const char* expected;
  };
  // Templates refer to groups by number or name, and \g<0> is the whole match. An unmatched group
  // inserts nothing, \n and octal \101 are escapes, and a non-letter escape such as \& is kept as
  // written. x* on abxd inserts at 0, 1, for x, right after x, and at the end.
  const Case cases[] = {
      {R"((\w+)@(\w+))", R"(\2 at \1)", "me@host", "host at me"},
      {"(?P<w>o)", R"([\g<w>\g<0>\g<1>])", "foo", "f[ooo][ooo]"},
      {"x*", "-", "abxd", "-a-b--d-"},
      {"", "-", "ab", "-a-b-"},
      {"(a)|b", R"([\1])", "ab", "[a][]"},
      {"a", R"(\n\t\\)", "a", "\n\t\\"},
      {"a", R"(\&)", "a", R"(\&)"},
      {"a", R"(\101)", "a", "A"},
      {"a", "plain", "banana", "bplainnplainnplain"},
      {R"((?i)bearer\s+[a-z0-9._~+/-]+=*)", "Bearer [REDACTED]", "Authorization: BEARER abc.def==",
       "Authorization: Bearer [REDACTED]"},
      {R"((?i)(https?://)[^/@\s]+:[^/@\s]+@)", R"(\1[REDACTED]@)", "see https://u:p@h/x",
       "see https://[REDACTED]@h/x"},
      {"[^A-Za-z0-9._-]+", "-", "my goal: ünïcode!", "my-goal-n-code-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).sub(c.repl, c.text), c.expected) << c.pattern;

  // A count of 2 caps the replacements, leaving the third a. The empty pattern on ab matches three
  // times: before, between and after.
  auto r = Regex("a").subn("b", "aaa", 2);
  EXPECT_EQ(r.text, "bba");
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(Regex("").subn("-", "ab").count, 3u);
  EXPECT_EQ(Regex("z").subn("-", "ab").count, 0u);

  // A callable replacement receives each Match and returns the text to insert; this one
  // upper-cases ASCII letters.
  auto upper = [](const Match& m) {
    std::string s(m.group());
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  EXPECT_EQ(Regex(R"(\b\w)").sub(upper, "make it so"), "Make It So");
}

TEST(Regex, TemplateErrorsAreRaisedBeforeMatching) {
  // Each template is bad on its own terms, and all of them throw even though the subject never
  // matches.
  const char* bad[] = {R"(\2)", R"(\g<nope>)", R"(\q)", "\\", R"(\g<1)", R"(\g<a-b>)", R"(\g<>)",
                       R"(\g1)", R"(\400)", R"(\10)"};
  for (const char* t : bad) EXPECT_THROW(Regex("(a)").sub(t, "no match here"), Error) << t;
  try {
    Regex("(a)").sub(R"(x\2)", "a");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message, "invalid group reference 2");
    // The offset counts within the template: x is at 0, and the bad reference starts at 1.
    EXPECT_EQ(e.offset, 1u);
    EXPECT_STREQ(e.what(), "invalid group reference 2 at position 1");
  }
}

TEST(Regex, CompileErrorsCarryMessageAndOffset) {
  try {
    Regex(R"(\u00e9))");
    FAIL();
  } catch (const Error& e) {
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(e.offset, 6u);  // in the pattern as written, not as translated
  }
  EXPECT_THROW(Regex("(abc"), Error);
  EXPECT_THROW(Regex("a{2,1}"), Error);
  EXPECT_THROW(compile("[z-a]"), Error);
}

TEST(Regex, Split) {
  using V = std::vector<std::string>;
  // Empty matches split too: x* on axbc cuts at 0, at x, right after x, and at 3 and 4, leaving
  // empty pieces at both ends.
  EXPECT_EQ(Regex("x*").split("axbc"), (V{"", "a", "", "b", "c", ""}));
  // Captured groups go between the pieces, an unmatched group gives an empty string, and maxsplit
  // 1 leaves the rest whole.
  EXPECT_EQ(Regex("(,)").split("a,b"), (V{"a", ",", "b"}));
  EXPECT_EQ(Regex(",").split("a,b,c", 1), (V{"a", "b,c"}));
  EXPECT_EQ(Regex("(a)|b").split("xbx"), (V{"x", "", "x"}));
  EXPECT_EQ(Regex(R"(^###\s+(User|Zelpar)\s*$)", MULTILINE | IGNORECASE)
                .split("pre\n### User\nhi\n### ZELPAR\nyo"),
            (V{"pre\n", "User", "\nhi\n", "ZELPAR", "\nyo"}));
}

// A pattern from outside cannot hang the program: runaway backtracking stops with LimitError.
TEST(Regex, LimitsStopCatastrophicBacktracking) {
  // On forty a's followed by b, (a+)+$ backtracks exponentially before failing. With Limits the
  // three calls must each throw LimitError, all within ten seconds.
  Regex evil("(a+)+$", NONE, Limits{});
  const std::string text = std::string(40, 'a') + "b";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(evil.search(text), LimitError);
  EXPECT_THROW(evil.sub("x", text), LimitError);
  EXPECT_THROW(evil.match(text), LimitError);  // the interpreter path is bounded too
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The limits leave ordinary work alone.
  EXPECT_EQ(evil.sub("x", "aaa"), "x");
  // LimitError is not an Error, so a handler for bad patterns does not also catch limit hits.
  static_assert(!std::is_base_of_v<Error, LimitError>);
}

TEST(Regex, SharedAcrossThreads) {
  // One const Regex is used by two threads at once; each of their 2000 find_all calls must find
  // three words.
  const Regex word(R"((?P<w>\w+))");
  auto work = [&word](int* hits) {
    for (int i = 0; i < 2000; ++i) *hits += static_cast<int>(word.find_all("one two three").size());
  };
  int a = 0, b = 0;
  std::thread ta(work, &a), tb(work, &b);
  ta.join();
  tb.join();
  EXPECT_EQ(a, 6000);
  EXPECT_EQ(b, 6000);
}

TEST(Regex, EscapeAndCache) {
  EXPECT_EQ(escape("a b.c-d"), R"(a\ b\.c\-d)");
  const std::string tricky = "1+1=2? (yes) [x] {y} ^$|\\ ~&#";
  auto m = Regex(escape(tricky)).fullmatch(tricky);
  ASSERT_TRUE(m);
  EXPECT_FALSE(Regex(escape("a.c")).search("abc"));

  Regex a = compile("ab+", IGNORECASE);
  Regex b = compile("ab+", IGNORECASE);
  // compile with the same pattern and flags returns objects sharing one compiled pattern, while a
  // different flag set gets its own.
  EXPECT_EQ(&a.pattern(), &b.pattern());  // the same compiled pattern
  EXPECT_NE(&a.pattern(), &compile("ab+").pattern());
  EXPECT_TRUE(b.search("xABB"));
}
