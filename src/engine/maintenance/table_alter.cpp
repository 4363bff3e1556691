// AlterTable: giving a table a new structure in one of three ways (written
// in place, indexes built anew, every record copied), with the losses of
// the copy reported to the caller, who may stop it.

#include <deque>
#include <set>

#include "engine/session/data_session.h"
#include "engine/maintenance/table_alter_convert.h"
#include "engine/maintenance/table_maintenance.h"
#include "engine/maintenance/table_maintenance_parts.h"
#include "engine/maintenance/table_swap.h"
#include "platform/charcase.h"
#include "platform/collation.h"
#include "platform/text.h"
#include "storage/btree/index_keys.h"
#include "storage/data_engine.h"
#include "storage/records/record_defaults.h"
#include "storage/records/record_values.h"
#include "storage/table/blob_file.h"
#include "storage/table/table_password.h"

namespace koralt {

using namespace maintenance;

namespace {

// The callback said stop.
struct TAlterStopped {};

// Passes each data loss to the caller's callback. The callback may answer stop, or ask not to be
// asked again.
class TLossReporter {
public:
  explicit TLossReporter(const TDataLossCallback& callback) : callback_(callback) {}
  // Throws TAlterStopped when the callback leaves Continue false.
  void Report(TDataLossCause cause, const std::string& context) {
    // With no callback, or after the callback set stop_asking, every loss is accepted silently and
    // the copy goes on.
    if (!callback_ || stop_asking_) return;
    bool go_on = true;
    bool stop_asking = false;
    // go_on and stop_asking start as true and false, so a callback that sets neither lets the copy
    // go on and keeps asking.
    callback_(cause, context, go_on, stop_asking);
    stop_asking_ = stop_asking;
    if (!go_on) throw TAlterStopped{};
  }

private:
  // Held by reference: the callback must outlive the reporter.
  const TDataLossCallback& callback_;
  bool stop_asking_ = false;
};

bool SameTextNoCase(const std::string& a, const std::string& b) { return platform::SameText1256(a, b); }

// Whether the stored values of a field must be rewritten for the change
// from `a` to `b` (the in-place write may change only names, descriptions).
bool FieldLayoutDiffers(const TFieldDescriptor& a, const TFieldDescriptor& b) {
  return a.DataType != b.DataType || a.SubType != b.SubType || a.Length != b.Length ||
         a.PhysicalSize != b.PhysicalSize || a.Scale != b.Scale || a.PhysicalScale != b.PhysicalScale ||
         a.Required != b.Required || a.Case != b.Case || a.Compression != b.Compression ||
         !SameTextNoCase(a.DefaultValue, b.DefaultValue) || !SameTextNoCase(a.MinValue, b.MinValue) ||
         !SameTextNoCase(a.MaxValue, b.MaxValue);
}

// Index names are not compared, so renaming an index alone leaves the definitions equal, and
// WriteInPlace applies the rename. Key fields are compared position by position on field number
// and direction.
bool SameKeyDefinition(const TIndexDefinition& a, const TIndexDefinition& b) {
  if (a.Fields.size() != b.Fields.size() || a.CaseInsensitive != b.CaseInsensitive || a.Unique != b.Unique ||
      a.Compression != b.Compression || a.NoRecordCounts != b.NoRecordCounts) {
    return false;
  }
  for (std::size_t i = 0; i < a.Fields.size(); ++i) {
    if (a.Fields[i].FieldNo != b.Fields[i].FieldNo || a.Fields[i].Descending != b.Fields[i].Descending) return false;
  }
  return true;
}

bool SameTextParams(const TTextIndexParams& a, const TTextIndexParams& b) {
  return a.StopWords == b.StopWords && a.SpaceChars == b.SpaceChars && a.IncludeChars == b.IncludeChars;
}

bool NeedsRewrite(const TTableStructure& old_s, const TTableStructure& s, const std::string& old_password) {
  const TTableProperties& a = old_s.Properties;
  const TTableProperties& b = s.Properties;
  if (a.Encrypted != b.Encrypted || a.IndexPageSize != b.IndexPageSize || a.BlobBlockSize != b.BlobBlockSize ||
      a.LocaleId != b.LocaleId || old_s.Fields.size() != s.Fields.size()) {
    return true;
  }
  // The old password is empty when the session could not match the old table's password check. In
  // that case any given password differs and forces a rewrite.
  if (b.Encrypted && TablePasswordText(s.Password).value_or(std::string()) != old_password) return true;
  for (std::size_t i = 0; i < s.Fields.size(); ++i) {
    const TFieldDescriptor& f = s.Fields[i];
    // A field in another place, or a new one, changes the record layout.
    if (f.TableFieldNo != static_cast<std::int16_t>(i + 1)) return true;
    if (FieldLayoutDiffers(old_s.Fields[i], f)) return true;
  }
  return false;
}

bool IndexesDiffer(const TTableStructure& old_s, const TTableStructure& s, const TTextIndexParams& old_params,
                   const std::optional<TTextIndexParams>& params) {
  if (old_s.Primary.has_value() != s.Primary.has_value()) return true;
  if (s.Primary && !SameKeyDefinition(*old_s.Primary, *s.Primary)) return true;
  if (old_s.Indexes.size() != s.Indexes.size()) return true;
  for (std::size_t i = 0; i < s.Indexes.size(); ++i) {
    if (!SameKeyDefinition(old_s.Indexes[i], s.Indexes[i])) return true;
  }
  if (old_s.TextIndexFields != s.TextIndexFields) return true;
  // Text-index parameters count only when the caller gave some. Otherwise the stored ones are
  // kept, and no rebuild is needed for them.
  return params.has_value() && !SameTextParams(old_params, *params);
}

// Writes what may change without touching a record or an index entry:
// field names and descriptions, index names, the header's description,
// user versions and last AutoInc value.
void WriteInPlace(TDataTable& table, const TTableStructure& s) {
  // Descriptors are rewritten for every field with FieldNo set to its place. Because NeedsRewrite
  // found no layout change, only names and descriptions can differ.
  TDataFile& data = table.DataFile();
  for (std::size_t i = 0; i < s.Fields.size(); ++i) {
    TFieldDescriptor changed = s.Fields[i];
    changed.FieldNo = static_cast<std::int16_t>(i + 1);
    data.UpdateDescriptor(static_cast<int>(i + 1), changed);
  }
  data.SetDescription(s.Properties.Description);
  data.SetUserVersions(s.Properties.UserMajorVersion, s.Properties.UserMinorVersion);
  data.SetLastAutoInc(s.Properties.LastAutoInc);
  data.MarkHeaderChanged();
  TIndexFile& index = table.IndexFile();
  bool renamed = false;
  // Only as many indexes as both sides have are compared by position. The index header is marked
  // dirty only when a name changed.
  for (std::size_t i = 0; i < s.Indexes.size() && i < index.SecondaryCount(); ++i) {
    TIndexDescriptor d = index.Descriptor(static_cast<int>(i + 1));
    if (d.Name != s.Indexes[i].Name) {
      d.Name = s.Indexes[i].Name;
      index.SetDescriptor(static_cast<int>(i + 1), d);
      renamed = true;
    }
  }
  if (renamed) index.MarkHeaderDirty();
  data.WriteDescriptors();
  data.WriteHeader(true);
  index.WriteHeader();
}

// The text-index parameters the altered table keeps: the given ones, or
// the table's own when it has them stored.
std::optional<TTextIndexParams> ParamsToStore(TDataTable& old_table, const std::optional<TTextIndexParams>& given) {
  if (given) return given;
  // A zero data root in the text slot is taken to mean the table has no stored parameters.
  if (old_table.IndexFile().DataRoot(kTextSlot) != 0) return old_table.IndexFile().ReadTextParams();
  return std::nullopt;
}

// The records and BLOBs stay as they are, byte for byte; only the index
// file is new. False when a unique index of the new structure meets equal
// keys (nothing is changed then).
bool RebuildIndexesOnly(TDataDirectory& directory, TDataTable& old_table, const std::string& table,
                        const TTableStructure& s, const std::optional<TTextIndexParams>& params, bool keep_backup,
                        const TMaintenanceCallbacks& callbacks, TExclusiveCursor& source) {
  TDataEngine& engine = directory.Session().Engine();
  const bool memory = directory.IsMemory();
  // The new files are built under the swap's staged name. The old table is replaced only by
  // swap.Commit at the end.
  TTableSwap swap(directory, table, BackupExtensions(engine));
  {
    // Creating the staged table gives it an index file and header for the new structure. It is
    // closed right away so its data and BLOB files can be replaced.
    TDataTable& created = directory.CreateTable(swap.StagedName(), s);
    directory.CloseTable(created);
  }
  // Deletes the staged file of that extension and copies the old one in its place. A null file, as
  // for a table without BLOBs, leaves no staged file of that kind.
  auto replace_with_copy = [&](TEngineFile* file, const std::string& extension) {
    std::string staged = directory.FileName(swap.StagedName(), extension);
    if (engine.FileExists(staged, memory)) engine.DeleteFile(staged, memory);
    if (file != nullptr) file->CopyToFile(staged);
  };
  replace_with_copy(&old_table.DataFile(), engine.TableDataExtension);
  replace_with_copy(old_table.BlobFile(), engine.TableBlobExtension);
  {
    TExclusiveCursor target(directory, swap.StagedName());
    TDataTable& staged = target.Table();
    // The copied data header still holds the old names and description, so the new ones are
    // written before the indexes are built.
    WriteInPlace(staged, s);
    if (params) staged.IndexFile().WriteTextParams(*params);
    // Returns before source.Close and swap.Commit, so the old table is neither closed nor
    // replaced.
    if (!RebuildIndexes(staged, callbacks, "Rebuilding indexes").empty()) return false;
    target.Close();
  }
  source.Close();
  swap.Commit(keep_backup);
  return true;
}

// A table where every unique index of the new structure keeps the keys it
// has been given, to leave out the records that would repeat one.
class TUniqueKeys {
public:
  // Looks at slot 0 and each secondary slot up to SecondaryCount. Only unique indexes are kept.
  explicit TUniqueKeys(TDataTable& table) {
    TIndexFile& index = table.IndexFile();
    const TFieldList& fields = table.DataFile().FieldList();
    for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
      const TIndexDescriptor& d = index.Descriptor(slot);
      if (!d.Unique) continue;
      // Each comparer lives on the heap so the raw pointer captured by its set's ordering stays
      // valid when indexes_ grows and moves its elements.
      auto comparer = std::make_unique<TKeyComparer>(d, fields, table.DataFile().LocaleId(), false, table.TableName());
      const TKeyComparer* c = comparer.get();
      auto less = [c](const TKey& a, const TKey& b) { return c->Compare(a.data(), b.data()) < 0; };
      indexes_.push_back({slot, index.IndexDisplayName(slot), std::move(comparer),
                          std::set<TKey, std::function<bool(const TKey&, const TKey&)>>(less)});
    }
  }

  // The name of the first unique index that already holds the record's
  // key; empty when none does.
  std::string Conflict(TDataTable& table, std::span<const std::uint8_t> image, std::vector<TKey>& keys) const {
    // Builds one key per unique index, in the order of indexes_, and stops at the first key
    // already held. On a conflict, keys may therefore hold fewer entries than indexes_.
    keys.clear();
    for (const TUnique& u : indexes_) {
      keys.push_back(BuildKey(table.IndexFile().Descriptor(u.Slot), table.DataFile().FieldList(),
                              table.DataFile().LocaleId(), image));
      if (u.Keys.count(keys.back()) != 0) return u.Name;
    }
    return {};
  }
  void Add(std::vector<TKey>& keys) {
    // Called only after Conflict found nothing, when keys holds one key per unique index. Entry i
    // goes to indexes_[i], and the keys are moved out.
    for (std::size_t i = 0; i < keys.size(); ++i) indexes_[i].Keys.insert(std::move(keys[i]));
  }

private:
  struct TUnique {
    int Slot;
    std::string Name;
    std::unique_ptr<TKeyComparer> Comparer;
    // Ordered by the index's comparer, so two keys the comparer finds equal count as one.
    std::set<TKey, std::function<bool(const TKey&, const TKey&)>> Keys;
  };
  std::vector<TUnique> indexes_;
};

// Copies every live record into a new table of structure `s`.
void Rewrite(TDataDirectory& directory, TDataTable& old_table, const std::string& table, const TTableStructure& s,
             const std::optional<TTextIndexParams>& params, bool keep_backup, TLossReporter& losses,
             const TMaintenanceCallbacks& callbacks, TExclusiveCursor& source) {
  TDataEngine& engine = directory.Session().Engine();
  TTableSwap swap(directory, table, BackupExtensions(engine));
  {
    // The text parameters are written into the new index file before any record arrives.
    TDataTable& created = directory.CreateTable(swap.StagedName(), s);
    if (params) created.IndexFile().WriteTextParams(*params);
    directory.CloseTable(created);
  }
  {
    TExclusiveCursor target(directory, swap.StagedName());
    TDataTable& new_table = target.Table();
    TDataFile& data = new_table.DataFile();
    TDataFile& old_data = old_table.DataFile();
    const std::uint32_t locale = data.LocaleId();
    std::span<const TFieldDescriptor> old_fields = old_data.FieldList().Fields();
    std::span<const TFieldDescriptor> new_fields = data.FieldList().Fields();
    // For each old field (by number) the new field its values go to.
    std::vector<const TFieldDescriptor*> target_of(old_fields.size() + 1, nullptr);
    for (std::size_t i = 0; i < s.Fields.size(); ++i) {
      std::int16_t origin = s.Fields[i].TableFieldNo;
      // Example: if new field 1 has TableFieldNo 3, then target_of[3] points at new field 1. Entry
      // 0 is never used, and old fields that no new field names stay null.
      if (origin > 0) target_of[static_cast<std::size_t>(origin)] = data.FieldList().FieldByNumber(static_cast<int>(i + 1));
    }
    TStringCompare compare;
    // With locale 0, compare stays default-constructed when it is passed to CheckConstraints.
    if (locale != 0) {
      compare = [locale](std::string_view a, std::string_view b) { return platform::CompareText(a, b, locale); };
    }
    const bool constraints = HasConstraints(new_fields);
    TUniqueKeys unique(new_table);
    std::vector<TKey> keys;
    // A negative LastAutoInc starts the counter at 0.
    std::int32_t last_auto = std::max<std::int32_t>(0, s.Properties.LastAutoInc);
    std::vector<std::uint8_t> image(data.RecordLength());
    struct TPendingBlob {
      const TFieldDescriptor* Field;
      std::vector<std::uint8_t> Value;
    };
    std::vector<TPendingBlob> blobs;
    TProgress progress(callbacks, "Altering table", old_data.PhysicalRecordCount(),
                       directory.Session().ProgressSteps);
    // Read once, so every copied record gets the same current values for defaults and constraints.
    const TCurrentValues now = TCurrentValues::FromSystemClock();
    ForEachLiveRecord(old_table, [&](std::uint32_t r, std::span<const std::uint8_t> old_image) {
      progress.At(r);
      blobs.clear();
      // Each record starts from the new structure's initial image, so new fields get their
      // defaults.
      InitRecord(new_fields, image, locale, now);
      try {
        for (const TFieldDescriptor& from : old_fields) {
          if (from.IsHidden()) continue;
          const TFieldDescriptor* to = target_of[static_cast<std::size_t>(from.FieldNo)];
          if (to == nullptr) {
            // Reported once per live record, not once per field, until the callback stops asking.
            losses.Report(TDataLossCause::dlFieldDeletion, from.FieldName);
            continue;
          }
          const bool old_blob = from.DataType == FieldType::Blob;
          if (to->DataType == FieldType::Blob) {
            // The value is only kept here. It is stored in the BLOB file after the record passes
            // every check, and an empty value leaves the field null.
            SetFieldNull(*to, image);
            std::vector<std::uint8_t> value;
            if (old_blob) {
              std::string bytes = MemoOf(old_table, from, old_image);
              value.assign(bytes.begin(), bytes.end());
            } else {
              std::string text = ValueText(from, old_image);
              value.assign(text.begin(), text.end());
            }
            if (!value.empty()) blobs.push_back({to, std::move(value)});
            continue;
          }
          if (old_blob) {
            SetFieldNull(*to, image);
            // A non-BLOB target cannot take the old BLOB, so the value is lost. This is reported
            // only when there was a value.
            if (!IsFieldNull(from, old_image)) losses.Report(TDataLossCause::dlFieldConversion, to->FieldName);
            continue;
          }
          // A failed conversion is reported but the record is still copied, with whatever the
          // conversion left in the field.
          if (!ConvertFieldValue(from, old_image, *to, image, locale)) {
            losses.Report(TDataLossCause::dlFieldConversion, to->FieldName);
          }
        }
        SetRecordId(image, RecordIdOf(old_image));
        AssignAutoIncValues(new_fields, image, last_auto);
        if (constraints) {
          // A BLOB value waiting to be stored counts as present.
          for (const TPendingBlob& b : blobs) image[b.Field->Offset] = 1;
          try {
            CheckConstraints(new_fields, image, table, now, compare);
          } catch (const EKORALTEngineError& e) {
            std::uint16_t code = e.ErrorCode();
            // Only minimum, maximum and required failures count as validity losses. Any other
            // engine error is rethrown, and the outer catch reports it as an unknown loss.
            if (code != KORALT_MINVALERR && code != KORALT_MAXVALERR && code != KORALT_REQDERR) throw;
            losses.Report(TDataLossCause::dlValidityCheckFail, e.Context().Texts.FieldName);
            // Returning from the lambda leaves this record out. TAlterStopped from Report is not
            // an engine error, so it passes both catches up to AlterTable.
            return;
          }
        }
        if (std::string index = unique.Conflict(new_table, image, keys); !index.empty()) {
          losses.Report(TDataLossCause::dlKeyViolation, index);
          return;
        }
      } catch (const EKORALTEngineError&) {
        losses.Report(TDataLossCause::dlUnknown, std::string());
        return;
      }
      // Keys are added only for records that are kept, so a record left out never blocks a later
      // one.
      unique.Add(keys);
      last_auto = AdvanceAutoInc(new_fields, image, last_auto);
      for (TPendingBlob& b : blobs) {
        TBlobBuffer value;
        value.Field = *b.Field;
        value.Value = std::move(b.Value);
        // BLOBs are stored only now, for a record that is kept. Their references are written into
        // the image before its hash.
        new_table.BlobFile()->StoreValue(nullptr, value);
        WriteBlobReference(*b.Field, image, {value.FirstBlock, value.ChangeNumber});
      }
      // The digest is of the image as stored, with its BLOB references.
      StoreRecordHash(image);
      TRecord* record = data.AllocateRecord(nullptr);
      record->CopyIn(image.data());
      record->SetRecordId(RecordIdOf(image));
      record->SetRecordHash(RecordHashOf(image));
      data.ReleaseBuffer(record);
    });
    progress.Done();
    // Unique conflicts were already filtered out, so a failed rebuild here is raised as index
    // corruption.
    if (!RebuildIndexes(new_table).empty()) {
      RaiseError(KORALT_INDEXCORRUPT, {.TableName = table});
    }
    // The new table continues from the old table's last record id and from the highest AutoInc
    // value assigned during the copy.
    data.SetLastRecordId(old_data.LastRecordId());
    data.SetLastAutoInc(last_auto);
    target.Close();
  }
  // The old table is closed before the swap replaces its files.
  source.Close();
  swap.Commit(keep_backup);
}

// Removes a password the session learnt only for the alteration.
class TPasswordScope {
public:
  TPasswordScope(TDataSession& session, std::string password) : session_(session) {
    // Kept for removal only when the session did not already know the password at construction. A
    // password known beforehand stays.
    if (!password.empty() && session.FindPasswordByName(password) == nullptr) password_ = std::move(password);
  }
  ~TPasswordScope() {
    if (!password_.empty()) session_.DelPassword(password_);
  }
  TPasswordScope(const TPasswordScope&) = delete;
  TPasswordScope& operator=(const TPasswordScope&) = delete;

private:
  TDataSession& session_;
  std::string password_;
};

}  // namespace

// Reads a table's structure through an internal cursor and sets each field's origin to its own
// number. Passed unchanged to AlterTable, this maps every field to itself.
TTableStructure AlterableStructureOf(TDataDirectory& directory, const std::string& table) {
  TDataCursor cursor(directory);
  cursor.Open(table, {.Internal = true});
  TTableStructure s = StructureOf(cursor.Table());
  cursor.Close();
  for (TFieldDescriptor& f : s.Fields) f.TableFieldNo = f.FieldNo;
  return s;
}

namespace {

// Maps every key field with a number above 0, and every text-index field, through map. The field
// list itself is renumbered by the callers.
void Renumber(TTableStructure& s, const std::function<std::int16_t(std::int16_t)>& map) {
  auto fix = [&](TIndexDefinition& d) {
    for (TIndexKeyField& k : d.Fields) {
      if (k.FieldNo > 0) k.FieldNo = map(k.FieldNo);
    }
  };
  if (s.Primary) fix(*s.Primary);
  for (TIndexDefinition& d : s.Indexes) fix(d);
  for (std::int16_t& f : s.TextIndexFields) f = map(f);
}

}  // namespace

void InsertStructureField(TTableStructure& s, TFieldDescriptor field, std::size_t position) {
  // The position is 1-based. Zero or anything past the last field appends; a position equal to the
  // count inserts before the last field.
  if (position == 0 || position > s.Fields.size()) position = s.Fields.size() + 1;
  const auto at = static_cast<std::int16_t>(position);
  // Example with three fields and position 2: index references to fields 2 and 3 become 3 and 4,
  // the new field is placed second, and the FieldNo values are reset to 1 to 4.
  Renumber(s, [at](std::int16_t n) { return static_cast<std::int16_t>(n >= at ? n + 1 : n); });
  // A zero origin marks the field as new, so AlterTable fills it from defaults.
  field.TableFieldNo = 0;
  s.Fields.insert(s.Fields.begin() + static_cast<std::ptrdiff_t>(position - 1), std::move(field));
  for (std::size_t i = 0; i < s.Fields.size(); ++i) s.Fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
}

void DropStructureField(TTableStructure& s, const std::string& name) {
  auto it = std::find_if(s.Fields.begin(), s.Fields.end(), [&](const TFieldDescriptor& f) {
    // Both names are trimmed and compared without case. The first match is dropped.
    return platform::SameText1256(platform::TrimBlanks(f.FieldName), platform::TrimBlanks(name));
  });
  if (it == s.Fields.end()) RaiseError(KORALT_INVALIDFIELDNAME, {.FieldName = name});
  const auto gone = static_cast<std::int16_t>(it - s.Fields.begin() + 1);
  auto uses = [gone](const TIndexDefinition& d) {
    return std::any_of(d.Fields.begin(), d.Fields.end(), [gone](const TIndexKeyField& k) { return k.FieldNo == gone; });
  };
  // Any index, primary included, that uses the dropped field is removed whole, not shortened.
  if (s.Primary && uses(*s.Primary)) s.Primary.reset();
  std::erase_if(s.Indexes, uses);
  std::erase(s.TextIndexFields, gone);
  s.Fields.erase(it);
  // Example: dropping field 2 of 4 turns references to fields 3 and 4 into 2 and 3. TableFieldNo
  // values stay as they were, so the remaining fields still name their old origins.
  Renumber(s, [gone](std::int16_t n) { return static_cast<std::int16_t>(n > gone ? n - 1 : n); });
  for (std::size_t i = 0; i < s.Fields.size(); ++i) s.Fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
}

TAlterOutcome AlterTable(TDataDirectory& directory, const std::string& table, TTableStructure s, bool without_backup,
                         const TDataLossCallback& on_loss, const TMaintenanceCallbacks& callbacks,
                         const std::optional<TTextIndexParams>& text_params) {
  CheckMaintenanceAllowed(directory);
  TDataEngine& engine = directory.Session().Engine();
  TDataSession& session = directory.Session();
  // The exclusive cursor holds the old table for the whole call. Each path closes it itself before
  // replacing or finishing with the files.
  TExclusiveCursor source(directory, table);
  TDataTable& old_table = source.Table();
  TDataFile& old_data = old_table.DataFile();
  TTableStructure old_s = StructureOf(old_table);

  // Fields are numbered by place; their origins must name distinct fields
  // of the table.
  std::vector<bool> taken(old_s.Fields.size() + 1, false);
  for (std::size_t i = 0; i < s.Fields.size(); ++i) {
    TFieldDescriptor& f = s.Fields[i];
    f.FieldNo = static_cast<std::int16_t>(i + 1);
    // An origin must be 0 for a new field or 1 to the old field count, and no two fields may share
    // one. Example: two fields both naming old field 2 make the second raise.
    if (f.TableFieldNo < 0 || static_cast<std::size_t>(f.TableFieldNo) > old_s.Fields.size() ||
        (f.TableFieldNo > 0 && taken[static_cast<std::size_t>(f.TableFieldNo)])) {
      RaiseError(KORALT_INVALIDFLDTYPE, {.TableName = table, .FieldName = f.FieldName});
    }
    if (f.TableFieldNo > 0) taken[static_cast<std::size_t>(f.TableFieldNo)] = true;
  }
  // A LastAutoInc of -1 keeps the table's current value.
  if (s.Properties.LastAutoInc == -1) s.Properties.LastAutoInc = old_data.LastAutoInc();

  std::string old_password;
  if (old_data.Encrypted()) {
    if (const TDataPassword* p = session.FindPasswordByCheck(old_data.PasswordCheck())) old_password = p->Text;
  }
  // An encrypted table that stays encrypted with no new password keeps the one the session
  // matched. If none is found, the next line raises.
  if (s.Properties.Encrypted && !TablePasswordText(s.Password) && old_data.Encrypted()) s.Password = old_password;
  if (s.Properties.Encrypted && !TablePasswordText(s.Password)) RaiseTableError(KORALT_INVALIDPASSWORD, table);
  ValidateStructure(s, table, engine);
  TPasswordScope password_scope(session, s.Properties.Encrypted ? *TablePasswordText(s.Password) : std::string());

  // A memory directory never keeps a backup.
  const bool keep_backup = !without_backup && !directory.IsMemory();
  const TTextIndexParams old_params = old_table.IndexFile().ReadTextParams();
  const std::optional<TTextIndexParams> params = ParamsToStore(old_table, text_params);
  TLossReporter losses(on_loss);
  try {
    // A rewrite is checked first because it also builds every index anew. An index change alone
    // copies nothing, and if neither applies only names and header values change.
    if (NeedsRewrite(old_s, s, old_password)) {
      Rewrite(directory, old_table, table, s, params, keep_backup, losses, callbacks, source);
      return TAlterOutcome::Rewritten;
    }
    if (IndexesDiffer(old_s, s, old_params, text_params)) {
      if (RebuildIndexesOnly(directory, old_table, table, s, params, keep_backup, callbacks, source)) {
        return TAlterOutcome::IndexesRebuilt;
      }
      // Equal keys in a new unique index: the records that repeat one are
      // left out by copying, which keeps the old table whole as backup.
      Rewrite(directory, old_table, table, s, params, keep_backup, losses, callbacks, source);
      return TAlterOutcome::Rewritten;
    }
  } catch (const TAlterStopped&) {
    return TAlterOutcome::Stopped;
  }
  // Written into the old table's own files, with no staged copy and no backup.
  WriteInPlace(old_table, s);
  source.Close();
  return TAlterOutcome::InPlace;
}

}  // namespace koralt
