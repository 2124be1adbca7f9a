// Golden files of this folder: JSON documents whose member order is part of what is compared.
#pragma once

#include "zelpar/json.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace replies_test {

inline zelpar::Json golden(const std::string& name) {
  std::string path = std::string(ZELPAR_SOURCE_DIR) + "/tests/zelpar/replies/golden/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing golden file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return zelpar::Json::parse(ss.str());
}

}  // namespace replies_test
