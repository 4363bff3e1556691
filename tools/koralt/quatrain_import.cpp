/*
 * Reads a UTF-8 text file of quatrains, converts it to Windows-1256 and appends one row per
 * quatrain to the lyrics table of a directory. ReadQuatrainText splits the text at blank lines and
 * passes every other line through ConvertLine, which decodes it with DecodeUtf8, rewrites or drops
 * some characters while counting them, and refuses what Windows-1256 cannot hold. ImportQuatrains
 * parses the whole file before opening the directory, numbers the quatrains, and deletes the table
 * again if this import created it and the write fails.
 */
#include "koralt/quatrain_import.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dataset/lyrics_table.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "platform/codepage.h"

namespace koralt::tool {
namespace {

// Decodes one UTF-8 sequence at `i`; false for malformed input.
bool DecodeUtf8(std::string_view text, std::size_t& i, char32_t& code) {
  // The caller keeps `i` below the text's size; `i` moves only on success, past the whole
  // sequence.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int length = 0;
  if (lead < 0x80) {
    code = lead;
    length = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    code = lead & 0x1F;
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    code = lead & 0x0F;
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    code = lead & 0x07;
    length = 4;
  } else {
    return false;
  }
  if (i + static_cast<std::size_t>(length) > text.size()) return false;
  for (int k = 1; k < length; ++k) {
    const unsigned char next = byte(i + static_cast<std::size_t>(k));
    if ((next & 0xC0) != 0x80) return false;
    code = (code << 6) | (next & 0x3F);
  }
  // Each length has a smallest code it may carry, so overlong forms fail: C0 80 decodes to 0,
  // below 0x80, and is refused; surrogates and codes above 0x10FFFF fail too.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  i += static_cast<std::size_t>(length);
  return true;
}

std::string Hex(char32_t code) {
  std::ostringstream out;
  out << "U+" << std::uppercase << std::hex;
  // At least four uppercase hex digits: 0xE9 gives U+00E9 and 0x1F600 gives U+1F600.
  out.width(4);
  out.fill('0');
  out << static_cast<std::uint32_t>(code);
  return out.str();
}

// One line converted to cp1256; `line_number` for the messages.
std::string ConvertLine(std::string_view line, std::size_t line_number, TQuatrainNormalisation& counts) {
  std::string out;
  std::size_t i = 0;
  // Columns count characters from 1, not bytes.
  std::size_t column = 0;
  while (i < line.size()) {
    ++column;
    char32_t code = 0;
    if (!DecodeUtf8(line, i, code)) {
      throw ImportError("line " + std::to_string(line_number) + ", column " + std::to_string(column) +
                        ": the text is not valid UTF-8");
    }
    // A byte order mark is skipped only at the very start of the file.
    if (code == 0xFEFF && line_number == 1 && column == 1) continue;  // byte order mark
    // Each of these three code points becomes one fixed Windows-1256 byte and is counted.
    if (code == 0x06CC) {
      ++counts.FarsiYeh;
      out += '\xED';
      continue;
    }
    if (code == 0x06A9) {
      ++counts.Keheh;
      out += '\x98';
      continue;
    }
    if (code == 0x200C) {
      ++counts.ZeroWidthNonJoiner;
      out += '\x9D';
      continue;
    }
    if ((code >= 0x064B && code <= 0x0652) || code == 0x0670) {
      ++counts.Harakat;
      continue;
    }
    if (code == 0x0654) {
      ++counts.HamzaAbove;
      continue;
    }
    if ((code >= 0x06F0 && code <= 0x06F9) || (code >= 0x0660 && code <= 0x0669)) {
      ++counts.Digits;
      // Both digit ranges map to ASCII: 0x06F5 and 0x0665 both become '5'.
      out += static_cast<char>('0' + (code >= 0x06F0 ? code - 0x06F0 : code - 0x0660));
      continue;
    }
    // Control characters other than tab are refused like unmappable ones.
    const auto mapped = code < 0x20 && code != '\t' ? std::nullopt : platform::UnicodeToCp1256(code);
    if (!mapped) {
      throw ImportError("line " + std::to_string(line_number) + ", column " + std::to_string(column) +
                        ": character " + Hex(code) + " has no Windows-1256 code");
    }
    out += *mapped;
  }
  return out;
}

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

TQuatrainText ReadQuatrainText(std::string_view utf8) {
  TQuatrainText result;
  std::string current;
  std::size_t line_number = 0;
  std::size_t start = 0;
  auto finish = [&] {
    if (!current.empty()) result.Quatrains.push_back(std::move(current));
    current.clear();
  };
  while (start < utf8.size()) {
    std::size_t end = utf8.find('\n', start);
    if (end == std::string_view::npos) end = utf8.size();
    std::string_view line = utf8.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line closes the current quatrain; runs of blank lines add no empty quatrains because
    // finish keeps only non-empty text.
    if (IsBlank(line)) {
      finish();
      continue;
    }
    std::string converted = ConvertLine(line, line_number, result.Normalised);
    while (!converted.empty() && (converted.back() == ' ' || converted.back() == '\t')) converted.pop_back();
    // Trailing spaces and tabs are already trimmed after conversion; the lines of one quatrain are
    // joined with CR LF.
    if (!current.empty()) current += "\r\n";
    current += converted;
  }
  finish();
  return result;
}

TQuatrainImport ImportQuatrains(TDataEngine& engine, const std::string& directory, const std::string& file,
                                bool append) {
  // Binary mode keeps CR bytes, which ReadQuatrainText strips from line ends itself.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ImportError("cannot read " + file);
  std::ostringstream text;
  text << in.rdbuf();
  TQuatrainImport import;
  import.Text = ReadQuatrainText(text.str());

  std::error_code ec;
  // The error code is ignored, so a failure here is left to the calls that follow.
  std::filesystem::create_directories(directory, ec);
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir(directory, directory);
  const bool existed = dir.TableExists(kLyricsTable);
  const std::int32_t largest = LargestLyricNumber(dir);
  // A table already holding quatrains is added to only with --append, whose numbers continue after
  // the largest present; otherwise numbering starts at 1.
  if (existed && largest != 0 && !append) {
    throw ImportError("the table lyrics in " + directory + " already holds quatrains; use --append to add more");
  }
  import.FirstNumber = append ? largest + 1 : 1;
  std::vector<TLyricRow> rows;
  std::int32_t number = import.FirstNumber;
  for (const std::string& poem : import.Text.Quatrains) rows.push_back({number++, poem});
  try {
    AppendLyrics(dir, rows);
  } catch (...) {
    // A table this import made goes again: nothing half loaded stays.
    if (!existed && dir.TableExists(kLyricsTable)) {
      try {
        dir.DeleteTable(kLyricsTable);
      } catch (const std::exception&) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
  return import;
}

void PrintImportSummary(const TQuatrainImport& import, const std::string& directory, std::ostream& out) {
  const auto& q = import.Text.Quatrains;
  const auto& n = import.Text.Normalised;
  out << "quatrains read: " << q.size();
  if (!q.empty()) {
    // The last number is FirstNumber plus the count minus one: three quatrains starting at 5 are
    // numbers 5 to 7.
    out << " (numbers " << import.FirstNumber << " to " << import.FirstNumber + static_cast<std::int32_t>(q.size()) - 1
        << ")";
  }
  out << " into " << directory << " table lyrics\n"
      << "characters normalised: Farsi yeh " << n.FarsiYeh << ", keheh " << n.Keheh << ", zero-width non-joiner "
      << n.ZeroWidthNonJoiner << ", harakat dropped " << n.Harakat << ", hamza above dropped " << n.HamzaAbove
      << ", digits " << n.Digits << "\n";
}

}  // namespace koralt::tool
