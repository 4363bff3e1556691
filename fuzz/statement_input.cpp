/*
 * Feeds each fuzz input, as statement text, to one execute fuzzer that is built on the first call
 * over a database directory named after the process id. It aborts with a FINDING line on stderr as
 * soon as a run reports any problem.
 */
#include "statement_input.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "sql_fuzz/execute_fuzz.h"

namespace koralt::fuzz {
namespace {

namespace fs = std::filesystem;

// The database lives as long as the process; its directory goes at exit.
struct TStatementDatabase {
  TStatementDatabase() {
    directory = fs::temp_directory_path() / ("koralt-fuzz-sql-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    fuzzer = std::make_unique<sql::fuzz::TExecuteFuzzer>(directory.string() + "/", 1213);
  }
  ~TStatementDatabase() {
    // The fuzzer is destroyed before its directory is removed. The error_code form of remove_all
    // reports a failure through ec instead of throwing out of a destructor that runs at process
    // exit.
    fuzzer.reset();
    std::error_code ec;
    fs::remove_all(directory, ec);
  }
  fs::path directory;
  std::unique_ptr<sql::fuzz::TExecuteFuzzer> fuzzer;
};

}  // namespace

int RunStatementInput(const std::uint8_t* data, std::size_t size) {
  static TStatementDatabase database;
  sql::fuzz::TExecuteFuzzReport report;
  database.fuzzer->Run(std::string(reinterpret_cast<const char*>(data), size), report, 1000);
  if (!report.Problems.empty()) {
    std::fprintf(stderr, "FINDING: %s\n", report.Problems.front().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return 0;
}

}  // namespace koralt::fuzz
