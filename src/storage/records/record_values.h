#pragma once

// Values inside a physical record buffer: the record header (state, physical
// number, "RecordID", "RecordHash") and the fields, each a null-flag byte
// (1 = has a value, 0 = NULL) followed by its physical bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/crypto/digest.h"
#include "storage/records/field_types.h"

namespace koralt {

enum class RecordState : std::uint8_t { InUse = 0, Deleted = 1 };

// Header access; `record` must hold at least the 25 header bytes.
RecordState RecordStateOf(std::span<const std::uint8_t> record);
void SetRecordState(std::span<std::uint8_t> record, RecordState state);
// In use: the record's own physical number; deleted: the next free record
// (0 ends the free list).
std::int32_t RecordLinkOf(std::span<const std::uint8_t> record);
void SetRecordLink(std::span<std::uint8_t> record, std::int32_t number);
std::int32_t RecordIdOf(std::span<const std::uint8_t> record);
void SetRecordId(std::span<std::uint8_t> record, std::int32_t id);
Md5Digest RecordHashOf(std::span<const std::uint8_t> record);
// MD5 of bytes 25 to the end of the record; store it once every value is in place.
Md5Digest ComputeRecordHash(std::span<const std::uint8_t> record);
void StoreRecordHash(std::span<std::uint8_t> record);

// What a field holds: its null state and raw bytes (the physical size; the
// first 4 bytes of a BLOB reference). The bytes view the record buffer.
struct TFieldRead {
  bool IsNull = true;
  std::span<const std::uint8_t> Bytes{};
};

// Reads a stored or hidden field. Hidden fields never read as NULL.
// A field that does not lie inside the record raises KORALT_HEADERCORRUPT.
TFieldRead ReadField(const TFieldDescriptor& field, std::span<const std::uint8_t> record);
bool IsFieldNull(const TFieldDescriptor& field, std::span<const std::uint8_t> record);

// Writes a value by the rules of its type:
// - string: `value` is text (up to its first NUL); cut to the physical size,
//   trailing blanks dropped unless the subtype is fixed-length, the field's
//   character case applied with `locale_id`, at most size - 1 characters and
//   a NUL written; bytes after the NUL keep what the buffer held; an empty
//   result is NULL.
// - boolean: any value other than 0 and 1 becomes 1.
// - BLOB: `value` is the 4-byte handle, kept in the first 4 of the 8 bytes.
// - other types: the physical size copied unchanged (a shorter value is
//   zero-extended).
// The null flag becomes 1 except for the empty string. Writing a hidden
// field this way does nothing.
void WriteField(const TFieldDescriptor& field, std::span<std::uint8_t> record,
                std::span<const std::uint8_t> value, std::uint32_t locale_id);

// The string rule for a text value (the same as WriteField on a string field).
void WriteFieldText(const TFieldDescriptor& field, std::span<std::uint8_t> record, std::string_view text,
                    std::uint32_t locale_id);

// Flag 0 and the physical bytes zeroed (a BLOB field's first 4 bytes).
void SetFieldNull(const TFieldDescriptor& field, std::span<std::uint8_t> record);

// The text of a string field up to its NUL; empty for NULL.
std::string ReadFieldText(const TFieldDescriptor& field, std::span<const std::uint8_t> record);

}  // namespace koralt
