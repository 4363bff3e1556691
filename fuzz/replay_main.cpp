// Replays fuzz inputs without libFuzzer, so that the regular sanitizer build
// runs the seed corpora and the inputs that once found faults as tests:
//
//   fuzz_replay [--mutants N] data|index|blob|sql FILE_OR_DIRECTORY...
//
// With --mutants, each file is also replayed as N damaged copies made with
// fixed seeds: a few bytes overwritten, most in the headers and
// descriptors, with random bytes or with the counts and offsets a damaged
// header is likely to claim (0, -1, 2^31 - 1, a large page number).

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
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

// Damaged copies of `bytes`, the same for the same file and count.
std::vector<std::vector<std::uint8_t>> Mutants(const std::vector<std::uint8_t>& bytes, const std::string& name,
                                               int count) {
  std::vector<std::vector<std::uint8_t>> mutants;
  if (bytes.empty()) return mutants;
  std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>{}(name) & 0xFFFFFFFFu));
  const std::uint32_t patterns[] = {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x77359400u, 0x10000u};
  for (int m = 0; m < count; ++m) {
    std::vector<std::uint8_t> copy = bytes;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::size_t span = random() % 4 != 0 ? std::min<std::size_t>(copy.size(), 4096) : copy.size();
      std::size_t at = random() % span;
      if (random() % 2 == 0) {
        copy[at] = static_cast<std::uint8_t>(random());
      } else {
        std::uint32_t value = patterns[random() % std::size(patterns)];
        for (int b = 0; b < 4 && at + static_cast<std::size_t>(b) < copy.size(); ++b) {
          copy[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(value >> (8 * b));
        }
      }
    }
    mutants.push_back(std::move(copy));
  }
  return mutants;
}

}  // namespace

int main(int argc, char** argv) {
  int mutants = 0;
  if (argc >= 3 && std::string(argv[1]) == "--mutants") {
    mutants = std::max(0, std::atoi(argv[2]));
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay [--mutants N] data|index|blob|sql FILE_OR_DIRECTORY...\n");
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
      if (mutants == 0) {
        Replay(kind, file);
        ++replayed;
        continue;
      }
      std::ifstream in(file, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      int n = 0;
      for (auto& mutant : Mutants(bytes, file.filename().string(), mutants)) {
        std::printf("replaying %s, damaged copy %d\n", file.string().c_str(), ++n);
        std::fflush(stdout);
        if (kind) {
          koralt::fuzz::RunTableInput(*kind, mutant.data(), mutant.size());
        } else {
          koralt::fuzz::RunStatementInput(mutant.data(), mutant.size());
        }
        ++replayed;
      }
    }
  }
  std::printf("%d inputs replayed without a finding\n", replayed);
  return 0;
}
