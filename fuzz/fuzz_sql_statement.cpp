// Fuzz target: the input is the text of an SQL statement.

#include <cstddef>
#include <cstdint>

#include "statement_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return koralt::fuzz::RunStatementInput(data, size);
}
