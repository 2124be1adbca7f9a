// A page of the form documentation sites serve (headings, paragraphs with links and emphasis,
// lists, a table, a code block, a quote, nested spans), repeated to about `bytes` bytes: the
// web fetch benchmark's page, and the ordinary page the bounded conversion must not stop.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

inline std::string documentation_page(std::size_t bytes) {
  const std::string block =
      "<h2>Section</h2>\n<p>The <a href=\"https://example.com/docs/api#call\">call</a> takes an "
      "<em>optional</em> argument and returns <strong>a value</strong>; see <code>call(x)</code> "
      "for the details of snake_case names and the rest of this paragraph, which is long enough "
      "to wrap in any reader.</p>\n<ul><li>First point</li><li>Second point with <b>bold</b>"
      "</li><li>Third <a href=\"/x\">link</a></li></ul>\n<table><tr><th>Name</th><th>Value</th>"
      "</tr><tr><td>alpha</td><td>1</td></tr><tr><td>beta</td><td>2</td></tr></table>\n"
      "<pre><code class=\"language-python\">def f(x):\n    return x * 2\n</code></pre>\n"
      "<blockquote><p>A quoted remark.</p></blockquote>\n<div><span>nested</span> "
      "<span>spans</span></div>\n";
  std::string html = "<!DOCTYPE html><html><head><title>Bench page</title><style>p{}</style>"
                     "</head><body>\n";
  while (html.size() + block.size() + 16 < bytes) html += block;
  html += "</body></html>";
  return html;
}

}  // namespace test_support
