// Pre-tokenisation by the o200k_base pattern, then byte-pair merging of each piece.
#include "platform/bpe/bpe.hpp"

#include "platform/bpe/ranks.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>

namespace platform::bpe {
namespace {

using detail::NO_RANK;
using detail::RankTable;

// ---- UTF-8 ---------------------------------------------------------------------------------

// Length of the well-formed character at p (1 to 4), or 0 when the bytes there are not one;
// then *bad is the length of the maximal ill-formed subpart (at least 1), which one U+FFFD
// replaces, as the WHATWG and Unicode decoders do.
std::size_t utf8_char(const unsigned char* p, std::size_t n, std::size_t* bad) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) {
      *bad = i;
      return 0;
    }
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

// Length of the longest valid UTF-8 prefix of text.
std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_char(p + i, n - i, &bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// text with every maximal ill-formed subpart replaced by U+FFFD; valid_prefix bytes are known
// to be valid already.
std::string replace_invalid_utf8(std::string_view text, std::size_t valid_prefix) {
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, valid_prefix));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = valid_prefix;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = utf8_char(p + i, n - i, &bad);
    if (len > 0) {
      out.append(text.data() + i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

// ---- pre-tokenisation ----------------------------------------------------------------------

// The pattern of o200k_base. It is fixed, and this loop is the encoder's hot path, so it uses
// PCRE2 directly (JIT, compiled anchored, one match block per thread) rather than the general
// regex layer. Anchored matching is equivalent to the reference's leftmost search because
// every character starts some match; a position that none matches still becomes a piece.
constexpr std::string_view PATTERN =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

struct Pattern {
  pcre2_code* code = nullptr;
  bool jit = false;
};

const Pattern& pattern() {
  static const Pattern compiled = [] {
    Pattern p;
    int error = 0;
    PCRE2_SIZE offset = 0;
    p.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERN.data()), PATTERN.size(),
                           PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, &error,
                           &offset, nullptr);
    if (p.code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::runtime_error(std::string("o200k_base pattern: ") +
                               reinterpret_cast<const char*>(message));
    }
    p.jit = pcre2_jit_compile(p.code, PCRE2_JIT_COMPLETE) == 0;
    return p;
  }();
  return compiled;
}

// One match block, match context and JIT stack per thread, reused for every match.
struct ThreadMatcher {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  explicit ThreadMatcher(const Pattern& p) {
    data = pcre2_match_data_create_from_pattern(p.code, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (data == nullptr || context == nullptr) throw std::bad_alloc();
    // The pattern's backtracking is bounded by the piece length, so the default limits only
    // break long runs (megabytes of spaces) without protecting anything.
    pcre2_set_match_limit(context, 0xFFFFFFFFu);
    pcre2_set_depth_limit(context, 0xFFFFFFFFu);
    if (p.jit) {
      stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
      if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    }
  }
  ~ThreadMatcher() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  ThreadMatcher(const ThreadMatcher&) = delete;
  ThreadMatcher& operator=(const ThreadMatcher&) = delete;
};

ThreadMatcher& matcher() {
  thread_local ThreadMatcher m(pattern());
  return m;
}

// End of the piece that starts at `at` (valid UTF-8 assumed).
std::size_t piece_end(const Pattern& pat, ThreadMatcher& m, std::string_view text,
                      std::size_t at) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const int rc = pat.jit ? pcre2_jit_match(pat.code, subject, text.size(), at, 0, m.data,
                                           m.context)
                         : pcre2_match(pat.code, subject, text.size(), at, PCRE2_NO_UTF_CHECK,
                                       m.data, m.context);
  if (rc > 0) {
    const PCRE2_SIZE end = pcre2_get_ovector_pointer(m.data)[1];
    if (end > at) return end;
  } else if (rc != PCRE2_ERROR_NOMATCH) {
    throw std::runtime_error("o200k_base pattern: match failed (" + std::to_string(rc) + ")");
  }
  std::size_t bad = 0;
  const std::size_t len = utf8_char(reinterpret_cast<const unsigned char*>(text.data()) + at,
                                    text.size() - at, &bad);
  return at + std::max<std::size_t>(len, 1);
}

// ---- byte-pair merging ---------------------------------------------------------------------

// A sink is called as bool(Token, bytes of the token); returning false stops the encoding.

// Pieces this long or longer merge through a heap; shorter ones use the reference's scan,
// whose quadratic cost is smaller than the heap's overhead there.
constexpr std::size_t HEAP_MERGE_FROM = 192;

// The reference algorithm: repeatedly merge the lowest-ranked adjacent pair, leftmost first.
template <class Sink>
bool merge_scan(const RankTable& t, const unsigned char* p, std::size_t n, Sink& sink) {
  struct Part {
    std::uint32_t start;
    std::uint32_t rank;
  };
  Part parts[HEAP_MERGE_FROM + 1];
  std::size_t size = n + 1;
  for (std::size_t i = 0; i + 1 < n; ++i)
    parts[i] = {static_cast<std::uint32_t>(i), t.pair_rank[(std::size_t{p[i]} << 8) | p[i + 1]]};
  parts[n - 1] = {static_cast<std::uint32_t>(n - 1), NO_RANK};
  parts[n] = {static_cast<std::uint32_t>(n), NO_RANK};
  // Rank of the bytes from part i to the end of part i + 1.
  auto pair_rank = [&](std::size_t i) {
    if (i + 2 >= size) return NO_RANK;
    return t.find(p + parts[i].start, parts[i + 2].start - parts[i].start);
  };
  while (size > 2) {
    std::uint32_t best = NO_RANK;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < size; ++i) {
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == NO_RANK) break;
    std::copy(parts + at + 2, parts + size, parts + at + 1);
    --size;
    parts[at].rank = pair_rank(at);
    if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
  }
  for (std::size_t i = 0; i + 1 < size; ++i) {
    const std::size_t len = parts[i + 1].start - parts[i].start;
    if (!sink(t.find(p + parts[i].start, len), len)) return false;
  }
  return true;
}

// Same result as merge_scan in O(n log n): a linked list of parts and a min-heap of
// (rank, start) keys with lazy deletion. A key is current when its part still begins a pair
// of that rank; ties on rank pop leftmost first, as in the scan.
template <class Sink>
bool merge_heap(const RankTable& t, const unsigned char* p, std::size_t n, Sink& sink) {
  std::vector<std::uint32_t> next(n), prev(n), rank(n, NO_RANK);
  std::vector<std::uint64_t> heap;
  heap.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i - 1);  // wraps for 0, never read there
    if (i + 1 < n) {
      rank[i] = t.pair_rank[(std::size_t{p[i]} << 8) | p[i + 1]];
      if (rank[i] != NO_RANK) heap.push_back((std::uint64_t{rank[i]} << 32) | i);
    }
  }
  const auto greater = std::greater<std::uint64_t>();
  std::make_heap(heap.begin(), heap.end(), greater);
  // Rank of the bytes from part i to the end of the part after next(i).
  auto span_rank = [&](std::uint32_t i) {
    const std::uint32_t j = next[i];
    if (j >= n) return NO_RANK;
    return t.find(p + i, next[j] - i);
  };
  auto push = [&](std::uint32_t i) {
    rank[i] = span_rank(i);
    if (rank[i] != NO_RANK) {
      heap.push_back((std::uint64_t{rank[i]} << 32) | i);
      std::push_heap(heap.begin(), heap.end(), greater);
    }
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    const std::uint64_t key = heap.back();
    heap.pop_back();
    const auto i = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    if (rank[i] != static_cast<std::uint32_t>(key >> 32)) continue;  // stale key
    const std::uint32_t j = next[i];
    next[i] = next[j];
    if (next[j] < n) prev[next[j]] = i;
    rank[j] = NO_RANK;
    push(i);
    if (i > 0) push(prev[i]);
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) {
    const std::size_t len = next[i] - i;
    if (!sink(t.find(p + i, len), len)) return false;
  }
  return true;
}

template <class Sink>
bool encode_piece(const RankTable& t, std::string_view piece, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  const std::uint32_t whole = t.find(p, n);
  if (whole != NO_RANK) return sink(whole, n);
  return n < HEAP_MERGE_FROM ? merge_scan(t, p, n, sink) : merge_heap(t, p, n, sink);
}

// Encodes valid UTF-8 text piece by piece until the sink says stop.
template <class Sink>
void encode_valid(std::string_view text, Sink&& sink) {
  if (text.empty()) return;
  const RankTable& t = detail::ranks();
  const Pattern& pat = pattern();
  ThreadMatcher& m = matcher();
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = piece_end(pat, m, text, at);
    if (!encode_piece(t, text.substr(at, end - at), sink)) return;
    at = end;
  }
}

// Calls fn with the text as the encoder reads it: itself, or its U+FFFD reading.
template <class Fn>
auto with_valid_text(std::string_view text, Fn&& fn) {
  const std::size_t valid = valid_utf8_prefix(text);
  if (valid == text.size()) return fn(text);
  const std::string fixed = replace_invalid_utf8(text, valid);
  return fn(std::string_view(fixed));
}

}  // namespace

void load() {
  detail::ranks();
  pattern();
}

std::vector<Token> encode(std::string_view text) {
  std::vector<Token> out;
  out.reserve(text.size() / 4 + 1);
  with_valid_text(text, [&](std::string_view valid) {
    encode_valid(valid, [&](Token tok, std::size_t) {
      out.push_back(tok);
      return true;
    });
    return 0;
  });
  return out;
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  with_valid_text(text, [&](std::string_view valid) {
    encode_valid(valid, [&](Token, std::size_t) {
      ++n;
      return true;
    });
    return 0;
  });
  return n;
}

std::string decode_bytes(std::span<const Token> tokens) {
  const RankTable& t = detail::ranks();
  std::string out;
  for (Token tok : tokens) {
    if (tok < t.size()) {
      out.append(t.token(tok));
    } else if (tok == ENDOFTEXT) {
      out.append("<|endoftext|>");
    } else if (tok == ENDOFPROMPT) {
      out.append("<|endofprompt|>");
    } else {
      throw std::invalid_argument("o200k_base has no token " + std::to_string(tok));
    }
  }
  return out;
}

std::string decode(std::span<const Token> tokens) {
  std::string bytes = decode_bytes(tokens);
  const std::size_t valid = valid_utf8_prefix(bytes);
  if (valid == bytes.size()) return bytes;
  return replace_invalid_utf8(bytes, valid);
}

std::string truncate(std::string_view text, std::size_t max_tokens) {
  return with_valid_text(text, [&](std::string_view valid) {
    std::size_t tokens = 0, bytes = 0;
    bool cut = false;
    encode_valid(valid, [&](Token, std::size_t len) {
      if (tokens == max_tokens) {
        cut = true;
        return false;
      }
      ++tokens;
      bytes += len;
      return true;
    });
    if (!cut) return std::string(valid);
    // Drop a character the cut went through: step back to its first byte.
    std::size_t start = bytes;
    while (start > 0 && (static_cast<unsigned char>(valid[start - 1]) & 0xC0) == 0x80 &&
           bytes - start < 3)
      --start;
    if (start > 0 && static_cast<unsigned char>(valid[start - 1]) >= 0xC0) {
      --start;
      std::size_t bad = 0;
      const std::size_t len =
          utf8_char(reinterpret_cast<const unsigned char*>(valid.data()) + start,
                    bytes - start, &bad);
      if (len == bytes - start) start = bytes;  // the character was complete
    } else {
      start = bytes;
    }
    return std::string(valid.substr(0, start));
  });
}

}  // namespace platform::bpe
