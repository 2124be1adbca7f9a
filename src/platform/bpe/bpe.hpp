// Byte-pair encoder for the o200k_base encoding (the encoding of "gpt-4o-mini").
//
// What callers may rely on:
//  - Results equal those of the reference tiktoken encoder's ordinary encoding: special-token
//    texts such as "<|endoftext|>" are encoded as plain text, never as their special ids.
//  - Input that is not valid UTF-8 is read the way a replacing UTF-8 decoder reads it: each
//    maximal invalid subsequence stands for U+FFFD. Valid input is never altered, so the
//    tokens of a valid text decode to exactly that text.
//  - The rank table is embedded in the binary; it is unpacked and parsed once, on first use
//    (or by load()), and is then shared read-only. Every function may be called from any
//    thread at the same time.
//  - Time grows about linearly with the input, also for long runs of one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bpe {

using Token = std::uint32_t;

// The special tokens of o200k_base. encode() never yields them; decode() knows their texts.
inline constexpr Token ENDOFTEXT = 199999;
inline constexpr Token ENDOFPROMPT = 200018;

// The name of the one encoding this layer implements.
inline constexpr std::string_view ENCODING_NAME = "o200k_base";

// Unpacks and parses the rank table now instead of on first use. Throws std::runtime_error
// when the embedded data is damaged (a build fault).
void load();

std::vector<Token> encode(std::string_view text);
std::size_t count(std::string_view text);

// The bytes the tokens stand for, concatenated. Throws std::invalid_argument for an id that
// is neither a rank nor a special token.
std::string decode_bytes(std::span<const Token> tokens);
// As decode_bytes, with bytes that do not form valid UTF-8 (a window cut inside a
// character) replaced by U+FFFD.
std::string decode(std::span<const Token> tokens);

// The text of the first max_tokens tokens of text: a prefix of it (of its U+FFFD reading
// when it is not valid UTF-8). A cut inside a character drops that character's bytes, so
// the result is valid UTF-8. The whole text when it has no more than max_tokens tokens.
std::string truncate(std::string_view text, std::size_t max_tokens);

}  // namespace platform::bpe
