/*
 * Splits delimited import text into tokens by scanning the caller's buffer in place. NextToken
 * skips blanks and returns delimiter, carriage return and line feed tokens directly. It hands
 * values to ScanQuoted or ScanUnquoted, which record the value's bounds and whether TokenText must
 * collapse doubled quotes. SetData must come before any scan; it resets every position and caps
 * scanning at the first byte 0. In a piece that is not the last, a token reaching the end rewinds
 * and reports end of data so the caller can refill.
 */
#include "sql/transfer/import_parser.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "platform/error_codes.h"
#include "storage/errors.h"

namespace koralt::sql {
namespace {

// The value text quoted in the message of an open quote is cut here, so
// that the line number after it survives the message length limit.
constexpr std::size_t kQuotedTextInMessage = 100;

}  // namespace

TImportParser::TImportParser(const TDataCursor& cursor, char delimiter)
    : TImportParser(cursor.TableName(), delimiter) {}

TImportParser::TImportParser(std::string table_name, char delimiter)
    : table_name_(std::move(table_name)), delimiter_(delimiter) {}

void TImportParser::SetData(const char* data, std::size_t size, bool last_piece) {
  data_ = data;
  size_ = size;
  last_piece_ = last_piece;
  position_ = token_start_ = token_end_ = previous_start_ = 0;
  kind_ = kEndOfData;
  has_doubled_ = false;
  // line_number_ is kept, so until MarkLine is called the previous number applies from offset 0 of
  // the new data.
  line_offset_ = 0;
  // Scanning stops at the first byte 0; reaching it is the error, so the
  // values before it are read as usual.
  const void* nul = size == 0 ? nullptr : std::memchr(data, 0, size);
  // Example: "a,b\0c" with size 5 gives limit_ 3, so "a" and "b" are read and the next read fails.
  limit_ = nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - data);
}

void TImportParser::MarkLine(std::size_t offset, std::uint64_t number) {
  line_offset_ = offset;
  line_number_ = number;
}

std::uint64_t TImportParser::LineAt(std::size_t offset) const {
  offset = std::min(offset, size_);
  if (offset <= line_offset_) return line_number_;
  return line_number_ + static_cast<std::uint64_t>(std::count(data_ + line_offset_, data_ + offset, '\n'));
}

void TImportParser::Fail(const std::string& message, std::size_t offset) const { Fail(message, offset, {}); }

void TImportParser::Fail(const std::string& message, std::size_t offset, const std::string& field_name) const {
  ErrorArgs args;
  args.TableName = table_name_;
  args.FieldName = field_name;
  args.MessageText = message + " at line " + std::to_string(LineAt(offset));
  RaiseError(kErrorCode, args);
}

void TImportParser::FailAtLimit() const {
  Fail("Embedded NULL (0x00) found in import data", limit_);
}

int TImportParser::NextToken() {
  previous_start_ = token_start_;
  while (position_ < limit_ && data_[position_] == ' ') ++position_;
  token_start_ = position_;
  has_doubled_ = false;
  if (position_ >= limit_) {
    // Stopping short of size_ means a byte 0 was reached, which is an error rather than the end.
    if (limit_ < size_) FailAtLimit();
    return kind_ = kEndOfData;
  }
  const char c = data_[position_];
  if (c == delimiter_) {
    ++position_;
    // The cast keeps delimiter codes above 127 positive, so the kind equals the delimiter's
    // unsigned code.
    return kind_ = static_cast<unsigned char>(c);
  }
  if (c == '\r') {
    ++position_;
    return kind_ = kCarriageReturn;
  }
  if (c == '\n') {
    ++position_;
    return kind_ = kLineFeed;
  }
  if (c == '\'' || c == '"') return ScanQuoted(c);
  return ScanUnquoted();
}

int TImportParser::ScanQuoted(char quote) {
  const std::size_t open = position_;
  std::size_t at = open + 1;
  for (;;) {
    const void* found = at < limit_ ? std::memchr(data_ + at, quote, limit_ - at) : nullptr;
    if (found == nullptr) {
      if (limit_ < size_) FailAtLimit();
      if (!last_piece_) {
        // Rewinding to the opening quote lets the whole value be read again after the caller
        // refills the buffer.
        position_ = open;
        return kind_ = kEndOfData;
      }
      const std::string_view rest(data_ + open + 1, size_ - open - 1);
      Fail(std::string(quote == '\'' ? "Missing single quote after '" : "Missing double quote after '") +
               std::string(rest.substr(0, kQuotedTextInMessage)) + "' in " + kContext,
           open);
    }
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(found) - data_);
    // Only a pair within the limit is skipped; TokenText later collapses it because has_doubled_
    // is set.
    if (q + 1 < limit_ && data_[q + 1] == quote) {
      has_doubled_ = true;
      at = q + 2;
      continue;
    }
    // A closing quote that is the piece's last byte may be the first half of a pair split across
    // pieces.
    if (q + 1 == size_ && !last_piece_) {
      // The next piece may begin with the second quote of a pair.
      position_ = open;
      return kind_ = kEndOfData;
    }
    token_start_ = open + 1;
    token_end_ = q;
    position_ = q + 1;
    return kind_ = quote == '\'' ? kSingleQuoted : kDoubleQuoted;
  }
}

int TImportParser::ScanUnquoted() {
  const std::size_t start = position_;
  std::size_t at = start;
  const char delimiter = delimiter_;
  while (at < limit_) {
    const char c = data_[at];
    if (c == delimiter || c == '\r' || c == '\n') break;
    // A single quote alone is an ordinary character here; only a pair is stepped over as one.
    if ((c == '\'' || c == '"') && at + 1 < limit_ && data_[at + 1] == c) {
      has_doubled_ = true;
      at += 2;
      continue;
    }
    ++at;
  }
  if (at >= limit_) {
    if (limit_ < size_) FailAtLimit();
    // Without a following delimiter or line end, the value may continue in the next piece.
    if (!last_piece_) {
      position_ = start;
      return kind_ = kEndOfData;
    }
  }
  token_start_ = start;
  token_end_ = at;
  position_ = at;
  return kind_ = kValue;
}

void TImportParser::TokenText(std::string& out) const {
  out.clear();
  if (kind_ != kValue && kind_ != kSingleQuoted && kind_ != kDoubleQuoted) return;
  const char* begin = data_ + token_start_;
  const std::size_t length = token_end_ - token_start_;
  if (!has_doubled_) {
    out.assign(begin, length);
    return;
  }
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = begin[i];
    out += c;
    // Example: 'it''s' has the text it''s, and pairs of the enclosing quote collapse it to it's.
    const bool pair = kind_ == kValue ? (c == '\'' || c == '"') : c == (kind_ == kSingleQuoted ? '\'' : '"');
    if (pair && i + 1 < length && begin[i + 1] == c) ++i;
  }
}

}  // namespace koralt::sql
