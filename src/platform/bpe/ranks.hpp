// The o200k_base rank table, private to the layer: token bytes by rank and ranks by bytes.
#pragma once

#include "platform/bpe/bpe.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bpe::detail {

inline constexpr std::uint32_t NO_RANK = 0xFFFFFFFFu;
// No token of o200k_base is longer; longer byte runs need no look-up.
inline constexpr std::size_t MAX_TOKEN_BYTES = 128;

struct RankTable {
  std::string bytes;                 // every token's bytes, in rank order
  std::vector<std::uint32_t> starts;  // token r is bytes[starts[r], starts[r + 1])
  std::vector<std::uint32_t> slots;   // open addressing by hash: rank + 1, 0 when empty
  std::uint64_t mask = 0;
  std::array<std::uint32_t, 256> byte_rank{};
  std::vector<std::uint32_t> pair_rank;  // 65536 entries: the rank of each two-byte token

  std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::string_view token(std::uint32_t rank) const {
    return {bytes.data() + starts[rank], starts[rank + 1] - starts[rank]};
  }
  std::uint32_t find(const unsigned char* p, std::size_t n) const;
};

// The table, built on first use; thread-safe.
const RankTable& ranks();

inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull * (n + 1);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

inline std::uint32_t RankTable::find(const unsigned char* p, std::size_t n) const {
  if (n == 1) return byte_rank[p[0]];
  if (n == 2) return pair_rank[(std::size_t{p[0]} << 8) | p[1]];
  if (n > MAX_TOKEN_BYTES) return NO_RANK;
  for (std::uint64_t i = hash_bytes(p, n) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots[i];
    if (slot == 0) return NO_RANK;
    const std::uint32_t r = slot - 1;
    if (starts[r + 1] - starts[r] == n && std::memcmp(bytes.data() + starts[r], p, n) == 0)
      return r;
  }
}

}  // namespace platform::bpe::detail
