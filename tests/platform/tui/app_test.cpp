#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tui/tui.hpp"
#include "support/headless.hpp"

namespace platform::tui {
namespace {

namespace rt = platform::runtime;

// The layout of a chat-like application: a log above an editor in a container.
constexpr const char* SHEET = R"(
Screen { layout: vertical; background: #2f2f2f; }
#output-area { width: 100%; color: #ffffff; padding: 1; overflow-x: hidden; }
#input-container { width: 100%; background: #3f3f3f; padding: 1; height: auto; max-height: 6; overflow-y: hidden; }
TextArea { width: 100%; background: #2f2f2f; color: #ffffff; min-height: 1; max-height: 4; height: auto; border: none; }
)";

// An editor that records what reaches its own key step and can stop or prevent keys.
class Editor : public TextArea {
 public:
  explicit Editor(std::string id) : TextArea(std::move(id)) { add_type_name("Editor"); }
  std::vector<std::string> seen;
  std::vector<std::string> stop_keys, prevent_keys;
  std::string fold_marker;
  Async<void> on_key(KeyEvent& event) override {
    seen.push_back(event.key);
    if (event.key == "ctrl+r") co_await rt::sleep(0.02);  // an asynchronous step
    for (const auto& k : stop_keys) {
      if (k == event.key) event.stop();
    }
    for (const auto& k : prevent_keys) {
      if (k == event.key) event.prevent_default();
    }
  }
  void on_paste(PasteEvent& event) override {
    if (event.text.size() > 10) {
      insert(fold_marker);
      event.stop();
      event.prevent_default();
    }
  }
};

class TestApp : public App {
 public:
  TestApp() : App(SHEET) {}
  Editor* input = nullptr;
  std::vector<std::string> app_keys;
  std::vector<std::string> prevent_keys;
  std::vector<Size> resizes;
  std::vector<TextArea*> changed;
  int mounts = 0, unmounts = 0;
  std::string throw_on;

  std::vector<std::unique_ptr<Widget>> compose() override {
    std::vector<std::unique_ptr<Widget>> out;
    out.push_back(std::make_unique<Log>("output-area"));
    auto box = std::make_unique<Container>("input-container");
    input = box->mount(std::make_unique<Editor>("input"));
    input->set_tab_behavior("indent");
    input->focus();
    out.push_back(std::move(box));
    return out;
  }
  Async<void> on_mount() override {
    ++mounts;
    query_one<Log>("#output-area").set_can_focus(false);
    co_return;
  }
  Async<void> on_key(KeyEvent& event) override {
    app_keys.push_back(event.key);
    if (event.key == throw_on) throw std::runtime_error("handler failed");
    for (const auto& k : prevent_keys) {
      if (k == event.key) event.prevent_default();
    }
    if (event.key == "ctrl+c") throw platform::Cancelled{};  // ends only this handler
    co_return;
  }
  void on_resize(const ResizeEvent& event) override { resizes.push_back(event.size); }
  void on_text_area_changed(const TextAreaChanged& event) override { changed.push_back(event.text_area); }
  Async<void> on_unmount() override {
    ++unmounts;
    co_return;
  }
  Log& log() { return query_one<Log>("#output-area"); }
};

using test_support::drive;

TEST(App, ComposesMountsAndLaysOutByTheStyleSheet) {
  TestApp app;
  HeadlessScreen screen(30, 12);
  drive(app, screen, [&](Pilot&) -> Async<void> {
    EXPECT_EQ(app.mounts, 1);
    EXPECT_TRUE(app.is_mounted());
    EXPECT_EQ(app.focused(), app.input);
    EXPECT_EQ(&app.query_one("#input"), app.input);
    EXPECT_EQ(&app.query_one<TextArea>(), app.input);  // by a base type
    EXPECT_EQ(app.query<TextArea>().size(), 1u);
    EXPECT_THROW(app.query_one("#missing"), NoMatches);
    EXPECT_THROW(app.query_one<Log>("#input"), WrongType);
    EXPECT_FALSE(app.log().can_focus());
    // Output log on top (padding 1), container at the bottom: 1 + editor row + 1.
    EXPECT_EQ(app.log().region(), (Region{0, 0, 30, 9}));
    EXPECT_EQ(app.log().content_region(), (Region{1, 1, 28, 7}));
    EXPECT_EQ(app.query_one("#input-container").region(), (Region{0, 9, 30, 3}));
    EXPECT_EQ(app.input->region(), (Region{1, 10, 28, 1}));
    EXPECT_EQ(screen.cell(0, 0).bg(), Color::rgb(0x2f, 0x2f, 0x2f));
    EXPECT_EQ(screen.cell(0, 9).bg(), Color::rgb(0x3f, 0x3f, 0x3f));
    EXPECT_EQ(screen.cell(1, 10).bg(), Color::rgb(0x2f, 0x2f, 0x2f));
    EXPECT_TRUE(screen.cell(1, 10).reverse());  // the editor's cursor
    EXPECT_TRUE(screen.terminal().alternate_screen() == false);  // the headless screen sets no modes
    co_return;
  });
  EXPECT_EQ(app.unmounts, 1);
  EXPECT_FALSE(app.is_mounted());
}

TEST(App, EditorGrowsToItsMaximumThenScrolls) {
  TestApp app;
  HeadlessScreen screen(30, 14);
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    co_await p.type("one\ntwo\nthree");
    EXPECT_EQ(app.input->region().height, 3);
    EXPECT_EQ(screen.row(10), " one");
    EXPECT_EQ(screen.row(12), " three");
    co_await p.type("\nfour\nfive\nsix");
    EXPECT_EQ(app.input->region().height, 4);  // max-height 4
    EXPECT_EQ(app.query_one("#input-container").region().height, 6);
    EXPECT_EQ(screen.row(12), " six");  // scrolled to keep the cursor in view
    EXPECT_EQ(screen.row(9), " three");
    // Inline styles change the maximum at run time.
    app.input->styles().max_height = Scalar::cells(2);
    co_await p.idle();
    EXPECT_EQ(app.input->region().height, 2);
  });
}

TEST(App, KeysTravelFromTheFocusedWidgetToTheApplication) {
  TestApp app;
  HeadlessScreen screen(30, 10);
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    co_await p.type("ab");
    EXPECT_EQ(app.input->text(), "ab");
    EXPECT_EQ(app.input->seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(app.app_keys.empty());  // used by the editor: stopped there

    app.input->prevent_keys = {"x"};
    co_await p.press("x");
    EXPECT_EQ(app.input->text(), "ab");  // default prevented: not inserted
    EXPECT_EQ(app.app_keys, (std::vector<std::string>{"x"}));  // and not stopped

    app.input->stop_keys = {"y"};
    co_await p.press("y");
    EXPECT_EQ(app.input->text(), "aby");  // stopped but the default still runs
    EXPECT_EQ(app.app_keys.size(), 1u);

    co_await p.press("tab");  // indent behaviour: the editor takes Tab
    EXPECT_EQ(app.input->text(), "aby ");
    co_await p.press("f5");  // nobody uses it: it reaches the application
    EXPECT_EQ(app.app_keys.back(), "f5");

    // A disabled editor takes no keys; they go to the application.
    app.input->set_disabled(true);
    co_await p.press("z");
    EXPECT_EQ(app.input->text(), "aby ");
    EXPECT_EQ(app.app_keys.back(), "z");
    app.input->set_disabled(false);

    // Asynchronous steps finish before the next key is handled.
    co_await p.press("ctrl+r", "q");
    EXPECT_EQ(app.input->seen.back(), "q");
    EXPECT_EQ(app.input->text(), "aby q");

    // Raw bytes go through the decoder: kitty ctrl+enter, then a lone ESC after its time-out.
    co_await p.feed("\x1b[13;5u");
    EXPECT_EQ(app.app_keys.back(), "ctrl+enter");
    co_await p.feed("\x1b");
    co_await p.flush();
    EXPECT_EQ(app.app_keys.back(), "escape");

    // A Cancelled from a handler ends that handler only.
    co_await p.press("ctrl+c");
    EXPECT_TRUE(p.running());

    // Ctrl+Q closes the application unless its default is prevented.
    app.prevent_keys = {"ctrl+q"};
    co_await p.press("ctrl+q");
    EXPECT_TRUE(p.running());
    app.prevent_keys.clear();
    co_await p.press("ctrl+q");
    co_await p.wait_for_exit();
    EXPECT_FALSE(p.running());
  });
  EXPECT_EQ(app.unmounts, 1);
}

TEST(App, PastesGoToTheFocusedWidgetWhichMayFoldThem) {
  TestApp app;
  HeadlessScreen screen(40, 10);
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    app.input->fold_marker = "[paste #1]";
    co_await p.paste("short");
    EXPECT_EQ(app.input->text(), "short");
    co_await p.paste("a much longer paste\nwith two lines");
    EXPECT_EQ(app.input->text(), "short[paste #1]");
    co_await p.feed("\x1b[200~in\rside\x1b[201~");
    EXPECT_EQ(app.input->text(), "short[paste #1]in\nside");
  });
}

TEST(App, APasteEndsAfterTwoSecondsOfSilenceAndKeysWorkAgain) {
  TestApp app;
  HeadlessScreen screen(40, 10);
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    // A pause shorter than the silence changes nothing.
    co_await p.feed("\x1b[200~held");
    co_await rt::sleep(1.0);
    co_await p.feed(" on\x1b[201~");
    EXPECT_EQ(app.input->text(), "held on");
    // Its end marker lost: the paste ends after the silence, and Ctrl+Q is a key again.
    co_await p.feed("\x1b[200~ lost");
    co_await rt::sleep(2.3);
    co_await p.idle();
    EXPECT_EQ(app.input->text(), "held on lost");
    co_await p.feed("\x11");
    co_await p.wait_for_exit();
    EXPECT_FALSE(p.running());
  });
}

TEST(App, TextAreaChangesAreReported) {
  TestApp app;
  HeadlessScreen screen(30, 10);
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    co_await p.type("hi");
    EXPECT_EQ(app.changed.size(), 2u);
    app.input->set_text("spinner");
    co_await p.idle();
    EXPECT_EQ(app.changed.size(), 3u);
    app.input->set_text("spinner");  // unchanged text: no event
    co_await p.idle();
    EXPECT_EQ(app.changed.size(), 3u);
    EXPECT_EQ(app.changed.back(), app.input);
  });
}

TEST(App, ResizeReachesTheHandlerAndRedraws) {
  TestApp app;
  HeadlessScreen screen(30, 10);
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    app.log().write(Text("a line long enough to wrap at thirty columns"));
    co_await p.idle();
    EXPECT_EQ(screen.row(1), " a line long enough to wrap");
    co_await p.resize(60, 20);
    EXPECT_EQ(app.resizes, (std::vector<Size>{{60, 20}}));
    EXPECT_EQ(app.size(), (Size{60, 20}));
    EXPECT_EQ(screen.row(1), " a line long enough to wrap at thirty columns");
    EXPECT_EQ(app.query_one("#input-container").region().y, 17);
  });
}

TEST(App, LogScrollsAndCallbacksRunAfterTheRefresh) {
  TestApp app;
  HeadlessScreen screen(30, 10);  // the log shows 5 lines
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    Log& log = app.log();
    for (int i = 1; i <= 20; ++i) log.write(Text("line " + std::to_string(i)));
    co_await p.idle();
    EXPECT_EQ(screen.row(5), " line 20");  // auto-scroll follows the end
    co_await p.press("pageup");  // not used by the editor: the application pages the log
    EXPECT_EQ(screen.row(5), " line 15");
    co_await p.press("pagedown");
    EXPECT_EQ(screen.row(5), " line 20");
    log.scroll_home();
    co_await p.idle();
    EXPECT_EQ(screen.row(1), " line 1");
    int region_height_seen = -1;
    co_await p.type("x\ny\nz");  // the editor grows: the log shrinks
    app.call_after_refresh([&] {
      region_height_seen = log.region().height;
      log.scroll_end();
    });
    co_await p.idle();
    EXPECT_EQ(region_height_seen, 5);
    EXPECT_EQ(screen.row(3), " line 20");
    log.write(Markdown{"**bold** words"});
    co_await p.idle();
    EXPECT_EQ(screen.row(3), " bold words");
    EXPECT_TRUE(screen.cell(1, 3).bold());
    log.clear();
    co_await p.idle();
    EXPECT_EQ(screen.row(1), "");
    EXPECT_EQ(log.entry_count(), 0u);
  });
}

TEST(App, BoundedLogShowsWhatWasDroppedAndKeepsAScrolledView) {
  TestApp app;
  HeadlessScreen screen(40, 10);  // the log shows 5 lines
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    Log& log = app.log();
    log.set_max_entries(8);
    for (int i = 1; i <= 20; ++i) log.write(Text("line " + std::to_string(i) + (i == 15 ? " wraps over two rows of the log, as it is long" : "")));
    co_await p.idle();
    EXPECT_EQ(screen.row(5), " line 20");
    EXPECT_EQ(log.entry_count(), 8u);
    log.scroll_home();
    co_await p.idle();
    EXPECT_EQ(screen.row(1), " … 12 earlier entries not kept");
    EXPECT_EQ(screen.row(2), " line 13");
    log.scroll_down(3);  // line 15 and its second row on top
    co_await p.idle();
    EXPECT_EQ(screen.row(1), " line 15 wraps over two rows of the");
    // Entries dropped above a view scrolled up move it by their rows, not by one per entry.
    for (int i = 21; i <= 22; ++i) log.write(Text("line " + std::to_string(i)), false);
    co_await p.idle();
    EXPECT_EQ(screen.row(1), " line 15 wraps over two rows of the");
    log.write(Text("line 23"), false);  // line 15 goes: the view shows what followed it
    co_await p.idle();
    EXPECT_EQ(screen.row(1), " … 15 earlier entries not kept");
    EXPECT_EQ(screen.row(2), " line 16");
    EXPECT_EQ(log.dropped_count(), 15u);
    log.scroll_end();
    co_await p.idle();
    EXPECT_EQ(screen.row(5), " line 23");
  });
}

TEST(App, StylesAndLinksReachTheScreen) {
  TestApp app;
  HeadlessScreen screen(40, 10);
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    Text t = Text("Error: ", "red") + Text("visit ") + Text("https://x.test", "blue");
    t.stylize("link https://x.test", 13);
    app.log().write(t);
    app.log().write(Text("\x1b[2Jhidden?\x1b[31m", "bold underline"));
    co_await p.idle();
    EXPECT_EQ(screen.row(1), " Error: visit https://x.test");
    EXPECT_EQ(screen.cell(1, 1).fg(), Color::indexed(1));
    EXPECT_EQ(screen.cell(8, 1).fg(), Color::rgb(255, 255, 255));  // "default": the log's colour
    EXPECT_EQ(screen.cell(14, 1).fg(), Color::indexed(4));
    EXPECT_EQ(screen.cell(14, 1).link(), "https://x.test");
    EXPECT_EQ(screen.cell(8, 1).link(), "");
    EXPECT_EQ(screen.row(2), " hidden?");
    EXPECT_TRUE(screen.cell(1, 2).bold() && screen.cell(1, 2).underline());
    // Opacity and background on the editor, as a working state would set them.
    app.input->set_disabled(true);
    app.input->styles().opacity = 0.5;
    app.input->styles().background = Color::parse("#404040");
    co_await p.idle();
    EXPECT_EQ(app.input->opacity(), 0.5);
    EXPECT_EQ(app.input->background().to_string(), "#404040");
    // #404040 at half opacity over the container's #3f3f3f.
    EXPECT_EQ(screen.cell(1, 8).bg(), Color::rgb(0x40, 0x40, 0x40));
    EXPECT_FALSE(screen.cell(1, 8).reverse());  // no cursor while disabled
  });
}

TEST(App, HandlerErrorsEndTheRunAndAreRethrown) {
  TestApp app;
  app.throw_on = "f9";
  HeadlessScreen screen(30, 10);
  EXPECT_THROW(drive(app, screen, [&](Pilot& p) -> Async<void> {
                 co_await p.press("f9");
                 EXPECT_FALSE(p.running());
               }),
               std::runtime_error);
  EXPECT_EQ(app.unmounts, 1);
}

TEST(App, DiffRenderingWritesLittlePerKey) {
  TestApp app;
  HeadlessScreen screen(120, 40);
  drive(app, screen, [&](Pilot& p) -> Async<void> {
    for (int i = 0; i < 50; ++i) app.log().write(Text("some output line number " + std::to_string(i)));
    co_await p.idle();
    screen.clear_output();
    co_await p.press("k");
    EXPECT_LT(screen.bytes_written(), 150u) << screen.output();
    EXPECT_EQ(screen.row(38), " k");
  });
}

}  // namespace
}  // namespace platform::tui
