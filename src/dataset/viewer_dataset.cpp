#include "dataset/viewer_dataset.h"

#include <algorithm>
#include <cctype>

namespace koralt {
namespace {

bool IsNameStart(unsigned char c) { return std::isalpha(c) != 0 || c == '_' || c >= 0x80; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || std::isdigit(c) != 0; }

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

void TKORALTParam::SetAsString(const std::string& value) {
  value_ = value;
  is_null_ = value.empty();
}

TKORALTParam& TKORALTParams::operator[](int index) {
  if (index < 0 || index >= Count()) {
    throw EDatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<std::size_t>(index)];
}

const TKORALTParam& TKORALTParams::operator[](int index) const {
  return const_cast<TKORALTParams&>(*this)[index];
}

TKORALTParam* TKORALTParams::FindParam(std::string_view name) {
  for (auto& item : items_) {
    if (SameText(item.Name(), name)) return &item;
  }
  return nullptr;
}

TKORALTParam& TKORALTParams::ParamByName(std::string_view name) {
  if (TKORALTParam* found = FindParam(name)) return *found;
  throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

void TKORALTParams::Rebuild(std::string_view sql) {
  std::vector<TKORALTParam> fresh;
  for (const std::string& name : ExtractParamNames(sql)) {
    TKORALTParam param(name);
    if (TKORALTParam* old = FindParam(name)) param = *old;
    fresh.push_back(std::move(param));
  }
  items_ = std::move(fresh);
}

std::vector<std::string> ExtractParamNames(std::string_view sql) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // Skip the quoted text; a doubled quote stands for itself.
      ++i;
      while (i < sql.size()) {
        if (sql[i] == c) {
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
      continue;
    }
    if (c == ':') {
      if (i + 1 < sql.size() && sql[i + 1] == ':') {
        i += 2;
        continue;
      }
      std::size_t end = i + 1;
      if (end < sql.size() && IsNameStart(static_cast<unsigned char>(sql[end]))) {
        while (end < sql.size() && IsNameChar(static_cast<unsigned char>(sql[end]))) ++end;
        names.emplace_back(sql.substr(i + 1, end - i - 1));
      }
      i = end;
      continue;
    }
    ++i;
  }
  return names;
}

void TKORALTSQLLines::Clear() {
  lines_.clear();
  Changed();
}

void TKORALTSQLLines::Add(std::string line) {
  lines_.push_back(std::move(line));
  Changed();
}

void TKORALTSQLLines::SetText(std::string_view text) {
  lines_.clear();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines_.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines_.emplace_back(text.substr(start));
  Changed();
}

std::string TKORALTSQLLines::Text() const {
  std::string text;
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

const std::string& TKORALTSQLLines::operator[](int index) const {
  if (index < 0 || index >= Count()) {
    throw EDatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return lines_[static_cast<std::size_t>(index)];
}

void TKORALTSQLLines::Changed() {
  if (OnChange) OnChange();
}

TKORALTViewerDataset::TKORALTViewerDataset() {
  sql_.OnChange = [this] { SQLChanged(); };
}

void TKORALTViewerDataset::SetDatabaseName(std::string_view name) {
  if (active_) throw EDatabaseError("Cannot perform this operation on an open dataset");
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    database_name_.clear();
    return;
  }
  const auto last = name.find_last_not_of(" \t\r\n");
  database_name_ = std::string(name.substr(first, last - first + 1));
}

void TKORALTViewerDataset::Open() {
  if (active_) return;
  if (database_name_.empty()) throw EDatabaseError("Database name is missing");
  InternalOpen();
  active_ = true;
  if (!IsEmpty()) DoAfterScroll();
}

void TKORALTViewerDataset::Close() {
  if (!active_) return;
  active_ = false;
  InternalClose();
}

void TKORALTViewerDataset::DoAfterScroll() {
  if (AfterScroll) AfterScroll(*this);
}

void TKORALTViewerDataset::SQLChanged() {
  Close();
  params_.Rebuild(sql_.Text());
}

}  // namespace koralt
