// sql_fuzz ITERATIONS [SEED] [DIR]: random and mutated SQL statements
// through the statement parser; with DIR (an empty directory, made when
// missing) the SELECTs among them also run on a small database made there.
// Prints what did not hold and exits 1 then.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "sql_fuzz/execute_fuzz.h"
#include "sql_fuzz/statement_fuzz.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sql_fuzz ITERATIONS [SEED] [DIR]\n");
    return 2;
  }
  const auto iterations = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  const auto seed = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1u;
  const auto report = koralt::sql::fuzz::RunStatementFuzz(seed, iterations);
  std::printf("statements %zu, prepared %zu, problems %zu\n", report.Texts, report.Prepared, report.Problems.size());
  for (const std::string& problem : report.Problems) std::printf("  %s\n", problem.c_str());
  bool failed = !report.Problems.empty();
  if (argc > 3) {
    std::filesystem::create_directories(argv[3]);
    const auto run = koralt::sql::fuzz::RunExecuteFuzz(seed, iterations, argv[3]);
    std::printf("executed %zu SELECTs of %zu prepared statements, %zu rows read, problems %zu\n", run.Executed,
                run.Prepared, run.Rows, run.Problems.size());
    for (const std::string& problem : run.Problems) std::printf("  %s\n", problem.c_str());
    failed = failed || !run.Problems.empty();
  }
  return failed ? 1 : 0;
}
