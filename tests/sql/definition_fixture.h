/*
 * Gives the definition tests a database fixture on top of SelectDatabase. Exec and Refusal run one
 * statement through a TQueryStatement on the database "db". Contents reads a table's rows in
 * primary-index order, and Describe turns the stored table structure into the lines the tests
 * compare, using TypeText, KeyText and CharsText for single pieces of it. WriteFile and ReadFile
 * move files in binary mode between the tests and IMPORT or EXPORT. Describe and Contents each
 * open and close a cursor of their own, so they can be called between any two statements without
 * disturbing the statement cursors.
 */
#pragma once

// Runs table and index statements against a fresh database and describes
// a table's definition as one line of text per part, so that tests can
// compare the structure after each statement:
//
//   a INTEGER NOT NULL DEFAULT 5 | b CHAR(10) UPPER ...
//   primary (a, b DESC)            or   primary RecordID
//   index byB UNIQUE NOCASE (b)
//   text (b) stop=[A B] space=[ ,] include=[]
//   page 4096 block 512 version 1.0 autoinc -1 locale 0 plain 'description'

#include <fstream>
#include <sstream>

#include "engine/maintenance/table_maintenance.h"
#include "sql/select_fixture.h"

namespace koralt::sql::testing {

class DefinitionDatabase : public SelectDatabase {
protected:
  // Prepares, opens and executes a statement; the rows affected.
  std::int64_t Exec(const std::string& sql) {
    // A new statement for each call, so nothing carries over from one SQL text to the next; the
    // affected-row count is taken before Close releases the statement.
    TQueryStatement statement(engine_);
    statement.DatabaseName = "db";
    statement.Prepare(sql);
    statement.Open(*dir_);
    statement.Execute();
    const std::int64_t rows = statement.ResultRowCount();
    statement.Close();
    return rows;
  }

  // The error a statement raises: "code: message"; empty when it runs.
  std::string Refusal(const std::string& sql) {
    // Only engine errors are turned into text and any other exception leaves the test, so an empty
    // result means the statement ran to the end.
    try {
      Exec(sql);
    } catch (const EKORALTEngineError& e) {
      // Code and message are joined with ": ", which lets callers compare just the code prefix, as
      // the transaction test does with its first seven characters.
      return std::to_string(e.ErrorCode()) + ": " + e.ErrorMessage();
    }
    return {};
  }

  // The rows in the order of the table's primary index, read through a
  // cursor of its own.
  std::vector<std::string> Contents(const std::string& table) {
    TDataCursor cursor(*dir_);
    cursor.Open(table);
    std::vector<std::string> rows = Rows(cursor);
    cursor.Close();
    return rows;
  }

  // DataType picks the keyword and SubType narrows it. For DECIMAL only Scale is printed, so
  // DECIMAL(18,4) reads back as DECIMAL(4), and a type the switch does not list prints "?".
  static std::string TypeText(const TFieldDescriptor& f) {
    switch (f.DataType) {
      case FieldType::String:
        if (f.SubType == FieldSubtype::Guid) return "GUID";
        // String lengths are printed for CHAR and VARCHAR but not for GUID, which returns before
        // the length is used.
        return (f.SubType == FieldSubtype::FixedChar ? "CHAR(" : "VARCHAR(") + std::to_string(f.Length) + ")";
      case FieldType::Date:
        return "DATE";
      case FieldType::Blob:
        return f.SubType == FieldSubtype::Memo ? "MEMO" : (f.SubType == FieldSubtype::Graphic ? "GRAPHIC" : "BLOB");
      case FieldType::Boolean:
        return "BOOLEAN";
      case FieldType::SmallInt:
        return "SMALLINT";
      case FieldType::Integer:
        return f.SubType == FieldSubtype::AutoInc ? "AUTOINC" : "INTEGER";
      case FieldType::Float:
        return f.SubType == FieldSubtype::Money ? "MONEY" : "FLOAT";
      case FieldType::Bcd:
        return "DECIMAL(" + std::to_string(f.Scale) + ")";
      case FieldType::Bytes:
        return "BYTES(" + std::to_string(f.Length) + ")";
      case FieldType::Time:
        return "TIME";
      case FieldType::Timestamp:
        return "TIMESTAMP";
      case FieldType::Word:
        return "WORD";
      case FieldType::LargeInt:
        return "LARGEINT";
      default:
        return "?";
    }
  }

  // Key field numbers are 1-based indexes into s.Fields, except the two reserved numbers for the
  // row identifier and the row hash, which are printed by name; for qty followed by RecordID
  // descending the result is "(qty, RecordID DESC)".
  static std::string KeyText(const TTableStructure& s, const TIndexDefinition& d) {
    std::string text = "(";
    for (const TIndexKeyField& k : d.Fields) {
      // A size above 1 means something already follows "(", so the first field gets no separator
      // and every later one gets ", ".
      if (text.size() > 1) text += ", ";
      if (k.FieldNo == kRecordIdFieldNo) {
        text += "RecordID";
      } else if (k.FieldNo == kRecordHashFieldNo) {
        text += "RecordHash";
      } else {
        text += s.Fields[static_cast<std::size_t>(k.FieldNo - 1)].FieldName;
      }
      if (k.Descending) text += " DESC";
    }
    return text + ")";
  }

  // Walks all 256 codes in ascending order, so the text lists the set by character code, whatever
  // order the statement gave the characters in; an empty set prints nothing between the brackets.
  static std::string CharsText(const TCharSet& set) {
    std::string text;
    for (int c = 0; c < 256; ++c) {
      if (set.test(static_cast<std::size_t>(c))) text += static_cast<char>(c);
    }
    return text;
  }

  // Lines come in a fixed order: all fields joined with " | ", the primary key, one line per
  // secondary index in stored order, the text index line only when it has fields, and the
  // properties last.
  std::vector<std::string> Describe(const std::string& table) {
    TDataCursor cursor(*dir_);
    cursor.Open(table, {.Internal = true});
    // Structure and text parameters are copied out before Close, so nothing below reads from the
    // closed cursor.
    const TTableStructure s = StructureOf(cursor.Table());
    const TTextIndexParams params = cursor.Table().IndexFile().ReadTextParams();
    cursor.Close();
    std::vector<std::string> lines;
    std::string fields;
    for (const TFieldDescriptor& f : s.Fields) {
      if (!fields.empty()) fields += " | ";
      fields += f.FieldName + " " + TypeText(f);
      if (f.Required) fields += " NOT NULL";
      if (!f.DefaultValue.empty()) fields += " DEFAULT " + f.DefaultValue;
      if (!f.MinValue.empty()) fields += " MIN " + f.MinValue;
      if (!f.MaxValue.empty()) fields += " MAX " + f.MaxValue;
      if (f.Case == CharCase::Upper) fields += " UPPER";
      if (f.Case == CharCase::Lower) fields += " LOWER";
      // Column compression prints as its number; 0 prints nothing.
      if (f.Compression != 0) fields += " COMPRESS " + std::to_string(f.Compression);
      if (!f.Description.empty()) fields += " '" + f.Description + "'";
    }
    lines.push_back(fields);
    // A table without a key of its own is ordered by its row identifier, shown as "primary
    // RecordID".
    lines.push_back(s.Primary ? "primary " + KeyText(s, *s.Primary) : "primary RecordID");
    for (const TIndexDefinition& d : s.Indexes) {
      std::string line = "index " + d.Name;
      if (d.Unique) line += " UNIQUE";
      if (d.CaseInsensitive) line += " NOCASE";
      // Key compression prints as its enum's integer value; the statement tests' COMPRESS FULL
      // shows as 3.
      if (d.Compression != KeyCompression::None) line += " COMPRESS " + std::to_string(static_cast<int>(d.Compression));
      lines.push_back(line + " " + KeyText(s, d));
    }
    if (!s.TextIndexFields.empty()) {
      std::string line = "text (";
      for (std::size_t i = 0; i < s.TextIndexFields.size(); ++i) {
        if (i > 0) line += ", ";
        // Text index fields are 1-based field numbers, like key fields.
        line += s.Fields[static_cast<std::size_t>(s.TextIndexFields[i] - 1)].FieldName;
      }
      line += ") stop=[";
      // Stop words keep their stored order, separated by single spaces.
      for (std::size_t i = 0; i < params.StopWords.size(); ++i) line += (i > 0 ? " " : "") + params.StopWords[i];
      line += "] space=[" + CharsText(params.SpaceChars) + "] include=[" + CharsText(params.IncludeChars) + "]";
      lines.push_back(line);
    }
    const TTableProperties& p = s.Properties;
    // Version prints as major.minor, so 3 and 2 give "3.2"; the description is quoted even when
    // empty, giving ''.
    lines.push_back("page " + std::to_string(p.IndexPageSize) + " block " + std::to_string(p.BlobBlockSize) +
                    " version " + std::to_string(p.UserMajorVersion) + "." + std::to_string(p.UserMinorVersion) +
                    " autoinc " + std::to_string(p.LastAutoInc) + " locale " + std::to_string(p.LocaleId) +
                    (p.Encrypted ? " encrypted" : " plain") + " '" + p.Description + "'");
    return lines;
  }

  // Writes a file for IMPORT and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = data_.Path(name);
    // Binary mode writes "\r\n" unchanged; the temporary stream is flushed and closed at the end
    // of this statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string ReadFile(const std::string& path) {
    // Reads the whole file byte for byte, so EXPORT's line ends and quoting can be compared
    // exactly.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Asks dir_, so a table made in another directory counts as absent here.
  bool TableFileExists(const std::string& table) { return dir_->TableExists(table); }
};

}  // namespace koralt::sql::testing
