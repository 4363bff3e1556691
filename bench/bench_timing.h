#pragma once

// Timing and SQLite helpers shared by the programs that put the engine
// beside SQLite. Processor time is reported beside wall time because the
// figures are often taken on a machine busy with other work.

#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <cstdio>

namespace koralt::bench {

using Clock = std::chrono::steady_clock;

inline double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Span {
  double Cpu = 0;
  double Wall = 0;
};

struct Stopwatch {
  Clock::time_point Wall = Clock::now();
  double Cpu = CpuSeconds();
};

inline Span Since(const Stopwatch& start) {
  return {CpuSeconds() - start.Cpu, std::chrono::duration<double>(Clock::now() - start.Wall).count()};
}

template <typename Fn>
Span Time(Fn&& fn) {
  Stopwatch start;
  fn();
  return Since(start);
}

// Runs SQL on SQLite; a failure is printed, since a benchmark goes on.
inline void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::printf("sqlite: %s\n", error);
    sqlite3_free(error);
  }
}

}  // namespace koralt::bench
