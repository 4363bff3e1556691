#pragma once

// What a table's index and BLOB files need to know of the table, which its
// data file holds: the name for error messages, the fields, the locale, the
// page and block sizes, the BLOB change numbers and the table's cipher.

#include <cstdint>
#include <span>
#include <string>

#include "storage/records/field_types.h"

namespace koralt {

class TTableSchema {
public:
  virtual ~TTableSchema() = default;

  virtual const std::string& TableName() const = 0;
  virtual const TFieldList& FieldList() const = 0;
  virtual std::uint32_t LocaleId() const = 0;
  virtual std::uint32_t IndexPageSize() const = 0;
  virtual std::uint32_t BlobBlockSize() const = 0;
  // Gives out the next BLOB change number (1 after 2,147,483,647).
  virtual std::int32_t NextBlobChangeNumber() = 0;

  // Whole 8-byte blocks of `bytes` pass through the table's cipher; both do
  // nothing for a table without a password.
  virtual bool Encrypted() const = 0;
  virtual void Encipher(std::span<std::uint8_t> bytes) const = 0;
  virtual void Decipher(std::span<std::uint8_t> bytes) const = 0;
};

}  // namespace koralt
