// The terminal toolkit's hot paths: a frame after appending to a long log, a full repaint of
// a large screen, and decoding a large paste.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/tui/tui.hpp"

namespace {

namespace tui = platform::tui;

constexpr const char* SHEET = R"(
Screen { background: #2f2f2f; }
#log { width: 100%; color: #ffffff; padding: 1; overflow-x: hidden; }
#box { height: auto; max-height: 12; background: #3f3f3f; padding: 1; }
TextArea { height: auto; max-height: 10; background: #2f2f2f; }
)";

struct Screen {
  tui::Screen root;
  tui::Log* log;
  tui::TextArea* editor;
  tui::StyleSheet sheet = tui::StyleSheet::parse(SHEET);
  tui::CellBuffer frame;
  tui::Renderer renderer;

  Screen(int w, int h) : frame(w, h) {
    log = root.mount(std::make_unique<tui::Log>("log"));
    auto box = std::make_unique<tui::Container>("box");
    editor = box->mount(std::make_unique<tui::TextArea>("editor", "a goal being typed"));
    root.mount(std::move(box));
  }
  std::size_t draw() {
    tui::render_tree(root, sheet, frame);
    return renderer.render(frame).size();
  }
};

tui::Text line(int i) {
  // Long enough to wrap at 200 columns, with a few styles and a wide character.
  tui::Text t("entry " + std::to_string(i) + ": ", "bold green");
  t.append("the quick brown fox jumps over the lazy dog while 中文 text and an address ");
  t.append("https://example.test/path", "blue");
  t.append(" follow, repeated to fill the row: lorem ipsum dolor sit amet consectetur adipiscing elit sed do");
  return t;
}

// Append one line to a log of 10,000 wrapped lines and render the frame (diffed).
void BM_LogAppendFrame(benchmark::State& state) {
  Screen s(200, 60);
  for (int i = 0; i < 10'000; ++i) s.log->write(line(i));
  s.draw();
  int i = 10'000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    s.log->write(line(i++));
    bytes += s.draw();
  }
  state.counters["lines"] = s.log->line_count();
  state.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LogAppendFrame)->Unit(benchmark::kMicrosecond);

// Lay out, draw and write every cell of a 200x60 screen.
void BM_FullRepaint(benchmark::State& state) {
  Screen s(200, 60);
  for (int i = 0; i < 100; ++i) s.log->write(line(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    s.renderer.invalidate();
    bytes += s.draw();
  }
  state.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullRepaint)->Unit(benchmark::kMicrosecond);

// Decode a bracketed paste of `range(0)` bytes of text, read in 64 KiB chunks.
void BM_DecodePaste(benchmark::State& state) {
  std::string body;
  const std::string sample = "int main() { return 0; }  // a line of code, prose and 中文\r";
  while (body.size() < static_cast<std::size_t>(state.range(0))) body += sample;
  std::string input = "\x1b[200~" + body + "\x1b[201~";
  for (auto _ : state) {
    tui::InputDecoder d;
    std::vector<tui::InputEvent> out;
    for (std::size_t i = 0; i < input.size(); i += 65536) d.feed(std::string_view(input).substr(i, 65536), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_DecodePaste)->Arg(1 << 18)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
