/*
 * Reads the wall clock in local time, sleeps, reads a cheap monotonic millisecond tick, and
 * returns the kernel's thread id, all through POSIX and Linux calls.
 */
#include "platform/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <time.h>
#include <thread>

namespace koralt::platform {

WallClock Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto since_epoch = now.time_since_epoch();
  // Whole seconds go to localtime_r, and the milliseconds come from the same reading, so both
  // parts describe one instant.
  std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
  std::tm local{};
  localtime_r(&seconds, &local);
  WallClock clock;
  clock.year = local.tm_year + 1900;
  clock.month = local.tm_mon + 1;
  clock.day = local.tm_mday;
  clock.hour = local.tm_hour;
  clock.minute = local.tm_min;
  clock.second = local.tm_sec;
  clock.millisecond = static_cast<int>(duration_cast<milliseconds>(since_epoch).count() % 1000);
  return clock;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::int64_t TickMilliseconds() {
  timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
  // Uses the coarse clock where the platform defines it and the precise one otherwise.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

}  // namespace koralt::platform
