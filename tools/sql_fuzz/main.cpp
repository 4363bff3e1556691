// sql_fuzz ITERATIONS [SEED]: random and mutated SQL statements through the
// statement parser; prints what did not hold and exits 1 then.

#include <cstdio>
#include <cstdlib>

#include "sql_fuzz/statement_fuzz.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sql_fuzz ITERATIONS [SEED]\n");
    return 2;
  }
  const auto iterations = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  const auto seed = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1u;
  const auto report = koralt::sql::fuzz::RunStatementFuzz(seed, iterations);
  std::printf("statements %zu, prepared %zu, problems %zu\n", report.Texts, report.Prepared, report.Problems.size());
  for (const std::string& problem : report.Problems) std::printf("  %s\n", problem.c_str());
  return report.Problems.empty() ? 0 : 1;
}
