#pragma once

// Failure injection for tests: makes the n-th write, flush or truncation of
// an operating-system file fail with EIO, as a failing disk would, so that
// tests can walk a failure through every step of a change. Off unless a
// test arms it; when off, each file operation pays one relaxed atomic load.

#include <cstdint>

namespace koralt::platform {

enum class FaultOp : std::uint8_t { Write = 1, Flush = 2, Truncate = 4 };

// Counts the operations of the kinds in `ops` (a mask of FaultOp) from now
// on and fails the one numbered `nth` (from 1); with `sticky`, every later
// one of those kinds fails too (a disk that has gone away). `nth` 0 disarms.
void ArmFault(std::uint64_t nth, std::uint8_t ops = 7, bool sticky = false);
void DisarmFault();
// The operations of the armed kinds counted since ArmFault (a test first
// counts a change's operations with an `nth` it never reaches).
std::uint64_t FaultOpsCounted();
// Whether any injected failure has happened since ArmFault.
bool FaultFired();

// Called when an armed failure fires, before the operation fails (a crash
// test passes one that kills the process there); null for none.
void SetFaultAction(void (*action)());

// Called by the file layer before the operation; true when it must fail
// (errno and the thread's last OS error are then EIO).
bool InjectFault(FaultOp op);

}  // namespace koralt::platform
