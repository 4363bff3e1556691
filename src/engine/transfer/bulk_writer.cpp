// TBulkWriter: records and BLOB values written straight into the files of
// an exclusively held table, the indexes built bottom-up at the end.

#include "engine/transfer/bulk_writer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/cursor/data_cursor.h"
#include "engine/maintenance/table_maintenance.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/crypto/digest_batch.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"
#include "storage/table/data_file.h"

namespace koralt {

bool TBulkWriter::Usable(TDataCursor& cursor) {
  if (!cursor.IsOpen() || !cursor.Exclusive() || cursor.ReadOnly()) return false;
  TDataTable& table = cursor.Table();
  return !table.InTransaction() && !table.ReadOnly && !table.ReadOnlyOnDisk;
}

namespace {

// How many bytes of units are gathered before they are written.
constexpr std::size_t kRunBytes = std::size_t{256} << 10;
// Room asked for at once when units are built in a kept file's memory.
constexpr std::size_t kRoomBytes = 2 * kRunBytes;

// Puts a unit built in a small buffer into a kept file's memory. The
// blocks of a result's values are read back only once it is whole, long
// out of the processor's cache: written through the cache every line
// would first be read from memory (the unused rest of each block too), so
// whole lines go straight to memory instead.
void PutUnit(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
#if defined(__SSE2__)
  if ((reinterpret_cast<std::uintptr_t>(to) & 15) == 0) {
    std::size_t at = 0;
    for (; at + 64 <= size; at += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
      auto* out = reinterpret_cast<__m128i*>(to + at);
      _mm_stream_si128(out, a);
      _mm_stream_si128(out + 1, b);
      _mm_stream_si128(out + 2, c);
      _mm_stream_si128(out + 3, d);
    }
    std::memcpy(to + at, from + at, size - at);
    return;
  }
#endif
  std::memcpy(to, from, size);
}

// Orders the lines PutUnit sent straight to memory before what follows.
void UnitsPut() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

void TBulkWriter::TTail::Place() {
  Used = 0;
  Direct = nullptr;
  Room = 0;
  if (!Active || File == nullptr) return;
  const std::size_t room = std::max<std::size_t>(kRoomBytes, UnitSize);
  Direct = File->HeldRoom(File->UnitPosition(First), room);
  if (Direct != nullptr) Room = room;
}

void TBulkWriter::TTail::Grow() {
  const std::size_t want = std::max(2 * std::max(Room, Bytes.size()), Used + UnitSize);
  if (Direct != nullptr) {
    // The memory does not move while the file is kept, so more room
    // follows the units already built; without it they go on in Bytes.
    if (!File->Held()) RaiseTableError(KORALT_WRITEERR, File->TableName());
    if (File->HeldRoom(File->UnitPosition(First), want) == Direct) {
      Room = want;
      return;
    }
    Bytes.resize(want);
    UnitsPut();
    std::memcpy(Bytes.data(), Direct, Used);
    Direct = nullptr;
    Room = 0;
    return;
  }
  Bytes.resize(want);
}

TBulkWriter::TBulkWriter(TDataCursor& cursor, bool direct_runs) : cursor_(cursor), table_(cursor.Table()) {
  if (!Usable(cursor)) RaiseTableError(KORALT_OSEACCES, cursor.TableName());
  if (TIndexKeyCollector::Usable(table_)) keys_ = std::make_unique<TIndexKeyCollector>(table_);
  TDataFile& data = table_.DataFile();
  // Only units past the end, of files whose units are stored as they are
  // (no cipher), and only while no free unit is waiting to be taken again.
  if (!direct_runs || data.Encrypted()) return;
  if (data.FirstFreeRecord() == 0 && data.RecordLength() >= kRecordHeaderSize) {
    records_.Active = true;
    records_.UnitSize = data.RecordLength();
    records_.First = data.PhysicalRecordCount() + 1;
    records_.File = &data;
    records_.Place();
    // The records' hashes are taken many at a time just before they are
    // written, unless an index needs a record's hash for its key at once.
    later_hashes_ = true;
    if (keys_) {
      const TIndexFile& index = table_.IndexFile();
      for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
        for (std::int16_t field : index.Descriptor(slot).KeyFields()) {
          if (field == kRecordHashFieldNo) later_hashes_ = false;
        }
      }
    }
  }
  TBlobFile* blobs = table_.BlobFile();
  if (blobs != nullptr && blobs->FirstFreeBlock() == 0 && blobs->UnitSize() > kBlockHeaderSize) {
    blocks_.Active = true;
    blocks_.UnitSize = blobs->UnitSize();
    blocks_.First = blobs->UnitCount() + 1;
    blocks_.File = blobs;
    blocks_.Place();
  }
}

TBulkWriter::~TBulkWriter() {
  if (finished_) return;
  try {
    Finish();
  } catch (...) {
    // The failure that left the fill unfinished is the one reported.
  }
}

void TBulkWriter::StoreBlob(const TFieldDescriptor& field, std::span<std::uint8_t> record, TBlobBuffer& value) {
  TBlobFile* blobs = table_.BlobFile();
  if (value.Value.empty() || blobs == nullptr) {
    SetFieldNull(field, record);
    return;
  }
  value.FirstBlock = 0;
  value.ChangeNumber = 0;
  if (blocks_.Active) {
    // The blocks are built here from `field`: the buffer keeps its
    // descriptor (a fill loading the next source value into the same
    // buffer need not copy it back).
    if (field.Compression > 0) {
      StoreBlocks(field, record, blobs->Engine().Compress(value.Value, field.Compression));
    } else {
      StoreBlocks(field, record, value.Value);
    }
    return;
  }
  value.Field = field;
  blobs->StoreValue(nullptr, value);
  WriteBlobReference(field, record, {value.FirstBlock, value.ChangeNumber});
}

bool TBulkWriter::StoreBlobBytes(const TFieldDescriptor& field, std::span<std::uint8_t> record,
                                 std::span<const std::uint8_t> bytes) {
  if (!blocks_.Active || field.Compression > 0 || table_.BlobFile() == nullptr) return false;
  StoreBlocks(field, record, bytes);
  return true;
}

// The chain StoreValue would make in a file without free blocks: blocks
// one after another, the first holding the whole length, each block its
// neighbours' numbers, every block the value's change number.
void TBulkWriter::StoreBlocks(const TFieldDescriptor& field, std::span<std::uint8_t> record,
                              std::span<const std::uint8_t> bytes) {
  TBlobFile& blobs = *table_.BlobFile();
  if (bytes.size() > 0x7FFFFFFF) RaiseTableError(KORALT_INVALIDBLOBLEN, table_.TableName());
  if (bytes.empty()) {
    SetFieldNull(field, record);
    return;
  }
  const std::int32_t change = blobs.Schema().NextBlobChangeNumber();
  const std::uint32_t payload = blocks_.UnitSize - kBlockHeaderSize;
  const auto first = static_cast<std::int32_t>(blocks_.First + blocks_.Count());
  // Blocks that go into a kept file's memory are built here first.
  const bool staged = blocks_.Direct != nullptr;
  if (staged && block_stage_.size() < blocks_.UnitSize) block_stage_.resize(blocks_.UnitSize);
  std::size_t written = 0;
  for (std::int32_t number = first; written < bytes.size(); ++number) {
    const std::size_t piece = std::min<std::size_t>(payload, bytes.size() - written);
    std::uint8_t* unit = blocks_.Add();
    std::uint8_t* block = staged ? block_stage_.data() : unit;
    le::PutI32(block, number == first ? 0 : number - 1);
    le::PutI32(block + 4, written + piece < bytes.size() ? number + 1 : 0);
    le::PutU16(block + 8, static_cast<std::uint16_t>(piece));
    le::PutI32(block + 10, change);
    le::PutI32(block + 14, number == first ? static_cast<std::int32_t>(bytes.size()) : 0);
    std::memcpy(block + kBlockHeaderSize, bytes.data() + written, piece);
    std::memset(block + kBlockHeaderSize + piece, 0, payload - piece);
    if (staged) {
      if (blocks_.Direct != nullptr) {
        PutUnit(unit, block, blocks_.UnitSize);
      } else {
        // The room ran out and the units went on in memory of their own.
        std::memcpy(unit, block, blocks_.UnitSize);
      }
    }
    written += piece;
  }
  if (static_cast<std::uint64_t>(blocks_.First) + blocks_.Count() > 0x7FFFFFFF) {
    RaiseTableError(KORALT_INVALIDBLOBLEN, table_.TableName());
  }
  WriteBlobReference(field, record, {first, change});
}

void TBulkWriter::DropBlobs(std::span<std::uint8_t> record) {
  TBlobFile* blobs = table_.BlobFile();
  if (blobs == nullptr) return;
  if (blocks_.Active) {
    // Still in memory: they are simply not written.
    blocks_.Used = static_cast<std::size_t>(blocks_before_row_) * blocks_.UnitSize;
    for (const TFieldDescriptor& field : table_.DataFile().FieldList().Fields()) {
      if (field.DataType == FieldType::Blob) SetFieldNull(field, record);
    }
    return;
  }
  for (const TFieldDescriptor& field : table_.DataFile().FieldList().Fields()) {
    if (field.DataType != FieldType::Blob || IsFieldNull(field, record)) continue;
    blobs->DropFieldValue(nullptr, field, record);
    SetFieldNull(field, record);
  }
}

void TBulkWriter::Append(std::span<std::uint8_t> record) {
  TDataFile& data = table_.DataFile();
  if (records_.Active) {
    const std::uint32_t number = records_.First + records_.Count();
    data.CheckLimits(number);
    SetRecordState(record, RecordState::InUse);
    SetRecordId(record, data.AdvanceRecordId());
    // A record of another size than the units (never seen) has its hash
    // taken over its own bytes, as the ones before it are now.
    const bool hash_now = !later_hashes_ || record.size() != records_.UnitSize;
    if (hash_now) {
      HashGathered();
      StoreRecordHash(record);
    }
    std::uint8_t* unit = records_.Add();
    const std::size_t copied = std::min<std::size_t>(record.size(), records_.UnitSize);
    std::memcpy(unit, record.data(), copied);
    std::memset(unit + copied, 0, records_.UnitSize - copied);
    // A record in use carries its own number where a free one links on.
    unit[0] = 0;
    le::PutI32(unit + 1, static_cast<std::int32_t>(number));
    if (hash_now) hashed_ = records_.Count();
    if (keys_) keys_->Add(number, std::span<const std::uint8_t>(unit, records_.UnitSize));
    ++appended_;
    blocks_before_row_ = blocks_.Count();
    if (records_.Used >= kRunBytes || blocks_.Used >= kRunBytes) WriteTails();
    return;
  }
  if (data.FirstFreeRecord() == 0) data.CheckLimits(data.PhysicalRecordCount() + 1);
  SetRecordState(record, RecordState::InUse);
  SetRecordId(record, data.AdvanceRecordId());
  // The digest is of the image as stored, with its BLOB references.
  StoreRecordHash(record);
  TRecord* slot = data.AllocateRecord(nullptr);
  if (slot == nullptr) RaiseTableError(KORALT_FILECORRUPT, table_.TableName());
  slot->CopyIn(record.data());
  slot->SetRecordId(RecordIdOf(record));
  slot->SetRecordHash(RecordHashOf(record));
  if (keys_) keys_->Add(slot->Number, std::span<const std::uint8_t>(slot->Data(), slot->Size()));
  data.ReleaseBuffer(slot);
  ++appended_;
  blocks_before_row_ = blocks_.Count();
  if (blocks_.Used >= kRunBytes) WriteTails();
}

void TBulkWriter::HashGathered() {
  const std::uint32_t count = records_.Count();
  if (hashed_ >= count) return;
  const std::size_t size = records_.UnitSize;
  std::uint8_t* first = records_.Data() + static_cast<std::size_t>(hashed_) * size;
  Md5Each(first + kRecordHeaderSize, size - kRecordHeaderSize, size, count - hashed_, first + kRecordHashOffset, size);
  hashed_ = count;
}

// The gathered units go to the files with one write each; the headers then
// count them (the count never names a unit that is not written).
void TBulkWriter::WriteTails() {
  if (blocks_.Count() > 0) {
    TBlobFile& blobs = *table_.BlobFile();
    const std::uint32_t count = blocks_.Count();
    WriteTail(blocks_);
    for (std::uint32_t i = 0; i < count; ++i) blobs.CountNewUnit();
    blocks_.First += count;
    blocks_.Place();
  }
  blocks_before_row_ = 0;
  if (records_.Count() > 0) {
    TDataFile& data = table_.DataFile();
    const std::uint32_t count = records_.Count();
    HashGathered();
    WriteTail(records_);
    for (std::uint32_t i = 0; i < count; ++i) data.CountNewUnit();
    data.SetRecordsInUse(data.RecordsInUse() + static_cast<std::int32_t>(count));
    records_.First += count;
    records_.Place();
    hashed_ = 0;
  }
}

void TBulkWriter::WriteTail(TTail& tail) {
  TBufferedFile& file = *tail.File;
  const std::uint64_t position = file.UnitPosition(tail.First);
  // Units built in place are still where they were built only while the
  // file is kept (nothing but this writer's own writes could end that).
  if (tail.Direct != nullptr && (!file.Held() || file.HeldRoom(position, tail.Used) != tail.Direct)) {
    RaiseTableError(KORALT_WRITEERR, file.TableName());
  }
  if (tail.Direct != nullptr) UnitsPut();
  file.Write(position, tail.Data(), tail.Used);
}

void TBulkWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  // Blocks taken after the last record (a fill that failed while building
  // a row) belong to no record.
  if (blocks_.Active) blocks_.Used = static_cast<std::size_t>(blocks_before_row_) * blocks_.UnitSize;
  WriteTails();
  // The keys of a fresh table's records are unique by their RecordID; a
  // record left out of an index means the files are not what was written.
  if (!(keys_ ? keys_->Rebuild() : RebuildIndexes(table_)).empty()) RaiseTableError(KORALT_KEYVIOL, table_.TableName());
  cursor_.Refresh();
}

}  // namespace koralt
