#pragma once

// The quatrain table the viewer reads: "lyrics" with the fields "number"
// (integer, the primary key) and "poem" (memo, cp1256 text with CR LF
// between verse lines). Writing it is shared by the importer, the tests and
// the benchmarks, so that all of them read a table made the same way.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace koralt {

class TDataDirectory;
struct TTableStructure;

inline constexpr const char* kLyricsTable = "lyrics";

// number, poem (cp1256).
using TLyricRow = std::pair<std::int32_t, std::string>;

// The structure of a new "lyrics" table.
TTableStructure LyricsStructure();

// Appends the rows to "lyrics" in `directory`, creating the table when it
// does not exist. The rows go in under one exclusive open; a row that fails
// (a number already there, say) raises, and the rows before it stay.
void AppendLyrics(TDataDirectory& directory, const std::vector<TLyricRow>& rows);

// The largest number in "lyrics"; 0 for an empty or missing table.
std::int32_t LargestLyricNumber(TDataDirectory& directory);

}  // namespace koralt
