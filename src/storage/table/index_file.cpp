/*
 * Reads and writes the fixed-layout header and the 32 index descriptors of a table's index file,
 * and manages its pages on top of TBufferedFile. Open and Create fill header_ and descriptors_.
 * The define, add and remove methods edit those copies and set descriptors_dirty_ or the header's
 * Dirty flag, and WriteHeader later puts both back at offsets 0 and 512, enciphered when the
 * schema is encrypted. Pages are handed out as pinned TPageRef values. Freed pages form a singly
 * linked free list that starts at header_.FreePage. The text index's stop words and character sets
 * are stored as a length-prefixed stream in a chain of data pages that starts at DataRoots[31].
 */
#include "storage/table/index_file.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/text.h"

namespace koralt {
namespace {

// Header layout: Roots holds 32 four-byte entries from 34 to 161 and DataRoots from 162 to 289,
// and the dirty mark sits at 290. The rest of the 512 bytes is written as zero.
constexpr std::size_t kChangeCountOffset = 0;
constexpr std::size_t kVersionOffset = 8;
constexpr std::size_t kSignatureOffset = 9;
constexpr std::size_t kFreePageOffset = 25;
constexpr std::size_t kNextPageOffset = 29;
constexpr std::size_t kSecondaryCountOffset = 33;
constexpr std::size_t kRootsOffset = 34;
constexpr std::size_t kDataRootsOffset = 162;
constexpr std::size_t kDirtyMarkOffset = 290;

// Bounds for the schema's index page size; Open treats a size outside them as a corrupt header,
// Create as an index limit.
constexpr std::uint32_t kMinPageSize = 1024;
constexpr std::uint32_t kMaxPageSize = 16384;


}  // namespace

// The stored dirty mark is not read back: a freshly read header always starts clean.
void ReadIndexHeader(const std::uint8_t* bytes, TIndexHeader& header) {
  header.ChangeCount = le::I32(bytes + kChangeCountOffset);
  header.Version = bytes[kVersionOffset];
  std::memcpy(header.Signature.data(), bytes + kSignatureOffset, header.Signature.size());
  header.FreePage = le::I32(bytes + kFreePageOffset);
  header.NextPage = le::I32(bytes + kNextPageOffset);
  header.SecondaryCount = bytes[kSecondaryCountOffset];
  for (std::size_t i = 0; i < kIndexSlotCount; ++i) {
    header.Roots[i] = le::I32(bytes + kRootsOffset + 4 * i);
    header.DataRoots[i] = le::I32(bytes + kDataRootsOffset + 4 * i);
  }
  header.Dirty = false;
}

// The whole 512-byte block is zeroed first, so any byte that no field covers is written as zero.
void WriteIndexHeader(const TIndexHeader& header, std::uint8_t* out) {
  std::memset(out, 0, kIndexHeaderSize);
  le::PutI32(out + kChangeCountOffset, header.ChangeCount);
  out[kVersionOffset] = header.Version;
  std::memcpy(out + kSignatureOffset, header.Signature.data(), header.Signature.size());
  le::PutI32(out + kFreePageOffset, header.FreePage);
  le::PutI32(out + kNextPageOffset, header.NextPage);
  out[kSecondaryCountOffset] = header.SecondaryCount;
  for (std::size_t i = 0; i < kIndexSlotCount; ++i) {
    le::PutI32(out + kRootsOffset + 4 * i, header.Roots[i]);
    le::PutI32(out + kDataRootsOffset + 4 * i, header.DataRoots[i]);
  }
  out[kDirtyMarkOffset] = header.Dirty ? 1 : 0;
}

// Releases this ref's own page before taking the other's. The source keeps file_ but loses page_,
// so its destructor releases nothing.
TPageRef& TPageRef::operator=(TPageRef&& other) noexcept {
  if (this != &other) {
    Reset();
    file_ = other.file_;
    page_ = other.page_;
    other.page_ = nullptr;
  }
  return *this;
}

// Releases only when both pointers are set, and clears page_, so a second Reset or the destructor
// after a move does nothing.
void TPageRef::Reset() {
  if (page_ != nullptr && file_ != nullptr) file_->ReleaseBuffer(page_);
  page_ = nullptr;
}

// page_size_ is read from the schema here and again in Open and Create, because the schema may
// know it only later.
TIndexFile::TIndexFile(TDataEngine& engine, bool in_memory, std::string file_name, TTableSchema& schema,
                       TCacheOwner* owner)
    : TBufferedFile(engine, in_memory, std::move(file_name), schema.TableName(), owner),
      schema_(schema),
      page_size_(schema.IndexPageSize()) {}

TIndexFile::~TIndexFile() { Close(); }

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() { return std::make_unique<TPage>(*this); }

void TIndexFile::RaiseCorruption() const { RaiseTableError(KORALT_INDEXCORRUPT, TableName()); }

void TIndexFile::HeaderCorrupt() const { RaiseTableError(KORALT_HEADERCORRUPT, TableName()); }

// Raises NextPage, which UnitCount reads as page count + 1, and marks the header dirty so the new
// count reaches the file.
void TIndexFile::CountNewUnit() {
  ++header_.NextPage;
  MarkHeaderDirty();
}

// Buffer budget: the byte limit divided by the page size, capped by the count limit and never
// below 1. For example, a 1,048,576-byte limit with 4096-byte pages gives 256, so a count limit of
// 100 yields 100. A zero page size is treated as 1 buffer instead of a division by zero.
std::uint32_t TIndexFile::MaxBuffers() const {
  const TDataEngine& engine = Engine();
  std::int64_t by_size = page_size_ == 0 ? 1 : engine.MaxTableIndexBufferSize / static_cast<std::int64_t>(page_size_);
  std::int64_t n = std::min<std::int64_t>(by_size, engine.MaxTableIndexBufferCount);
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, n));
}

// NextPage 1 means no pages; NextPage 5 means pages 1-4 exist. A value below 1 gives 0 instead of
// wrapping around.
std::uint32_t TIndexFile::UnitCount() const {
  return header_.NextPage > 1 ? static_cast<std::uint32_t>(header_.NextPage - 1) : 0;
}

// ----- open, create, empty -----

void TIndexFile::Open(bool exclusive, bool read_only) {
  // Clears state left from an earlier open, so a failed open never shows old header or
  // descriptors.
  header_ = {};
  descriptors_ = {};
  descriptors_dirty_ = false;
  // The table's page size is known once its data file is open or defined.
  page_size_ = schema_.IndexPageSize();
  TBufferedFile::Open(exclusive, read_only);
  try {
    // The size check and the header read run after the base open, inside the try, so any failure
    // closes the file again.
    if (page_size_ < kMinPageSize || page_size_ > kMaxPageSize) HeaderCorrupt();
    ReadHeaderAndDescriptors(true);
    ResetStatistics();
  } catch (...) {
    Close();
    throw;
  }
}

// header_ and descriptors_ are replaced only after both reads and the optional check have
// succeeded. A short or corrupt file therefore leaves the previous copies in place.
void TIndexFile::ReadHeaderAndDescriptors(bool check) {
  // A file too short for its header or descriptors fails as a short read.
  std::uint8_t bytes[kIndexHeaderSize];
  Read(0, bytes, sizeof bytes, false);
  if (schema_.Encrypted()) schema_.Decipher({bytes, sizeof bytes});
  TIndexHeader header;
  ReadIndexHeader(bytes, header);
  if (check) {
    // With `check`, version and signature go to the engine's check. Then the secondary count is
    // limited to 30, and NextPage must be at least 1, which is UnitCount's empty file.
    Engine().CheckTableFileHeader(header.Version, std::span<const std::uint8_t, 16>(header.Signature), TableName());
    if (header.SecondaryCount > kMaxSecondaryIndexes || header.NextPage < 1) HeaderCorrupt();
  }
  std::vector<std::uint8_t> area(kIndexDescriptorAreaSize);
  Read(kIndexDescriptorAreaOffset, area.data(), area.size(), false);
  if (schema_.Encrypted()) schema_.Decipher(area);
  header_ = header;
  for (std::size_t i = 0; i < kIndexSlotCount; ++i) {
    descriptors_[i] = ReadIndexDescriptor(area.data() + i * kIndexDescriptorSize);
  }
  descriptors_dirty_ = false;
}

// A new file has no pages (NextPage 1), the engine's signature digest, the RecordID primary index
// and an empty text index. Both dirty flags are set so the first WriteHeader stores everything.
void TIndexFile::InitializeHeader() {
  header_ = {};
  header_.Version = kIndexFileVersion;
  const Md5Digest& digest = Engine().SignatureDigest();
  std::copy(digest.begin(), digest.end(), header_.Signature.begin());
  header_.NextPage = 1;
  descriptors_ = {};
  descriptors_[kPrimarySlot] = DefaultPrimaryDescriptor();
  descriptors_[kTextSlot] = TextIndexDescriptor({});
  descriptors_dirty_ = true;
  header_.Dirty = true;
}

void TIndexFile::Create(bool temporary, bool hidden) {
  page_size_ = schema_.IndexPageSize();
  if (page_size_ < kMinPageSize || page_size_ > kMaxPageSize) RaiseTableError(KORALT_INDEXLIMIT, TableName());
  TBufferedFile::Create(temporary, hidden);
  InitializeHeader();
  // Forced, so header and all 32 descriptors reach the new file at once.
  WriteHeader(true);
  ResetStatistics();
}

// Cached pages are dropped before the file is cut. The descriptors and SecondaryCount stay, while
// every root, data root and the free list are cleared. The text index parameters therefore fall
// back to the engine defaults.
void TIndexFile::Empty(bool cut_file) {
  DropBuffers();
  if (cut_file) Truncate(kFirstIndexPagePosition);
  header_.Version = kIndexFileVersion;
  header_.NextPage = 1;
  header_.FreePage = 0;
  header_.Roots.fill(0);
  header_.DataRoots.fill(0);
  MarkHeaderDirty();
  if (owner_ != nullptr) {
    if (cut_file && owner_->ForceBufferFlush()) Flush();
    owner_->MarkChanged();
  }
}

// ----- header -----

void TIndexFile::MarkHeaderDirty() {
  // Every change raises ChangeCount; ReReadHeader compares the stored count with this one to
  // detect another writer's changes.
  ++header_.ChangeCount;
  header_.Dirty = true;
}

// Returns without writing when neither forced nor dirty. The count is raised once more before the
// write, so the stored count differs from the earlier stored one. The descriptors follow the
// header, and Dirty is cleared only after both writes succeed.
bool TIndexFile::WriteHeader(bool force) {
  if (!force && !header_.Dirty) return false;
  ++header_.ChangeCount;
  std::uint8_t bytes[kIndexHeaderSize];
  WriteIndexHeader(header_, bytes);
  if (schema_.Encrypted()) schema_.Encipher({bytes, sizeof bytes});
  Write(0, bytes, sizeof bytes);
  if (force || descriptors_dirty_) WriteDescriptors();
  header_.Dirty = false;
  if (owner_ != nullptr) owner_->MarkChanged();
  return true;
}

void TIndexFile::WriteDescriptors() {
  std::vector<std::uint8_t> area(kIndexDescriptorAreaSize);
  for (std::size_t i = 0; i < kIndexSlotCount; ++i) {
    WriteIndexDescriptor(descriptors_[i], area.data() + i * kIndexDescriptorSize);
  }
  if (schema_.Encrypted()) schema_.Encipher(area);
  Write(kIndexDescriptorAreaOffset, area.data(), area.size());
  descriptors_dirty_ = false;
}

// The counter is read alone with the schema for deciphering. Only a changed count costs a full
// reread of header and descriptors.
bool TIndexFile::ReReadHeader() {
  // This runs before every read from the file, and only the change count is
  // wanted: the rest of the header waits until the count shows that it
  // changed.
  static_assert(kChangeCountOffset == 0);
  if (ReadChangeCounter(schema_.Encrypted() ? &schema_ : nullptr) == header_.ChangeCount) return false;
  // No version or signature check on a reread; the count limits are checked below, after header_
  // has already been taken over.
  ReadHeaderAndDescriptors(false);
  if (header_.SecondaryCount > kMaxSecondaryIndexes || header_.NextPage < 1) HeaderCorrupt();
  return true;
}

// at() throws for a slot outside 0-31; the change counts as a header change.
void TIndexFile::SetRootPage(int slot, std::int32_t page) {
  header_.Roots.at(static_cast<std::size_t>(slot)) = page;
  MarkHeaderDirty();
}

void TIndexFile::SetDataRoot(int slot, std::int32_t page) {
  header_.DataRoots.at(static_cast<std::size_t>(slot)) = page;
  MarkHeaderDirty();
}

// ----- descriptors -----

int TIndexFile::SlotByName(std::string_view name) const {
  // A blank or empty name selects the primary slot. Secondary names are compared with surrounding
  // blanks removed and through SameText1256, so "  Cust " finds a stored "Cust". The text index
  // name is tried only after all secondary slots.
  std::string wanted = std::string(platform::TrimBlanks(name));
  if (wanted.empty()) return kPrimarySlot;
  // Limited both by the stored count and by 30, so a count above 30 never reaches the text slot
  // 31.
  for (std::uint32_t slot = 1; slot <= header_.SecondaryCount && slot <= kMaxSecondaryIndexes; ++slot) {
    if (platform::SameText1256(std::string(platform::TrimBlanks(descriptors_[slot].Name)), wanted)) return static_cast<int>(slot);
  }
  if (platform::SameText1256(wanted, kTextIndexName)) return kTextSlot;
  return -1;
}

std::string TIndexFile::IndexDisplayName(int slot) const {
  return slot == kPrimarySlot ? std::string("Primary") : Descriptor(slot).Name;
}

void TIndexFile::CheckKeyFields(const TIndexDefinition& definition, bool primary) const {
  if (definition.Fields.size() > kMaxKeyFields) RaiseTableError(KORALT_INDEXLIMIT, TableName());
  const TFieldList& fields = schema_.FieldList();
  for (const TIndexKeyField& key : definition.Fields) {
    const TFieldDescriptor* field = fields.FieldByNumber(key.FieldNo);
    // A key field must exist in the schema's field list and must not be a Blob.
    if (field == nullptr || field->DataType == FieldType::Blob) {
      ErrorArgs args;
      args.FieldName = field != nullptr ? field->FieldName : std::to_string(key.FieldNo);
      // The primary index has no name of its own.
      args.IndexName = primary ? std::string("Primary") : definition.Name;
      args.TableName = TableName();
      RaiseError(KORALT_SEARCHCOLREQD, args);
    }
  }
}

// Checks the fields, then copies name, flags and field list into a new descriptor. Descending is
// set when any field is descending, and the primary index is always unique.
TIndexDescriptor TIndexFile::BuildDescriptor(const TIndexDefinition& definition, bool primary) const {
  CheckKeyFields(definition, primary);
  TIndexDescriptor d;
  d.Name = primary ? std::string() : std::string(platform::TrimBlanks(definition.Name));
  d.CaseInsensitive = definition.CaseInsensitive;
  d.Unique = primary || definition.Unique;
  d.Compression = static_cast<std::uint8_t>(definition.Compression);
  d.NoRecordCounts = definition.NoRecordCounts;
  d.FieldCount = static_cast<std::uint8_t>(definition.Fields.size());
  std::vector<std::int16_t> numbers;
  for (std::size_t i = 0; i < definition.Fields.size(); ++i) {
    d.FieldNumbers[i] = definition.Fields[i].FieldNo;
    d.FieldDescending[i] = definition.Fields[i].Descending ? 1 : 0;
    d.Descending = d.Descending || definition.Fields[i].Descending;
    numbers.push_back(definition.Fields[i].FieldNo);
  }
  std::uint32_t sum = SummedKeySize(numbers, schema_.FieldList());
  // The summed key must be 1-4106 bytes and at most a third of a page's bytes after its header. An
  // empty field list sums to 0 and fails here.
  if (sum < 1 || sum > kMaxKeySize || sum > (page_size_ - kPageHeaderSize) / 3) {
    ErrorArgs args;
    args.IndexName = primary ? std::string("Primary") : d.Name;
    args.TableName = TableName();
    RaiseError(KORALT_INVALIDKEY, args);
  }
  // A non-unique key gets 4 more bytes. For example, a field of key size 10 plus RecordID sums to
  // 11 + 5 = 16, which gives KeyLength 16 when unique and 20 otherwise.
  d.KeyLength = static_cast<std::int16_t>(sum + (d.Unique ? 0 : 4));
  return d;
}

void TIndexFile::DefinePrimaryIndex(const TIndexDefinition& definition) {
  const TIndexDescriptor& current = descriptors_[kPrimarySlot];
  // Only an empty primary index or one whose first field is RecordID may be replaced.
  bool replaceable = current.FieldCount == 0 || current.FieldNumbers[0] == kRecordIdFieldNo;
  if (!replaceable) RaiseTableError(KORALT_PRIMARYKEYREDEFINE, TableName());
  descriptors_[kPrimarySlot] = BuildDescriptor(definition, true);
  descriptors_dirty_ = true;
  // The new definition starts with an empty tree (root 0).
  SetRootPage(kPrimarySlot, 0);
}

int TIndexFile::AddIndex(const TIndexDefinition& definition) {
  // The limit on index count and field count is checked before the name.
  if (header_.SecondaryCount >= kMaxSecondaryIndexes || definition.Fields.size() > kMaxKeyFields) {
    RaiseTableError(KORALT_INDEXLIMIT, TableName());
  }
  std::string name = std::string(platform::TrimBlanks(definition.Name));
  ErrorArgs args;
  args.IndexName = name;
  args.TableName = TableName();
  if (name.empty()) RaiseTableError(KORALT_INDEXNAMEREQUIRED, TableName());
  if (!IsValidIndexNameStart(name) || name.size() > kIndexNameCapacity) RaiseError(KORALT_INVALIDINDEXNAME, args);
  // A name found in slots 1-30 is a duplicate; the text slot's match is not counted.
  if (SlotByName(name) > 0 && SlotByName(name) != kTextSlot) RaiseError(KORALT_INDEXEXISTS, args);
  TIndexDefinition trimmed = definition;
  trimmed.Name = name;
  TIndexDescriptor d = BuildDescriptor(trimmed, false);
  // Secondary slots stay packed from 1: with two secondary indexes, the new one takes slot 3.
  int slot = header_.SecondaryCount + 1;
  descriptors_[static_cast<std::size_t>(slot)] = d;
  ++header_.SecondaryCount;
  descriptors_dirty_ = true;
  SetRootPage(slot, 0);
  return slot;
}

void TIndexFile::DefineTextIndex(const std::vector<std::int16_t>& fields) {
  if (fields.size() > kMaxKeyFields) RaiseTableError(KORALT_INDEXLIMIT, TableName());
  for (std::int16_t number : fields) {
    const TFieldDescriptor* field = schema_.FieldList().FieldByNumber(number);
    // A text index field needs a positive number and must be a String or a memo Blob. An empty
    // list is accepted and gives an empty text index.
    bool text = field != nullptr && number > 0 &&
                (field->DataType == FieldType::String ||
                 (field->DataType == FieldType::Blob && field->SubType == FieldSubtype::Memo));
    if (!text) {
      ErrorArgs args;
      args.FieldName = field != nullptr ? field->FieldName : std::to_string(number);
      args.IndexName = std::string(kTextIndexName);
      args.TableName = TableName();
      RaiseError(KORALT_SEARCHCOLREQD, args);
    }
  }
  descriptors_[kTextSlot] = TextIndexDescriptor(fields);
  descriptors_dirty_ = true;
  SetRootPage(kTextSlot, 0);
}

// For slots 1 to SecondaryCount, each later descriptor, root and data root moves down one place.
// For example, with 4 indexes, removing 2 moves 3 to 2 and 4 to 3, then clears slot 4 and sets the
// count to 3. Later indexes thus change slot numbers. Any other slot number does nothing.
void TIndexFile::RemoveIndex(int slot) {
  if (slot == kPrimarySlot) {
    descriptors_[kPrimarySlot] = DefaultPrimaryDescriptor();
  } else if (slot == kTextSlot) {
    descriptors_[kTextSlot] = TextIndexDescriptor({});
  } else if (slot >= 1 && static_cast<std::uint32_t>(slot) <= header_.SecondaryCount) {
    std::size_t last = header_.SecondaryCount;
    for (std::size_t s = static_cast<std::size_t>(slot); s < last; ++s) {
      descriptors_[s] = descriptors_[s + 1];
      header_.Roots[s] = header_.Roots[s + 1];
      header_.DataRoots[s] = header_.DataRoots[s + 1];
    }
    descriptors_[last] = TIndexDescriptor{};
    header_.Roots[last] = 0;
    header_.DataRoots[last] = 0;
    --header_.SecondaryCount;
    descriptors_dirty_ = true;
    MarkHeaderDirty();
    return;
  } else {
    return;
  }
  // The primary and text slots only reset descriptor and root; their data root is left as it is.
  descriptors_dirty_ = true;
  SetRootPage(slot, 0);
}

// Stores the descriptor without any of the checks BuildDescriptor makes.
void TIndexFile::SetDescriptor(int slot, const TIndexDescriptor& descriptor) {
  descriptors_.at(static_cast<std::size_t>(slot)) = descriptor;
  descriptors_dirty_ = true;
  MarkHeaderDirty();
}

// ----- pages -----

TPageRef TIndexFile::GetPage(std::uint32_t number, int slot) {
  // Valid page numbers are 1 to UnitCount(). A null buffer from the cache comes back as an empty
  // ref rather than an error.
  if (number == 0 || number > UnitCount()) RaiseCorruption();
  TBuffer* buffer = GetBuffer(nullptr, number, false);
  if (buffer == nullptr) return {};
  TPageRef ref(this, static_cast<TPage*>(buffer));
  // A page already read as an entry list of this slot needs no parameters.
  if (slot >= 0 && ref->Slot() != slot) {
    ref->Prepare(slot, descriptors_.at(static_cast<std::size_t>(slot)).KeyParams());
  }
  return ref;
}

// Takes the head of the free list when there is one. For example, with the list 7 → 3 → 0, it
// returns page 7 and FreePage becomes 3.
TPageRef TIndexFile::AllocatePage(int slot) {
  TPageKeyParams params;
  if (slot >= 0) params = descriptors_.at(static_cast<std::size_t>(slot)).KeyParams();
  if (header_.FreePage != 0) {
    std::int32_t number = header_.FreePage;
    if (number < 0 || static_cast<std::uint32_t>(number) > UnitCount()) RaiseCorruption();
    TPageRef ref = GetPage(static_cast<std::uint32_t>(number), TPage::kNoSlot);
    if (!ref) RaiseCorruption();
    std::int32_t next = ref->Next();
    // The next link must stay within the file and must not point back to the page itself, else the
    // free list is corrupt.
    if (next < 0 || next == number || static_cast<std::uint32_t>(next) > UnitCount()) RaiseCorruption();
    header_.FreePage = next;
    MarkHeaderDirty();
    ref->ClearFor(slot, params);
    ref->MarkDirty();
    return ref;
  }
  // With no free page, the page after the last one is appended, and its contents are cleared
  // through ClearFor's third argument.
  std::uint32_t number = UnitCount() + 1;
  TBuffer* buffer = GetBuffer(nullptr, number, false);
  if (buffer == nullptr) RaiseCorruption();
  TPageRef ref(this, static_cast<TPage*>(buffer));
  // A new unit comes from the cache cleared.
  ref->ClearFor(slot, params, true);
  ref->MarkDirty();
  return ref;
}

// Pushes the page on the free list head with no entries; the chain link is the page's Next field.
void TIndexFile::ReleasePage(TPage& page) {
  page.SetNext(header_.FreePage);
  page.SetEntryCount(0);
  header_.FreePage = static_cast<std::int32_t>(page.Number);
  MarkHeaderDirty();
}

// ----- text index parameters -----
//
// Items are 32-bit lengths and byte runs; none is split across two pages,
// so a reader can check every length against one page's data bytes.

namespace {

// Character c is bit c % 8 of byte c / 8: character 65 is bit 1 of byte 8. GetCharSet below
// reverses this.
void PutCharSet(const TCharSet& set, std::uint8_t* out) {
  std::memset(out, 0, 32);
  for (std::size_t c = 0; c < 256; ++c) {
    if (set.test(c)) out[c / 8] = static_cast<std::uint8_t>(out[c / 8] | (1u << (c % 8)));
  }
}

TCharSet GetCharSet(const std::uint8_t* in) {
  TCharSet set;
  for (std::size_t c = 0; c < 256; ++c) {
    if ((in[c / 8] >> (c % 8)) & 1u) set.set(c);
  }
  return set;
}

}  // namespace

// With no data root the engine's defaults apply. Otherwise the chain holds a word count, then each
// word's length and bytes, then 32 and the space character set, then 32 and the include set.
TTextIndexParams TIndexFile::ReadTextParams() {
  std::int32_t first = header_.DataRoots[kTextSlot];
  if (first == 0) {
    const TDataEngine& engine = Engine();
    return TTextIndexParams{engine.StopWords, engine.TextSpaceChars, engine.TextIncludeChars};
  }
  const std::uint32_t payload = page_size_ - static_cast<std::uint32_t>(kPageHeaderSize);
  std::uint32_t visited = 0;
  TPageRef page;
  std::uint32_t pos = 0;
  auto open_page = [&](std::int32_t number) {
    // Each opened page is counted, and more pages than the file holds means the chain loops; a
    // link of 0 or less ends it too early.
    if (number <= 0 || ++visited > UnitCount()) RaiseCorruption();  // end of chain or a loop
    page = GetPage(static_cast<std::uint32_t>(number), TPage::kNoSlot);
    if (!page || page->Type() != PageType::Data) RaiseCorruption();
    pos = 0;
  };
  // Makes room for an item of `size` bytes, moving to the next page when
  // the rest of this one is too small.
  auto reserve = [&](std::uint32_t size) -> const std::uint8_t* {
    if (size > payload) RaiseCorruption();
    if (pos + size > payload) open_page(page->Next());
    const std::uint8_t* at = page->DataBytes() + pos;
    pos += size;
    return at;
  };
  auto read_length = [&]() -> std::int32_t { return le::I32(reserve(4)); };

  open_page(first);
  TTextIndexParams params;
  std::int32_t count = read_length();
  if (count < 0) RaiseCorruption();
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t length = read_length();
    if (length < 0) RaiseCorruption();
    const std::uint8_t* bytes = reserve(static_cast<std::uint32_t>(length));
    params.StopWords.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  if (read_length() != 32) RaiseCorruption();
  params.SpaceChars = GetCharSet(reserve(32));
  if (read_length() != 32) RaiseCorruption();
  params.IncludeChars = GetCharSet(reserve(32));
  return params;
}

// Rewrites the parameters in the same stream format, reusing the existing chain's pages where they
// are valid data pages. Words longer than a page's payload minus 4 are refused before any page is
// touched.
void TIndexFile::WriteTextParams(const TTextIndexParams& params) {
  const std::uint32_t payload = page_size_ - static_cast<std::uint32_t>(kPageHeaderSize);
  for (const std::string& word : params.StopWords) {
    if (word.size() > payload - 4) RaiseTableError(KORALT_INDEXLIMIT, TableName());
  }
  TPageRef page;
  std::uint32_t pos = 0;
  std::vector<std::int32_t> used;
  // `used` lists pages already written or released, so a chain that loops back is never written
  // twice.
  auto is_used = [&](std::int32_t number) { return std::find(used.begin(), used.end(), number) != used.end(); };
  // Continues on `candidate`, the next page of the existing chain, unless
  // the chain ends there, leaves the file, loops back or is not a data
  // page; then a fresh page is linked in.
  auto start_page = [&](std::int32_t candidate) {
    TPageRef next_page;
    std::int32_t link = 0;
    if (candidate > 0 && static_cast<std::uint32_t>(candidate) <= UnitCount() && !is_used(candidate)) {
      next_page = GetPage(static_cast<std::uint32_t>(candidate), TPage::kNoSlot);
      if (next_page && next_page->Type() == PageType::Data) {
        // The reused page's old link is kept, so the next page break follows the existing chain.
        link = next_page->Next();
      } else {
        next_page.Reset();
      }
    }
    if (!next_page) next_page = AllocatePage(TPage::kNoSlot);
    if (page) {
      page->SetNext(next_page.Number());
    } else if (DataRoot(kTextSlot) != next_page.Number()) {
      SetDataRoot(kTextSlot, next_page.Number());
    }
    next_page->ClearFor(TPage::kNoSlot, {});
    next_page->SetType(PageType::Data);
    next_page->SetNext(link);
    used.push_back(next_page.Number());
    page = std::move(next_page);
    pos = 0;
  };
  auto reserve = [&](std::uint32_t size) -> std::uint8_t* {
    if (pos + size > payload) start_page(page->Next());
    std::uint8_t* at = page->DataBytes() + pos;
    pos += size;
    page->MarkDirty();
    return at;
  };
  auto write_length = [&](std::int32_t value) { le::PutI32(reserve(4), value); };

  start_page(header_.DataRoots[kTextSlot]);
  write_length(static_cast<std::int32_t>(params.StopWords.size()));
  for (const std::string& word : params.StopWords) {
    write_length(static_cast<std::int32_t>(word.size()));
    std::uint8_t* at = reserve(static_cast<std::uint32_t>(word.size()));
    if (!word.empty()) std::memcpy(at, word.data(), word.size());
  }
  write_length(32);
  PutCharSet(params.SpaceChars, reserve(32));
  write_length(32);
  PutCharSet(params.IncludeChars, reserve(32));
  // Pages of an older, longer chain go back to the free list.
  std::int32_t rest = page->Next();
  page->SetNext(0);
  page.Reset();
  std::uint32_t released = 0;
  while (rest > 0 && static_cast<std::uint32_t>(rest) <= UnitCount() && !is_used(rest) &&
         ++released <= UnitCount()) {
    TPageRef old = GetPage(static_cast<std::uint32_t>(rest), TPage::kNoSlot);
    if (!old || old->Type() != PageType::Data) break;
    rest = old->Next();
    used.push_back(old.Number());
    ReleasePage(*old);
  }
}

}  // namespace koralt
