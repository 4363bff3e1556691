#include "engine/transfer/table_backup.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/maintenance/table_swap.h"
#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/fs.h"
#include "storage/crypto/digest.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/files/engine_file.h"
#include "storage/records/text_formats.h"
#include "storage/table/data_file.h"

namespace koralt {
namespace {

constexpr std::size_t kDigestSize = 16;
constexpr std::size_t kPiece = 65'536;
constexpr std::size_t kNameLimit = 255;
constexpr std::size_t kLogLimit = 255;
constexpr const char* kCompressionMarker = "KORALT_COMP";
// The names the replaced files of a restored table take for the moment of
// the switch; they are deleted right after it. They differ from the backup
// extensions of optimize and repair, whose copies a restore must not touch.
const std::array<std::string, 3> kRestoreSwapExtensions = {".drs", ".irs", ".brs"};

enum FileKind { kData = 0, kIndex = 1, kBlobs = 2 };

std::string DateTimeText() {
  platform::WallClock now = platform::Now();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                now.minute, now.second);
  return text;
}

class TLog {
public:
  explicit TLog(const TMaintenanceCallbacks& callbacks) : callbacks_(callbacks) {}
  void operator()(const std::string& line) const {
    if (callbacks_.Log) callbacks_.Log(line.substr(0, kLogLimit));
  }

private:
  const TMaintenanceCallbacks& callbacks_;
};

std::string ErrorText(const std::exception& e) { return e.what(); }

// The name the log uses for the directory.
std::string DatabaseText(const TDataDirectory& directory) {
  return directory.Directory().empty() ? directory.DatabaseName() : directory.Directory();
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its last extension.
std::string WithoutExtension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string ParentDirectory(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

const char* KindText(FileKind kind) {
  switch (kind) {
    case kData:
      return "data";
    case kIndex:
      return "indexes";
    default:
      return "BLOBs";
  }
}

std::array<std::string, 3> TableExtensions(const TDataEngine& engine) {
  return {engine.TableDataExtension, engine.TableIndexExtension, engine.TableBlobExtension};
}

TCopyOptions ProgressOptions(const TMaintenanceCallbacks& callbacks, const TDataDirectory& directory,
                             const std::string& table, FileKind kind) {
  TCopyOptions options;
  std::uint16_t steps = directory.Session().ProgressSteps;
  options.ProgressStep = steps == 0 ? 100 : std::max(1, 100 / steps);
  if (callbacks.Progress) {
    std::string step = table + " (" + KindText(kind) + ")";
    options.Progress = [&callbacks, step](int percent) { callbacks.Progress(step, percent); };
  }
  return options;
}

// Holds one of the directory's locks for a scope.
class TDirectoryLock {
public:
  using Fn = void (TDataDirectoryLocks::*)();
  TDirectoryLock(TDataDirectory& directory, Fn lock, Fn unlock) : locks_(directory.Locks()), unlock_(unlock) {
    if (locks_ != nullptr && !directory.ReadOnlyDirectory()) {
      (locks_->*lock)();
      held_ = true;
    }
  }
  ~TDirectoryLock() {
    if (!held_) return;
    try {
      (locks_->*unlock_)();
    } catch (...) {
      // Unlocking a range this process holds does not fail; the closing
      // lock file gives it back in any case.
    }
  }
  TDirectoryLock(const TDirectoryLock&) = delete;
  TDirectoryLock& operator=(const TDirectoryLock&) = delete;

private:
  TDataDirectoryLocks* locks_;
  Fn unlock_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// Writing

class TBackupWriter {
public:
  explicit TBackupWriter(TEngineFile& file) : file_(file) {}
  TEngineFile& File() { return file_; }
  void Bytes(const void* bytes, std::size_t count) {
    file_.Write(position_, bytes, count);
    position_ += count;
  }
  void U8(std::uint8_t v) { Bytes(&v, 1); }
  void U32(std::uint32_t v) {
    std::uint8_t b[4];
    le::PutU32(b, v);
    Bytes(b, 4);
  }
  void U64(std::uint64_t v) {
    std::uint8_t b[8];
    le::PutU64(b, v);
    Bytes(b, 8);
  }
  void F64(double v) {
    std::uint8_t b[8];
    le::PutF64(b, v);
    Bytes(b, 8);
  }
  void Name(const std::string& text) {
    U8(static_cast<std::uint8_t>(text.size()));
    Bytes(text.data(), text.size());
  }
  std::uint64_t Position() const { return position_; }
  void MoveTo(std::uint64_t position) { position_ = position; }

private:
  TEngineFile& file_;
  std::uint64_t position_ = 0;
};

// Whether two paths name one file (both must exist).
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

struct TTableFiles {
  std::string Name;
  std::array<std::string, 3> Paths;
};

void BackupTable(TDataDirectory& directory, const TTableFiles& table, TBackupWriter& out, int level,
                 const TMaintenanceCallbacks& callbacks, const TLog& log) {
  TDataEngine& engine = directory.Session().Engine();
  const bool memory = directory.IsMemory();
  log("Starting backup of table " + table.Name);
  // A switch of rebuilt files that a process left half-way is finished
  // first, as any open of the table does.
  FinishInterruptedSwap(directory, table.Name);
  // The files are read raw through shared opens: no password is needed,
  // and an exclusive user anywhere refuses the open.
  std::array<std::unique_ptr<TEngineFile>, 3> files;
  files[kData] = std::make_unique<TEngineFile>(engine, memory, table.Paths[kData], table.Name);
  files[kData]->Open(false, false);
  TDataFileFacts facts = ReadDataFileFacts(*files[kData]);
  engine.CheckTableFileHeader(facts.Version, facts.Signature, table.Name);
  const int kinds = facts.BlobFieldCount > 0 ? 3 : 2;
  for (int k = kIndex; k < kinds; ++k) {
    files[k] = std::make_unique<TEngineFile>(engine, memory, table.Paths[k], table.Name);
    files[k]->Open(false, false);
  }
  const char* log_kind[] = {"data", "index", "BLOBs"};
  for (int k = 0; k < kinds; ++k) {
    const std::string stored = BaseName(table.Paths[k]);
    if (stored.empty() || stored.size() > kNameLimit) RaiseTableError(KORALT_OSENOENT, table.Name);
    const std::uint64_t size = files[k]->PhysicalSize();
    out.Name(stored);
    if (k == kData) out.U32(facts.BlobFieldCount);
    out.U64(size);
    log("Backing up table " + table.Name + " (" + log_kind[k] + ") " + std::to_string(size) + " bytes");
    TCopyOptions options = ProgressOptions(callbacks, directory, table.Name, static_cast<FileKind>(k));
    options.Level = level;
    options.Size = size;
    out.MoveTo(files[k]->CopyIntoFile(out.File(), out.Position(), options));
  }
  log("Backup of table " + table.Name + " completed");
}

// The tables to back up, each once, with the paths of their files.
std::vector<TTableFiles> TablesToBackUp(TDataDirectory& directory, const std::vector<std::string>& names) {
  TDataEngine& engine = directory.Session().Engine();
  std::vector<TTableFiles> tables;
  for (const std::string& given : names) {
    std::string name = directory.TableNameOf(given);
    if (name.empty() || name.size() + engine.TableDataExtension.size() > kNameLimit) {
      RaiseTableError(KORALT_OSENOENT, given);
    }
    bool seen = std::any_of(tables.begin(), tables.end(),
                            [&](const TTableFiles& t) { return platform::SameText1256(t.Name, name); });
    if (seen) continue;
    TTableFiles files{name, {}};
    auto extensions = TableExtensions(engine);
    for (int k = 0; k < 3; ++k) files.Paths[k] = directory.FileName(name, extensions[k]);
    tables.push_back(std::move(files));
  }
  return tables;
}

// ---------------------------------------------------------------------------
// Reading

[[noreturn]] void Invalid() { RaiseError(KORALT_BADBACKUPSIG); }

// Reads the backup file front to back; every length and size is checked
// against what the file still holds before it is used.
class TBackupReader {
public:
  explicit TBackupReader(TEngineFile& file) : file_(file), size_(file.PhysicalSize()) {}

  std::uint64_t Position() const { return position_; }
  std::uint64_t Remaining() const { return size_ - position_; }
  void MoveTo(std::uint64_t position) {
    if (position > size_) Invalid();
    position_ = position;
  }
  void Bytes(void* out, std::size_t count) {
    if (count > Remaining()) Invalid();
    if (count != 0 && file_.Read(position_, out, count, true) != count) Invalid();
    position_ += count;
  }
  std::uint8_t U8() {
    std::uint8_t b;
    Bytes(&b, 1);
    return b;
  }
  std::uint32_t U32() {
    std::uint8_t b[4];
    Bytes(b, 4);
    return le::U32(b);
  }
  std::uint64_t U64() {
    std::uint8_t b[8];
    Bytes(b, 8);
    return le::U64(b);
  }
  double F64() {
    std::uint8_t b[8];
    Bytes(b, 8);
    return le::F64(b);
  }
  std::string Name() {
    std::string text(U8(), '\0');
    Bytes(text.data(), text.size());
    return text;
  }

private:
  TEngineFile& file_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

// A name from the file that is to become a file name in the directory: a
// bare name, never a path.
bool IsBareName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

TBackupInfo ReadHeader(TDataEngine& engine, TBackupReader& in, const std::string& file_name) {
  std::array<std::uint8_t, kDigestSize> digest{};
  if (in.Remaining() < digest.size()) RaiseTableError(KORALT_BADSIGNATURE, file_name);
  in.Bytes(digest.data(), digest.size());
  if (!engine.AcceptsSignatureDigest(digest)) RaiseTableError(KORALT_BADSIGNATURE, file_name);
  TBackupInfo info;
  info.Version = static_cast<std::int64_t>(in.U64());
  info.DateTime = in.F64();
  info.Description = in.Name();
  const std::uint32_t count = in.U32();
  // Each table takes at least a name and a section of two streams: a count
  // beyond what the rest of the file can hold is damage, found before
  // anything is read for it.
  if (count > in.Remaining() / 26) Invalid();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = in.Name();
    if (!IsBareName(name)) Invalid();
    info.TableNames.push_back(std::move(name));
  }
  return info;
}

struct TStreamPlace {
  std::string StoredName;
  std::uint64_t Size = 0;
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
};

struct TSection {
  std::string Table;  // the data file's name without its extension
  std::uint32_t BlobFields = 0;
  std::vector<TStreamPlace> Streams;
};

const Md5Digest& CompressionMarker() {
  static const Md5Digest digest = Md5(kCompressionMarker);
  return digest;
}

// Passes over one copy stream of `size` bytes without inflating it: a
// raw stream is the bytes themselves; a compressed one holds a chunk for
// every 65,536 bytes (the last one shorter), each at least one byte.
void SkipStream(TBackupReader& in, std::uint64_t size, std::uint64_t max_size) {
  std::uint64_t start = in.Position();
  bool compressed = false;
  if (in.Remaining() >= kDigestSize + 1) {
    std::array<std::uint8_t, kDigestSize> marker{};
    in.Bytes(marker.data(), marker.size());
    compressed = std::memcmp(marker.data(), CompressionMarker().data(), kDigestSize) == 0;
    in.MoveTo(start);
  }
  if (!compressed) {
    if (size > in.Remaining()) Invalid();
    in.MoveTo(start + size);
    return;
  }
  in.MoveTo(start + kDigestSize + 1);
  if (max_size != 0 && size > max_size) Invalid();
  std::uint64_t chunks = (size + kPiece - 1) / kPiece;
  if (chunks > in.Remaining() / 5) Invalid();
  while (chunks > 0) {
    std::int32_t length = static_cast<std::int32_t>(in.U32());
    if (length < 0) continue;  // a length the reader passes over
    if (length == 0 || static_cast<std::uint64_t>(length) > in.Remaining()) Invalid();
    in.MoveTo(in.Position() + static_cast<std::uint64_t>(length));
    --chunks;
  }
}

TStreamPlace ReadStreamPlace(TBackupReader& in, std::string stored_name, std::uint64_t size,
                             std::uint64_t max_size) {
  TStreamPlace place;
  place.StoredName = std::move(stored_name);
  place.Size = size;
  place.Start = in.Position();
  SkipStream(in, size, max_size);
  place.End = in.Position();
  return place;
}

// Every section of the file, checked throughout before anything is
// written: names bare and belonging to their table, sizes within the file,
// no table twice, nothing after the last section.
std::vector<TSection> ReadSections(TDataEngine& engine, TBackupReader& in, const TBackupInfo& info) {
  const std::uint64_t max_size = engine.Active() ? engine.Limits().MaxDataFileSize : 0;
  std::vector<TSection> sections;
  for (const std::string& table : info.TableNames) {
    TSection section;
    std::string data_name = in.Name();
    if (!IsBareName(data_name)) Invalid();
    section.Table = WithoutExtension(data_name);
    // The header names the tables with or without the data extension.
    if (!platform::SameText1256(section.Table, table) &&
        !platform::SameText1256(section.Table, WithoutExtension(table))) {
      Invalid();
    }
    for (const TSection& other : sections) {
      if (platform::SameText1256(other.Table, section.Table)) Invalid();
    }
    section.BlobFields = in.U32();
    if (section.BlobFields > kMaxBlobFieldCount) Invalid();
    std::uint64_t size = in.U64();
    section.Streams.push_back(ReadStreamPlace(in, std::move(data_name), size, max_size));
    const int kinds = section.BlobFields > 0 ? 3 : 2;
    for (int k = kIndex; k < kinds; ++k) {
      std::string name = in.Name();
      // Another table's file, or a path, never passes.
      if (!IsBareName(name) || !platform::SameText1256(WithoutExtension(name), section.Table)) Invalid();
      size = in.U64();
      section.Streams.push_back(ReadStreamPlace(in, std::move(name), size, max_size));
    }
    sections.push_back(std::move(section));
  }
  if (in.Remaining() != 0) Invalid();
  return sections;
}

// Refuses (KORALT_OSEACCES) when any process has a file of the table open.
void CheckNotInUse(TDataDirectory& directory, const std::string& table) {
  TDataEngine& engine = directory.Session().Engine();
  TDataTable* held = directory.FindTable(table);
  if (held != nullptr && (held->OpenCount() > 0 || held->InTransaction())) {
    RaiseError(KORALT_OSEACCES, {.DatabaseName = directory.Directory(), .TableName = table});
  }
  for (const std::string& extension : TableExtensions(engine)) {
    std::string path = directory.FileName(table, extension);
    if (!engine.FileExists(path, directory.IsMemory())) continue;
    TEngineFile probe(engine, directory.IsMemory(), path, table);
    try {
      probe.Open(true, false);
    } catch (const EKORALTEngineError&) {
      RaiseError(KORALT_OSEACCES, {.DatabaseName = directory.Directory(), .TableName = table});
    }
    probe.Close();
  }
}

}  // namespace

// ---------------------------------------------------------------------------

bool Backup(TDataDirectory& directory, const std::string& file_name, const std::string& description,
            const std::vector<std::string>& tables, int level, const TMaintenanceCallbacks& callbacks) {
  TLog log(callbacks);
  const std::string database = DatabaseText(directory);
  TDataEngine& engine = directory.Session().Engine();
  log("Backup of database " + database + " started at " + DateTimeText());
  std::string temporary;
  try {
    // Asked for first: a directory object in a transaction holds the lock
    // taken next, and would only wait for itself.
    if (directory.InTransaction) {
      RaiseError(KORALT_INTRANS, {.TableName = tables.empty() ? database : tables.front()});
    }
    if (level < 0 || level > 9) RaiseError(KORALT_COMPRESS);
    std::vector<TTableFiles> files = TablesToBackUp(directory, tables);
    if (!directory.IsMemory() && platform::PathExists(file_name)) {
      // Replacing the backup file must never replace a file of a table.
      for (const TTableFiles& table : files) {
        for (const std::string& path : table.Paths) {
          if (SameFile(path, file_name)) {
            RaiseError(KORALT_OSEACCES, {.DatabaseName = directory.Directory(), .TableName = table.Name});
          }
        }
      }
    }
    TDirectoryLock trans_lock(directory, &TDataDirectoryLocks::TransLock, &TDataDirectoryLocks::TransUnlock);
    temporary = engine.UniqueFileName(ParentDirectory(file_name), ".tmp", false);
    TEngineFile file(engine, false, temporary, file_name);
    file.Create();
    log("Backup file " + file_name + " created");
    TBackupWriter out(file);
    const Md5Digest& signature = engine.SignatureDigest();
    out.Bytes(signature.data(), signature.size());
    out.U64(static_cast<std::uint64_t>(kBackupEngineVersion));
    out.F64(HeaderWriteTime(CurrentTimestamp()));
    out.Name(description.substr(0, kNameLimit));
    out.U32(static_cast<std::uint32_t>(files.size()));
    for (const TTableFiles& table : files) out.Name(table.Name);
    for (const TTableFiles& table : files) {
      if (directory.InTransaction) RaiseError(KORALT_INTRANS, {.TableName = table.Name});
      BackupTable(directory, table, out, level, callbacks, log);
    }
    file.Flush();
    file.Close();
    if (int rc = platform::ReplacePath(temporary, file_name); rc < 0) {
      RaiseTableError(static_cast<std::uint16_t>(-rc), file_name);
    }
    temporary.clear();
    log("Backup of database " + database + " completed at " + DateTimeText());
    return true;
  } catch (const std::exception& e) {
    if (!temporary.empty()) engine.DeleteFile(temporary, false);
    log("Error during backup of database " + database + " - " + ErrorText(e));
    return false;
  }
}

TBackupInfo ReadBackupInfo(TDataEngine& engine, const std::string& file_name) {
  TEngineFile file(engine, false, file_name, file_name);
  file.Open(true, true);
  TBackupReader in(file);
  return ReadHeader(engine, in, file_name);
}

bool BackupInfo(TDataEngine& engine, const std::string& file_name, TBackupInfo& info) {
  try {
    info = ReadBackupInfo(engine, file_name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Restore(TDataDirectory& directory, const std::string& file_name, const std::vector<std::string>& tables,
             const TMaintenanceCallbacks& callbacks) {
  TLog log(callbacks);
  const std::string database = DatabaseText(directory);
  TDataEngine& engine = directory.Session().Engine();
  log("Restore of database " + database + " started at " + DateTimeText());
  try {
    if (directory.InTransaction) {
      RaiseError(KORALT_INTRANS, {.TableName = tables.empty() ? database : tables.front()});
    }
    TDirectoryLock trans_lock(directory, &TDataDirectoryLocks::TransLock, &TDataDirectoryLocks::TransUnlock);
    TEngineFile file(engine, false, file_name, file_name);
    file.Open(true, true);
    log("Backup file " + file_name + " read");
    TDirectoryLock write_lock(directory, &TDataDirectoryLocks::AllTablesWriteLock,
                              &TDataDirectoryLocks::AllTablesWriteUnlock);
    TBackupReader in(file);
    TBackupInfo info = ReadHeader(engine, in, file_name);
    std::vector<TSection> sections = ReadSections(engine, in, info);

    std::vector<const TSection*> chosen;
    for (const std::string& given : tables) {
      const std::string name = directory.TableNameOf(given);
      auto it = std::find_if(sections.begin(), sections.end(),
                             [&](const TSection& s) { return platform::SameText1256(s.Table, name); });
      if (it == sections.end()) {
        log("Table " + name + " is not in the backup file");
        continue;
      }
      if (std::find(chosen.begin(), chosen.end(), &*it) == chosen.end()) chosen.push_back(&*it);
    }
    // In the backup's order.
    std::sort(chosen.begin(), chosen.end());

    // Nothing is written before every table to restore is known to be free.
    std::vector<std::unique_ptr<TTableSwap>> swaps;
    const auto extensions = TableExtensions(engine);
    for (const TSection* section : chosen) {
      swaps.push_back(std::make_unique<TTableSwap>(directory, section->Table, kRestoreSwapExtensions));
      // The staged data file takes its name now, so that the next staged
      // table gets a name of its own.
      TEngineFile(engine, directory.IsMemory(), directory.FileName(swaps.back()->StagedName(), extensions[kData]),
                  section->Table)
          .Create();
      CheckNotInUse(directory, section->Table);
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const TSection& section = *chosen[i];
      log("Starting restore of table " + section.Table);
      for (std::size_t k = 0; k < section.Streams.size(); ++k) {
        const TStreamPlace& stream = section.Streams[k];
        log("Restoring table " + section.Table + " (" + KindText(static_cast<FileKind>(k)) + ") " +
            std::to_string(stream.Size) + " bytes");
        TEngineFile staged(engine, directory.IsMemory(), directory.FileName(swaps[i]->StagedName(), extensions[k]),
                           section.Table);
        staged.Create();
        std::uint64_t end = staged.RestoreFromOpenFile(
            file, stream.Start, stream.Size,
            ProgressOptions(callbacks, directory, section.Table, static_cast<FileKind>(k)));
        if (end != stream.End || staged.PhysicalSize() != stream.Size) Invalid();
        staged.Close();
      }
      log("Restore of table " + section.Table + " completed");
    }
    // Every table is complete: the switches.
    for (auto& swap : swaps) swap->Commit(false);
    file.Close();
    log("Restore of database " + database + " completed at " + DateTimeText());
    return true;
  } catch (const std::exception& e) {
    log("Error during restore of database " + database + " - " + ErrorText(e));
    return false;
  }
}

}  // namespace koralt
