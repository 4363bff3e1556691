#pragma once

#include <cstdint>

namespace koralt::platform {

// The platform layer records the errno of its last failed call per thread,
// the way the engine expects an operating system's "last error" to behave:
// later successful calls and unrelated library calls do not disturb it.
int LastOSError();
void SetLastOSError(int error);

// Records `error` as the last error and returns the engine code it maps to.
std::uint16_t FailWith(int error);

// Maps an errno value to the engine's error code for it.
std::uint16_t OSErrorToCode(int error);

}  // namespace koralt::platform
