// The canned result table: its fields and ordering index, its name in the
// session's private directory, and the writing of values into its rows.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/clock.h"
#include "platform/os_error.h"
#include "platform/error_codes.h"
#include "sql/functions/value_convert.h"
#include "sql/select/select_run.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"
#include "storage/table/data_file.h"

namespace koralt::sql {

namespace {

// Bounds the counter in NewResultName: once this many names are all taken, the search stops and
// raises KORALT_OSUNKNOWN with EEXIST as the OS error.
constexpr int kMaxNameAttempts = 100000;

// A plain column of a source table copies that field's type, length, scale, case and compression.
// Aggregates and expressions take the column's own computed type. A string's length is its size
// minus the NUL, clamped to [1, kMaxFieldLength]: size 21 gives length 20, and size 0 or 1 gives
// 1. If the source has no field of that number, the descriptor keeps its defaults apart from the
// name.
TFieldDescriptor FieldOfColumn(const TSelectColumn& column) {
  TFieldDescriptor field;
  if (column.Source != nullptr && column.Aggregate == agg::None && !column.IsExpression) {
    if (const TFieldDescriptor* source = column.Source->Fields->FieldByNumber(column.SourceFieldNo)) {
      field.DataType = source->DataType;
      field.SubType = source->SubType;
      field.Length = source->Length;
      field.Scale = source->Scale;
      field.Case = source->Case;
      field.Compression = source->Compression;
    }
  } else {
    field.DataType = static_cast<FieldType>(column.DataType);
    field.SubType = static_cast<FieldSubtype>(column.SubType);
    field.Scale = column.Scale;
    if (column.DataType == dt::String) {
      // Other types leave Length at its default; only strings and byte types take a length from
      // the column's size.
      field.Length = static_cast<std::uint16_t>(std::clamp<std::int32_t>(column.Size - 1, 1, kMaxFieldLength));
    } else if (column.DataType == dt::Bytes || column.DataType == dt::VarBytes) {
      field.Length = static_cast<std::uint16_t>(std::clamp<std::int32_t>(column.Size, 1, kMaxFieldLength));
    }
  }
  // A result row takes the values it is given: no new AutoInc numbers.
  if (field.SubType == FieldSubtype::AutoInc) field.SubType = FieldSubtype::None;
  field.FieldName = column.Name;
  return field;
}

}  // namespace

// Names are the first five characters of the thread id followed by a counter. Thread 123456789
// tries "123450", "123451" and so on. On disk a name counts as free only once its data file has
// been created exclusively.
std::string TSelectRun::NewResultName() {
  TDataEngine& engine = directory_.Session().Engine();
  const std::string prefix = std::to_string(platform::CurrentThreadId()).substr(0, 5);
  for (int counter = 0; counter < kMaxNameAttempts; ++counter) {
    const std::string name = prefix + std::to_string(counter);
    // A memory directory has no files to claim, so the table's absence is all that is checked.
    if (result_directory_->IsMemory()) {
      if (!result_directory_->TableExists(name)) return name;
      continue;
    }
    if (result_directory_->TableExists(name)) continue;
    // Claimed by creating the data file exclusively: another process
    // looking for a name at the same moment gets EEXIST and moves on.
    const std::string path = result_directory_->Directory() + name + engine.TableDataExtension;
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Any open failure other than EEXIST is a real OS error and is raised at once with that errno.
    if (errno == EEXIST) continue;
    platform::SetLastOSError(errno);
    RaiseError(KORALT_OSUNKNOWN, {.DatabaseName = result_directory_->Directory(), .TableName = name});
  }
  platform::SetLastOSError(EEXIST);
  RaiseError(KORALT_OSUNKNOWN, {.DatabaseName = result_directory_->Directory(), .TableName = prefix});
}

// Builds the result's structure and creates the table, then closes it and reopens it through the
// result cursor. The primary index takes the first of these that applies: the ORDER BY columns,
// the GROUP BY columns of a grouped query, or the driving source's primary key fields that are
// selected as plain columns. The record id always comes last, and the index is unique.
void TSelectRun::CreateResultTable() {
  TDataSession& session = directory_.Session();
  TTableStructure structure;
  for (const TSelectColumn& column : columns_) structure.Fields.push_back(FieldOfColumn(column));
  // The primary index fixes the result order; the row identifier last keeps
  // equal keys in the order they were stored.
  TIndexDefinition primary;
  primary.Name = "";
  if (!order_columns_.empty()) {
    for (std::size_t i = 0; i < order_columns_.size(); ++i) {
      // Index field numbers are 1-based, so column index i becomes field i + 1.
      primary.Fields.push_back({static_cast<std::int16_t>(order_columns_[i] + 1), order_descending_[i]});
    }
    primary.CaseInsensitive = query_.OrderByNoCase;
  } else if (grouped_ && !group_columns_.empty()) {
    for (std::int32_t c : group_columns_) primary.Fields.push_back({static_cast<std::int16_t>(c + 1), false});
  } else if (!sources_.empty() && !steps_.empty()) {
    // The first step's source is the driving one. Its key fields that no plain column selects are
    // skipped, and later key fields are still looked for.
    TSelectSource* driving = steps_.front().Source;
    const TIndexDescriptor& index = driving->Cursor->Table().IndexFile().Descriptor(kPrimarySlot);
    const std::vector<std::int16_t> keys = index.KeyFields();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        const TSelectColumn& c = columns_[i];
        if (c.Source == driving && c.Aggregate == agg::None && !c.IsExpression && c.SourceFieldNo == keys[k]) {
          primary.Fields.push_back(
              {static_cast<std::int16_t>(i + 1), index.FieldDescending[k] != 0});
          break;
        }
      }
    }
    // Case-insensitivity is carried over only when at least one key field was mapped.
    if (!primary.Fields.empty() && index.CaseInsensitive) primary.CaseInsensitive = true;
  }
  primary.Fields.push_back({kRecordIdFieldNo, false});
  primary.Unique = true;
  structure.Primary = primary;
  structure.Properties.LocaleId = locale_;
  structure.Properties.BlobBlockSize = 512;
  // Pages hold at least three keys, however long the ORDER BY columns.
  std::uint32_t key = 0;
  for (const TIndexKeyField& k : primary.Fields) {
    if (k.FieldNo == kRecordIdFieldNo) {
      // The record id is counted as five bytes in the key estimate; every other field counts as
      // its physical size plus one.
      key += 5;
    } else {
      TFieldDescriptor f = structure.Fields[static_cast<std::size_t>(k.FieldNo - 1)];
      key += PhysicalSizeOf(f.DataType, f.Length) + 1U;
    }
  }
  std::int32_t page = 4096;
  while (page < 32768 && static_cast<std::uint32_t>(page - 13) / 3 < key + 8) page *= 2;
  structure.Properties.IndexPageSize = page;
  if (query_.HasPassword) {
    structure.Properties.Encrypted = true;
    structure.Password = query_.Password;
  }

  TOpenTableOptions create;
  // Cleared before the attempt so that a failed create is not mistaken for a table DropResultTable
  // must delete.
  result_created_ = false;
  create.Exclusive = true;
  if (query_.HasInto) {
    result_temporary_ = false;
    const TTableName& into = query_.Into;
    if (into.InMemory) {
      result_directory_ = &session.OpenDataDir("Memory", "");
    } else if (!into.Database.empty() && !platform::SameText1256(into.Database, directory_.DatabaseName())) {
      result_directory_ = &session.OpenDataDir(into.Database, into.Database);
    } else {
      result_directory_ = &session.OpenDataDir(directory_.DatabaseName(), directory_.Directory());
    }
    // An existing table of that name is refused (KORALT_TABLEEXISTS by the
    // directory), never replaced.
    result_name_ = into.Table;
  } else {
    result_temporary_ = true;
    result_directory_ = &session.OpenDataDir("", session.PrivateDir());
    result_name_ = NewResultName();
    // NewResultName already created the data file on disk. The create is told the name is
    // reserved, and on failure that placeholder file is unlinked below.
    create.NameReserved = !result_directory_->IsMemory();
  }
  try {
    TDataTable& table = result_directory_->CreateTable(result_name_, structure, create);
    result_created_ = true;
    result_directory_->CloseTable(table);
  } catch (...) {
    if (create.NameReserved && !result_created_) {
      ::unlink((result_directory_->Directory() + result_name_ + session.Engine().TableDataExtension).c_str());
    }
    throw;
  }
  result_created_ = true;
  result_ = std::make_unique<TDataCursor>(*result_directory_);
  TCursorOpenOptions options;
  options.Exclusive = true;
  options.TemporaryResult = result_temporary_;
  result_->Open(result_name_, options);
  // A private result is written, read back and deleted: its files stay in
  // memory (within the process's budget) and go when it is closed.
  if (result_temporary_) result_->Table().HoldFilesInMemory();
  // Rows are mostly read in the order they were stored: neighbouring
  // records come with one read.
  result_->SetReadAhead(std::max<std::uint32_t>(1, 65536U / std::max<std::uint32_t>(1, result_->RecordSize())));
  // The file paths are kept so that DropResultTable can still unlink them after the session has
  // closed the directory object.
  result_paths_.clear();
  if (!result_directory_->IsMemory()) {
    TDataEngine& engine = session.Engine();
    for (const std::string* ext : {&engine.TableDataExtension, &engine.TableIndexExtension, &engine.TableBlobExtension}) {
      result_paths_.push_back(result_directory_->FileName(result_name_, *ext));
    }
  }
  // row_ is a record-sized work buffer, zero-filled.
  row_.assign(result_->RecordSize(), 0);
}

// Never throws: every failure during cleanup is swallowed so that the remaining steps still run
// and the state ends reset.
void TSelectRun::DropResultTable() noexcept {
  if (result_ && !result_->HasDirectory()) {
    // The session closed the directory object first (and with it the
    // table): the files of a temporary result go by their paths.
    if (result_created_ && result_temporary_) {
      for (const std::string& path : result_paths_) ::unlink(path.c_str());
    }
    result_.reset();
    result_directory_ = nullptr;
    result_created_ = false;
    return;
  }
  if (result_) {
    try {
      // Errors from closing are ignored so that the temporary files are still removed.
      result_->Close(true);
    } catch (...) {
    }
    result_.reset();
  }
  if (result_directory_ == nullptr) return;
  if (result_created_ && result_temporary_) {
    try {
      // Files kept in memory went with the table's close (any that could
      // not be kept goes by name).
      TDataEngine& engine = result_directory_->Session().Engine();
      // When the data file still exists, the table layer deletes the whole table; otherwise only
      // the leftover index and blob files are removed.
      if (engine.FileExists(result_directory_->FileName(result_name_, engine.TableDataExtension),
                            result_directory_->IsMemory())) {
        result_directory_->DeleteTable(result_name_);
      } else {
        for (const std::string* ext : {&engine.TableIndexExtension, &engine.TableBlobExtension}) {
          const std::string file = result_directory_->FileName(result_name_, *ext);
          if (engine.FileExists(file, result_directory_->IsMemory())) engine.DeleteFile(file, result_directory_->IsMemory());
        }
      }
    } catch (...) {
      // The files of a temporary result are ours alone; whatever the table
      // layer refuses goes by name.
      TDataEngine& engine = result_directory_->Session().Engine();
      // The fallback builds the paths from directory, name and extension for all three files.
      for (const std::string* ext :
           {&engine.TableDataExtension, &engine.TableIndexExtension, &engine.TableBlobExtension}) {
        engine.DeleteFile(result_directory_->Directory() + result_name_ + *ext, result_directory_->IsMemory());
      }
    }
  }
  result_created_ = false;
  try {
    // Closes the directory that CreateResultTable opened.
    result_directory_->Session().CloseDataDir(*result_directory_);
  } catch (...) {
  }
  result_directory_ = nullptr;
}

// Writes one value into a record image by the field's type. NULL, and any value that fails to
// convert, leaves the field NULL rather than raising an error.
void TSelectRun::WriteValue(const TFieldDescriptor& field, std::vector<std::uint8_t>& record,
                            const TExpToken& value) {
  const std::span<std::uint8_t> image(record);
  if (value.IsNull) {
    SetFieldNull(field, image);
    return;
  }
  const auto type = static_cast<std::uint8_t>(field.DataType);
  if (field.DataType == FieldType::Blob) {
    std::string_view bytes;
    // Only strings, memos and BLOBs give bytes to a BLOB field. A non-memo BLOB gives its raw
    // buffer clamped to [0, Capacity]; any other value leaves the bytes empty.
    if (IsStringFamily(value.DataType, value.SubType) || value.DataType == dt::Blob) {
      bytes = value.DataType == dt::Blob && value.SubType != st::Memo
                  ? std::string_view(reinterpret_cast<const char*>(value.Data()),
                                     static_cast<std::size_t>(std::clamp(value.Size, 0, value.Capacity())))
                  : value.StringValue();
    }
    // Empty content is stored as a NULL BLOB, so an empty text and a NULL read back alike.
    if (bytes.empty()) {
      SetFieldNull(field, image);
      return;
    }
    // Under a bulk writer the bytes are copied into bulk_value_ and handed over; otherwise they
    // are written through the cursor's blob at offset 0.
    if (bulk_) {
      bulk_value_.Value.assign(bytes.begin(), bytes.end());
      bulk_->StoreBlob(field, image, bulk_value_);
      return;
    }
    result_->OpenBlob(field.FieldNo, record.data(), TDataCursor::kBlobWrite);
    result_->WriteBlob(field.FieldNo, record.data(), 0, static_cast<std::uint32_t>(bytes.size()),
                       reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return;
  }
  if (field.DataType == FieldType::String) {
    if (IsStringFamily(value.DataType, value.SubType)) {
      WriteFieldText(field, image, value.StringValue(), locale_);
      return;
    }
    TExpPtr text = NewToken();
    // The size counts the NUL, so the conversion truncates to the field length. A length of 10
    // turns 12345678901234 into "1234567890".
    TValueType target{dt::String, 0, field.Length + 1, 0};
    if (!ConvertValue(value, target, *text)) {
      SetFieldNull(field, image);
      return;
    }
    WriteFieldText(field, image, text->StringValue(), locale_);
    return;
  }
  const TExpToken* source = &value;
  TExpPtr converted;
  // Conversion happens only when the type differs or a BCD value's scale differs from the field's.
  // A value that does not fit the field, such as 70000 for a smallint, makes the field NULL.
  if (value.DataType != type || (type == dt::Bcd && value.Scale != field.Scale)) {
    converted = NewToken();
    TValueType target{type, static_cast<std::uint8_t>(field.SubType), FixedSizeOf(type), field.Scale};
    // For byte fields the target size is the field length, so the bytes are padded with zeros or
    // cut to fit.
    if (type == dt::Bytes || type == dt::VarBytes) target.Size = field.Length;
    if (!ConvertValue(value, target, *converted)) {
      SetFieldNull(field, image);
      return;
    }
    source = converted.get();
  }
  // Copies at most the field's physical size, and never more than the value buffer holds.
  const std::size_t size = std::min<std::size_t>(field.PhysicalSize, static_cast<std::size_t>(source->Capacity()));
  WriteField(field, image, {source->Data(), size}, locale_);
}

}  // namespace koralt::sql
