/*
 * Uses libedit's readline and history when KORALT_HAVE_LIBEDIT is defined; otherwise it prompts on
 * standard output, reads standard input with getline and keeps no history.
 */
#include "koralt/line_editor.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef KORALT_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace koralt::tool {

namespace {
constexpr int kHistoryLength = 1000;
}

TLineEditor::TLineEditor(std::string history_file) : history_file_(std::move(history_file)) {
#ifdef KORALT_HAVE_LIBEDIT
  using_history();
  // History is capped at kHistoryLength entries; an empty file name means nothing is read here or
  // written in the destructor.
  stifle_history(kHistoryLength);
  if (!history_file_.empty()) read_history(history_file_.c_str());
#endif
}

TLineEditor::~TLineEditor() {
#ifdef KORALT_HAVE_LIBEDIT
  if (!history_file_.empty()) write_history(history_file_.c_str());
#endif
}

std::optional<std::string> TLineEditor::ReadLine(const std::string& prompt) {
#ifdef KORALT_HAVE_LIBEDIT
  char* line = readline(prompt.c_str());
  if (line == nullptr) return std::nullopt;
  std::string text(line);
  // readline returns a heap string that the caller must free.
  std::free(line);
  return text;
#else
  std::cout << prompt << std::flush;
  std::string text;
  if (!std::getline(std::cin, text)) return std::nullopt;
  return text;
#endif
}

void TLineEditor::AddHistory(const std::string& entry) {
#ifdef KORALT_HAVE_LIBEDIT
  // Entries made only of whitespace are not kept.
  if (entry.find_first_not_of(" \t\r\n") != std::string::npos) add_history(entry.c_str());
#else
  (void)entry;
#endif
}

std::string DefaultHistoryFile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.koralt_sql_history";
}

}  // namespace koralt::tool
