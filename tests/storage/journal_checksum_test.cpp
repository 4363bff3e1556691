#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "storage/files/table_journal.h"

namespace koralt {
namespace {

// Journals written before stay readable: the checksum is zlib's CRC-32 for
// every length, aligned or not, short or long, and from any running value.
TEST(JournalChecksum, IsZlibsCrc32ForEveryLengthAndStart) {
  std::vector<std::uint8_t> bytes(5000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7 + (i >> 8));
  for (const std::uint32_t start : {0U, 0x12345678U, 0xFFFFFFFFU}) {
    for (std::size_t offset : {0U, 3U}) {
      for (std::size_t count = 0; count < 700; ++count) {
        const auto zlib = static_cast<std::uint32_t>(::crc32(start, bytes.data() + offset, static_cast<uInt>(count)));
        ASSERT_EQ(JournalChecksum(bytes.data() + offset, count, start), zlib) << count << " " << offset;
      }
      // Longer ones, which vector routines take in wide steps: every
      // remainder after those steps, up to the whole buffer.
      for (std::size_t count = 700; count <= bytes.size() - offset; count += count < 1100 ? 1 : 97) {
        const auto zlib = static_cast<std::uint32_t>(::crc32(start, bytes.data() + offset, static_cast<uInt>(count)));
        ASSERT_EQ(JournalChecksum(bytes.data() + offset, count, start), zlib) << count << " " << offset;
      }
      const std::size_t count = bytes.size() - offset;
      EXPECT_EQ(JournalChecksum(bytes.data() + offset, count, start),
                static_cast<std::uint32_t>(::crc32(start, bytes.data() + offset, static_cast<uInt>(count))));
    }
  }
}

}  // namespace
}  // namespace koralt
