/*
 * Stores variable-length field values as chains of fixed-size blocks in a file behind a header,
 * and reads, rewrites and frees those chains through the buffered cache. A record refers to its
 * value by a flag byte, the first block number and a change number. Every block of a chain repeats
 * that change number, so a reader holding a stale reference gets an error instead of another
 * value's bytes. Freed blocks form a list linked through their Next field from the header's
 * first-free slot, and AllocateBlock takes from that list before adding a block at the end.
 * ChainWalk keeps every block of one walk pinned until the walk ends.
 */
#include "storage/table/blob_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"

namespace koralt {
namespace {

// Offsets inside each block's header: the previous and next block numbers, the 16-bit count of
// payload bytes used, the change number and the total length, which only the first block of a
// chain sets (later blocks hold 0).
constexpr std::size_t kPrevious = 0;
constexpr std::size_t kNext = 4;
constexpr std::size_t kUsed = 8;
constexpr std::size_t kChange = 10;
constexpr std::size_t kTotal = 14;

// Header offsets.
constexpr std::size_t kVersion = 8;
constexpr std::size_t kSignature = 9;
constexpr std::size_t kFirstFree = 25;
// Holds one more than the number of blocks: a new file stores 1 and so has none, and UnitCount
// subtracts one.
constexpr std::size_t kNextBlock = 29;
constexpr std::size_t kChangedMark = 33;

// Pins blocks for the length of one chain walk and releases them on every
// path out. A block that is already pinned when the walk reaches it means
// the chain runs back into itself.
class ChainWalk {
public:
  explicit ChainWalk(TBlobFile& file) : file_(file) {}
  ~ChainWalk() {
    for (std::size_t i = 0; i < count_; ++i) file_.ReleaseBuffer(At(i));
  }
  ChainWalk(const ChainWalk&) = delete;
  ChainWalk& operator=(const ChainWalk&) = delete;

  TBlock* Visit(TCacheCursor* cursor, std::int32_t number) {
    // A number outside 1..UnitCount, or one this walk already holds, means the links loop or point
    // past the file. Both are reported as corruption before the block is fetched.
    if (number < 1 || static_cast<std::uint32_t>(number) > file_.UnitCount()) file_.RaiseCorruption();
    for (std::size_t i = 0; i < count_; ++i) {
      if (At(i)->Number == static_cast<std::uint32_t>(number)) file_.RaiseCorruption();
    }
    TBlock* block = file_.GetBlock(cursor, number);
    // GetBlock added one pin, so a higher count means the block was already pinned elsewhere. The
    // block is released before raising because the walk does not hold it yet.
    if (block->PinCount > 1) {
      file_.ReleaseBuffer(block);
      file_.RaiseCorruption();
    }
    Hold(block);
    return block;
  }
  void Hold(TBlock* block) {
    if (count_ >= kInline) {
      // If the vector cannot grow, the block would never reach the destructor's list, so it is
      // released here before the exception continues.
      try {
        more_.push_back(block);
      } catch (...) {
        file_.ReleaseBuffer(block);
        throw;
      }
    } else {
      inline_[count_] = block;
    }
    ++count_;
  }

private:
  // Most values take a block or two: their walks allocate nothing.
  static constexpr std::size_t kInline = 4;
  TBlock* At(std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

  TBlobFile& file_;
  std::array<TBlock*, kInline> inline_{};
  std::vector<TBlock*> more_;
  std::size_t count_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// References

TBlobReference ReadBlobReference(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  // The byte at Offset is the flag and the two little-endian numbers follow it. With Offset 10
  // they fill bytes 11-18, so the record needs at least 19 bytes; otherwise an empty reference is
  // returned.
  std::size_t at = static_cast<std::size_t>(field.Offset) + 1;
  if (field.DataType != FieldType::Blob || at + 8 > record.size()) return {};
  return {le::I32(record.data() + at), le::I32(record.data() + at + 4)};
}

void WriteBlobReference(const TFieldDescriptor& field, std::span<std::uint8_t> record, TBlobReference reference) {
  std::size_t at = static_cast<std::size_t>(field.Offset) + 1;
  if (field.DataType != FieldType::Blob || at + 8 > record.size()) return;
  record[field.Offset] = reference.FirstBlock != 0 ? 1 : 0;
  le::PutI32(record.data() + at, reference.FirstBlock);
  le::PutI32(record.data() + at + 4, reference.ChangeNumber);
}

// ---------------------------------------------------------------------------
// TBlock

TBlock::TBlock(TBlobFile& file) : TBuffer(file), blob_file_(file) {}

void TBlock::Clear() { TBuffer::Clear(); }

void TBlock::Load(const std::uint8_t* raw) {
  TBuffer::Load(raw);
  // The cached copy is kept deciphered; Store enciphers only the outgoing bytes.
  blob_file_.Schema().Decipher({Data(), Size()});
  Dirty = false;
}

void TBlobFile::DecodeUnits(std::uint32_t, std::uint32_t count, std::uint8_t* bytes) {
  if (!schema_.Encrypted()) return;
  const std::size_t unit = UnitSize();
  for (std::uint32_t i = 0; i < count; ++i) schema_.Decipher({bytes + i * unit, unit});
}

void TBlock::Store(std::uint8_t* raw) {
  // Bytes after the used count mean nothing; they are written as zeros so
  // that the file never carries stale data of another value.
  std::uint32_t end = kBlockHeaderSize + std::min<std::uint32_t>(Used(), Payload());
  std::memcpy(raw, Data(), end);
  std::memset(raw + end, 0, Size() - end);
  blob_file_.Schema().Encipher({raw, Size()});
  Dirty = false;
}

void TBlock::SetField32(std::size_t offset, std::int32_t value) {
  // An unchanged value leaves Dirty as it is, so rewriting a chain with the same links does not
  // force unchanged blocks back to disk.
  if (le::I32(Data() + offset) == value) return;
  le::PutI32(Data() + offset, value);
  Dirty = true;
}

std::int32_t TBlock::Previous() const { return le::I32(Data() + kPrevious); }
void TBlock::SetPrevious(std::int32_t block) { SetField32(kPrevious, block); }
std::int32_t TBlock::Next() const { return le::I32(Data() + kNext); }
void TBlock::SetNext(std::int32_t block) { SetField32(kNext, block); }
std::uint16_t TBlock::Used() const { return le::U16(Data() + kUsed); }
std::int32_t TBlock::ChangeNumber() const { return le::I32(Data() + kChange); }
void TBlock::SetChangeNumber(std::int32_t number) { SetField32(kChange, number); }
std::int32_t TBlock::TotalLength() const { return le::I32(Data() + kTotal); }
void TBlock::SetTotalLength(std::int32_t length) { SetField32(kTotal, length); }

std::uint32_t TBlock::ReadPayload(std::uint32_t offset, std::uint8_t* out, std::uint32_t count) const {
  if (count > Payload()) RaiseTableError(KORALT_INVALIDBLOBLEN, blob_file_.Schema().TableName());
  std::uint32_t used = std::min<std::uint32_t>(Used(), Payload());
  if (offset >= used || count == 0) return 0;
  std::uint32_t n = std::min(count, used - offset);
  std::memcpy(out, Data() + kBlockHeaderSize + offset, n);
  return n;
}

void TBlock::WritePayload(std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t count) {
  // The check is written so that offset + count cannot overflow. Used becomes offset + count, so a
  // write also cuts off any bytes that followed it.
  if (count > Payload() || offset > Payload() - count) {
    RaiseTableError(KORALT_INVALIDBLOBLEN, blob_file_.Schema().TableName());
  }
  std::memcpy(Data() + kBlockHeaderSize + offset, bytes, count);
  le::PutU16(Data() + kUsed, static_cast<std::uint16_t>(offset + count));
  Dirty = true;
}

// ---------------------------------------------------------------------------
// TBlobFile: header

TBlobFile::TBlobFile(TDataEngine& engine, bool in_memory, std::string file_name, TTableSchema& schema,
                     TCacheOwner* owner)
    : TBufferedFile(engine, in_memory, std::move(file_name), schema.TableName(), owner), schema_(schema) {}

TBlobFile::~TBlobFile() { Close(); }

void TBlobFile::SetI32(std::size_t offset, std::int32_t value) { le::PutI32(header_.data() + offset, value); }
std::int32_t TBlobFile::I32At(std::size_t offset) const { return le::I32(header_.data() + offset); }
void TBlobFile::HeaderCorrupt() const { RaiseTableError(KORALT_HEADERCORRUPT, TableName()); }
void TBlobFile::RaiseCorruption() const { RaiseTableError(KORALT_MEMOCORRUPT, TableName()); }

std::int32_t TBlobFile::ChangeCounter() const { return I32At(0); }
std::int32_t TBlobFile::FirstFreeBlock() const { return I32At(kFirstFree); }

std::uint32_t TBlobFile::UnitCount() const {
  std::int32_t next = I32At(kNextBlock);
  return next > 0 ? static_cast<std::uint32_t>(next - 1) : 0;
}

void TBlobFile::CountNewUnit() {
  SetI32(kNextBlock, I32At(kNextBlock) + 1);
  MarkHeaderChanged();
}

std::uint32_t TBlobFile::MaxBuffers() const {
  // Buffers are limited by the byte budget divided by the block size, then by the count limit, and
  // are at least 1. A budget of 1,048,576 bytes with 1,024-byte blocks allows 1,024 buffers, which
  // a count limit of 512 cuts to 512; read-ahead may use half of the result.
  std::int32_t by_size = Engine().MaxTableBlobBufferSize / std::max<std::int32_t>(static_cast<std::int32_t>(UnitSize()), 1);
  return static_cast<std::uint32_t>(std::max(1, std::min(by_size, Engine().MaxTableBlobBufferCount)));
}

std::uint32_t TBlobFile::ReadAheadLimit() const { return std::max<std::uint32_t>(1, MaxBuffers() / 2); }

std::uint32_t TBlobFile::ReadAheadCount(TCacheCursor* cursor, std::uint32_t unit, ReadDirection direction) {
  if (cursor == nullptr) return 1;
  return std::min(cursor->ReadAheadCount(*this, unit, static_cast<int>(direction)), ReadAheadLimit());
}

void TBlobFile::MarkHeaderChanged() { MarkHeaderImageChanged(header_, kChangedMark); }

void TBlobFile::ReadHeader() { header_ = ReadHeaderImage(&schema_, kChangedMark); }

void TBlobFile::CheckHeader() {
  Engine().CheckTableFileHeader(header_[kVersion], std::span<const std::uint8_t, 16>(header_.data() + kSignature, 16),
                                TableName());
  std::uint32_t block = schema_.BlobBlockSize();
  // Block sizes from 64 to 65,536 bytes in steps of 8 are accepted. A next-block value below 1
  // cannot come from CreateFile or InitEmpty, which both write 1.
  if (block < 64 || block > 65536 || block % 8 != 0 || I32At(kNextBlock) < 1) HeaderCorrupt();
}

void TBlobFile::Open(bool exclusive, bool read_only) {
  header_.fill(0);
  TBufferedFile::Open(exclusive, read_only);
  try {
    ReadHeader();
    CheckHeader();
    ResetStatistics();
  } catch (...) {
    TBufferedFile::Close();
    throw;
  }
}

void TBlobFile::CreateFile() {
  TBufferedFile::Create();
  try {
    header_.fill(0);
    header_[kVersion] = TDataEngine::kCurrentTableVersion;
    const Md5Digest& digest = Engine().SignatureDigest();
    std::memcpy(header_.data() + kSignature, digest.data(), digest.size());
    SetI32(kNextBlock, 1);
    MarkHeaderChanged();
    WriteHeader(true);
    ResetStatistics();
  } catch (...) {
    TBufferedFile::Delete();
    throw;
  }
}

bool TBlobFile::WriteHeader(bool force) { return WriteHeaderImage(header_, kChangedMark, force, &schema_); }

bool TBlobFile::RereadHeader() {
  // Reading just the change counter is cheaper than reading the whole header. The counter is
  // compared again on the full image, which is read separately, and only a header that was
  // actually replaced returns true.
  if (ReadChangeCounter(&schema_) == ChangeCounter()) return false;
  THeaderImage image = ReadHeaderImage(&schema_, kChangedMark);
  if (le::I32(image.data()) == ChangeCounter()) return false;
  if (le::I32(image.data() + kNextBlock) < 1) HeaderCorrupt();
  header_ = image;
  return true;
}

void TBlobFile::InitEmpty(bool cut_file) {
  // The header returns to the state of a new file, with no free list and no blocks; when cut_file
  // is set, the file is also cut to the header.
  DropBuffers();
  if (cut_file) Truncate(kHeaderSize);
  header_[kVersion] = TDataEngine::kCurrentTableVersion;
  SetI32(kFirstFree, 0);
  SetI32(kNextBlock, 1);
  MarkHeaderChanged();
  if (owner_ != nullptr) {
    if (cut_file && owner_->ForceBufferFlush()) Flush();
    owner_->MarkChanged();
  }
}

// ---------------------------------------------------------------------------
// Blocks and values

TBlock* TBlobFile::GetBlock(TCacheCursor* cursor, std::int32_t number) {
  if (number < 1) RaiseCorruption();
  TBuffer* b = GetBuffer(cursor, static_cast<std::uint32_t>(number), true);
  if (b == nullptr) RaiseCorruption();
  return static_cast<TBlock*>(b);
}

TBlock* TBlobFile::AllocateBlock(TCacheCursor* cursor) {
  std::int32_t head = FirstFreeBlock();
  // A free-list head past the last block is header damage. With an empty list the new block is the
  // one after the last, e.g. block 8 when UnitCount is 7.
  if (head < 0 || static_cast<std::uint32_t>(head) > UnitCount()) HeaderCorrupt();
  std::int32_t number = head != 0 ? head : static_cast<std::int32_t>(UnitCount() + 1);
  TBlock* block = GetBlock(cursor, number);
  std::int32_t next = head != 0 ? block->Next() : 0;
  // A link that is out of range or points back to the block itself ends the free list at 0 instead
  // of being handed out later. Any free blocks after it are then no longer reached from the list.
  if (next < 0 || static_cast<std::uint32_t>(next) > UnitCount() || next == number) next = 0;
  SetI32(kFirstFree, next);
  MarkHeaderChanged();
  block->Clear();
  block->Dirty = true;
  return block;
}

void TBlobFile::SetFirstFreeBlock(std::int32_t block) {
  SetI32(kFirstFree, block);
  MarkHeaderChanged();
}

void TBlobFile::FreeBlock(TBlock* block) {
  // The block becomes the new head of the free list, linking to the old head, and has no used
  // bytes.
  block->SetNext(FirstFreeBlock());
  le::PutU16(block->Data() + kUsed, 0);
  block->Dirty = true;
  SetI32(kFirstFree, static_cast<std::int32_t>(block->Number));
  MarkHeaderChanged();
}

void TBlobFile::LoadValue(TCacheCursor* cursor, TBlobBuffer& value) {
  value.Value.clear();
  value.Modified = false;
  if (value.FirstBlock == 0) return;
  ChainWalk walk(*this);
  TBlock* block = walk.Visit(cursor, value.FirstBlock);
  // A different change number means the reference is stale: the value was rewritten or dropped
  // after the record was read.
  if (block->ChangeNumber() != value.ChangeNumber) RaiseTableError(KORALT_KEYORRECDELETED, TableName());
  const std::int64_t length = block->TotalLength();
  const std::uint32_t payload = block->Payload();
  // A stored value is never empty (an empty one is dropped, not stored), and
  // a chain visits each block once, so a stated length beyond what the
  // blocks that exist (in the file or new in the cache) can hold is damage.
  // A length one block holds needs no bound: that block exists, so the
  // bound is at least one, and the file's size (a system call) is asked
  // only for longer values.
  if (length <= 0 ||
      (static_cast<std::uint64_t>(length) > payload &&
       static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(BlockBound()) * payload)) {
    // E.g. with 1,000-byte payloads and a bound of 3 blocks, a stated length of 5,000 exceeds
    // 3,000 and is rejected, while 800 passes without asking the file's size.
    RaiseCorruption();
  }
  // The bytes are taken block by block as they are read, into the value's
  // own vector, so that a caller reading many values keeps one allocation.
  std::vector<std::uint8_t>& bytes = value.Value;
  TClearOnFailure guard{bytes};
  bytes.reserve(static_cast<std::size_t>(length));
  std::uint32_t copied = 0;
  while (true) {
    // Each block gives at most one payload of the remaining length, so 2,500 bytes over 1,000-byte
    // payloads are read as 1,000, 1,000 and 500. The loop stops at a short block, at the full
    // length or at the chain's end, and the count check below tells these cases apart.
    const std::uint32_t want = std::min<std::uint32_t>(payload, static_cast<std::uint32_t>(length) - copied);
    bytes.resize(copied + want);
    const std::uint32_t got = block->ReadPayload(0, bytes.data() + copied, want);
    copied += got;
    if (got < want || copied == length || block->Next() == 0) break;
    block = walk.Visit(cursor, block->Next());
    if (block->ChangeNumber() != value.ChangeNumber) RaiseTableError(KORALT_KEYORRECDELETED, TableName());
  }
  if (copied != length) RaiseTableError(KORALT_ENDOFBLOB, TableName());
  // Decompression works on the stored bytes as a whole, so it runs only once the chain is
  // complete. guard.Done is set only after decompression has also succeeded.
  if (value.Field.Compression > 0) bytes = Engine().Decompress(bytes, Engine().MaxUncompressedBlobSize);
  guard.Done = true;
}

std::uint32_t TBlobFile::BlockBound() const {
  // Blocks beyond the file's end exist only while new in this cache.
  const std::uint64_t size = PhysicalSize();
  // Only whole units after the header count. For an empty or header-only file the bound is what
  // the cache holds, and it never exceeds UnitCount.
  const std::uint64_t in_file = size > kHeaderSize && UnitSize() != 0 ? (size - kHeaderSize) / UnitSize() : 0;
  const std::uint64_t bound = in_file + CachedCount();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, UnitCount()));
}

void TBlobFile::StoreValue(TCacheCursor* cursor, TBlobBuffer& value) {
  if (value.Value.empty()) {
    DropValue(cursor, value);
    value.ChangeNumber = 0;
    value.Modified = false;
    return;
  }
  value.ChangeNumber = StoreChain(cursor, value.Field, value.FirstBlock, value.Value);
  value.Modified = false;
}

std::int32_t TBlobFile::StoreChain(TCacheCursor* cursor, const TFieldDescriptor& field, std::int32_t& first_block,
                                   std::span<const std::uint8_t> bytes) {
  // Every store takes a fresh change number, so references to the previous contents become stale
  // even when the chain's blocks are reused.
  std::int32_t change = schema_.NextBlobChangeNumber();
  std::vector<std::uint8_t> packed;
  std::span<const std::uint8_t> stored = bytes;
  if (field.Compression > 0) {
    packed = Engine().Compress(bytes, field.Compression);
    stored = packed;
  }
  if (stored.size() > 0x7FFFFFFF) RaiseTableError(KORALT_INVALIDBLOBLEN, TableName());

  ChainWalk walk(*this);
  TBlock* block;
  // An existing chain is overwritten in place from its first block. A value without one gets a
  // newly allocated block, held so that the walk releases it.
  if (first_block != 0) {
    block = walk.Visit(cursor, first_block);
  } else {
    block = AllocateBlock(cursor);
    walk.Hold(block);
    first_block = static_cast<std::int32_t>(block->Number);
  }
  // The first block has no previous block and carries the total length. Each following block gets
  // 0 there and links back to the block before it.
  block->SetPrevious(0);
  block->SetChangeNumber(change);
  block->SetTotalLength(static_cast<std::int32_t>(stored.size()));
  std::uint32_t payload = block->Payload();
  std::size_t written = 0;
  while (true) {
    std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::size_t>(payload, stored.size() - written));
    block->WritePayload(0, stored.data() + written, piece);
    written += piece;
    if (written == stored.size()) break;
    TBlock* next;
    std::int32_t old_next = block->Next();
    // Blocks of the old chain are reused in order, and new ones are appended only after it runs
    // out. E.g. a 3-block value rewritten as 5 blocks reuses 3 and allocates 2.
    if (old_next != 0) {
      next = walk.Visit(cursor, old_next);
    } else {
      next = AllocateBlock(cursor);
      walk.Hold(next);
      block->SetNext(static_cast<std::int32_t>(next->Number));
    }
    next->SetPrevious(static_cast<std::int32_t>(block->Number));
    next->SetChangeNumber(change);
    next->SetTotalLength(0);
    block = next;
  }
  // Blocks of the old chain beyond the new end go back to the free list.
  std::int32_t surplus = block->Next();
  block->SetNext(0);
  while (surplus != 0) {
    TBlock* extra = walk.Visit(cursor, surplus);
    surplus = extra->Next();
    extra->SetChangeNumber(change);
    FreeBlock(extra);
  }
  return change;
}

void TBlobFile::DropFieldValue(TCacheCursor* cursor, const TFieldDescriptor& field,
                               std::span<const std::uint8_t> record) {
  const TBlobReference reference = ReadBlobReference(field, record);
  if (reference.FirstBlock <= 0) return;
  DropChain(cursor, reference.FirstBlock);
}

void TBlobFile::DropValue(TCacheCursor* cursor, TBlobBuffer& value) {
  DropChain(cursor, value.FirstBlock);
  value.FirstBlock = 0;
}

void TBlobFile::DropChain(TCacheCursor* cursor, std::int32_t first_block) {
  if (first_block == 0) return;
  // The freed blocks carry a new change number: a reader that still holds
  // the old reference then finds the value replaced (and retries) instead
  // of a chain that ends too early.
  const std::int32_t change = schema_.NextBlobChangeNumber();
  ChainWalk walk(*this);
  std::int32_t number = first_block;
  // The next link is read before FreeBlock rewrites it to point at the old free-list head.
  while (number != 0) {
    TBlock* block = walk.Visit(cursor, number);
    number = block->Next();
    block->SetChangeNumber(change);
    FreeBlock(block);
  }
}

// ---------------------------------------------------------------------------
// Checks

void TBlobFile::QuickCheck() const {
  std::int32_t free = FirstFreeBlock();
  if (free < 0 || static_cast<std::uint32_t>(free) > UnitCount()) HeaderCorrupt();
}

bool TBlobFile::VerifyHeader(bool repair, std::vector<std::string>& messages) {
  const std::size_t before = messages.size();
  // Each message gets ", error fixed" appended when repairing, and the result is true only when no
  // message was added.
  auto report = [&](const std::string& text) { messages.push_back(repair ? text + ", error fixed" : text); };
  std::uint64_t size = PhysicalSize();
  std::uint32_t block = UnitSize();
  std::uint64_t blocks = size > kHeaderSize && block != 0 ? (size - kHeaderSize) / block : 0;
  // A partial block at the end is cut off on repair. With three whole blocks and 100 bytes more,
  // the file is cut to the header plus three blocks.
  if (size > kHeaderSize && block != 0 && (size - kHeaderSize) % block != 0) {
    report("BLOB blocks not aligned on even block size boundaries");
    if (repair) {
      Truncate(kHeaderSize + blocks * block);
      if (owner_ != nullptr && owner_->ForceBufferFlush()) Flush();
    }
  }
  if (static_cast<std::uint64_t>(UnitCount()) != blocks) {
    report("Physical BLOB block count not correct");
    // The header's count is set to match the blocks in the file, e.g. a next-block value of 4 for
    // three blocks.
    if (repair) SetI32(kNextBlock, static_cast<std::int32_t>(blocks + 1));
  }
  std::int32_t free = FirstFreeBlock();
  if (free < 0 || static_cast<std::uint64_t>(free) > blocks || (blocks == 0 && free != 0)) {
    report("Invalid free BLOB block pointer in header");
    // An invalid head is replaced by 0, which empties the free list; the blocks it linked are no
    // longer reachable from the header.
    if (repair) SetI32(kFirstFree, 0);
  }
  if (repair) {
    header_[kVersion] = TDataEngine::kCurrentTableVersion;
    MarkHeaderChanged();
  }
  return messages.size() == before;
}

}  // namespace koralt
