/*
 * Implements the table maintenance commands: DescribeTable opens one table read-only through its
 * own session, directory and cursor, and builds a text report of the data file header, the visible
 * fields and the defined indexes. RunMaintenance takes the directory and table from the first two
 * arguments and treats the rest as options. It answers info through DescribeTable. For the other
 * commands it opens a session and directory and hands the table to the engine's verify, repair,
 * upgrade or optimize routine. Those routines get callbacks that write message lines to `out` and
 * feed step and percent to a progress bar. Usage errors give status 2 before any engine routine
 * runs.
 */
#include "koralt/table_maintain.h"

#include <iomanip>
#include <ostream>
#include <sstream>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/maintenance/table_maintenance.h"
#include "koralt/progress_bar.h"

namespace koralt::tool {
namespace {

// Maps a field's type and subtype to the SQL-style name that info prints, with lengths and scale
// in parentheses. For example, a String of Length 20 that is neither Guid nor FixedChar gives
// "VARCHAR(20)". A type not listed prints as "type N" with its numeric value instead of failing.
std::string TypeText(const TFieldDescriptor& f) {
  switch (f.DataType) {
    case FieldType::String:
      if (f.SubType == FieldSubtype::Guid) return "GUID";
      // Guid is checked first, so a GUID field never shows a length; any subtype other than
      // FixedChar prints as VARCHAR.
      return (f.SubType == FieldSubtype::FixedChar ? "CHAR(" : "VARCHAR(") + std::to_string(f.Length) + ")";
    case FieldType::Date: return "DATE";
    case FieldType::Blob:
      return f.SubType == FieldSubtype::Memo ? "MEMO" : f.SubType == FieldSubtype::Graphic ? "GRAPHIC" : "BLOB";
    case FieldType::Boolean: return "BOOLEAN";
    case FieldType::SmallInt: return "SMALLINT";
    // AutoInc is a subtype of Integer, so it replaces INTEGER instead of being added to it.
    case FieldType::Integer: return f.SubType == FieldSubtype::AutoInc ? "AUTOINC" : "INTEGER";
    case FieldType::Float: return f.SubType == FieldSubtype::Money ? "MONEY" : "FLOAT";
    case FieldType::Bcd: return "DECIMAL(" + std::to_string(f.Length) + "," + std::to_string(f.Scale) + ")";
    case FieldType::Bytes: return "BYTES(" + std::to_string(f.Length) + ")";
    case FieldType::Time: return "TIME";
    case FieldType::Timestamp: return "TIMESTAMP";
    case FieldType::Word: return "WORD";
    case FieldType::VarBytes: return "VARBYTES(" + std::to_string(f.Length) + ")";
    case FieldType::LargeInt: return "LARGEINT";
    default: return "type " + std::to_string(static_cast<int>(f.DataType));
  }
}

}  // namespace

// Opens the table non-exclusive and read-only, so info does not write to the table.
std::string DescribeTable(TDataEngine& engine, const std::string& directory, const std::string& table) {
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("koralt", directory);
  TDataCursor cursor(dir);
  cursor.Open(table, {.Exclusive = false, .ReadOnly = true, .Internal = true});
  TDataTable& t = cursor.Table();
  TDataFile& data = t.DataFile();
  TIndexFile& index = t.IndexFile();
  std::ostringstream out;
  out << "Table " << table << " in " << dir.Directory() << "\n";
  out << "  format version      " << int(data.Version()) << "\n";
  out << "  records in use      " << data.RecordsInUse() << "\n";
  out << "  physical records    " << data.PhysicalRecordCount() << "\n";
  out << "  record length       " << data.RecordLength() << "\n";
  out << "  last RecordID       " << data.LastRecordId() << "\n";
  out << "  last AutoInc        " << data.LastAutoInc() << "\n";
  out << "  locale              " << data.LocaleId() << "\n";
  out << "  user version        " << data.UserMajorVersion() << "." << data.UserMinorVersion() << "\n";
  out << "  index page size     " << data.IndexPageSize() << "\n";
  out << "  BLOB block size     " << data.BlobBlockSize() << "\n";
  out << "  encrypted           " << (data.Encrypted() ? "yes" : "no") << "\n";
  if (!data.Description().empty()) out << "  description         " << data.Description() << "\n";
  out << "Fields\n";
  // Resolves index key field numbers to names. The record ID and record hash numbers get their
  // fixed names because FieldByNumber is not asked for them. A number with no descriptor prints as
  // "#N".
  auto field_name = [&](std::int16_t number) -> std::string {
    if (number == kRecordIdFieldNo) return std::string(kRecordIdName);
    if (number == kRecordHashFieldNo) return std::string(kRecordHashName);
    const TFieldDescriptor* f = data.FieldList().FieldByNumber(number);
    return f != nullptr ? f->FieldName : "#" + std::to_string(number);
  };
  for (const TFieldDescriptor& f : data.FieldList().Fields()) {
    // Hidden fields are skipped but the others keep their own FieldNo, so the printed numbers can
    // have gaps.
    if (f.IsHidden()) continue;
    // Name and type are left-aligned in fixed columns. The stream is set back to right alignment
    // so the next row's setw(4) field number stays right-aligned.
    out << "  " << std::setw(4) << f.FieldNo << "  " << std::left << std::setw(24) << f.FieldName << std::setw(16)
        << TypeText(f) << std::right;
    if (f.Required) out << " NOT NULL";
    if (!f.DefaultValue.empty()) out << " DEFAULT " << f.DefaultValue;
    if (!f.MinValue.empty()) out << " MIN " << f.MinValue;
    if (!f.MaxValue.empty()) out << " MAX " << f.MaxValue;
    if (f.Compression != 0) out << " COMPRESS " << int(f.Compression);
    out << "\n";
  }
  out << "Indexes\n";
  auto describe = [&](int slot) {
    const TIndexDescriptor& d = index.Descriptor(slot);
    out << "  " << std::left << std::setw(24) << index.IndexDisplayName(slot) << std::right << "(";
    std::vector<std::int16_t> fields = d.KeyFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // FieldDescending is read at the same position as KeyFields. For example, key fields {2, 1}
      // with only the second descending print "(b, a DESC)" when field 2 is b and field 1 is a.
      out << (i ? ", " : "") << field_name(fields[i]) << (d.FieldDescending[i] ? " DESC" : "");
    }
    out << ")";
    // The text index never shows UNIQUE, whatever its Unique flag holds.
    if (slot != kTextSlot && d.Unique) out << " UNIQUE";
    if (d.CaseInsensitive) out << " NOCASE";
    if (d.Compression != 0) out << " COMPRESSION " << int(d.Compression);
    out << "\n";
  };
  // Prints the primary index first, then secondary slots 1 through SecondaryCount in slot order,
  // then the text index last.
  describe(kPrimarySlot);
  for (int slot = 1; slot <= static_cast<int>(index.SecondaryCount()); ++slot) describe(slot);
  // The text index is printed only when it has key fields, that is, only when one is defined.
  if (!index.Descriptor(kTextSlot).KeyFields().empty()) describe(kTextSlot);
  cursor.Close();
  return out.str();
}

// args[0] is the directory, args[1] the table, and everything after is options; fewer than two
// arguments is a usage error.
int RunMaintenance(TDataEngine& engine, const std::string& command, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream* progress) {
  if (args.size() < 2) return 2;
  const std::string& directory = args[0];
  const std::string& table = args[1];
  std::vector<std::string> options(args.begin() + 2, args.end());
  // info returns before a session is created here, because DescribeTable opens its own.
  if (command == "info") {
    if (!options.empty()) return 2;
    out << DescribeTable(engine, directory, table);
    return 0;
  }
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("koralt", directory);
  TProgressBar bar(progress);
  TMaintenanceCallbacks callbacks{[&](const std::string& line) { out << line << "\n"; },
                                  [&](const std::string& step, int percent) { bar(step, percent); }};
  if (command == "verify") {
    if (!options.empty()) return 2;
    // A table that VerifyTable reports as unsound gives status 1, which is not a usage error.
    return VerifyTable(dir, table, callbacks) ? 0 : 1;
  }
  if (command == "repair") {
    bool force = false;
    // --force-index-rebuild is the only option repair accepts, and repeating it changes nothing;
    // any other option gives 2 before the table is touched.
    for (const std::string& o : options) {
      if (o != "--force-index-rebuild") return 2;
      force = true;
    }
    // No try block surrounds the repair, upgrade or optimize calls, so whatever these engine calls
    // throw leaves RunMaintenance uncaught.
    RepairTable(dir, table, force, callbacks);
    return 0;
  }
  if (command == "upgrade") {
    if (!options.empty()) return 2;
    UpgradeTable(dir, table, callbacks);
    return 0;
  }
  if (command == "optimize") {
    std::string index;
    bool no_backup = false;
    // --index consumes the following argument. A trailing --index with nothing after it falls to
    // the usage error, and so does an unknown option.
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (options[i] == "--no-backup") {
        no_backup = true;
      } else if (options[i] == "--index" && i + 1 < options.size()) {
        index = options[++i];
      } else {
        return 2;
      }
    }
    std::uint32_t written = OptimizeTable(dir, table, index, no_backup, callbacks);
    out << written << " records written\n";
    return 0;
  }
  // An unknown command is a usage error.
  return 2;
}

}  // namespace koralt::tool
