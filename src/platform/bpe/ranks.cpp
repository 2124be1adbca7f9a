// Unpacks the embedded rank file (gzip, "base64-token rank" per line) into the rank table.
#include "platform/bpe/ranks.hpp"

#include <zlib.h>

#include <stdexcept>

extern "C" {
// Bounds of the embedded gzip rank file; build() takes its size as the difference of the two
// addresses.
extern const unsigned char platform_bpe_o200k_base_gz[];
extern const unsigned char platform_bpe_o200k_base_gz_end[];
}

namespace platform::bpe::detail {
namespace {

std::runtime_error damaged(const std::string& why) {
  return std::runtime_error("o200k_base rank data is damaged: " + why);
}

std::string gunzip(const unsigned char* data, std::size_t size) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw damaged("inflateInit2 failed");
  std::string out;
  // Starts with a 4 MiB buffer; the loop doubles it each time inflate fills it, so output of any
  // size fits.
  out.resize(4u << 20);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw damaged(std::string("inflate: ") + (zs.msg ? zs.msg : "error"));
    }
  }
  // Shrinks the buffer to the bytes inflate actually wrote.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends a byte as soon as 8 bits have gathered, and stops at the first '=', dropping leftover
// bits. For example, "QQ==" gives 16 and 16, so acc is 1040 after 12 bits, and (1040 >> 4) & 0xFF
// yields 65, 'A'.
void append_base64(std::string_view text, std::string& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) throw damaged("bad base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
}

// Reads each non-empty line as "base64 rank" and stores the token bytes back to back in one
// string. It then builds the look-up structures that find() uses.
RankTable build() {
  const std::string text = gunzip(platform_bpe_o200k_base_gz,
                                  static_cast<std::size_t>(platform_bpe_o200k_base_gz_end -
                                                           platform_bpe_o200k_base_gz));
  RankTable t;
  t.bytes.reserve(text.size() / 2);
  t.starts.reserve(200000);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) throw damaged("line without rank");
    std::uint64_t rank = 0;
    const std::string_view digits = line.substr(space + 1);
    if (digits.empty()) throw damaged("empty rank");
    for (char c : digits) {
      if (c < '0' || c > '9') throw damaged("bad rank");
      rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ranks are dense and in order, which lets the rank double as the index.
    if (rank != t.starts.size()) throw damaged("ranks out of order");
    // starts[r] is recorded before the bytes are appended, so the next push, or the closing one
    // after the loop, marks the end of token r.
    t.starts.push_back(static_cast<std::uint32_t>(t.bytes.size()));
    const std::size_t before = t.bytes.size();
    append_base64(line.substr(0, space), t.bytes);
    const std::size_t len = t.bytes.size() - before;
    if (len == 0 || len > MAX_TOKEN_BYTES) throw damaged("token length");
  }
  // A closing entry gives the last token its end; size() is starts.size() - 1.
  t.starts.push_back(static_cast<std::uint32_t>(t.bytes.size()));
  const std::size_t n = t.size();

  // The capacity is the smallest power of two at or above 2n + 1, which keeps the table under half
  // full. Linear probing in find() therefore stays short and always reaches an empty slot, and
  // mask = cap - 1 replaces a modulo. With 200000 tokens, cap is 524288.
  std::size_t cap = 1;
  while (cap < n * 2 + 1) cap <<= 1;
  t.slots.assign(cap, 0);
  t.mask = cap - 1;
  t.byte_rank.fill(NO_RANK);
  t.pair_rank.assign(65536, NO_RANK);
  // One- and two-byte tokens also go into direct arrays, which find() checks first. Every token
  // still gets a hash slot holding r + 1, because 0 means the slot is empty.
  for (std::uint32_t r = 0; r < n; ++r) {
    const std::string_view tok = t.token(r);
    const auto* p = reinterpret_cast<const unsigned char*>(tok.data());
    if (tok.size() == 1) {
      t.byte_rank[p[0]] = r;
    } else if (tok.size() == 2) {
      t.pair_rank[(std::size_t{p[0]} << 8) | p[1]] = r;
    }
    std::uint64_t i = hash_bytes(p, tok.size()) & t.mask;
    while (t.slots[i] != 0) i = (i + 1) & t.mask;
    t.slots[i] = r + 1;
  }
  // find() answers one-byte look-ups from byte_rank alone, so a byte without a rank would emit
  // NO_RANK as a token.
  for (std::uint32_t r : t.byte_rank)
    if (r == NO_RANK) throw damaged("a single byte has no rank");
  return t;
}

}  // namespace

// The local static is built once; the language makes concurrent first callers wait for that one
// construction. If build() throws, the table stays unbuilt and the next call tries again.
const RankTable& ranks() {
  static const RankTable table = build();
  return table;
}

}  // namespace platform::bpe::detail
