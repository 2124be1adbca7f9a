// Reading a chat transcript back: _parse_transcript on a 2 MB transcript of a long chat (the
// load command parses on the event loop, so this is time the loop is held). Two shapes: a
// conversation of ordinary Markdown answers, and one whose contents are full of lines that
// start like a heading but are none ("### Users", "## User", "###User"), which the heading
// pattern has to try and reject. Prints the median of several runs of each.
//
//   transcript_bench
#include "zelpar/chat_command_handlers/kaldrip.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::size_t TARGET_BYTES = 2 * 1024 * 1024;
constexpr double LIMIT_MS = 50;

std::string conversation(bool near_headings) {
  const std::string question = "How does the index refresh decide which files changed?\n";
  const std::string answer =
      "It compares each file's **hash** with the stored one.\n\n"
      "```cpp\nif (stored != current) refresh(path);\n```\n\n"
      "- unchanged files are skipped\n- removed files lose their rows\n"
      "- folders are summarised after their files\n\n"
      "See `lindarosk` for the details; the folder stage runs last.\n";
  const std::string noise = "### Users\n## User\n###User\n#### Zelpar\n### User: notes\n";
  std::string out;
  out.reserve(TARGET_BYTES + 4096);
  for (int turn = 0; out.size() < TARGET_BYTES; ++turn) {
    out += turn ? "\n" : "";
    out += "### User\n" + question;
    out += "\n### Zelpar\n" + answer;
    if (near_headings) out += noise;
  }
  return out;
}

double median_ms(const std::string& text, std::size_t& messages) {
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const zelpar::Json parsed = zelpar::chat_command_handlers::_parse_transcript(text);
    runs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    messages = parsed.size();
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  bool ok = true;
  for (bool near_headings : {false, true}) {
    const std::string text = conversation(near_headings);
    std::size_t messages = 0;
    const double ms = median_ms(text, messages);
    ok = ok && ms < LIMIT_MS;
    std::printf("_parse_transcript, %s: %.2f MB, %zu messages: %.1f ms (limit %.0f ms)\n",
                near_headings ? "contents full of near-headings" : "Markdown conversation",
                text.size() / (1024.0 * 1024.0), messages, ms, LIMIT_MS);
  }
  return ok ? 0 : 1;
}
