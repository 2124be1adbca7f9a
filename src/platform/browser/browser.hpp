// Opens an address in the user's default browser: the program named by BROWSER when that is
// set (a program name looked up on PATH, or a path), otherwise xdg-open. The program gets
// the address as its one argument, never through a shell, with our environment, in a process
// group of its own and its standard streams on /dev/null.
#pragma once

#include <string>

namespace platform::browser {

// How long open() watches the program for an early failure.
inline constexpr double LAUNCH_GRACE_SECONDS = 0.5;

// True when the program started and did not fail (exit non-zero or die by a signal) within
// LAUNCH_GRACE_SECONDS; false when there is none to start or it failed. Never waits for the
// browser to close. Blocks for up to the grace: call it off the event loop.
bool open(const std::string& url);

// The program open() would start: BROWSER when it is set and not empty, else "xdg-open".
std::string opener();

}  // namespace platform::browser
