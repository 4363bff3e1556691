/*
 * Creates a new table from a JSON description: options, fields, an optional primary index and
 * secondary indexes, records to insert, and physical record numbers to delete afterwards.
 * LoadTable makes the directory, refuses a table that already exists, and runs Loader. On any
 * exception it closes and deletes the partial files before rethrowing. Loader::Run parses options
 * and then fields, keys any password, creates the data file and any BLOB file, defines the
 * indexes, inserts the records and finally applies the deletions. Problems in the description
 * surface as LoadError messages prefixed with the field, record, index or options they concern.
 */
#include "koralt/table_load.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "koralt/json_values.h"
#include "koralt/sql_type.h"
#include "koralt/table_files.h"
#include "platform/codepage.h"
#include "platform/error_codes.h"
#include "storage/table/blob_file.h"
#include "storage/btree/btree.h"
#include "storage/btree/index_keys.h"
#include "storage/records/field_validation.h"
#include "storage/records/record_defaults.h"
#include "storage/records/record_values.h"

namespace koralt::tool {
namespace {

using nlohmann::json;

// Every description problem is thrown through here as a LoadError.
[[noreturn]] void Fail(const std::string& message) { throw LoadError(message); }

// A missing or null key gives an empty string. Strings are converted to Windows-1256 and fail if
// any character has no place in it.
std::string Text(const json& object, const char* key, const std::string& context) {
  if (!object.contains(key) || object[key].is_null()) return {};
  if (!object[key].is_string()) Fail(context + ": '" + key + "' must be a string");
  auto cp = platform::Utf8ToCp1256(object[key].get<std::string>());
  if (!cp) Fail(context + ": '" + key + "' has characters that Windows-1256 cannot hold");
  return *cp;
}

// Default, minimum and maximum may be written as JSON numbers or booleans
// too; they are kept as text like every value text of a field.
std::string ValueText(const json& object, const char* key, const std::string& context) {
  // A boolean becomes "TRUE" or "FALSE", and a number becomes its JSON text, so 3.5 becomes "3.5".
  // Anything else goes through Text, which rejects non-strings.
  if (!object.contains(key) || object[key].is_null()) return {};
  const json& v = object[key];
  if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
  if (v.is_number()) return v.dump();
  return Text(object, key, context);
}

// A missing or null key returns the fallback unchecked. Otherwise the value must be a JSON integer
// from low to high, so "compress": 10 fails.
template <typename T>
T Number(const json& object, const char* key, T fallback, T low, T high, const std::string& context) {
  if (!object.contains(key) || object[key].is_null()) return fallback;
  const json& v = object[key];
  if (!v.is_number_integer() || v.get<std::int64_t>() < low || v.get<std::int64_t>() > high) {
    Fail(context + ": '" + key + "' must be an integer from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<T>(v.get<std::int64_t>());
}

std::vector<TFieldDescriptor> ParseFields(const json& description, const std::string& table) {
  if (!description.contains("fields") || !description["fields"].is_array() || description["fields"].empty()) {
    Fail("the description needs a non-empty 'fields' array");
  }
  std::vector<TFieldDescriptor> fields;
  for (const json& entry : description["fields"]) {
    // The context names the field by position until its name is read, and by its name after that.
    std::string context = "field " + std::to_string(fields.size() + 1);
    if (!entry.is_object()) Fail(context + ": expected an object");
    TFieldDescriptor f;
    // Field numbers are 1-based, in array order.
    f.FieldNo = static_cast<std::int16_t>(fields.size() + 1);
    f.FieldName = Text(entry, "name", context);
    context = "field '" + entry.value("name", std::string()) + "'";
    // A missing type is parsed as the empty text, which matches no name and is reported as an
    // unknown type ''.
    std::string type_text = entry.value("type", std::string());
    auto type = ParseSqlType(type_text);
    if (!type) Fail(context + ": unknown type '" + type_text + "'");
    f.DataType = type->Type;
    f.SubType = type->SubType;
    f.Length = type->Length;
    f.Scale = type->Scale;
    if (entry.contains("required")) {
      if (!entry["required"].is_boolean()) Fail(context + ": 'required' must be true or false");
      f.Required = entry["required"].get<bool>();
    }
    f.DefaultValue = ValueText(entry, "default", context);
    f.MinValue = ValueText(entry, "min", context);
    f.MaxValue = ValueText(entry, "max", context);
    f.Description = Text(entry, "description", context);
    // An absent case leaves the default. Only "upper" and "lower" are accepted.
    std::string charcase = entry.value("case", std::string());
    if (charcase == "upper") {
      f.Case = CharCase::Upper;
    } else if (charcase == "lower") {
      f.Case = CharCase::Lower;
    } else if (!charcase.empty()) {
      Fail(context + ": 'case' must be \"upper\" or \"lower\"");
    }
    f.Compression = Number<std::uint8_t>(entry, "compress", 0, 0, 9, context);
    fields.push_back(std::move(f));
  }
  // Rules that span several fields are checked once all of them are parsed.
  ValidateFieldDefinitions(fields, table);
  return fields;
}

TTableProperties ParseOptions(TDataEngine& engine, const json& description) {
  TTableProperties props;
  // Without an options object the properties stay default-constructed.
  if (!description.contains("options")) return props;
  const json& o = description["options"];
  if (!o.is_object()) Fail("'options' must be an object");
  const std::string context = "options";
  // The range and the multiple of 8 are separate checks: 4100 passes the range but fails the
  // second check.
  props.IndexPageSize = Number<std::int32_t>(o, "indexPageSize", 4096, 1024, 16384, context);
  if (props.IndexPageSize % 8 != 0) Fail("options: 'indexPageSize' must be a multiple of 8");
  props.BlobBlockSize = Number<std::int32_t>(o, "blobBlockSize", 512, 64, 65536, context);
  if (props.BlobBlockSize % 8 != 0) Fail("options: 'blobBlockSize' must be a multiple of 8");
  props.Description = Text(o, "description", context);
  props.UserMajorVersion = Number<std::uint16_t>(o, "userMajor", 1, 0, 65535, context);
  props.UserMinorVersion = Number<std::uint16_t>(o, "userMinor", 0, 0, 65535, context);
  // The default of -1 is also the lowest value allowed.
  props.LastAutoInc = Number<std::int32_t>(o, "lastAutoInc", -1, -1, 2147483647, context);
  // A locale may be a numeric ID or a name. Either way the ID must then be known to the engine.
  if (o.contains("locale")) {
    if (o["locale"].is_number_integer()) {
      props.LocaleId = o["locale"].get<std::uint32_t>();
    } else if (o["locale"].is_string() && engine.LocaleExists(o["locale"].get<std::string>())) {
      props.LocaleId = engine.LocaleIdOf(o["locale"].get<std::string>());
    } else {
      Fail("options: unknown locale " + o["locale"].dump());
    }
    if (!engine.LocaleIdKnown(props.LocaleId)) Fail("options: unknown locale " + o["locale"].dump());
  }
  return props;
}

TIndexDefinition ParseIndex(const json& entry, const TFieldList& fields, const std::string& context, bool primary) {
  if (!entry.is_object()) Fail(context + ": expected an object");
  TIndexDefinition d;
  // The primary index is never named.
  if (!primary) d.Name = Text(entry, "name", context);
  if (!entry.contains("fields") || !entry["fields"].is_array() || entry["fields"].empty()) {
    Fail(context + ": 'fields' must be a non-empty array of field names");
  }
  const json* descending = entry.contains("descending") ? &entry["descending"] : nullptr;
  // descending may be shorter than fields, and fields without an entry stay ascending.
  if (descending != nullptr && (!descending->is_array() || descending->size() > entry["fields"].size())) {
    Fail(context + ": 'descending' must be an array of booleans, one per field at most");
  }
  for (std::size_t i = 0; i < entry["fields"].size(); ++i) {
    const json& name = entry["fields"][i];
    auto cp = name.is_string() ? platform::Utf8ToCp1256(name.get<std::string>()) : std::nullopt;
    // A non-string name, one that does not convert, or one FieldNumberOf does not find (0) is
    // reported as an unknown field.
    int number = cp ? fields.FieldNumberOf(*cp) : 0;
    if (number == 0) Fail(context + ": unknown field " + name.dump());
    TIndexKeyField key{static_cast<std::int16_t>(number), false};
    if (descending != nullptr && i < descending->size()) {
      if (!(*descending)[i].is_boolean()) Fail(context + ": 'descending' must hold booleans");
      key.Descending = (*descending)[i].get<bool>();
    }
    d.Fields.push_back(key);
  }
  // The primary index is always unique, whatever the entry says.
  d.Unique = primary || entry.value("unique", false);
  d.CaseInsensitive = entry.value("nocase", false);
  d.Compression = static_cast<KeyCompression>(Number<std::uint8_t>(entry, "compression", 0, 0, 3, context));
  return d;
}

class Loader {
public:
  Loader(TDataEngine& engine, TTableFiles& files, const json& description)
      : engine_(engine), files_(files), description_(description) {}

  // Options errors are raised before field errors because options are parsed first.
  void Run() {
    TTableProperties props = ParseOptions(engine_, description_);
    std::vector<TFieldDescriptor> fields = ParseFields(description_, files_.Table);
    if (description_.contains("options") && description_["options"].contains("password")) {
      // A table with a password: every unit but the data header is enciphered.
      const json& o = description_["options"];
      if (!o["password"].is_string()) Fail("options: 'password' must be a string");
      props.Encrypted = true;
      // Keying happens before CreateTable so the new files are written enciphered, and the check
      // value goes into the header through props.
      props.PasswordCheck = files_.UsePasswordForNewTable(Text(o, "password", "options"));
    }
    files_.Data->CreateTable(fields, props);
    // A BLOB file is made only when the created table has BLOB fields, and AddRecord stores BLOBs
    // only for such fields.
    if (files_.Data->BlobFieldCount() > 0) {
      files_.Blob = std::make_unique<TBlobFile>(engine_, false, files_.BlobPath, *files_.Data);
      files_.Blob->CreateFile();
    }
    // Indexes come after CreateTable because ParseIndex resolves field names through the data
    // file's field list.
    DefineIndexes();
    if (description_.contains("records")) {
      if (!description_["records"].is_array()) Fail("'records' must be an array");
      int n = 0;
      // Records are numbered from 1 for error messages.
      for (const json& record : description_["records"]) AddRecord(record, ++n);
    }
    // Deletions run after all inserts, so the numbers refer to the slots the inserts just filled.
    if (description_.contains("deleted")) DeleteRecords(description_["deleted"]);
  }

private:
  void DefineIndexes() {
    // The index file is created here rather than in TTableFiles.
    files_.Index = std::make_unique<TIndexFile>(engine_, false, files_.IndexPath, *files_.Data);
    files_.Index->Create();
    const TFieldList& fields = files_.Data->FieldList();
    if (description_.contains("primary")) {
      files_.Index->DefinePrimaryIndex(ParseIndex(description_["primary"], fields, "primary", true));
    }
    if (description_.contains("indexes")) {
      if (!description_["indexes"].is_array()) Fail("'indexes' must be an array");
      int n = 0;
      for (const json& entry : description_["indexes"]) {
        files_.Index->AddIndex(ParseIndex(entry, fields, "index " + std::to_string(++n), false));
      }
    }
  }

  // Applies `change` (insert or delete of the record's key) to every index.
  template <typename Change>
  void ForEachIndexKey(std::span<const std::uint8_t> image, Change&& change) {
    TDataFile& data = *files_.Data;
    for (int slot : files_.IndexSlots()) {
      if (slot == kTextSlot) continue;  // text indexes are not loaded from here
      TBTree tree(*files_.Index, slot, data.LocaleId());
      // The same key builder serves both insert and delete, so a delete finds exactly the key its
      // insert added.
      change(tree, BuildKey(files_.Index->Descriptor(slot), data.FieldList(), data.LocaleId(), image, files_.Table));
    }
  }

  void AddRecord(const json& values, int n) {
    const std::string context = "record " + std::to_string(n);
    if (!values.is_object()) Fail(context + ": expected an object of field values");
    TDataFile& data = *files_.Data;
    const TFieldList& list = data.FieldList();
    TCurrentValues now = TCurrentValues::FromSystemClock();
    // The zeroed image gets its defaults from InitRecord. `now` is captured once and used both for
    // defaults and for the constraint check.
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    InitRecord(list.Fields(), image, data.LocaleId(), now);

    std::vector<std::pair<const TFieldDescriptor*, std::vector<std::uint8_t>>> blobs;
    // Only the listed fields are assigned, and the rest keep their defaults. Hidden fields are
    // refused as unknown.
    for (const auto& [name, value] : values.items()) {
      auto cp = platform::Utf8ToCp1256(name);
      const TFieldDescriptor* field = cp ? list.FieldByName(*cp) : nullptr;
      if (field == nullptr || field->IsHidden()) Fail(context + ": unknown field '" + name + "'");
      std::string problem;
      if (field->DataType == FieldType::Blob) {
        std::vector<std::uint8_t> bytes;
        // BLOB bytes are only collected here, so a bad later field fails before any BLOB blocks
        // are written.
        problem = JsonToBlob(*field, value, bytes);
        if (problem.empty()) blobs.emplace_back(field, std::move(bytes));
      } else {
        problem = JsonToField(*field, value, image, data.LocaleId());
      }
      if (!problem.empty()) Fail(context + ", field '" + name + "': " + problem);
    }

    // BLOB values first: their references are part of the stored image.
    for (auto& [field, bytes] : blobs) {
      TBlobBuffer value;
      value.Field = *field;
      value.Value = std::move(bytes);
      value.Modified = true;
      files_.Blob->StoreValue(nullptr, value);
      // The first block and change number of each stored BLOB become the field's reference in the
      // image.
      WriteBlobReference(*field, image, {value.FirstBlock, value.ChangeNumber});
    }
    // Auto-increment values are assigned before the constraint check so the check sees them.
    AssignAutoIncValues(list.Fields(), image, data.LastAutoInc());
    try {
      CheckConstraints(list.Fields(), image, files_.Table, now);
    } catch (const EKORALTEngineError& e) {
      Fail(context + ": " + e.ErrorMessage());
    }
    // The counter advances only after the constraints pass.
    data.SetLastAutoInc(AdvanceAutoInc(list.Fields(), image, data.LastAutoInc()));
    SetRecordId(image, data.AdvanceRecordId());
    // The hash is stored once the rest of the image, including the record ID, is final.
    StoreRecordHash(image);

    TRecord* record = data.AllocateRecord(nullptr);
    // The physical number allocated here is what every index entry points to.
    std::int32_t physical = static_cast<std::int32_t>(record->Number);
    record->CopyIn(image.data());
    record->SetRecordId(RecordIdOf(image));
    record->SetRecordHash(RecordHashOf(image));
    data.ReleaseBuffer(record);
    // An index refusal is reported against the record. The whole table is then deleted by
    // LoadTable's catch.
    try {
      ForEachIndexKey(image, [&](TBTree& tree, const TKey& key) { tree.Insert(key, physical); });
    } catch (const EKORALTEngineError& e) {
      Fail(context + ": " + e.ErrorMessage());
    }
  }

  void DeleteRecords(const json& deleted) {
    if (!deleted.is_array()) Fail("'deleted' must be an array of physical record numbers");
    TDataFile& data = *files_.Data;
    std::set<std::int64_t> seen;
    for (const json& entry : deleted) {
      // Each entry must be an integer from 1 to the physical record count, and no number may
      // appear twice.
      if (!entry.is_number_integer() || entry.get<std::int64_t>() < 1 ||
          entry.get<std::int64_t>() > static_cast<std::int64_t>(data.PhysicalRecordCount()) ||
          !seen.insert(entry.get<std::int64_t>()).second) {
        Fail("deleted: " + entry.dump() + " is not a physical record that is in use");
      }
      auto r = static_cast<std::uint32_t>(entry.get<std::int64_t>());
      // A deleted record's BLOB values go back to the free blocks with it.
      TRecord* record = data.GetRecord(nullptr, r);
      std::vector<std::uint8_t> image(record->Data(), record->Data() + record->Size());
      data.ReleaseBuffer(record);
      for (const auto& f : data.FieldList().Fields()) {
        // A BLOB field whose byte at its offset is zero is skipped, so nothing is dropped for it.
        if (f.DataType != FieldType::Blob || image[f.Offset] == 0) continue;
        TBlobReference ref = ReadBlobReference(f, image);
        TBlobBuffer value;
        value.Field = f;
        value.FirstBlock = ref.FirstBlock;
        value.ChangeNumber = ref.ChangeNumber;
        files_.Blob->DropValue(nullptr, value);
      }
      // The keys are rebuilt from the image read before FreeRecord, so they match what AddRecord
      // inserted.
      ForEachIndexKey(image, [](TBTree& tree, const TKey& key) { tree.Delete(key); });
      data.FreeRecord(nullptr, r);
    }
  }

  TDataEngine& engine_;
  TTableFiles& files_;
  // This refers to the caller's JSON, which must outlive the Loader. LoadTable uses the Loader
  // only within one statement.
  const json& description_;
};

}  // namespace

void LoadTable(TDataEngine& engine, const std::string& directory, const std::string& table,
               const json& description) {
  if (!description.is_object()) throw LoadError("the description must be a JSON object");
  // Loading into a new place makes the place, as a copy would; a directory
  // that cannot be made is named, not the table that was never there.
  std::error_code error;
  // Creating a directory that already exists is not an error. is_directory catches a plain file of
  // that name.
  std::filesystem::create_directories(directory, error);
  if (error || !std::filesystem::is_directory(directory, error)) {
    throw LoadError("cannot create the directory '" + directory + "'" +
                    (error ? ": " + error.message() : std::string(": a file of that name is in the way")));
  }
  TTableFiles files(engine, directory, table);
  // An existing table is refused before the try, so its files are never deleted by the catch
  // below.
  if (files.Exists()) RaiseTableError(KORALT_TABLEEXISTS, table);
  try {
    Loader(engine, files, description).Run();
    // Closing is inside the try so a failed final write also removes the partial table.
    files.FlushAndClose();
  } catch (...) {
    // On any exception all three files are removed before the exception is rethrown.
    files.CloseAndDelete();
    throw;
  }
}

}  // namespace koralt::tool
