#include "engine/maintenance/table_maintenance.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/maintenance/table_maintenance_parts.h"
#include "engine/maintenance/table_swap.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/text.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/records/field_validation.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"

namespace koralt {

using namespace maintenance;

namespace maintenance {

std::array<std::string, 3> BackupExtensions(TDataEngine& engine) {
  return {engine.TableDataBackupExtension, engine.TableIndexBackupExtension, engine.TableBlobBackupExtension};
}

TIndexDefinition DefinitionOf(const TIndexDescriptor& d) {
  TIndexDefinition definition;
  definition.Name = d.Name;
  std::vector<std::int16_t> fields = d.KeyFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    definition.Fields.push_back({fields[i], d.FieldDescending[i] != 0});
  }
  definition.CaseInsensitive = d.CaseInsensitive;
  definition.Unique = d.Unique;
  definition.Compression = static_cast<KeyCompression>(d.Compression);
  definition.NoRecordCounts = d.NoRecordCounts;
  return definition;
}

bool IsDefaultPrimary(const TIndexDescriptor& d) {
  std::vector<std::int16_t> fields = d.KeyFields();
  return fields.size() == 1 && fields[0] == kRecordIdFieldNo;
}

std::string MemoOf(TDataTable& table, const TFieldDescriptor& field, std::span<const std::uint8_t> image) {
  TBlobReference ref = ReadBlobReference(field, image);
  if (ref.FirstBlock <= 0 || table.BlobFile() == nullptr || IsFieldNull(field, image)) return {};
  TBlobBuffer value;
  value.Field = field;
  value.FirstBlock = ref.FirstBlock;
  value.ChangeNumber = ref.ChangeNumber;
  table.BlobFile()->LoadValue(nullptr, value);
  return std::string(value.Value.begin(), value.Value.end());
}

}  // namespace maintenance

namespace {

std::int32_t RoundUp8(std::int32_t value) { return value <= 0 ? value : (value + 7) / 8 * 8; }

void ValidateIndex(const TIndexDefinition& definition, bool primary, const std::vector<TFieldDescriptor>& fields,
                   std::int32_t page_size, const std::string& table) {
  ErrorArgs args{.TableName = table, .IndexName = primary ? std::string("Primary") : definition.Name};
  if (!primary) {
    if (definition.Name.empty() || !IsValidIndexNameStart(definition.Name)) RaiseError(KORALT_INVALIDINDEXNAME, args);
  }
  if (definition.Fields.empty() || definition.Fields.size() > kMaxKeyFields) RaiseError(KORALT_INVALIDIDXDESC, args);
  std::uint32_t key_length = 0;
  for (const TIndexKeyField& key : definition.Fields) {
    if (key.FieldNo == kRecordIdFieldNo) {
      key_length += 5;
      continue;
    }
    if (key.FieldNo == kRecordHashFieldNo) {
      key_length += 17;
      continue;
    }
    auto it = std::find_if(fields.begin(), fields.end(), [&](const TFieldDescriptor& f) { return f.FieldNo == key.FieldNo; });
    if (it == fields.end()) RaiseError(KORALT_INVALIDIDXDESC, args);
    if (it->DataType == FieldType::Blob) {
      args.FieldName = it->FieldName;
      RaiseError(KORALT_SEARCHCOLREQD, args);
    }
    key_length += KeySizeOf(*it) + 1u;
  }
  if (key_length < 1 || key_length > kMaxKeySize ||
      key_length > static_cast<std::uint32_t>((page_size - 13) / 3)) {
    RaiseError(KORALT_INVALIDKEY, args);
  }
}

std::vector<int> IndexSlots(TIndexFile& index) {
  std::vector<int> slots = {kPrimarySlot};
  for (int slot = 1; slot <= static_cast<int>(index.SecondaryCount()); ++slot) slots.push_back(slot);
  if (!index.Descriptor(kTextSlot).KeyFields().empty()) slots.push_back(kTextSlot);
  return slots;
}

// Room to reserve for the keys of every live record. A damaged header can
// claim any count, so the claim is held to what the file can hold.
std::size_t ExpectedLiveRecords(TDataFile& data) {
  const std::uint64_t claimed = static_cast<std::uint64_t>(std::max<std::int32_t>(0, data.RecordsInUse()));
  const std::uint64_t room = data.PhysicalSize() / std::max<std::uint32_t>(1, data.RecordLength());
  return static_cast<std::size_t>(std::min(claimed, room));
}

void SortAndReject(TDataTable& table, const std::vector<int>& slots, std::vector<TKeyList>& entries,
                   std::vector<std::uint32_t>& rejected);

// The keys of every live record for `slots`, sorted; records whose key in
// a unique index an earlier record holds are left out and listed.
std::vector<TKeyList> CollectKeys(TDataTable& table, const std::vector<int>& slots,
                                  std::vector<std::uint32_t>& rejected, TProgress* progress) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  TTextIndexParams params = index.ReadTextParams();
  std::vector<TKeyList> entries(slots.size());
  std::vector<std::unique_ptr<TKeyBuilder>> builders(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == kTextSlot) {
      entries[i].Length = kTextKeyLength;
    } else {
      builders[i] = std::make_unique<TKeyBuilder>(index.Descriptor(slots[i]), data.FieldList(), data.LocaleId(),
                                                  table.TableName());
      entries[i].Length = builders[i]->KeyLength();
    }
    if (slots[i] != kTextSlot) {
      entries[i].Records.reserve(ExpectedLiveRecords(data));
      entries[i].Bytes.reserve(entries[i].Records.capacity() * entries[i].Length);
    }
  }
  std::uint64_t done = 0;
  ForEachLiveRecord(table, [&](std::uint32_t r, std::span<const std::uint8_t> image) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] == kTextSlot) {
        for (TKey& key : BuildTextKeys(table.Engine(), table.TableName(), index.Descriptor(kTextSlot), data.FieldList(),
                                       data.LocaleId(), params, image,
                                       [&](const TFieldDescriptor& f) { return MemoOf(table, f, image); })) {
          std::copy(key.begin(), key.end(), entries[i].Append(r));
        }
      } else {
        builders[i]->Build(image, entries[i].Append(r));
      }
    }
    if (progress != nullptr) progress->At(++done);
  });
  SortAndReject(table, slots, entries, rejected);
  return entries;
}

// Sorts each slot's keys; records whose key in a unique index an earlier
// record holds are listed in `rejected` (sorted).
void SortAndReject(TDataTable& table, const std::vector<int>& slots, std::vector<TKeyList>& entries,
                   std::vector<std::uint32_t>& rejected) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  std::vector<bool> is_rejected;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    TBTree tree(index, slots[i], data.LocaleId());
    const TKeyComparer& comparer = tree.Comparer();
    TKeyList& list = entries[i];
    list.Sort(comparer);
    if (slots[i] == kTextSlot || !index.Descriptor(slots[i]).Unique) continue;
    // The first record (in physical order) of a group of equal keys stays.
    for (std::size_t a = 0; a < list.Size();) {
      std::size_t b = a + 1;
      while (b < list.Size() && comparer.Compare(list.Key(a), list.Key(b)) == 0) ++b;
      bool kept = false;
      for (std::size_t k = a; k < b; ++k) {
        const std::uint32_t r = list.Record(k);
        if (r < is_rejected.size() && is_rejected[r]) continue;
        if (!kept) {
          kept = true;
        } else {
          if (is_rejected.size() <= r) is_rejected.resize(static_cast<std::size_t>(r) + 1, false);
          is_rejected[r] = true;
          rejected.push_back(r);
        }
      }
      a = b;
    }
  }
  std::sort(rejected.begin(), rejected.end());
}

// Builds the tree of an empty slot bottom-up from entries in key order:
// leaves filled left to right until the next entry would not fit, then
// each level above made of the first key, page number and entry count of
// the pages below, every level linked left to right, until one page is
// left, the root.
void BulkLoad(TDataTable& table, int slot, const TKeyList& entries, const std::vector<std::uint32_t>& rejected) {
  TIndexFile& index = table.IndexFile();
  if (index.RootPage(slot) != 0) RaiseError(KORALT_INDEXCORRUPT, {.TableName = table.TableName()});
  const bool counts = !index.Descriptor(slot).NoRecordCounts;
  struct TChild {
    TKey Key;
    std::int32_t Page = 0;
    std::int64_t Count = 0;
  };
  std::vector<TChild> level;
  auto build = [&](bool leaf, auto&& each) {
    std::vector<TChild> made;
    TPageRef page;
    auto close = [&] {
      if (!page) return;
      made.back().Count = page->Total();
      page.Reset();
    };
    auto open = [&] {
      TPageRef fresh = index.AllocatePage(slot);
      fresh->SetType(leaf ? PageType::Leaf : PageType::Internal);
      if (page) {
        fresh->SetPrior(page.Number());
        page->SetNext(fresh.Number());
      }
      close();
      page = std::move(fresh);
      made.push_back({TKey(), page.Number(), 0});
    };
    each([&](const std::uint8_t* key, std::int32_t ref, std::int32_t count) {
      if (!page) open();
      std::uint32_t at = page->EntryCount();
      page->InsertEntry(at, key, ref, count);
      if (page->Overflows() && at > 0) {
        page->RemoveEntry(at);
        open();
        page->InsertEntry(0, key, ref, count);
      }
      if (page->EntryCount() == 1) made.back().Key.assign(key, key + index.Descriptor(slot).KeyLength);
      page->MarkDirty();
    });
    close();
    return made;
  };
  level = build(true, [&](auto&& add) {
    for (std::size_t i = 0; i < entries.Size(); ++i) {
      const std::uint32_t record = entries.Record(i);
      if (!rejected.empty() && std::binary_search(rejected.begin(), rejected.end(), record)) continue;
      add(entries.Key(i), static_cast<std::int32_t>(record), 0);
    }
  });
  if (level.empty()) return;
  bool leaf_level = true;
  while (level.size() > 1) {
    std::vector<TChild> below = std::move(level);
    level = build(false, [&](auto&& add) {
      for (const TChild& c : below) add(c.Key.data(), c.Page, counts ? static_cast<std::int32_t>(c.Count) : 0);
    });
    leaf_level = false;
  }
  TPageRef root = index.GetPage(static_cast<std::uint32_t>(level[0].Page), slot);
  root->SetType(leaf_level ? PageType::LeafRoot : PageType::InternalRoot);
  root->MarkDirty();
  index.SetRootPage(slot, level[0].Page);
  index.MarkHeaderDirty();
}

void InsertSorted(TDataTable& table, int slot, const TKeyList& entries, const std::vector<std::uint32_t>& rejected) {
  BulkLoad(table, slot, entries, rejected);
}

}  // namespace

// ----- progress -----

TProgress::TProgress(const TMaintenanceCallbacks& callbacks, std::string step, std::uint64_t total,
                     std::uint16_t steps)
    : callbacks_(callbacks), step_(std::move(step)), total_(total), every_(steps == 0 ? 100 : std::max(1, 100 / steps)) {
  if (callbacks_.Progress) callbacks_.Progress(step_, 0);
  last_ = 0;
}

void TProgress::At(std::uint64_t done) {
  if (!callbacks_.Progress || total_ == 0) return;
  int percent = static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total_));
  if (percent >= last_ + every_ && percent < 100) {
    last_ = percent;
    callbacks_.Progress(step_, percent);
  }
}

void TProgress::Done() {
  if (callbacks_.Progress && last_ != 100) callbacks_.Progress(step_, 100);
  last_ = 100;
}

// ----- structures -----

TTableStructure StructureOf(TDataTable& table) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  TTableStructure s;
  for (const TFieldDescriptor& f : data.FieldList().Fields()) {
    if (!f.IsHidden()) s.Fields.push_back(f);
  }
  if (!IsDefaultPrimary(index.Descriptor(kPrimarySlot))) {
    TIndexDefinition primary = DefinitionOf(index.Descriptor(kPrimarySlot));
    primary.Name.clear();
    s.Primary = primary;
  }
  for (int slot = 1; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
    s.Indexes.push_back(DefinitionOf(index.Descriptor(slot)));
  }
  s.TextIndexFields = index.Descriptor(kTextSlot).KeyFields();
  s.Properties.LocaleId = data.LocaleId();
  s.Properties.UserMajorVersion = data.UserMajorVersion();
  s.Properties.UserMinorVersion = data.UserMinorVersion();
  s.Properties.LastAutoInc = data.LastAutoInc();
  s.Properties.BlobBlockSize = static_cast<std::int32_t>(data.BlobBlockSize());
  s.Properties.IndexPageSize = static_cast<std::int32_t>(data.IndexPageSize());
  s.Properties.Description = data.Description();
  s.Properties.Encrypted = data.Encrypted();
  s.Properties.PasswordCheck = data.PasswordCheck();
  return s;
}

void ValidateStructure(TTableStructure& s, const std::string& table, TDataEngine& engine) {
  TTableProperties& p = s.Properties;
  if (p.LocaleId != 0 && !engine.LocaleIdKnown(p.LocaleId)) RaiseTableError(KORALT_CANNOTLOADLDDRV, table);
  if (s.Fields.empty() || s.Fields.size() > kMaxFieldCount) RaiseTableError(KORALT_FLDLIMIT, table);
  p.IndexPageSize = RoundUp8(p.IndexPageSize);
  if (p.IndexPageSize < 1024 || p.IndexPageSize > 16384 || s.Indexes.size() > kMaxSecondaryIndexes) {
    RaiseTableError(KORALT_INDEXLIMIT, table);
  }
  p.BlobBlockSize = RoundUp8(p.BlobBlockSize);
  if (p.BlobBlockSize < 64 || p.BlobBlockSize > 65536) RaiseTableError(KORALT_BLOBLIMIT, table);
  for (std::size_t i = 0; i < s.Fields.size(); ++i) {
    if (s.Fields[i].FieldNo == 0) s.Fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
  }
  ValidateFieldDefinitions(s.Fields, table);
  // The limits the data file checks when it stores the descriptors are
  // checked here, before any file of an existing table is touched.
  CheckFieldStorageLimits(s.Fields, table);
  if (s.Primary) ValidateIndex(*s.Primary, true, s.Fields, p.IndexPageSize, table);
  std::vector<std::string> names;
  for (TIndexDefinition& d : s.Indexes) {
    d.Name = std::string(platform::TrimBlanks(d.Name)).substr(0, kIndexNameCapacity);
    ValidateIndex(d, false, s.Fields, p.IndexPageSize, table);
    for (const std::string& other : names) {
      if (platform::SameText1256(other, d.Name)) {
        RaiseError(KORALT_INDEXEXISTS, {.TableName = table, .IndexName = d.Name});
      }
    }
    names.push_back(d.Name);
  }
  for (std::int16_t number : s.TextIndexFields) {
    auto it = std::find_if(s.Fields.begin(), s.Fields.end(), [&](const TFieldDescriptor& f) { return f.FieldNo == number; });
    bool ok = it != s.Fields.end() && (it->DataType == FieldType::String ||
                                       (it->DataType == FieldType::Blob && it->SubType == FieldSubtype::Memo));
    if (!ok) RaiseError(KORALT_INVALIDIDXDESC, {.TableName = table, .IndexName = std::string(kTextIndexName)});
  }
}

// ----- operations -----

void CheckMaintenanceAllowed(TDataDirectory& directory) {
  if (directory.InTransaction) RaiseError(KORALT_INTRANS, {.DatabaseName = directory.DatabaseName()});
}

void CreateTable(TDataDirectory& directory, const std::string& table, TTableStructure structure, bool overwrite) {
  CheckMaintenanceAllowed(directory);
  ValidateStructure(structure, table, directory.Session().Engine());
  if (!directory.TableExists(table)) {
    TDataTable& created = directory.CreateTable(table, structure);
    directory.CloseTable(created);
    return;
  }
  if (!overwrite) RaiseTableError(KORALT_TABLEEXISTS, table);
  {
    // Nobody may be using the table that is replaced; from the journal on,
    // opens of it wait for the switch.
    // A table too damaged to open may still be replaced.
    try {
      TExclusiveCursor in_use_check(directory, table, false);
    } catch (const EKORALTEngineError& e) {
      if (e.ErrorCode() == KORALT_OSEACCES) throw;
    }
  }
  // The old table stays whole until the new one is complete.
  TTableSwap swap(directory, table, BackupExtensions(directory.Session().Engine()));
  TDataTable& created = directory.CreateTable(swap.StagedName(), structure);
  directory.CloseTable(created);
  if (directory.FindTable(table) != nullptr && directory.FindTable(table)->OpenCount() > 0) {
    RaiseError(KORALT_OSEACCES, {.DatabaseName = directory.Directory(), .TableName = table});
  }
  swap.Commit(false);
}

void EmptyTable(TDataDirectory& directory, const std::string& table) {
  CheckMaintenanceAllowed(directory);
  TExclusiveCursor c(directory, table);
  TDataTable& t = c.Table();
  // The parameters live in pages of the index file that the emptying drops.
  TTextIndexParams params = t.IndexFile().ReadTextParams();
  bool stored = t.IndexFile().DataRoot(kTextSlot) != 0;
  t.DataFile().InitEmpty();
  t.IndexFile().Empty();
  if (stored) t.IndexFile().WriteTextParams(params);
  if (t.BlobFile() != nullptr) t.BlobFile()->InitEmpty();
  c.Close();
}

void DeleteTable(TDataDirectory& directory, const std::string& table) {
  CheckMaintenanceAllowed(directory);
  {
    // Reading the header checks that the files are a table's.
    TExclusiveCursor c(directory, table);
  }
  directory.DeleteTable(table);
}

void RenameTable(TDataDirectory& directory, const std::string& table, const std::string& new_name) {
  CheckMaintenanceAllowed(directory);
  {
    TExclusiveCursor c(directory, table);
  }
  directory.RenameTable(table, new_name);
}

std::uint32_t OptimizeWindowBytes = 64u << 20;

std::uint32_t OptimizeTable(TDataDirectory& directory, const std::string& table, const std::string& index_name,
                            bool without_backup, const TMaintenanceCallbacks& callbacks) {
  CheckMaintenanceAllowed(directory);
  TDataEngine& engine = directory.Session().Engine();
  TExclusiveCursor source(directory, table);
  TDataCursor& from = *source.Cursor;
  from.SetIndexName(index_name);
  TDataTable& old_table = source.Table();
  TTableStructure structure = StructureOf(old_table);
  // The copy takes the password the session opened the table with.
  if (structure.Properties.Encrypted) {
    const TDataPassword* password =
        directory.Session().FindPasswordByCheck(old_table.DataFile().PasswordCheck());
    if (password != nullptr) structure.Password = password->Text;
  }
  TTextIndexParams params = old_table.IndexFile().ReadTextParams();
  const bool params_stored = old_table.IndexFile().DataRoot(kTextSlot) != 0;

  // The order of the chosen index: rank[r] is the new physical number of
  // record r (0: not written). It is checked against the physical pass of
  // the first window below: an index that misses live records, or names
  // others, must not make records vanish or appear twice, and the rewrite
  // stops before anything is written.
  TDataFile& old_data = old_table.DataFile();
  const std::uint32_t physical = old_data.PhysicalRecordCount();
  const int slot = old_table.IndexFile().SlotByName(from.IndexName());
  auto corrupt = [&] { RaiseError(KORALT_INDEXCORRUPT, {.TableName = table, .IndexName = from.IndexName()}); };
  if (slot < 0) corrupt();
  std::vector<std::uint32_t> rank(static_cast<std::size_t>(physical) + 1, 0);
  std::uint32_t written = 0;
  {
    // Leaf by leaf: the tree leads from the last entry of a leaf to the
    // next leaf, the entries of a leaf are read where they lie. A damaged
    // tree that leads back to a record it gave before is caught by the
    // ranks, so the walk ends after at most every record once.
    TIndexFile& old_index = old_table.IndexFile();
    TBTree tree(old_index, slot, old_data.LocaleId());
    TTreePath path;
    if (tree.First(path)) {
      do {
        TPageRef leaf = old_index.GetPage(static_cast<std::uint32_t>(path.back().Page), slot);
        if (!leaf || !leaf->IsLeaf() || leaf->EntryCount() == 0) corrupt();
        const std::uint32_t entries = leaf->EntryCount();
        for (std::uint32_t i = path.back().Index; i < entries; ++i) {
          const std::int32_t r = leaf->RefAt(i);
          if (r <= 0 || static_cast<std::uint32_t>(r) > physical || rank[static_cast<std::size_t>(r)] != 0) corrupt();
          rank[static_cast<std::size_t>(r)] = ++written;
        }
        path.back().Index = entries - 1;
      } while (tree.Next(path));
    }
  }

  TTableSwap swap(directory, table, BackupExtensions(engine));
  {
    TDataTable& created = directory.CreateTable(swap.StagedName(), structure);
    if (params_stored) created.IndexFile().WriteTextParams(params);
    directory.CloseTable(created);
  }
  {
    TExclusiveCursor target(directory, swap.StagedName());
    TDataTable& new_table = target.Table();
    TDataFile& data = new_table.DataFile();
    TBlobFile* new_blobs = new_table.BlobFile();
    TBlobFile* old_blobs = old_table.BlobFile();
    const TFieldList& fields = old_data.FieldList();
    std::vector<const TFieldDescriptor*> blob_fields;
    for (const TFieldDescriptor& f : fields.Fields()) {
      if (f.DataType == FieldType::Blob) blob_fields.push_back(&f);
    }
    const std::uint32_t length = old_data.RecordLength();
    TProgress progress(callbacks, "Optimizing table", written, directory.Session().ProgressSteps);
    // Each record is written once, straight into the new data file at its
    // place in index order, a window of places at a time: the old file is
    // read in physical order once per window (never record by record at
    // random), the window written in one piece. The indexes are built
    // afterwards from sorted keys.
    const std::uint32_t window = std::max<std::uint32_t>(1, std::min<std::uint32_t>(written, OptimizeWindowBytes / length));
    // Every place of a window is filled before it is written (the ranks
    // are 1..written, each a live record): no need to clear it first.
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(window) * length);
    std::uint32_t done = 0;
    for (std::uint32_t first = 1; first <= written; first += window) {
      const std::uint32_t places = std::min(window, written - first + 1);
      std::uint32_t live = 0;
      ForEachLiveRecord(old_table, [&](std::uint32_t r, std::span<const std::uint8_t> image) {
        const std::uint32_t place = rank[r];
        ++live;
        if (place == 0) corrupt();
        if (place < first || place >= first + places) return;
        std::memcpy(out.get() + static_cast<std::size_t>(place - first) * length, image.data(), length);
      });
      if (live != written) corrupt();
      for (std::uint32_t i = 0; i < places; ++i) {
        std::span<std::uint8_t> image(out.get() + static_cast<std::size_t>(i) * length, length);
        // The digest covers the fields; it stays right while their bytes
        // do, and only new BLOB references change them.
        bool rehash = false;
        for (const TFieldDescriptor* blob : blob_fields) {
          const TFieldDescriptor& f = *blob;
          if (image[f.Offset] == 0) continue;
          rehash = true;
          TBlobReference ref = ReadBlobReference(f, image);
          TBlobBuffer value;
          value.Field = f;
          if (ref.FirstBlock > 0 && old_blobs != nullptr) {
            value.FirstBlock = ref.FirstBlock;
            value.ChangeNumber = ref.ChangeNumber;
            old_blobs->LoadValue(nullptr, value);
          }
          if (value.Value.empty() || new_blobs == nullptr) {
            SetFieldNull(f, image);
            continue;
          }
          value.FirstBlock = 0;
          new_blobs->StoreValue(nullptr, value);
          WriteBlobReference(f, image, {value.FirstBlock, value.ChangeNumber});
        }
        SetRecordState(image, RecordState::InUse);
        SetRecordLink(image, static_cast<std::int32_t>(first + i));
        // The digest is of the image as stored, with its new BLOB references.
        if (rehash) StoreRecordHash(image);
        if (data.Encrypted()) data.Encipher(image);
        progress.At(++done);
      }
      data.Write(data.UnitPosition(first), out.get(), static_cast<std::size_t>(places) * length);
    }
    if (written == 0) {
      // No window ran: the file must still hold no live record.
      std::uint32_t live = 0;
      ForEachLiveRecord(old_table, [&](std::uint32_t, std::span<const std::uint8_t>) { ++live; });
      if (live != 0) corrupt();
    }
    data.SetStoredRecords(written);
    progress.Done();
    RebuildIndexes(new_table);
    data.SetLastRecordId(old_data.LastRecordId());
    data.SetLastAutoInc(old_data.LastAutoInc());
    target.Close();
  }
  source.Close();
  swap.Commit(!without_backup && !directory.IsMemory());
  return written;
}

std::vector<std::uint32_t> RebuildIndexes(TDataTable& table, const TMaintenanceCallbacks& callbacks,
                                          const std::string& step) {
  TIndexFile& index = table.IndexFile();
  TTextIndexParams params = index.ReadTextParams();
  bool params_stored = index.DataRoot(kTextSlot) != 0;
  std::vector<int> slots = IndexSlots(index);
  std::vector<std::uint32_t> rejected;
  std::unique_ptr<TProgress> progress;
  if (!step.empty()) {
    progress = std::make_unique<TProgress>(callbacks, step, std::max<std::int32_t>(0, table.DataFile().RecordsInUse()),
                                           table.Directory().Session().ProgressSteps);
  }
  auto entries = CollectKeys(table, slots, rejected, progress.get());
  // The old trees are not walked: they may be what is damaged.
  index.Empty();
  if (params_stored) index.WriteTextParams(params);
  for (std::size_t i = 0; i < slots.size(); ++i) InsertSorted(table, slots[i], entries[i], rejected);
  if (progress) progress->Done();
  return rejected;
}

// ----- keys gathered while records are written -----

struct TIndexKeyCollector::TParts {
  std::vector<int> Slots;
  std::vector<std::unique_ptr<TKeyBuilder>> Builders;
  std::vector<TKeyList> Entries;
};

bool TIndexKeyCollector::Usable(TDataTable& table) {
  return table.IndexFile().Descriptor(kTextSlot).KeyFields().empty();
}

TIndexKeyCollector::TIndexKeyCollector(TDataTable& table) : table_(table), parts_(std::make_unique<TParts>()) {
  if (!Usable(table)) RaiseError(KORALT_INDEXCORRUPT, {.TableName = table.TableName()});
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  parts_->Slots = IndexSlots(index);
  parts_->Entries.resize(parts_->Slots.size());
  for (std::size_t i = 0; i < parts_->Slots.size(); ++i) {
    parts_->Builders.push_back(std::make_unique<TKeyBuilder>(index.Descriptor(parts_->Slots[i]), data.FieldList(),
                                                             data.LocaleId(), table.TableName()));
    parts_->Entries[i].Length = parts_->Builders[i]->KeyLength();
  }
  ForEachLiveRecord(table, [&](std::uint32_t r, std::span<const std::uint8_t> image) { Add(r, image); });
}

TIndexKeyCollector::~TIndexKeyCollector() = default;

void TIndexKeyCollector::Add(std::uint32_t record, std::span<const std::uint8_t> image) {
  for (std::size_t i = 0; i < parts_->Slots.size(); ++i) parts_->Builders[i]->Build(image, parts_->Entries[i].Append(record));
}

std::vector<std::uint32_t> TIndexKeyCollector::Rebuild() {
  std::vector<std::uint32_t> rejected;
  // Keys gathered in the index's order (rows written in it) need no sort.
  SortAndReject(table_, parts_->Slots, parts_->Entries, rejected);
  table_.IndexFile().Empty();
  for (std::size_t i = 0; i < parts_->Slots.size(); ++i) {
    InsertSorted(table_, parts_->Slots[i], parts_->Entries[i], rejected);
  }
  return rejected;
}

namespace {

void AddIndexOver(TDataDirectory& directory, const std::string& table, TIndexDefinition definition, bool primary) {
  CheckMaintenanceAllowed(directory);
  TExclusiveCursor c(directory, table);
  TDataTable& t = c.Table();
  TIndexFile& index = t.IndexFile();
  std::vector<TFieldDescriptor> fields;
  for (const TFieldDescriptor& f : t.DataFile().FieldList().Fields()) fields.push_back(f);
  definition.Name = std::string(platform::TrimBlanks(definition.Name)).substr(0, kIndexNameCapacity);
  ValidateIndex(definition, primary, fields, static_cast<std::int32_t>(t.DataFile().IndexPageSize()), table);
  if (!primary && index.SecondaryCount() >= kMaxSecondaryIndexes) RaiseTableError(KORALT_INDEXLIMIT, table);
  if (!primary && index.SlotByName(definition.Name) > 0 && index.SlotByName(definition.Name) != kTextSlot) {
    RaiseError(KORALT_INDEXEXISTS, {.TableName = table, .IndexName = definition.Name});
  }
  // The keys are gathered and sorted before anything is stored: a unique
  // index over equal keys is refused with the index file as it was.
  // The descriptor the index file would store, made without touching the
  // file: a refused index leaves even the header's change counter alone.
  if (primary && index.Descriptor(kPrimarySlot).FieldCount != 0 &&
      index.Descriptor(kPrimarySlot).FieldNumbers[0] != kRecordIdFieldNo) {
    RaiseTableError(KORALT_PRIMARYKEYREDEFINE, table);
  }
  TIndexDescriptor probe = index.BuildDescriptor(definition, primary);
  const TFieldList& list = t.DataFile().FieldList();
  TKeyBuilder builder(probe, list, t.DataFile().LocaleId(), table);
  TKeyList entries;
  entries.Length = builder.KeyLength();
  entries.Records.reserve(ExpectedLiveRecords(t.DataFile()));
  entries.Bytes.reserve(entries.Records.capacity() * entries.Length);
  ForEachLiveRecord(t, [&](std::uint32_t r, std::span<const std::uint8_t> image) {
    builder.Build(image, entries.Append(r));
  });
  TKeyComparer comparer(probe, list, t.DataFile().LocaleId(), false, table);
  entries.Sort(comparer);
  for (std::size_t i = 1; i < entries.Size(); ++i) {
    if (comparer.Compare(entries.Key(i - 1), entries.Key(i)) == 0) {
      RaiseError(KORALT_KEYVIOL, {.TableName = table, .IndexName = primary ? std::string("Primary") : definition.Name});
    }
  }
  int slot;
  if (primary) {
    // The old primary tree is dropped with the rest; every index is built
    // again so that no page of the old tree stays behind unreachable.
    index.DefinePrimaryIndex(definition);
    slot = kPrimarySlot;
    RebuildIndexes(t);
  } else {
    slot = index.AddIndex(definition);
    InsertSorted(t, slot, entries, {});
  }
  c.Close();
}

}  // namespace

void AddSecondaryIndex(TDataDirectory& directory, const std::string& table, TIndexDefinition definition) {
  AddIndexOver(directory, table, std::move(definition), false);
}

void AddPrimaryIndex(TDataDirectory& directory, const std::string& table, TIndexDefinition definition) {
  AddIndexOver(directory, table, std::move(definition), true);
}

void DeleteIndex(TDataDirectory& directory, const std::string& table, const std::string& index_name) {
  CheckMaintenanceAllowed(directory);
  TExclusiveCursor c(directory, table);
  TIndexFile& index = c.Table().IndexFile();
  int slot = index.SlotByName(index_name);
  if (slot <= 0 || slot == kTextSlot || platform::TrimBlanks(index_name).empty()) {
    RaiseError(KORALT_INVALIDINDEXNAME, {.TableName = table, .IndexName = index_name});
  }
  index.RemoveIndex(slot);
  // The removed tree's pages are not reachable any more: building the
  // remaining trees afresh gives the file back its space.
  RebuildIndexes(c.Table());
  c.Close();
}

void DeleteAllIndexes(TDataDirectory& directory, const std::string& table) {
  CheckMaintenanceAllowed(directory);
  TExclusiveCursor c(directory, table);
  TIndexFile& index = c.Table().IndexFile();
  while (index.SecondaryCount() > 0) index.RemoveIndex(static_cast<int>(index.SecondaryCount()));
  RebuildIndexes(c.Table());
  c.Close();
}

}  // namespace koralt
