// Streams over BLOB and memo values of a dataset's record.

#include <algorithm>

#include "dataset/koralt_dataset.h"
#include "engine/cursor/data_cursor.h"
#include "platform/error_codes.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt {

// Throws EDatabaseError unless the dataset is open and the field is a BLOB or memo field. The
// caller owns the returned stream.
std::unique_ptr<TKORALTBlobStream> TKORALTDataSet::CreateBlobStream(TKORALTField& field, TBlobStreamMode mode) {
  CheckActive();
  if (!field.IsBlob()) throw EDatabaseError("Field '" + field.FieldName() + "' is not a BLOB field");
  return std::unique_ptr<TKORALTBlobStream>(new TKORALTBlobStream(*this, field.Descriptor(), mode));
}

// Write modes need a modifiable dataset in edit or insert state. While editing, the value is
// opened on the dataset's edit record, and opened only once per field. When browsing, the stream
// reads a private copy of the current record instead.
TKORALTBlobStream::TKORALTBlobStream(TKORALTDataSet& dataset, const TFieldDescriptor& field, TBlobStreamMode mode)
    : dataset_(dataset), field_(field), mode_(mode) {
  TDataCursor& cursor = *dataset_.cursor_;
  const bool editing = dataset_.state_ == TDataSetState::dsEdit || dataset_.state_ == TDataSetState::dsInsert;
  if (mode != TBlobStreamMode::bmRead) {
    if (!dataset_.CanModify()) throw EDatabaseError("Field '" + field_.FieldName + "' cannot be modified");
    if (!editing) throw EDatabaseError("Table is not in edit or insert mode");
  }
  if (editing) {
    // The record being edited: its value stays open in the cursor until
    // the record is posted or cancelled.
    if (dataset_.open_blob_fields_.count(field_.FieldNo) == 0) {
      // The open mode comes from the first stream on this field; a later stream on the same field
      // reuses the handle as it was opened.
      cursor.OpenBlob(field_.FieldNo, dataset_.edit_record_.data(),
                      mode == TBlobStreamMode::bmRead ? TDataCursor::kBlobRead : TDataCursor::kBlobWrite);
      dataset_.open_blob_fields_.insert(field_.FieldNo);
    }
    open_ = true;
    // bmWrite starts from an empty value: the existing contents are cut to zero bytes before any
    // write.
    if (mode == TBlobStreamMode::bmWrite) cursor.TruncateBlob(field_.FieldNo, Record(), 0);
    return;
  }
  std::span<const std::uint8_t> current = dataset_.ActiveBuffer();
  if (current.empty()) return;  // no record: reads give nothing
  copy_.assign(current.begin(), current.end());
  own_copy_ = true;
  // A record changed or deleted under the cursor is retried after a cursor refresh, up to ten
  // attempts in all. Any other engine error, or the tenth failure, is rethrown.
  for (int attempt = 1;; ++attempt) {
    try {
      cursor.OpenBlob(field_.FieldNo, copy_.data(), TDataCursor::kBlobRead);
      open_ = true;
      return;
    } catch (const EKORALTEngineError& e) {
      if (e.ErrorCode() != KORALT_KEYORRECDELETED || attempt >= 10) throw;
      cursor.Refresh();
    }
  }
}

// Only a browse-time copy is freed here. Values opened on the edit record are tracked in the
// dataset's open_blob_fields_ and stay with the dataset.
TKORALTBlobStream::~TKORALTBlobStream() {
  if (!open_ || !own_copy_ || dataset_.cursor_ == nullptr) return;
  try {
    dataset_.cursor_->FreeBlob(field_.FieldNo, copy_.data());
  } catch (const std::exception&) {
    // A read-only copy of the value; nothing is lost by leaving it.
  }
}

// The record buffer the cursor's blob calls address: the private copy when browsing, the dataset's
// edit record when editing.
std::uint8_t* TKORALTBlobStream::Record() { return own_copy_ ? copy_.data() : dataset_.edit_record_.data(); }

// Returns zero when nothing was opened, for example when there was no current record. The
// const_cast is there only to reach Record.
std::uint32_t TKORALTBlobStream::Size() const {
  if (!open_) return 0;
  return dataset_.cursor_->GetBlobSize(field_.FieldNo, const_cast<TKORALTBlobStream*>(this)->Record());
}

// The position advances by the bytes actually returned, which can be fewer than count at the end
// of the value.
std::uint32_t TKORALTBlobStream::Read(void* buffer, std::uint32_t count) {
  if (!open_ || count == 0) return 0;
  const std::uint32_t read =
      dataset_.cursor_->ReadBlob(field_.FieldNo, Record(), position_, count, static_cast<std::uint8_t*>(buffer));
  position_ += read;
  return read;
}

// A read-only stream throws even for a zero count. Otherwise the position advances by the full
// count.
void TKORALTBlobStream::Write(const void* buffer, std::uint32_t count) {
  if (mode_ == TBlobStreamMode::bmRead) throw EDatabaseError("Field '" + field_.FieldName + "' cannot be modified");
  if (!open_ || count == 0) return;
  dataset_.cursor_->WriteBlob(field_.FieldNo, Record(), position_, count, static_cast<const std::uint8_t*>(buffer));
  position_ += count;
}

// The target is clamped to the 32-bit range. For example, from position 10, soCurrent with offset
// -20 gives 0. With a size of 100, soEnd with offset 5 gives 105, a position past the end.
std::uint32_t TKORALTBlobStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) base = Size();
  position_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(base + offset, 0, 0xFFFFFFFF));
  return position_;
}

// Cuts the value at the current position, so Seek first to choose the new length.
void TKORALTBlobStream::Truncate() {
  if (mode_ == TBlobStreamMode::bmRead) throw EDatabaseError("Field '" + field_.FieldName + "' cannot be modified");
  if (!open_) return;
  dataset_.cursor_->TruncateBlob(field_.FieldNo, Record(), position_);
}

}  // namespace koralt
