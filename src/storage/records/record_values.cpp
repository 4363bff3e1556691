/*
 * Reads and writes the header and field values of a physical record buffer passed as a byte span.
 * Each entry point first checks that the buffer holds the whole header (CheckHeader) or that the
 * field's flag byte and value bytes lie inside it (CheckInside), and raises KORALT_HEADERCORRUPT
 * otherwise, so a descriptor from a damaged header cannot reach outside the buffer. Header
 * integers are little-endian. The stored hash covers only the bytes after the header, so
 * StoreRecordHash has to run after the last field write. String values go through WriteFieldText,
 * other types are copied raw, and every field writer skips hidden fields.
 */
#include "storage/records/record_values.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "storage/errors.h"

namespace koralt {
namespace {

// Strings are prepared in a work area one byte longer than the longest
// string field (512 characters and the NUL).
constexpr std::size_t kStringWorkArea = kMaxFieldLength + 1;

// A descriptor and a record buffer that do not belong together mean the
// table's header is damaged.
[[noreturn]] void RaiseOutside(const TFieldDescriptor& field) {
  RaiseError(KORALT_HEADERCORRUPT, ErrorArgs{.FieldName = field.FieldName});
}

// Each header accessor and both hash calls run this first, so a buffer shorter than the header
// raises instead of being read or written past its end.
void CheckHeader(std::size_t record_size) {
  if (record_size < kRecordHeaderSize) RaiseError(KORALT_HEADERCORRUPT);
}

// The bytes of a field's value; hidden fields have no flag byte.
std::size_t ValueStart(const TFieldDescriptor& field) {
  return field.IsHidden() ? field.Offset : field.Offset + 1u;
}

void CheckInside(const TFieldDescriptor& field, std::size_t record_size) {
  const std::size_t start = ValueStart(field);
  // A stored field's flag byte must lie after the header; hidden fields skip this test, so their
  // Offset may point into the header.
  if (!field.IsHidden() && field.Offset < kRecordHeaderSize) RaiseOutside(field);
  // The whole physical size must fit, a BLOB's full reference included, even though only its first
  // 4 bytes are ever read or written.
  if (start + field.PhysicalSize > record_size) RaiseOutside(field);
}

std::size_t ReadableSize(const TFieldDescriptor& field) {
  return field.DataType == FieldType::Blob ? std::min<std::size_t>(4, field.PhysicalSize) : field.PhysicalSize;
}

}  // namespace

RecordState RecordStateOf(std::span<const std::uint8_t> record) {
  CheckHeader(record.size());
  return static_cast<RecordState>(record[kRecordStateOffset]);
}

void SetRecordState(std::span<std::uint8_t> record, RecordState state) {
  CheckHeader(record.size());
  record[kRecordStateOffset] = static_cast<std::uint8_t>(state);
}

std::int32_t RecordLinkOf(std::span<const std::uint8_t> record) {
  CheckHeader(record.size());
  // Little-endian whatever the host's byte order.
  return le::I32(record.data() + kRecordNumberOffset);
}

void SetRecordLink(std::span<std::uint8_t> record, std::int32_t number) {
  CheckHeader(record.size());
  le::PutI32(record.data() + kRecordNumberOffset, number);
}

std::int32_t RecordIdOf(std::span<const std::uint8_t> record) {
  CheckHeader(record.size());
  return le::I32(record.data() + kRecordIdOffset);
}

void SetRecordId(std::span<std::uint8_t> record, std::int32_t id) {
  CheckHeader(record.size());
  le::PutI32(record.data() + kRecordIdOffset, id);
}

Md5Digest RecordHashOf(std::span<const std::uint8_t> record) {
  CheckHeader(record.size());
  Md5Digest digest{};
  // Copies the digest-sized run at kRecordHashOffset as stored; it is not compared with
  // ComputeRecordHash here.
  std::memcpy(digest.data(), record.data() + kRecordHashOffset, digest.size());
  return digest;
}

Md5Digest ComputeRecordHash(std::span<const std::uint8_t> record) {
  CheckHeader(record.size());
  // The hash starts after the header, so the state, link, record ID and the stored hash itself
  // never feed into it, and changing them leaves the hash matching.
  return Md5(record.subspan(kRecordHeaderSize));
}

void StoreRecordHash(std::span<std::uint8_t> record) {
  // A field written after this call leaves the stored hash out of date.
  const Md5Digest digest = ComputeRecordHash(record);
  std::memcpy(record.data() + kRecordHashOffset, digest.data(), digest.size());
}

TFieldRead ReadField(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  CheckInside(field, record.size());
  TFieldRead result;
  // Any nonzero flag byte means a value. Bytes points into `record`, so it must not outlive that
  // buffer.
  result.IsNull = field.IsHidden() ? false : record[field.Offset] == 0;
  result.Bytes = record.subspan(ValueStart(field), ReadableSize(field));
  return result;
}

bool IsFieldNull(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  return ReadField(field, record).IsNull;
}

void WriteFieldText(const TFieldDescriptor& field, std::span<std::uint8_t> record, std::string_view text,
                    std::uint32_t locale_id) {
  if (field.IsHidden()) return;
  CheckInside(field, record.size());
  const std::size_t size = field.PhysicalSize;
  // A zero-size field is left as it was, null flag included.
  if (size == 0) return;

  // The text as a C string, cut at the physical size: it stops at an
  // embedded NUL. Taken as a view, so that the common value (no case
  // mapping) is copied once, straight into the record.
  std::size_t cut = std::min({text.size(), size, kStringWorkArea - 1});
  // Example: a 4-byte field and the text "hello" give cut 4 ("hell") here, and the size - 1 rule
  // below leaves "hel" followed by a NUL.
  const void* nul = cut == 0 ? nullptr : std::memchr(text.data(), 0, cut);
  if (nul != nullptr) cut = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
  std::string_view value = text.substr(0, cut);

  // Trimming comes before case mapping and the final cut, so a value made only of blanks ends up
  // empty and is stored as NULL.
  if (field.SubType != FieldSubtype::FixedChar) {
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  }
  std::string mapped;
  // The cut to size - 1 follows the mapping, so the stored text fits whatever length MapCase
  // returns; `mapped` owns the bytes `value` then views.
  if (field.Case == CharCase::Lower) {
    mapped = platform::MapCase(value, platform::CaseMapping::Lower, locale_id);
    value = mapped;
  } else if (field.Case == CharCase::Upper) {
    mapped = platform::MapCase(value, platform::CaseMapping::Upper, locale_id);
    value = mapped;
  }
  // After this, value.size() is at most size - 1, so the NUL at out[value.size()] stays within the
  // physical size that CheckInside confirmed.
  if (value.size() > size - 1) value = value.substr(0, size - 1);

  std::uint8_t* out = record.data() + field.Offset + 1;
  std::memcpy(out, value.data(), value.size());
  out[value.size()] = 0;
  record[field.Offset] = value.empty() ? 0 : 1;
}

void WriteField(const TFieldDescriptor& field, std::span<std::uint8_t> record,
                std::span<const std::uint8_t> value, std::uint32_t locale_id) {
  if (field.IsHidden()) return;
  if (field.DataType == FieldType::String) {
    WriteFieldText(field, record,
                   std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), locale_id);
    return;
  }
  CheckInside(field, record.size());
  std::uint8_t* out = record.data() + field.Offset + 1;
  switch (field.DataType) {
    case FieldType::Boolean: {
      std::array<std::uint8_t, 2> raw{};
      // A value shorter than 2 bytes is zero-padded; an empty span stores 0, while the flag below
      // is still set to 1.
      std::memcpy(raw.data(), value.data(), std::min(value.size(), raw.size()));
      const std::uint16_t flag = le::U16(raw.data()) == 0 ? 0 : 1;
      if (field.PhysicalSize >= 2) le::PutU16(out, flag);
      break;
    }
    case FieldType::Blob: {
      const std::size_t count = std::min<std::size_t>(4, field.PhysicalSize);
      // Bytes 4 onward of a BLOB field are left untouched.
      std::memset(out, 0, count);
      std::memcpy(out, value.data(), std::min(value.size(), count));
      break;
    }
    default: {
      // Zeroing first means a shorter value is zero-filled, not sign-extended; a longer one keeps
      // only its first physical-size bytes.
      std::memset(out, 0, field.PhysicalSize);
      std::memcpy(out, value.data(), std::min<std::size_t>(value.size(), field.PhysicalSize));
      break;
    }
  }
  // Every non-string type is marked as holding a value, even when `value` is empty.
  record[field.Offset] = 1;
}

void SetFieldNull(const TFieldDescriptor& field, std::span<std::uint8_t> record) {
  if (field.IsHidden()) return;
  CheckInside(field, record.size());
  record[field.Offset] = 0;
  // Only the readable bytes are cleared, so the bytes of a BLOB field after its handle stay as
  // they were.
  std::memset(record.data() + field.Offset + 1, 0, ReadableSize(field));
}

std::string ReadFieldText(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  const TFieldRead read = ReadField(field, record);
  if (read.IsNull) return {};
  const auto* begin = reinterpret_cast<const char*>(read.Bytes.data());
  const auto* nul = static_cast<const char*>(std::memchr(begin, 0, read.Bytes.size()));
  // A field with no NUL among its bytes yields all of them.
  return std::string(begin, nul ? static_cast<std::size_t>(nul - begin) : read.Bytes.size());
}

}  // namespace koralt
