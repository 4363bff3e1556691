// Consistency checks of a data file's header and field descriptors: the
// quick check run when a table is first opened, and verify and repair.

#include <algorithm>
#include <set>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/text.h"
#include "storage/data_engine.h"
#include "storage/table/data_file.h"
#include "storage/records/field_validation.h"

namespace koralt {
namespace {


bool HasLength(FieldType type) {
  return type == FieldType::String || type == FieldType::Bytes || type == FieldType::VarBytes;
}

std::string Upper(const std::string& text) { return platform::ToUpper1256(std::string(platform::TrimBlanks(text))); }

// The length a repair leaves a field with: strings and bytes longer than 512
// are cut to 512, other types carry no length.
std::uint16_t MendedLength(const TFieldDescriptor& f) {
  if (HasLength(f.DataType)) return std::min(f.Length, kMaxFieldLength);
  return 0;
}

}  // namespace

std::size_t TDataFile::StoredNameLength(std::size_t i) const {
  std::size_t cut = fields_.Fields()[i].FieldName.size();
  return i < stored_name_lengths_.size() ? std::max<std::size_t>(cut, stored_name_lengths_[i]) : cut;
}

void TDataFile::QuickCheck() const {
  if (LocaleId() != 0 && !Engine().LocaleIdKnown(LocaleId())) {
    RaiseTableError(KORALT_CANNOTLOADLDDRV, TableName());
  }
  std::vector<TFieldDescriptor> fields(fields_.Fields().begin(), fields_.Fields().end());
  std::set<std::string> names;
  std::uint32_t position = kRecordHeaderSize;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TFieldDescriptor f = fields[i];
    std::string name = std::string(platform::TrimBlanks(f.FieldName));
    // The name's own length byte must fit its 60 characters (the name as
    // read is cut). Physical size and scale follow from type, length and
    // scale; the stored copies are what records are read by, so they must
    // be the derived ones.
    bool bad = name.empty() || StoredNameLength(i) > kFieldNameCapacity || !IsFieldNameStart(name[0]) ||
               f.PhysicalSize != PhysicalSizeOf(f.DataType, f.Length) || f.PhysicalScale != f.Scale ||
               !names.insert(Upper(name)).second || f.FieldNo != static_cast<std::int16_t>(i + 1) ||
               f.DataType == FieldType::Unknown || !IsTableFieldType(f.DataType) ||
               (HasLength(f.DataType) ? (f.Length == 0 || f.Length > kMaxFieldLength) : f.Length != 0) ||
               !IsValidValueText(f.DataType, f.DefaultValue) || !IsValidValueText(f.DataType, f.MinValue) ||
               !IsValidValueText(f.DataType, f.MaxValue) || (f.DataType != FieldType::Bcd && f.Scale != 0) ||
               f.Offset != position;
    if (bad) HeaderCorrupt();
    position += PhysicalSizeOf(f.DataType, f.Length) + 1u;
  }
  if ((position + 7) / 8 * 8 != RecordLength()) HeaderCorrupt();
  // The header's count decides whether the BLOB file is opened at all; a
  // BLOB field without it would have no file to read its value from.
  if (fields_.BlobFieldCount() != BlobFieldCount()) HeaderCorrupt();
  std::uint64_t size = PhysicalSize();
  std::uint64_t start = FirstUnitPosition();
  if (size > start) {
    std::uint64_t part = size - start;
    if (part % RecordLength() != 0) HeaderCorrupt();
    std::uint64_t records = part / RecordLength();
    if (static_cast<std::uint64_t>(PhysicalRecordCount()) != records) HeaderCorrupt();
  } else if (PhysicalRecordCount() != 0) {
    HeaderCorrupt();
  }
  if (FirstFreeRecord() < 0 || static_cast<std::uint32_t>(FirstFreeRecord()) > PhysicalRecordCount()) {
    HeaderCorrupt();
  }
}

bool TDataFile::VerifyHeader(bool repair, std::vector<std::string>& messages) {
  const std::size_t reported_before = messages.size();
  auto report = [&](const std::string& verify, const std::string& fixed_suffix) {
    messages.push_back(repair ? verify + fixed_suffix : verify);
  };
  const std::string fixed = ", error fixed";
  const std::string not_fixable = ", error cannot be fixed";

  std::vector<TFieldDescriptor> fields(fields_.Fields().begin(), fields_.Fields().end());

  // The records were written with the header's record length. When the
  // layout the descriptors give (as a repair would leave them) disagrees
  // with it while the file holds records, nothing tells which side is
  // damaged: taking the descriptors' length would cut or shift every
  // record. Such a header is reported as not fixable and the layout, the
  // record length and the record part are left as they are.
  std::uint32_t mended_position = kRecordHeaderSize;
  for (const TFieldDescriptor& f : fields) mended_position += PhysicalSizeOf(f.DataType, MendedLength(f)) + 1u;
  const std::uint32_t mended_length = (mended_position + 7) / 8 * 8;
  const bool holds_records = PhysicalSize() > FirstUnitPosition() || PhysicalRecordCount() != 0;
  const bool layout_mendable =
      mended_length <= kMaxRecordLength && (mended_length == RecordLength() || !holds_records);
  const std::string layout_suffix = layout_mendable ? fixed : not_fixable;
  const bool mend_layout = repair && layout_mendable;

  std::uint32_t position = kRecordHeaderSize;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TFieldDescriptor& f = fields[i];
    const std::string number = std::to_string(i + 1);
    if (std::string(platform::TrimBlanks(f.FieldName)).empty()) {
      report("Invalid field name (blank) for field # " + number + " in table header", fixed);
      if (repair) f.FieldName = "Repaired_Fld" + number;
    } else if (!IsFieldNameStart(std::string(platform::TrimBlanks(f.FieldName))[0])) {
      report("Invalid field name (first character) for field " + f.FieldName + " in table header", fixed);
      if (repair) f.FieldName = ("_" + f.FieldName).substr(0, kFieldNameCapacity);
    }
    if (std::max(f.FieldName.size(), StoredNameLength(i)) > kFieldNameCapacity) {
      report("Invalid field name (too long) for field " + f.FieldName + " in table header", fixed);
      if (repair) f.FieldName.resize(std::min(f.FieldName.size(), kFieldNameCapacity));
    }
    bool duplicate = std::any_of(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i),
                                 [&](const TFieldDescriptor& o) { return Upper(o.FieldName) == Upper(f.FieldName); });
    if (duplicate) {
      report("Invalid field name (duplicate) for field " + f.FieldName + " in table header", fixed);
      if (repair) f.FieldName = (number + f.FieldName).substr(0, kFieldNameCapacity);
    }
    if (f.DataType == FieldType::Unknown || !IsTableFieldType(f.DataType)) {
      report("Invalid field data type (Unknown) for field " + f.FieldName + " in table header", not_fixable);
    }
    if (HasLength(f.DataType)) {
      const std::string text = "Invalid field length for field " + f.FieldName + " in table header (" +
                               std::to_string(f.Length) + ")";
      if (f.Length > kMaxFieldLength) {
        report(text, layout_suffix);
        if (mend_layout) f.Length = kMaxFieldLength;
      } else if (f.Length == 0) {
        report(text, not_fixable);
      }
    } else if (f.Length != 0) {
      report("Invalid field length for field " + f.FieldName + " in table header", layout_suffix);
      if (mend_layout) f.Length = 0;
    }
    struct ValueText {
      std::string* text;
      const char* label;
    } texts[] = {{&f.DefaultValue, "Invalid default value for field "},
                 {&f.MinValue, "Invalid minimum value for field "},
                 {&f.MaxValue, "Invalid maximum value for field "}};
    for (auto& t : texts) {
      if (!IsValidValueText(f.DataType, *t.text)) {
        report(t.label + f.FieldName + " in table header", fixed);
        if (repair) t.text->clear();
      }
    }
    if (f.DataType != FieldType::Bcd && f.Scale != 0) {
      report("Invalid field decimals for field " + f.FieldName + " in table header", fixed);
      if (repair) f.Scale = 0;
    }
    const std::uint16_t size = PhysicalSizeOf(f.DataType, mend_layout ? f.Length : MendedLength(f));
    if (mend_layout) {
      f.PhysicalSize = size;
      f.PhysicalScale = f.Scale;
    }
    if (f.Offset != position) {
      report("Invalid field offset for field " + f.FieldName + " in table header", layout_suffix);
      if (mend_layout) f.Offset = static_cast<std::uint16_t>(position);
    }
    if (f.FieldNo != static_cast<std::int16_t>(i + 1)) {
      report("Invalid field number for field " + f.FieldName + " in table header", fixed);
      if (repair) f.FieldNo = static_cast<std::int16_t>(i + 1);
    }
    position += size + 1u;
  }

  if (mended_length != RecordLength()) {
    report("Invalid physical record length in table header", layout_suffix);
    if (mend_layout) le::PutU16(header_.data() + 45, static_cast<std::uint16_t>(mended_length));
  }
  // The record part is measured with the header's record length; when that
  // length is in doubt, cutting or recounting by it could lose records.
  const std::string records_suffix = layout_mendable ? fixed : not_fixable;
  const bool mend_records = repair && layout_mendable;
  std::uint64_t size = PhysicalSize();
  std::uint64_t start = FirstUnitPosition();
  std::uint64_t records = 0;
  if (size > start && RecordLength() != 0) {
    std::uint64_t part = size - start;
    records = part / RecordLength();
    if (part % RecordLength() != 0) {
      report("Physical records not aligned on even record size boundaries", records_suffix);
      if (mend_records) {
        Truncate(start + records * RecordLength());
        if (owner_ != nullptr && owner_->ForceBufferFlush()) Flush();
      }
    }
  }
  if (static_cast<std::uint64_t>(PhysicalRecordCount()) != records) {
    report("Physical record count not correct", records_suffix);
    if (mend_records) SetI32(29, static_cast<std::int32_t>(records + 1));
  }
  if (FirstFreeRecord() < 0 || static_cast<std::uint64_t>(FirstFreeRecord()) > records) {
    report("Invalid next free record pointer", fixed);
    if (repair) SetI32(25, 0);
  }
  std::uint16_t blobs = static_cast<std::uint16_t>(
      std::count_if(fields.begin(), fields.end(), [](const TFieldDescriptor& f) { return f.DataType == FieldType::Blob; }));
  if (blobs != BlobFieldCount()) {
    report("Invalid BLOB field count in table header", fixed);
    if (repair) le::PutU16(header_.data() + 49, blobs);
  }

  if (repair) {
    header_[8] = TDataEngine::kCurrentTableVersion;
    SetI32(25, 0);  // the record-level repair rebuilds the free list
    fields_ = TFieldList(std::move(fields));
    stored_name_lengths_.clear();
    descriptors_changed_ = true;
    MarkHeaderChanged();
  }
  return messages.size() == reported_before;
}

}  // namespace koralt
