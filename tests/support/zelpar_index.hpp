// A project's index as the goal stages read it: the file list and the index database with
// given summaries. Needs zelpar_core.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/json.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Sets the session's project file list to the paths of `files` and writes the project's index
// database with their short summaries (path, summary; the detailed one "Detailed: <summary>")
// and the folder summaries (path with a trailing "/", summary). Call it outside the event loop.
inline void write_index(const std::filesystem::path& project,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        const std::vector<std::pair<std::string, std::string>>& folders = {}) {
  std::vector<std::string> list;
  for (const auto& f : files) list.push_back(f.first);
  zelpar::get_project_state().project_files.set(list);
  zelpar::ensure_zelpar_dir(project);
  platform::runtime::run([&]() -> platform::Async<void> {
    zelpar::DB db((project / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    co_await db.start_writer();
    for (const auto& [path, summary] : files) {
      const zelpar::Json data = {{"summary", "Detailed: " + summary}};
      zelpar::DbParams p{path, data.dump(), nullptr, summary, 1, 1};
      co_await db.enqueue(
          "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, "
          "mtime_ns) VALUES (?, ?, ?, ?, ?, ?)",
          std::move(p));
    }
    for (const auto& [path, summary] : folders) {
      zelpar::DbParams p{path, summary};
      co_await db.enqueue("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)",
                          std::move(p));
    }
    co_await db.flush_and_close();
  }());
}

}  // namespace test_support
