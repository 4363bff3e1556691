#include "storage/files/buffered_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/files/table_journal.h"

namespace koralt {
namespace {

constexpr std::size_t kScratchStep = 4096;
constexpr std::size_t kWriteRunBytes = 1 << 20;
// Dirty units at most this many bytes apart go out with one write, the
// bytes between them rewritten as the file holds them: a commit that
// changed every tenth record writes a few runs rather than each record on
// its own. The journal saves the runs whole, so it covers every byte the
// write touches.
constexpr std::uint64_t kJoinGapBytes = 4096;
constexpr std::uint64_t kJoinedRunBytes = std::uint64_t{64} << 10;

// Whether the dirty unit `next` joins the run [first, prior] of a file
// whose units are `unit_size` bytes.
bool JoinsRun(std::uint32_t first, std::uint32_t prior, std::uint32_t next, std::uint64_t unit_size) {
  return static_cast<std::uint64_t>(next - prior - 1) * unit_size <= kJoinGapBytes &&
         static_cast<std::uint64_t>(next - first + 1) * unit_size <= kJoinedRunBytes;
}
// Buffers a new unit looks at from the cold end for one to replace before
// the dirty ones are written out.
constexpr std::size_t kReplaceWalk = 32;

void GrowScratch(std::vector<std::uint8_t>& scratch, std::size_t size) {
  if (scratch.size() < size) scratch.resize((size + kScratchStep - 1) / kScratchStep * kScratchStep);
}

// Unpins the units a read placed in the cache, however the read ends.
struct TUnpinPlaced {
  std::vector<TBuffer*>& placed;
  ~TUnpinPlaced() {
    for (TBuffer* b : placed) --b->PinCount;
    placed.clear();
  }
};

}  // namespace

TBufferedFile::TBufferedFile(TDataEngine& engine, bool in_memory, std::string file_name,
                             std::string table_name, TCacheOwner* owner)
    : TEngineFile(engine, in_memory, std::move(file_name), std::move(table_name)), owner_(owner) {}

TBufferedFile::~TBufferedFile() {
  // Buffers refer back to this file; let them go before the base class does.
  for (TBuffer* b = head_; b != nullptr;) {
    TBuffer* next = b->NextUsed;
    delete b;
    b = next;
  }
  head_ = tail_ = nullptr;
  units_.Clear(true);
  detached_.clear();
  pool_.reset();
}

void TBufferedFile::Close() {
  if (pool_) DropBuffers();  // the owner has flushed what it meant to keep
  TEngineFile::Close();
}

void TBufferedFile::CheckLimits(std::uint32_t number) const {
  const TEngineLimits& limits = Engine().Limits();
  std::uint64_t max_size = limits.MaxDataFileSize != 0 ? limits.MaxDataFileSize : 4'000'000'000ULL;
  if (UnitPosition(number) + UnitSize() > max_size) RaiseTableError(KORALT_TABLEFULL, TableName());
}

std::uint32_t TBufferedFile::ReadAheadCount(TCacheCursor*, std::uint32_t, ReadDirection) { return 1; }

void TBufferedFile::ResetStatistics() {
  statistics_ = {};
  capacity_ = std::max<std::size_t>(MaxBuffers(), units_.Count());
}

TBufferedFile::THeaderImage TBufferedFile::ReadHeaderImage(const TTableSchema* cipher, std::size_t mark_offset) {
  THeaderImage image{};
  Read(0, image.data(), kHeaderImageSize, false);
  if (cipher != nullptr) cipher->Decipher(image);
  image[mark_offset] = 0;
  return image;
}

std::int32_t TBufferedFile::ReadChangeCounter(const TTableSchema* cipher) {
  constexpr std::size_t kFirstBlock = 8;
  std::uint8_t block[kFirstBlock];
  Read(0, block, sizeof block, false);
  if (cipher != nullptr) cipher->Decipher(block);
  return le::I32(block);
}

void TBufferedFile::MarkHeaderImageChanged(THeaderImage& image, std::size_t mark_offset) {
  le::PutI32(image.data(), le::I32(image.data()) + 1);
  image[mark_offset] = 1;
}

bool TBufferedFile::WriteHeaderImage(THeaderImage& image, std::size_t mark_offset, bool force,
                                     const TTableSchema* cipher) {
  if (!force && image[mark_offset] == 0) return false;
  le::PutI32(image.data(), le::I32(image.data()) + 1);
  THeaderImage stored = image;
  if (cipher != nullptr) cipher->Encipher(stored);
  Write(0, stored.data(), kHeaderImageSize);
  if (owner_ != nullptr) owner_->MarkChanged();
  image[mark_offset] = 0;
  return true;
}

TBuffer* TBufferedFile::Find(std::uint32_t number) const {
  // A unit past the highest one cached needs no probe: appending records
  // asks this for every new unit, and a probe of a large table would miss
  // the processor's cache each time.
  if (number > highest_) return nullptr;
  return units_.Find(number);
}

void TBufferedFile::Place(TBuffer* buffer) {
  const std::uint32_t number = buffer->Number;
  // A unit has one buffer: one still entered under the number leaves (kept
  // alive for its holder while pinned).
  if (TBuffer* old = units_.Exchange(number, buffer); old != nullptr && old != buffer) {
    Unlink(old);
    std::unique_ptr<TBuffer> owned(old);
    if (old->PinCount > 0) {
      detached_.push_back(std::move(owned));
    } else if (pool_) {
      pool_->Give(std::move(owned));
    }
  }
  highest_ = std::max(highest_, number);
}

std::vector<TBuffer*> TBufferedFile::DirtyInOrder() const {
  std::vector<TBuffer*> dirty;
  for (TBuffer* b = head_; b != nullptr; b = b->NextUsed) {
    if (b->Dirty && b->PinCount == 0 && !InReadInProgress(b->Number)) dirty.push_back(b);
  }
  // Units appended one after another stand on the use list newest first.
  if (std::is_sorted(dirty.begin(), dirty.end(), [](const TBuffer* a, const TBuffer* b) { return a->Number > b->Number; })) {
    std::reverse(dirty.begin(), dirty.end());
  } else {
    std::sort(dirty.begin(), dirty.end(), [](const TBuffer* a, const TBuffer* b) { return a->Number < b->Number; });
  }
  return dirty;
}

void TBufferedFile::CachedInRange(std::uint32_t first, std::uint32_t end, std::vector<TBuffer*>& out) const {
  out.clear();
  if (first > highest_ || first >= end || units_.Count() == 0) return;
  const std::uint32_t last = std::min(end - 1, highest_);
  // A run not much longer than the cache is probed unit by unit; a longer
  // one picks its units from the use list.
  if (static_cast<std::size_t>(last - first) < 4 * units_.Count()) {
    for (std::uint32_t unit = first;; ++unit) {
      if (TBuffer* b = units_.Find(unit); b != nullptr) out.push_back(b);
      if (unit == last) break;
    }
    return;
  }
  for (TBuffer* b = head_; b != nullptr; b = b->NextUsed) {
    if (b->Number >= first && b->Number <= last) out.push_back(b);
  }
  std::sort(out.begin(), out.end(), [](const TBuffer* a, const TBuffer* b) { return a->Number < b->Number; });
}

void TBufferedFile::Unlink(TBuffer* buffer) {
  if (buffer->PriorUsed != nullptr) buffer->PriorUsed->NextUsed = buffer->NextUsed;
  if (buffer->NextUsed != nullptr) buffer->NextUsed->PriorUsed = buffer->PriorUsed;
  if (head_ == buffer) head_ = buffer->NextUsed;
  if (tail_ == buffer) tail_ = buffer->PriorUsed;
  buffer->NextUsed = buffer->PriorUsed = nullptr;
}

void TBufferedFile::MoveToHead(TBuffer* buffer) {
  if (head_ == buffer) return;
  Unlink(buffer);
  buffer->NextUsed = head_;
  if (head_ != nullptr) head_->PriorUsed = buffer;
  head_ = buffer;
  if (tail_ == nullptr) tail_ = buffer;
}

std::vector<std::uint32_t> TBufferedFile::RecentlyUsedOrder() const {
  std::vector<std::uint32_t> order;
  for (TBuffer* b = head_; b != nullptr; b = b->NextUsed) order.push_back(b->Number);
  return order;
}

TBuffer* TBufferedFile::FindReplaceable() const {
  for (TBuffer* b = tail_; b != nullptr; b = b->PriorUsed) {
    if (!b->Dirty && b->PinCount == 0) return b;
  }
  return nullptr;
}

TBuffer* TBufferedFile::ObtainFreeBuffer(std::uint32_t number, bool loaded) {
  if (!pool_) pool_ = std::make_unique<TBufferStack>(*this, PoolCapacity());
  if (capacity_ == 0) capacity_ = std::max<std::uint32_t>(MaxBuffers(), 1);
  TBuffer* victim = nullptr;
  if (units_.Count() >= capacity_) {
    // Inside a transaction dirty units may not reach the file before the
    // commit, so the cache grows instead of writing them out.
    bool in_transaction = owner_ != nullptr && owner_->InTransaction();
    // Outside one, dirty units at the cold end are written out together
    // rather than walked past again for every new unit: a cache whose
    // tail filled with them while clean units came and went (a result
    // table read back after its fill) would otherwise cost a walk of the
    // whole list per unit read.
    if (in_transaction) {
      // The dirty units walked past go to the head: they cannot leave
      // before the commit, and left at the cold end they would be walked
      // past again for every unit read after them.
      std::size_t left = units_.Count();
      for (TBuffer* b = tail_; b != nullptr && left != 0; --left) {
        TBuffer* prior = b->PriorUsed;
        if (b->PinCount == 0) {
          if (!b->Dirty) {
            victim = b;
            break;
          }
          MoveToHead(b);
        }
        b = prior;
      }
    } else {
      std::size_t walked = 0;
      for (TBuffer* b = tail_; b != nullptr && walked < kReplaceWalk; b = b->PriorUsed, ++walked) {
        if (!b->Dirty && b->PinCount == 0) {
          victim = b;
          break;
        }
      }
    }
    if (victim == nullptr && !in_transaction) {
      FlushBuffers();
      victim = FindReplaceable();
    }
    // Growing fourfold keeps a transaction's many dirty units from being
    // walked again after every few new ones: each walk passes over every
    // unit, so all of them together pass over about a third of the units
    // in the end (doubling would pass over all of them once more). The
    // capacity is a limit, not memory.
    if (victim == nullptr) capacity_ += std::max<std::size_t>(ListGrowth(), in_transaction ? 3 * capacity_ : 0);
  }
  if (victim != nullptr) {
    units_.Erase(victim->Number);
    victim->SetNumber(number);
    // A unit about to be loaded from the file gets every byte from there.
    if (!loaded) victim->Clear();
    Place(victim);
    MoveToHead(victim);
    return victim;
  }
  std::unique_ptr<TBuffer> buffer = pool_->Take(!loaded);
  buffer->SetNumber(number);
  TBuffer* b = buffer.get();
  // Linked first: the use list owns it from here on.
  MoveToHead(buffer.release());
  Place(b);
  return b;
}

TBuffer* TBufferedFile::GetBuffer(TCacheCursor* cursor, std::uint32_t number, bool allow_read_ahead,
                                  ReadDirection direction) {
  if (number == 0) RaiseCorruption();
  std::uint32_t count = UnitCount();
  if (number == count + 1) {
    CheckLimits(number);
    TBuffer* b = ObtainFreeBuffer(number);
    ++b->PinCount;
    ++statistics_.Hits;
    CountNewUnit();
    return b;
  }
  // A unit beyond the end can only come from a damaged reference.
  if (number > count) RaiseCorruption();

  // The few most recently used buffers first, then the index.
  TBuffer* hit = nullptr;
  std::uint32_t probed = 0;
  const std::uint32_t depth = ProbeDepth();
  for (TBuffer* b = head_; b != nullptr && probed < depth && hit == nullptr; b = b->NextUsed, ++probed) {
    if (b->Number == number) hit = b;
  }
  if (hit == nullptr) hit = Find(number);
  if (hit != nullptr) {
    MoveToHead(hit);
    ++hit->PinCount;
    ++statistics_.Hits;
    return hit;
  }

  bool strict = owner_ != nullptr && owner_->StrictChangeDetection();
  if (!strict && owner_ != nullptr && owner_->PrepareRead(cursor)) return nullptr;
  std::uint32_t units = 1;
  if (allow_read_ahead) {
    std::uint32_t room = direction == ReadDirection::Forward ? count - number + 1 : number;
    units = std::clamp<std::uint32_t>(ReadAheadCount(cursor, number, direction), 1, room);
  }
  TBuffer* b = ReadUnits(cursor, number, units, direction);
  if (b == nullptr || b->Number != number) RaiseCorruption();
  ++b->PinCount;
  return b;
}

TBuffer* TBufferedFile::ReadUnits(TCacheCursor*, std::uint32_t number, std::uint32_t count,
                                  ReadDirection direction) {
  std::uint32_t first = direction == ReadDirection::Forward ? number : number - count + 1;
  std::uint64_t unit_size = UnitSize();
  std::uint64_t length = unit_size * count;

  struct ReadInProgress {
    TBufferedFile& file;
    ReadInProgress(TBufferedFile& f, std::uint32_t first, std::uint32_t count) : file(f) {
      file.read_first_ = first;
      file.read_count_ = count;
    }
    ~ReadInProgress() { file.read_count_ = 0; }
  } in_progress(*this, first, count);

  // Read-ahead may reach units that so far live only in the cache (records
  // appended inside a transaction): those are simply not loaded. The unit
  // asked for must be among those read; GetBuffer checks that.
  bool allow_short = count > 1 || (owner_ != nullptr && (owner_->OpenedExclusive() || owner_->InTransaction()) &&
                                   owner_->Changed());
  // A single unit of a file that decodes unit by unit (a point lookup's
  // page or record) needs no scratch copy.
  if (count == 1 && !DecodesUnitsInBulk() && Find(number) == nullptr) {
    bool done = false;
    TBuffer* b = ReadUnitInPlace(number, allow_short, done);
    if (done) return b;
  }
  GrowScratch(read_scratch_, length);
  std::uint64_t got = Read(UnitPosition(first), read_scratch_.data(), length, allow_short);
  ++statistics_.ReadCalls;
  statistics_.BytesRead += got;
  std::uint32_t available = static_cast<std::uint32_t>(got / unit_size);

  // Units placed during this read stay pinned until it ends so that making
  // room for a later one never evicts an earlier one, least of all the one
  // the caller asked for. The list is the file's own, so that a read
  // allocates nothing for it; a read inside another keeps its own.
  std::vector<TBuffer*> own;
  std::vector<TBuffer*>& placed = placed_.empty() ? placed_ : own;
  TUnpinPlaced unpin{placed};

  // A file that decodes whole runs (deciphering neighbouring records side
  // by side) does so once; its buffers then take the decoded bytes.
  const bool bulk = DecodesUnitsInBulk();
  if (bulk) DecodeUnits(first, available, read_scratch_.data());
  auto load = [bulk](TBuffer& b, const std::uint8_t* bytes) {
    if (bulk) {
      b.LoadDecoded(bytes);
    } else {
      b.Load(bytes);
    }
  };
  TBuffer* wanted = nullptr;
  for (std::uint32_t i = 0; i < available; ++i) {
    std::uint32_t unit = first + i;
    const std::uint8_t* raw = read_scratch_.data() + i * unit_size;
    TBuffer* b = Find(unit);
    if (b != nullptr) {
      if (b->PinCount == 0 && !b->Dirty) load(*b, raw);
    } else {
      b = ObtainFreeBuffer(unit, true);
      load(*b, raw);
      ++statistics_.PhysicalReads;
    }
    ++b->PinCount;
    placed.push_back(b);
    if (unit == number) wanted = b;
  }
  if (wanted != nullptr) MoveToHead(wanted);
  return wanted;
}

TBuffer* TBufferedFile::ReadUnitInPlace(std::uint32_t number, bool allow_short, bool& done) {
  const std::uint64_t unit_size = UnitSize();
  TBuffer* b = ObtainFreeBuffer(number, true);
  if (b->Size() != unit_size) {
    Evict(b);
    return nullptr;
  }
  done = true;
  std::uint64_t got = 0;
  try {
    got = Read(UnitPosition(number), b->Data(), unit_size, allow_short);
    ++statistics_.ReadCalls;
    statistics_.BytesRead += got;
    if (got < unit_size) {
      Evict(b);
      return nullptr;
    }
    // Load takes the bytes where they already lie (deciphering in place).
    b->Load(b->Data());
  } catch (...) {
    Evict(b);
    throw;
  }
  ++statistics_.PhysicalReads;
  return b;
}

void TBufferedFile::Evict(TBuffer* buffer) {
  units_.Erase(buffer->Number);
  Unlink(buffer);
  std::unique_ptr<TBuffer> owned(buffer);
  buffer->Clear();
  if (pool_) pool_->Give(std::move(owned));
}

void TBufferedFile::DecodeUnits(std::uint32_t first, std::uint32_t count, std::uint8_t* bytes) {
  // Through a spare buffer, so that any kind of unit decodes as its Load does.
  if (!pool_) pool_ = std::make_unique<TBufferStack>(*this, PoolCapacity());
  std::unique_ptr<TBuffer> spare = pool_->Take(false);
  const std::size_t unit_size = UnitSize();
  for (std::uint32_t i = 0; i < count; ++i) {
    spare->SetNumber(first + i);
    spare->Load(bytes + i * unit_size);
    std::memcpy(bytes + i * unit_size, spare->Data(), std::min(unit_size, spare->Size()));
  }
  pool_->Give(std::move(spare));
}

bool TBufferedFile::ReadUnitRun(TCacheCursor* cursor, std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
  if (count == 0) return true;
  const std::uint32_t units = UnitCount();
  if (first == 0 || first > units || count > units - first + 1) RaiseCorruption();
  const std::size_t unit_size = UnitSize();
  const std::uint32_t end = first + count;
  auto copy_cached = [&](const TBuffer& b) {
    std::uint8_t* to = out + static_cast<std::size_t>(b.Number - first) * unit_size;
    const std::size_t n = std::min(unit_size, b.Size());
    std::memcpy(to, b.Data(), n);
    if (n < unit_size) std::memset(to + n, 0, unit_size - n);
  };
  std::vector<TBuffer*>& cached_units = run_units_;
  CachedInRange(first, end, cached_units);
  if (cached_units.size() == count) {
    // Every unit is a cache hit: no read and so no question to the owner.
    for (const TBuffer* b : cached_units) copy_cached(*b);
    statistics_.Hits += count;
    return true;
  }
  bool strict = owner_ != nullptr && owner_->StrictChangeDetection();
  if (!strict && owner_ != nullptr && owner_->PrepareRead(cursor)) return false;
  // Making the table current may have dropped what the cache held.
  CachedInRange(first, end, cached_units);
  const std::size_t cached = cached_units.size();

  const std::uint64_t length = static_cast<std::uint64_t>(unit_size) * count;
  // Units the cache holds may not have reached the file yet (records
  // appended inside a transaction); the check below makes sure every unit
  // the file does not have comes from the cache.
  bool allow_short = cached != 0 || (owner_ != nullptr && (owner_->OpenedExclusive() || owner_->InTransaction()) &&
                                     owner_->Changed());
  std::uint64_t got = Read(UnitPosition(first), out, length, allow_short);
  ++statistics_.ReadCalls;
  statistics_.BytesRead += got;
  const std::uint32_t available = static_cast<std::uint32_t>(got / unit_size);
  // A unit the file does not have (yet) must come from the cache.
  std::uint32_t expected = first;
  for (const TBuffer* b : cached_units) {
    const std::uint32_t number = b->Number;
    if (number > expected && number - 1 - first >= available) RaiseCorruption();
    expected = number + 1;
  }
  if (end - first > available && expected < end) RaiseCorruption();
  // As a read into the cache does: a clean, unpinned cached unit takes the
  // file's bytes; a dirty or pinned one keeps its own.
  const bool bulk = DecodesUnitsInBulk();
  if (bulk) DecodeUnits(first, std::min(available, count), out);
  for (TBuffer* unit : cached_units) {
    TBuffer& b = *unit;
    if (b.Number - first >= available || b.PinCount != 0 || b.Dirty) continue;
    const std::uint8_t* bytes = out + static_cast<std::size_t>(b.Number - first) * unit_size;
    if (bulk) {
      b.LoadDecoded(bytes);
    } else {
      b.Load(bytes);
    }
  }
  if (!bulk) DecodeUnits(first, std::min(available, count), out);
  for (const TBuffer* b : cached_units) copy_cached(*b);
  statistics_.Hits += cached;
  return true;
}

bool TBufferedFile::LoadUnits(TCacheCursor* cursor, const std::uint32_t* units, std::size_t count) {
  // Units at most this far apart share a read, up to a window this long.
  constexpr std::uint64_t kLoadGapBytes = 4096;
  constexpr std::uint64_t kLoadWindowBytes = std::uint64_t{64} << 10;
  const std::uint32_t unit_count = UnitCount();
  const std::uint64_t unit_size = UnitSize();
  if (unit_size == 0) return true;
  if (capacity_ == 0) capacity_ = std::max<std::uint32_t>(MaxBuffers(), 1);
  std::vector<std::uint32_t> wanted;
  const std::size_t room = std::max<std::size_t>(1, capacity_ / 2);
  for (std::size_t i = 0; i < count && wanted.size() < room; ++i) {
    const std::uint32_t unit = units[i];
    if (unit == 0 || unit > unit_count || (!wanted.empty() && unit <= wanted.back()) || Find(unit) != nullptr) continue;
    wanted.push_back(unit);
  }
  if (wanted.empty()) return true;
  bool strict = owner_ != nullptr && owner_->StrictChangeDetection();
  if (!strict && owner_ != nullptr && owner_->PrepareRead(cursor)) return false;
  const bool bulk = DecodesUnitsInBulk();
  // Units placed stay pinned until the end, so that making room for a later
  // one never evicts an earlier one.
  std::vector<TBuffer*> placed;
  TUnpinPlaced unpin{placed};
  struct ReadInProgress {
    TBufferedFile& file;
    ~ReadInProgress() { file.read_count_ = 0; }
  } in_progress{*this};
  for (std::size_t i = 0; i < wanted.size();) {
    const std::uint32_t first = wanted[i];
    std::size_t j = i + 1;
    while (j < wanted.size() && static_cast<std::uint64_t>(wanted[j] - wanted[j - 1] - 1) * unit_size <= kLoadGapBytes &&
           static_cast<std::uint64_t>(wanted[j] - first + 1) * unit_size <= kLoadWindowBytes) {
      ++j;
    }
    const std::uint32_t span = wanted[j - 1] - first + 1;
    read_first_ = first;
    read_count_ = span;
    GrowScratch(read_scratch_, span * unit_size);
    const std::uint64_t got = Read(UnitPosition(first), read_scratch_.data(), span * unit_size, true);
    ++statistics_.ReadCalls;
    statistics_.BytesRead += got;
    const std::uint64_t available = got / unit_size;
    for (std::size_t k = i; k < j; ++k) {
      const std::uint32_t unit = wanted[k];
      if (unit - first >= available || Find(unit) != nullptr) continue;
      std::uint8_t* raw = read_scratch_.data() + (unit - first) * unit_size;
      TBuffer* b = ObtainFreeBuffer(unit, true);
      if (bulk) {
        DecodeUnits(unit, 1, raw);
        b->LoadDecoded(raw);
      } else {
        b->Load(raw);
      }
      ++statistics_.PhysicalReads;
      ++b->PinCount;
      placed.push_back(b);
    }
    i = j;
  }
  return true;
}

void TBufferedFile::ReleaseBuffer(TBuffer* buffer) {
  if (buffer == nullptr || buffer->PinCount == 0) return;
  if (--buffer->PinCount > 0 || detached_.empty()) return;
  // The last holder of a buffer dropped while it was pinned lets it go.
  auto it = std::find_if(detached_.begin(), detached_.end(),
                         [&](const std::unique_ptr<TBuffer>& b) { return b.get() == buffer; });
  if (it == detached_.end()) return;
  std::unique_ptr<TBuffer> owned = std::move(*it);
  detached_.erase(it);
  if (pool_) pool_->Give(std::move(owned));
}

bool TBufferedFile::FlushBuffers() {
  const std::vector<TBuffer*> dirty = DirtyInOrder();
  if (dirty.empty()) return false;
  std::size_t unit_size = UnitSize();
  // Long runs (a transaction's appended records) go out in pieces, so the
  // scratch stays small and is reused rather than grown to the whole run.
  const std::size_t max_run = std::max<std::size_t>(1, kWriteRunBytes / std::max<std::size_t>(unit_size, 1));
  // Only where the journal saves what a write covers (see JournalDirtyUnits).
  TTableJournal* journal = Journal();
  const bool join = journal != nullptr && unit_size != 0;
  // Without flushing the journal guards against a writer that dies, never
  // against a power loss: the bytes between the dirty units of a joined run
  // are written back as the file holds them, which no death of the writer
  // can make differ, so only the dirty units themselves are saved. With
  // flushing the whole run is saved, so that a write torn by a power loss
  // is put right wherever it tore.
  const bool save_dirty_only = join && !journal->Durable();
  // What the journal read of this file serves this flush only: each run
  // goes out once, and after them the file has moved on.
  struct TForgetReads {
    TTableJournal* journal;
    int kind;
    ~TForgetReads() {
      if (journal != nullptr) journal->ForgetReadBytes(kind);
    }
  } forget_reads{journal, JournalKind()};
  for (std::size_t start = 0; start < dirty.size();) {
    const std::uint32_t first = dirty[start]->Number;
    std::size_t end = start + 1;
    while (end < dirty.size() && end - start < max_run && dirty[end]->Number == dirty[end - 1]->Number + 1) ++end;
    std::size_t units = end - start;
    if (join && end < dirty.size() && JoinsRun(first, dirty[end - 1]->Number, dirty[end]->Number, unit_size)) {
      std::size_t joined = end;
      while (joined < dirty.size() && JoinsRun(first, dirty[joined - 1]->Number, dirty[joined]->Number, unit_size)) {
        ++joined;
      }
      const std::size_t span = dirty[joined - 1]->Number - first + 1;
      GrowScratch(write_scratch_, span * unit_size);
      // The bytes between come from the file (as saving the dirty units
      // read them, when it did); where it does not have them all (units
      // appended in the cache) the plain run goes out instead.
      const std::uint64_t span_bytes = span * unit_size;
      if (journal->CopyReadBytes(JournalKind(), UnitPosition(first), span_bytes, write_scratch_.data()) ||
          Read(UnitPosition(first), write_scratch_.data(), span_bytes, true) == span_bytes) {
        end = joined;
        units = span;
      }
    }
    const std::size_t run = end - start;
    GrowScratch(write_scratch_, units * unit_size);
    for (std::size_t i = start; i < end; ++i) dirty[i]->Store(write_scratch_.data() + (dirty[i]->Number - first) * unit_size);
    try {
      if (save_dirty_only && units != run) {
        for (std::size_t i = start; i < end;) {
          std::size_t k = i + 1;
          while (k < end && dirty[k]->Number == dirty[k - 1]->Number + 1) ++k;
          try {
            journal->BeforeWrite(JournalKind(), UnitPosition(dirty[i]->Number), (k - i) * unit_size);
          } catch (...) {
            journal->MarkFailed();
            throw;
          }
          i = k;
        }
        WriteSaved(UnitPosition(first), write_scratch_.data(), units * unit_size);
      } else {
        Write(UnitPosition(first), write_scratch_.data(), units * unit_size);
      }
    } catch (...) {
      // Units that did not reach the file stay dirty, so that a later write
      // (a retried commit) still has them.
      for (std::size_t i = 0; i < run; ++i) dirty[start + i]->Dirty = true;
      throw;
    }
    ++statistics_.WriteRuns;
    start = end;
  }
  if (owner_ != nullptr) owner_->MarkChanged();
  return true;
}

void TBufferedFile::JournalDirtyUnits(bool header, std::uint64_t header_size) {
  TTableJournal* journal = Journal();
  if (journal == nullptr) return;
  if (!journal->Durable()) {
    if (header) journal->Protect(JournalKind(), 0, header_size);
    // Units appended in this epoch are not saved: after a large transaction
    // they are most of the cache, and the walk ends where they begin (a run
    // reaching past the epoch's end is saved only up to it anyway).
    const std::uint64_t epoch_size = journal->EpochSize(JournalKind());
    // Only the dirty units themselves need saving (see FlushBuffers): each
    // run of consecutive ones is a range.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::uint32_t run_first = 0;
    std::uint32_t run_count = 0;
    auto close_run = [&] {
      if (run_count != 0) runs.emplace_back(UnitPosition(run_first), std::uint64_t{run_count} * UnitSize());
    };
    for (const TBuffer* b : DirtyInOrder()) {
      const std::uint32_t number = b->Number;
      if (UnitPosition(number) >= epoch_size) break;
      if (run_count != 0 && number == run_first + run_count) {
        ++run_count;
        continue;
      }
      close_run();
      run_first = number;
      run_count = 1;
    }
    close_run();
    journal->ProtectRanges(JournalKind(), runs);
    return;
  }

  const int kind = JournalKind();
  if (header) journal->Protect(kind, 0, header_size);
  const std::uint64_t unit_size = UnitSize();
  // Units appended in this epoch are not saved: after a large transaction
  // they are most of the cache, and the walk ends where they begin.
  const std::uint64_t epoch_size = journal->EpochSize(kind);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  for (const TBuffer* b : DirtyInOrder()) {
    const std::uint32_t number = b->Number;
    if (UnitPosition(number) >= epoch_size) {
      // The run it joins is saved up to the epoch's end, as it would be
      // had the walk gone on.
      if (count != 0 && (number == first + count || JoinsRun(first, first + count - 1, number, unit_size))) {
        count = number - first + 1;
      }
      break;
    }
    // Runs FlushBuffers writes as one are saved as one, the units between
    // included.
    if (count != 0 && (number == first + count || JoinsRun(first, first + count - 1, number, unit_size))) {
      count = number - first + 1;
      continue;
    }
    if (count != 0) ranges.emplace_back(UnitPosition(first), count * unit_size);
    first = number;
    count = 1;
  }
  if (count != 0) ranges.emplace_back(UnitPosition(first), count * unit_size);
  journal->ProtectRanges(kind, ranges);
}

// A buffer that is pinned (a page a walk still holds when it finds the
// table changed) leaves the cache but stays alive until its holder
// releases it, so the holder never touches freed memory.
void TBufferedFile::DropBuffers() {
  // The index keeps its memory for the units read next, unless the cache
  // had grown past its size (a transaction's many new units): that memory
  // goes back. A small result emptied and refilled for every execution of
  // a statement then allocates nothing for its few units.
  const bool grown = units_.Count() > std::max<std::size_t>(MaxBuffers(), 1);
  TBuffer* b = head_;
  head_ = tail_ = nullptr;
  units_.Clear(grown);
  highest_ = 0;
  while (b != nullptr) {
    std::unique_ptr<TBuffer> owned(b);
    b = b->NextUsed;
    owned->NextUsed = owned->PriorUsed = nullptr;
    if (owned->PinCount > 0) {
      detached_.push_back(std::move(owned));
    } else if (pool_) {
      pool_->Give(std::move(owned));
    }
  }
}

void TBufferedFile::TrimBuffers() {
  const std::size_t maximum = MaxBuffers();
  if (units_.Count() > maximum) {
    // The least recently used clean, unpinned units go: unlinked from the
    // use list first, then taken out of the index.
    const std::size_t excess = units_.Count() - maximum;
    std::vector<TBuffer*> victims;
    auto choose = [&](std::size_t wanted) {
      std::size_t chosen = 0;
      for (TBuffer* b = tail_; b != nullptr && chosen < wanted;) {
        TBuffer* prior = b->PriorUsed;
        if (!b->Dirty && b->PinCount == 0) {
          Unlink(b);
          victims.push_back(b);
          ++chosen;
        }
        b = prior;
      }
      return chosen;
    };
    auto sweep = [&] {
      if (victims.size() * 16 < units_.Count()) {
        for (TBuffer* b : victims) {
          units_.Erase(b->Number);
          pool_->Give(std::unique_ptr<TBuffer>(b));
        }
        victims.clear();
        return;
      }
      // Most units go (after a large transaction): the index is made anew
      // from the few that stay on the use list, at their size.
      for (TBuffer* b : victims) pool_->Give(std::unique_ptr<TBuffer>(b));
      victims.clear();
      units_.Clear(true);
      highest_ = 0;
      for (TBuffer* b = head_; b != nullptr; b = b->NextUsed) {
        units_.Set(b->Number, b);
        highest_ = std::max(highest_, b->Number);
      }
    };
    std::size_t chosen = choose(excess);
    if (chosen < excess) {
      // Dirty units stand in the way: written, they can go too.
      try {
        if (FlushBuffers()) chosen += choose(excess - chosen);
      } catch (...) {
        sweep();
        capacity_ = std::max(units_.Count(), maximum);
        throw;
      }
    }
    if (chosen != 0) sweep();
  }
  capacity_ = std::max(units_.Count(), maximum);
}

}  // namespace koralt
