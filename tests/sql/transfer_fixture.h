#pragma once

// A table "every" with a field of every type, and helpers that fill records
// from plain value texts, read them back as texts, and write and read the
// files of an import or export.
//
// Value texts are the engine's own literal forms (dates yyyy-mm-dd, times
// hh:mm:ss.zzz, timestamps with a blank between, BCD and floats with "."),
// never the transfer's, so that the tests do not check the transfer code
// against itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "sql/transfer/text_transfer.h"
#include "storage/data_engine.h"
#include "storage/records/bcd.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"
#include "test_support.h"

namespace koralt::sql::testing {

using koralt::testing::CodeOf;
using koralt::testing::TestDirectory;

// A row as texts by field name; a missing name is NULL.
using Row = std::map<std::string, std::string>;

inline TFieldDescriptor Field(const char* name, FieldType type, FieldSubtype sub = FieldSubtype::None,
                              std::uint16_t length = 0, std::uint8_t scale = 0) {
  TFieldDescriptor f;
  f.FieldName = name;
  f.DataType = type;
  f.SubType = sub;
  f.Length = length;
  f.Scale = scale;
  return f;
}

// Every type a table holds; the primary index is the default one on
// RecordID, so records keep the order they were added in.
inline TTableStructure EveryStructure() {
  TTableStructure s;
  s.Fields = {Field("s", FieldType::String, FieldSubtype::None, 40),
              Field("c", FieldType::String, FieldSubtype::FixedChar, 6),
              Field("g", FieldType::String, FieldSubtype::Guid, 38),
              Field("d", FieldType::Date),
              Field("m", FieldType::Blob, FieldSubtype::Memo),
              Field("b", FieldType::Boolean),
              Field("si", FieldType::SmallInt),
              Field("i", FieldType::Integer),
              Field("f", FieldType::Float),
              Field("mo", FieldType::Float, FieldSubtype::Money),
              Field("n", FieldType::Bcd, FieldSubtype::None, 0, 2),
              Field("t", FieldType::Time),
              Field("ts", FieldType::Timestamp),
              Field("w", FieldType::Word),
              Field("l", FieldType::LargeInt),
              Field("bl", FieldType::Blob),
              Field("by", FieldType::Bytes, FieldSubtype::None, 4),
              Field("ai", FieldType::Integer, FieldSubtype::AutoInc)};
  return s;
}

// The engine's literal text of a stored value; nothing for NULL. BLOB
// fields give their first block number (0 = empty).
inline std::optional<std::string> ValueText(const TFieldDescriptor& f, std::span<const std::uint8_t> record) {
  const TFieldRead v = ReadField(f, record);
  if (v.IsNull) return std::nullopt;
  const std::uint8_t* p = v.Bytes.data();
  char buffer[64];
  switch (f.DataType) {
    case FieldType::String:
      return ReadFieldText(f, record);
    case FieldType::Date:
      return DateToText(le::I32(p));
    case FieldType::Time: {
      const std::int32_t ms = le::I32(p);
      std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                    ms % 1000);
      return std::string(buffer);
    }
    case FieldType::Timestamp: {
      const double stamp = le::F64(p);
      const std::int32_t ms = TimestampTime(stamp);
      std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                    ms % 1000);
      return DateToText(TimestampDate(stamp)) + buffer;
    }
    case FieldType::Boolean:
      return le::U16(p) != 0 ? "true" : "false";
    case FieldType::SmallInt:
      return std::to_string(le::I16(p));
    case FieldType::Word:
      return std::to_string(le::U16(p));
    case FieldType::Integer:
      return std::to_string(le::I32(p));
    case FieldType::LargeInt:
      return std::to_string(le::I64(p));
    case FieldType::Float:
      // Transfers keep 15 significant digits.
      std::snprintf(buffer, sizeof buffer, "%.15g", le::F64(p));
      return std::string(buffer);
    case FieldType::Bcd:
      return CurrencyToText(BcdToCurrency(p));
    case FieldType::Bytes:
    case FieldType::VarBytes:
      return std::string(reinterpret_cast<const char*>(p), v.Bytes.size());
    case FieldType::Blob:
      return std::to_string(le::I32(p));
    default:
      return std::nullopt;
  }
}

// Writes the engine's literal text into a field of a record buffer.
inline void SetValue(const TFieldDescriptor& f, std::span<std::uint8_t> record, const std::string& text) {
  std::uint8_t bytes[kBcdSize] = {};
  std::size_t size = 0;
  switch (f.DataType) {
    case FieldType::String:
      WriteFieldText(f, record, text, 0);
      return;
    case FieldType::Date:
      le::PutI32(bytes, ParseDate(text).value());
      size = 4;
      break;
    case FieldType::Time:
      le::PutI32(bytes, ParseTime(text).value());
      size = 4;
      break;
    case FieldType::Timestamp:
      le::PutF64(bytes, ParseTimestamp(text).value());
      size = 8;
      break;
    case FieldType::Boolean:
      le::PutU16(bytes, ParseBoolean(text).value() ? 1 : 0);
      size = 2;
      break;
    case FieldType::SmallInt:
      le::PutI16(bytes, ParseSmallInt(text).value());
      size = 2;
      break;
    case FieldType::Word:
      le::PutU16(bytes, ParseWord(text).value());
      size = 2;
      break;
    case FieldType::Integer:
      le::PutI32(bytes, ParseInteger(text).value());
      size = 4;
      break;
    case FieldType::LargeInt:
      le::PutI64(bytes, ParseLargeInt(text).value());
      size = 8;
      break;
    case FieldType::Float:
      le::PutF64(bytes, ParseFloat(text).value());
      size = 8;
      break;
    case FieldType::Bcd:
      CurrencyToBcd(TextToCurrency(text).value(), f.Scale, bytes);
      size = kBcdSize;
      break;
    case FieldType::Bytes:
    case FieldType::VarBytes:
      WriteField(f, record, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                 0);
      return;
    default:
      FAIL() << "no literal for field " << f.FieldName;
  }
  WriteField(f, record, std::span<const std::uint8_t>(bytes, size), 0);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The message of the engine error an action raises ("" when it raises none).
inline std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORALTEngineError& e) {
    return e.what();
  }
  return "";
}

// The error context of the engine error an action raises.
inline ErrorContext ContextOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORALTEngineError& e) {
    return e.Context();
  }
  return {};
}

class TransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    dir_ = &session_.OpenDataDir("db", tmp_.Directory());
  }
  void TearDown() override { cursors_.clear(); }

  // Creates the table (replacing one of that name) and opens a cursor on it.
  TDataCursor& Create(const std::string& name, const TTableStructure& structure = EveryStructure()) {
    TDataTable& created = dir_->CreateTable(name, structure);
    dir_->CloseTable(created);
    return Open(name);
  }

  TDataCursor& Open(const std::string& name) {
    cursors_.push_back(std::make_unique<TDataCursor>(*dir_));
    cursors_.back()->Open(name);
    return *cursors_.back();
  }

  const TFieldList& FieldsOf(TDataCursor& c) { return c.Table().DataFile().FieldList(); }

  // Appends a record holding the row's values (AutoInc fields get theirs).
  void Insert(TDataCursor& c, const Row& row) {
    std::vector<std::uint8_t> record(c.RecordSize());
    c.InitRecord(record.data());
    for (const auto& [name, text] : row) {
      const TFieldDescriptor* f = FieldsOf(c).FieldByName(name);
      ASSERT_NE(f, nullptr) << name;
      SetValue(*f, record, text);
    }
    c.AppendRecord(record.data(), false);
  }

  // Every record in the cursor's order, as texts of the named fields (all
  // stored fields when none are named).
  std::vector<Row> Rows(TDataCursor& c, const std::vector<std::string>& names = {}) {
    std::vector<Row> rows;
    std::vector<std::uint8_t> record(c.RecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      Row row;
      for (const TFieldDescriptor& f : FieldsOf(c).Fields()) {
        if (!names.empty() && std::find(names.begin(), names.end(), f.FieldName) == names.end()) continue;
        if (auto text = ValueText(f, record)) row[f.FieldName] = *text;
      }
      rows.push_back(row);
    }
    return rows;
  }

  TTextTransferOptions Options(TDataCursor& c, const std::string& file, const std::vector<std::string>& columns = {}) {
    TTextTransferOptions o;
    o.FileName = tmp_.Path(file);
    o.Columns = TransferColumns(c, columns);
    return o;
  }

  TestDirectory tmp_;
  TDataEngine engine_;
  TDataSession session_{engine_};
  TDataDirectory* dir_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

}  // namespace koralt::sql::testing
