/*
 * Counts file operations of selected kinds in shared atomics and, once armed, makes the chosen one
 * fail with EIO, optionally followed by every later one.
 */
#include "platform/fault_injection.h"

#include <atomic>
#include <cerrno>

#include "platform/os_error.h"

namespace koralt::platform {
namespace {

std::atomic<bool> armed{false};
std::atomic<std::uint64_t> target{0};
std::atomic<std::uint64_t> counted{0};
std::atomic<std::uint8_t> mask{0};
std::atomic<bool> sticky_failure{false};
std::atomic<bool> fired{false};
std::atomic<void (*)()> fault_action{nullptr};

}  // namespace

void ArmFault(std::uint64_t nth, std::uint8_t ops, bool sticky) {
  // Disarmed while the counters are reset and armed only afterwards; an nth of 0 leaves it off.
  armed.store(false);
  counted.store(0);
  fired.store(false);
  target.store(nth);
  mask.store(ops);
  sticky_failure.store(sticky);
  armed.store(nth != 0);
}

void DisarmFault() { armed.store(false); }

std::uint64_t FaultOpsCounted() { return counted.load(); }

bool FaultFired() { return fired.load(); }

void SetFaultAction(void (*action)()) { fault_action.store(action); }

bool InjectFault(FaultOp op) {
  if (!armed.load(std::memory_order_relaxed)) return false;
  if ((mask.load() & static_cast<std::uint8_t>(op)) == 0) return false;
  // Each counted operation gets its own number, even across threads. With nth 3 and sticky set,
  // operations 1 and 2 pass and operation 3 onward fails.
  const std::uint64_t number = counted.fetch_add(1) + 1;
  const std::uint64_t nth = target.load();
  if (number != nth && !(sticky_failure.load() && number > nth)) return false;
  fired.store(true);
  if (void (*action)() = fault_action.load(); action != nullptr) action();
  errno = EIO;
  SetLastOSError(EIO);
  return true;
}

}  // namespace koralt::platform
