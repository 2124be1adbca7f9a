/*
 * Builds the files manifest. gimbrot receives the paths and returns summaries keyed by path, and
 * each path, in order with repeats kept, gets one line holding its string summary or
 * FALLBACK_SUMMARY. An absent list yields an empty manifest.
 */
#include "zelpar/vesquarn.hpp"

#include "zelpar/gimbrot.hpp"

namespace zelpar {

Async<std::string> vesquarn(std::optional<std::vector<std::string>> filepaths) {
  std::vector<std::string> paths = filepaths ? std::move(*filepaths) : std::vector<std::string>{};
  const Json summaries = co_await gimbrot(paths);
  std::string manifest;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) manifest += '\n';
    auto it = summaries.find(paths[i]);
    const bool have = it != summaries.end() && it->is_string();
    manifest += "- " + paths[i] + " : " + (have ? it->get<std::string>() : std::string(FALLBACK_SUMMARY));
  }
  co_return manifest;
}

}  // namespace zelpar
