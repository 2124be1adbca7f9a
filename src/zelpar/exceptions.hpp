// The program's errors. Every error can name the error it replaces (`cause`, "raised from")
// and the error being handled when it was raised (`context`); find_in_chain walks both.
#pragma once

#include "platform/runtime/runtime.hpp"

#include <exception>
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

class ZelparError : public LinkedError {
 public:
  using LinkedError::LinkedError;
};

}  // namespace zelpar
