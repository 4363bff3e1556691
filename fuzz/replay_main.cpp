// Replays fuzz inputs without libFuzzer, so that the regular sanitizer build
// runs the seed corpora and the inputs that once found faults as tests:
//
//   fuzz_replay data|index|blob|sql FILE_OR_DIRECTORY...

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "statement_input.h"
#include "table_input.h"

namespace {

namespace fs = std::filesystem;

// `kind` is empty for SQL statements.
int Replay(std::optional<koralt::fuzz::TableFile> kind, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("replaying %s\n", file.string().c_str());
  std::fflush(stdout);
  if (!kind) return koralt::fuzz::RunStatementInput(bytes.data(), bytes.size());
  return koralt::fuzz::RunTableInput(*kind, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay data|index|blob|sql FILE_OR_DIRECTORY...\n");
    return 2;
  }
  const std::string which = argv[1];
  std::optional<koralt::fuzz::TableFile> kind;
  if (which == "sql") {
    // Statements: no table file kind.
  } else if (which == "data") {
    kind = koralt::fuzz::TableFile::Data;
  } else if (which == "index") {
    kind = koralt::fuzz::TableFile::Index;
  } else if (which == "blob") {
    kind = koralt::fuzz::TableFile::Blob;
  } else {
    std::fprintf(stderr, "fuzz_replay: unknown file kind '%s'\n", which.c_str());
    return 2;
  }
  int replayed = 0;
  for (int i = 2; i < argc; ++i) {
    fs::path path(argv[i]);
    std::vector<fs::path> files;
    if (fs::is_directory(path)) {
      for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(path);
    }
    for (const fs::path& file : files) {
      Replay(kind, file);
      ++replayed;
    }
  }
  std::printf("%d inputs replayed without a finding\n", replayed);
  return 0;
}
