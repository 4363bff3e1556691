#pragma once

// Line editing and history for the interactive shell, through libedit (a
// BSD-licensed library). Built without it, lines are read plainly from
// standard input.

#include <optional>
#include <string>

namespace koralt::tool {

class TLineEditor {
public:
  // `history_file` (may be empty) is read now and written back when the
  // editor goes.
  explicit TLineEditor(std::string history_file);
  ~TLineEditor();
  TLineEditor(const TLineEditor&) = delete;
  TLineEditor& operator=(const TLineEditor&) = delete;

  // One line after showing `prompt`; nothing at the end of the input.
  std::optional<std::string> ReadLine(const std::string& prompt);
  // Keeps a whole statement as one history entry.
  void AddHistory(const std::string& entry);

private:
  std::string history_file_;
};

// $HOME/.koralt_sql_history, or empty without HOME.
std::string DefaultHistoryFile();

}  // namespace koralt::tool
