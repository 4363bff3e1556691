// Verify and repair: the table is read file by file and record by record.
// Verify opens read-only and leaves all three files as they were; repair
// keeps copies of them under the backup extensions before it changes
// anything, mends in place, and builds the indexes again when they do not
// hold exactly the keys of the live records.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/maintenance/table_maintenance.h"
#include "engine/maintenance/table_maintenance_parts.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/os_file.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"

namespace koralt {
namespace {

std::string DateTimeText() {
  platform::WallClock now = platform::Now();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                now.minute, now.second);
  return text;
}

// Copies a whole file, replacing the target. Returns false when it could not.
bool CopyWholeFile(const std::string& from, const std::string& to) {
  platform::OsFile in, out;
  bool read_only = false, on_disk = false;
  if (in.Open(from, {.read_only = true, .exclusive = false}, read_only, on_disk) < 0) return false;
  if (out.Create(to) < 0) return false;
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t position = 0;
  for (;;) {
    std::int64_t n = in.ReadAt(position, chunk.data(), chunk.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (out.WriteAt(position, chunk.data(), static_cast<std::uint64_t>(n)) != n) return false;
    position += static_cast<std::uint64_t>(n);
  }
  return out.Flush();
}

// Runs one verify or repair pass over a table. Each phase records findings in fields that later
// phases read: the walk fills ids_, deleted_, blocks_seen_ and bad_blob_records_, which the
// free-list, BLOB, RecordID and index checks then use. result_ turns false on any fault, including
// one that repair mends.
class TChecker {
public:
  TChecker(TDataDirectory& directory, std::string table, bool repair, bool force, const TMaintenanceCallbacks& callbacks)
      : directory_(directory), table_(std::move(table)), repair_(repair), force_(force), callbacks_(callbacks) {}

  bool Run();

private:
  // Log lines are cut to 255 characters.
  void Log(const std::string& line) {
    if (callbacks_.Log) callbacks_.Log(line.substr(0, 255));
  }
  std::string Fixed(const std::string& line) const { return repair_ ? line + ", error fixed" : line; }
  std::string Name() const { return repair_ ? "Repair of table " : "Verification of table "; }
  void KeepBackups();
  void CheckHeaders();
  void CheckTextParams();
  void WalkRecords();
  void CheckRecord(std::uint32_t r, TRecord* record);
  bool CheckBlob(std::uint32_t r, const TFieldDescriptor& field, std::vector<std::uint8_t>& image);
  void FixRecordIds();
  void CheckIndexes();
  void RebuildIndexes();
  void CheckCounters();
  void CheckFreeList();
  void ReclaimBlobBlocks();
  void DropRecord(std::uint32_t r);

  TDataDirectory& directory_;
  std::string table_;
  bool repair_;
  bool force_;
  const TMaintenanceCallbacks& callbacks_;
  std::unique_ptr<TDataCursor> cursor_;
  TDataTable* t_ = nullptr;

  bool result_ = true;
  bool header_ok_ = true;
  bool indexes_ok_ = true;
  bool blob_header_ok_ = true;
  // Highest RecordID seen among live records; FixRecordIds raises it as it hands out new ones.
  std::int32_t max_record_id_ = 0;
  std::int64_t max_auto_inc_ = 0;
  std::int32_t live_count_ = 0;
  // Number of physical records actually walked, which may be fewer than the header claims.
  std::uint32_t walk_count_ = 0;
  std::vector<std::pair<std::int32_t, std::uint32_t>> ids_;  // RecordID, physical record
  // Physical numbers of live records whose RecordID is zero or negative.
  std::vector<std::uint32_t> zero_ids_;
  // Physical numbers of records whose state is not 0, sorted by CheckFreeList.
  std::vector<std::uint32_t> deleted_;
  // Indexed directly by BLOB block number, with slot 0 unused; it marks every block reached by a
  // live record's chain, across all records.
  std::vector<bool> blocks_seen_;
  std::vector<std::uint32_t> bad_blob_records_;
  // The free-list head as it was on disk, taken before the header repair can reset it.
  std::int32_t free_head_ = 0;
};

bool TChecker::Run() {
  CheckMaintenanceAllowed(directory_);
  // Copies are taken before the table is opened, so they hold the files exactly as found.
  if (repair_) KeepBackups();
  cursor_ = std::make_unique<TDataCursor>(directory_);
  // Header checks are turned off for the open so that a table with damaged headers can still be
  // opened and examined.
  cursor_->Open(table_, {.Exclusive = true, .ReadOnly = !repair_, .Internal = false, .CheckHeaders = false});
  t_ = &cursor_->Table();
  if (repair_ && (t_->ReadOnly || t_->ReadOnlyOnDisk)) {
    cursor_->Close();
    RaiseError(KORALT_OSEACCES, {.DatabaseName = directory_.Directory(), .TableName = table_});
  }
  try {
    Log(Name() + table_ + " started at " + DateTimeText());
    // The header repair forgets the free list; the record walk checks the
    // list as it was and links it again.
    free_head_ = t_->DataFile().FirstFreeRecord();
    CheckHeaders();
    CheckTextParams();
    WalkRecords();
    // Order matters: the free list needs deleted_ from the walk; BLOB reclaim needs every chain
    // marked; renumbering must run before the index check because it marks the indexes bad; the
    // counters come last so that live_count_ includes records dropped during the index rebuild.
    CheckFreeList();
    ReclaimBlobBlocks();
    FixRecordIds();
    CheckIndexes();
    CheckCounters();
    Log(Name() + table_ + " completed at " + DateTimeText());
  } catch (...) {
    try {
      // Close errors are swallowed so that the original exception is the one that propagates.
      cursor_->Close();
    } catch (...) {
    }
    throw;
  }
  cursor_->Close();
  return result_;
}

// Memory tables get no copies, and a file that does not exist (for example, no BLOB file) is
// skipped.
void TChecker::KeepBackups() {
  if (directory_.IsMemory()) return;
  TDataEngine& engine = directory_.Session().Engine();
  const std::pair<const std::string*, const std::string*> pairs[] = {
      {&engine.TableDataExtension, &engine.TableDataBackupExtension},
      {&engine.TableIndexExtension, &engine.TableIndexBackupExtension},
      {&engine.TableBlobExtension, &engine.TableBlobBackupExtension}};
  for (const auto& [extension, backup] : pairs) {
    std::string from = directory_.FileName(table_, *extension);
    if (!engine.FileExists(from, false)) continue;
    if (!CopyWholeFile(from, directory_.FileName(table_, *backup))) {
      // Raised before anything in the table has changed.
      RaiseError(KORALT_OSEACCES, {.DatabaseName = directory_.Directory(), .TableName = table_});
    }
  }
}

void TChecker::CheckHeaders() {
  TProgress progress(callbacks_, repair_ ? "Repairing headers" : "Verifying headers", 1,
                     directory_.Session().ProgressSteps);
  std::vector<std::string> messages;
  header_ok_ = t_->DataFile().VerifyHeader(repair_, messages);
  for (const std::string& m : messages) Log(m);
  std::vector<std::string> index_messages = t_->IndexFile().VerifyHeader(repair_);
  for (const std::string& m : index_messages) Log(m);
  // Any message from the index header check marks the indexes for a rebuild.
  indexes_ok_ = index_messages.empty();
  if (TBlobFile* blobs = t_->BlobFile()) {
    messages.clear();
    blob_header_ok_ = blobs->VerifyHeader(repair_, messages);
    for (const std::string& m : messages) Log(m);
  }
  if (!header_ok_ || !indexes_ok_ || !blob_header_ok_) result_ = false;
}

void TChecker::CheckTextParams() {
  TIndexFile& index = t_->IndexFile();
  try {
    index.ReadTextParams();
  } catch (const EKORALTEngineError&) {
    Log(Fixed("Invalid or corrupt text indexing parameters in index"));
    // Without a stored chain the engine's defaults apply; the rebuild that
    // follows stores nothing else in the emptied file.
    if (repair_) index.SetDataRoot(kTextSlot, 0);
    indexes_ok_ = false;
    result_ = false;
  }
  // Completes the header phase for the progress callback.
  if (callbacks_.Progress) callbacks_.Progress(repair_ ? "Repairing headers" : "Verifying headers", 100);
}

void TChecker::WalkRecords() {
  TDataFile& data = t_->DataFile();
  // Never beyond the records the file really holds, whatever the header says.
  const std::uint64_t length = data.RecordLength() == 0 ? 1 : data.RecordLength();
  const std::uint64_t size = data.PhysicalSize();
  // Example: a physical size of 10240, a first unit at 1024 and a length of 100 give 92 records in
  // the file; a header that claims 150 is walked as 92.
  const std::uint64_t in_file = size > data.FirstUnitPosition() ? (size - data.FirstUnitPosition()) / length : 0;
  walk_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(data.PhysicalRecordCount(), in_file));
  // One more than the block count, so block numbers index the vector directly.
  if (TBlobFile* blobs = t_->BlobFile()) blocks_seen_.assign(blobs->UnitCount() + 1ULL, false);
  TProgress progress(callbacks_, repair_ ? "Repairing record and BLOB data" : "Verifying record and BLOB data",
                     walk_count_, directory_.Session().ProgressSteps);
  for (std::uint32_t r = 1; r <= walk_count_; ++r) {
    TRecord* record = nullptr;
    try {
      record = data.GetRecord(nullptr, r, true);
      if (record != nullptr) {
        // State 0 is a live record; any other state is treated as deleted.
        if (record->State() == 0) {
          CheckRecord(r, record);
        } else {
          deleted_.push_back(r);
        }
      }
    } catch (const EKORALTEngineError& e) {
      Log("Unexpected error '" + e.ErrorMessage() + "'" +
          (repair_ ? " during repair for physical record # " : " during verification for physical record # ") +
          std::to_string(r) + (repair_ ? ", continuing with repair" : ", continuing with verification"));
      result_ = false;
    }
    // The buffer is released even when CheckRecord threw after the record was fetched.
    if (record != nullptr) data.ReleaseBuffer(record);
    progress.At(r);
  }
  progress.Done();
}

void TChecker::CheckRecord(std::uint32_t r, TRecord* record) {
  ++live_count_;
  TDataFile& data = t_->DataFile();
  // Repairs are made on this copy and written back only when something changed.
  std::vector<std::uint8_t> image(record->Data(), record->Data() + record->Size());
  std::int32_t id = RecordIdOf(image);
  if (id <= 0) {
    zero_ids_.push_back(r);
  } else {
    max_record_id_ = std::max(max_record_id_, id);
    ids_.push_back({id, r});
  }
  bool changed = false;
  for (const TFieldDescriptor& f : data.FieldList().Fields()) {
    if (f.DataType == FieldType::Blob) {
      // CheckBlob is called first so that every BLOB field gets checked, even after an earlier
      // field has already changed the image.
      changed = CheckBlob(r, f, image) || changed;
    } else if (f.SubType == FieldSubtype::AutoInc && !IsFieldNull(f, image)) {
      TFieldRead read = ReadField(f, image);
      std::int64_t value = 0;
      // The AutoInc value is taken from the field's first four bytes as a little-endian 32-bit
      // integer.
      if (read.Bytes.size() >= 4) value = le::I32(read.Bytes.data());
      max_auto_inc_ = std::max(max_auto_inc_, value);
    }
  }
  if (changed && repair_) {
    // The record's hash is recomputed because the image changed, and the record is marked dirty so
    // that it gets written.
    StoreRecordHash(image);
    std::copy(image.begin(), image.end(), record->Data());
    record->Dirty = true;
  }
}

// Checks one BLOB field's reference and chain; true when the image changed.
bool TChecker::CheckBlob(std::uint32_t r, const TFieldDescriptor& field, std::vector<std::uint8_t>& image) {
  const std::string n = std::to_string(r);
  TBlobReference ref = ReadBlobReference(field, image);
  TBlobFile* blobs = t_->BlobFile();
  // A damaged descriptor can place the field past the record's end: there is
  // no reference to read or clear, only the damage to report.
  if (static_cast<std::size_t>(field.Offset) + 9 > image.size()) {
    Log(Fixed("Invalid BLOB offset into BLOB file for physical record # " + n));
    result_ = false;
    bad_blob_records_.push_back(r);
    return false;
  }
  const bool is_null = image[field.Offset] == 0;
  // A null field with no block is the normal empty case.
  if (is_null && ref.FirstBlock == 0) return false;
  // With no BLOB file, count is 0, so any non-null reference fails the range test below and blobs
  // is never dereferenced.
  const std::int64_t count = blobs != nullptr ? blobs->UnitCount() : 0;
  // Records the fault; in repair, nulls the field and returns true so that CheckRecord writes the
  // image back.
  auto clear = [&] {
    bad_blob_records_.push_back(r);
    if (!repair_) return false;
    SetFieldNull(field, image);
    return true;
  };
  if (ref.FirstBlock < 0 || ref.FirstBlock > count || (is_null && ref.FirstBlock != 0) || ref.FirstBlock == 0) {
    Log(Fixed("Invalid BLOB offset into BLOB file for physical record # " + n));
    result_ = false;
    return clear();
  }
  TBlock* block = blobs->GetBlock(nullptr, ref.FirstBlock);
  std::int32_t change = block->ChangeNumber();
  std::int64_t total = block->TotalLength();
  blobs->ReleaseBuffer(block);
  // The first block must carry the change number the reference expects.
  if (change != ref.ChangeNumber) {
    Log(Fixed("Invalid BLOB offset in BLOB file for physical record # " + n));
    result_ = false;
    return clear();
  }
  if (total <= 0) {
    Log(Fixed("BLOB size mismatch in BLOB file for physical record # " + n));
    result_ = false;
    return clear();
  }
  std::int64_t found = 0;
  std::int32_t current = ref.FirstBlock;
  blocks_seen_[static_cast<std::size_t>(current)] = true;
  for (;;) {
    TBlock* b = blobs->GetBlock(nullptr, current);
    const std::int64_t used = b->Used();
    const std::int32_t next = b->Next();
    const std::int64_t capacity = b->Payload();
    found += used;
    std::string fault;
    if (next != 0) {
      // Every block except the last must be full. Example: a total of 1000 and a capacity of 400
      // require 400, then 400; the last block (200) is checked only through the total.
      if (used != std::min(capacity, total - (found - used))) {
        fault = "Invalid block size in BLOB file for physical record # ";
      } else if (next < 0 || next > count) {
        fault = "Invalid intra-block pointer in BLOB file for physical record # ";
      } else if (blocks_seen_[static_cast<std::size_t>(next)]) {
        fault = "Recursive intra-block pointer in BLOB file for physical record # ";
      } else {
        TBlock* following = blobs->GetBlock(nullptr, next);
        if (following->ChangeNumber() != ref.ChangeNumber) {
          fault = "Invalid intra-block pointer in BLOB file for physical record # ";
        }
        blobs->ReleaseBuffer(following);
      }
    }
    if (!fault.empty()) {
      bad_blob_records_.push_back(r);
      Log(Fixed(fault + n));
      result_ = false;
      // The chain is cut at the faulty link.
      if (repair_) b->SetNext(0);
      blobs->ReleaseBuffer(b);
      break;
    }
    blobs->ReleaseBuffer(b);
    if (next == 0) break;
    current = next;
    blocks_seen_[static_cast<std::size_t>(current)] = true;
  }
  if (found != total) {
    bad_blob_records_.push_back(r);
    Log(Fixed("BLOB size mismatch in BLOB file for physical record # " + n));
    result_ = false;
    if (repair_) {
      TBlock* first = blobs->GetBlock(nullptr, ref.FirstBlock);
      // The stored total is lowered to what the chain actually holds.
      first->SetTotalLength(static_cast<std::int32_t>(found));
      blobs->ReleaseBuffer(first);
    }
  }
  // The fixes made here are to BLOB blocks, not to the record image.
  return false;
}

// Records without a RecordID, and later records that share one with an
// earlier record, get fresh ones above every RecordID in use.
void TChecker::FixRecordIds() {
  // Sorting by (RecordID, physical record) puts duplicates next to each other; the lowest physical
  // record in each group keeps its ID.
  std::sort(ids_.begin(), ids_.end());
  std::vector<std::uint32_t> renumber = zero_ids_;
  for (std::size_t i = 1; i < ids_.size(); ++i) {
    if (ids_[i].first == ids_[i - 1].first) renumber.push_back(ids_[i].second);
  }
  if (renumber.empty()) return;
  // New IDs are handed out in physical record order.
  std::sort(renumber.begin(), renumber.end());
  result_ = false;
  TDataFile& data = t_->DataFile();
  // A header that was behind already has its own line below.
  const bool header_behind = data.LastRecordId() < max_record_id_;
  // Starts above both the highest ID in use and the header's counter, so a new ID cannot repeat
  // either.
  std::int32_t next = std::max(max_record_id_, data.LastRecordId());
  for (std::uint32_t r : renumber) {
    Log("Logical record ID for physical record # " + std::to_string(r) + " is " +
        (repair_ ? "invalid, error fixed" : "invalid"));
    if (!repair_) continue;
    next = NextCounterValue(next);
    TRecord* record = data.GetRecord(nullptr, r);
    std::span<std::uint8_t> image(record->Data(), record->Size());
    SetRecordId(image, next);
    StoreRecordHash(image);
    record->Dirty = true;
    data.ReleaseBuffer(record);
    max_record_id_ = std::max(max_record_id_, next);
  }
  // When the header was behind, it is left alone here: CheckCounters then finds it below
  // max_record_id_, logs it and sets it.
  if (repair_ && !header_behind) data.SetLastRecordId(next);
  // Every index key that carries the RecordID changes with it.
  if (repair_) indexes_ok_ = false;
}

void TChecker::CheckIndexes() {
  TDataFile& data = t_->DataFile();
  TIndexFile& index = t_->IndexFile();
  // Comparing is skipped when the indexes are already known to be bad or a rebuild is forced.
  if (indexes_ok_ && !force_) {
    try {
      std::vector<int> slots = {kPrimarySlot};
      for (int slot = 1; slot <= static_cast<int>(index.SecondaryCount()); ++slot) slots.push_back(slot);
      if (!index.Descriptor(kTextSlot).KeyFields().empty()) slots.push_back(kTextSlot);
      TTextIndexParams params = index.ReadTextParams();
      auto damaged_memo = [&](std::uint32_t r) {
        return std::binary_search(bad_blob_records_.begin(), bad_blob_records_.end(), r);
      };
      // Sorted before the lambda above is first called, which it needs for the binary search.
      std::sort(bad_blob_records_.begin(), bad_blob_records_.end());
      // The keys the records give, every index in one pass over the file.
      std::vector<maintenance::TKeyList> expected(slots.size());
      std::vector<std::unique_ptr<TKeyBuilder>> builders(slots.size());
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] == kTextSlot) {
          expected[i].Length = kTextKeyLength;
        } else {
          builders[i] = std::make_unique<TKeyBuilder>(index.Descriptor(slots[i]), data.FieldList(), data.LocaleId(),
                                                      table_);
          expected[i].Length = builders[i]->KeyLength();
        }
      }
      maintenance::ForEachLiveRecord(*t_, [&](std::uint32_t r, std::span<const std::uint8_t> image) {
        // Records beyond the walked range were never checked, so they are left out.
        if (r > walk_count_) return;
        for (std::size_t i = 0; i < slots.size(); ++i) {
          if (slots[i] != kTextSlot) {
            builders[i]->Build(image, expected[i].Append(r));
            continue;
          }
          // The words of a memo whose chain is damaged cannot be known;
          // that fault has its own line.
          if (damaged_memo(r)) continue;
          auto memo = [&](const TFieldDescriptor& f) { return maintenance::MemoOf(*t_, f, image); };
          for (const TKey& key : BuildTextKeys(t_->Engine(), table_, index.Descriptor(kTextSlot), data.FieldList(),
                                               data.LocaleId(), params, image, memo)) {
            std::copy(key.begin(), key.end(), expected[i].Append(r));
          }
        }
      });
      for (std::size_t i = 0; i < slots.size() && indexes_ok_; ++i) {
        const int slot = slots[i];
        TBTree tree(index, slot, data.LocaleId());
        if (!tree.Check().empty()) {
          indexes_ok_ = false;
          break;
        }
        maintenance::TKeyList actual;
        actual.Length = expected[i].Length;
        TTreePath path;
        // The entries an index can hold are bounded by what its pages can
        // carry; a longer walk is a loop.
        const std::uint64_t limit = static_cast<std::uint64_t>(index.PageCount()) * index.PageSize() + 1;
        if (tree.First(path)) {
          do {
            TTreeEntry e = tree.EntryAt(path);
            // Damaged memos are skipped on both sides, so their own fault does not also count as
            // an index mismatch.
            if (slot == kTextSlot && damaged_memo(static_cast<std::uint32_t>(e.Record))) continue;
            if (e.Key.size() != actual.Length) {
              indexes_ok_ = false;
              break;
            }
            std::copy(e.Key.begin(), e.Key.end(), actual.Append(static_cast<std::uint32_t>(e.Record)));
            if (actual.Size() > limit) break;
          } while (tree.Next(path));
        }
        if (!indexes_ok_) break;
        // Both lists are sorted with the tree's own comparer, so that matching keys line up.
        expected[i].Sort(tree.Comparer());
        actual.Sort(tree.Comparer());
        bool same = expected[i].Size() == actual.Size();
        for (std::size_t k = 0; same && k < actual.Size(); ++k) {
          same = actual.Record(k) == expected[i].Record(k) &&
                 std::equal(actual.Key(k), actual.Key(k) + actual.Length, expected[i].Key(k));
        }
        if (!same) {
          indexes_ok_ = false;
          break;
        }
        // The count test is skipped for the text index when a memo was damaged, because the tree
        // still counts entries that actual left out.
        if (tree.HasCounts() && (slot != kTextSlot || bad_blob_records_.empty()) &&
            tree.EntryCount() != static_cast<std::int64_t>(actual.Size())) {
          indexes_ok_ = false;
          break;
        }
      }
    } catch (const EKORALTEngineError&) {
      // A tree that cannot be walked does not match the records.
      indexes_ok_ = false;
    }
  }
  // With force set, the rebuild always runs, with no log lines and no effect on the result.
  if (!force_ && indexes_ok_) return;
  if (!repair_) {
    if (!force_) Log("Indexes do not match record data and are invalid");
    result_ = false;
    return;
  }
  if (!force_) Log("Indexes do not match record data and are invalid, starting to fix indexes");
  RebuildIndexes();
  if (!force_) {
    Log("Invalid indexes fixed");
    result_ = false;
  }
}

void TChecker::RebuildIndexes() {
  // Qualified with the namespace to call the free function rather than this member; it returns the
  // records whose keys were rejected.
  std::vector<std::uint32_t> rejected =
      koralt::RebuildIndexes(*t_, callbacks_, force_ ? "Rebuilding indexes" : "Repairing indexes");
  for (std::uint32_t r : rejected) {
    Log("Error rebuilding index keys for physical record # " + std::to_string(r) + ", " +
        "error fixed but physical record deleted");
    // The record's keys were never put into the new trees: it leaves the
    // data and BLOB files only.
    DropRecord(r);
    result_ = false;
  }
}

// Copies the image before releasing the buffer, frees the BLOB values of each non-null field whose
// reference lies inside the record, then frees the record. It lowers live_count_ so that
// CheckCounters sets the count of records in use with the drop taken into account.
void TChecker::DropRecord(std::uint32_t r) {
  TDataFile& data = t_->DataFile();
  TRecord* record = data.GetRecord(nullptr, r);
  std::vector<std::uint8_t> image(record->Data(), record->Data() + record->Size());
  data.ReleaseBuffer(record);
  if (TBlobFile* blobs = t_->BlobFile()) {
    for (const TFieldDescriptor& f : data.FieldList().Fields()) {
      if (f.DataType != FieldType::Blob || static_cast<std::size_t>(f.Offset) + 9 > image.size() ||
          image[f.Offset] == 0) {
        continue;
      }
      blobs->DropFieldValue(nullptr, f, image);
    }
  }
  data.FreeRecord(nullptr, r);
  --live_count_;
  deleted_.push_back(r);
}

void TChecker::CheckCounters() {
  TDataFile& data = t_->DataFile();
  if (data.LastRecordId() < max_record_id_) {
    Log(Fixed("Invalid next available record ID"));
    if (repair_) data.SetLastRecordId(max_record_id_);
    result_ = false;
  }
  bool has_auto_inc = false;
  for (const TFieldDescriptor& f : data.FieldList().Fields()) has_auto_inc |= f.SubType == FieldSubtype::AutoInc;
  // Only tables with an AutoInc field have this counter checked.
  if (has_auto_inc && data.LastAutoInc() < max_auto_inc_) {
    Log(Fixed("Invalid next available AutoInc value"));
    // Narrowed to 32 bits, matching how the values were read during the walk.
    if (repair_) data.SetLastAutoInc(static_cast<std::int32_t>(max_auto_inc_));
    result_ = false;
  }
  if (data.RecordsInUse() != live_count_) {
    // Verify only reports it; the count is set by repair.
    Log(Fixed("Live record count not correct"));
    if (repair_) data.SetRecordsInUse(live_count_);
    result_ = false;
  }
}

void TChecker::CheckFreeList() {
  TDataFile& data = t_->DataFile();
  std::sort(deleted_.begin(), deleted_.end());
  bool sound = true;
  std::set<std::uint32_t> seen;
  std::int32_t link = free_head_;
  while (link != 0) {
    // Each link must be within the walked range, must be a deleted record, and must not repeat.
    if (link < 0 || static_cast<std::uint32_t>(link) > walk_count_ ||
        !std::binary_search(deleted_.begin(), deleted_.end(), static_cast<std::uint32_t>(link)) ||
        !seen.insert(static_cast<std::uint32_t>(link)).second) {
      sound = false;
      break;
    }
    TRecord* record = data.GetRecord(nullptr, static_cast<std::uint32_t>(link));
    std::int32_t next = record->FreeLink();
    data.ReleaseBuffer(record);
    link = next;
  }
  // A sound list that reaches every deleted record is kept; in repair only its head is restored if
  // the header repair reset it.
  if (sound && seen.size() == deleted_.size()) {
    if (repair_ && data.FirstFreeRecord() != free_head_) data.SetFirstFreeRecord(free_head_);
    return;
  }
  Log(Fixed("Invalid list of deleted records"));
  result_ = false;
  if (!repair_) return;
  // Every deleted record is linked again, the lowest first in line.
  std::int32_t head = 0;
  // Going from the highest record down, each one links to the one after it. Example: deleted
  // records {3, 7, 9} give 9→0, 7→9 and 3→7, with the head at 3.
  for (auto it = deleted_.rbegin(); it != deleted_.rend(); ++it) {
    TRecord* record = data.GetRecord(nullptr, *it);
    record->SetFreeLink(head);
    data.ReleaseBuffer(record);
    head = static_cast<std::int32_t>(*it);
  }
  data.SetFirstFreeRecord(head);
}

// Blocks that no live record's chain reaches and that are not on the free
// list (the tails of chains repair cut, the chains of references it
// cleared) go back on the free list. A free list that runs into a chain,
// out of the file or into itself is laid anew from every unused block.
void TChecker::ReclaimBlobBlocks() {
  TBlobFile* blobs = t_->BlobFile();
  // Runs only in repair, and only when the walk sized blocks_seen_ for a BLOB file.
  if (!repair_ || blobs == nullptr || blocks_seen_.empty()) return;
  const std::size_t count = blocks_seen_.size() - 1;
  std::vector<bool> free(count + 1, false);
  bool sound = true;
  std::int32_t link = blobs->FirstFreeBlock();
  while (link != 0) {
    // A link out of range, repeated, or into a live chain makes the whole list unsound.
    if (link < 0 || static_cast<std::size_t>(link) > count || free[static_cast<std::size_t>(link)] ||
        blocks_seen_[static_cast<std::size_t>(link)]) {
      sound = false;
      break;
    }
    free[static_cast<std::size_t>(link)] = true;
    TBlock* block = blobs->GetBlock(nullptr, link);
    link = block->Next();
    blobs->ReleaseBuffer(block);
  }
  if (!sound) {
    // The old list is forgotten entirely, so every unused block is freed again below.
    std::fill(free.begin(), free.end(), false);
    blobs->SetFirstFreeBlock(0);
  }
  // From the last block down, so that the lowest ends up first in line.
  for (std::size_t b = count; b >= 1; --b) {
    // Blocks that are already on a sound free list are skipped, so none is added twice.
    if (blocks_seen_[b] || free[b]) continue;
    TBlock* block = blobs->GetBlock(nullptr, static_cast<std::int32_t>(b));
    blobs->FreeBlock(block);
    blobs->ReleaseBuffer(block);
  }
}

}  // namespace

bool VerifyTable(TDataDirectory& directory, const std::string& table, const TMaintenanceCallbacks& callbacks) {
  return TChecker(directory, table, false, false, callbacks).Run();
}

bool RepairTable(TDataDirectory& directory, const std::string& table, bool force_index_rebuild,
                 const TMaintenanceCallbacks& callbacks) {
  return TChecker(directory, table, true, force_index_rebuild, callbacks).Run();
}

void UpgradeTable(TDataDirectory& directory, const std::string& table, const TMaintenanceCallbacks& callbacks) {
  CheckMaintenanceAllowed(directory);
  auto log = [&](const std::string& line) {
    if (callbacks.Log) callbacks.Log(line.substr(0, 255));
  };
  // Read from the byte at offset 8 of the data file, or from the opened table when there is no
  // such file on disk.
  std::uint8_t version = 0;
  {
    // Only the version byte is read: a table of another version does not
    // open as a table of this one.
    TDataEngine& engine = directory.Session().Engine();
    std::string file = directory.FileName(table, engine.TableDataExtension);
    if (directory.IsMemory() || !engine.FileExists(file, false)) {
      // Memory tables are always made by this engine.
      TDataCursor cursor(directory);
      cursor.Open(table, {.Exclusive = true, .ReadOnly = true, .CheckHeaders = false});
      version = cursor.Table().DataFile().Version();
      cursor.Close();
    } else {
      platform::OsFile data;
      bool read_only = false, on_disk = false;
      if (int rc = data.Open(file, {.read_only = true, .exclusive = true}, read_only, on_disk); rc < 0) {
        RaiseError(static_cast<std::uint16_t>(-rc), {.DatabaseName = directory.Directory(), .TableName = table});
      }
      // A data file shorter than nine bytes counts as a corrupt header.
      if (data.ReadAt(8, &version, 1) != 1) RaiseTableError(KORALT_HEADERCORRUPT, table);
    }
  }
  if (version == TDataEngine::kCurrentTableVersion) {
    log(table + " is already at the highest " + "table version of " + "4.00" + ", upgrade aborted");
    return;
  }
  if (version > TDataEngine::kCurrentTableVersion) {
    log(table + " is already at a higher " + "table version then the current engine version" + ", upgrade aborted");
    return;
  }
  // Any version older than the engine's current one raises KORALT_OLDVERSION.
  RaiseTableError(KORALT_OLDVERSION, table);
}

}  // namespace koralt
