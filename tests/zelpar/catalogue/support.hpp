// Shared by the catalogue tests: readable failure output for models and lists.
#pragma once

#include "zelpar/crundel.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace zelpar {

inline void PrintTo(const LlmModel& model, std::ostream* os) { *os << model.name(); }

// Members by name, in order.
inline std::vector<std::string> names_of(const auto& models) {
  std::vector<std::string> out;
  for (const LlmModel& m : models) out.emplace_back(m.name());
  return out;
}

}  // namespace zelpar
