/*
 * Builds a small database on disk for SELECT tests and reads query results back as text. SetUp
 * opens a data directory through the engine and session. MakeTable creates each table and appends
 * its rows through a cursor, and MakeFixture or MakeLyrics supply the fixed content. Run replaces
 * the held statement, then prepares, binds, opens and executes it. Rows walks the result cursor
 * and turns each visible field into text with Text. SetUp must run before any table is made,
 * because MakeTable, Run and the directory checks all go through dir_.
 */
#pragma once

// A database of related tables for SELECT tests, written through cursors,
// and a runner that prepares, opens and executes a statement and reads its
// result as text rows ("a|b|NULL").
//
//   dept(id INTEGER primary, name STRING(20))
//   emp(id INTEGER primary, name STRING(20), dept INTEGER [byDept], salary INTEGER, note MEMO)
//   proj(code STRING(8), emp INTEGER [byEmp], hours FLOAT, due DATE)   primary: RecordID
//   lyrics(number INTEGER primary, poem MEMO)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "sql/exp_token.h"
#include "sql/expression_filter.h"
#include "sql/select/select_run.h"
#include "sql/statement/query_statement.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"
#include "test_support.h"

namespace koralt::sql::testing {

using Cell = std::optional<std::string>;
// Putting this in a row makes MakeTable set that field null instead of writing a value.
inline const Cell Null = std::nullopt;

// One column for MakeTable: Length is used for strings, SubType marks a blob as memo, and they
// default to 0 and None.
struct ColumnSpec {
  const char* Name;
  FieldType Type;
  std::uint16_t Length = 0;
  FieldSubtype SubType = FieldSubtype::None;
};

class SelectDatabase : public ::testing::Test {
protected:
  void SetUp() override {
    InstallExpressionFilters();
    engine_.Activate();
    session_.LockRetryCount = 1;
    session_.LockWaitTime = 1;
    // private_ is data_ itself, so private tables go to a priv subdirectory of the data directory,
    // which is created before it is set as the private directory.
    std::filesystem::create_directories(private_.Directory() + "priv");
    session_.SetPrivateDir(private_.Directory() + "priv/");
    // The fixture only keeps a pointer to the directory the session opened and never deletes it.
    dir_ = &session_.OpenDataDir("db", data_.Directory());
  }

  void TearDown() override {
    // Drops the statement, with any result it still holds, while the directory, session and engine
    // are still alive.
    statement_.reset();
  }

  // Field numbers are 1-based. primary names the single unique key field, each index pair is
  // (index name, field number), and each row lists cells in column order; locale goes into the
  // table properties.
  void MakeTable(const std::string& name, const std::vector<ColumnSpec>& columns, std::optional<int> primary,
                 const std::vector<std::pair<std::string, int>>& indexes, const std::vector<std::vector<Cell>>& rows,
                 std::uint32_t locale = 0) {
    TTableStructure s;
    s.Properties.LocaleId = locale;
    for (const ColumnSpec& c : columns) {
      TFieldDescriptor f;
      f.FieldName = c.Name;
      f.DataType = c.Type;
      f.SubType = c.SubType;
      f.Length = c.Length;
      s.Fields.push_back(f);
    }
    // The primary index is marked unique; the secondary indexes below don't set Unique.
    if (primary) {
      TIndexDefinition p;
      p.Fields = {{static_cast<std::int16_t>(*primary), false}};
      p.Unique = true;
      s.Primary = p;
    }
    for (const auto& [index, field] : indexes) {
      TIndexDefinition d;
      d.Name = index;
      d.Fields = {{static_cast<std::int16_t>(field), false}};
      s.Indexes.push_back(d);
    }
    // The table is closed right after creation and reopened through a cursor, and that cursor
    // appends the rows.
    TDataTable& created = dir_->CreateTable(name, s);
    dir_->CloseTable(created);
    TDataCursor cursor(*dir_);
    cursor.Open(name);
    const TFieldList& fields = cursor.Table().DataFile().FieldList();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    for (const auto& row : rows) {
      // Each row starts from a freshly initialised record, so fields beyond the end of a shorter
      // row keep what InitRecord wrote.
      cursor.InitRecord(record.data());
      for (std::size_t i = 0; i < row.size(); ++i) {
        const TFieldDescriptor& f = *fields.FieldByNumber(static_cast<int>(i + 1));
        if (!row[i]) {
          SetFieldNull(f, record);
          continue;
        }
        const std::string& v = *row[i];
        // Integers and dates take 4 little-endian bytes and floats take 8. For example, "738000"
        // goes through std::stoi and PutI32. Text that isn't numeric makes stoi or stod throw.
        std::uint8_t bytes[8] = {};
        switch (f.DataType) {
          case FieldType::String:
            WriteFieldText(f, record, v, 0);
            break;
          case FieldType::Integer:
          case FieldType::Date:
            le::PutI32(bytes, std::stoi(v));
            WriteField(f, record, {bytes, 4}, 0);
            break;
          case FieldType::Float:
            le::PutF64(bytes, std::stod(v));
            WriteField(f, record, {bytes, 8}, 0);
            break;
          case FieldType::Blob:
            // Memo text goes through the cursor's blob calls, written from offset 0, instead of
            // into the record bytes.
            cursor.OpenBlob(f.FieldNo, record.data(), TDataCursor::kBlobWrite);
            cursor.WriteBlob(f.FieldNo, record.data(), 0, static_cast<std::uint32_t>(v.size()),
                             reinterpret_cast<const std::uint8_t*>(v.data()));
            break;
          default:
            // FAIL() ends the test and returns from MakeTable at once.
            FAIL() << "type not handled by the fixture";
        }
      }
      cursor.AppendRecord(record.data(), false);
    }
    cursor.Close();
  }

  // In this data, dept 3 has no employees. Di's dept, Ed's salary, Bob's and Ed's notes and P2's
  // due date are NULL. P4 names employee 99, who isn't in emp.
  void MakeFixture() {
    MakeTable("dept", {{"id", FieldType::Integer}, {"name", FieldType::String, 20}}, 1, {},
              {{"1", "Sales"}, {"2", "Research"}, {"3", "Empty"}});
    MakeTable("emp",
              {{"id", FieldType::Integer},
               {"name", FieldType::String, 20},
               {"dept", FieldType::Integer},
               {"salary", FieldType::Integer},
               {"note", FieldType::Blob, 0, FieldSubtype::Memo}},
              1, {{"byDept", 3}},
              {{"10", "Ann", "1", "500", "likes tea"},
               {"11", "Bob", "1", "300", Null},
               {"12", "Cy", "2", "700", "tea and cake"},
               {"13", "Di", Null, "400", "cake"},
               {"14", "Ed", "2", Null, Null}});
    // proj gets no primary key of its own, and byEmp indexes its second field, emp.
    MakeTable("proj",
              {{"code", FieldType::String, 8},
               {"emp", FieldType::Integer},
               {"hours", FieldType::Float},
               {"due", FieldType::Date}},
              std::nullopt, {{"byEmp", 2}},
              {{"P1", "10", "1.5", "738000"},
               {"P2", "12", "2", Null},
               {"P3", "10", "4", "738100"},
               {"P4", "99", "8", "738200"}});
  }

  // Each pair becomes one row: the number as text and the poem as memo, with number as the primary
  // key.
  void MakeLyrics(const std::vector<std::pair<int, std::string>>& poems) {
    std::vector<std::vector<Cell>> rows;
    for (const auto& [n, p] : poems) rows.push_back({std::to_string(n), p});
    MakeTable("lyrics", {{"number", FieldType::Integer}, {"poem", FieldType::Blob, 0, FieldSubtype::Memo}}, 1, {},
              rows);
  }

  // Gives the text that Rows compares against: NULL for a null field, integers in signed decimal,
  // booleans as TRUE or FALSE, and ? for any other type.
  static std::string Text(TDataCursor& cursor, const TFieldDescriptor& f, const std::vector<std::uint8_t>& record) {
    const TFieldRead read = ReadField(f, record);
    if (read.IsNull) return "NULL";
    switch (f.DataType) {
      case FieldType::String:
        return ReadFieldText(f, record);
      case FieldType::Blob:
        // Blob text is read through the cursor, and this is the only case that uses it.
        return cursor.ReadMemoText(f, record);
      case FieldType::Integer:
      case FieldType::Date:
      case FieldType::Time:
        return std::to_string(le::I32(read.Bytes.data()));
      case FieldType::SmallInt:
        // SmallInt is read unsigned and cast to signed, so the bytes FF FF print as -1.
        return std::to_string(static_cast<std::int16_t>(le::U16(read.Bytes.data())));
      case FieldType::LargeInt:
        return std::to_string(le::I64(read.Bytes.data()));
      case FieldType::Boolean:
        return read.Bytes[0] != 0 ? "TRUE" : "FALSE";
      case FieldType::Float: {
        char buffer[64];
        // %g keeps six significant digits and drops trailing zeros, so 1.5 prints as 1.5 and 2.0
        // prints as 2.
        std::snprintf(buffer, sizeof buffer, "%g", le::F64(read.Bytes.data()));
        return buffer;
      }
      default:
        return "?";
    }
  }

  // Prepares, opens and executes; the rows of the result in its order.
  std::vector<std::string> Run(const std::string& sql, const std::vector<Cell>& params = {}) {
    // statement_ is assigned before Prepare, so if Prepare, Open or Execute throws, the failed
    // statement is still held for the caller to inspect.
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->Prepare(sql);
    // Parameters are bound by position from 0, and each value is passed as a string.
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i]) {
        statement_->Param(i).SetString(*params[i]);
      } else {
        statement_->Param(i).SetNull();
      }
    }
    statement_->Open(*dir_);
    TDataCursor* cursor = statement_->Execute();
    return Rows(*cursor);
  }

  static std::vector<std::string> Rows(TDataCursor& cursor) {
    std::vector<std::string> rows;
    const TFieldList& fields = cursor.Table().DataFile().FieldList();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    // Rewinds first, so the whole result is read however the cursor was left.
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::string row;
      for (const TFieldDescriptor& f : fields.Fields()) {
        if (f.IsHidden()) continue;
        // A separator goes before every visible field after field 1, even when the text so far is
        // empty: a first value of "" followed by x gives "|x".
        if (!row.empty() || f.FieldNo > 1) row += "|";
        row += Text(cursor, f, record);
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The result columns' names (hidden ones left out).
  static std::vector<std::string> ColumnNames(TDataCursor& cursor) {
    std::vector<std::string> names;
    for (const TFieldDescriptor& f : cursor.Table().DataFile().FieldList().Fields()) {
      if (!f.IsHidden()) names.push_back(f.FieldName);
    }
    return names;
  }

  // Table files in the private directory (result tables leave none
  // behind; the directory's lock file is the directory's own).
  std::vector<std::string> PrivateFiles() const {
    std::vector<std::string> names;
    // Names only, in whatever order the directory iterator yields them.
    for (const auto& entry : std::filesystem::directory_iterator(private_.Directory() + "priv")) {
      if (entry.path().filename() == "koralt.lck") continue;
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  koralt::testing::TestDirectory data_;
  koralt::testing::TestDirectory& private_ = data_;
  TDataEngine engine_;
  // session_ is built from engine_, which is declared above it and so is constructed first.
  TDataSession session_{engine_};
  TDataDirectory* dir_ = nullptr;
  // Declared last, so it would be destroyed before the session and engine even without TearDown.
  std::unique_ptr<TQueryStatement> statement_;
};

}  // namespace koralt::sql::testing
