// The process's registry of open files. Every table file is reached through
// it, so all users of one file in the process share one base file and one
// operating-system descriptor. Operations return negative engine codes
// rather than raising; the file layers above turn them into errors.

#include <algorithm>

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "storage/data_engine.h"

namespace koralt {
namespace {


// Names on disk are compared as the file system compares them, byte for
// byte (a name of another case is another file); memory files, which only
// the engine knows, keep the engine's rule of names without case. Finding
// the file of a table whatever its case is the directory's business.
bool SameFileName(std::string_view a, std::string_view b, bool ignore_case) {
  a = platform::TrimBlanks(a);
  b = platform::TrimBlanks(b);
  if (!ignore_case) return a == b;
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::unique_ptr<TBaseFile> MakeFile(TDataEngine* engine, std::string_view name, bool memory) {
  std::string trimmed(platform::TrimBlanks(name));
  if (memory) return std::make_unique<TMemoryFile>(engine, std::move(trimmed));
  return std::make_unique<TPhysicalFile>(engine, std::move(trimmed));
}

std::string StripExtension(const std::string& name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

}  // namespace

TBaseFile* TDataEngine::FindRegistered(const std::string& name, bool memory) {
  for (auto& file : RegistryFor(memory)) {
    if (SameFileName(file->FileName(), name, memory)) return file.get();
  }
  return nullptr;
}

void TDataEngine::DropRegistered(TBaseFile* file) {
  Registry& registry = RegistryFor(file->IsMemoryFile());
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [&](const std::unique_ptr<TBaseFile>& f) { return f.get() == file; }),
                 registry.end());
}

std::size_t TDataEngine::RegisteredFileCount(bool memory) const {
  std::lock_guard guard(registry_lock_);
  return memory ? memory_files_.size() : os_files_.size();
}

int TDataEngine::CreateFile(const std::string& name, bool memory, bool delete_on_close, bool hidden,
                            TBaseFile*& file) {
  std::lock_guard guard(registry_lock_);
  file = nullptr;
  TBaseFile* entry = FindRegistered(name, memory);
  if (entry != nullptr) {
    std::lock_guard file_guard(entry->Mutex());
    if (entry->OpenCount() > 0) return -KORALT_OSEACCES;
    entry->Exclusive = true;
    entry->Temporary = delete_on_close;
    entry->Hidden = hidden;
    int rc = entry->Create();
    if (rc > 0) file = entry;
    return rc;
  }
  auto created = MakeFile(this, name, memory);
  created->Exclusive = true;
  created->Temporary = delete_on_close;
  created->Hidden = hidden;
  int rc;
  {
    std::lock_guard file_guard(created->Mutex());
    rc = created->Create();
  }
  if (rc < 0) return rc;
  file = created.get();
  RegistryFor(memory).push_back(std::move(created));
  return rc;
}

int TDataEngine::OpenFile(const std::string& name, bool memory, bool exclusive, bool delete_on_close,
                          bool& read_only, bool& read_only_on_disk, TBaseFile*& file) {
  std::lock_guard guard(registry_lock_);
  file = nullptr;
  read_only_on_disk = false;
  TBaseFile* entry = FindRegistered(name, memory);
  if (entry != nullptr) {
    std::lock_guard file_guard(entry->Mutex());
    if (entry->OpenCount() == 0) {
      entry->Exclusive = exclusive;
      entry->Temporary = entry->Temporary || delete_on_close;
      entry->ReadOnly = read_only;
    } else {
      if (entry->Exclusive || exclusive) return -KORALT_OSEACCES;
      // Later users share the first user's descriptor and so its access.
      entry->ReadOnly = entry->ReadOnly || read_only;
    }
    int rc = entry->Open();
    if (rc < 0) return rc;
    read_only = entry->ReadOnly;
    read_only_on_disk = entry->ReadOnlyOnDisk;
    file = entry;
    return rc;
  }
  if (memory) return -KORALT_OSENOENT;
  auto opened = MakeFile(this, name, memory);
  opened->Exclusive = exclusive;
  opened->Temporary = delete_on_close;
  opened->ReadOnly = read_only;
  int rc;
  {
    std::lock_guard file_guard(opened->Mutex());
    rc = opened->Open();
  }
  if (rc < 0) return rc;
  read_only = opened->ReadOnly;
  read_only_on_disk = opened->ReadOnlyOnDisk;
  file = opened.get();
  os_files_.push_back(std::move(opened));
  return rc;
}

int TDataEngine::CloseFile(TBaseFile* file, int handle) {
  std::lock_guard guard(registry_lock_);
  if (file == nullptr) return -KORALT_OSENOENT;
  // Found by identity before anything touches it: a stale pointer to an
  // entry that has gone must not be followed.
  auto is_it = [&](const std::unique_ptr<TBaseFile>& f) { return f.get() == file; };
  bool registered = std::any_of(os_files_.begin(), os_files_.end(), is_it) ||
                    std::any_of(memory_files_.begin(), memory_files_.end(), is_it);
  if (!registered) return -KORALT_OSENOENT;
  {
    std::lock_guard file_guard(file->Mutex());
    if (file->OpenCount() == 0 || file->FindHandle(handle) < 0) return -KORALT_OSENOENT;
    file->Close(handle);
    if (file->OpenCount() > 0) return 0;
    if (file->Temporary) {
      file->Delete();
    } else if (file->IsMemoryFile()) {
      return 0;  // keeps its contents until it is deleted
    }
  }
  DropRegistered(file);
  return 0;
}

int TDataEngine::DeleteFile(const std::string& name, bool memory) {
  std::lock_guard guard(registry_lock_);
  if (TBaseFile* entry = FindRegistered(name, memory)) {
    int rc;
    {
      std::lock_guard file_guard(entry->Mutex());
      if (entry->OpenCount() > 0) return -KORALT_OSEACCES;
      rc = entry->Delete();
    }
    if (rc == 0) DropRegistered(entry);
    return rc;
  }
  if (memory) return -KORALT_OSENOENT;
  return platform::DeletePath(std::string(platform::TrimBlanks(name)));
}

int TDataEngine::RenameFile(const std::string& name, bool memory, const std::string& new_name) {
  std::lock_guard guard(registry_lock_);
  std::string target(platform::TrimBlanks(new_name));
  if (TBaseFile* entry = FindRegistered(name, memory)) {
    std::lock_guard file_guard(entry->Mutex());
    if (entry->OpenCount() > 0) return -KORALT_OSEACCES;
    if (memory && FindRegistered(target, true) != nullptr) return -KORALT_OSEACCES;
    return entry->Rename(target);
  }
  if (memory) return -KORALT_OSENOENT;
  return platform::RenamePath(std::string(platform::TrimBlanks(name)), target);
}

bool TDataEngine::FileExists(const std::string& name, bool memory) {
  std::lock_guard guard(registry_lock_);
  if (FindRegistered(name, memory) != nullptr) return true;
  return !memory && platform::PathExists(std::string(platform::TrimBlanks(name)));
}

std::vector<std::string> TDataEngine::ListFiles(bool memory, const std::string& pattern,
                                                bool with_extension) {
  std::vector<std::string> names;
  if (memory) {
    std::lock_guard guard(registry_lock_);
    for (const auto& file : memory_files_) {
      std::string name = file->FileName();
      // Memory names are whole paths like disk names; match the name part
      // against the pattern's name part within the same directory.
      auto slash = pattern.rfind('/');
      std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
      std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
      if (dir.size() > name.size() || !SameFileName(name.substr(0, dir.size()), dir, true)) continue;
      std::string rest = name.substr(dir.size());
      if (rest.find('/') != std::string::npos) continue;
      if (platform::MatchWildcard(mask, rest, true)) names.push_back(rest);
    }
  } else {
    names = platform::ListDirectory(pattern);
  }
  if (!with_extension) {
    for (auto& name : names) name = StripExtension(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string TDataEngine::UniqueFileName(std::string_view directory, std::string_view extension,
                                        bool memory) {
  std::string prefix = std::to_string(platform::CurrentThreadId()).substr(0, 5);
  std::string dir = platform::WithTrailingSeparator(directory);
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate = dir + prefix + std::to_string(n) + std::string(extension);
    if (!FileExists(candidate, memory)) return candidate;
  }
}

void TDataEngine::CloseAllFiles() {
  std::lock_guard guard(registry_lock_);
  // Destroying an entry closes its descriptor; temporary files on disk are
  // removed so that an engine going away leaves nothing behind.
  for (auto& file : os_files_) {
    if (file->Temporary) file->Delete();
  }
  os_files_.clear();
  memory_files_.clear();
}

}  // namespace koralt
