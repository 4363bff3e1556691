/*
 * Builds the "lyrics" quatrain table in a data directory, fills it and reads back its largest
 * number. AppendLyrics creates the table from LyricsStructure when it is missing. It then writes
 * every row through one exclusive cursor and finishes with a single read-only open and close.
 * LargestLyricNumber uses a read-only cursor to read only the record at the end.
 */
#include "dataset/lyrics_table.h"

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "storage/records/record_values.h"
#include "storage/table/data_file.h"

namespace koralt {

// "number" is required, and the unique primary index makes a second row with an existing number
// fail on append.
TTableStructure LyricsStructure() {
  TTableStructure structure;
  TFieldDescriptor number;
  number.FieldName = "number";
  number.DataType = FieldType::Integer;
  number.Required = true;
  TFieldDescriptor poem;
  poem.FieldName = "poem";
  poem.DataType = FieldType::Blob;
  poem.SubType = FieldSubtype::Memo;
  structure.Fields = {number, poem};
  TIndexDefinition primary;
  primary.Fields = {{1, false}};
  primary.Unique = true;
  structure.Primary = primary;
  return structure;
}

void AppendLyrics(TDataDirectory& directory, const std::vector<TLyricRow>& rows) {
  if (!directory.TableExists(kLyricsTable)) {
    // The newly created table is closed at once, so the cursor below can open it exclusively on
    // its own.
    TDataTable& made = directory.CreateTable(kLyricsTable, LyricsStructure());
    directory.CloseTable(made);
  }
  TDataCursor cursor(directory);
  cursor.Open(kLyricsTable, {.Exclusive = true});
  const TFieldList& fields = cursor.Table().DataFile().FieldList();
  const TFieldDescriptor& number = *fields.FieldByName("number");
  const TFieldDescriptor& poem = *fields.FieldByName("poem");
  const std::uint32_t locale = cursor.Table().DataFile().LocaleId();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (const auto& [n, text] : rows) {
    // Each row starts from a freshly initialised buffer, so no value from the previous row carries
    // over. The number goes in as 4 little-endian bytes, and the poem goes through the blob calls
    // into the same record before it is appended.
    cursor.InitRecord(record.data());
    std::uint8_t bytes[4];
    le::PutI32(bytes, n);
    WriteField(number, record, bytes, locale);
    cursor.OpenBlob(poem.FieldNo, record.data(), TDataCursor::kBlobWrite);
    cursor.WriteBlob(poem.FieldNo, record.data(), 0, static_cast<std::uint32_t>(text.size()),
                     reinterpret_cast<const std::uint8_t*>(text.data()));
    cursor.AppendRecord(record.data(), false);
  }
  cursor.Close();
  // One shared open enters the table into the directory's lock file, so
  // that readers after this one (the viewer) find it there and never need
  // to write to the directory themselves.
  TDataCursor reader(directory);
  reader.Open(kLyricsTable, {.ReadOnly = true});
  reader.Close();
}

std::int32_t LargestLyricNumber(TDataDirectory& directory) {
  if (!directory.TableExists(kLyricsTable)) return 0;
  TDataCursor cursor(directory);
  cursor.Open(kLyricsTable, {.ReadOnly = true});
  std::vector<std::uint8_t> record(cursor.RecordSize());
  // The record just before the end is taken as the largest. A nonzero status (no record) or a null
  // number leaves 0.
  cursor.SetToEnd();
  std::int32_t largest = 0;
  if (cursor.GetPriorRecord(record.data()) == 0) {
    const TFieldDescriptor& number = *cursor.Table().DataFile().FieldList().FieldByName("number");
    TFieldRead read = ReadField(number, record);
    if (!read.IsNull) largest = le::I32(read.Bytes.data());
  }
  cursor.Close();
  return largest;
}

}  // namespace koralt
