#pragma once

// `koralt import-quatrains`: a UTF-8 text of quatrains (blank-line
// separated, one verse line per text line) into the table "lyrics".
//
// Persian text reaches Windows-1256 through a normalisation: Farsi yeh
// (U+06CC) becomes the code page's yeh 0xED, keheh (U+06A9) 0x98, the
// zero-width non-joiner (U+200C) 0x9D; harakat (U+064B to U+0652, U+0670)
// and the combining hamza above (U+0654) are dropped; Persian and
// Arabic-Indic digits become the digits 0 to 9, the only digits the code
// page has. Any other character without a code is an error that names its
// line and column, and nothing is loaded.

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/data_engine.h"

namespace koralt::tool {

class ImportError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TQuatrainNormalisation {
  std::uint32_t FarsiYeh = 0;
  std::uint32_t Keheh = 0;
  std::uint32_t ZeroWidthNonJoiner = 0;
  std::uint32_t Harakat = 0;
  std::uint32_t HamzaAbove = 0;
  std::uint32_t Digits = 0;
};

struct TQuatrainText {
  // cp1256, verse lines joined by CR LF.
  std::vector<std::string> Quatrains;
  TQuatrainNormalisation Normalised;
};

// Splits and converts the text; ImportError ("line 3, column 7: ...") for
// malformed UTF-8 or a character the code page cannot hold.
TQuatrainText ReadQuatrainText(std::string_view utf8);

struct TQuatrainImport {
  TQuatrainText Text;
  std::int32_t FirstNumber = 0;
};

// Reads `file` and loads it into "lyrics" in `directory` (made when
// missing), numbering from 1 or, with `append`, after the largest number
// there. Without `append` an existing table with records is refused.
TQuatrainImport ImportQuatrains(TDataEngine& engine, const std::string& directory, const std::string& file,
                                bool append);

// The summary printed after an import.
void PrintImportSummary(const TQuatrainImport& import, const std::string& directory, std::ostream& out);

}  // namespace koralt::tool
