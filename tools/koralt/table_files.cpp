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
  Data.reset();
}

bool TTableFiles::Exists() const { return Engine.FileExists(DataPath, false); }

void TTableFiles::OpenForReading() {
  Data->Open(false, true);
  if (Data->BlobFieldCount() > 0) {
    Blob = std::make_unique<TBlobFile>(Engine, false, BlobPath, *Data);
    Blob->Open(false, true);
  }
}

void TTableFiles::FlushAndClose() {
  if (Blob) {
    Blob->FlushBuffers();
    Blob->WriteHeader();
    Blob->Close();
  }
  Data->FlushBuffers();
  Data->WriteHeader();
  Data->WriteDescriptors();
  Data->Close();
}

void TTableFiles::CloseAndDelete() {
  if (Blob) Blob->Close();
  Data->Close();
  for (const std::string* path : {&DataPath, &IndexPath, &BlobPath}) Engine.DeleteFile(*path, false);
}

}  // namespace koralt::tool
