/*
 * Turns std::exception_ptr values into walks and texts. Each helper rethrows the pointer to learn
 * what it holds. for_each_in_chain goes breadth-first over the cause and context links of
 * LinkedError and records each object it has seen, so a link that loops back ends the walk.
 * describe_error joins the demangled type name with the message. format_traceback follows one link
 * per error (cause, else context) back to the oldest error and prints forward from there.
 */
#include "zelpar/exceptions.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <typeinfo>
#include <vector>

namespace zelpar {

namespace {

// Rethrowing is the only portable way to test the dynamic type; the returned address is that of
// the caught object, which callers use only while p keeps it alive.
const LinkedError* _as_linked(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const LinkedError& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
}

std::string _type_name(const std::exception_ptr& p) {
  // __cxa_exception_type is a libstdc++ extension on exception_ptr. __cxa_demangle allocates with
  // malloc, hence std::free as deleter; on any nonzero status the raw mangled name is shown
  // instead.
  const std::type_info* type = p.__cxa_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

bool _seen(const std::vector<std::exception_ptr>& seen, const std::exception_ptr& p) {
  // exception_ptr equality compares the referenced object, so two copies of one error count as the
  // same.
  for (const auto& s : seen)
    if (s == p) return true;
  return false;
}

}  // namespace

void for_each_in_chain(std::exception_ptr root,
                       const std::function<bool(const std::exception_ptr&)>& visit) {
  std::deque<std::exception_ptr> queue{std::move(root)};
  std::vector<std::exception_ptr> seen;  // identity of the exception objects
  while (!queue.empty()) {
    std::exception_ptr cur = std::move(queue.front());
    queue.pop_front();
    // Null links are dropped here, and an object already visited is skipped, so a context pointing
    // back at the root cannot loop.
    if (!cur || _seen(seen, cur)) continue;
    seen.push_back(cur);
    if (visit(cur)) return;
    if (const LinkedError* linked = _as_linked(cur)) {
      // Cause is queued before context. Example: root A with cause B and context C, where B has
      // cause D, is visited as A, B, C, D.
      if (linked->cause) queue.push_back(linked->cause);
      if (linked->context) queue.push_back(linked->context);
    }
  }
}

std::string describe_error(const std::exception_ptr& error) {
  if (!error) return "None";
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const Cancelled& c) {
    message = c.reason;
  } catch (...) {
  }
  std::string text = _type_name(error);
  // Example: ZelparTimeoutError("late") gives "zelpar::ZelparTimeoutError: late"; an empty message
  // leaves the demangled type alone.
  if (!message.empty()) text += ": " + message;
  return text;
}

std::string error_message(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

std::string format_traceback(std::exception_ptr error) {
  // Follow the link Python would print (the cause, else the context) back to the oldest
  // error, then print from there forward.
  struct Step {
    std::exception_ptr error;
    bool by_cause;  // how the next (newer) error links to this one
  };
  std::vector<Step> steps;
  std::vector<std::exception_ptr> seen;
  // The root's flag is never read, because nothing newer is printed after it.
  bool by_cause = false;
  for (std::exception_ptr cur = std::move(error); cur && !_seen(seen, cur);) {
    seen.push_back(cur);
    steps.push_back({cur, by_cause});
    const LinkedError* linked = _as_linked(cur);
    if (linked == nullptr) break;
    // Each step stores how the newer error reached it. Example: A raised from B gives [A(false),
    // B(true)], printed as B, the direct-cause line, then A.
    by_cause = linked->cause != nullptr;
    cur = by_cause ? linked->cause : linked->context;
  }
  std::string text;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    text += describe_error(it->error);
    if (std::next(it) != steps.rend()) {
      text += it->by_cause
                  ? "\n\nThe above exception was the direct cause of the following exception:\n\n"
                  : "\n\nDuring handling of the above exception, another exception occurred:\n\n";
    }
  }
  return text;
}

}  // namespace zelpar
