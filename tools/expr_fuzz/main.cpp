// expr_fuzz ITERATIONS [SEED]: random and mutated expressions through the
// whole expression language; prints what did not hold and exits 1 then.

#include <cstdio>
#include <cstdlib>

#include "expr_fuzz/fuzz_driver.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: expr_fuzz ITERATIONS [SEED]\n");
    return 2;
  }
  const auto iterations = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  const auto seed = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1u;
  const koralt::sql::fuzz::TFuzzReport report = koralt::sql::fuzz::RunExpressionFuzz(seed, iterations);
  std::printf("texts %zu, parsed %zu, checked %zu, problems %zu\n", report.Texts, report.Parsed, report.Checked,
              report.Problems.size());
  for (const std::string& problem : report.Problems) std::printf("  %s\n", problem.c_str());
  return report.Problems.empty() ? 0 : 1;
}
