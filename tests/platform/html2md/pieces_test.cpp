// A page parsed in pieces converts as the whole page does: on the documentation page the
// bounded conversion parses in pieces, on pages where the parser's state at a cut is not what a
// piece begins with (the probe must see it), and on random pages of broken markup.
#include "platform/html2md/cuts.hpp"
#include "platform/html2md/html2md.hpp"

#include "support/documentation_page.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace platform::html2md;

namespace {

std::string in_pieces(const std::string& html, unsigned most, std::size_t least_bytes = 1) {
  static KeptRoom kept;  // as the conversion's child keeps it, and each new room costs a fault
  return convert(html, kept, Pieces{most, least_bytes});
}

// `head` and `trap`, a paragraph long enough that the cut falls after it, then `after`: with two
// pieces the one cut is at the first block of `after`.
std::string around(const std::string& head, const std::string& trap, const std::string& after) {
  return head + trap + "<p>" + std::string(4000, 'w') + "</p>" + after;
}

const std::string HEAD = "<!DOCTYPE html><html><head><title>t</title></head><body>";

}  // namespace

TEST(Pieces, TheDocumentationPageIsParsedInEightPieces) {
  const std::string page = test_support::documentation_page(5 * 1024 * 1024);
  EXPECT_EQ(count_pieces(page, Pieces{8, 256 * 1024}), 8u);
  EXPECT_EQ(in_pieces(page, 8, 256 * 1024), convert(page));
}

// Each page is cut where the plain scan sees only containers open; in the first group the
// parser stands elsewhere there, so the cut is refused and the page parsed whole.
TEST(Pieces, ACutWhereTheParserStandsElsewhereIsRefused) {
  struct Case {
    const char* why;
    std::string html;
    unsigned pieces;
  };
  const std::string filler(4000, 'w');
  const Case cases[] = {
      {"a formatting element to reconstruct",
       around(HEAD, "<section><b>bold</section>", "<p>after</p>"), 1},
      {"a form still pending from a table",
       around(HEAD, "<table><tr><td><form></td></tr></table>", "<p>after<form>more</form></p>"),
       1},
      {"a frameset still allowed",
       "<!DOCTYPE html>" + std::string(4000, ' ') + "<span></span><p></p><frameset></frameset>", 1},
      {"quirks, where a table does not close a p",
       "<body><p>" + filler + "<table><tr><td>cell</td></tr></table>", 1},
      // Cuts that hold, including a guess the probe corrects.
      {"an open p the block closes", HEAD + "<p>" + filler + "<h2>T</h2><p>after</p>", 2},
      {"the next item, where the scan guessed the list alone",
       HEAD + "<ul><li>" + filler + "<li>second</ul>", 2},
      {"after the body's end tag", around(HEAD, "", "</body><p>after</p>"), 2},
      {"inside containers", around(HEAD + "<div class=a><main>", "", "<p>after</p></main>tail"),
       2},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(cuts::find(c.html, {c.html.size() / 2}).empty()) << c.why;
    EXPECT_EQ(count_pieces(c.html, Pieces{2, 1}), c.pieces) << c.why;
    EXPECT_EQ(in_pieces(c.html, 2), convert(c.html)) << c.why;
  }
}

namespace {

// Random pages from fragments of ordinary and broken markup, any of which may meet a cut.
class Pages {
 public:
  explicit Pages(unsigned seed) : rng_(seed) {}

  std::string page() {
    static const char* heads[] = {
        "<!DOCTYPE html><html><head><title>t</title></head><body>", "<!DOCTYPE html>", "",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><body>",
        "<!DOCTYPE html><body class=x>\n"};
    std::string s = heads[pick(5)];
    const int blocks = 3 + pick(25);
    for (int i = 0; i < blocks; ++i) s += block(0);
    if (pick(2)) s += "</body></html>";
    if (pick(4) == 0) s += "<!-- end --><p>late</p>";
    return s;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string text() {
    static const char* words[] = {"alpha", "b*c", "snake_case", "# not", "x < y", "&amp;",
                                  "&lt;b&gt;", "  spaced  ", "\n", "- dash", "1. one", "|pipe|"};
    std::string t;
    for (int n = 1 + pick(4); n > 0; --n) t += std::string(words[pick(12)]) + " ";
    return t;
  }

  std::string inline_(int depth) {
    switch (depth > 2 ? 0 : pick(12)) {
      case 0: case 1: case 2: return text();
      case 3: return "<b>" + inline_(depth + 1) + (pick(3) ? "</b>" : "");
      case 4: return "<i>" + inline_(depth + 1) + "</i>";
      case 5: return "<a href=\"/x?a=1&b=2\">" + inline_(depth + 1) + "</a>";
      case 6: return "<code>" + text() + "</code>";
      case 7: return "<b>x<i>y</b>z</i>";  // misnested
      case 8: return "<span class='s'>" + inline_(depth + 1) + "</span>";
      case 9: return "<br>";
      case 10: return "<em>" + text();  // never closed
      default: return "<ruby>a<rt>b</ruby>";
    }
  }

  std::string block(int depth) {
    const int k = depth > 3 ? pick(4) : pick(30);
    switch (k) {
      case 0: return "<p>" + inline_(0) + "</p>\n";
      case 1: return "<p>" + inline_(0);  // closed by what comes next
      case 2: return "<h" + std::to_string(1 + pick(6)) + ">" + inline_(1) + "</h2>";
      case 3: return text();
      case 4: return "<div>" + blocks(depth) + (pick(4) ? "</div>" : "");
      case 5: return "<section id=s>" + blocks(depth) + "</section>";
      case 6: return "<main>" + blocks(depth) + "</main>";
      case 7: return "<blockquote>" + blocks(depth) + "</blockquote>";
      case 8: {
        std::string s = pick(2) ? "<ul>" : "<ol>";
        for (int n = 1 + pick(4); n > 0; --n)
          s += "<li>" + (pick(2) ? inline_(0) : blocks(depth)) + (pick(2) ? "</li>" : "");
        return s + (pick(5) ? "</ul></ol>" : "");
      }
      case 9: return "<dl><dt>" + text() + "<dd>" + blocks(depth) + "</dl>";
      case 10: return "<pre>\n" + text() + "\n  indented</pre>";
      case 11:
        return "<table><tr><th>" + text() + "<td>" + inline_(0) + (pick(2) ? "</td>" : "") +
               (pick(3) ? "" : "stray") + "</tr><tr><td>" + blocks(depth) + "</table>";
      case 12: return "<table><tr><td><form></td></tr></table>";
      case 13: return "<form>" + blocks(depth) + (pick(2) ? "</form>" : "");
      case 14: return "<svg><g><path d='M0'/>" + (pick(2) ? std::string("</g></svg>") : "");
      case 15: return "<math><mi>x</mi>";
      case 16: return "<template><p>hidden</p></template>";
      case 17: return "<select><option>a" + std::string(pick(2) ? "</select>" : "");
      case 18: return "<button>" + inline_(0) + (pick(2) ? "</button>" : "");
      case 19: return "<!-- c <p> -->";
      case 20: return "<script>if (a<b) document.write('<p>')</script>";
      case 21: return "<style>p{}</style>";
      case 22: return "</body>";
      case 23: return "<hr>";
      case 24: return pick(8) ? "<article>" + blocks(depth) + "</article>" : "<frameset>";
      case 25: return pick(10) ? "<b>" : "<plaintext>";
      case 26: return "<section><b>" + text() + "</section>";
      case 27: return "<textarea>" + text() + "</textarea>";
      case 28: return "<center><p>" + inline_(0) + "</center>";
      default: return "\n  ";
    }
  }

  std::string blocks(int depth) {
    std::string s;
    for (int n = 1 + pick(4); n > 0; --n) s += block(depth + 1);
    return s;
  }

  std::mt19937 rng_;
};

}  // namespace

TEST(Pieces, RandomPagesConvertAsWhole) {
  int cut = 0, refused = 0;
  for (unsigned seed = 1; seed <= 1500; ++seed) {
    const std::string page = Pages(seed).page();
    const std::string whole = convert(page);
    for (unsigned most : {2u, 3u, 5u, 8u}) {
      const unsigned n = count_pieces(page, Pieces{most, 1});
      cut += n > 1;
      std::vector<std::size_t> targets;
      for (unsigned i = 1; i < most; ++i) targets.push_back(page.size() / most * i);
      refused += n < cuts::find(page, targets).size() + 1;
      ASSERT_EQ(in_pieces(page, most), whole) << "seed " << seed << ", " << most << " pieces\n"
                                              << page;
    }
  }
  // Both ways are taken often, or the comparison proves little.
  EXPECT_GT(cut, 500);
  EXPECT_GT(refused, 500);
}
