#include "platform/html2md/fast_reader.hpp"

namespace platform::html2md {

bool read_fast(std::string_view, FastTree&) { return false; }

}  // namespace platform::html2md
