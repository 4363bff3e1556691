/*
 * Holds the SQL text as lines that report every change, and the dataset reacts to each change by
 * closing itself and rebuilding its parameters from the text. Open and Close wrap the subclass's
 * InternalOpen and InternalClose with the before and after hooks. Open returns early when the
 * dataset is already active, and Close returns early when it is already closed.
 */
#include "dataset/viewer_dataset.h"

namespace koralt {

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
    // CR LF counts as one break, and a trailing break adds no empty last line. For example,
    // "a\r\nb\n" gives ["a","b"], while "a\n\nb" gives ["a","","b"].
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
    // Every line, the last included, is followed by CR LF.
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
  // The lambda captures this; the dataset cannot be copied, so the pointer stays valid.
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
  DoBeforeOpen();
  // The name is checked only after DoBeforeOpen has run.
  if (database_name_.empty()) throw EDatabaseError("Database name is missing");
  InternalOpen();
  // The dataset is marked active before the after-open hook and IsEmpty run.
  active_ = true;
  DoAfterOpen();
  if (!IsEmpty()) DoAfterScroll();
}

void TKORALTViewerDataset::Close() {
  if (!active_) return;
  DoBeforeClose();
  active_ = false;
  InternalClose();
  DoAfterClose();
}

void TKORALTViewerDataset::DoAfterScroll() {
  if (AfterScroll) AfterScroll(*this);
}

void TKORALTViewerDataset::SQLChanged() {
  // Closing comes first, so the parameters are never rebuilt while a result is open.
  Close();
  params_.Rebuild(sql_.Text());
}

}  // namespace koralt
