/*
 * Keeps the last OS error per thread and maps errno values onto engine error codes. FailWith
 * records and maps in one call for functions that return negated codes.
 */
#include "platform/os_error.h"

#include <cerrno>

#include "platform/error_codes.h"

namespace koralt::platform {
namespace {
// Each thread starts at 0 and sees only its own failures.
thread_local int t_last_error = 0;
}

int LastOSError() { return t_last_error; }

void SetLastOSError(int error) { t_last_error = error; }

std::uint16_t FailWith(int error) {
  t_last_error = error;
  return OSErrorToCode(error);
}

std::uint16_t OSErrorToCode(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return KORALT_OSENOENT;
    case EMFILE:
    case ENFILE:
      return KORALT_OSEMFILE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EAGAIN:  // a conflicting byte-range or whole-file lock
      return KORALT_OSEACCES;
    case EBADF:
      return KORALT_OSEBADF;
    case ENOMEM:
      return KORALT_OSENOMEM;
    case ENODEV:
    case ENXIO:
      return KORALT_OSENODEV;
    case EXDEV:
      return KORALT_OSENOTSAM;
    // Any errno not listed, e.g. EEXIST or ENOSPC, becomes KORALT_OSUNKNOWN; the exact value stays
    // readable through LastOSError.
    default:
      return KORALT_OSUNKNOWN;
  }
}

}  // namespace koralt::platform
