// Fields of a dataset and the changes of records through its cursor.

#include <cmath>

#include "dataset/koralt_dataset.h"
#include "engine/cursor/data_cursor.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/errors.h"
#include "storage/records/bcd.h"
#include "storage/records/record_defaults.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"
#include "storage/table/data_file.h"

namespace koralt {

// Maps stored field descriptors to dataset field types, lets a field read and write its value in
// the dataset's record buffers, and drives the insert, edit, post, cancel and delete cycle of a
// dataset over its cursor. Reads go through ActiveBuffer and decode the raw bytes by data type
// into text, and the integer, float and boolean getters then parse that text. Writes go only into
// edit_record_, which Insert or Edit fills and Post or Cancel clears. BLOB values are written into
// blobs opened on the cursor and tracked in open_blob_fields_ until Post or Cancel clears that
// set. After Post and Delete the cursor's current record is read back into record_.
TFieldType FieldTypeOf(const TFieldDescriptor& field) {
  switch (field.DataType) {
    case FieldType::String:
      if (field.SubType == FieldSubtype::FixedChar) return TFieldType::ftFixedChar;
      if (field.SubType == FieldSubtype::Guid) return TFieldType::ftGuid;
      return TFieldType::ftString;
    case FieldType::Date: return TFieldType::ftDate;
    case FieldType::Blob:
      if (field.SubType == FieldSubtype::Memo) return TFieldType::ftMemo;
      if (field.SubType == FieldSubtype::Graphic) return TFieldType::ftGraphic;
      return TFieldType::ftBlob;
    case FieldType::Boolean: return TFieldType::ftBoolean;
    case FieldType::SmallInt: return TFieldType::ftSmallint;
    case FieldType::Integer: return field.SubType == FieldSubtype::AutoInc ? TFieldType::ftAutoInc : TFieldType::ftInteger;
    case FieldType::Float: return field.SubType == FieldSubtype::Money ? TFieldType::ftCurrency : TFieldType::ftFloat;
    case FieldType::Bcd: return TFieldType::ftBCD;
    case FieldType::Bytes: return TFieldType::ftBytes;
    case FieldType::Time: return TFieldType::ftTime;
    case FieldType::Timestamp: return TFieldType::ftDateTime;
    case FieldType::Word: return TFieldType::ftWord;
    case FieldType::VarBytes: return TFieldType::ftVarBytes;
    case FieldType::LargeInt: return TFieldType::ftLargeint;
    // Data types not listed here map to ftUnknown.
    default: return TFieldType::ftUnknown;
  }
}

TKORALTField::TKORALTField(TKORALTDataSet& dataset, const TFieldDescriptor& descriptor)
    : dataset_(dataset), descriptor_(descriptor), data_type_(FieldTypeOf(descriptor)) {}

bool TKORALTField::IsNull() const {
  std::span<const std::uint8_t> record = dataset_.ActiveBuffer();
  // An empty active buffer means there is no record to read, so the field reports null instead of
  // reading past the span.
  if (record.empty()) return true;
  return IsFieldNull(descriptor_, record);
}

std::string TKORALTField::AsString() const {
  std::span<const std::uint8_t> record = dataset_.ActiveBuffer();
  if (record.empty()) return {};
  // BLOB contents are not held in the record bytes; the dataset reads them through the cursor, so
  // without a cursor the text is empty.
  if (descriptor_.DataType == FieldType::Blob) {
    if (dataset_.Cursor() == nullptr) return {};
    return dataset_.MemoText(descriptor_, record);
  }
  TFieldRead read = ReadField(descriptor_, record);
  // Null gives an empty string, which AsLargeInt and AsFloat then turn into 0.
  if (read.IsNull) return {};
  const std::uint8_t* p = read.Bytes.data();
  switch (descriptor_.DataType) {
    // Strings are decoded from the whole record by ReadFieldText rather than from read.Bytes.
    case FieldType::String: return ReadFieldText(descriptor_, record);
    case FieldType::SmallInt: return std::to_string(le::I16(p));
    case FieldType::Word: return std::to_string(le::U16(p));
    case FieldType::Integer: return std::to_string(le::I32(p));
    case FieldType::LargeInt: return std::to_string(le::I64(p));
    case FieldType::Float: return FloatToText(le::F64(p));
    // Booleans are stored as a 16-bit little-endian word; any nonzero value counts as true.
    case FieldType::Boolean: return BooleanToText(le::U16(p) != 0);
    case FieldType::Date: return DateToText(le::I32(p));
    case FieldType::Time: return TimeToText(le::I32(p));
    case FieldType::Timestamp: return TimestampToText(le::F64(p));
    case FieldType::Bcd: return CurrencyToText(BcdToCurrency(p));
    // Remaining types, such as Bytes and VarBytes, come back as their raw bytes.
    default: return std::string(read.Bytes.begin(), read.Bytes.end());
  }
}

std::int64_t TKORALTField::AsLargeInt() const {
  const std::string text = AsString();
  if (text.empty()) return 0;
  // The order matters: an integer parse comes first, then a float parse truncated toward zero, so
  // "-2.7" gives -2, and only then the words True and False.
  if (auto value = ParseLargeInt(text)) return *value;
  if (auto value = ParseFloat(text)) return static_cast<std::int64_t>(std::trunc(*value));
  if (text == "True") return 1;
  if (text == "False") return 0;
  throw EDatabaseError("'" + text + "' is not a valid integer value");
}

std::int32_t TKORALTField::AsInteger() const {
  const std::int64_t value = AsLargeInt();
  // The value goes through AsLargeInt first, so 3000000000 parses but exceeds INT32_MAX
  // (2147483647) and throws.
  if (value < INT32_MIN || value > INT32_MAX) throw EDatabaseError("'" + AsString() + "' is not a valid integer value");
  return static_cast<std::int32_t>(value);
}

double TKORALTField::AsFloat() const {
  const std::string text = AsString();
  if (text.empty()) return 0;
  if (auto value = ParseFloat(text)) return *value;
  throw EDatabaseError("'" + text + "' is not a valid floating point value");
}

bool TKORALTField::AsBoolean() const {
  // Non-boolean fields go through the integer path, so a float field holding 0.4 truncates to 0
  // and reads as false.
  if (descriptor_.DataType == FieldType::Boolean) return AsString() == "True";
  return AsLargeInt() != 0;
}

void TKORALTField::SetAsFloat(double value) { SetAsString(FloatToText(value)); }

// An empty string makes a non-BLOB field null and leaves a BLOB field empty.
void TKORALTField::Clear() { SetAsString(std::string()); }

void TKORALTField::SetAsString(const std::string& value) {
  TKORALTDataSet& d = dataset_;
  if (d.state_ != TDataSetState::dsEdit && d.state_ != TDataSetState::dsInsert) {
    throw EDatabaseError("Table is not in edit or insert mode");
  }
  // Only the edit copy changes; record_ keeps the last read image until Post rereads it.
  std::span<std::uint8_t> record = d.edit_record_;
  const std::uint32_t locale = d.cursor_->Table().DataFile().LocaleId();
  if (descriptor_.DataType == FieldType::Blob) {
    // The value is written into an open BLOB of the cursor; the record
    // keeps its handle until the post stores it.
    if (d.open_blob_fields_.count(descriptor_.FieldNo) == 0) {
      // The blob is opened once per field during an edit; later sets of the same field reuse that
      // handle.
      d.cursor_->OpenBlob(descriptor_.FieldNo, record.data(), TDataCursor::kBlobWrite);
      d.open_blob_fields_.insert(descriptor_.FieldNo);
    }
    // Truncating to zero first means a shorter new value leaves no tail of the old one.
    d.cursor_->TruncateBlob(descriptor_.FieldNo, record.data(), 0);
    if (!value.empty()) {
      d.cursor_->WriteBlob(descriptor_.FieldNo, record.data(), 0, static_cast<std::uint32_t>(value.size()),
                           reinterpret_cast<const std::uint8_t*>(value.data()));
    }
    return;
  }
  if (value.empty()) {
    SetFieldNull(descriptor_, record);
    return;
  }
  if (descriptor_.DataType == FieldType::String) {
    WriteFieldText(descriptor_, record, value, locale);
    return;
  }
  // Non-string types are parsed from text, with the current clock values passed to the encoder.
  auto encoded = EncodeValueText(descriptor_, value, TCurrentValues::FromSystemClock());
  // Text that does not parse throws, and the record is left unchanged.
  if (!encoded) throw EDatabaseError("'" + value + "' is not a valid value for field '" + descriptor_.FieldName + "'");
  WriteField(descriptor_, record, *encoded, locale);
}

// ----- changing records -----

bool TKORALTDataSet::CanModify() const { return cursor_ != nullptr && !cursor_->ReadOnly(); }

void TKORALTDataSet::Insert() {
  CheckBrowseMode();
  if (!CanModify()) throw EDatabaseError("Cannot modify a read-only dataset");
  Fire(BeforeInsert);
  // The edit buffer matches record_ in size, starts zeroed, and the cursor then writes the
  // record's initial values into it.
  edit_record_.assign(record_.size(), 0);
  cursor_->InitRecord(edit_record_.data());
  state_ = TDataSetState::dsInsert;
  // The state is already dsInsert here, so OnNewRecord handlers can assign fields.
  Fire(OnNewRecord);
  Fire(AfterInsert);
}

void TKORALTDataSet::Edit() {
  CheckActive();
  // Calling Edit again while editing or inserting does nothing, so pending changes are kept.
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
  if (!CanModify()) throw EDatabaseError("Cannot modify a read-only dataset");
  // An empty dataset has no current record to lock, so Edit turns into Insert.
  if (empty_) {
    Insert();
    return;
  }
  Fire(BeforeEdit);
  Reposition();
  // The lock checks the record against the image the dataset read.
  std::vector<std::uint8_t> buffer = record_;
  const std::uint16_t code = cursor_->GetCurRecord(buffer.data(), true);
  // A failed read raises before the state changes, so the dataset stays in browse mode.
  if (code != 0) RaiseError(code);
  // All three buffers start as the same image; old_record_ keeps it as it was before any change.
  record_ = buffer;
  edit_record_ = buffer;
  old_record_ = std::move(buffer);
  state_ = TDataSetState::dsEdit;
  Fire(AfterEdit);
}

void TKORALTDataSet::Post() {
  CheckActive();
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  Fire(BeforePost);
  // An edit rewrites the current record, while an insert is appended as a new one.
  if (state_ == TDataSetState::dsEdit) {
    cursor_->ModifyRecord(edit_record_.data());
  } else {
    cursor_->AppendRecord(edit_record_.data(), true);
  }
  // The posted values are stored and closed by the cursor.
  open_blob_fields_.clear();
  state_ = TDataSetState::dsBrowse;
  std::vector<std::uint8_t> buffer(record_.size());
  // If the reread fails, record_ keeps its previous image and bof_ and eof_ are left as they were.
  if (cursor_->GetCurRecord(buffer.data()) == 0) {
    record_ = std::move(buffer);
    TakeRecord();
    bof_ = false;
    eof_ = false;
  }
  edit_record_.clear();
  old_record_.clear();
  Fire(AfterPost);
}

void TKORALTDataSet::Cancel() {
  CheckActive();
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  Fire(BeforeCancel);
  // Each blob opened during this edit is freed so that it is not stored.
  for (int field : open_blob_fields_) {
    try {
      cursor_->FreeBlob(field, edit_record_.data());
    } catch (const std::exception&) {
      // The value was never stored; dropping it cannot leave anything behind.
    }
  }
  open_blob_fields_.clear();
  // Only an edit has a record on the cursor to cancel; an insert lives in edit_record_ alone.
  if (state_ == TDataSetState::dsEdit) cursor_->CancelRecord();
  state_ = TDataSetState::dsBrowse;
  edit_record_.clear();
  old_record_.clear();
  on_record_ = false;
  Fire(AfterCancel);
}

void TKORALTDataSet::Delete() {
  CheckActive();
  // Deleting during an insert just drops the unsaved record.
  if (state_ == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (empty_) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  if (!CanModify()) throw EDatabaseError("Cannot modify a read-only dataset");
  // A pending edit is cancelled first, which discards its changes before the delete.
  if (state_ == TDataSetState::dsEdit) Cancel();
  Fire(BeforeDelete);
  Reposition();
  cursor_->DeleteRecord(record_.data());
  // GetCurRecord takes an optional lock flag, so it cannot go through
  // ReadCurrent's member pointer directly.
  std::vector<std::uint8_t> buffer(record_.size());
  if (cursor_->GetCurRecord(buffer.data()) == 0) {
    record_ = std::move(buffer);
    TakeRecord();
    bof_ = false;
    eof_ = false;
  } else {
    // No current record after the delete: move to the end and take the last record, leaving eof
    // set, or mark the dataset empty if none is left.
    cursor_->SetToEnd();
    if (ReadCurrent(&TDataCursor::GetPriorRecord) == 0) {
      bof_ = false;
      eof_ = true;
    } else {
      SetEmptyState();
    }
  }
  Fire(AfterDelete);
  DoAfterScroll();
}

}  // namespace koralt
