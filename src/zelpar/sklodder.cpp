#include "zelpar/sklodder.hpp"

namespace zelpar {

// Stand-in until the stage is built.
Async<void> sklodder(std::string) { co_return; }
Async<std::string> fix_test_file(Json, std::string, std::optional<ThinkingLevel>) { co_return std::string(); }
Async<bool> check_test_file(std::string) { co_return false; }
std::string _sklodder_build_prompt(const std::string&, const std::string&) { return {}; }
void print_passed(const Json&) {}
void print_failed(const Json&) {}
void print_deleted(const Json&) {}

}  // namespace zelpar
