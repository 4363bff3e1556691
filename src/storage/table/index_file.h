#pragma once

// The index file of a table: a 512-byte header, 32 index descriptors and
// the pages of every index's B-tree, cached as TPage buffers. Slot 0 holds
// the primary index, slots 1-30 the secondary indexes, slot 31 the text
// index "Sys Text" whose parameters live in a chain of data pages.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/files/buffered_file.h"
#include "storage/data_engine.h"
#include "storage/table/index_descriptor.h"
#include "storage/btree/index_page.h"
#include "storage/records/table_schema.h"

namespace koralt {

inline constexpr std::size_t kIndexHeaderSize = 512;
inline constexpr std::uint64_t kIndexDescriptorAreaOffset = 512;
inline constexpr std::size_t kIndexDescriptorAreaSize = kIndexSlotCount * kIndexDescriptorSize;
inline constexpr std::uint64_t kFirstIndexPagePosition = kIndexDescriptorAreaOffset + kIndexDescriptorAreaSize;
inline constexpr std::uint8_t kIndexFileVersion = 6;

struct TIndexHeader {
  std::int32_t ChangeCount = 0;
  std::uint8_t Version = 0;
  std::array<std::uint8_t, 16> Signature{};
  std::int32_t FreePage = 0;
  std::int32_t NextPage = 1;  // number of pages + 1
  std::uint8_t SecondaryCount = 0;
  std::array<std::int32_t, kIndexSlotCount> Roots{};
  std::array<std::int32_t, kIndexSlotCount> DataRoots{};
  bool Dirty = false;  // unwritten changes; stored along, ignored when read
};

void ReadIndexHeader(const std::uint8_t* bytes, TIndexHeader& header);
void WriteIndexHeader(const TIndexHeader& header, std::uint8_t* out);

// The stop words and character sets of a table's text index.
struct TTextIndexParams {
  std::vector<std::string> StopWords{};
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
};

class TIndexFile;

// A pinned page, released when the holder goes out of scope.
class TPageRef {
public:
  TPageRef() = default;
  TPageRef(TIndexFile* file, TPage* page) : file_(file), page_(page) {}
  TPageRef(TPageRef&& other) noexcept : file_(other.file_), page_(other.page_) { other.page_ = nullptr; }
  TPageRef& operator=(TPageRef&& other) noexcept;
  TPageRef(const TPageRef&) = delete;
  TPageRef& operator=(const TPageRef&) = delete;
  ~TPageRef() { Reset(); }

  void Reset();
  TPage* get() const { return page_; }
  TPage* operator->() const { return page_; }
  TPage& operator*() const { return *page_; }
  explicit operator bool() const { return page_ != nullptr; }
  std::int32_t Number() const { return static_cast<std::int32_t>(page_->Number); }

private:
  TIndexFile* file_ = nullptr;
  TPage* page_ = nullptr;
};

class TIndexFile : public TBufferedFile {
public:
  TIndexFile(TDataEngine& engine, bool in_memory, std::string file_name, TTableSchema& schema,
             TCacheOwner* owner = nullptr);
  ~TIndexFile() override;

  TTableSchema& Schema() const { return schema_; }

  // ----- buffered file slots -----
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorruption() const override;
  void CountNewUnit() override;
  std::uint32_t MaxBuffers() const override;
  std::uint32_t UnitSize() const override { return page_size_; }
  std::uint32_t Granularity() const override { return 4096; }
  std::uint64_t FirstUnitPosition() const override { return kFirstIndexPagePosition; }
  std::uint32_t UnitCount() const override;
  std::uint32_t PoolCapacity() const override { return 4; }
  // A change walks every index from its root: the pages of the other
  // indexes' paths lie between a path's pages in the recently used list.
  std::uint32_t ProbeDepth() const override { return 8; }
  std::uint32_t ListGrowth() const override { return 4; }

  // ----- open, create, empty -----
  // Opens and reads header and descriptors: a version below 6 raises
  // KORALT_OLDVERSION, another version or an unknown signature
  // KORALT_BADSIGNATURE, more than 30 secondary indexes
  // KORALT_HEADERCORRUPT. The file is closed again on any failure.
  void Open(bool exclusive, bool read_only) override;
  // Creates the file with the default primary index and an empty text
  // index and writes header and descriptors.
  void Create(bool temporary = false, bool hidden = false) override;
  // Drops every page: the file ends after the descriptors, all roots 0.
  // No pages; `cut_file` as for TDataFile::InitEmpty.
  void Empty(bool cut_file = true);

  // ----- header -----
  const TIndexHeader& Header() const { return header_; }
  // Counts the change and remembers that header and descriptors must be written.
  void MarkHeaderDirty();
  bool HeaderDirty() const { return header_.Dirty; }
  // Writes header (and the descriptors when they changed) when forced or
  // dirty; returns whether it wrote.
  bool WriteHeader(bool force = false);
  // Reads the header again; returns true (and takes the new header and
  // descriptors) when another writer changed it.
  bool ReReadHeader();

  std::int32_t RootPage(int slot) const { return header_.Roots.at(static_cast<std::size_t>(slot)); }
  void SetRootPage(int slot, std::int32_t page);
  std::int32_t DataRoot(int slot) const { return header_.DataRoots.at(static_cast<std::size_t>(slot)); }
  void SetDataRoot(int slot, std::int32_t page);
  std::uint32_t SecondaryCount() const { return header_.SecondaryCount; }
  std::uint32_t PageCount() const { return UnitCount(); }
  std::uint32_t PageSize() const { return page_size_; }

  // ----- descriptors -----
  const TIndexDescriptor& Descriptor(int slot) const { return descriptors_.at(static_cast<std::size_t>(slot)); }
  // Slot of the secondary or text index named `name` (case-insensitive,
  // surrounding blanks ignored); -1 when there is none. An empty name
  // gives the primary index.
  int SlotByName(std::string_view name) const;
  // Name used in messages: "Primary" for slot 0.
  std::string IndexDisplayName(int slot) const;

  void DefinePrimaryIndex(const TIndexDefinition& definition);
  // Returns the new slot.
  int AddIndex(const TIndexDefinition& definition);
  void DefineTextIndex(const std::vector<std::int16_t>& fields);
  // The descriptor a definition gives, checked, without storing anything.
  TIndexDescriptor BuildDescriptor(const TIndexDefinition& definition, bool primary) const;
  // Slots 1-30 move the following ones down; slot 0 becomes the default
  // primary index. The pages of the removed tree are not reclaimed here.
  void RemoveIndex(int slot);
  // Forgets the tree of `slot` (root 0).
  void EmptySlot(int slot) { SetRootPage(slot, 0); }
  // Replaces a descriptor as it is (repair, tools).
  void SetDescriptor(int slot, const TIndexDescriptor& descriptor);

  // ----- pages -----
  // Page `number` pinned; for a slot >= 0 its entries are unpacked for that
  // index. Page 0 or a page beyond the file raises KORALT_INDEXCORRUPT.
  TPageRef GetPage(std::uint32_t number, int slot);
  // A cleared page for `slot` (TPage::kNoSlot for a data page) taken from
  // the free list or added at the end.
  TPageRef AllocatePage(int slot);
  // Puts the page at the head of the free list.
  void ReleasePage(TPage& page);

  // ----- text index parameters -----
  // The stored parameters, or the engine's defaults when none are stored.
  TTextIndexParams ReadTextParams();
  void WriteTextParams(const TTextIndexParams& params);

  // ----- checks -----
  // Raises KORALT_HEADERCORRUPT on the first inconsistency.
  void QuickCheck() const;
  // The messages of every inconsistency; with `repair` the faults are
  // fixed as far as the header allows (the table rebuilds the trees).
  std::vector<std::string> VerifyHeader(bool repair);

private:
  void ReadHeaderAndDescriptors(bool check);
  void WriteDescriptors();
  void InitializeHeader();
  void CheckKeyFields(const TIndexDefinition& definition, bool primary) const;
  [[noreturn]] void HeaderCorrupt() const;

  TTableSchema& schema_;
  std::uint32_t page_size_;
  TIndexHeader header_{};
  std::array<TIndexDescriptor, kIndexSlotCount> descriptors_{};
  bool descriptors_dirty_ = false;
};

}  // namespace koralt
