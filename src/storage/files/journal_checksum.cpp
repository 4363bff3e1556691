#include <libdeflate.h>

#include <cstddef>
#include <cstdint>

#include "storage/files/table_journal.h"

namespace koralt {

// The same checksum as zlib's crc32, so journals stay readable by every
// build. A commit saves hundreds of records of a hundred bytes or so and
// index pages of a few kilobytes: libdeflate's routine costs little to set
// up per call and folds with carry-less multiplication where the processor
// has it, several times zlib's speed at these sizes.
std::uint32_t JournalChecksum(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc) {
  return libdeflate_crc32(crc, bytes, count);
}

}  // namespace koralt
