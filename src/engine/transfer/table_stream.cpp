/*
 * Saves a cursor's records as a self-describing byte stream and loads such a stream into a table,
 * converting values between field types where they differ. SaveToStream writes the engine's
 * signature digest, a version, one entry per table field (type, low byte of its physical size,
 * scale, name) and then, per record and field, a null flag and the value, with BLOB values
 * prefixed by a 32-bit size. LoadFromStream matches those entries to the target table's fields by
 * name through ReadEntries, then runs ReadRecord over every record without a buffer before
 * appending any. TPercentProgress turns a running count into percentage callbacks for both
 * directions.
 */
#include "engine/transfer/table_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/records/bcd.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"

namespace koralt {
namespace {

// Written into every saved stream; loading skips these 8 bytes without comparing them.
constexpr std::int64_t kStreamEngineVersion = 40100;
// Size of the engine signature digest at the head of a stream; the engine decides on load whether
// it accepts it.
constexpr std::size_t kDigestSize = 16;
// Cap on the 16-bit field count read from a stream, so a damaged count is refused before any entry
// is parsed.
constexpr std::size_t kMaxStreamFields = 1024;
// The stream's size travels as a 32-bit signed count through the dataset
// layer; a stream beyond it is refused rather than cut.
constexpr std::uint64_t kMaxStreamSize = 0x7FFFFFFF;

// Raises KORALT_LOADSTREAMERROR with the cursor's table name, the message and optionally the
// field; it never returns, so callers use it as a guard before each read.
[[noreturn]] void LoadError(const TDataCursor& cursor, const char* text, const std::string& field = {}) {
  RaiseError(KORALT_LOADSTREAMERROR, {.TableName = cursor.TableName(), .FieldName = field, .MessageText = text});
}

constexpr const char* kBadSignature = "Invalid signature in stream data";
constexpr const char* kBadVersion = "Invalid engine version number in stream data";
constexpr const char* kBadFieldCount = "Invalid field count in stream data";
constexpr const char* kBadDefinitions = "Invalid field definitions in stream data";
constexpr const char* kBadNullByte = "Invalid NULL byte in stream data";
constexpr const char* kBadValue = "Invalid data value in stream data";
constexpr const char* kBadBlobSize = "Invalid BLOB field size in stream data";
constexpr const char* kBadBlobData = "Invalid BLOB data value in stream data";

// Types whose stream value size follows from the type alone; strings and byte fields take the
// receiving field's size, and BLOBs carry their own size.
bool HasFixedSize(FieldType type) {
  return type != FieldType::String && type != FieldType::Bytes && type != FieldType::VarBytes &&
         type != FieldType::Blob;
}

// ----- values of another type -----

// A number as read from a value: exact integers, floats and decimals (the
// 64-bit currency form) kept apart so that no conversion goes through a
// form that loses what the target could hold.
struct TNumber {
  enum TKind { kInteger, kReal, kCurrency };
  TKind Kind = kInteger;
  std::int64_t Int = 0;
  double Real = 0;
};

// Decodes a stored little-endian numeric value; BCD becomes the scaled currency integer.
// Non-numeric types give nullopt, so ConvertValue goes on to the date and time cases.
std::optional<TNumber> ReadNumber(FieldType type, const std::uint8_t* p) {
  switch (type) {
    case FieldType::SmallInt:
      return TNumber{TNumber::kInteger, le::I16(p), 0};
    case FieldType::Word:
      return TNumber{TNumber::kInteger, le::U16(p), 0};
    case FieldType::Integer:
      return TNumber{TNumber::kInteger, le::I32(p), 0};
    case FieldType::LargeInt:
      return TNumber{TNumber::kInteger, le::I64(p), 0};
    case FieldType::Float:
      return TNumber{TNumber::kReal, 0, le::F64(p)};
    case FieldType::Bcd:
      return TNumber{TNumber::kCurrency, BcdToCurrency(p), 0};
    default:
      return std::nullopt;
  }
}

// The whole part toward zero, when it fits 64 bits.
std::optional<std::int64_t> WholePart(const TNumber& n) {
  switch (n.Kind) {
    case TNumber::kInteger:
      return n.Int;
    case TNumber::kCurrency:
      // Integer division truncates toward zero, dropping the fraction in the same direction as
      // trunc does for reals: a currency of -2.5 gives -2.
      return n.Int / kCurrencyScale;
    case TNumber::kReal: {
      if (!std::isfinite(n.Real)) return std::nullopt;
      double whole = std::trunc(n.Real);
      // The bounds are -2^63 and 2^63; the upper one is exclusive because 2^63 is an exact double
      // but not an int64, and casting it would be undefined. NaN and infinities were refused just
      // above.
      if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(whole);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> CurrencyOf(const TNumber& n) {
  switch (n.Kind) {
    case TNumber::kCurrency:
      return n.Int;
    case TNumber::kInteger:
      // Checks before multiplying: the divisions give the largest and smallest integers whose
      // scaled value still fits 64 bits.
      if (n.Int > std::numeric_limits<std::int64_t>::max() / kCurrencyScale ||
          n.Int < std::numeric_limits<std::int64_t>::min() / kCurrencyScale) {
        return std::nullopt;
      }
      return n.Int * kCurrencyScale;
    case TNumber::kReal: {
      if (!std::isfinite(n.Real)) return std::nullopt;
      // Rounds to the nearest currency unit instead of truncating, with halves going away from
      // zero as std::round does.
      double scaled = std::round(n.Real * static_cast<double>(kCurrencyScale));
      if (scaled < -9223372036854775808.0 || scaled >= 9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(scaled);
    }
  }
  return std::nullopt;
}

bool WriteNumber(const TNumber& n, const TFieldDescriptor& to, std::uint8_t* out) {
  // Range-checks the whole part against the target type; a real's fraction is dropped, not
  // rounded, so 3.9 written to Integer stores 3, and 70000 written to SmallInt fails.
  auto whole_in = [&](std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> v = WholePart(n);
    if (!v || *v < low || *v > high) return std::nullopt;
    return v;
  };
  switch (to.DataType) {
    case FieldType::SmallInt: {
      auto v = whole_in(INT16_MIN, INT16_MAX);
      if (!v) return false;
      le::PutI16(out, static_cast<std::int16_t>(*v));
      return true;
    }
    case FieldType::Word: {
      auto v = whole_in(0, UINT16_MAX);
      if (!v) return false;
      le::PutU16(out, static_cast<std::uint16_t>(*v));
      return true;
    }
    case FieldType::Integer: {
      auto v = whole_in(INT32_MIN, INT32_MAX);
      if (!v) return false;
      le::PutI32(out, static_cast<std::int32_t>(*v));
      return true;
    }
    // Any value WholePart returns already fits 64 bits, so no further range check is needed.
    case FieldType::LargeInt: {
      auto v = WholePart(n);
      if (!v) return false;
      le::PutI64(out, *v);
      return true;
    }
    // Float takes every number and never fails; a large integer may lose low bits in the double,
    // and currency is divided back to units.
    case FieldType::Float: {
      double d = n.Kind == TNumber::kReal       ? n.Real
                 : n.Kind == TNumber::kInteger ? static_cast<double>(n.Int)
                                              : static_cast<double>(n.Int) / kCurrencyScale;
      le::PutF64(out, d);
      return true;
    }
    case FieldType::Bcd: {
      auto currency = CurrencyOf(n);
      if (!currency) return false;
      // The currency value is encoded at the target field's own scale.
      CurrencyToBcd(*currency, to.PhysicalScale, out);
      return true;
    }
    default:
      return false;
  }
}

// Converts one value of a stream entry into the field's physical form;
// false when the types do not convert or the value does not fit.
bool ConvertValue(FieldType from, std::uint8_t from_scale, const std::uint8_t* in, std::size_t in_size,
                  const TFieldDescriptor& to, std::vector<std::uint8_t>& out) {
  // Sized to the target field and zeroed first, so bytes a conversion does not write stay zero.
  out.assign(to.PhysicalSize, 0);
  if (from == to.DataType) {
    // Same type but a different BCD scale goes through the currency form so the digits are
    // rescaled rather than copied.
    if (from == FieldType::Bcd && from_scale != to.PhysicalScale) {
      CurrencyToBcd(BcdToCurrency(in), to.PhysicalScale, out.data());
      return true;
    }
    // A same-type copy needs equal sizes; for string and byte entries ReadEntries set ValueSize to
    // the field's size, so this holds there.
    if (in_size != out.size()) return false;
    std::memcpy(out.data(), in, in_size);
    return true;
  }
  // A numeric source is written only to a numeric target; any other target makes WriteNumber
  // return false.
  if (std::optional<TNumber> n = ReadNumber(from, in)) return WriteNumber(*n, to, out.data());
  // Dates, times and timestamps.
  if (from == FieldType::Date && to.DataType == FieldType::Timestamp) {
    // A date becomes a timestamp at the start of that day.
    le::PutF64(out.data(), EncodeTimestamp(le::I32(in), 0));
    return true;
  }
  if (from == FieldType::Time && to.DataType == FieldType::Timestamp) {
    // A time alone is placed on kTimeOnlyDay.
    le::PutF64(out.data(), EncodeTimestamp(kTimeOnlyDay, le::I32(in)));
    return true;
  }
  if (from == FieldType::Timestamp && (to.DataType == FieldType::Date || to.DataType == FieldType::Time)) {
    double stamp = le::F64(in);
    if (!std::isfinite(stamp)) return false;
    std::int32_t day = TimestampDate(stamp);
    // A timestamp whose date part is zero or negative is refused for both Date and Time targets.
    if (day <= 0) return false;
    le::PutI32(out.data(), to.DataType == FieldType::Date ? day : TimestampTime(stamp));
    return true;
  }
  return false;
}

// One field entry of a stream, resolved against the table.
struct TEntry {
  FieldType Type = FieldType::Unknown;
  // Only the low byte of the saver's physical size; used to cross-check the entry, not to size
  // values.
  std::uint8_t SizeByte = 0;
  std::uint8_t Scale = 0;
  std::string Name;
  // The table field of the same name, compared case-insensitively; it points into the cursor
  // table's field list.
  const TFieldDescriptor* Field = nullptr;
  std::size_t ValueSize = 0;  // bytes of a non-BLOB value in the stream
};

class TStreamReader {
public:
  // Take advances without bounds checks, so each caller compares Remaining with the count first.
  TStreamReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Remaining() const { return bytes_.size() - at_; }
  std::size_t Position() const { return at_; }
  const std::uint8_t* Take(std::size_t count) {
    const std::uint8_t* p = bytes_.data() + at_;
    at_ += count;
    return p;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Parses the header and field entries and leaves the reader at the first record; every failure
// here raises before any record is touched.
std::vector<TEntry> ReadEntries(TDataCursor& cursor, TStreamReader& in) {
  TDataEngine& engine = cursor.Directory().Session().Engine();
  if (in.Remaining() < kDigestSize) LoadError(cursor, kBadSignature);
  std::span<const std::uint8_t, kDigestSize> digest(in.Take(kDigestSize), kDigestSize);
  // A stream of an engine whose digest is not accepted ends the load before anything else is read.
  if (!engine.AcceptsSignatureDigest(digest)) LoadError(cursor, kBadSignature);
  if (in.Remaining() < 8) LoadError(cursor, kBadVersion);
  in.Take(8);  // the version is not checked
  if (in.Remaining() < 2) LoadError(cursor, kBadFieldCount);
  const std::uint16_t count = le::U16(in.Take(2));
  if (count > kMaxStreamFields) LoadError(cursor, kBadFieldCount);
  std::vector<TEntry> entries;
  const TFieldList& fields = cursor.Table().DataFile().FieldList();
  for (std::uint16_t i = 0; i < count; ++i) {
    if (in.Remaining() < 4) LoadError(cursor, kBadDefinitions);
    TEntry e;
    // Each entry is four bytes (type, size low byte, scale, name length up to 255) followed by the
    // name.
    e.Type = static_cast<FieldType>(*in.Take(1));
    e.SizeByte = *in.Take(1);
    e.Scale = *in.Take(1);
    std::size_t length = *in.Take(1);
    if (in.Remaining() < length) LoadError(cursor, kBadDefinitions);
    const std::uint8_t* name = in.Take(length);
    e.Name.assign(reinterpret_cast<const char*>(name), length);
    for (const TFieldDescriptor& f : fields.Fields()) {
      if (platform::SameText1256(f.FieldName, e.Name)) {
        e.Field = &f;
        break;
      }
    }
    // A stream field the table lacks raises KORALT_OUTOFRANGE naming it, rather than a stream
    // error.
    if (e.Field == nullptr) {
      RaiseError(KORALT_OUTOFRANGE, {.TableName = cursor.TableName(), .FieldName = e.Name});
    }
    // A field given twice would be set twice in one record.
    for (const TEntry& other : entries) {
      if (other.Field == e.Field) LoadError(cursor, kBadDefinitions, e.Field->FieldName);
    }
    // How many bytes each value takes must be certain before any record is
    // read: a fixed-size type takes its own size, a string or bytes entry
    // the receiving field's size only when the stored low byte agrees.
    const bool blob_involved = e.Type == FieldType::Blob || e.Field->DataType == FieldType::Blob;
    if (!blob_involved) {
      if (!IsTableFieldType(e.Type)) LoadError(cursor, kBadDefinitions, e.Field->FieldName);
      if (HasFixedSize(e.Type)) {
        e.ValueSize = PhysicalSizeOf(e.Type, 0);
        // Only the low byte is stored, so a fixed type's size is compared modulo 256.
        if ((e.ValueSize & 0xFF) != e.SizeByte) LoadError(cursor, kBadDefinitions, e.Field->FieldName);
      } else {
        // A string field of physical size 300 accepts a stored size byte of 44 (300 & 0xFF) and
        // then reads 300 bytes per value.
        if ((e.Field->PhysicalSize & 0xFF) != e.SizeByte) LoadError(cursor, kBadDefinitions, e.Field->FieldName);
        e.ValueSize = e.Field->PhysicalSize;
      }
    }
    entries.push_back(std::move(e));
  }
  // Without fields no record can consume a byte.
  if (entries.empty() && in.Remaining() > 0) LoadError(cursor, kBadFieldCount);
  return entries;
}

}  // namespace

// ----- progress -----

TPercentProgress::TPercentProgress(const TPercentCallback& callback, std::uint64_t total, std::uint16_t steps)
    : callback_(callback), total_(total), every_(steps == 0 ? 100 : std::max(1, 100 / steps)) {}

// Calls back only when the percentage has risen at least every_ past the last report, with done
// clamped to total. With steps 20, every_ is 5; for total 200, done 9 gives 4 and no call, done 10
// gives 5 and a call.
void TPercentProgress::At(std::uint64_t done) {
  if (!callback_ || total_ == 0) return;
  int percent = static_cast<int>(std::min<std::uint64_t>(done, total_) * 100 / total_);
  if (percent >= last_ + every_) {
    last_ = percent;
    reported_ = true;
    callback_(percent);
  }
}

void TPercentProgress::Done() {
  // Sends a final 100 unless At already reported 100, so the caller sees exactly one 100.
  if (callback_ && !(reported_ && last_ == 100)) callback_(100);
  last_ = 100;
  reported_ = true;
}

// ----- saving -----

std::vector<std::uint8_t> SaveToStream(TDataCursor& cursor, const TPercentCallback& progress) {
  TDataTable& table = cursor.Table();
  const TFieldList& list = table.DataFile().FieldList();
  std::vector<std::uint8_t> block;
  // Each growth is checked before it happens, so the block stays within kMaxStreamSize and its
  // size remains a valid 32-bit signed count.
  auto make_room = [&](std::uint64_t count) {
    if (block.size() + count > kMaxStreamSize) {
      RaiseError(KORALT_SAVESTREAMERROR, {.TableName = cursor.TableName(), .MessageText = "The stream is too large"});
    }
  };
  auto put = [&](const void* bytes, std::size_t count) {
    make_room(count);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    block.insert(block.end(), p, p + count);
  };
  const Md5Digest& signature = table.Engine().SignatureDigest();
  put(signature.data(), signature.size());
  std::uint8_t number[8];
  le::PutI64(number, kStreamEngineVersion);
  put(number, 8);
  // The fields of the table, the only ones with a physical value.
  le::PutU16(number, static_cast<std::uint16_t>(list.FieldCount()));
  put(number, 2);
  for (const TFieldDescriptor& f : list.Fields()) {
    // Names are cut to kFieldNameCapacity and their length is stored in a single byte.
    std::string name = f.FieldName.substr(0, kFieldNameCapacity);
    std::uint8_t entry[4] = {static_cast<std::uint8_t>(f.DataType), static_cast<std::uint8_t>(f.PhysicalSize & 0xFF),
                             f.PhysicalScale, static_cast<std::uint8_t>(name.size())};
    put(entry, 4);
    put(name.data(), name.size());
  }
  const std::uint32_t total = cursor.GetRecordCount();
  TPercentProgress report(progress, total, cursor.Directory().Session().ProgressSteps);
  std::vector<std::uint8_t> buffer(cursor.RecordSize());
  std::uint64_t written = 0;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(buffer.data()) == 0) {
    for (const TFieldDescriptor& f : list.Fields()) {
      const std::uint8_t flag = IsFieldNull(f, buffer) ? 0 : 1;
      put(&flag, 1);
      if (flag == 0) continue;
      if (f.DataType != FieldType::Blob) {
        // The value starts one byte past the field's offset in the record buffer and is written at
        // its full physical size.
        put(buffer.data() + f.Offset + 1, f.PhysicalSize);
        continue;
      }
      // OpenBlob returns the size; the value is read straight into the block after its 4-byte
      // size, and FreeBlob runs on success and on failure alike.
      std::uint32_t size = cursor.OpenBlob(f.FieldNo, buffer.data(), TDataCursor::kBlobRead);
      try {
        le::PutU32(number, size);
        put(number, 4);
        make_room(size);
        std::size_t at = block.size();
        block.resize(at + size);
        cursor.ReadBlob(f.FieldNo, buffer.data(), 0, size, block.data() + at);
      } catch (...) {
        cursor.FreeBlob(f.FieldNo, buffer.data());
        throw;
      }
      cursor.FreeBlob(f.FieldNo, buffer.data());
    }
    // Saving counts progress in records, whereas loading counts stream bytes.
    report.At(++written);
  }
  report.Done();
  return block;
}

// ----- loading -----

namespace {

// Reads the values of one record. With a record buffer they are put into
// it (BLOB values opened in the cursor and listed in `opened`); without
// one they are only checked, each exactly as the loading pass would.
void ReadRecord(TDataCursor& cursor, TStreamReader& in, const std::vector<TEntry>& entries, std::uint8_t* record,
                std::vector<int>& opened, std::vector<std::uint8_t>& value) {
  // The data file's locale, passed to WriteField for each value.
  const std::uint32_t locale = cursor.Table().DataFile().LocaleId();
  // In checking mode the span is empty and no field is written.
  std::span<std::uint8_t> buffer(record, record != nullptr ? cursor.RecordSize() : 0);
  for (const TEntry& e : entries) {
    const TFieldDescriptor& f = *e.Field;
    if (in.Remaining() < 1) LoadError(cursor, kBadNullByte, f.FieldName);
    // Any byte other than 1 is read as null.
    if (*in.Take(1) != 1) {
      if (record != nullptr) SetFieldNull(f, buffer);
      continue;
    }
    if (f.DataType == FieldType::Blob || e.Type == FieldType::Blob) {
      // A BLOB pairs only with a BLOB: a BLOB entry for a non-BLOB field, or the reverse, is a bad
      // value.
      if (f.DataType != e.Type) LoadError(cursor, kBadValue, f.FieldName);
      if (in.Remaining() < 4) LoadError(cursor, kBadBlobSize, f.FieldName);
      const std::uint32_t size = le::U32(in.Take(4));
      if (in.Remaining() < size) LoadError(cursor, kBadBlobData, f.FieldName);
      const std::uint8_t* data = in.Take(size);
      if (record == nullptr) continue;
      // The field is nulled, then a new BLOB is opened for writing and its number recorded so a
      // failure later in this record can free it.
      SetFieldNull(f, buffer);
      cursor.OpenBlob(f.FieldNo, record, TDataCursor::kBlobWrite);
      opened.push_back(f.FieldNo);
      cursor.WriteBlob(f.FieldNo, record, 0, size, data);
      continue;
    }
    if (in.Remaining() < e.ValueSize) LoadError(cursor, kBadValue, f.FieldName);
    const std::uint8_t* data = in.Take(e.ValueSize);
    // Conversion also runs in checking mode, so a value that would not fit fails in the check pass
    // before any append.
    if (!ConvertValue(e.Type, e.Scale, data, e.ValueSize, f, value)) LoadError(cursor, kBadValue, f.FieldName);
    if (record != nullptr) WriteField(f, buffer, value, locale);
  }
}

}  // namespace

void LoadFromStream(TDataCursor& cursor, std::span<const std::uint8_t> stream, const TPercentCallback& progress) {
  // Progress here is measured in stream bytes, fed from in.Position after each record.
  TPercentProgress report(progress, stream.size(), cursor.Directory().Session().ProgressSteps);
  // An empty stream loads nothing and is not an error, unlike a stream cut inside its header.
  if (stream.empty()) {
    report.Done();
    return;
  }
  TStreamReader in(stream);
  const std::vector<TEntry> entries = ReadEntries(cursor, in);
  std::vector<std::uint8_t> buffer(cursor.RecordSize());
  std::vector<std::uint8_t> value;
  std::vector<int> opened;
  // A cut or damaged stream changes nothing: every record is read through
  // once before the first is appended. Only what the append itself refuses
  // (a key violation, a constraint) stops a load part-way.
  for (TStreamReader check = in; check.Remaining() > 0;) ReadRecord(cursor, check, entries, nullptr, opened, value);
  // The check pass used a copy of the reader, so in still stands at the first record here.
  while (in.Remaining() > 0) {
    // Resets the buffer per record, so fields absent from the stream keep their initial values.
    cursor.InitRecord(buffer.data());
    opened.clear();
    try {
      ReadRecord(cursor, in, entries, buffer.data(), opened, value);
      // Only the last record stands the cursor on itself: repositioning
      // after each one would rebuild the cursor's view every time.
      cursor.AppendRecord(buffer.data(), in.Remaining() == 0);
    } catch (...) {
      // BLOBs opened for this record but not posted are freed; errors while freeing are swallowed
      // so the original exception is the one rethrown.
      for (int field_no : opened) {
        try {
          cursor.FreeBlob(field_no, buffer.data());
        } catch (...) {
          // Posted and closed already, or never opened as far as the buffer tells.
        }
      }
      throw;
    }
    report.At(in.Position());
  }
  report.Done();
}

}  // namespace koralt
