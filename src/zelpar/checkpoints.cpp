#include "zelpar/checkpoints.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

namespace {
void _not_available(const char* what) {
  get_logger("zelpar.checkpoints")->debug("{}: not available yet", what);
}
}  // namespace

void create_new_checkpoint(const std::optional<std::vector<std::string>>&) {
  _not_available("create_new_checkpoint");
}
void add_file_to_checkpoint(const std::string&) { _not_available("add_file_to_checkpoint"); }
void record_file_change(const std::string&, const std::string&, const std::string&) {
  _not_available("record_file_change");
}
void revert_to_checkpoint() { _not_available("revert_to_checkpoint"); }
void cleanup_checkpoints_on_startup() { _not_available("cleanup_checkpoints_on_startup"); }

AttemptMark begin_attempt() {
  _not_available("begin_attempt");
  return {};
}
void revert_attempt(const AttemptMark&) { _not_available("revert_attempt"); }

}  // namespace zelpar
