/*
 * Keeps a table's data file: a fixed header at offset 0, the field descriptors right after
 * kHeaderSize, then fixed-length records that TBufferedFile caches as TRecord buffers. Byte 0 of a
 * record is its state (0 in use, 1 free). Bytes 1 to 4 hold a record's own number while it is in
 * use, or the link to the next free record while it is free, so free records form a list whose
 * head the header keeps. Header fields are read and written in place in header_; every setter that
 * matters calls MarkHeaderChanged so that WriteHeader knows to write. For an encrypted table,
 * records and descriptors are deciphered on load and enciphered only on the way to disk.
 */
#include "storage/table/data_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/records/field_validation.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"

namespace koralt {
namespace {

// Header offsets.
constexpr std::size_t kChangeCounter = 0;
// The version is one byte; the signature is the 16 bytes from 9 to 24, which Open hands to the
// engine to check.
constexpr std::size_t kVersion = 8;
constexpr std::size_t kSignature = 9;
constexpr std::size_t kFirstFree = 25;
constexpr std::size_t kNextRecord = 29;
constexpr std::size_t kLastRecordId = 33;
constexpr std::size_t kLastAutoInc = 37;
constexpr std::size_t kRecordsInUse = 41;
constexpr std::size_t kRecordLength = 45;
constexpr std::size_t kFieldCount = 47;
constexpr std::size_t kBlobFieldCount = 49;
constexpr std::size_t kBlobBlockSize = 51;
constexpr std::size_t kLastBlobChange = 55;
constexpr std::size_t kIndexPageSize = 59;
// The last-write time is an 8-byte double; the description area that follows ends where the
// encryption flag begins at 172.
constexpr std::size_t kLastWrite = 63;
constexpr std::size_t kDescription = 71;
constexpr std::size_t kEncrypted = 172;
constexpr std::size_t kPasswordCheck = 173;
constexpr std::size_t kLocale = 189;
// The user versions are two 16-bit values, and the changed mark at 197 is the byte
// MarkHeaderChanged sets.
constexpr std::size_t kUserMajor = 193;
constexpr std::size_t kUserMinor = 195;
constexpr std::size_t kChangedMark = 197;

// Header ranges that fix how the table's three files are laid out: record
// length, field and BLOB field counts, BLOB block size (45 to 54), index
// page size (59 to 62), and encryption with its check value and the locale
// (172 to 192). Another writer never changes them under an open table.
struct TByteRange {
  std::size_t First;
  std::size_t Count;
};
// Ten bytes from 45 cover the record length, field count and BLOB field count (2 bytes each) and
// the BLOB block size (4). Twenty-one bytes from 172 cover the flag, 16 check bytes and the 4-byte
// locale.
constexpr TByteRange kLayoutRanges[] = {{kRecordLength, 10}, {kIndexPageSize, 4}, {kEncrypted, 21}};

constexpr std::int32_t kMaxInt32 = 2'147'483'647;
// Day number of 1899-12-30, the epoch of the header's last-write time.
constexpr double kDelphiEpochDay = 693'594.0;

}  // namespace

// Never yields 0 or a negative number: 5 gives 6, while 2147483647 or -3 give 1, so a counter that
// overflows or is damaged starts again at 1.
std::int32_t NextCounterValue(std::int32_t last) { return last >= kMaxInt32 || last < 0 ? 1 : last + 1; }

double HeaderWriteTime(double timestamp) {
  return timestamp / 86'400'000.0 - kDelphiEpochDay - kDelphiEpochDay;
}

// For example, 4096 passes, while 1004 fails as not a multiple of 8 and 32 fails as too small.
bool IsValidBlobBlockSize(std::int64_t size) { return size >= 64 && size <= 65'536 && size % 8 == 0; }

bool IsValidIndexPageSize(std::int64_t size) { return size >= 1'024 && size <= 16'384 && size % 8 == 0; }

// Reads the header straight from the file, without opening a TDataFile; a short read counts as a
// damaged header. Only the version, the signature and the BLOB field count are taken.
TDataFileFacts ReadDataFileFacts(TEngineFile& file) {
  std::array<std::uint8_t, TDataFile::kHeaderSize> header{};
  if (file.Read(0, header.data(), header.size(), true) != header.size()) {
    RaiseTableError(KORALT_HEADERCORRUPT, file.TableName());
  }
  TDataFileFacts facts;
  facts.Version = header[kVersion];
  std::memcpy(facts.Signature.data(), header.data() + kSignature, facts.Signature.size());
  facts.BlobFieldCount = le::U16(header.data() + kBlobFieldCount);
  return facts;
}

// ---------------------------------------------------------------------------
// TRecord

TRecord::TRecord(TDataFile& file) : TBuffer(file), data_file_(file) {}

// A record whose bytes live in storage the caller provides, as Make sets up.
TRecord::TRecord(TDataFile& file, std::uint8_t* storage, std::size_t capacity)
    : TBuffer(file, storage, capacity), data_file_(file) {}

// The record object and its bytes share one allocation. The bytes start after sizeof(TRecord)
// rounded up to the strictest alignment, and the capacity is the unit size rounded up to 8 (a unit
// of 100 gives 104). If the constructor throws, the raw block is returned before the exception
// goes on.
std::unique_ptr<TBuffer> TRecord::Make(TDataFile& file) {
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  constexpr std::size_t kOffset = (sizeof(TRecord) + kAlign - 1) / kAlign * kAlign;
  const std::size_t capacity = (static_cast<std::size_t>(file.UnitSize()) + 7) / 8 * 8;
  void* block = ::operator new(kOffset + capacity);
  try {
    return std::unique_ptr<TBuffer>(::new (block) TRecord(file, static_cast<std::uint8_t*>(block) + kOffset, capacity));
  } catch (...) {
    ::operator delete(block);
    throw;
  }
}

// Only a record in use carries its own number in bytes 1 to 4; for a free record those bytes are
// the free link and must stay as they are.
void TRecord::SetNumber(std::uint32_t number) {
  TBuffer::SetNumber(number);
  if (Size() >= kRecordHeaderSize && State() == 0) le::PutI32(Data() + 1, static_cast<std::int32_t>(number));
}

void TRecord::Clear() {
  TBuffer::Clear();
  if (Size() >= kRecordHeaderSize) le::PutI32(Data() + 1, static_cast<std::int32_t>(Number));
}

// Stamping the number after deciphering makes a record in use name its slot even if the stored
// bytes do not. Dirty is reset because the bytes just came from the file.
void TRecord::Load(const std::uint8_t* raw) {
  TBuffer::Load(raw);
  if (data_file_.Encrypted()) data_file_.Decipher({Data(), Size()});
  if (State() == 0) le::PutI32(Data() + 1, static_cast<std::int32_t>(Number));
  Dirty = false;
}

// Enciphers the outgoing copy rather than the cached bytes, so the cache keeps plain bytes.
void TRecord::Store(std::uint8_t* raw) {
  TBuffer::Store(raw);
  if (data_file_.Encrypted()) data_file_.Encipher({raw, Size()});
}

// The record header (state and number or link) is skipped both ways, so a caller's copy never
// changes a slot's state or free link.
void TRecord::CopyIn(const std::uint8_t* record) {
  std::memcpy(Data() + kRecordHeaderSize, record + kRecordHeaderSize, Size() - kRecordHeaderSize);
  Dirty = true;
}

void TRecord::CopyOut(std::uint8_t* record) const {
  std::memcpy(record + kRecordHeaderSize, Data() + kRecordHeaderSize, Size() - kRecordHeaderSize);
}

void TRecord::SetState(std::uint8_t state) {
  Data()[0] = state;
  Dirty = true;
}

// A record in use reports 0, since its bytes 1 to 4 hold its own number rather than a link.
std::int32_t TRecord::FreeLink() const { return State() == 0 ? 0 : le::I32(Data() + 1); }

void TRecord::SetFreeLink(std::int32_t next) {
  le::PutI32(Data() + 1, next);
  Dirty = true;
}

std::int32_t TRecord::RecordId() const { return le::I32(Data() + kRecordIdOffset); }

void TRecord::SetRecordId(std::int32_t id) {
  le::PutI32(Data() + kRecordIdOffset, id);
  Dirty = true;
}

std::array<std::uint8_t, 16> TRecord::RecordHash() const {
  std::array<std::uint8_t, 16> hash{};
  std::memcpy(hash.data(), Data() + kRecordHashOffset, hash.size());
  return hash;
}

void TRecord::SetRecordHash(const std::array<std::uint8_t, 16>& hash) {
  std::memcpy(Data() + kRecordHashOffset, hash.data(), hash.size());
  Dirty = true;
}

// ---------------------------------------------------------------------------
// TDataFile: header access

TDataFile::TDataFile(TDataEngine& engine, bool in_memory, std::string file_name, std::string table_name,
                     TCacheOwner* owner)
    : TBufferedFile(engine, in_memory, std::move(file_name), std::move(table_name), owner) {}

TDataFile::~TDataFile() { Close(); }

void TDataFile::SetI32(std::size_t offset, std::int32_t value) { le::PutI32(header_.data() + offset, value); }
std::int32_t TDataFile::I32At(std::size_t offset) const { return le::I32(header_.data() + offset); }

// A damaged header and damage found in records raise different errors.
void TDataFile::HeaderCorrupt() const { RaiseTableError(KORALT_HEADERCORRUPT, TableName()); }
void TDataFile::RaiseCorruption() const { RaiseTableError(KORALT_FILECORRUPT, TableName()); }

std::int32_t TDataFile::ChangeCounter() const { return I32At(kChangeCounter); }
std::uint16_t TDataFile::RecordLength() const { return le::U16(header_.data() + kRecordLength); }
std::uint16_t TDataFile::FieldCount() const { return le::U16(header_.data() + kFieldCount); }
std::uint16_t TDataFile::BlobFieldCount() const { return le::U16(header_.data() + kBlobFieldCount); }
std::string TDataFile::Description() const { return le::ShortString(header_.data() + kDescription, 100); }
std::uint16_t TDataFile::UserMajorVersion() const { return le::U16(header_.data() + kUserMajor); }
std::uint16_t TDataFile::UserMinorVersion() const { return le::U16(header_.data() + kUserMinor); }

void TDataFile::SetDescription(const std::string& description) {
  le::PutShortString(header_.data() + kDescription, 100, description);
}

void TDataFile::SetUserVersions(std::uint16_t major, std::uint16_t minor) {
  le::PutU16(header_.data() + kUserMajor, major);
  le::PutU16(header_.data() + kUserMinor, minor);
}
double TDataFile::LastWriteTime() const { return le::F64(header_.data() + kLastWrite) + kDelphiEpochDay; }
std::int32_t TDataFile::LastAutoInc() const { return I32At(kLastAutoInc); }
std::int32_t TDataFile::LastRecordId() const { return I32At(kLastRecordId); }
std::int32_t TDataFile::LastBlobChangeNumber() const { return I32At(kLastBlobChange); }
std::uint32_t TDataFile::LocaleId() const { return le::U32(header_.data() + kLocale); }
// Both sizes are stored as 32-bit integers; Open has already checked their ranges.
std::uint32_t TDataFile::IndexPageSize() const { return static_cast<std::uint32_t>(I32At(kIndexPageSize)); }
std::uint32_t TDataFile::BlobBlockSize() const { return static_cast<std::uint32_t>(I32At(kBlobBlockSize)); }
std::int32_t TDataFile::RecordsInUse() const { return I32At(kRecordsInUse); }

void TDataFile::SetRecordsInUse(std::int32_t count) {
  SetI32(kRecordsInUse, count);
  MarkHeaderChanged();
}

void TDataFile::SetFirstFreeRecord(std::int32_t record) {
  SetI32(kFirstFree, record);
  MarkHeaderChanged();
}
std::int32_t TDataFile::FirstFreeRecord() const { return I32At(kFirstFree); }

// The header holds the number the next appended record will take, so a value of 1 means no records
// and 11 means ten. A value below 1 gives 0.
std::uint32_t TDataFile::PhysicalRecordCount() const {
  std::int32_t next = I32At(kNextRecord);
  return next > 0 ? static_cast<std::uint32_t>(next - 1) : 0;
}

std::array<std::uint8_t, 16> TDataFile::PasswordCheck() const {
  std::array<std::uint8_t, 16> check{};
  std::memcpy(check.data(), header_.data() + kPasswordCheck, check.size());
  return check;
}

void TDataFile::SetLastAutoInc(std::int32_t value) {
  SetI32(kLastAutoInc, value);
  MarkHeaderChanged();
}

void TDataFile::SetLastRecordId(std::int32_t value) {
  SetI32(kLastRecordId, value);
  MarkHeaderChanged();
}

// Advances and stores the counter in one step, for example 7 to 8, marking the header changed.
std::int32_t TDataFile::AdvanceRecordId() {
  std::int32_t id = NextCounterValue(LastRecordId());
  SetLastRecordId(id);
  return id;
}

// Hands out the change numbers that tag BLOB chains, wrapping as NextCounterValue does.
std::int32_t TDataFile::NextBlobChangeNumber() {
  std::int32_t number = NextCounterValue(LastBlobChangeNumber());
  SetI32(kLastBlobChange, number);
  MarkHeaderChanged();
  return number;
}

void TDataFile::MarkHeaderChanged() { MarkHeaderImageChanged(header_, kChangedMark); }

// A no-op for an unencrypted table. An encrypted table without a cipher raises a rights error
// instead of writing plain bytes.
void TDataFile::Encipher(std::span<std::uint8_t> bytes) const {
  if (!Encrypted()) return;
  if (cipher_.empty()) RaiseTableError(KORALT_NOTSUFFTABLERIGHTS, TableName());
  Engine().EncryptBuffer(cipher_, bytes);
}

void TDataFile::Decipher(std::span<std::uint8_t> bytes) const {
  if (!Encrypted()) return;
  if (cipher_.empty()) RaiseTableError(KORALT_NOTSUFFTABLERIGHTS, TableName());
  Engine().DecryptBuffer(cipher_, bytes);
}

// ---------------------------------------------------------------------------
// Open, create, close

void TDataFile::ReadHeader() { header_ = ReadHeaderImage(nullptr, kChangedMark); }

// The stored name lengths run parallel to the fields, indexed by field number minus 1.
void TDataFile::LoadDescriptors(const std::uint8_t* bytes, std::size_t count) {
  std::vector<TFieldDescriptor> fields;
  fields.reserve(count);
  stored_name_lengths_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    fields.push_back(ReadFieldDescriptor(bytes + i * kFieldDescriptorSize));
    stored_name_lengths_.push_back(StoredFieldNameLength(bytes + i * kFieldDescriptorSize));
  }
  fields_ = TFieldList(std::move(fields));
}

// The header and field list are cleared first so nothing from an earlier open survives. Any
// failure closes the file again before rethrowing.
void TDataFile::Open(bool exclusive, bool read_only) {
  header_.fill(0);
  fields_ = TFieldList();
  TBufferedFile::Open(exclusive, read_only);
  try {
    ReadHeader();
    Engine().CheckTableFileHeader(Version(), std::span<const std::uint8_t, 16>(header_.data() + kSignature, 16),
                                  TableName());
    std::uint16_t count = FieldCount();
    // A field count beyond the limit cannot come from a valid header.
    if (count > kMaxFieldCount) HeaderCorrupt();
    // The cache divides by the record length and lays records out by it; a
    // length the header could never legally hold means a damaged header.
    std::uint16_t length = RecordLength();
    // For example, a length of 100 fails because it is not a multiple of 8.
    if (length < kRecordHeaderSize || length > kMaxRecordLength || length % 8 != 0) HeaderCorrupt();
    // PhysicalRecordCount and AllocateRecord derive from this value, so it must be at least 1.
    if (I32At(kNextRecord) < 1) HeaderCorrupt();
    // The BLOB and index files take their unit sizes from here; a size they
    // could not use is damage even for a table that has no BLOB field yet.
    if (!IsValidBlobBlockSize(I32At(kBlobBlockSize)) || !IsValidIndexPageSize(I32At(kIndexPageSize))) {
      HeaderCorrupt();
    }
    // The descriptors are enciphered, so without a cipher they cannot be read.
    if (Encrypted() && cipher_.empty()) RaiseTableError(KORALT_NOTSUFFTABLERIGHTS, TableName());
    std::size_t area = static_cast<std::size_t>(count) * kFieldDescriptorSize;
    // Checked before the area is allocated; a short read is a read error.
    if (PhysicalSize() < kHeaderSize + area) RaiseTableError(KORALT_READERR, TableName());
    std::vector<std::uint8_t> bytes(area);
    // A table with no fields has nothing to read.
    if (area != 0) Read(kHeaderSize, bytes.data(), area, false);
    Decipher(bytes);
    LoadDescriptors(bytes.data(), count);
    ResetStatistics();
  } catch (...) {
    TBufferedFile::Close();
    throw;
  }
}

// Forgets the descriptors so that a reopen starts from the file.
void TDataFile::Close() {
  TBufferedFile::Close();
  fields_ = TFieldList();
  stored_name_lengths_.clear();
  descriptors_changed_ = false;
}

// The field limits are checked before any file exists. The layout is derived on a copy of the
// fields, and the header and descriptors are written unconditionally. If any step throws, the new
// file is deleted.
void TDataFile::CreateTable(const std::vector<TFieldDescriptor>& fields, const TTableProperties& properties) {
  CheckFieldStorageLimits(fields, TableName());
  TBufferedFile::Create();
  try {
    header_.fill(0);
    header_[kVersion] = TDataEngine::kCurrentTableVersion;
    const Md5Digest& digest = Engine().SignatureDigest();
    std::memcpy(header_.data() + kSignature, digest.data(), digest.size());
    // Next record 1 means the table starts with no records.
    SetI32(kNextRecord, 1);
    MarkHeaderChanged();
    le::PutU32(header_.data() + kLocale, properties.LocaleId);
    le::PutU16(header_.data() + kUserMajor, properties.UserMajorVersion);
    le::PutU16(header_.data() + kUserMinor, properties.UserMinorVersion);
    header_[kEncrypted] = properties.Encrypted ? 1 : 0;
    if (properties.Encrypted) {
      std::memcpy(header_.data() + kPasswordCheck, properties.PasswordCheck.data(), 16);
    }
    le::PutShortString(header_.data() + kDescription, 100, properties.Description);
    SetI32(kIndexPageSize, properties.IndexPageSize);
    SetI32(kBlobBlockSize, properties.BlobBlockSize);
    // An initial value of -1 is stored as 0.
    SetI32(kLastAutoInc, properties.LastAutoInc == -1 ? 0 : properties.LastAutoInc);

    std::vector<TFieldDescriptor> laid_out = fields;
    // The derived layout gives the record length stored in the header, and the BLOB fields are
    // counted for the header as well.
    std::uint32_t length = DeriveFieldLayout(laid_out);
    std::uint16_t blobs = 0;
    for (const auto& f : laid_out) blobs += f.DataType == FieldType::Blob ? 1 : 0;
    le::PutU16(header_.data() + kRecordLength, static_cast<std::uint16_t>(length));
    le::PutU16(header_.data() + kFieldCount, static_cast<std::uint16_t>(laid_out.size()));
    le::PutU16(header_.data() + kBlobFieldCount, blobs);
    fields_ = TFieldList(std::move(laid_out));
    stored_name_lengths_.clear();
    WriteHeader(true);
    WriteDescriptors(true);
    ResetStatistics();
  } catch (...) {
    // A table that could not be defined completely is not left behind.
    TBufferedFile::Delete();
    throw;
  }
}

// ---------------------------------------------------------------------------
// Header and descriptor writes

bool TDataFile::WriteHeader(bool force) {
  // Skips the write unless the header changed or `force` is set, and stamps the write time only on
  // an actual write.
  if (!force && !HeaderChanged()) return false;
  le::PutF64(header_.data() + kLastWrite, HeaderWriteTime(CurrentTimestamp()));
  return WriteHeaderImage(header_, kChangedMark, true, nullptr);
}

// Compares the change counter first, which is cheaper than reading the whole header. The counter
// is compared again on the full image, and returns false when it still matches.
bool TDataFile::RereadHeader() {
  if (ReadChangeCounter(nullptr) == ChangeCounter()) return false;
  THeaderImage image = ReadHeaderImage(nullptr, kChangedMark);
  if (le::I32(image.data()) == ChangeCounter()) return false;
  // Another writer cannot change the layout of an open table; a different
  // one means the file was replaced or damaged under us. Cached records,
  // blocks and pages were cut to the old sizes, so the new header must not
  // be taken.
  for (const TByteRange& range : kLayoutRanges) {
    if (std::memcmp(image.data() + range.First, header_.data() + range.First, range.Count) != 0) HeaderCorrupt();
  }
  // The same check as Open, since record counts derive from this field.
  if (le::I32(image.data() + kNextRecord) < 1) HeaderCorrupt();
  header_ = image;
  return true;
}

// All descriptors are serialized, enciphered and written after the header. If the owner demands
// it, they are flushed, and the pending flag is then cleared.
void TDataFile::WriteDescriptors(bool force) {
  if (!force && !descriptors_changed_) return;
  std::size_t count = fields_.FieldCount();
  std::vector<std::uint8_t> bytes(count * kFieldDescriptorSize);
  for (std::size_t i = 0; i < count; ++i) {
    WriteFieldDescriptor(fields_.Fields()[i], bytes.data() + i * kFieldDescriptorSize);
  }
  Encipher(bytes);
  if (!bytes.empty()) Write(kHeaderSize, bytes.data(), bytes.size());
  if (owner_ != nullptr && owner_->ForceBufferFlush()) Flush();
  descriptors_changed_ = false;
}

// `number` is 1-based. Only the name, numbers, texts, required flag, limits and default are taken;
// data type, size and offset stay, so the record layout cannot change. The new list replaces the
// old one, and the change reaches disk with WriteDescriptors.
void TDataFile::UpdateDescriptor(int number, const TFieldDescriptor& changed) {
  if (number < 1 || static_cast<std::size_t>(number) > fields_.FieldCount()) {
    RaiseError(KORALT_OUTOFRANGE, {.TableName = TableName(), .FieldName = std::to_string(number)});
  }
  std::vector<TFieldDescriptor> fields(fields_.Fields().begin(), fields_.Fields().end());
  TFieldDescriptor& f = fields[static_cast<std::size_t>(number - 1)];
  f.FieldNo = changed.FieldNo;
  // Names and descriptions are cut to their stored capacities, and the stored name length follows
  // the cut name.
  f.FieldName = changed.FieldName.substr(0, kFieldNameCapacity);
  if (static_cast<std::size_t>(number) <= stored_name_lengths_.size()) {
    stored_name_lengths_[static_cast<std::size_t>(number - 1)] = static_cast<std::uint8_t>(f.FieldName.size());
  }
  f.SubType = changed.SubType;
  f.Description = changed.Description.substr(0, kFieldTextCapacity);
  f.Required = changed.Required;
  f.MinValue = changed.MinValue;
  f.MaxValue = changed.MaxValue;
  f.DefaultValue = changed.DefaultValue;
  fields_ = TFieldList(std::move(fields));
  descriptors_changed_ = true;
}

// Cached buffers are dropped before the file is cut, so no stale record can be written back. The
// counters, the free list and the auto-increment value then restart, and the owner is told the
// table changed.
void TDataFile::InitEmpty(bool cut_file) {
  DropBuffers();
  if (cut_file) Truncate(FirstUnitPosition());
  SetI32(kChangeCounter, 0);
  SetI32(kFirstFree, 0);
  SetI32(kNextRecord, 1);
  SetI32(kLastRecordId, 0);
  SetI32(kLastAutoInc, 0);
  SetI32(kRecordsInUse, 0);
  MarkHeaderChanged();
  if (owner_ != nullptr) {
    if (cut_file && owner_->ForceBufferFlush()) Flush();
    owner_->MarkChanged();
  }
}

// ---------------------------------------------------------------------------
// Records

void TDataFile::CheckLimits(std::uint32_t number) const {
  // A MaxRecordCount of 0 means no limit.
  if (number > Engine().Limits().MaxRecordCount && Engine().Limits().MaxRecordCount != 0) {
    RaiseTableError(KORALT_TABLEFULL, TableName());
  }
  TBufferedFile::CheckLimits(number);
}

// Declares records 1 to `count` all in use with an empty free list; a count of 10 sets the next
// record to 11.
void TDataFile::SetStoredRecords(std::uint32_t count) {
  DropBuffers();
  SetI32(kNextRecord, static_cast<std::int32_t>(count) + 1);
  SetI32(kRecordsInUse, static_cast<std::int32_t>(count));
  SetI32(kFirstFree, 0);
  MarkHeaderChanged();
}

// Called by the cache when it appends a record.
void TDataFile::CountNewUnit() {
  SetI32(kNextRecord, I32At(kNextRecord) + 1);
  MarkHeaderChanged();
}

// For example, a buffer budget of 1,048,576 bytes and records of 128 bytes allow 8192 records.
// That is capped by the engine's buffer count and is never less than 1.
std::uint32_t TDataFile::MaxBuffers() const {
  std::int32_t by_size = Engine().MaxTableDataBufferSize / std::max<std::int32_t>(RecordLength(), 1);
  return static_cast<std::uint32_t>(std::max(1, std::min(by_size, Engine().MaxTableDataBufferCount)));
}

std::uint32_t TDataFile::ReadAheadLimit() const { return std::max<std::uint32_t>(1, MaxBuffers() / 2); }

std::uint32_t TDataFile::ReadAheadCount(TCacheCursor* cursor, std::uint32_t unit, ReadDirection direction) {
  // Without a cursor there is nothing to say whether a scan is running, so only the record asked
  // for is read.
  if (cursor == nullptr) return 1;
  return std::min(cursor->ReadAheadCount(*this, unit, static_cast<int>(direction)), ReadAheadLimit());
}

// What TRecord::Load does, on records side by side.
void TDataFile::DecodeUnits(std::uint32_t first, std::uint32_t count, std::uint8_t* bytes) {
  const std::size_t length = RecordLength();
  // A record too short for a header has no number to stamp, so the base decoding is used.
  if (length < kRecordHeaderSize) {
    TBufferedFile::DecodeUnits(first, count, bytes);
    return;
  }
  if (Encrypted() && count > 0) {
    if (cipher_.empty()) RaiseTableError(KORALT_NOTSUFFTABLERIGHTS, TableName());
    // The whole run is deciphered in one call, record by record at the record length.
    Engine().DecryptUnits(cipher_, {bytes, count * length}, length);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* record = bytes + i * length;
    // As in TRecord::Load, a record in use gets its own number in bytes 1 to 4.
    if (record[0] == 0) le::PutI32(record + 1, static_cast<std::int32_t>(first + i));
  }
}

TRecord* TDataFile::GetRecord(TCacheCursor* cursor, std::uint32_t r, bool read_ahead, ReadDirection direction) {
  return static_cast<TRecord*>(GetBuffer(cursor, r, read_ahead, direction));
}

// Takes the free list's head, or appends a record when the list is empty; with ten records and no
// free list, slot 11 is used. A head outside 0 to the record count is header damage.
TRecord* TDataFile::AllocateRecord(TCacheCursor* cursor) {
  std::int32_t head = FirstFreeRecord();
  if (head < 0 || static_cast<std::uint32_t>(head) > PhysicalRecordCount()) HeaderCorrupt();
  std::uint32_t slot = head != 0 ? static_cast<std::uint32_t>(head) : PhysicalRecordCount() + 1;
  TRecord* record = GetRecord(cursor, slot);
  if (record == nullptr) return nullptr;
  // Only a free record holds a link to the next free record.
  std::int32_t next = record->State() == 1 ? le::I32(record->Data() + 1) : 0;
  if (head != 0 && record->State() != 1) {
    // The free list names a record that is in use: following it would
    // overwrite live data.
    ReleaseBuffer(record);
    RaiseCorruption();
  }
  if (next < 0 || static_cast<std::uint32_t>(next) > PhysicalRecordCount() ||
      static_cast<std::uint32_t>(next) == slot) {
    next = 0;  // a broken link ends the list rather than looping or escaping
  }
  SetI32(kFirstFree, next);
  // The state goes to in use, and bytes 1 to 4 take the record's own number in place of its old
  // link.
  record->SetState(0);
  record->SetFreeLink(static_cast<std::int32_t>(slot));
  SetI32(kRecordsInUse, RecordsInUse() + 1);
  MarkHeaderChanged();
  return record;
}

// Pushes the record onto the head of the free list, with its link pointing to the old head. If the
// record cannot be fetched, nothing changes.
void TDataFile::FreeRecord(TCacheCursor* cursor, std::uint32_t r) {
  TRecord* record = GetRecord(cursor, r);
  if (record == nullptr) return;
  record->SetState(1);
  record->SetFreeLink(FirstFreeRecord());
  ReleaseBuffer(record);
  SetI32(kFirstFree, static_cast<std::int32_t>(r));
  SetI32(kRecordsInUse, RecordsInUse() - 1);
  MarkHeaderChanged();
}

}  // namespace koralt
