#pragma once

// A table schema made up in memory and an index file over it, for the
// index file, key and B-tree tests.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/table/index_file.h"
#include "storage/records/record_values.h"
#include "test_support.h"

namespace koralt::testing {

struct FieldSpec {
  std::string Name;
  FieldType Type = FieldType::Integer;
  std::uint16_t Length = 0;
  FieldSubtype SubType = FieldSubtype::None;
};

class FakeSchema : public TTableSchema {
public:
  FakeSchema(std::vector<FieldSpec> specs, std::uint32_t page_size = 4096, std::uint32_t locale = 0)
      : page_size_(page_size), locale_(locale) {
    std::vector<TFieldDescriptor> fields;
    std::int16_t number = 1;
    for (const FieldSpec& spec : specs) {
      TFieldDescriptor field;
      field.FieldNo = number++;
      field.FieldName = spec.Name;
      field.DataType = spec.Type;
      field.SubType = spec.SubType;
      field.Length = spec.Length;
      fields.push_back(field);
    }
    DeriveFieldLayout(fields);
    fields_ = TFieldList(std::move(fields));
  }

  const std::string& TableName() const override { return name_; }
  const TFieldList& FieldList() const override { return fields_; }
  std::uint32_t LocaleId() const override { return locale_; }
  std::uint32_t IndexPageSize() const override { return page_size_; }
  std::uint32_t BlobBlockSize() const override { return 512; }
  std::int32_t NextBlobChangeNumber() override { return ++blob_change_; }
  bool Encrypted() const override { return encrypted; }
  // A position-dependent byte mask: enough to prove that every unit passes
  // through the cipher, and that it does so as one buffer.
  void Encipher(std::span<std::uint8_t> bytes) const override {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= static_cast<std::uint8_t>(0xA5 + i * 7);
  }
  void Decipher(std::span<std::uint8_t> bytes) const override { Encipher(bytes); }

  bool encrypted = false;

private:
  std::string name_ = "people";
  TFieldList fields_;
  std::uint32_t page_size_;
  std::uint32_t locale_;
  std::int32_t blob_change_ = 0;
};

// A zeroed record of the schema with "RecordID" set.
inline std::vector<std::uint8_t> NewRecord(const TTableSchema& schema, std::int32_t id) {
  std::vector<std::uint8_t> record(schema.FieldList().RecordLength(), 0);
  SetRecordId(record, id);
  return record;
}

inline void SetInt(const TTableSchema& schema, std::vector<std::uint8_t>& record, int field, std::int64_t value) {
  const TFieldDescriptor& f = *schema.FieldList().FieldByNumber(field);
  std::uint8_t bytes[8];
  le::PutI64(bytes, value);
  WriteField(f, record, std::span<const std::uint8_t>(bytes, f.PhysicalSize), 0);
}

inline void SetDouble(const TTableSchema& schema, std::vector<std::uint8_t>& record, int field, double value) {
  const TFieldDescriptor& f = *schema.FieldList().FieldByNumber(field);
  std::uint8_t bytes[8];
  le::PutF64(bytes, value);
  WriteField(f, record, std::span<const std::uint8_t>(bytes, 8), 0);
}

inline void SetText(const TTableSchema& schema, std::vector<std::uint8_t>& record, int field, const std::string& text) {
  WriteFieldText(*schema.FieldList().FieldByNumber(field), record, text, schema.LocaleId());
}


inline std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// An engine, a test directory, a schema and an index file created in it.
class IndexFileTest : public ::testing::Test {
protected:
  std::unique_ptr<TIndexFile> MakeFile(FakeSchema& schema, const std::string& name = "people.idx") {
    auto file = std::make_unique<TIndexFile>(engine_, false, dir_.Path(name), schema);
    file->Create();
    return file;
  }

  // Writes header and pages and opens the file afresh, so that everything
  // is read back from disk.
  std::unique_ptr<TIndexFile> Reopen(std::unique_ptr<TIndexFile> file, FakeSchema& schema) {
    file->FlushBuffers();
    file->WriteHeader();
    std::string name = file->FileName();
    file.reset();
    auto again = std::make_unique<TIndexFile>(engine_, false, name, schema);
    again->Open(false, false);
    return again;
  }

  TDataEngine engine_;
  TestDirectory dir_;
};

}  // namespace koralt::testing
