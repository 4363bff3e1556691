#pragma once

// The data file of a table: the 512-byte table header, the field
// descriptors and the fixed-length records, cached one record per buffer.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/files/buffered_file.h"
#include "storage/records/field_types.h"
#include "storage/records/table_schema.h"

namespace koralt {

class TDataFile;

// The successor of a counter that the table hands out (RecordIDs, AutoInc
// values, BLOB change numbers): last + 1, and 1 after 2,147,483,647.
std::int32_t NextCounterValue(std::int32_t last);

// The header's last-write time for a timestamp value (day number times
// 86,400,000 plus milliseconds): days since 1899-12-30, less 693,594.
double HeaderWriteTime(double timestamp);

// The sizes a table header may state: BLOB blocks of 64 to 65,536 bytes and
// index pages of 1,024 to 16,384 bytes, each a multiple of 8.
bool IsValidBlobBlockSize(std::int64_t size);
bool IsValidIndexPageSize(std::int64_t size);

// What the clear part of a data file's header tells about the table's files
// without its password: the format version, the signature digest and the
// number of BLOB fields (whether the table has a BLOB file).
struct TDataFileFacts {
  std::uint8_t Version = 0;
  std::array<std::uint8_t, 16> Signature{};
  std::uint16_t BlobFieldCount = 0;
};
// Reads them from the open `file`; a file too short for a header raises
// KORALT_HEADERCORRUPT.
TDataFileFacts ReadDataFileFacts(TEngineFile& file);

// A cached record. Its own physical number lives at offset 1 while the
// record is in use; a deleted record holds the next free record there.
class TRecord final : public TBuffer {
public:
  explicit TRecord(TDataFile& file);
  // A record whose bytes are allocated together with it: a cache holding
  // many records (a transaction's appends) makes and frees one block for
  // each instead of two.
  static std::unique_ptr<TBuffer> Make(TDataFile& file);
  // Frees the block whichever way it was made (Make's size differs from
  // the object's).
  static void operator delete(void* block) { ::operator delete(block); }

  void SetNumber(std::uint32_t number) override;
  void Clear() override;
  void Load(const std::uint8_t* raw) override;
  void Store(std::uint8_t* raw) override;

  // Copies bytes 25 to the end from / to a cursor's record buffer of the
  // table's record length; the record header stays as it is.
  void CopyIn(const std::uint8_t* record);
  void CopyOut(std::uint8_t* record) const;

  std::uint8_t State() const { return Data()[0]; }
  void SetState(std::uint8_t state);
  // 0 for a record in use.
  std::int32_t FreeLink() const;
  void SetFreeLink(std::int32_t next);
  std::int32_t RecordId() const;
  void SetRecordId(std::int32_t id);
  std::array<std::uint8_t, 16> RecordHash() const;
  void SetRecordHash(const std::array<std::uint8_t, 16>& hash);

private:
  TRecord(TDataFile& file, std::uint8_t* storage, std::size_t capacity);

  TDataFile& data_file_;
};

// Table-wide properties set when a table is defined.
struct TTableProperties {
  std::uint32_t LocaleId = 0;
  std::uint16_t UserMajorVersion = 1;
  std::uint16_t UserMinorVersion = 0;
  std::int32_t LastAutoInc = -1;  // -1: none (stored as 0)
  std::int32_t BlobBlockSize = 512;
  std::int32_t IndexPageSize = 4096;
  std::string Description;
  bool Encrypted = false;
  std::array<std::uint8_t, 16> PasswordCheck{};
};

class TDataFile final : public TBufferedFile, public TTableSchema {
public:
  static constexpr std::uint32_t kHeaderSize = 512;

  TDataFile(TDataEngine& engine, bool in_memory, std::string file_name, std::string table_name,
            TCacheOwner* owner = nullptr);
  ~TDataFile() override;

  // Opens and checks the header and reads the descriptors.
  void Open(bool exclusive, bool read_only) override;
  void Close() override;
  // Creates the file and defines the table in it: header, properties and
  // descriptors (validated and laid out by the caller) are written.
  void CreateTable(const std::vector<TFieldDescriptor>& fields, const TTableProperties& properties);

  // ----- cache slots -----
  std::unique_ptr<TBuffer> NewBuffer() override { return TRecord::Make(*this); }
  [[noreturn]] void RaiseCorruption() const override;
  void CheckLimits(std::uint32_t number) const override;
  void CountNewUnit() override;
  std::uint32_t MaxBuffers() const override;
  std::uint32_t ReadAheadLimit() const override;
  std::uint32_t UnitSize() const override { return RecordLength(); }
  std::uint32_t Granularity() const override { return 64; }
  std::uint64_t FirstUnitPosition() const override {
    return kHeaderSize + 768ULL * FieldCount();
  }
  std::uint32_t UnitCount() const override { return PhysicalRecordCount(); }
  std::uint32_t PoolCapacity() const override { return 64; }
  std::uint32_t ProbeDepth() const override { return 4; }
  std::uint32_t ListGrowth() const override { return 64; }
  std::uint32_t ReadAheadCount(TCacheCursor* cursor, std::uint32_t unit, ReadDirection direction) override;
  void DecodeUnits(std::uint32_t first, std::uint32_t count, std::uint8_t* bytes) override;
  bool DecodesUnitsInBulk() const override { return RecordLength() >= kRecordHeaderSize; }

  // ----- header -----
  void ReadHeader();
  // Writes when forced or changed; returns whether it wrote.
  bool WriteHeader(bool force = false);
  void MarkHeaderChanged();
  bool HeaderChanged() const { return header_[197] != 0; }
  // Re-reads the header; true when another writer changed it.
  bool RereadHeader();
  // Empties the table: truncates after the descriptors and resets the counters.
  // Starts the file again with no records. `cut_file` false leaves the
  // file's length as it is (a private table whose old units nobody reads
  // again, emptied without a system call).
  void InitEmpty(bool cut_file = true);
  const std::array<std::uint8_t, kHeaderSize>& HeaderImage() const { return header_; }

  // ----- descriptors -----
  void WriteDescriptors(bool force = false);
  bool DescriptorsChanged() const { return descriptors_changed_; }
  // Replaces the in-place changeable parts of descriptor `number` (1-based).
  void UpdateDescriptor(int number, const TFieldDescriptor& changed);

  // ----- properties -----
  std::int32_t ChangeCounter() const;
  std::uint8_t Version() const { return header_[8]; }
  std::uint16_t RecordLength() const;
  std::uint16_t FieldCount() const;
  std::uint16_t BlobFieldCount() const;
  std::string Description() const;
  std::uint16_t UserMajorVersion() const;
  std::uint16_t UserMinorVersion() const;
  // Header values that may change in place (cut to their room).
  void SetDescription(const std::string& description);
  void SetUserVersions(std::uint16_t major, std::uint16_t minor);
  std::uint32_t IndexPagePayload() const { return IndexPageSize() - 13; }
  std::uint32_t BlobBlockPayload() const { return BlobBlockSize() - 18; }
  // Days since 1899-12-30 of the last header write.
  double LastWriteTime() const;
  std::int32_t LastAutoInc() const;
  void SetLastAutoInc(std::int32_t value);
  std::int32_t LastRecordId() const;
  void SetLastRecordId(std::int32_t value);
  std::int32_t AdvanceRecordId();
  // The RecordID AdvanceRecordId would hand out, without taking it.
  std::int32_t NextRecordId() const { return NextCounterValue(LastRecordId()); }
  std::int32_t LastBlobChangeNumber() const;
  std::array<std::uint8_t, 16> PasswordCheck() const;

  // ----- TTableSchema -----
  const std::string& TableName() const override { return TEngineFile::TableName(); }
  const TFieldList& FieldList() const override { return fields_; }
  std::uint32_t LocaleId() const override;
  std::uint32_t IndexPageSize() const override;
  std::uint32_t BlobBlockSize() const override;
  std::int32_t NextBlobChangeNumber() override;
  bool Encrypted() const override { return header_[172] != 0; }
  void Encipher(std::span<std::uint8_t> bytes) const override;
  void Decipher(std::span<std::uint8_t> bytes) const override;
  // The cipher context of the table's password (set by the table layer).
  void SetCipherContext(std::vector<std::uint8_t> context) { cipher_ = std::move(context); }

  // ----- records -----
  std::int32_t RecordsInUse() const;
  std::int32_t FirstFreeRecord() const;
  // Repair sets the count it found and the free list it rebuilt.
  void SetRecordsInUse(std::int32_t count);
  void SetFirstFreeRecord(std::int32_t record);
  // A rewrite that wrote records 1..count in use past the cache (into an
  // empty file) sets the counts: no free list, `count` records in use.
  void SetStoredRecords(std::uint32_t count);
  std::uint32_t PhysicalRecordCount() const;
  // The pinned record r (1-based), read through the cache.
  TRecord* GetRecord(TCacheCursor* cursor, std::uint32_t r, bool read_ahead = false,
                     ReadDirection direction = ReadDirection::Forward);
  // Takes the slot for a new record (the head of the free list, else a new
  // record at the end) and returns it pinned and marked in use.
  TRecord* AllocateRecord(TCacheCursor* cursor);
  // Puts record r at the head of the free list.
  void FreeRecord(TCacheCursor* cursor, std::uint32_t r);

  // ----- checks -----
  // Raises KORALT_HEADERCORRUPT (or KORALT_CANNOTLOADLDDRV) at the first fault.
  void QuickCheck() const;
  // Verifies (and with `repair` mends) the header and descriptors; the
  // messages say what was found. Returns true when nothing was wrong.
  bool VerifyHeader(bool repair, std::vector<std::string>& messages);

private:
  void SetI32(std::size_t offset, std::int32_t value);
  std::int32_t I32At(std::size_t offset) const;
  void LoadDescriptors(const std::uint8_t* bytes, std::size_t count);
  [[noreturn]] void HeaderCorrupt() const;
  // The length field `i` (0-based) claims for its name in the file.
  std::size_t StoredNameLength(std::size_t i) const;

  std::array<std::uint8_t, kHeaderSize> header_{};
  TFieldList fields_;
  // The name length bytes as read, one per descriptor: a name that claims
  // more than 60 characters is damage the cut name in fields_ cannot show.
  std::vector<std::uint8_t> stored_name_lengths_;
  bool descriptors_changed_ = false;
  // Used in place: the engine resets its chaining after every unit, and a
  // table object is used by one thread at a time.
  mutable std::vector<std::uint8_t> cipher_;
};

}  // namespace koralt
