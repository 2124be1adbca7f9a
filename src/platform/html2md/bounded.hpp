// HTML to Markdown that cannot run away. The parser's time grows faster than the page on some
// inputs (thousands of unclosed formatting elements take minutes for 2 MB), and a thread
// cannot be stopped, so the conversion runs in a child process that can be.
//
// What callers may rely on:
//  - convert_bounded(html) gives what convert(*html) gives, or throws ConvertError when the
//    conversion failed, was stopped or could not be started.
//  - The child parses a large page in pieces, one thread for each core up to MAX_PIECES
//    (html2md.hpp), and may use cpu_budget(html->size()) seconds of CPU time on all of them:
//    CPU_SECONDS_BASE plus CPU_SECONDS_PER_MIB for every MiB (five times that in an
//    AddressSanitizer build). That is 30 to 50 times what the benchmark's documentation pages
//    of 2 MB and 5 MiB take in a new child on a quiet machine; a page the parser would take
//    minutes on is still stopped after 3.1 s of CPU time at 2.4 MB.
//    The kernel ends it when the budget is used up, whatever becomes of this process; it is
//    killed when WALL_FACTOR times its budget has passed on the clock, and at once when the
//    awaiting task is cancelled (which then sees Cancelled).
//  - The child is a fork of this process, made on a worker thread (a fork of a large process
//    takes tens of milliseconds): it reads the first page where it already lies, writes the
//    Markdown to a socket, and has no other descriptor open, no signal handler of ours, and a
//    process group of its own (terminal signals do not reach it). It is always reaped. In an
//    AddressSanitizer build, whose allocator cannot be used in the fork of a threaded process,
//    the child is this program started again, and gets its first page over the socket too.
//  - A child whose conversion succeeded is kept for the next one, with its parser's memory
//    still faulted in (a fresh child spends a third of its time faulting in new memory): that
//    one gets its page over the socket and a CPU budget of its own, and the bounds above hold
//    for it alike. One child is kept at a time, for IDLE_SECONDS after its last conversion
//    (it holds the memory this process had when it was forked), and it ends by itself when
//    this process ends; a child that was stopped, failed or was cancelled is never used again.
//  - The waiting is done on the event loop: no worker thread is held while the child runs,
//    however many conversions run. Call it from a task on the loop.
//  - At most MAX_OUTPUT_BYTES of Markdown are read; a larger result fails the conversion.
#pragma once

#include "platform/html2md/html2md.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace platform::html2md {

inline constexpr double CPU_SECONDS_BASE = 0.8;
inline constexpr double CPU_SECONDS_PER_MIB = 1.0;
inline constexpr double WALL_FACTOR = 4.0;
inline constexpr std::size_t MAX_OUTPUT_BYTES = 64 * 1024 * 1024;
inline constexpr double IDLE_SECONDS = 5.0;

// The CPU time in seconds a page of `bytes` bytes may take.
double cpu_budget(std::size_t bytes);

// `*html` as Markdown, converted in a child process with the bounds above.
Async<std::string> convert_bounded(std::shared_ptr<const std::string> html);

// Ends the child kept for the next conversion now, if there is one.
void end_warm_worker();

}  // namespace platform::html2md
