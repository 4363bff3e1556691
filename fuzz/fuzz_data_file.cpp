// Fuzz target: the input is the data file of a table.

#include <cstddef>
#include <cstdint>

#include "table_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return koralt::fuzz::RunTableInput(koralt::fuzz::TableFile::Data, data, size);
}
