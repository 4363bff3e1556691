// Splitting an SQL text into statements and deriving their parameters.
//
// The parser sees each statement with "?" where the text names a parameter.
// Markers and parameters must stay in step: a colon that names nothing is
// kept as a plain colon rather than turned into a marker, so that every "?"
// produced here has its parameter item.

#include "dataset/viewer_dataset.h"

namespace koralt {
namespace {

bool IsParamNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '!' ||
         c == '$' || c == '@' || (c >= 128 && c <= 254);
}

// Skips the comment blocks that begin at `i`; returns whether there was one.
bool SkipComments(std::string_view sql, std::size_t& i) {
  bool skipped = false;
  while (i + 1 < sql.size() && sql[i] == '/' && sql[i + 1] == '*') {
    const std::size_t end = sql.find("*/", i + 2);
    i = end == std::string_view::npos ? sql.size() : end + 2;
    skipped = true;
  }
  return skipped;
}

// Copies a quoted run that begins at `i` (opening character `open`, closing
// `close`) into `out`; a doubled closing quote inside stays doubled.
void CopyQuoted(std::string_view sql, std::size_t& i, char close, std::string& out) {
  out += sql[i++];
  while (i < sql.size()) {
    const char c = sql[i++];
    out += c;
    if (c != close) continue;
    if (close != ']' && i < sql.size() && sql[i] == close) {
      out += sql[i++];
      continue;
    }
    return;
  }
}

// The name of a parameter whose colon stands at `i - 1`; `i` moves past it.
std::string ParamName(std::string_view sql, std::size_t& i) {
  std::string name;
  if (i >= sql.size()) return name;
  if (sql[i] == '"') {
    ++i;
    while (i < sql.size()) {
      if (sql[i] == '"') {
        if (i + 1 < sql.size() && sql[i + 1] == '"') {
          name += '"';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      name += sql[i++];
    }
    return name;
  }
  if (sql[i] == '[') {
    const std::size_t end = sql.find(']', i + 1);
    const std::size_t stop = end == std::string_view::npos ? sql.size() : end;
    name = std::string(sql.substr(i + 1, stop - i - 1));
    i = end == std::string_view::npos ? sql.size() : end + 1;
    return name;
  }
  while (i < sql.size() && IsParamNameChar(static_cast<unsigned char>(sql[i]))) name += sql[i++];
  return name;
}

}  // namespace

TExtractedStatement ExtractStatement(std::string_view sql, std::size_t position) {
  TExtractedStatement result;
  std::string& out = result.Text;
  std::size_t i = position;
  while (i < sql.size()) {
    // A comment separates what stands on either side of it, like a blank:
    // "select a/**/b" is two words, not "ab".
    if (SkipComments(sql, i)) {
      out += ' ';
      continue;
    }
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      CopyQuoted(sql, i, c, out);
    } else if (c == '[') {
      CopyQuoted(sql, i, ']', out);
    } else if (c == ':') {
      std::size_t after = i + 1;
      std::string name = ParamName(sql, after);
      if (name.empty()) {
        out += ':';
        ++i;
      } else {
        result.ParamNames.push_back(std::move(name));
        out += '?';
        i = after;
      }
    } else if (c == ';') {
      ++i;
      for (;;) {
        if (SkipComments(sql, i)) continue;
        if (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n')) {
          ++i;
          continue;
        }
        break;
      }
      result.Next = i;
      return result;
    } else {
      out += c;
      ++i;
    }
  }
  result.Next = sql.size();
  return result;
}

std::vector<std::string> ExtractParamNames(std::string_view sql) { return ExtractStatement(sql).ParamNames; }

}  // namespace koralt
