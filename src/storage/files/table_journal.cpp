#include "storage/files/table_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "storage/errors.h"
#include "storage/files/buffered_file.h"
#include "storage/files/engine_file.h"

namespace koralt {
namespace {

// Header: magic, salt, three sizes, table name, transaction journal name,
// CRC-32 of all before it. A size of kNoFile marks a table without BLOB file.
constexpr char kMagic[8] = {'K', 'R', 'L', 'T', 'J', 'R', 'N', '1'};
constexpr char kTransMagic[8] = {'K', 'R', 'L', 'T', 'T', 'R', 'N', '1'};
constexpr std::uint64_t kNoFile = ~std::uint64_t{0};
constexpr std::size_t kFixedHeader = 8 + 4 + 3 * 8;
constexpr std::size_t kMinHeader = kFixedHeader + 1 + 1 + 4;
// Record: salt, kind, offset, length, bytes, CRC-32.
constexpr std::size_t kRecordHead = 4 + 1 + 8 + 4;
constexpr std::size_t kRecordOverhead = kRecordHead + 4;
// No single record is larger than a run of units the cache writes at once;
// anything bigger is damage.
constexpr std::uint64_t kMaxRecord = std::uint64_t{1} << 30;
// Records waiting in memory beyond this size are written out at once.
constexpr std::size_t kPendingLimit = std::size_t{8} << 20;
// Table files begin with a 512-byte header; an older size below it is damage.
constexpr std::uint64_t kMinTableFile = 512;


std::uint32_t Crc(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc = 0) {
  return JournalChecksum(bytes, count, crc);
}

std::uint32_t NewSalt() {
  static std::mt19937 random{std::random_device{}()};
  std::uint32_t salt = 0;
  while (salt == 0) salt = static_cast<std::uint32_t>(random());
  return salt;
}

void PutU64(std::uint8_t* at, std::uint64_t value) {
  le::PutU32(at, static_cast<std::uint32_t>(value));
  le::PutU32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint64_t U64(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(le::U32(at)) | (static_cast<std::uint64_t>(le::U32(at + 4)) << 32);
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

[[noreturn]] void Damaged(const std::string& table) { RaiseTableError(KORALT_HEADERCORRUPT, table); }

struct TParsedHeader {
  std::uint32_t Salt = 0;
  std::array<std::uint64_t, 3> Sizes{};
  std::string Table;
  std::string Trans;
  std::size_t Length = 0;
};

// A spent journal (its epoch committed, the file kept for the next one)
// has zeros where the magic was.
bool IsSpentMagic(const std::uint8_t* start) {
  static constexpr std::uint8_t kZeros[sizeof kMagic] = {};
  return std::memcmp(start, kZeros, sizeof kZeros) == 0;
}

enum class HeaderState { Incomplete, Foreign, Spent, Sound };

HeaderState ParseHeader(platform::OsFile& file, std::uint64_t size, TParsedHeader& header) {
  if (size < kMinHeader) return HeaderState::Incomplete;
  std::uint8_t fixed[kFixedHeader + 1];
  if (file.ReadAt(0, fixed, sizeof fixed) != static_cast<std::int64_t>(sizeof fixed)) {
    return HeaderState::Incomplete;
  }
  if (IsSpentMagic(fixed)) return HeaderState::Spent;
  if (std::memcmp(fixed, kMagic, sizeof kMagic) != 0) return HeaderState::Foreign;
  const std::size_t name_length = fixed[kFixedHeader];
  if (size < kFixedHeader + 1 + name_length + 1) return HeaderState::Incomplete;
  std::vector<std::uint8_t> bytes(kFixedHeader + 1 + name_length + 1);
  if (file.ReadAt(0, bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size())) {
    return HeaderState::Incomplete;
  }
  const std::size_t trans_length = bytes.back();
  const std::size_t length = bytes.size() + trans_length + 4;
  if (size < length) return HeaderState::Incomplete;
  bytes.resize(length);
  if (file.ReadAt(0, bytes.data(), length) != static_cast<std::int64_t>(length)) return HeaderState::Incomplete;
  if (Crc(bytes.data(), length - 4) != le::U32(bytes.data() + length - 4)) return HeaderState::Foreign;
  header.Salt = le::U32(bytes.data() + 8);
  for (std::size_t k = 0; k < 3; ++k) header.Sizes[k] = U64(bytes.data() + 12 + 8 * k);
  header.Table.assign(reinterpret_cast<const char*>(bytes.data() + kFixedHeader + 1), name_length);
  header.Trans.assign(reinterpret_cast<const char*>(bytes.data() + kFixedHeader + 2 + name_length), trans_length);
  header.Length = length;
  return HeaderState::Sound;
}

struct TRecordPlace {
  int Kind = 0;
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
  std::uint64_t At = 0;  // of the bytes in the journal
};

// The intact records after the header, in order. `valid` checks a record
// whose checksum is right; a record it rejects is damage.
template <typename Valid>
std::vector<TRecordPlace> ScanRecords(platform::OsFile& file, std::uint64_t size, const TParsedHeader& header,
                                      Valid&& valid, const std::string& table) {
  std::vector<TRecordPlace> records;
  std::vector<std::uint8_t> bytes;
  std::uint64_t at = header.Length;
  while (size - at >= kRecordOverhead) {
    std::uint8_t head[kRecordHead];
    if (file.ReadAt(at, head, sizeof head) != static_cast<std::int64_t>(sizeof head)) break;
    if (le::U32(head) != header.Salt) break;
    const std::uint64_t length = le::U32(head + 13);
    if (length > size - at - kRecordOverhead || length > kMaxRecord) break;
    bytes.resize(static_cast<std::size_t>(length) + 4);
    if (file.ReadAt(at + kRecordHead, bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size())) break;
    std::uint32_t crc = Crc(head, sizeof head);
    crc = Crc(bytes.data(), static_cast<std::size_t>(length), crc);
    if (crc != le::U32(bytes.data() + length)) break;
    TRecordPlace place{head[4], U64(head + 5), length, at + kRecordHead};
    if (!valid(place)) Damaged(table);
    records.push_back(place);
    at += kRecordOverhead + length;
  }
  return records;
}

// Applies the journal open in `file` to `files`; the journal is left as it is.
TJournalRecovery ApplyJournal(platform::OsFile& file, const std::string& path, const std::string& table,
                              const std::array<TEngineFile*, 3>& files) {
  const std::int64_t signed_size = file.Size();
  if (signed_size < 0) RaiseTableError(KORALT_READERR, table);
  const auto size = static_cast<std::uint64_t>(signed_size);
  TParsedHeader header;
  switch (ParseHeader(file, size, header)) {
    case HeaderState::Incomplete:
    case HeaderState::Spent:
      return TJournalRecovery::Discarded;
    case HeaderState::Foreign:
      Damaged(table);
    case HeaderState::Sound:
      break;
  }
  if (!platform::SameText1256(header.Table, table)) Damaged(table);
  const bool has_blob = header.Sizes[kJournalBlob] != kNoFile;
  if (has_blob && files[kJournalBlob] == nullptr) Damaged(table);
  // No file of the table was ever shorter than its header and descriptors.
  for (std::size_t k = 0; k < 3; ++k) {
    if (k == kJournalBlob && !has_blob) continue;
    const auto* buffered = dynamic_cast<const TBufferedFile*>(files[k]);
    const std::uint64_t least = buffered != nullptr ? buffered->FirstUnitPosition() : kMinTableFile;
    if (header.Sizes[k] < least) Damaged(table);
  }
  if (!header.Trans.empty()) {
    if (header.Trans.find('/') != std::string::npos) Damaged(table);
    // The transaction committed once its journal was deleted.
    if (!platform::PathExists(DirectoryOf(path) + header.Trans)) return TJournalRecovery::Discarded;
  }
  auto valid = [&](const TRecordPlace& r) {
    if (r.Kind < 0 || r.Kind > 2 || (r.Kind == kJournalBlob && !has_blob)) return false;
    const std::uint64_t old_size = header.Sizes[static_cast<std::size_t>(r.Kind)];
    return r.Offset <= old_size && r.Length <= old_size - r.Offset;
  };
  std::vector<TRecordPlace> records = ScanRecords(file, size, header, valid, table);
  std::vector<std::uint8_t> bytes;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    bytes.resize(static_cast<std::size_t>(it->Length));
    if (file.ReadAt(it->At, bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size())) {
      RaiseTableError(KORALT_READERR, table);
    }
    if (!bytes.empty()) files[static_cast<std::size_t>(it->Kind)]->Write(it->Offset, bytes.data(), bytes.size());
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (files[k] == nullptr || (k == kJournalBlob && !has_blob)) continue;
    if (files[k]->PhysicalSize() != header.Sizes[k]) files[k]->Truncate(header.Sizes[k]);
    files[k]->Flush();
  }
  return TJournalRecovery::RolledBack;
}

// Whether the journal at `path` is still waiting for a rollback that
// belongs to the transaction journal `trans`.
bool PendingFor(const std::string& path, const std::string& trans) {
  if (!platform::PathExists(path)) return false;
  platform::OsFile file;
  bool read_only = false, on_disk = false;
  // A journal whose writer still holds it is pending by definition.
  if (file.Open(path, {.read_only = true, .exclusive = false}, read_only, on_disk) < 0) return true;
  TParsedHeader header;
  std::int64_t size = file.Size();
  if (size < 0) return true;
  const HeaderState state = ParseHeader(file, static_cast<std::uint64_t>(size), header);
  if (state == HeaderState::Spent) return false;
  if (state != HeaderState::Sound) return size >= static_cast<std::int64_t>(kMinHeader);  // damaged: keep the evidence
  return header.Trans == trans;
}

// Deletes the transaction journal `trans` once none of the journals it
// lists waits for a rollback any more.
void ForgetTransJournal(const std::string& directory, const std::string& trans) {
  const std::string path = directory + trans;
  platform::OsFile file;
  bool read_only = false, on_disk = false;
  if (file.Open(path, {.read_only = false, .exclusive = true}, read_only, on_disk) < 0) return;
  std::int64_t size = file.Size();
  if (size < 16 || size > (1 << 24)) return;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (file.ReadAt(0, bytes.data(), bytes.size()) != size) return;
  if (std::memcmp(bytes.data(), kTransMagic, 8) != 0) return;
  if (Crc(bytes.data(), bytes.size() - 4) != le::U32(bytes.data() + bytes.size() - 4)) return;
  const std::uint32_t count = le::U32(bytes.data() + 8);
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at >= bytes.size() - 4) return;
    const std::size_t length = bytes[at];
    if (at + 1 + length > bytes.size() - 4) return;
    std::string name(reinterpret_cast<const char*>(bytes.data() + at + 1), length);
    at += 1 + length;
    if (name.find('/') != std::string::npos) return;
    if (PendingFor(directory + name, trans)) return;
  }
  platform::DeletePath(path);
}

// A spent journal left at `path` (by a writer between two commits of a
// statement, or one that died there) is deleted when nobody holds it.
// REQUIRES: the caller holds the table's write lock or has it opened
// exclusively.
bool DiscardSpent(const std::string& path) {
  platform::OsFile file;
  bool read_only = false, on_disk = false;
  if (file.Open(path, {.read_only = false, .exclusive = true}, read_only, on_disk) < 0) return false;
  std::uint8_t start[sizeof kMagic];
  if (file.ReadAt(0, start, sizeof start) != static_cast<std::int64_t>(sizeof start) || !IsSpentMagic(start)) {
    return false;
  }
  return platform::DeletePath(path) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The writer's side

TTableJournal::TTableJournal(std::string path, std::string table) : path_(std::move(path)), table_(std::move(table)) {}

TTableJournal::~TTableJournal() { Detach(); }

void TTableJournal::Attach(TEngineFile* data, TEngineFile* index, TEngineFile* blob) {
  files_ = {data, index, blob};
  for (std::size_t k = 0; k < 3; ++k) {
    if (files_[k] != nullptr) files_[k]->SetJournal(this, static_cast<int>(k));
  }
}

void TTableJournal::Detach() {
  for (TEngineFile* file : files_) {
    if (file != nullptr) file->SetJournal(nullptr, 0);
  }
  files_ = {};
  // A journal still open stays on disk: the next opener rolls it back.
  if (!active_) DropKept();
  file_.Close();
  active_ = false;
  ForgetReadBytes();
  pending_.clear();
  ClearSaved();
}

void TTableJournal::Begin() {
  // A kept file's records of earlier epochs carry earlier salts.
  const bool reused = kept_ && ReclaimKept();
  salt_ = reused ? std::max<std::uint32_t>(salt_ + 1, 1) : NewSalt();
  epoch_trans_ = trans_name_;
  for (std::size_t k = 0; k < 3; ++k) {
    sizes_[k] = files_[k] != nullptr ? files_[k]->PhysicalSize() : kNoFile;
  }
  ClearSaved();
  pending_.clear();
  written_ = 0;
  std::vector<std::uint8_t> header(kFixedHeader);
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  le::PutU32(header.data() + 8, salt_);
  for (std::size_t k = 0; k < 3; ++k) PutU64(header.data() + 12 + 8 * k, sizes_[k]);
  const std::string name = table_.substr(0, 255);
  header.push_back(static_cast<std::uint8_t>(name.size()));
  header.insert(header.end(), name.begin(), name.end());
  const std::string trans = epoch_trans_.substr(0, 255);
  header.push_back(static_cast<std::uint8_t>(trans.size()));
  header.insert(header.end(), trans.begin(), trans.end());
  std::uint8_t crc[4];
  le::PutU32(crc, Crc(header.data(), header.size()));
  header.insert(header.end(), crc, crc + 4);
  // The waiting records' storage stays from epoch to epoch: a statement
  // that commits every few hundred rows fills it again each time.
  pending_.assign(header.begin(), header.end());
  synced_ = false;
  failed_ = false;
  active_ = true;
}

void TTableJournal::AppendRecord(int kind, std::uint64_t position, const std::uint8_t* bytes, std::uint64_t count) {
  // Appended piece by piece rather than resized and filled: the bytes are
  // copied once, never zeroed first.
  // The checksum is one pass over head and bytes together: a commit saves
  // many short records, where each call of the checksum costs more than
  // its bytes.
  const std::size_t at = pending_.size();
  std::uint8_t head[kRecordHead];
  le::PutU32(head, salt_);
  head[4] = static_cast<std::uint8_t>(kind);
  PutU64(head + 5, position);
  le::PutU32(head + 13, static_cast<std::uint32_t>(count));
  pending_.insert(pending_.end(), head, head + sizeof head);
  if (count != 0) pending_.insert(pending_.end(), bytes, bytes + count);
  std::uint8_t crc[4];
  le::PutU32(crc, Crc(pending_.data() + at, kRecordHead + static_cast<std::size_t>(count)));
  pending_.insert(pending_.end(), crc, crc + sizeof crc);
}

void TTableJournal::SaveGap(int kind, std::uint64_t at, std::uint64_t end) {
  TEngineFile& file = *files_[static_cast<std::size_t>(kind)];
  while (at < end) {
    const std::uint64_t piece = std::min<std::uint64_t>(end - at, kPendingLimit);
    if (window_ != nullptr && at >= window_->Start && at - window_->Start + piece <= window_->Length) {
      AppendRecord(kind, at, window_->Bytes.data() + (at - window_->Start), piece);
    } else {
      scratch_.resize(static_cast<std::size_t>(piece));
      const std::uint64_t got = file.Read(at, scratch_.data(), piece, true);
      if (got < piece) std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(got), scratch_.end(), 0);
      AppendRecord(kind, at, scratch_.data(), piece);
    }
    at += piece;
    // A large range (a file cut short) goes out in pieces.
    if (pending_.size() >= kPendingLimit) WriteOut();
  }
}

void TTableJournal::Protect(int kind, std::uint64_t position, std::uint64_t count) {
  if (applying_ || kind < 0 || kind > 2 || files_[static_cast<std::size_t>(kind)] == nullptr) return;
  if (!active_) Begin();
  const std::uint64_t old_size = sizes_[static_cast<std::size_t>(kind)];
  if (count == 0 || position >= old_size) return;
  const std::uint64_t end = count > old_size - position ? old_size : position + count;
  auto& saved = saved_[static_cast<std::size_t>(kind)];
  auto& hint = hint_[static_cast<std::size_t>(kind)];
  // The write-back asks again for each dirty run it writes, in ascending
  // order, right after saving them in the same order: the range found last
  // or the one after it answers without a search.
  if (hint != saved.end()) {
    if (hint->first <= position && hint->second >= end) return;
    auto next = std::next(hint);
    if (next != saved.end() && next->first <= position && next->second >= end) {
      hint = next;
      return;
    }
  }
  // Past every range saved so far (a commit saves its ranges in ascending
  // order into an epoch that has just begun): nothing to search for, and
  // the range joins the end of the map.
  if (saved.empty() || position >= saved.rbegin()->second) {
    SaveGap(kind, position, end);
    if (!saved.empty() && saved.rbegin()->second == position) {
      saved.rbegin()->second = end;
      hint = std::prev(saved.end());
    } else {
      hint = saved.emplace_hint(saved.end(), position, end);
    }
    return;
  }
  // A range saved already (each dirty unit of a joined write, saved before
  // the write began) costs one search and changes nothing.
  auto it = saved.upper_bound(position);
  if (it != saved.begin() && std::prev(it)->second >= end) {
    hint = std::prev(it);
    return;
  }
  // The gaps of [position, end) between the ranges saved so far.
  std::uint64_t at = position;
  if (it != saved.begin() && std::prev(it)->second > at) at = std::prev(it)->second;
  while (at < end) {
    while (it != saved.end() && it->first <= at) {
      at = std::max(at, it->second);
      ++it;
    }
    if (at >= end) break;
    const std::uint64_t gap_end = it != saved.end() && it->first < end ? it->first : end;
    SaveGap(kind, at, gap_end);
    at = gap_end;
  }
  // [position, end) joins the saved ranges, merged with those it touches.
  std::uint64_t first = position;
  std::uint64_t last = end;
  auto low = saved.upper_bound(first);
  if (low != saved.begin() && std::prev(low)->second >= first) {
    --low;
    first = low->first;
  }
  auto high = low;
  while (high != saved.end() && high->first <= last) {
    last = std::max(last, high->second);
    ++high;
  }
  saved.erase(low, high);
  hint = saved.emplace(first, last).first;
}

std::uint64_t TTableJournal::EpochSize(int kind) {
  if (applying_ || kind < 0 || kind > 2 || files_[static_cast<std::size_t>(kind)] == nullptr) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  if (!active_) Begin();
  return sizes_[static_cast<std::size_t>(kind)];
}

void TTableJournal::ProtectRanges(int kind, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  if (applying_ || kind < 0 || kind > 2 || files_[static_cast<std::size_t>(kind)] == nullptr) return;
  // Ranges at most this far apart share a read, up to a window this long:
  // reading the bytes between costs less than a read of its own per range.
  constexpr std::uint64_t kReadGap = 4096;
  constexpr std::uint64_t kWindowLimit = std::uint64_t{256} << 10;
  // Reads past this many bytes in one write-back are not kept beyond
  // their own use: a huge one does not hold its whole read in memory.
  constexpr std::uint64_t kKeptLimit = std::uint64_t{8} << 20;
  struct TWindowEnd {
    const TWindow*& window;
    ~TWindowEnd() { window = nullptr; }
  } window_end{window_};
  if (!active_) Begin();
  const std::uint64_t old_size = sizes_[static_cast<std::size_t>(kind)];
  TEngineFile& file = *files_[static_cast<std::size_t>(kind)];
  std::size_t i = 0;
  while (i < ranges.size()) {
    const std::uint64_t start = ranges[i].first;
    std::uint64_t end = start + ranges[i].second;
    std::size_t j = i + 1;
    while (j < ranges.size() && ranges[j].first >= end && ranges[j].first - end <= kReadGap &&
           ranges[j].first + ranges[j].second - start <= kWindowLimit) {
      end = ranges[j].first + ranges[j].second;
      ++j;
    }
    window_ = nullptr;
    // A range alone is read into a window too, for CopyReadBytes, unless
    // it is long (a long run of consecutive units is saved piece by piece).
    if ((j > i + 1 || end - start <= kWindowLimit) && start < old_size) {
      // Only what the epoch has not saved yet is read; a window whose
      // ranges were all saved (written twice in one epoch) reads nothing.
      const auto& saved = saved_[static_cast<std::size_t>(kind)];
      auto it = saved.upper_bound(start);
      const bool covered = it != saved.begin() && std::prev(it)->second >= end;
      if (!covered) {
        // A new slot while the kept reads are few, else the last one again
        // (its bytes and its place change together).
        if (windows_kept_ == 0 || window_bytes_kept_ < kKeptLimit) {
          if (windows_kept_ == windows_.size()) windows_.emplace_back();
          ++windows_kept_;
        } else {
          window_bytes_kept_ -= windows_[windows_kept_ - 1].Length;
        }
        TWindow& window = windows_[windows_kept_ - 1];
        const std::uint64_t length = std::min(end, old_size) - start;
        window.Length = 0;
        if (window.Bytes.size() < length) window.Bytes.resize(static_cast<std::size_t>(length));
        window.Kind = kind;
        window.Start = start;
        window.Length = file.Read(start, window.Bytes.data(), length, true);
        window_bytes_kept_ += window.Length;
        window_ = &window;
      }
    }
    for (std::size_t k = i; k < j; ++k) Protect(kind, ranges[k].first, ranges[k].second);
    i = j;
  }
}

bool TTableJournal::CopyReadBytes(int kind, std::uint64_t position, std::uint64_t count, std::uint8_t* out) const {
  for (std::size_t k = 0; k < windows_kept_; ++k) {
    const TWindow& window = windows_[k];
    if (window.Kind != kind || position < window.Start || position - window.Start > window.Length ||
        count > window.Length - (position - window.Start)) {
      continue;
    }
    std::memcpy(out, window.Bytes.data() + (position - window.Start), static_cast<std::size_t>(count));
    return true;
  }
  return false;
}

void TTableJournal::WritePending() {
  WriteOut();
  if (durable_ && active_ && !synced_ && file_.IsOpen()) {
    if (!file_.Flush()) RaiseTableError(KORALT_WRITEERR, table_);
    synced_ = true;
  }
}

void TTableJournal::WriteOut() {
  if (pending_.empty()) return;
  if (!file_.IsOpen()) {
    int rc = file_.CreateNew(path_);
    int error = platform::LastOSError();
    // A spent journal has nothing to put back and goes.
    if (rc < 0 && error == EEXIST && DiscardSpent(path_)) {
      rc = file_.CreateNew(path_);
      error = platform::LastOSError();
    }
    if (rc < 0) {
      // EEXIST: a journal nobody rolled back; it must not be overwritten.
      RaiseTableError(error == EEXIST ? static_cast<std::uint16_t>(KORALT_OSEACCES) : static_cast<std::uint16_t>(-rc),
                      table_);
    }
    identity_known_ = file_.Identity(kept_identity_);
    if (durable_) platform::SyncDirectory(DirectoryOf(path_));
  }
  const std::int64_t done = file_.WriteAt(written_, pending_.data(), pending_.size());
  if (done != static_cast<std::int64_t>(pending_.size())) RaiseTableError(KORALT_WRITEERR, table_);
  written_ += pending_.size();
  pending_.clear();
  synced_ = false;
}

void TTableJournal::BeforeWrite(int kind, std::uint64_t position, std::uint64_t count) {
  if (applying_) return;
  // A truncation loses everything from `position` on.
  Protect(kind, position, count != 0 ? count : ~std::uint64_t{0} - position);
  WritePending();
}

void TTableJournal::EndEpoch() {
  active_ = false;
  ForgetReadBytes();
  failed_ = false;
  pending_.clear();
  written_ = 0;
  epoch_trans_.clear();
  ClearSaved();
}

void TTableJournal::ClearSaved() {
  for (std::size_t k = 0; k < 3; ++k) {
    saved_[k].clear();
    hint_[k] = saved_[k].end();
  }
}

bool TTableJournal::ReclaimKept() {
  if (!durable_ && file_.ClaimSole()) {
    platform::TFileIdentity found;
    if (platform::PathIdentity(path_, found) && found == kept_identity_) {
      kept_ = false;
      return true;
    }
  }
  // Deleted by a writer that found it spent, or to be replaced by a file
  // whose making is flushed.
  DropKept();
  return false;
}

void TTableJournal::DropKept() noexcept {
  if (!kept_) return;
  kept_ = false;
  // Claimed first: nobody else deletes it (and makes another under its
  // name) between the look and the deletion.
  platform::TFileIdentity found;
  if (file_.ClaimSole() && platform::PathIdentity(path_, found) && found == kept_identity_) {
    platform::DeletePath(path_);
  }
  file_.Close();
}

TJournalLook TTableJournal::Look(bool read_start) const {
  platform::TFileIdentity found;
  if (!platform::PathIdentity(path_, found)) return TJournalLook::Absent;
  if (kept_ && found == kept_identity_) return TJournalLook::Spent;
  return read_start ? LookForJournal(path_) : TJournalLook::Present;
}

void TTableJournal::Commit(bool keep_file) {
  if (!active_) {
    if (!keep_file) DropKept();
    return;
  }
  // Zeros over the magic are the commit; the lock goes so that a writer
  // that finds the file meanwhile may delete it.
  if (keep_file && !durable_ && epoch_trans_.empty() && file_.IsOpen() && identity_known_) {
    static constexpr std::uint8_t kZeros[sizeof kMagic] = {};
    if (file_.WriteAt(0, kZeros, sizeof kZeros) == static_cast<std::int64_t>(sizeof kZeros)) {
      file_.ReleaseSole();
      kept_ = true;
      EndEpoch();
      return;
    }
  }
  if (file_.IsOpen()) {
    // Deleted while still held, so that no other process can take it for
    // a journal left behind.
    if (platform::DeletePath(path_) < 0 && platform::LastOSError() != ENOENT) {
      RaiseTableError(KORALT_WRITEERR, table_);
    }
    // A flushed commit lasts only once the deletion does: otherwise a power
    // loss could bring the journal back and roll the commit back. (Some
    // file systems cannot flush a directory; the commit stands regardless.)
    if (durable_) platform::SyncDirectory(DirectoryOf(path_));
    file_.Close();
  }
  EndEpoch();
}

void TTableJournal::RollBack() {
  if (!active_) return;
  if (file_.IsOpen()) {
    applying_ = true;
    try {
      ApplyJournal(file_, path_, table_, files_);
    } catch (...) {
      applying_ = false;
      throw;
    }
    applying_ = false;
    platform::DeletePath(path_);
    file_.Close();
  }
  EndEpoch();
}

// ---------------------------------------------------------------------------
// Recovery

bool JournalExists(const std::string& path) { return platform::PathExists(path); }

TJournalLook LookForJournal(const std::string& path) {
  std::uint8_t start[sizeof kMagic];
  const std::int64_t got = platform::ReadFileStart(path, start, sizeof start);
  if (got < 0) return platform::LastOSError() == ENOENT ? TJournalLook::Absent : TJournalLook::Present;
  return got == static_cast<std::int64_t>(sizeof start) && IsSpentMagic(start) ? TJournalLook::Spent
                                                                               : TJournalLook::Present;
}

TJournalRecovery RecoverJournal(const std::string& path, const std::string& table,
                                const std::array<TEngineFile*, 3>& files) {
  platform::OsFile file;
  bool read_only = false, on_disk = false;
  if (int rc = file.Open(path, {.read_only = false, .exclusive = true}, read_only, on_disk); rc < 0) {
    const int error = platform::LastOSError();
    if (error == ENOENT) return TJournalRecovery::None;
    if (error == EACCES || error == EAGAIN || error == EWOULDBLOCK) return TJournalRecovery::Busy;
    RaiseTableError(static_cast<std::uint16_t>(-rc), table);
  }
  // The table files are written through the table's own handles, which
  // have no journal attached while this runs.
  TJournalRecovery result = ApplyJournal(file, path, table, files);
  TParsedHeader header;
  std::int64_t size = file.Size();
  std::string trans;
  if (size >= 0 && ParseHeader(file, static_cast<std::uint64_t>(size), header) == HeaderState::Sound) {
    trans = header.Trans;
  }
  if (platform::DeletePath(path) < 0 && platform::LastOSError() != ENOENT) RaiseTableError(KORALT_WRITEERR, table);
  file.Close();
  if (!trans.empty()) ForgetTransJournal(DirectoryOf(path), trans);
  return result;
}

bool ReadJournalInfo(const std::string& path, TJournalInfo& info) {
  platform::OsFile file;
  bool read_only = false, on_disk = false;
  if (file.Open(path, {.read_only = true, .exclusive = false}, read_only, on_disk) < 0) return false;
  std::int64_t size = file.Size();
  if (size < 0) return false;
  TParsedHeader header;
  HeaderState state = ParseHeader(file, static_cast<std::uint64_t>(size), header);
  if (state == HeaderState::Incomplete || state == HeaderState::Spent) return false;
  info = {};
  info.Sound = state == HeaderState::Sound;
  if (!info.Sound) return true;
  info.Table = header.Table;
  info.TransName = header.Trans;
  info.Sizes = header.Sizes;
  info.HasBlob = header.Sizes[kJournalBlob] != kNoFile;
  if (!info.HasBlob) info.Sizes[kJournalBlob] = 0;
  bool damaged = false;
  try {
    info.Records = ScanRecords(file, static_cast<std::uint64_t>(size), header,
                               [&](const TRecordPlace& r) {
                                 const bool ok = r.Kind >= 0 && r.Kind <= 2;
                                 damaged = damaged || !ok;
                                 return true;
                               },
                               header.Table)
                       .size();
  } catch (const std::exception&) {
    damaged = true;
  }
  if (damaged) info.Sound = false;
  return true;
}

// ---------------------------------------------------------------------------
// Transaction journals

TTransJournal::TTransJournal(const std::string& directory, const std::vector<std::string>& journal_names,
                             bool durable)
    : directory_(directory) {
  std::vector<std::uint8_t> bytes(kTransMagic, kTransMagic + 8);
  bytes.resize(12);
  le::PutU32(bytes.data() + 8, static_cast<std::uint32_t>(journal_names.size()));
  for (const std::string& name : journal_names) {
    const std::string cut = name.substr(0, 255);
    bytes.push_back(static_cast<std::uint8_t>(cut.size()));
    bytes.insert(bytes.end(), cut.begin(), cut.end());
  }
  std::uint8_t crc[4];
  le::PutU32(crc, Crc(bytes.data(), bytes.size()));
  bytes.insert(bytes.end(), crc, crc + 4);
  for (int attempt = 0;; ++attempt) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", NewSalt(), NewSalt());
    name_ = std::string("koralt-") + hex + kTransJournalExtension;
    int rc = file_.CreateNew(directory_ + name_);
    if (rc == 0) break;
    if (platform::LastOSError() != EEXIST || attempt > 8) RaiseError(static_cast<std::uint16_t>(-rc), {.DatabaseName = directory_});
  }
  if (file_.WriteAt(0, bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size()) ||
      (durable && (!file_.Flush() || !platform::SyncDirectory(directory_)))) {
    Discard();
    RaiseError(KORALT_WRITEERR, {.DatabaseName = directory_, .TableName = name_});
  }
}

TTransJournal::~TTransJournal() { file_.Close(); }

void TTransJournal::Commit(bool durable) {
  if (name_.empty()) return;
  if (platform::DeletePath(directory_ + name_) < 0) {
    RaiseError(KORALT_WRITEERR, {.DatabaseName = directory_, .TableName = name_});
  }
  if (durable) platform::SyncDirectory(directory_);
  file_.Close();
  name_.clear();
}

void TTransJournal::Discard() noexcept {
  if (name_.empty()) return;
  platform::DeletePath(directory_ + name_);
  file_.Close();
  name_.clear();
}

}  // namespace koralt
