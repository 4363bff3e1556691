// CopyTable: a new table with a cursor's structure and the records of its
// view. The copy is built under a staged name in the destination database
// and switched in by the file-swap protocol only when complete, so a
// failure leaves an existing table of that name as it was and no partial
// copy behind. Records are written straight into the new data file, each
// once, and the indexes are built afterwards from sorted keys.

#include <filesystem>
#include <memory>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/maintenance/table_maintenance.h"
#include "engine/transfer/table_stream.h"
#include "engine/maintenance/table_swap.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/text.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt {
namespace {

// The destination directory object, closed again on every path.
class TDestination {
public:
  TDestination(TDataDirectory& source, const std::string& database) : session_(source.Session()) {
    std::string name(platform::TrimBlanks(database));
    if (name.empty()) {
      directory_ = &session_.OpenDataDir(source.DatabaseName(), source.Directory());
    } else if (platform::SameText1256(name, "Memory")) {
      directory_ = &session_.OpenDataDir("Memory");
    } else {
      directory_ = &session_.OpenDataDir(name, name);
    }
  }
  ~TDestination() { session_.CloseDataDir(*directory_); }
  TDestination(const TDestination&) = delete;
  TDestination& operator=(const TDestination&) = delete;
  TDataDirectory& operator*() const { return *directory_; }

private:
  TDataSession& session_;
  TDataDirectory* directory_ = nullptr;
};

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

// Whether the destination's table is the source table itself, however its
// directory is spelled.
bool IsSourceTable(TDataTable& source, TDataDirectory& destination, const std::string& table) {
  TDataDirectory& from = source.Directory();
  if (from.IsMemory() != destination.IsMemory()) return false;
  const std::string& extension = source.Engine().TableDataExtension;
  const std::string target = destination.FileName(table, extension);
  if (platform::SameText1256(source.DataFile().FileName(), target)) return true;
  return !from.IsMemory() && SameFile(source.DataFile().FileName(), target);
}

// Refuses (KORALT_OSEACCES) while anyone uses the table that would be replaced.
void CheckReplaceable(TDataDirectory& directory, const std::string& table) {
  if (!directory.TableExists(table)) return;
  try {
    TDataCursor probe(directory);
    probe.Open(table, {.Exclusive = true, .Internal = true, .CheckHeaders = false});
    probe.Close();
  } catch (const EKORALTEngineError& e) {
    // A table too damaged (or too well locked by a password) to open may
    // still be replaced; one in use may not.
    if (e.ErrorCode() == KORALT_OSEACCES) throw;
  }
}

}  // namespace

void CopyTable(TDataCursor& cursor, const std::string& database, const std::string& table, bool with_indexes,
               const TPercentCallback& progress) {
  TDataTable& source = cursor.Table();
  TDataSession& session = cursor.Directory().Session();
  TDataEngine& engine = session.Engine();
  TDestination destination(cursor.Directory(), database);
  TDataDirectory& to = *destination;
  CheckMaintenanceAllowed(to);
  const std::string name = to.TableNameOf(table);
  if (IsSourceTable(source, to, name)) {
    RaiseError(KORALT_OSEACCES, {.DatabaseName = to.Directory(), .TableName = name});
  }

  TTableStructure structure;
  TTextIndexParams params;
  bool params_stored = false;
  std::int32_t last_record_id = 0;
  std::int32_t last_auto_inc = 0;
  {
    TDataCursor::TReadGuard guard(cursor);
    structure = StructureOf(source);
    params = source.IndexFile().ReadTextParams();
    params_stored = source.IndexFile().DataRoot(kTextSlot) != 0;
    last_record_id = source.DataFile().LastRecordId();
    last_auto_inc = source.DataFile().LastAutoInc();
  }
  for (TFieldDescriptor& f : structure.Fields) f.Calculated = false;
  std::erase_if(structure.Fields, [](const TFieldDescriptor& f) { return f.SkipOnRestructure; });
  if (!with_indexes) {
    structure.Primary.reset();
    structure.Indexes.clear();
    structure.TextIndexFields.clear();
  }
  if (structure.Properties.Encrypted) {
    const TDataPassword* password = session.FindPasswordByCheck(structure.Properties.PasswordCheck);
    if (password == nullptr) RaiseTableError(KORALT_NOTSUFFTABLERIGHTS, cursor.TableName());
    structure.Password = password->Text;
  }
  ValidateStructure(structure, name, engine);
  CheckReplaceable(to, name);

  TTableSwap swap(to, name, {engine.TableDataBackupExtension, engine.TableIndexBackupExtension,
                             engine.TableBlobBackupExtension});
  {
    TDataTable& created = to.CreateTable(swap.StagedName(), structure);
    if (params_stored) created.IndexFile().WriteTextParams(params);
    to.CloseTable(created);
  }
  {
    TDataCursor target(to);
    target.Open(swap.StagedName(), {.Exclusive = true, .Internal = true});
    try {
      TDataTable& copy = target.Table();
      TDataFile& data = copy.DataFile();
      TBlobFile* blobs = copy.BlobFile();
      const TFieldList& fields = source.DataFile().FieldList();
      std::vector<std::uint8_t> buffer(cursor.RecordSize());
      TPercentProgress report(progress, cursor.GetRecordCount(), session.ProgressSteps);
      std::uint64_t copied = 0;
      cursor.SetToBegin();
      while (cursor.GetNextRecord(buffer.data()) == 0) {
        for (const TFieldDescriptor& f : fields.Fields()) {
          if (f.DataType != FieldType::Blob || IsFieldNull(f, buffer)) continue;
          TBlobBuffer value;
          value.Field = f;
          std::uint32_t size = cursor.OpenBlob(f.FieldNo, buffer.data(), TDataCursor::kBlobRead);
          try {
            value.Value.resize(size);
            cursor.ReadBlob(f.FieldNo, buffer.data(), 0, size, value.Value.data());
          } catch (...) {
            cursor.FreeBlob(f.FieldNo, buffer.data());
            throw;
          }
          cursor.FreeBlob(f.FieldNo, buffer.data());
          if (value.Value.empty() || blobs == nullptr) {
            SetFieldNull(f, buffer);
            continue;
          }
          blobs->StoreValue(nullptr, value);
          WriteBlobReference(f, buffer, {value.FirstBlock, value.ChangeNumber});
        }
        // The digest is of the image as stored, with its new BLOB references.
        StoreRecordHash(buffer);
        TRecord* record = data.AllocateRecord(nullptr);
        record->CopyIn(buffer.data());
        record->SetRecordId(RecordIdOf(buffer));
        record->SetRecordHash(RecordHashOf(buffer));
        data.ReleaseBuffer(record);
        report.At(++copied);
      }
      // The source's keys were unique; a record left out of an index here
      // means the source was not sound, and the copy is not kept.
      if (!RebuildIndexes(copy).empty()) RaiseTableError(KORALT_KEYVIOL, name);
      data.SetLastRecordId(last_record_id);
      data.SetLastAutoInc(last_auto_inc);
      report.Done();
      target.Close();
    } catch (...) {
      if (target.IsOpen()) {
        try {
          target.Close();
        } catch (...) {
          // The copy's own failure is the one to report.
        }
      }
      throw;
    }
  }
  swap.Commit(false);
}

}  // namespace koralt
