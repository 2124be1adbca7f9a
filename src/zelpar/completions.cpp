#include "zelpar/completions.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/unicode/unicode.hpp"

// get_repo_path_candidates over a list, and with it every new index, does all the work at once,
// so it is kept to a few passes over the bytes: no per-path allocation but for the texts that
// really change, a flat hash set for the folders, and a radix sort for the long shared
// beginnings of paths. A look-up in an index is one scan of its lower-cased texts.

namespace zelpar {
namespace {

// A candidate with its lower-cased text. Both are views: into the caller's file list, or into
// the call's own storage when normalising or lower-casing made a new text.
struct Keyed {
  std::string_view text;
  std::string_view lower;
  bool ascii;  // lower-casing kept every byte offset, so a prefix's key is a prefix of `lower`
};

// What one call makes. A deque never moves its elements; `ascii_lower` is sized up front for
// every entry's bytes (and 8 to spare) and never grows, so views into both stay valid.
struct Storage {
  std::deque<std::string> texts;
  std::unique_ptr<char[]> ascii_lower;
  std::size_t ascii_used = 0;
};

// Up to 8 bytes of `text` from `at`, in memory order, zero-padded. Whole words are one load;
// only a text's last few bytes take the loop.
std::uint64_t _load(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  if (text.size() - at >= 8) {
    std::memcpy(&word, text.data() + at, 8);
  } else {
    for (std::size_t i = at; i < text.size(); ++i) {
      word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i - at));
    }
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  }
  return word;
}

// The lower-cased form of ASCII `text`: `text` itself when it has no capital (most paths),
// else a copy in the storage, made eight bytes at a time. None when `text` holds a byte of a
// multi-byte character: then the Unicode mapping is needed.
std::optional<std::string_view> _lower_ascii(std::string_view text, Storage& storage) {
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  char* const out = storage.ascii_lower.get() + storage.ascii_used;
  std::uint64_t capitals = 0;
  for (std::size_t i = 0; i < text.size(); i += 8) {
    std::uint64_t word = _load(text, i);
    if (word & HIGH) return std::nullopt;
    // With every byte below 0x80 no sum carries into the next byte: the high bit of
    // byte + 0x3f says ">= 'A'", that of byte + 0x25 says "> 'Z'".
    const std::uint64_t upper =
        (word + 0x3f3f3f3f3f3f3f3fULL) & ~(word + 0x2525252525252525ULL) & HIGH;
    capitals |= upper;
    word |= upper >> 2;  // 0x80 >> 2 is the case bit 0x20
    // Written ahead and kept only when there were capitals; the storage has 8 bytes to spare.
    std::memcpy(out + i, &word, 8);
  }
  if (capitals == 0) return text;
  storage.ascii_used += text.size();
  return std::string_view(out, text.size());
}

std::string_view _normalize_path(std::string_view path, Storage& storage) {
  if (path.find('\\') != std::string_view::npos) {
    std::string& copy = storage.texts.emplace_back(path);
    std::replace(copy.begin(), copy.end(), '\\', '/');
    path = copy;
  }
  // "./" pairs go before the slashes, so "/./a.py" keeps the "./" that the slashes hid.
  while (path.starts_with("./")) path.remove_prefix(2);
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  return path;
}

// Every non-empty normalised entry with its lower-cased text. Duplicates stay here: they sort
// next to each other and are dropped after sorting, which is cheaper than a set over all.
std::vector<Keyed> _collect_normalized_files(std::span<const std::string> paths, Storage& storage) {
  std::size_t bytes = 0;
  for (const std::string& entry : paths) bytes += entry.size();
  storage.ascii_lower = std::make_unique_for_overwrite<char[]>(bytes + 8);
  std::vector<Keyed> files;
  files.reserve(paths.size());
  for (const std::string& entry : paths) {
    std::string_view path = _normalize_path(entry, storage);
    if (path.empty()) continue;
    if (std::optional<std::string_view> lower = _lower_ascii(path, storage)) {
      files.push_back({path, *lower, true});
    } else {
      files.push_back({path, storage.texts.emplace_back(platform::unicode::lower(path)), false});
    }
  }
  return files;
}

// Hash of a folder text: eight bytes at a time.
std::uint64_t _hash(std::string_view text) {
  std::uint64_t hash = text.size();
  for (std::size_t at = 0; at < text.size(); at += 8) {
    hash = (hash ^ _load(text, at)) * 0x9e3779b97f4a7c15ULL;
    hash ^= hash >> 29;
  }
  return hash;
}

// A set of texts with open addressing: no node per entry, one probe for a known folder.
class TextSet {
 public:
  explicit TextSet(std::size_t expected) {
    _resize(std::bit_ceil(std::max<std::size_t>(expected * 2, 64)));
  }

  bool insert(std::string_view text) {
    if ((size_ + 1) * 2 > slots_.size()) _resize(slots_.size() * 2);
    const std::uint64_t hash = _hash(text);
    for (std::size_t i = _home(hash);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.text.data() == nullptr) {
        slot = {hash, text};
        ++size_;
        return true;
      }
      if (slot.hash == hash && slot.text == text) return false;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view text{};  // null data: free (a folder text never is: it views a path)
  };
  std::size_t _home(std::uint64_t hash) const {
    return static_cast<std::size_t>(hash ^ (hash >> 32)) & (slots_.size() - 1);
  }
  void _resize(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    for (const Slot& slot : old) {
      if (slot.text.data() == nullptr) continue;
      std::size_t i = _home(slot.hash);
      while (slots_[i].text.data() != nullptr) i = (i + 1) & (capacity - 1);
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Calls `visit(end)` for each ancestor folder path[0, end) of `path`, deepest first, until it
// returns false. 'a//b' has 'a//' and 'a/'; 'a/b/' has 'a/b/' and 'a/'.
template <class Visit>
void _derive_directory_candidates(std::string_view path, Visit visit) {
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    if (!visit(slash + 1)) return;
  }
}

// The distinct ancestor folders of all files. The set stays closed under "ancestor of": a
// folder enters with all its ancestors, so the walk up from a file stops at the first folder
// already known, and a file in a known folder costs one look-up, or none when it sits in the
// same folder as the file before it (the project walk lists a folder's files together).
std::vector<Keyed> _collect_directory_candidates(const std::vector<Keyed>& files,
                                                 Storage& storage) {
  TextSet seen(files.size() / 8);
  std::vector<Keyed> folders;
  std::string_view previous;
  for (const Keyed& file : files) {
    const std::size_t slash = file.text.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : file.text.substr(0, slash + 1);
    if (parent.empty() || parent == previous) continue;
    previous = parent;
    _derive_directory_candidates(parent, [&](std::size_t end) {
      std::string_view folder = file.text.substr(0, end);
      if (!seen.insert(folder)) return false;
      std::string_view lower = file.ascii
                                   ? file.lower.substr(0, end)
                                   : storage.texts.emplace_back(platform::unicode::lower(folder));
      folders.push_back({folder, lower, file.ascii});
      return true;
    });
  }
  return folders;
}

// ---- sorting by lower-cased text, then by own text -------------------------------------------
// Paths share long beginnings ("src/components/..."), where a comparison sort compares the
// same bytes over and over. A three-way radix quicksort on 8-byte words looks at each byte
// position of an element about once.

struct SortItem {
  std::uint64_t word;  // the key's 8 bytes at the current depth, as a big-endian number
  const Keyed* key;
};

std::uint64_t _word_at(std::string_view key, std::size_t depth) {
  if (depth >= key.size()) return 0;
  std::uint64_t word = _load(key, depth);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

bool _key_less(const Keyed& a, const Keyed& b) {
  if (int order = a.lower.compare(b.lower); order != 0) return order < 0;
  return a.text < b.text;
}

// Sorts items whose keys agree on their first `depth` bytes; `word` holds the bytes at `depth`.
void _radix_quicksort(SortItem* items, std::size_t n, std::size_t depth) {
  while (n > 1) {
    if (n <= 16) {
      // The first `depth` bytes are known to be equal: compare from there on.
      std::sort(items, items + n, [depth](const SortItem& a, const SortItem& b) {
        if (a.word != b.word) return a.word < b.word;
        const int order = a.key->lower.substr(depth).compare(b.key->lower.substr(depth));
        return order != 0 ? order < 0 : a.key->text < b.key->text;
      });
      return;
    }
    const std::uint64_t a = items[0].word, b = items[n / 2].word, c = items[n - 1].word;
    const std::uint64_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    std::size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      if (items[i].word < pivot) {
        std::swap(items[lt++], items[i++]);
      } else if (items[i].word > pivot) {
        std::swap(items[i], items[--gt]);
      } else {
        ++i;
      }
    }
    // Equal words: a key that ends within them is a beginning of every longer one, so the
    // ended keys come first (shortest first); the others go on at the next word.
    SortItem* equal = items + lt;
    SortItem* ended = std::partition(equal, items + gt, [depth](const SortItem& item) {
      return item.key->lower.size() <= depth + 8;
    });
    std::sort(equal, ended,
              [](const SortItem& x, const SortItem& y) { return _key_less(*x.key, *y.key); });
    for (SortItem* item = ended; item != items + gt; ++item) {
      item->word = _word_at(item->key->lower, depth + 8);
    }
    _radix_quicksort(ended, static_cast<std::size_t>(items + gt - ended), depth + 8);
    // Recurse into the smaller side, loop on the larger: the stack stays logarithmic.
    if (lt < n - gt) {
      _radix_quicksort(items, lt, depth);
      items += gt;
      n -= gt;
    } else {
      _radix_quicksort(items + gt, n - gt, depth);
      n = lt;
    }
  }
}

// The matching candidates, sorted.
std::vector<SortItem> _filter_and_sort_candidates(const std::vector<Keyed>& candidates,
                                                  std::string_view prefix_lower) {
  std::vector<SortItem> items;
  items.reserve(prefix_lower.empty() ? candidates.size() : candidates.size() / 4);
  for (const Keyed& c : candidates) {
    if (prefix_lower.empty() || c.lower.find(prefix_lower) != std::string_view::npos) {
      items.push_back({_word_at(c.lower, 0), &c});
    }
  }
  _radix_quicksort(items.data(), items.size(), 0);
  return items;
}

// Hands each item of `sorted` (pointing into `pool`) to `put` with its place, `offset` on.
// The keys are read in the pool's order, the order their texts sit in memory: reading them in
// sorted order would jump all over the caller's strings.
template <class Put>
void _emit(const std::vector<SortItem>& sorted, const std::vector<Keyed>& pool, std::size_t offset,
           Put put) {
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> place(pool.size(), NONE);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    place[static_cast<std::size_t>(sorted[i].key - pool.data())] = offset + i;
  }
  for (std::size_t k = 0; k < pool.size(); ++k) {
    if (place[k] != NONE) put(place[k], pool[k]);
  }
}

// The candidates of a list that hold `prefix_lower`, sorted: files (each text once), then
// folders. The items point into `files` and `folders`.
struct Sorted {
  std::vector<Keyed> folders;
  std::vector<SortItem> file_items, folder_items;
};

Sorted _sort_candidates(const std::vector<Keyed>& files, std::string_view prefix_lower,
                        Storage& storage) {
  Sorted sorted;
  if (files.empty()) return sorted;
  sorted.file_items = _filter_and_sort_candidates(files, prefix_lower);
  // Equal texts have equal keys and sit side by side now.
  sorted.file_items.erase(
      std::unique(sorted.file_items.begin(), sorted.file_items.end(),
                  [](const SortItem& a, const SortItem& b) { return a.key->text == b.key->text; }),
      sorted.file_items.end());
  sorted.folders = _collect_directory_candidates(files, storage);
  sorted.folder_items = _filter_and_sort_candidates(sorted.folders, prefix_lower);
  return sorted;
}

std::vector<std::string> _match_files_from_project(std::span<const std::string> project_files,
                                                   std::string_view prefix_lower) {
  if (project_files.empty()) return {};
  Storage storage;
  const std::vector<Keyed> files = _collect_normalized_files(project_files, storage);
  const Sorted sorted = _sort_candidates(files, prefix_lower, storage);
  std::vector<std::string> result(sorted.file_items.size() + sorted.folder_items.size());
  _emit(sorted.file_items, files, 0, [&](std::size_t at, const Keyed& key) { result[at].assign(key.text); });
  _emit(sorted.folder_items, sorted.folders, sorted.file_items.size(),
        [&](std::size_t at, const Keyed& key) { result[at].assign(key.text); });
  return result;
}

}  // namespace

std::vector<std::string> get_repo_path_candidates(std::span<const std::string> project_files,
                                                  std::string_view prefix) {
  const std::string prefix_lower = platform::unicode::lower(prefix);
  return _match_files_from_project(project_files, prefix_lower);
}

std::string format_path_for_insertion(std::string_view path) {
  for (std::size_t pos = 0; pos < path.size();) {
    if (platform::unicode::is_space(platform::unicode::next_code_point(path, pos))) {
      std::string quoted;
      quoted.reserve(path.size() + 2);
      quoted += '`';
      quoted += path;
      quoted += '`';
      return quoted;
    }
  }
  return std::string(path);
}

std::shared_ptr<const RepoPathIndex> build_repo_path_index(std::span<const std::string> project_files) {
  auto index = std::make_shared<RepoPathIndex>();
  Storage storage;
  const std::vector<Keyed> files = _collect_normalized_files(project_files, storage);
  const Sorted sorted = _sort_candidates(files, "", storage);
  const std::size_t file_count = sorted.file_items.size();
  const std::size_t count = file_count + sorted.folder_items.size();
  // Both buffers are laid out in sorted order first, then filled in the pools' order.
  index->text_starts.resize(count + 1);
  index->starts.resize(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const Keyed& key = *(i < file_count ? sorted.file_items[i] : sorted.folder_items[i - file_count]).key;
    index->text_starts[i + 1] = index->text_starts[i] + static_cast<std::uint32_t>(key.text.size() + 1);
    index->starts[i + 1] = index->starts[i] + static_cast<std::uint32_t>(key.lower.size() + 1);
  }
  index->texts.resize(index->text_starts[count]);  // the '\0' after each text comes with it
  index->lower.resize(index->starts[count]);
  const auto put = [&index](std::size_t at, const Keyed& key) {
    std::memcpy(index->texts.data() + index->text_starts[at], key.text.data(), key.text.size());
    std::memcpy(index->lower.data() + index->starts[at], key.lower.data(), key.lower.size());
  };
  _emit(sorted.file_items, files, 0, put);
  _emit(sorted.folder_items, sorted.folders, file_count, put);
  return index;
}

namespace {

// The positions of the candidates whose lower-cased text holds `prefix_lower` (lower-cased
// already and not empty): one scan over all the texts.
std::vector<std::uint32_t> _match_positions(const RepoPathIndex& index,
                                            std::string_view prefix_lower) {
  std::vector<std::uint32_t> out;
  if (prefix_lower.find('\0') != std::string_view::npos) return out;
  // Room for every candidate at once: pages never written are never touched, and a list that
  // grows by doubling would copy itself about as often as it is long.
  out.reserve(index.size());
  const char* const base = index.lower.data();
  const std::size_t size = index.lower.size();
  std::size_t pos = 0;
  std::uint32_t entry = 0;
  while (pos < size) {
    const void* hit = ::memmem(base + pos, size - pos, prefix_lower.data(), prefix_lower.size());
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    // Hits come in order: walk forward to the candidate holding this one, then go on after it.
    while (index.starts[entry + 1] <= at) ++entry;
    out.push_back(entry);
    pos = index.starts[entry + 1];
    ++entry;
  }
  return out;
}

std::vector<std::uint32_t> _all_positions(const RepoPathIndex& index) {
  std::vector<std::uint32_t> out(index.size());
  for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

}  // namespace

std::vector<std::string> get_repo_path_candidates(const RepoPathIndex& index,
                                                  std::string_view prefix) {
  const std::string prefix_lower = platform::unicode::lower(prefix);
  std::vector<std::string> out;
  if (prefix_lower.empty()) {
    out.reserve(index.size());
    for (std::size_t i = 0; i < index.size(); ++i) out.emplace_back(index.candidate(i));
    return out;
  }
  for (std::uint32_t position : _match_positions(index, prefix_lower)) {
    out.emplace_back(index.candidate(position));
  }
  return out;
}

RepoPathMatches match_repo_paths(std::shared_ptr<const RepoPathIndex> index,
                                 std::string_view prefix) {
  const std::string prefix_lower = platform::unicode::lower(prefix);
  RepoPathMatches matches;
  matches.positions =
      prefix_lower.empty() ? _all_positions(*index) : _match_positions(*index, prefix_lower);
  matches.index = std::move(index);
  return matches;
}

namespace {
// A build started in the background is a std::async future: the last copy of it waits for the
// build's end when it goes, so no build outlives the slot, at exit included.
using IndexFuture = std::shared_future<std::shared_ptr<const RepoPathIndex>>;
struct IndexSlot {
  std::mutex mutex;
  std::weak_ptr<const std::vector<std::string>> list;
  IndexFuture index;
};
IndexSlot& _index_slot() {
  static IndexSlot slot;
  return slot;
}

void _remember(const std::shared_ptr<const std::vector<std::string>>& list, IndexFuture index) {
  IndexSlot& slot = _index_slot();
  IndexFuture previous;
  {
    std::lock_guard lock(slot.mutex);
    slot.list = list;
    previous = std::exchange(slot.index, std::move(index));
  }
  // Out of the lock: letting go of a build still running waits for it.
  previous = IndexFuture();
}

void _remember_built(const std::shared_ptr<const std::vector<std::string>>& list,
                     std::shared_ptr<const RepoPathIndex> index) {
  std::promise<std::shared_ptr<const RepoPathIndex>> ready;
  ready.set_value(std::move(index));
  _remember(list, ready.get_future().share());
}
}  // namespace

void start_repo_path_index(const std::shared_ptr<const std::vector<std::string>>& list) {
  IndexFuture build;
  try {
    build = std::async(std::launch::async, [list] { return build_repo_path_index(*list); }).share();
  } catch (const std::system_error&) {
    return;  // no thread to be had (a user's process limit): the first Tab builds it
  }
  _remember(list, std::move(build));
}

std::shared_ptr<const RepoPathIndex> repo_path_index_for(
    const std::shared_ptr<const std::vector<std::string>>& list) {
  if (!list) return nullptr;
  IndexSlot& slot = _index_slot();
  IndexFuture known;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.index.valid() && slot.list.lock() == list) known = slot.index;
  }
  if (known.valid()) return known.get();
  auto index = build_repo_path_index(*list);
  _remember_built(list, index);
  return index;
}

}  // namespace zelpar
