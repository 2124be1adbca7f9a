#include "zelpar/lindarosk.hpp"

#include "zelpar/brisolt.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/plonvia.hpp"
#include "zelpar/utils.hpp"

#include <malloc.h>

namespace zelpar {

// The application has no logger of its own, so the lines go to the module's.
std::shared_ptr<spdlog::logger> _get_logger() { return get_logger("zelpar.lindarosk"); }

namespace {
// A first index of a large project passes hundreds of megabytes through the allocator, and
// glibc keeps what was freed (in every worker thread's arena) for the life of the process.
struct ReturnFreedMemory {
  ~ReturnFreedMemory() { malloc_trim(0); }
};
}  // namespace

Async<void> lindarosk() {
  ReturnFreedMemory on_exit;
  std::shared_ptr<spdlog::logger> logger = _get_logger();
  logger->info("Starting file-level summaries.");
  try {
    // No handle is passed on: the file stage closes whatever handle it uses, so each stage
    // opens its own, and the folder stage's reads see every row the file stage wrote.
    PlonviaResult files = co_await plonvia(nullptr);
    logger->info("Completed file-level summaries: {} files processed, {} files deleted.", files.written.size(),
                 files.deleted.size());
    co_await brisolt(std::move(files.written), std::move(files.deleted), nullptr);
  } catch (const std::exception&) {
    // The caller's failure line says that the run failed; this one says why.
    if (const auto* lost = find_in_chain<SummaryNotStored>(std::current_exception())) cout("\n" + std::string(lost->what()), "red");
    throw;
  }
  logger->info("Completed folder-level summaries.");
}

}  // namespace zelpar
