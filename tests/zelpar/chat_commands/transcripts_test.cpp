// Chat transcripts: the writer's format and names, the reading grammar, "/save" and "/load",
// and the folder rules that keep both inside the project's ".zelpar".
#include "zelpar/chat_commands/support.hpp"

#include "platform/regex/regex.hpp"

#include <sys/stat.h>

namespace zelpar::chat_commands_testing {
namespace {

using cch::_parse_transcript;

// Prefix of the green line every successful save prints, followed by the full path of the file
// written.
const std::string SAVED = "\nChat transcript saved to: ";

Json messages_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Json out = Json::array();
  // Messages keep the order of the pairs given.
  for (const auto& [role, content] : pairs) out.push_back(message(role, content));
  return out;
}

// The default names of saves made between two moments.
std::vector<std::string> default_names(std::time_t from, std::time_t to) {
  std::vector<std::string> names;
  // Every second from `from` to `to` inclusive yields a candidate, since the save may stamp any
  // second in that window; before 100 and after 101 give two names.
  for (std::time_t t = from; t <= to; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[64];
    // Formats the name from local time; "%Y-%m-%d_%H-%M-%S" sorts by time and holds no characters
    // the name check refuses.
    std::strftime(stamp, sizeof stamp, "chat_transcript_%Y-%m-%d_%H-%M-%S.md", &local);
    names.push_back(stamp);
  }
  return names;
}

// ---- the writer ------------------------------------------------------------------------------

TEST_F(ChatCommandsTest, WriterLaysOutOneBlockPerMessageUnderItsName) {
  // Role names are matched in any case: "USER" gives User, "Assistant" and "ZELPAR" both give
  // Zelpar, "system" and "tool" keep their own headings, and a missing or empty role gives
  // Message.
  Json roles = Json::array({message("USER", "a"), message("Assistant", "b"), message("ZELPAR", "c"),
                            message("system", "d"), message("tool", "e"),
                            Json{{"content", "f"}}, message("", "g")});
  // Content is written verbatim, so its own leading and trailing newlines stay; a missing content
  // and an empty one both give an empty body.
  Json edges = Json::array({message("user", "ends\n"), message("assistant", "\nbegins"),
                            Json{{"role", "user"}}, message("user", ""), message("user", "x")});
  struct Row {
    Json messages;
    std::optional<std::string> name;
    std::string file;
    std::string bytes;
  };
  // Each block is "### Name\n", the content and "\n", with one more "\n" between blocks, so two
  // messages give "### User\nhi\n\n### Zelpar\nhello\n" and an empty list writes an empty file;
  // ".md" is added to ".hidden" and "notes." but not to "notes.txt" or "a.b".
  const std::vector<Row> rows = {
      {messages_of({{"user", "hi"}, {"assistant", "hello"}}), "chat", "chat.md",
       "### User\nhi\n\n### Zelpar\nhello\n"},
      {messages_of({{"user", "hi"}}), "single", "single.md", "### User\nhi\n"},
      {Json::array(), "empty", "empty.md", ""},
      {roles, "roles", "roles.md",
       "### User\na\n\n### Zelpar\nb\n\n### Zelpar\nc\n\n### System\nd\n\n### Tool\ne\n\n"
       "### Message\nf\n\n### Message\ng\n"},
      {edges, "edges", "edges.md",
       "### User\nends\n\n\n### Zelpar\n\nbegins\n\n### User\n\n\n### User\n\n\n### User\nx\n"},
      {messages_of({{"user", "n"}}), "notes", "notes.md", "### User\nn\n"},
      {messages_of({{"user", "h"}}), ".hidden", ".hidden.md", "### User\nh\n"},
      {messages_of({{"user", "d"}}), "notes.", "notes..md", "### User\nd\n"},
      {messages_of({{"user", "t"}}), "notes.txt", "notes.txt", "### User\nt\n"},
      {messages_of({{"user", "ab"}}), "a.b", "a.b", "### User\nab\n"},
  };
  run_app([&](tui::Pilot&) -> Async<void> {
    EXPECT_FALSE(fs::exists(zelpar_dir()));  // made by the first save
    for (const Row& row : rows) {
      printed.clear();
      // tolquin is awaited directly with the messages and an optional name, and each call prints
      // exactly one green line.
      co_await tolquin(row.messages, row.name);
      const fs::path path = zelpar_dir() / row.file;
      EXPECT_EQ(read_file(path), row.bytes) << row.file;
      EXPECT_EQ(printed, (Prints{{SAVED + path.string(), "green"}})) << row.file;
    }
    // 12 bytes are "### User\n" (9), "hi" (2) and one "\n": no blank line follows the last block.
    EXPECT_EQ(read_file(zelpar_dir() / "single.md").size(), 12u);
    // A second save under one name replaces the file.
    const Json again = messages_of({{"user", "again"}});
    co_await tolquin(again, std::string("chat"));
    EXPECT_EQ(read_file(zelpar_dir() / "chat.md"), "### User\nagain\n");
  });
}

TEST_F(ChatCommandsTest, WriterNamesAnUnnamedTranscriptAfterTheLocalTime) {
  run_app([&](tui::Pilot&) -> Async<void> {
    // Both a missing name and an empty one must fall back to the timestamped name.
    for (std::optional<std::string> name : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
      // The folder is emptied so that the single file found is the one this save made.
      fs::remove_all(zelpar_dir());
      const std::time_t before = std::time(nullptr);
      const Json hi = messages_of({{"user", "hi"}});
      co_await tolquin(hi, name);
      const std::time_t after = std::time(nullptr);
      std::vector<std::string> files;
      for (const auto& entry : fs::directory_iterator(zelpar_dir()))
        files.push_back(entry.path().filename().string());
      EXPECT_EQ(files.size(), 1u);
      // Stops before reading files[0] when the count is already wrong.
      if (files.size() != 1) co_return;
      EXPECT_THAT(default_names(before, after), ::testing::Contains(files[0]));
    }
  });
}

TEST_F(ChatCommandsTest, AFailedWriteIsLoggedAndShownInRed) {
  const fs::path outside = make_temp_dir("zelpar-chat-outside");
  write_file(outside / "target.md", "untouched");
  // Captures log records so the failure count can be checked after the run.
  LogCapture log({""});
  run_app([&](tui::Pilot&) -> Async<void> {
    const Json hi = messages_of({{"user", "hi"}});
    const Prints failed = {{TRANSCRIPT_SAVE_FAILED_MESSAGE, "red"}};
    // A folder where the file should go: the open fails.
    fs::create_directories(zelpar_dir() / "notes.md");
    printed.clear();
    co_await tolquin(hi, std::string("notes"));
    EXPECT_EQ(printed, failed);
    // A link in ".zelpar" that leads out of the project is never written through.
    fs::create_symlink(outside / "target.md", zelpar_dir() / "out.md");
    printed.clear();
    co_await tolquin(hi, std::string("out"));
    EXPECT_EQ(printed, failed);
    // The target keeps its content, so the link was not followed for writing.
    EXPECT_EQ(read_file(outside / "target.md"), "untouched");
    // A ".zelpar" that is itself a link out of the project receives nothing.
    fs::remove_all(zelpar_dir());
    fs::create_directory_symlink(outside, zelpar_dir());
    printed.clear();
    co_await tolquin(hi, std::string("planted"));
    EXPECT_EQ(printed, failed);
    EXPECT_FALSE(fs::exists(outside / "planted.md"));
    // Through the save command, too.
    start_chat(hi);
    // start_chat gives a non-empty history so the command reaches the write and fails there,
    // printing the same red message as the direct calls.
    const Prints saved = co_await command_output(std::string("/save planted"));
    EXPECT_EQ(saved, failed);
    EXPECT_FALSE(fs::exists(outside / "planted.md"));
  });
  int logged = 0;
  for (const std::string& text : log.root(spdlog::level::err))
    if (text.rfind("Failed to save chat transcript", 0) == 0) ++logged;
  // Four failures are expected: the folder in the way, the file link, the linked ".zelpar" and the
  // same through "/save", each logged once at error level.
  EXPECT_EQ(logged, 4);
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// ---- the reading grammar -------------------------------------------------------------------------

TEST_F(ChatCommandsTest, ReaderRecognisesOnlyTheThreeHeadings) {
  // A heading is "###", white space (a line break included), one of three names in any case and
  // optional trailing white space; "Assistant" and "Zelpar" both read as assistant, and text
  // before the first heading is dropped.
  const std::vector<std::pair<std::string, std::string>> headings = {
      {"### user", "user"},          {"###   ASSISTANT   ", "assistant"},
      {"###\tZelpar", "assistant"},  {"### User", "user"},
      {"###\nUser", "user"},         {"### zElPaR\t \n", "assistant"},
  };
  for (const auto& [line, role] : headings) {
    EXPECT_EQ(_parse_transcript("before\n" + line + "\nbody\n"),
              Json::array({message(role, "body")}))
        << line;
  }
  // Wrong hash counts, no white space after "###", extra characters, a leading space, and the
  // System, Message and Tool headings the writer produces are all not headings.
  for (const std::string line : {"## User", "#### User", "###User", "### Users", "### User:",
                                 " ### User", "### System", "### Message", "### Tool"}) {
    // Not a heading: ignored before the first heading, part of the content after one.
    EXPECT_EQ(_parse_transcript(line + "\nbody\n"), Json::array()) << line;
    EXPECT_EQ(_parse_transcript("### User\nfirst\n" + line + "\nbody\n"),
              Json::array({message("user", "first\n" + line + "\nbody")}))
        << line;
  }
  // A heading line inside a content splits it; so does one inside a fenced block.
  EXPECT_EQ(_parse_transcript("### User\nquote:\n### Assistant\nreply\n"),
            Json::array({message("user", "quote:"), message("assistant", "reply")}));
  // A fenced block gives no protection: the heading inside it splits the text, leaving a bare
  // fence, trimmed, on each side.
  EXPECT_EQ(_parse_transcript("### Zelpar\n```\n### user\n```\n"),
            Json::array({message("assistant", "```"), message("user", "```")}));
  // Blocks whose content is only white space give nothing.
  EXPECT_EQ(_parse_transcript("### User\n\n \t\n\n### Zelpar\n  kept \n\n"),
            Json::array({message("assistant", "kept")}));
  // Text with no heading anywhere reads as an empty list, the same as empty input.
  EXPECT_EQ(_parse_transcript("no heading at all\n"), Json::array());
  EXPECT_EQ(_parse_transcript(""), Json::array());
  // A byte-order mark stands before the first "###": that block is lost.
  EXPECT_EQ(_parse_transcript("\xEF\xBB\xBF### User\nhi\n\n### Zelpar\nhello\n"),
            Json::array({message("assistant", "hello")}));
}

// A round trip through file and reader, with paragraphs, "#" and "##" lines and a fenced block
// that all survive because only the three headings split content.
TEST_F(ChatCommandsTest, WhatTheWriterWritesTheReaderReadsBack) {
  const Json saved = messages_of({{"user", "first question"},
                                  {"assistant", "an answer\n\nwith paragraphs"},
                                  {"zelpar", "# a title\n## and a subheading"},
                                  {"user", "```\ncode\n```"}});
  run_app([&](tui::Pilot&) -> Async<void> {
    co_await tolquin(saved, std::string("round"));
    Json expected = saved;
    // The reader has no "zelpar" role: a Zelpar block reads back as assistant.
    expected[2]["role"] = "assistant";
    EXPECT_EQ(_parse_transcript(read_file(zelpar_dir() / "round.md")), expected);
    // Through the commands: "/save", then "/load" in a fresh chat.
    start_chat(expected);
    // "/save trip" writes "trip.md", and "/load trip" must find it by adding ".md".
    EXPECT_EQ((co_await command_output(std::string("/save trip"))).front().second, "green");
    start_chat(Json::array());
    const Prints loaded = co_await command_output(std::string("/load trip"));
    // The count is of messages read, here all four.
    EXPECT_EQ(loaded, (Prints{{"\nSuccessfully loaded 4 messages from trip.md.", "green"}}));
    EXPECT_EQ(get_chat_state().visible_jovrenta, expected);
  });
}

// ---- "/save" ---------------------------------------------------------------------------------------

TEST_F(ChatCommandsTest, SaveTakesOnlyPlainNamesAndAHistory) {
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    const Prints invalid = {{cch::INVALID_FILENAME_MESSAGE, "red"}};
    // Refused names cover dot names, path separators of both kinds, a colon, non-ASCII bytes, a
    // tab and a wildcard; none may create even the folder.
    for (const std::string name : {".", "..", "a/b", "../x", "/tmp/x", "a\\b", "a:b", "caf\xC3\xA9",
                                   "tab\tname", "x*"}) {
      start_chat(messages_of({{"user", "hi"}}));
      printed.clear();
      cch::brovesk(name);
      co_await settle(pilot);
      EXPECT_EQ(printed, invalid) << name;
    }
    EXPECT_FALSE(fs::exists(zelpar_dir()));
    // "..." passes though "." and ".." do not; letters, digits, "_", "-" and "." are accepted, and
    // the empty name is not.
    EXPECT_TRUE(cch::_is_valid_filename("..."));
    EXPECT_TRUE(cch::_is_valid_filename("Notes_v2-1.final"));
    EXPECT_FALSE(cch::_is_valid_filename(""));

    // The name is checked before the history; an empty visible history saves nothing, even
    // with a system message in the model history.
    start_chat(Json::array());
    printed.clear();
    // With an empty history a bad name still gives the name error, so the name is checked first.
    cch::brovesk("a/b");
    EXPECT_EQ(printed, invalid);
    printed.clear();
    // With no name and an empty visible history the yellow notice is printed, though the model
    // history holds a system message.
    cch::brovesk();
    EXPECT_EQ(printed, (Prints{{"\nNo chat history to save.", "yellow"}}));

    // A name is handed on as typed; the copy is taken when the command runs.
    start_chat(messages_of({{"user", "hi"}}));
    Prints out = co_await command_output(std::string("/save MyNotes"));
    EXPECT_EQ(out, (Prints{{SAVED + (zelpar_dir() / "MyNotes.md").string(), "green"}}));
    printed.clear();
    // The message added right after the call is missing from the file, so brovesk copies the
    // history when called; "Later_v2-1.final" already has an extension and gets no ".md".
    cch::brovesk("Later_v2-1.final");
    get_chat_state().visible_jovrenta.push_back(message("assistant", "added afterwards"));
    EXPECT_TRUE(co_await printed_line(SAVED));
    EXPECT_EQ(read_file(zelpar_dir() / "Later_v2-1.final"), "### User\nhi\n");
    out = co_await command_output(std::string("/save ..."));
    EXPECT_EQ(out.front().second, "green");
    EXPECT_TRUE(fs::exists(zelpar_dir() / "....md"));  // "..." has no extension
  });
}

// ---- "/load" -----------------------------------------------------------------------------------------

class LoadTest : public ChatCommandsTest {
 protected:
  // A chat that already holds a conversation, to see what a load changes.
  void start_earlier_chat() { start_chat(messages_of({{"user", "earlier"}})); }

  // Size 2 is start_chat's system message plus "earlier"; the load must leave both histories
  // exactly so.
  void expect_unchanged() {
    EXPECT_EQ(get_chat_state().visible_jovrenta, messages_of({{"user", "earlier"}}));
    EXPECT_EQ(get_chat_state().jovrenta.size(), 2u);
  }
};

TEST_F(LoadTest, LoadedMessagesFollowAFreshSystemMessage) {
  // The preamble is dropped, the assistant block holding only white space is skipped and "ZELPAR"
  // reads as assistant, leaving two messages.
  write_file(zelpar_dir() / "notes.md",
             "preamble\n### User\nquestion\n\n### Assistant\n\n  \n### ZELPAR\nanswer\n");
  run_app([&](tui::Pilot&) -> Async<void> {
    start_earlier_chat();
    get_chat_state().thinking_level = ThinkingLevel::MAX;
    // The extra word "other" is ignored.
    const Prints out = co_await command_output(std::string("/load notes other"));
    EXPECT_EQ(out, (Prints{{"\nSuccessfully loaded 2 messages from notes.md.", "green"}}));
    const Json loaded = messages_of({{"user", "question"}, {"assistant", "answer"}});
    EXPECT_EQ(get_chat_state().visible_jovrenta, loaded);
    const Json& model = get_chat_state().jovrenta;
    // The model history is rebuilt: a fresh system message and then the loaded messages, with
    // "earlier" and the old system text gone.
    EXPECT_EQ(model.size(), 3u);
    if (model.size() != 3) co_return;
    EXPECT_EQ(model[0]["role"], "system");
    // The new system content is checked for a fixed marker, not for the text start_chat put there.
    EXPECT_THAT(model[0]["content"].get<std::string>(), HasSubstr("==ZEL==CHAT_INSTRUCTIONS==PAR=="));
    EXPECT_EQ(model[1], loaded[0]);
    EXPECT_EQ(model[2], loaded[1]);
    // Nothing else of the chat changes: the mode, the level and the prompt are the loop's.
    EXPECT_EQ(get_chat_state().thinking_level, ThinkingLevel::MAX);
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::CHAT);
  });
}

TEST_F(LoadTest, TheMdRetryFollowsTheExtensionRule) {
  // Prefix of the not-found paths, which name the file as typed without ".md".
  const std::string missing = (project_ / ".zelpar").string() + "/";
  struct Row {
    std::vector<std::string> files;
    std::string command;
    Prints prints;
  };
  // The exact name is tried first ("notes" beats "notes.md"); ".md" is added only for a name like
  // "notes", not for "notes." or "notes.txt"; only the first argument is used; a missing file
  // leaves the chat unchanged.
  const std::vector<Row> rows = {
      {{"notes.md"}, "/load notes", {{"\nSuccessfully loaded 1 messages from notes.md.", "green"}}},
      {{"notes", "notes.md"}, "/load notes", {{"\nSuccessfully loaded 1 messages from notes.", "green"}}},
      {{"notes..md"}, "/load notes.", {{"\nFile not found: " + missing + "notes.", "red"}}},
      {{"notes.txt.md"}, "/load notes.txt", {{"\nFile not found: " + missing + "notes.txt", "red"}}},
      {{"a.md", "b.md"}, "/load a b", {{"\nSuccessfully loaded 1 messages from a.md.", "green"}}},
      {{}, "/load gone", {{"\nFile not found: " + missing + "gone", "red"}}},
  };
  run_app([&](tui::Pilot&) -> Async<void> {
    for (const Row& row : rows) {
      fs::remove_all(zelpar_dir());
      fs::create_directories(zelpar_dir());
      // Each file holds its own name as its only user message, so a success shows which file was
      // read.
      for (const std::string& f : row.files) write_file(zelpar_dir() / f, "### User\n" + f + "\n");
      start_earlier_chat();
      const Prints out = co_await command_output(row.command);
      EXPECT_EQ(out, row.prints) << row.command;
      if (row.prints.front().second == "green") {
        EXPECT_EQ(get_chat_state().visible_jovrenta, messages_of({{"user", row.files.front().c_str()}}))
            << row.command;
      } else {
        expect_unchanged();
      }
    }
  });
}

// CRLF and lone CR line ends must read exactly as LF does.
TEST_F(LoadTest, LineEndsAreReadAsLineFeeds) {
  const std::string lf = "### User\nhi\nthere\n\n### Zelpar\nhello\n";
  write_file(zelpar_dir() / "lf.md", lf);
  write_file(zelpar_dir() / "crlf.md", "### User\r\nhi\r\nthere\r\n\r\n### Zelpar\r\nhello\r\n");
  write_file(zelpar_dir() / "cr.md", "### User\rhi\rthere\r\r### Zelpar\rhello\r");
  run_app([&](tui::Pilot&) -> Async<void> {
    const Json expected = messages_of({{"user", "hi\nthere"}, {"assistant", "hello"}});
    for (const std::string name : {"lf", "crlf", "cr"}) {
      start_earlier_chat();
      const Prints out = co_await command_output("/load " + name);
      EXPECT_EQ(out.front().second, "green") << name;
      EXPECT_EQ(get_chat_state().visible_jovrenta, expected) << name;
    }
  });
}

TEST_F(LoadTest, UnusableTranscriptsLeaveTheChatAsItWas) {
  // Only a "### System" heading, which the reader refuses, so no message is found.
  write_file(zelpar_dir() / "plain.md", "just some notes\n### System\nnot a chat\n");
  // Byte 0xFF never occurs in valid UTF-8, so reading this file fails.
  write_file(zelpar_dir() / "bad.md", "### User\nhi \xFF there\n");
  LogCapture log({""});
  run_app([&](tui::Pilot&) -> Async<void> {
    start_earlier_chat();
    Prints out = co_await command_output(std::string("/load plain"));
    EXPECT_EQ(out, (Prints{{"\nFailed to parse any messages from the transcript.", "red"}}));
    expect_unchanged();
    out = co_await command_output(std::string("/load bad"));
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) co_return;
    EXPECT_EQ(out[0].second, "red");
    EXPECT_THAT(out[0].first, ::testing::StartsWith("\nFailed to load chat transcript: "));
    EXPECT_THAT(out[0].first, HasSubstr("UTF-8"));
    expect_unchanged();
  });
  // The failure is also logged at error level, naming the file with its ".md".
  EXPECT_TRUE(log.has(spdlog::level::err, "Error loading chat transcript from bad.md"));
}

// Files outside the project, in its root and in "docs", plus three links in ".zelpar": one leading
// outside, one to a project file outside ".zelpar", and one staying inside it.
TEST_F(LoadTest, OnlyFilesInsideTheRealZelparFolderAreRead) {
  const fs::path outside = make_temp_dir("zelpar-chat-outside");
  const std::string chat = "### User\nsecret\n";
  write_file(outside / "notes.md", chat);
  write_file(project_ / "x.md", chat);
  write_file(project_ / "x", chat);
  write_file(project_ / "docs" / "inside.md", chat);
  write_file(zelpar_dir() / "real.md", "### User\nreal\n");
  fs::create_symlink(outside / "notes.md", zelpar_dir() / "out.md");
  fs::create_symlink(project_ / "docs" / "inside.md", zelpar_dir() / "docs.md");
  fs::create_symlink(zelpar_dir() / "real.md", zelpar_dir() / "alias.md");
  run_app([&](tui::Pilot&) -> Async<void> {
    const std::string folder = zelpar_dir().string() + "/";
    const Prints invalid = {{cch::INVALID_FILENAME_MESSAGE, "red"}};
    // These are refused by the name check before any lookup, so the invalid-name message is
    // printed and not "File not found".
    const std::vector<std::string> refused = {"/load ../x", "/load ../x.md",
                                              "/load " + outside.string() + "/notes.md",
                                              "/load a\\b"};
    for (const std::string& command : refused) {
      start_earlier_chat();
      const Prints out = co_await command_output(command);
      EXPECT_EQ(out, invalid) << command;
      expect_unchanged();
    }
    // A link leaving ".zelpar" is reported as not found, even when it points inside the project.
    for (const std::string name : {"out", "docs"}) {
      start_earlier_chat();
      const Prints out = co_await command_output("/load " + name);
      const Prints not_found = {{"\nFile not found: " + folder + name, "red"}};
      EXPECT_EQ(out, not_found) << name;
      expect_unchanged();
    }
    // A link that stays inside the folder is a file like any other.
    start_earlier_chat();
    EXPECT_EQ((co_await command_output(std::string("/load alias"))).front().second, "green");
    EXPECT_EQ(get_chat_state().visible_jovrenta, messages_of({{"user", "real"}}));

    // A ".zelpar" that is itself a link out of the project: nothing is read from it.
    fs::remove_all(zelpar_dir());
    // A ".zelpar" that links outside gives the same not-found message as a missing file.
    fs::create_directory_symlink(outside, zelpar_dir());
    start_earlier_chat();
    const Prints out = co_await command_output(std::string("/load notes"));
    const Prints not_found = {{"\nFile not found: " + folder + "notes", "red"}};
    EXPECT_EQ(out, not_found);
    expect_unchanged();
  });
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing.
  fs::remove_all(outside, ec);
}

}  // namespace
}  // namespace zelpar::chat_commands_testing
