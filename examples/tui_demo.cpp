// A small program on the terminal toolkit: a log above an editor.
// Type in the editor, Ctrl+S (or Ctrl+Enter) sends the text to the log, Ctrl+Q quits.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/tui/tui.hpp"

namespace tui = platform::tui;

namespace {

// Gives the log all height left over ("1fr"); the editor box grows with its text up to 8 rows, the
// editor itself up to 6.
constexpr const char* STYLE_SHEET = R"(
Screen { layout: vertical; background: #1c1c1c; }
#log { width: 100%; height: 1fr; padding: 0 1; color: #d0d0d0; }
#editor-box { width: 100%; height: auto; max-height: 8; border: round #5f87af; }
#editor { width: 100%; height: auto; min-height: 1; max-height: 6; background: #262626; color: #ffffff; }
)";

class Demo : public tui::App {
 public:
  Demo() : App(STYLE_SHEET) {}

  // Builds the widget tree: the log, then a box holding the editor. editor_ keeps a pointer to the
  // editor after the box is handed over in out.
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    std::vector<std::unique_ptr<tui::Widget>> out;
    out.push_back(std::make_unique<tui::Log>("log"));
    auto box = std::make_unique<tui::Container>("editor-box");
    editor_ = box->mount(std::make_unique<tui::TextArea>("editor"));
    editor_->set_placeholder("Type here; Ctrl+S sends, Ctrl+Q quits");
    editor_->set_tab_behavior("indent");
    // Focus starts in the editor, so typing goes there at once.
    editor_->focus();
    out.push_back(std::move(box));
    return out;
  }

  platform::Async<void> on_mount() override {
    auto& log = query_one<tui::Log>("#log");
    // The log can't take focus, so keys keep going to the editor.
    log.set_can_focus(false);
    log.write(tui::Markdown{"# Toolkit demo\n\nType below; **Ctrl+S** sends the text to this log."});
    co_return;
  }

  platform::Async<void> on_key(tui::KeyEvent& event) override {
    if (event.key == "ctrl+s" || event.key == "ctrl+enter") {
      // Marks the key as handled and stops it from going further. An empty editor writes nothing
      // and isn't cleared.
      event.prevent_default();
      event.stop();
      std::string text = editor_->text();
      if (!text.empty()) {
        query_one<tui::Log>("#log").write(tui::Text("> ", "bold") + tui::Text(text, "bright_blue"));
        editor_->clear();
      }
    }
    co_return;
  }

  void on_resize(const tui::ResizeEvent& event) override {
    query_one<tui::Log>("#log").write(
        tui::Text("resized to " + std::to_string(event.size.width) + "x" + std::to_string(event.size.height), "yellow"));
  }

 private:
  // Null until compose() runs, and on_key uses it.
  tui::TextArea* editor_ = nullptr;
};

}  // namespace

int main() {
  // A failure while building or running the app prints its message and exits with status 1.
  try {
    Demo demo;
    demo.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tui_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
