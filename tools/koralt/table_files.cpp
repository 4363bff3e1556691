#include "koralt/table_files.h"

#include "platform/fs.h"

namespace koralt::tool {

TTableFiles::TTableFiles(TDataEngine& engine, const std::string& directory, const std::string& table)
    : Engine(engine), Table(table) {
  std::string base = platform::WithTrailingSeparator(directory) + table;
  DataPath = base + engine.TableDataExtension;
  IndexPath = base + engine.TableIndexExtension;
  BlobPath = base + engine.TableBlobExtension;
  Data = std::make_unique<TDataFile>(engine, false, DataPath, table);
}

TTableFiles::~TTableFiles() {
  Blob.reset();
  Index.reset();
  Data.reset();
}

bool TTableFiles::Exists() const { return Engine.FileExists(DataPath, false); }

void TTableFiles::OpenForReading() {
  Data->Open(false, true);
  Index = std::make_unique<TIndexFile>(Engine, false, IndexPath, *Data);
  Index->Open(false, true);
  if (Data->BlobFieldCount() > 0) {
    Blob = std::make_unique<TBlobFile>(Engine, false, BlobPath, *Data);
    Blob->Open(false, true);
  }
  // The quick header checks the engine runs before a table is first used:
  // what the engine refuses is not printed either.
  Data->QuickCheck();
  Index->QuickCheck();
  if (Blob) Blob->QuickCheck();
}

void TTableFiles::FlushAndClose() {
  if (Blob) {
    Blob->FlushBuffers();
    Blob->WriteHeader();
    Blob->Close();
  }
  if (Index) {
    Index->FlushBuffers();
    Index->WriteHeader();
    Index->Close();
  }
  Data->FlushBuffers();
  Data->WriteHeader();
  Data->WriteDescriptors();
  Data->Close();
}

void TTableFiles::CloseAndDelete() {
  if (Blob) Blob->Close();
  if (Index) Index->Close();
  Data->Close();
  for (const std::string* path : {&DataPath, &IndexPath, &BlobPath}) Engine.DeleteFile(*path, false);
}

std::vector<int> TTableFiles::IndexSlots() const {
  std::vector<int> slots = {kPrimarySlot};
  for (int slot = 1; slot <= static_cast<int>(Index->Header().SecondaryCount); ++slot) slots.push_back(slot);
  if (!Index->Descriptor(kTextSlot).KeyFields().empty()) slots.push_back(kTextSlot);
  return slots;
}

}  // namespace koralt::tool
