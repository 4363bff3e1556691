#pragma once

// Runs one fuzz input as a file of a table: the input becomes the table's
// data, index or BLOB file, the other two files come from the seed table
// that resembles it most, and the table is then opened and read the way an
// application would: through a session, a directory and cursors, every index
// walked both ways, every value and BLOB read, the header checks run, and
// then verify, repair and a second verify run over the table. An
// engine error is an expected outcome; anything else (a crash, a sanitizer
// report, an exception of another kind, a walk that never ends) is a finding.

#include <cstddef>
#include <cstdint>

namespace koralt::fuzz {

enum class TableFile { Data = 0, Index = 1, Blob = 2 };

int RunTableInput(TableFile file, const std::uint8_t* data, std::size_t size);

}  // namespace koralt::fuzz
