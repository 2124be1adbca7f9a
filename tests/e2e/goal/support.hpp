// The goal runs end to end: the real binary in tmux against the stand-in program, in a small git
// project, with the stand-in's script playing every model the goal asks (OpenAI's relay, the
// first model of every default list). The script's entries are match rules on the stage markers
// of the prompts, so each stage's requests take their own answers in script order.
#pragma once

#include "support/processes.hpp"
#include "support/stage_markers.hpp"
#include "support/vendor_replies.hpp"
#include "support/zelpar_e2e.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace goal_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::join;
using test_support::matching;
using test_support::openai_call;
using test_support::openai_marquelin;
using test_support::openai_message;
using test_support::openai_reply;
using test_support::read_file;
using test_support::write_file;

using test_support::kDolvrim;
using test_support::kIlvestra;
using test_support::kNistrel;
using test_support::kObrantis;
using test_support::kPendrall;
using test_support::kTembrosk;

// The file summaries (a group of files, one file) and the folder summaries of an index run.
inline const char* const kFileGroup = "=============\nFILE CONTENTS\n=============";
inline const char* const kOneFile = "The contents of a file from a codebase are provided below.";
inline const char* const kFolder = "summary request for ";
inline const char* const kFolderGate = "Determine if the folder summary needs to be updated";

// A structured answer through the final-answer tool.
inline Json answer(Json record, const char* marker) { return matching(openai_marquelin(std::move(record)), marker); }
// One tool call of the model.
inline Json call(const std::string& id, const std::string& tool, const Json& args, const char* marker) {
  return matching(openai_reply(Json::array({openai_call(id, tool, args.dump())})), marker);
}
// A plain text answer, `count` times.
inline Json text(const std::string& reply, const char* marker, int count) {
  return matching(openai_reply(Json::array({openai_message(reply)})), marker, count);
}

inline Json file_summary(const std::string& path) {
  return {{"filepath", path},
          {"summary", "The file " + path + "."},
          {"short_summary", "File " + path},
          {"dependencies", Json::array()},
          {"functions", Json::array()}};
}

// The answers of a first index: every file group and every single file gets summaries for all
// of `paths` (a group's answer for a file it did not hold is ignored), every folder a line.
inline std::vector<Json> index_replies(const std::vector<std::string>& paths) {
  Json records = Json::array();
  for (const auto& p : paths) records.push_back(file_summary(p));
  Json single = file_summary("any");
  single.erase("filepath");
  return {matching(openai_marquelin({{"summaries", records}}), kFileGroup, 20),
          matching(openai_marquelin(single), kOneFile, 40), text("no", kFolderGate, 40),
          text("A folder of the project.", kFolder, 40)};
}

// The MCP tool alias of a server's tool: "mcp__" and the unpadded URL-safe Base64 of the compact
// JSON pair of the two names.
inline std::string mcp_alias(const std::string& server, const std::string& tool) {
  const std::string pair = Json::array({server, tool}).dump(-1, ' ', true);
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "mcp__";
  std::size_t i = 0;
  for (; i + 2 < pair.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(pair[i]) << 16) | (static_cast<unsigned char>(pair[i + 1]) << 8) |
                       static_cast<unsigned char>(pair[i + 2]);
    for (int s : {18, 12, 6, 0}) out += digits[(v >> s) & 63];
  }
  if (i + 1 == pair.size()) {
    const unsigned v = static_cast<unsigned char>(pair[i]) << 16;
    for (int s : {18, 12}) out += digits[(v >> s) & 63];
  } else if (i + 2 == pair.size()) {
    const unsigned v = (static_cast<unsigned char>(pair[i]) << 16) | (static_cast<unsigned char>(pair[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += digits[(v >> s) & 63];
  }
  return out;
}

// The rows of one query on an SQLite file, each column as text ("" for NULL).
inline std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* t = sqlite3_column_text(stmt, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

class GoalE2E : public test_support::ZelparE2E {
 protected:
  void SetUp() override {
    ZelparE2E::SetUp();
    if (IsSkipped()) return;
    write_saved_login();
  }

  // A failed run shows the end of zelpar's log, which names the stage that broke.
  void TearDown() override {
    if (HasFailure() && !home_.empty()) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(home_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().filename() != "zelpar.log") continue;
        const std::vector<std::string> lines = test_support::split_lines(read_file(it->path()));
        std::string tail;
        for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
          tail += lines[i].substr(0, 400) + "\n";
        std::cerr << "---- " << it->path().string() << " (last lines)\n" << tail;
      }
    }
    ZelparE2E::TearDown();
  }

  // The project as a git repository of the given files, committed once.
  void git_project(const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files) write_file(project_ / path, bytes);
    const std::string q = test_support::quote(project_.string());
    test_support::shell("cd " + q + " && git init -q && git add -A && git -c user.email=e2e@example.com " +
                        "-c user.name=E2E commit -q -m start 2>&1");
    ASSERT_TRUE(fs::exists(project_ / ".git" / "HEAD"));
  }

  // The stand-in's script, written to a file and given with --script.
  test_support::E2EOptions with_script(const std::vector<Json>& replies, test_support::E2EOptions o = {}) {
    const fs::path path = dir_ / "script.json";
    std::ofstream(path) << Json{{"replies", replies}}.dump(2);
    o.stand_in_args.push_back("--script");
    o.stand_in_args.push_back(path.string());
    return o;
  }

  bool screen_has(const std::string& needle) const {
    for (const auto& r : tmux_->screen())
      if (r.find(needle) != std::string::npos) return true;
    return false;
  }
  // Waits until a row holding `needle` stands below the last row holding `anchor` (a prompt's
  // last line after the line that names it, when earlier prompts left the same line).
  bool wait_below(const std::string& anchor, const std::string& needle, double seconds = 60) {
    return tmux_->wait_for(
        [&](const std::vector<std::string>& rows) {
          std::optional<std::size_t> at;
          for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].find(anchor) != std::string::npos) at = i;
          if (!at) return false;
          for (std::size_t i = *at; i < rows.size(); ++i)
            if (rows[i].find(needle) != std::string::npos) return true;
          return false;
        },
        seconds, &rows_);
  }
  // The spinner is gone (no frame of it on screen): the editor is enabled again.
  bool wait_for_prompt(double seconds = 60) {
    return tmux_->wait_for(
        [](const std::vector<std::string>& rows) {
          for (const auto& r : rows) {
            if (r.find("TIP: ") != std::string::npos) return false;
            // The frames are Braille patterns, U+2800 to U+28FF: E2 A0..A3 in UTF-8.
            for (std::size_t i = 0; i + 1 < r.size(); ++i)
              if (static_cast<unsigned char>(r[i]) == 0xE2 && (static_cast<unsigned char>(r[i + 1]) & 0xFC) == 0xA0)
                return false;
          }
          return true;
        },
        seconds, &rows_);
  }
  // Started, signed in from the saved login, and the prompt open. The token exchange is held
  // back, so the sign-in's spinner shows long enough to be seen before it goes: until then the
  // editor ignores keys.
  void start_signed_in(test_support::E2EOptions o) {
    o.stand_in_args.insert(o.stand_in_args.end(), {"--token-delay-ms", "2000"});
    start(o);
    ASSERT_TRUE(wait_for_text("Logging you in", 30)) << join(rows_);
    ASSERT_TRUE(wait_for_prompt(30)) << join(rows_);
    ASSERT_TRUE(screen_has("Suggested workflows:")) << join(rows_);
    ASSERT_FALSE(screen_has("Automatic login failed")) << join(rows_);
  }
  // "/goal" and its prompt.
  void open_goal_prompt() {
    tmux_->text("/goal");
    tmux_->keys("Enter");
    ASSERT_TRUE(wait_for_text("Enter your goal here (Ctrl+S/Ctrl+Enter to submit)", 20)) << join(rows_);
  }
  // "/goal", then the goal's lines, each but the last followed by Enter (a line break in goal
  // entry), then Ctrl+S.
  void enter_goal(const std::vector<std::string>& lines) {
    open_goal_prompt();
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      tmux_->text(lines[i]);
      if (i + 1 < lines.size()) tmux_->keys("Enter");
    }
    ASSERT_TRUE(wait_for_text(lines.back(), 10)) << join(rows_);
    tmux_->keys("C-s");
  }
  void quit() {
    tmux_->keys("C-q");
    ASSERT_TRUE(exit_status(15).has_value()) << screen_text();
  }

  int count_event(const std::string& event) const {
    int n = 0;
    for (const auto& r : received())
      if (r.value("endpoint", "") == "analytics" && r["payload"].is_object() &&
          r["payload"]["events"][0].value("name", "") == event)
        ++n;
    return n;
  }

  // Every file under HOME (settings, logs), for the secret checks.
  std::string home_contents() const {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) all += read_file(it->path());
    return all;
  }
};

}  // namespace goal_e2e
