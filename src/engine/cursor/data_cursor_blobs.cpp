// BLOB values of record buffers: values opened from a record's references,
// read and changed in memory, and stored when the record is posted.
//
// While a value is open, the first four bytes of the field's reference in
// the caller's record buffer hold the value's negative handle; the cursor
// keeps the values by handle with an open count. Handles are handed out in
// a falling sequence and not reused while the sequence lasts, so a stale
// copy of a record buffer does not address a value opened later. Posting a
// record stores each of its values as a new chain and closes the value;
// the chain the value replaces is freed only after the record is stored,
// so that a failed post leaves the stored value as it was.

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt {
namespace {

constexpr std::uint64_t kMaxBlobSize = 0x7FFFFFFF;

std::int32_t SlotOf(const TFieldDescriptor& field, const std::uint8_t* record) {
  return le::I32(record + field.Offset + 1);
}

// The handle (or stored first block) and the null flag: set exactly when
// the value is not empty.
void PutSlot(const TFieldDescriptor& field, std::uint8_t* record, std::int32_t slot, bool has_value) {
  record[field.Offset] = has_value ? 1 : 0;
  le::PutI32(record + field.Offset + 1, slot);
}

}  // namespace

const TFieldDescriptor& TDataCursor::BlobField(int field_no) const {
  CheckOpen();
  const TFieldDescriptor* field = table_->DataFile().FieldList().FieldByNumber(field_no);
  if (field == nullptr || field_no < 1 || field->DataType != FieldType::Blob) {
    RaiseError(KORALT_NOTABLOB, {.TableName = table_name_, .FieldName = std::to_string(field_no)});
  }
  return *field;
}

TDataCursor::TOpenBlob* TDataCursor::FindOpenBlob(const TFieldDescriptor& field, const std::uint8_t* record) const {
  const std::int32_t slot = SlotOf(field, record);
  if (slot >= 0) return nullptr;
  auto it = open_blobs_.find(slot);
  if (it == open_blobs_.end() || it->second->FieldNo != field.FieldNo) return nullptr;
  return it->second.get();
}

TDataCursor::TOpenBlob& TDataCursor::OpenBlobOf(int field_no, const std::uint8_t* record) const {
  TOpenBlob* open = FindOpenBlob(BlobField(field_no), record);
  if (open == nullptr) RaiseTableError(KORALT_INVALIDBLOBHANDLE, table_name_);
  return *open;
}

std::uint32_t TDataCursor::OpenBlob(int field_no, std::uint8_t* record, int mode, bool internal,
                                    bool /*column_map*/) {
  const TFieldDescriptor& field = BlobField(field_no);
  if (TOpenBlob* open = FindOpenBlob(field, record)) {
    if (mode == kBlobWrite && open->Internal && !internal) {
      open->Internal = false;  // the dataset takes the value over
    } else {
      ++open->OpenCount;
    }
    return static_cast<std::uint32_t>(open->Value.Value.size());
  }
  const TBlobReference stored = ReadBlobReference(field, {record, record_size_});
  if (stored.FirstBlock < 0) RaiseTableError(KORALT_INVALIDBLOBOFFSET, table_name_);
  if (open_blobs_.size() >= kMaxOpenBlobs) RaiseTableError(KORALT_OPENBLOBLIMIT, table_name_);

  auto open = std::make_unique<TOpenBlob>();
  open->FieldNo = field.FieldNo;
  open->OpenCount = 1;
  open->Internal = internal;
  open->Value.Field = field;
  open->Value.FirstBlock = stored.FirstBlock;
  open->Value.ChangeNumber = stored.ChangeNumber;
  open->Value.RecordNumber = RecordStateOf({record, record_size_}) == RecordState::InUse
                                 ? static_cast<std::uint32_t>(std::max(0, RecordLinkOf({record, record_size_})))
                                 : 0;
  if (stored.FirstBlock != 0) {
    TBlobFile* blobs = table_->BlobFile();
    if (blobs == nullptr) RaiseTableError(KORALT_INVALIDBLOBOFFSET, table_name_);
    // Read under the table read lock, so that the chain cannot change
    // while it is loaded; a value changed since the record was read fails
    // its change number check (KORALT_KEYORRECDELETED).
    TReadGuard guard(*this, true);
    blobs->LoadValue(this, open->Value);
  }
  std::int32_t handle = next_blob_handle_;
  while (open_blobs_.count(handle) != 0 || handle >= 0) {
    handle = handle <= std::numeric_limits<std::int32_t>::min() + 1 ? -1 : handle - 1;
  }
  next_blob_handle_ = handle <= std::numeric_limits<std::int32_t>::min() + 1 ? -1 : handle - 1;
  open->Handle = handle;
  const std::uint32_t size = static_cast<std::uint32_t>(open->Value.Value.size());
  open_blobs_.emplace(handle, std::move(open));
  PutSlot(field, record, handle, size != 0);
  return size;
}

std::uint32_t TDataCursor::GetBlobSize(int field_no, const std::uint8_t* record) const {
  return static_cast<std::uint32_t>(OpenBlobOf(field_no, record).Value.Value.size());
}

std::uint32_t TDataCursor::ReadBlob(int field_no, const std::uint8_t* record, std::uint32_t offset,
                                    std::uint32_t count, std::uint8_t* destination) const {
  const std::vector<std::uint8_t>& value = OpenBlobOf(field_no, record).Value.Value;
  if (offset >= value.size()) return 0;
  const std::uint64_t available = value.size() - offset;
  const std::uint32_t copied = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, available));
  if (copied != 0) std::memcpy(destination, value.data() + offset, copied);
  return copied;
}

void TDataCursor::WriteBlob(int field_no, std::uint8_t* record, std::uint32_t offset, std::uint32_t count,
                            const std::uint8_t* source) {
  TOpenBlob& open = OpenBlobOf(field_no, record);
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + count;
  if (end > kMaxBlobSize) RaiseTableError(KORALT_INVALIDBLOBLEN, table_name_);
  std::vector<std::uint8_t>& value = open.Value.Value;
  if (end > value.size()) value.resize(static_cast<std::size_t>(end), 0);
  if (count != 0) std::memcpy(value.data() + offset, source, count);
  open.Value.Modified = true;
  PutSlot(BlobField(field_no), record, open.Handle, !value.empty());
}

void TDataCursor::TruncateBlob(int field_no, std::uint8_t* record, std::uint32_t size) {
  TOpenBlob& open = OpenBlobOf(field_no, record);
  if (size > kMaxBlobSize) RaiseTableError(KORALT_INVALIDBLOBLEN, table_name_);
  open.Value.Value.resize(size, 0);
  open.Value.Modified = true;
  PutSlot(BlobField(field_no), record, open.Handle, size != 0);
}

void TDataCursor::FreeBlob(int field_no, std::uint8_t* record) {
  TOpenBlob& open = OpenBlobOf(field_no, record);
  if (--open.OpenCount > 0) return;
  const TFieldDescriptor& field = BlobField(field_no);
  const std::int32_t first = open.Value.FirstBlock;
  const std::int32_t handle = open.Handle;
  open_blobs_.erase(handle);
  PutSlot(field, record, first, first != 0);
}

void TDataCursor::CloseAllBlobs() { open_blobs_.clear(); }

// ---------------------------------------------------------------------------
// Posting

// Each BLOB field of the posted image: an open value is stored from memory
// when it changed (an unchanged one keeps its chain), bytes handed to the
// post are stored from where they lie, a reference equal to the replaced
// record's stays, any other stored reference (copied from another record) is
// copied into a chain of its own, and a chain the image no longer refers to
// is freed once the record is stored.
void TDataCursor::StageBlobs(std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>* old_image,
                             TStagedBlobs& staged, std::span<const TBlobBytes> blob_bytes) {
  TBlobFile* blobs = table_->BlobFile();
  if (blobs == nullptr) return;
  for (const TFieldDescriptor& field : table_->DataFile().FieldList().Fields()) {
    if (field.DataType != FieldType::Blob) continue;
    const TBlobReference reference = ReadBlobReference(field, image);
    const TBlobReference old_reference =
        old_image != nullptr ? ReadBlobReference(field, *old_image) : TBlobReference{};
    TStagedBlobs::TItem item;
    item.Field = &field;
    bool keep_old = false;
    const TBlobBytes* given = nullptr;
    for (const TBlobBytes& bytes : blob_bytes) {
      if (bytes.FieldNo == field.FieldNo) given = &bytes;
    }
    if (given != nullptr) {
      item.Bytes = given->Bytes;
    } else if (reference.FirstBlock < 0) {
      TOpenBlob* open = FindOpenBlob(field, image.data());
      if (open == nullptr) RaiseTableError(KORALT_INVALIDBLOBHANDLE, table_name_);
      item.Handle = open->Handle;
      const bool same_chain = old_image != nullptr && open->Value.FirstBlock == old_reference.FirstBlock &&
                              open->Value.ChangeNumber == old_reference.ChangeNumber;
      if (same_chain && !open->Value.Modified) {
        keep_old = true;
      } else {
        item.Bytes = open->Value.Value;
      }
    } else if (reference.FirstBlock == 0) {
      // NULL: nothing stored.
    } else if (old_image != nullptr && reference.FirstBlock == old_reference.FirstBlock &&
               reference.ChangeNumber == old_reference.ChangeNumber) {
      keep_old = true;
    } else {
      // Another record's chain: the value is copied, never shared.
      TBlobBuffer source;
      source.Field = field;
      source.FirstBlock = reference.FirstBlock;
      source.ChangeNumber = reference.ChangeNumber;
      blobs->LoadValue(this, source);
      staged.Copies.push_back(std::move(source.Value));
      item.Bytes = staged.Copies.back();
    }
    if (keep_old) {
      item.Stored = old_reference;
      staged.Items.push_back(item);
    } else {
      if (old_image != nullptr && old_reference.FirstBlock > 0) staged.Replaced.push_back(old_reference.FirstBlock);
      item.NewChain = !item.Bytes.empty();
      // Kept before the store so that a failure half-way frees what the
      // store allocated.
      staged.Items.push_back(item);
      if (item.NewChain) {
        TStagedBlobs::TItem& kept = staged.Items.back();
        kept.Stored.ChangeNumber = blobs->StoreChain(this, field, kept.Stored.FirstBlock, kept.Bytes);
      }
    }
    WriteBlobReference(field, image, staged.Items.back().Stored);
  }
}

void TDataCursor::FinishBlobs(TStagedBlobs& staged) {
  TBlobFile* blobs = table_->BlobFile();
  for (TStagedBlobs::TItem& item : staged.Items) {
    if (item.Handle != 0) open_blobs_.erase(item.Handle);
  }
  if (blobs != nullptr) {
    for (std::int32_t replaced : staged.Replaced) blobs->DropChain(this, replaced);
  }
  staged.Items.clear();
  staged.Copies.clear();
  staged.Replaced.clear();
}

// Frees the chains a failed post stored; the values stay open and the
// chains of the stored record stay as they were.
void TDataCursor::DropStagedBlobs(TStagedBlobs& staged) noexcept {
  TBlobFile* blobs = table_ != nullptr ? table_->BlobFile() : nullptr;
  if (blobs == nullptr) return;
  for (TStagedBlobs::TItem& item : staged.Items) {
    if (item.Stored.FirstBlock <= 0 || !item.NewChain) continue;
    try {
      blobs->DropChain(this, item.Stored.FirstBlock);
      item.Stored.FirstBlock = 0;
    } catch (...) {
      // Lost space at worst; the record never referred to the chain.
    }
  }
  staged.Items.clear();
  staged.Copies.clear();
  staged.Replaced.clear();
}

void TDataCursor::DropRecordBlobs(const std::vector<std::uint8_t>& image) {
  TBlobFile* blobs = table_->BlobFile();
  if (blobs == nullptr) return;
  for (const TFieldDescriptor& field : table_->DataFile().FieldList().Fields()) {
    if (field.DataType == FieldType::Blob) blobs->DropFieldValue(this, field, image);
  }
}

// The text of a memo field for the text index: the staged value of a post
// in progress, otherwise the stored chain.
std::string TDataCursor::MemoText(const TFieldDescriptor& field, const std::vector<std::uint8_t>& image,
                                  const TStagedBlobs* staged) {
  if (staged != nullptr) {
    const TBlobReference reference = ReadBlobReference(field, image);
    for (const TStagedBlobs::TItem& item : staged->Items) {
      if (item.Field->FieldNo != field.FieldNo) continue;
      if (item.NewChain) return std::string(item.Bytes.begin(), item.Bytes.end());
      if (reference.FirstBlock == 0) return {};
      break;
    }
  }
  const TBlobReference reference = ReadBlobReference(field, image);
  TBlobFile* blobs = table_->BlobFile();
  if (reference.FirstBlock <= 0 || blobs == nullptr) return {};
  TBlobBuffer value;
  value.Field = field;
  value.FirstBlock = reference.FirstBlock;
  value.ChangeNumber = reference.ChangeNumber;
  blobs->LoadValue(this, value);
  return std::string(value.Value.begin(), value.Value.end());
}

}  // namespace koralt
