/*
 * Tests the error family and its chain helpers. The named errors all derive from ZelparError,
 * itself a std::runtime_error, while Cancelled sits outside std::exception. Chains linked by cause
 * and context are walked breadth-first, with a cycle visited once. find_in_chain returns the first
 * match, format_traceback lists the oldest error first, and log_exception writes the message
 * followed by the traceback. Errors are wrapped in exception_ptr by make, and set_cause changes a
 * stored error in place to build a cycle.
 */
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

using namespace zelpar;

namespace {

template <class E>
std::exception_ptr make(E e) {
  // Keeps the dynamic type of the error, so chain walks and find_in_chain see the named type.
  return std::make_exception_ptr(std::move(e));
}

// Sets a link on an error already inside an exception_ptr (to build cycles).
void set_cause(const std::exception_ptr& p, std::exception_ptr cause) {
  // Rethrowing and catching by reference reaches the object the pointer holds, so the new link
  // changes the stored error itself; an error that is not a LinkedError escapes.
  try {
    std::rethrow_exception(p);
  } catch (LinkedError& e) {
    e.cause = std::move(cause);
  }
}

std::vector<std::string> walk(const std::exception_ptr& root) {
  std::vector<std::string> seen;
  for_each_in_chain(root, [&seen](const std::exception_ptr& p) {
    seen.push_back(describe_error(p));
    // Returning false lets the walk go on, so every error in the chain is recorded.
    return false;
  });
  return seen;
}

}  // namespace

TEST(Errors, NamedErrorsBelongToTheFamily) {
  static_assert(std::is_base_of_v<ZelparError, ZelparAbortChat>);
  static_assert(std::is_base_of_v<ZelparError, ZelparTimeoutError>);
  static_assert(std::is_base_of_v<ZelparError, ZelparInvalidResponseError>);
  static_assert(std::is_base_of_v<ZelparError, ZelparToolCallRepeatError>);
  static_assert(std::is_base_of_v<ZelparError, ZelparMarquelinError>);
  static_assert(std::is_base_of_v<std::runtime_error, ZelparError>);
  static_assert(!std::is_base_of_v<std::exception, Cancelled>);
  // A default ZelparAbortChat has an empty message; the second constructor argument is the cause,
  // and the context stays unset.
  EXPECT_STREQ(ZelparAbortChat().what(), "");
  ZelparTimeoutError t("Gemini proxy timed out after 30s", make(std::runtime_error("slow")));
  EXPECT_STREQ(t.what(), "Gemini proxy timed out after 30s");
  EXPECT_TRUE(t.cause);
  EXPECT_FALSE(t.context);
}

// Breadth-first from the root, causes before contexts.
TEST(Errors, WalkOrderAndFind) {
  auto c = make(std::runtime_error("C"));
  auto a = make(ZelparError("A", c));
  auto b = make(ZelparTimeoutError("B"));
  // root has cause a and context b, and a has cause c. The walk goes level by level, with a cause
  // before a context: root, a, b, then c.
  auto root = make(ZelparInvalidResponseError("root", a, b));
  EXPECT_EQ(walk(root), (std::vector<std::string>{"zelpar::ZelparInvalidResponseError: root",
                                                  "zelpar::ZelparError: A",
                                                  "zelpar::ZelparTimeoutError: B",
                                                  "std::runtime_error: C"}));
  ASSERT_NE(find_in_chain<ZelparTimeoutError>(root), nullptr);
  EXPECT_STREQ(find_in_chain<ZelparTimeoutError>(root)->what(), "B");
  EXPECT_STREQ(find_in_chain<ZelparError>(root)->what(), "root");  // the root itself counts
  EXPECT_STREQ(find_in_chain<std::runtime_error>(c)->what(), "C");
  EXPECT_EQ(find_in_chain<std::logic_error>(root), nullptr);
  // A null root finds nothing.
  EXPECT_EQ(find_in_chain<ZelparError>(nullptr), nullptr);

  auto stop = make(ZelparError("stopped", make(Cancelled{"user"})));
  ASSERT_NE(find_in_chain<Cancelled>(stop), nullptr);
  EXPECT_EQ(find_in_chain<Cancelled>(stop)->reason, "user");
}

TEST(Errors, CyclesAreVisitedOnce) {
  auto a = make(ZelparError("a"));
  auto b = make(ZelparError("b", a));
  // a and b now link to each other, yet the walk gives two entries and the traceback still ends.
  set_cause(a, b);
  EXPECT_EQ(walk(a).size(), 2u);
  EXPECT_EQ(find_in_chain<std::logic_error>(a), nullptr);
  EXPECT_NE(format_traceback(a).find("ZelparError: b"), std::string::npos);
  // The exception_ptrs refer to each other, so the link is cleared to let them be freed.
  set_cause(a, nullptr);  // break the reference cycle
}

TEST(Errors, TracebackOldestFirst) {
  const std::string cause_sep =
      "\n\nThe above exception was the direct cause of the following exception:\n\n";
  const std::string context_sep =
      "\n\nDuring handling of the above exception, another exception occurred:\n\n";
  auto inner = make(std::runtime_error("inner"));
  EXPECT_EQ(format_traceback(make(ZelparError("outer", inner))),
            "std::runtime_error: inner" + cause_sep + "zelpar::ZelparError: outer");
  // Passed as the third argument, the same error becomes a context, which gives the other
  // separator.
  EXPECT_EQ(format_traceback(make(ZelparError("outer", nullptr, inner))),
            "std::runtime_error: inner" + context_sep + "zelpar::ZelparError: outer");
  // With both links the cause is shown, as "raise … from" does.
  auto both = make(ZelparError("top", make(ZelparError("mid", inner)), make(std::logic_error("ctx"))));
  // The logic_error context "ctx" does not appear, because the cause is shown instead.
  EXPECT_EQ(format_traceback(both), "std::runtime_error: inner" + cause_sep +
                                        "zelpar::ZelparError: mid" + cause_sep +
                                        "zelpar::ZelparError: top");
  EXPECT_EQ(describe_error(make(ZelparAbortChat())), "zelpar::ZelparAbortChat");
  EXPECT_EQ(describe_error(make(Cancelled{"user"})), "platform::Cancelled: user");
}

TEST(Errors, LogExceptionWritesMessageAndTraceback) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("capture", sink);
  logger.set_pattern("%l|%v");
  try {
    throw ZelparError("boom", make(std::runtime_error("root cause")));
  } catch (const std::exception&) {
    log_exception(logger, "Goal failed");
  }
  const std::string text = out.str();
  // rfind(text, 0) == 0 tests for a prefix: the message line comes first, then the oldest error.
  EXPECT_EQ(text.rfind("error|Goal failed\nstd::runtime_error: root cause", 0), 0u) << text;
  EXPECT_NE(text.find("zelpar::ZelparError: boom"), std::string::npos) << text;
}
