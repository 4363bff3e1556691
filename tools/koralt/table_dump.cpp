/*
 * Builds a JSON picture of a whole table: the raw data-file header, the field descriptors, every
 * physical record slot with its decoded values, and every index with its entries in tree order.
 * DumpTable opens the files shared and read-only through TTableFiles, which also checks any
 * password. It then reads slots 1 through the physical record count, copying each image out of the
 * engine buffer before releasing it. BLOB values are fetched from the BLOB file through the
 * reference stored in the record. Indexes are dumped last by walking each slot's B-tree. Names and
 * other text from the files are converted from Windows-1256 to UTF-8.
 */
#include "koralt/table_dump.h"

#include "koralt/json_values.h"
#include "koralt/table_files.h"
#include "platform/byte_order.h"
#include "platform/codepage.h"
#include "storage/table/blob_file.h"
#include "storage/btree/btree.h"
#include "storage/records/record_values.h"

namespace koralt::tool {
namespace {

using nlohmann::json;

// The header is read at fixed byte offsets, little-endian. The 4-byte integers run back to back
// from 25 to 41, the 2-byte counts sit at 45, 47 and 49, and the description is a short string of
// up to 100 characters starting at 71.
json HeaderToJson(const TDataFile& data) {
  const auto& h = data.HeaderImage();
  return json{
      {"changeCounter", le::I32(&h[0])},
      {"version", h[8]},
      {"signature", ToHex({&h[9], 16})},
      {"firstFreeRecord", le::I32(&h[25])},
      {"nextRecord", le::I32(&h[29])},
      {"lastRecordId", le::I32(&h[33])},
      {"lastAutoInc", le::I32(&h[37])},
      {"recordsInUse", le::I32(&h[41])},
      {"recordLength", le::U16(&h[45])},
      {"fieldCount", le::U16(&h[47])},
      {"blobFieldCount", le::U16(&h[49])},
      {"blobBlockSize", le::I32(&h[51])},
      {"lastBlobChange", le::I32(&h[55])},
      {"indexPageSize", le::I32(&h[59])},
      {"lastWriteTime", le::F64(&h[63])},
      {"description", platform::Cp1256ToUtf8(le::ShortString(&h[71], 100))},
      {"encrypted", h[172] != 0},
      {"passwordCheck", ToHex({&h[173], 16})},
      {"locale", le::U32(&h[189])},
      {"userMajor", le::U16(&h[193])},
      {"userMinor", le::U16(&h[195])},
  };
}

// There is one entry per descriptor, in field-list order. Enum members are written as their
// integer values so they can be compared with the raw file.
json FieldsToJson(const TDataFile& data) {
  json fields = json::array();
  for (const auto& f : data.FieldList().Fields()) {
    fields.push_back(json{
        {"number", f.FieldNo},
        {"name", platform::Cp1256ToUtf8(f.FieldName)},
        {"type", static_cast<int>(f.DataType)},
        {"subtype", static_cast<int>(f.SubType)},
        {"length", f.Length},
        {"scale", f.Scale},
        {"size", f.PhysicalSize},
        {"offset", f.Offset},
        {"required", f.Required},
        {"case", static_cast<int>(f.Case)},
        {"default", platform::Cp1256ToUtf8(f.DefaultValue)},
        {"min", platform::Cp1256ToUtf8(f.MinValue)},
        {"max", platform::Cp1256ToUtf8(f.MaxValue)},
        {"description", platform::Cp1256ToUtf8(f.Description)},
        {"compress", f.Compression},
    });
  }
  return fields;
}

// Each slot named by IndexSlots is emitted, including the text index when it has key fields. Key
// field numbers are paired by position with their per-field descending flags.
json IndexesToJson(TTableFiles& files) {
  json indexes = json::array();
  for (int slot : files.IndexSlots()) {
    const TIndexDescriptor& d = files.Index->Descriptor(slot);
    json fields = json::array();
    json descending = json::array();
    std::vector<std::int16_t> key_fields = d.KeyFields();
    for (std::size_t i = 0; i < key_fields.size(); ++i) {
      fields.push_back(key_fields[i]);
      descending.push_back(d.FieldDescending[i] != 0);
    }
    json entries = json::array();
    TBTree tree(*files.Index, slot, files.Data->LocaleId());
    TTreeWalk walk(tree);
    bool any = walk.First();
    // levels is the length of the walk path after First, that is, the depth from the root to the
    // first leaf. An empty tree reports 0 levels and no entries.
    std::size_t levels = any ? walk.Path().size() : 0;
    // Next returns false after the last entry. Each entry is written as a pair of the key in hex
    // and its record number.
    for (bool more = any; more; more = walk.Next()) {
      TTreeEntry entry = walk.Entry();
      entries.push_back(json::array({ToHex(entry.Key), entry.Record}));
    }
    indexes.push_back(json{{"slot", slot},
                           {"name", platform::Cp1256ToUtf8(d.Name)},
                           {"keyLength", d.KeyLength},
                           {"unique", d.Unique},
                           {"descending", d.Descending},
                           {"caseInsensitive", d.CaseInsensitive},
                           {"compression", d.Compression},
                           {"noRecordCounts", d.NoRecordCounts},
                           {"fields", std::move(fields)},
                           {"fieldDescending", std::move(descending)},
                           {"root", files.Index->RootPage(slot)},
                           {"levels", levels},
                           {"entries", std::move(entries)}});
  }
  return indexes;
}

}  // namespace

json DumpTable(TDataEngine& engine, const std::string& directory, const std::string& table,
               const std::optional<std::string>& password) {
  // A missing or wrong password, or a failed quick check, raises here, and the exception leaves
  // DumpTable before any JSON is built.
  TTableFiles files(engine, directory, table);
  files.OpenForReading(password);
  TDataFile& data = *files.Data;
  json out;
  out["header"] = HeaderToJson(data);
  out["fields"] = FieldsToJson(data);
  json records = json::array();
  // One buffer of the record length is reused for every slot.
  std::vector<std::uint8_t> image(data.RecordLength());
  // Physical numbers start at 1. Deleted slots are dumped too, with their flag set.
  for (std::uint32_t r = 1; r <= data.PhysicalRecordCount(); ++r) {
    // The image is copied and the buffer released at once, so no engine buffer is held while
    // fields are decoded and BLOBs are loaded.
    TRecord* record = data.GetRecord(nullptr, r, true);
    std::copy(record->Data(), record->Data() + image.size(), image.begin());
    data.ReleaseBuffer(record);
    // A nonzero first byte marks a slot as deleted.
    bool deleted = image[0] != 0;
    json values = json::object();
    for (const auto& f : data.FieldList().Fields()) {
      std::string name = platform::Cp1256ToUtf8(f.FieldName);
      // Fields other than BLOBs decode straight from the image.
      if (f.DataType != FieldType::Blob) {
        values[name] = FieldToJson(f, image);
        continue;
      }
      // A deleted record's chain went back to the free list with it. The
      // null flag is read through the bounds-checked field reader.
      if (deleted) {
        values[name] = nullptr;
        continue;
      }
      const bool is_null = ReadField(f, image).IsNull;
      TBlobReference ref = ReadBlobReference(f, image);
      // A null flag, a reference with no first block, or a table opened without a BLOB file gives
      // null rather than a read.
      if (is_null || ref.FirstBlock == 0 || !files.Blob) {
        values[name] = nullptr;
        continue;
      }
      // The buffer is primed with the field and the reference, and LoadValue fills in Value.
      TBlobBuffer value;
      value.Field = f;
      value.FirstBlock = ref.FirstBlock;
      value.ChangeNumber = ref.ChangeNumber;
      files.Blob->LoadValue(nullptr, value);
      values[name] = BlobToJson(f, value.Value);
    }
    // The RecordID is read from its fixed offset in the image, even for deleted slots.
    records.push_back(json{{"physical", r},
                           {"deleted", deleted},
                           {"RecordID", le::I32(image.data() + kRecordIdOffset)},
                           {"values", std::move(values)}});
  }
  out["records"] = std::move(records);
  // Indexes come after the records so the file objects are still open for the tree walks.
  out["indexes"] = IndexesToJson(files);
  return out;
}

}  // namespace koralt::tool
