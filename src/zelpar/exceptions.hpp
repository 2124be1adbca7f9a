// The program's errors. Every error can name the error it replaces (`cause`, "raised from")
// and the error being handled when it was raised (`context`); find_in_chain walks both.
//
// What callers may rely on:
//  - Every named error below derives from ZelparError (the program's own error family), which
//    derives from LinkedError and so from std::runtime_error. Each is made from one message
//    text (empty by default) plus the optional links.
//  - Cancellation (zelpar::Cancelled) is not a std::exception and not part of the family.
//  - The chain walkers visit the root first, then breadth-first, causes before contexts; each
//    error is visited once (links that loop back are not followed again).
//  - Errors that belong to another module (GoalValidationError,
//    UnconfiguredMCPServerError, MCPServerError, the insufficient-balance error) are declared
//    there.
#pragma once

#include "platform/runtime/runtime.hpp"

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace zelpar {

using platform::Cancelled;
template <class T = void>
using Async = platform::Async<T>;

class LinkedError : public std::runtime_error {
 public:
  explicit LinkedError(const std::string& message, std::exception_ptr cause = nullptr,
                       std::exception_ptr context = nullptr)
      : std::runtime_error(message), cause(std::move(cause)), context(std::move(context)) {}
  std::exception_ptr cause;
  std::exception_ptr context;
};

// A general failure of the program.
class ZelparError : public LinkedError {
 public:
  using LinkedError::LinkedError;
  ZelparError() : LinkedError(std::string()) {}
};

#define ZELPAR_DECLARE_ERROR(Name)            \
  class Name : public ZelparError {           \
   public:                                    \
    using ZelparError::ZelparError;           \
    Name() : ZelparError(std::string()) {}    \
  }

// Ends the chat loop (raised by the launch-goal tool to hand over to a goal run).
ZELPAR_DECLARE_ERROR(ZelparAbortChat);
// A model relay ran out of time ("Gemini proxy timed out after 30s").
ZELPAR_DECLARE_ERROR(ZelparTimeoutError);
// A model kept answering without calling a tool.
ZELPAR_DECLARE_ERROR(ZelparInvalidResponseError);
// The limit of identical consecutive tool calls was reached.
ZELPAR_DECLARE_ERROR(ZelparToolCallRepeatError);
// A model repeatedly sent bad final answers.
ZELPAR_DECLARE_ERROR(ZelparMarquelinError);

#undef ZELPAR_DECLARE_ERROR

// ---- walking linked errors ----------------------------------------------------------------

// Calls `visit` with the root and every error reachable through `cause` and `context` links
// of LinkedError, breadth-first; stops early when `visit` returns true. Null is not visited.
void for_each_in_chain(std::exception_ptr root,
                       const std::function<bool(const std::exception_ptr&)>& visit);

// The first error of type E (or derived from it) in the chain, root included, or null. The
// pointer stays valid while `root` (which owns the whole chain) is alive.
template <class E>
const E* find_in_chain(std::exception_ptr root) {
  const E* found = nullptr;
  for_each_in_chain(std::move(root), [&found](const std::exception_ptr& p) {
    try {
      std::rethrow_exception(p);
    } catch (const E& e) {
      found = &e;
      return true;
    } catch (...) {
    }
    return false;
  });
  return found;
}

// The error's type name and message, "ZelparError: message" (a message-less error shows the
// type alone); Cancelled shows as "Cancelled" with its reason.
std::string describe_error(const std::exception_ptr& error);

// The message of `error` alone (what() of a std::exception), or "" for null and for anything
// else.
std::string error_message(const std::exception_ptr& error);

// A traceback text for the log: the oldest error of the chain first, each later one introduced
// as Python does ("The above exception was the direct cause of the following exception:" for
// a cause, "During handling of the above exception, another exception occurred:" for a
// context, which is shown only when there is no cause).
std::string format_traceback(std::exception_ptr error);

}  // namespace zelpar
