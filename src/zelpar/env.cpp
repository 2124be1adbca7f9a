/*
 * Checks at compile time that the data-folder paths sit directly inside ZELPAR_DIR. It sizes
 * MAX_AI_WORKERS once at static initialisation and reads the deployment values anew on each call.
 */
#include "zelpar/env.hpp"

#include "zelpar/deployment.hpp"

#include <thread>

namespace zelpar {

namespace {
// The length test allows exactly the folder, one slash and the file name: 7 + 1 + 12 = 20
// characters for last_goal.md, so a subfolder fails.
constexpr bool in_data_folder(std::string_view path, std::string_view file) {
  return path.size() == std::string_view(ZELPAR_DIR).size() + 1 + file.size() &&
         path.starts_with(ZELPAR_DIR) && path[std::string_view(ZELPAR_DIR).size()] == '/' &&
         path.ends_with(file);
}
static_assert(in_data_folder(SUMMARIES_DB, "codebase_index.sqlite"));
static_assert(in_data_folder(LAST_GOAL_FILE, "last_goal.md"));
static_assert(in_data_folder(LAST_PROPOSAL_FILE, "last_proposal.md"));
static_assert(in_data_folder(PREV_GOAL_CONTEXT_FILE, "prev_goal_context.md"));
}  // namespace

// hardware_concurrency gives 0 when unknown, which yields 10; 16 processors yield 16.
const int MAX_AI_WORKERS = _max_ai_workers(std::thread::hardware_concurrency());

std::string ENCRYPTED_AUTH_KEY() { return get_deployment()->relay_client_key; }
std::string SEALED_BOX_SERVER_PUBLIC_KEY_B64() {
  return get_deployment()->relay_public_key_b64;
}
std::string GA_MEASUREMENT_ID() { return get_deployment()->ga_measurement_id; }

}  // namespace zelpar
