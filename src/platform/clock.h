#pragma once

#include <cstdint>

namespace koralt::platform {

// Wall-clock time broken down in local time, to the millisecond.
struct WallClock {
  int year = 0;
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

WallClock Now();

void SleepMilliseconds(std::uint32_t milliseconds);

// Milliseconds since an arbitrary start, from the system's tick: steady,
// but only as fine as the tick (a few milliseconds), in exchange for a
// reading that costs a few nanoseconds. For elapsed times reported in
// whole milliseconds of work that may be repeated a hundred thousand
// times a second (a prepared statement's executions).
std::int64_t TickMilliseconds();

// Identifier of the calling thread (the kernel's thread id).
std::uint32_t CurrentThreadId();

}  // namespace koralt::platform
