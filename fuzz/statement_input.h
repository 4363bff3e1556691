#pragma once

// Runs one fuzz input as an SQL statement against a small database made
// once per process in a fresh temporary directory (the tables of
// tools/sql_fuzz/execute_fuzz.h): it is prepared and, when it is a SELECT,
// opened, executed twice with its rows read, and closed. An engine error is
// an expected outcome; an exception of another kind, a result file, cursor
// or expression node left behind, or a statement that takes over 10 s is a
// finding.

#include <cstddef>
#include <cstdint>

namespace koralt::fuzz {

int RunStatementInput(const std::uint8_t* data, std::size_t size);

}  // namespace koralt::fuzz
