/*
 * Implements the import and export commands. RunTransfer first parses every option into the text
 * transfer options. It converts the table, column and index names from the UTF-8 arguments to the
 * engine's Windows-1256 text, and any name that cannot be converted is a usage error. Only after
 * that does it open a cursor on the table, exclusively for an import unless --shared is given. It
 * then runs the text import or export and prints the record count. Engine errors raised by the
 * transfer are converted back to UTF-8 and reported on `err` with status 1.
 */
#include "koralt/table_transfer.h"

#include <optional>
#include <ostream>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "koralt/progress_bar.h"
#include "platform/codepage.h"
#include "platform/error_codes.h"
#include "sql/transfer/text_transfer.h"
#include "storage/errors.h"

namespace koralt::tool {
namespace {

// Accepts "tab" or the two characters backslash-t as a tab, and any single character as itself.
// For example, ";;" gives nullopt, which the caller turns into status 2.
std::optional<char> OneCharacter(const std::string& text) {
  if (text == "tab" || text == "\\t") return '\t';
  if (text.size() == 1) return text[0];
  return std::nullopt;
}

// Engine text (Windows-1256) from an argument.
std::optional<std::string> EngineText(const std::string& argument) { return platform::Utf8ToCp1256(argument); }

// Splits at every comma without trimming and keeps empty names. For example, "a,,b" gives "a", "",
// "b", and an empty list gives one empty name.
std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

}  // namespace

int RunTransfer(TDataEngine& engine, const std::string& command, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err, std::ostream* progress) {
  const bool import = command == "import";
  // Three arguments are required (DIR TABLE FILE); options start at args[3].
  if ((!import && command != "export") || args.size() < 3) return 2;
  sql::TTextTransferOptions options;
  options.FileName = args[2];
  std::vector<std::string> columns;
  std::string index;
  bool shared = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& o = args[i];
    // has_value makes a value option that comes last fall to the usage error instead of reading
    // past the end.
    const bool has_value = i + 1 < args.size();
    if (o == "--headers") {
      options.WithHeaders = true;
    } else if (o == "--shared" && import) {
      shared = true;
    } else if (o == "--delimiter" && has_value) {
      const std::optional<char> c = OneCharacter(args[++i]);
      if (!c) return 2;
      options.Delimiter = *c;
    } else if (o == "--decimal" && has_value) {
      const std::optional<char> c = OneCharacter(args[++i]);
      if (!c) return 2;
      options.DecimalSeparator = *c;
    } else if (o == "--columns" && has_value) {
      const std::optional<std::string> list = EngineText(args[++i]);
      if (!list) return 2;
      columns = SplitNames(*list);
    } else if (o == "--date-format" && has_value) {
      // The date and time pictures are passed on as given, unlike names, which are converted to
      // engine text.
      options.DateFormat = args[++i];
    } else if (o == "--time-format" && has_value) {
      options.TimeFormat = args[++i];
    } else if (o == "--index" && has_value && !import) {
      const std::optional<std::string> name = EngineText(args[++i]);
      if (!name) return 2;
      index = *name;
    } else {
      return 2;
    }
  }
  const std::optional<std::string> table = EngineText(args[1]);
  if (!table) return 2;

  TDataSession session(engine);
  // The directory path is used unconverted; only names inside the engine are converted.
  TDataDirectory& dir = session.OpenDataDir("koralt", args[0]);
  TDataCursor cursor(dir);
  // A bulk import holds the table for itself, so that the records are
  // written back once at the end instead of after each append.
  cursor.Open(*table, {.Exclusive = import && !shared, .ReadOnly = !import});
  // An index name is set only for export, before the columns are resolved against the cursor.
  if (!index.empty()) cursor.SetIndexName(index);
  // Without a list, every field in field order (with headers, import takes
  // the header line's names instead).
  options.Columns = sql::TransferColumns(cursor, columns);
  TProgressBar bar(progress);
  // The progress step names the file, for example "Importing rows.txt".
  const std::string step = import ? "Importing " + args[2] : "Exporting " + args[2];
  cursor.OnProgress = [&](int percent) { bar(step, percent); };
  // Only the transfer itself is inside the try. Engine errors from Open, SetIndexName or
  // TransferColumns above it are not caught here.
  try {
    const std::uint32_t count = import ? sql::ImportText(cursor, options) : sql::ExportText(cursor, options);
    // The cursor is closed explicitly only after a successful transfer; on an error it is left to
    // its destructor.
    cursor.Close();
    out << count << (import ? " records imported\n" : " records exported\n");
    return 0;
  } catch (const EKORALTEngineError& e) {
    const ErrorContext& context = e.Context();
    err << "koralt: " << platform::Cp1256ToUtf8(e.what());
    // The column is added only when the error context names a field and the code is the import or
    // export error code, for example "koralt: ... (column price)".
    if (!context.Texts.FieldName.empty() &&
        (context.ErrorCode == KORALT_IMPORTERROR || context.ErrorCode == KORALT_EXPORTERROR)) {
      err << " (column " << platform::Cp1256ToUtf8(context.Texts.FieldName) << ")";
    }
    err << "\n";
    return 1;
  }
}

}  // namespace koralt::tool
