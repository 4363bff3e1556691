#pragma once

// The BLOB file of a table: values of BLOB fields stored as chains of
// fixed-size blocks, referred to from the record by first block and change
// number.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/files/buffered_file.h"
#include "storage/records/field_types.h"
#include "storage/records/table_schema.h"

namespace koralt {

// Empties a value being loaded unless the load got to its end, so that a
// failed load never leaves half a value behind.
struct TClearOnFailure {
  std::vector<std::uint8_t>& Bytes;
  bool Done = false;
  ~TClearOnFailure() {
    if (!Done) Bytes.clear();
  }
};

class TBlobFile;

inline constexpr std::uint32_t kBlockHeaderSize = 18;

// A cached block: an 18-byte header (previous, next, used count, change
// number, total length) and the payload.
class TBlock final : public TBuffer {
public:
  explicit TBlock(TBlobFile& file);

  void Clear() override;
  void Load(const std::uint8_t* raw) override;
  void Store(std::uint8_t* raw) override;

  std::int32_t Previous() const;
  void SetPrevious(std::int32_t block);
  std::int32_t Next() const;
  void SetNext(std::int32_t block);
  std::uint16_t Used() const;
  std::int32_t ChangeNumber() const;
  void SetChangeNumber(std::int32_t number);
  std::int32_t TotalLength() const;
  void SetTotalLength(std::int32_t length);

  std::uint32_t Payload() const { return static_cast<std::uint32_t>(Size()) - kBlockHeaderSize; }
  // Copies at most the used bytes from `offset`; KORALT_INVALIDBLOBLEN when
  // more than a block's payload is asked for. Returns the bytes copied.
  std::uint32_t ReadPayload(std::uint32_t offset, std::uint8_t* out, std::uint32_t count) const;
  // Writes `count` bytes at `offset` and makes offset + count the used count.
  void WritePayload(std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t count);

private:
  void SetField32(std::size_t offset, std::int32_t value);
  TBlobFile& blob_file_;
};

// One BLOB value held whole in memory while a cursor works on it.
struct TBlobBuffer {
  TFieldDescriptor Field;
  std::int32_t FirstBlock = 0;    // of the stored chain, 0 = none
  std::int32_t ChangeNumber = 0;  // from the record reference
  std::uint32_t RecordNumber = 0;
  std::vector<std::uint8_t> Value;
  bool Modified = false;
};

// The 8-byte reference a BLOB field holds in the record after its null flag.
struct TBlobReference {
  std::int32_t FirstBlock = 0;
  std::int32_t ChangeNumber = 0;
};
TBlobReference ReadBlobReference(const TFieldDescriptor& field, std::span<const std::uint8_t> record);
void WriteBlobReference(const TFieldDescriptor& field, std::span<std::uint8_t> record, TBlobReference reference);

class TBlobFile final : public TBufferedFile {
public:
  static constexpr std::uint32_t kHeaderSize = 512;

  TBlobFile(TDataEngine& engine, bool in_memory, std::string file_name, TTableSchema& schema,
            TCacheOwner* owner = nullptr);
  ~TBlobFile() override;

  void Open(bool exclusive, bool read_only) override;
  void CreateFile();

  // ----- cache slots -----
  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBlock>(*this); }
  [[noreturn]] void RaiseCorruption() const override;
  void CountNewUnit() override;
  std::uint32_t MaxBuffers() const override;
  std::uint32_t ReadAheadLimit() const override;
  // Blocks read along with a block a cursor asks for: as many as the
  // cursor wants (it knows whether it scans), at most ReadAheadLimit.
  std::uint32_t ReadAheadCount(TCacheCursor* cursor, std::uint32_t unit, ReadDirection direction) override;
  std::uint32_t UnitSize() const override { return schema_.BlobBlockSize(); }
  std::uint32_t Granularity() const override { return 512; }
  std::uint64_t FirstUnitPosition() const override { return kHeaderSize; }
  std::uint32_t UnitCount() const override;
  std::uint32_t PoolCapacity() const override { return 32; }
  std::uint32_t ProbeDepth() const override { return 4; }
  std::uint32_t ListGrowth() const override { return 32; }
  // Blocks decode by deciphering in place (nothing at all without a
  // password): a run read needs no copy through a spare block.
  void DecodeUnits(std::uint32_t first, std::uint32_t count, std::uint8_t* bytes) override;
  bool DecodesUnitsInBulk() const override { return true; }

  // ----- header -----
  void ReadHeader();
  bool WriteHeader(bool force = false);
  void MarkHeaderChanged();
  bool HeaderChanged() const { return header_[33] != 0; }
  bool RereadHeader();
  // No blocks; `cut_file` as for TDataFile::InitEmpty.
  void InitEmpty(bool cut_file = true);
  std::int32_t ChangeCounter() const;
  std::int32_t FirstFreeBlock() const;
  // Repair relinks the free list it found damaged.
  void SetFirstFreeBlock(std::int32_t block);
  const std::array<std::uint8_t, kHeaderSize>& HeaderImage() const { return header_; }

  // ----- blocks and values -----
  // A cleared, pinned block: the head of the free list, or a new one.
  TBlock* AllocateBlock(TCacheCursor* cursor);
  void FreeBlock(TBlock* block);
  TBlock* GetBlock(TCacheCursor* cursor, std::int32_t number);
  // Reads the chain of `value` (FirstBlock, ChangeNumber) into Value,
  // decompressing when the field has a compression level.
  void LoadValue(TCacheCursor* cursor, TBlobBuffer& value);
  // Writes Value as a chain under a new change number (reusing the old
  // chain's blocks first); an empty value is dropped instead.
  void StoreValue(TCacheCursor* cursor, TBlobBuffer& value);
  // Writes `bytes` (not empty; compressed as the field says) as a chain
  // under a new change number, which it returns: over the chain from
  // `first_block` when that is not 0, else as a new chain whose first block
  // `first_block` names as soon as it is taken (so that a failure half-way
  // leaves a chain that can be dropped).
  std::int32_t StoreChain(TCacheCursor* cursor, const TFieldDescriptor& field, std::int32_t& first_block,
                          std::span<const std::uint8_t> bytes);
  // Frees the whole chain under a new change number; FirstBlock becomes 0.
  void DropValue(TCacheCursor* cursor, TBlobBuffer& value);
  // Frees the chain from `first_block` (nothing when it is 0).
  void DropChain(TCacheCursor* cursor, std::int32_t first_block);
  // Frees the chain a record's BLOB field refers to, if any; the record
  // itself is left as it is.
  void DropFieldValue(TCacheCursor* cursor, const TFieldDescriptor& field, std::span<const std::uint8_t> record);

  // ----- checks -----
  void QuickCheck() const;
  bool VerifyHeader(bool repair, std::vector<std::string>& messages);

  TTableSchema& Schema() const { return schema_; }

private:
  void SetI32(std::size_t offset, std::int32_t value);
  std::int32_t I32At(std::size_t offset) const;
  [[noreturn]] void HeaderCorrupt() const;
  void CheckHeader();
  // How many blocks can really exist: those in the file plus those new in
  // the cache, never more than the header counts.
  std::uint32_t BlockBound() const;

  TTableSchema& schema_;
  std::array<std::uint8_t, kHeaderSize> header_{};
};

}  // namespace koralt
