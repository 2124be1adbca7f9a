/*
 * Tests the HTML-to-Markdown conversion against golden file pairs, against a table of small inputs
 * with exact expected Markdown, and against very deep nesting. It also tests title text decoding
 * on its own. Each test calls the library directly and compares whole strings.
 */
#include "platform/html2md/html2md.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace platform::html2md;

namespace {

const fs::path GOLDEN = fs::path(ZELPAR_SOURCE_DIR) / "tests/platform/html2md/golden";

}  // namespace

// Each golden/<name>.html converts to golden/<name>.md. UPDATE_GOLDENS=1 rewrites the .md files.
TEST(Html2Md, Goldens) {
  int pages = 0;
  for (const auto& entry : fs::directory_iterator(GOLDEN)) {
    if (entry.path().extension() != ".html") continue;
    ++pages;
    fs::path md = entry.path();
    md.replace_extension(".md");
    // The expected .md files end in a newline, while convert's output does not (as the small cases
    // show), so one is appended before comparing.
    std::string got = convert(test_support::read_file(entry.path())) + "\n";
    // The temporary stream is flushed and closed at the end of this statement, so the read on the
    // next line sees the rewritten file and the comparison passes.
    if (std::getenv("UPDATE_GOLDENS")) std::ofstream(md, std::ios::binary) << got;
    EXPECT_EQ(got, test_support::read_file(md)) << entry.path().filename();
  }
  // Guards against a directory with no .html files letting the test pass with nothing checked.
  EXPECT_GT(pages, 0);
}

TEST(Html2Md, SmallCases) {
  struct Case {
    std::string html, md;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"<p>  lots \n\t of   space  </p>", "lots of space"},
      {"<em> spaced </em>x", "*spaced* x"},
      {"<b></b>x", "x"},
      {"<h2>  Title  <small>v1</small></h2>", "## Title v1"},
      {"<a href='/x'>[one]</a>", "[\\[one\\]](/x)"},
      {"<code>a`b</code>", "``a`b``"},
      {"<code>`a</code>", "`` `a ``"},
      {"<script>x()</script><style>p{}</style>kept", "kept"},
      {"<p>1 < 2 &amp;&amp; 3 > 2</p>", "1 < 2 && 3 > 2"},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n  - b"},
      {"<blockquote>q<br>r</blockquote>", "> q\n> r"},
      {"<pre>x\n\ny</pre>", "```\nx\n\ny\n```"},
      {"a<hr>b", "a\n\n---\n\nb"},
      {"\xff\xfe bad bytes", "\xef\xbf\xbd\xef\xbf\xbd bad bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.html), c.md) << c.html;
}

TEST(Html2Md, DeepNestingIsSafe) {
  std::string html;
  // This leaves 40000 elements open and never closed, and none of them may leave any Markdown
  // around the text.
  for (int i = 0; i < 20000; ++i) html += "<div><span>";
  html += "bottom";
  std::string md = convert(html);
  EXPECT_EQ(md, "bottom");
  std::string quotes;
  // Each blockquote may add a quote prefix, so only the text's survival is checked, not the exact
  // output.
  for (int i = 0; i < 5000; ++i) quotes += "<blockquote>";
  quotes += "deep";
  md = convert(quotes);
  EXPECT_NE(md.find("deep"), std::string::npos);
}

TEST(Html2Md, TitleTextDecoding) {
  struct Case {
    std::string text, decoded;
  };
  const Case cases[] = {
      {"A &amp; B", "A & B"},
      {"&lt;b&gt;bold&lt;/b&gt; <b>raw</b>", "<b>bold</b> <b>raw</b>"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&copy 2024", "\xc2\xa9 2024"},      // a legacy name without ";"
      {"&notit; &notin;", "\xc2\xacit; \xe2\x88\x89"},
      {"&#0; &#x80; &#xD800;", "\xef\xbf\xbd \xe2\x82\xac \xef\xbf\xbd"},  // the standard's fix-ups
      {"&nosuch; &", "&nosuch; &"},
      {"a</title>b", "a</title>b"},
      {"line\r\nbreak", "line\nbreak"},
      {"", ""},
  };
  // Only character references are decoded, and tags stay literal. For example, "&notit;" takes the
  // legacy name "&not" as ¬ and keeps "it;".
  for (const auto& c : cases) EXPECT_EQ(decode_title_text(c.text), c.decoded) << c.text;
}
