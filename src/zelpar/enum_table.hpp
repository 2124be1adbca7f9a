// One table per enumeration: every member with its name and value, in declaration order.
//
// An enumeration E opts in by specialising EnumTable<E> with
//   static constexpr std::array<EnumEntry<E, V>, N> entries{...};
// and then gets, for free:
//   name_of(m)          the member's upper-case name ("WAITING_FOR_GOAL")
//   value_of(m)         its value (an int or a std::string_view, as the table gives)
//   from_name<E>(text)  the member with exactly that name, or nullopt (no case folding)
//   from_value<E>(v)    the member with that value, or nullopt
//   members<E>()        every member, in declaration order
// Everything is constexpr; members are plain enum class values, so equality, hashing and use
// as map keys come from the language.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zelpar {

template <class E, class V>
struct EnumEntry {
  E member;
  std::string_view name;
  V value;
};

template <class E>
struct EnumTable;  // specialised once per enumeration

template <class E>
concept TabledEnum = requires { EnumTable<E>::entries; };

template <TabledEnum E>
using enum_value_t = decltype(EnumTable<E>::entries[0].value);

template <TabledEnum E>
constexpr const auto& enum_entry(E member) {
  for (const auto& entry : EnumTable<E>::entries) {
    if (entry.member == member) return entry;
  }
  // Only reachable with a value cast from outside the table.
  return EnumTable<E>::entries[0];
}

template <TabledEnum E>
constexpr std::string_view name_of(E member) {
  return enum_entry(member).name;
}

template <TabledEnum E>
constexpr enum_value_t<E> value_of(E member) {
  return enum_entry(member).value;
}

template <TabledEnum E>
constexpr std::optional<E> from_name(std::string_view name) {
  for (const auto& entry : EnumTable<E>::entries) {
    if (entry.name == name) return entry.member;
  }
  return std::nullopt;
}

template <TabledEnum E>
constexpr std::optional<E> from_value(const enum_value_t<E>& value) {
  for (const auto& entry : EnumTable<E>::entries) {
    if (entry.value == value) return entry.member;
  }
  return std::nullopt;
}

template <TabledEnum E>
constexpr auto members() {
  constexpr std::size_t n = EnumTable<E>::entries.size();
  std::array<E, n> out{};
  for (std::size_t i = 0; i < n; ++i) out[i] = EnumTable<E>::entries[i].member;
  return out;
}

}  // namespace zelpar
