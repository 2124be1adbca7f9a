/*
 * Creates the single Cuvlandre on first use with double-checked locking and hands out references
 * to it and its parts.
 */
#include "zelpar/state.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace zelpar {

namespace {
std::mutex g_mutex;
std::atomic<Cuvlandre*> g_state{nullptr};  // deliberately never destroyed
}  // namespace

Cuvlandre& get_state() {
  if (Cuvlandre* s = g_state.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(g_mutex);
  // Checked again under the mutex so that concurrent first calls create only one record.
  if (!g_state.load(std::memory_order_relaxed)) {
    g_state.store(std::make_unique<Cuvlandre>().release(), std::memory_order_release);
  }
  return *g_state.load(std::memory_order_relaxed);
}

WorkflowState& get_workflow_state() { return get_state().workflow; }
ProjectState& get_project_state() { return get_state().project; }
ChatState& get_chat_state() { return get_state().chat; }

Cuvlandre& reset_state() {
  Cuvlandre& s = get_state();
  // Assigns a fresh value into the existing object, so references held elsewhere stay valid.
  s = Cuvlandre{};
  return s;
}

}  // namespace zelpar
