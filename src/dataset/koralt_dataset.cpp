// The dataset over an engine cursor: opening, navigation, record numbers,
// counts, locate and filters.

#include "dataset/koralt_dataset.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "storage/errors.h"
#include "storage/records/record_defaults.h"
#include "storage/records/record_values.h"
#include "storage/table/data_file.h"

namespace koralt {
namespace {

// Upper bound on the number of fields a single Locate may name.
constexpr std::size_t kMaxLocateFields = 128;

// Splits on semicolons and trims spaces around each part, dropping empty parts. For example, "a;
// b;;c " gives a, b and c. The loop runs while start is at most the size, so a part after the last
// semicolon is still seen; start passes the size only after the final part.
std::vector<std::string> SplitNames(std::string_view names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view part = names.substr(start, end - start);
    const auto first = part.find_first_not_of(' ');
    if (first != std::string_view::npos) {
      const auto last = part.find_last_not_of(' ');
      out.emplace_back(part.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

TKORALTDataSet::TKORALTDataSet() = default;

TKORALTDataSet::~TKORALTDataSet() = default;

// An unassigned handler is skipped.
void TKORALTDataSet::Fire(const TDataSetNotifyEvent& event) {
  if (event) event(*this);
}

void TKORALTDataSet::DoBeforeOpen() { Fire(BeforeOpen); }
// Links are called over a copy of the list, so a callback may add or remove links without
// upsetting the loop.
void TKORALTDataSet::DoAfterOpen() {
  Fire(AfterOpen);
  for (const auto& link : std::vector(data_links_)) link.second();
}

void TKORALTDataSet::DoAfterScroll() {
  TKORALTViewerDataset::DoAfterScroll();
  for (const auto& link : std::vector(data_links_)) link.second();
}

// Keeps one link per owner: adding again replaces the old callback and moves the link to the end
// of the list.
void TKORALTDataSet::AddDataLink(const void* owner, std::function<void()> notify) {
  RemoveDataLink(owner);
  data_links_.emplace_back(owner, std::move(notify));
}

void TKORALTDataSet::RemoveDataLink(const void* owner) {
  data_links_.erase(std::remove_if(data_links_.begin(), data_links_.end(),
                                   [&](const auto& link) { return link.first == owner; }),
                    data_links_.end());
}
// A pending edit or insert is cancelled, not posted, before BeforeClose fires.
void TKORALTDataSet::DoBeforeClose() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Cancel();
  Fire(BeforeClose);
}
void TKORALTDataSet::DoAfterClose() { Fire(AfterClose); }
void TKORALTDataSet::DoBeforeScroll() { Fire(BeforeScroll); }

// Throws only when the dataset is neither active nor in some non-inactive state.
void TKORALTDataSet::CheckActive() const {
  if (!Active() && state_ == TDataSetState::dsInactive) {
    throw EDatabaseError("Cannot perform this operation on a closed dataset");
  }
}

// CreateCursor reports through owned whether this dataset must free the cursor. Hidden fields get
// no field object. A field's label is its description, or its name when the description is empty,
// and its origin is "table.field". Filters are built before the first read, so the first record
// already passes them. Any failure closes what was opened and rethrows.
void TKORALTDataSet::InternalOpen() {
  bool owned = false;
  TDataCursor* cursor = CreateCursor(owned);
  if (cursor == nullptr) throw EDatabaseError("Error creating table handle");
  if (owned) owned_cursor_.reset(cursor);
  cursor_ = cursor;
  try {
    fields_.clear();
    const TFieldList& list = cursor_->Table().DataFile().FieldList();
    for (const TFieldDescriptor& field : list.Fields()) {
      if (field.IsHidden()) continue;
      auto made = std::make_unique<TKORALTField>(*this, field);
      made->DisplayLabel = field.Description.empty() ? field.FieldName : field.Description;
      made->Origin = cursor_->TableName() + "." + field.FieldName;
      fields_.push_back(std::move(made));
    }
    // Record and bookmark buffers take their sizes from the cursor, and every later read copies
    // into buffers of these sizes.
    record_.assign(cursor_->RecordSize(), 0);
    bookmark_.assign(cursor_->BookmarkSize(), 0);
    cursor_->SetReadAhead(1);
    cursor_->SetToBegin();
    AfterCursorOpened();
    BuildFilters();
    state_ = TDataSetState::dsBrowse;
    // The first record, as the buffers would be filled.
    if (cursor_->GetNextRecord(record_.data()) == 0) {
      TakeRecord();
      bof_ = true;
      eof_ = false;
    } else {
      SetEmptyState();
    }
  } catch (...) {
    InternalClose();
    throw;
  }
}

// Filters are dropped while cursor_ is still set, because DropFilters reaches the cursor only
// through it. A cursor that belongs elsewhere is only forgotten, never closed here. CursorFreed
// runs last, after all state is cleared.
void TKORALTDataSet::InternalClose() {
  DropFilters();
  fields_.clear();
  state_ = TDataSetState::dsInactive;
  record_.clear();
  bookmark_.clear();
  edit_record_.clear();
  old_record_.clear();
  open_blob_fields_.clear();
  SetEmptyState();
  cursor_ = nullptr;
  if (owned_cursor_ != nullptr) {
    try {
      owned_cursor_->Close();
    } catch (const std::exception&) {
      // The cursor goes either way; its destructor releases what is left.
    }
    owned_cursor_.reset();
  }
  CursorFreed();
}

// Marks both ends reached, record number 0, and a zeroed record buffer.
void TKORALTDataSet::SetEmptyState() {
  empty_ = true;
  bof_ = true;
  eof_ = true;
  on_record_ = false;
  rec_no_ = 0;
  std::fill(record_.begin(), record_.end(), 0);
}

// Reads into a scratch buffer, so a failed read leaves record_ holding the last good record. The
// member pointer chooses the direction.
std::uint16_t TKORALTDataSet::ReadCurrent(std::uint16_t (TDataCursor::*read)(std::uint8_t*)) {
  std::vector<std::uint8_t> buffer(record_.size());
  const std::uint16_t code = (cursor_->*read)(buffer.data());
  if (code == 0) {
    record_ = std::move(buffer);
    TakeRecord();
  }
  return code;
}

// Record number and bookmark are taken from wherever the cursor now stands, so call this only
// right after a successful read.
void TKORALTDataSet::TakeRecord() {
  empty_ = false;
  on_record_ = true;
  rec_no_ = static_cast<std::int32_t>(cursor_->GetRecNo());
  cursor_->GetBookmark(bookmark_.data());
}

// After a read runs off either end, or after a Locate attempt, on_record_ is false. The next move
// then starts from the current record's bookmark, not from where the cursor was left.
void TKORALTDataSet::Reposition() {
  if (on_record_ || empty_) return;
  cursor_->SetToBookmark(bookmark_.data(), true);
  on_record_ = true;
}

// A pending edit or insert is posted before any navigation.
void TKORALTDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
}

// An empty result puts the dataset in the empty state, with both Bof and Eof true.
void TKORALTDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  cursor_->SetToBegin();
  if (ReadCurrent(&TDataCursor::GetNextRecord) == 0) {
    bof_ = true;
    eof_ = false;
  } else {
    SetEmptyState();
  }
  DoAfterScroll();
}

// Reads backwards from the end, so the current record is the last one, with Eof set and Bof clear.
void TKORALTDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  cursor_->SetToEnd();
  if (ReadCurrent(&TDataCursor::GetPriorRecord) == 0) {
    bof_ = false;
    eof_ = true;
  } else {
    SetEmptyState();
  }
  DoAfterScroll();
}

// Reaching the end is not an error: the last record stays current and Eof is set. Any other engine
// code is raised, and then AfterScroll does not run.
void TKORALTDataSet::Next() {
  CheckBrowseMode();
  DoBeforeScroll();
  if (eof_) return;
  Reposition();
  const std::uint16_t code = ReadCurrent(&TDataCursor::GetNextRecord);
  if (code == 0) {
    bof_ = false;
  } else if (code == KORALT_EOF || code == KORALT_NOCURRREC) {
    // The record stays current; the cursor has left it for the end.
    eof_ = true;
    on_record_ = false;
  } else {
    RaiseError(code);
  }
  DoAfterScroll();
}

// Mirrors Next. Reaching the start sets Bof and keeps the first record current.
void TKORALTDataSet::Prior() {
  CheckBrowseMode();
  DoBeforeScroll();
  if (bof_) return;
  Reposition();
  const std::uint16_t code = ReadCurrent(&TDataCursor::GetPriorRecord);
  if (code == 0) {
    eof_ = false;
  } else if (code == KORALT_BOF || code == KORALT_NOCURRREC) {
    bof_ = true;
    on_record_ = false;
  } else {
    RaiseError(code);
  }
  DoAfterScroll();
}

// Returns -1 while inserting and 0 when closed.
std::int32_t TKORALTDataSet::RecNo() const {
  if (state_ == TDataSetState::dsInsert) return -1;
  return Active() ? rec_no_ : 0;
}

// The target is clamped to the record count. For example, with 5 records a value of 9 goes to
// record 5 and 0 goes to record 1. An empty dataset returns without moving. A failed read raises
// the engine code.
void TKORALTDataSet::SetRecNo(std::int32_t value) {
  CheckActive();
  if (value == RecNo()) return;
  CheckBrowseMode();
  const std::int32_t count = static_cast<std::int32_t>(cursor_->GetRecordCount());
  DoBeforeScroll();
  if (count == 0) return;
  const std::int32_t target = std::clamp(value, 1, count);
  cursor_->SetToRecNo(static_cast<std::uint32_t>(target));
  std::vector<std::uint8_t> buffer(record_.size());
  const std::uint16_t code = cursor_->GetCurRecord(buffer.data());
  if (code != 0) RaiseError(code);
  record_ = std::move(buffer);
  TakeRecord();
  bof_ = false;
  eof_ = false;
  DoAfterScroll();
}

// Unless the engine's FilterRecordCounts is set, a filtered or result cursor reports the table's
// records in use rather than the number of records that pass. With no cursor the count is 0.
std::int32_t TKORALTDataSet::RecordCount() const {
  if (cursor_ == nullptr) return 0;
  const bool whole_table = !TKORALTEngine::Global().FilterRecordCounts && (cursor_->IsFiltered() || IsResultCursor());
  if (whole_table) return cursor_->Table().DataFile().RecordsInUse();
  return static_cast<std::int32_t>(cursor_->GetRecordCount());
}

// A closed dataset counts as empty and as being at its end, so a First / Eof / Next loop over it
// does nothing.
bool TKORALTDataSet::IsEmpty() const { return !Active() || empty_; }

bool TKORALTDataSet::Eof() const { return !Active() || eof_; }

// Compares names case-insensitively with SameText1256 and returns the first match, or null when
// none matches.
TKORALTField* TKORALTDataSet::FindField(std::string_view name) const {
  for (const auto& field : fields_) {
    if (platform::SameText1256(field->FieldName(), name)) return field.get();
  }
  return nullptr;
}

TKORALTField& TKORALTDataSet::FieldByName(std::string_view name) const {
  if (TKORALTField* field = FindField(name)) return *field;
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

// Gives the record that field reads see: the edit buffer while editing, the record under test
// inside a filter callback, and the current record when browsing. An empty browse or any other
// state gives an empty span.
std::span<const std::uint8_t> TKORALTDataSet::ActiveBuffer() const {
  switch (state_) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert: return edit_record_;
    case TDataSetState::dsFilter: return filter_record_;
    case TDataSetState::dsBrowse: return empty_ ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(record_);
    default: return {};
  }
}

// The filter state is accepted too, and still returns edit_record_.
std::span<std::uint8_t> TKORALTDataSet::EditBuffer() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert && state_ != TDataSetState::dsFilter) {
    throw EDatabaseError("Table is not in edit or insert mode");
  }
  return edit_record_;
}

// A value already open on the record being edited is read in place. Otherwise a copy of the record
// is opened, and freed again even when the read fails. A null field gives an empty string. Memo
// text is cut at the first NUL.
std::string TKORALTDataSet::MemoText(const TFieldDescriptor& field, std::span<const std::uint8_t> record) const {
  const bool open_here = open_blob_fields_.count(field.FieldNo) != 0 &&
                         (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert);
  // A record changed by another user is retried after a refresh, for up to ten attempts.
  for (int attempt = 1;; ++attempt) {
    try {
      std::vector<std::uint8_t> image(record.begin(), record.end());
      if (!open_here) {
        if (IsFieldNull(field, image)) return {};
        cursor_->OpenBlob(field.FieldNo, image.data(), TDataCursor::kBlobRead);
      }
      std::string text;
      try {
        const std::uint32_t size = cursor_->GetBlobSize(field.FieldNo, image.data());
        text.resize(size);
        const std::uint32_t read = cursor_->ReadBlob(field.FieldNo, image.data(), 0, size,
                                                     reinterpret_cast<std::uint8_t*>(text.data()));
        text.resize(read);
      } catch (...) {
        if (!open_here) cursor_->FreeBlob(field.FieldNo, image.data());
        throw;
      }
      if (!open_here) cursor_->FreeBlob(field.FieldNo, image.data());
      const std::size_t nul = text.find('\0');
      if (nul != std::string::npos && field.SubType == FieldSubtype::Memo) text.resize(nul);
      return text;
    } catch (const EKORALTEngineError& e) {
      // Changed by another user since it was read: read the record again.
      if (e.ErrorCode() != KORALT_KEYORRECDELETED || attempt >= 10) throw;
      cursor_->Refresh();
    }
  }
}

// Single-field form: the value is wrapped as a one-element list.
bool TKORALTDataSet::Locate(std::string_view field_name, std::string_view value, TLocateOptions options) {
  return Locate(field_name, std::vector<std::string>{std::string(value)}, options);
}

// Builds a record image holding the search values and lets the cursor find a record that matches
// it. Missing values count as empty text. String values are written as text, and other types are
// encoded from text against the current clock. A non-empty value the field cannot hold returns
// false. An empty one searches for null.
bool TKORALTDataSet::Locate(std::string_view field_names, const std::vector<std::string>& values,
                            TLocateOptions options) {
  CheckActive();
  DoBeforeScroll();
  CheckBrowseMode();
  std::vector<TKORALTField*> fields;
  for (const std::string& name : SplitNames(field_names)) fields.push_back(&FieldByName(name));
  if (fields.size() > kMaxLocateFields) throw EDatabaseError("Too many fields for locate");
  if (fields.empty()) throw EDatabaseError("No fields specified for locate");
  std::vector<std::uint8_t> values_record(record_.size(), 0);
  cursor_->InitRecord(values_record.data());
  const TFieldList& list = cursor_->Table().DataFile().FieldList();
  const std::uint32_t locale = cursor_->Table().DataFile().LocaleId();
  std::vector<std::int16_t> numbers;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TFieldDescriptor& field = fields[i]->Descriptor();
    if (field.DataType == FieldType::Blob) {
      throw EDatabaseError("Blob field '" + field.FieldName + "' not allowed in locate or lookup");
    }
    const int number = list.FieldNumberOf(field.FieldName);
    if (number == 0) throw EDatabaseError("Field '" + field.FieldName + "' not found");
    numbers.push_back(static_cast<std::int16_t>(number));
    const std::string& text = i < values.size() ? values[i] : std::string();
    if (field.DataType == FieldType::String) {
      WriteFieldText(field, values_record, text, locale);
      continue;
    }
    auto encoded = EncodeValueText(field, text, TCurrentValues::FromSystemClock());
    if (!encoded) {
      // A value the field cannot hold equals no record.
      if (!text.empty()) return false;
      SetFieldNull(field, values_record);
      continue;
    }
    WriteField(field, values_record, *encoded, locale);
  }
  int partial = 0;
  // Partial matching applies only when the last named field is a string. Its length is that
  // value's length, so "Ab" gives 2.
  if (options.PartialKey && fields.back()->Descriptor().DataType == FieldType::String) {
    partial = static_cast<int>(values.size() >= fields.size() ? values[fields.size() - 1].size() : 0);
  }
  std::vector<std::uint8_t> found(record_.size(), 0);
  // Cleared before the search, so after a failed Locate the next move first returns the cursor to
  // the current record's bookmark.
  on_record_ = false;
  if (!cursor_->Locate(numbers, values_record.data(), partial, options.CaseInsensitive, found.data())) {
    return false;
  }
  // Only on success does the found record become current, with both Bof and Eof cleared.
  record_ = std::move(found);
  TakeRecord();
  bof_ = false;
  eof_ = false;
  DoAfterScroll();
  return true;
}

// ----- filters -----

void TKORALTDataSet::BuildFilters() {
  // The expression filter is added first and the callback filter second. Neither is activated
  // here.
  if (!filter_text_.empty()) expr_filter_ = cursor_->AddExprFilter(filter_text_, filter_options_);
  if (on_filter_record_) {
    callback_filter_ = cursor_->AddCallbackFilter(
        [this](TDataCursor&, std::span<const std::uint8_t> record, std::uintptr_t) {
          // The state is switched to dsFilter so that ActiveBuffer, and through it field reads in
          // the handler, sees the record under test. The saved state is restored afterwards. A
          // handler that does not touch the flag accepts the record.
          const TDataSetState saved = state_;
          state_ = TDataSetState::dsFilter;
          filter_record_ = record;
          bool accept = true;
          try {
            on_filter_record_(*this, accept);
          } catch (const std::exception&) {
            // A failing handler decides nothing more; the flag as it stands
            // is the answer.
          }
          filter_record_ = {};
          state_ = saved;
          return accept;
        },
        0, filter_options_);
  }
  // Only filters that exist are activated: activating "none" would mean
  // every filter of the cursor.
  if (filtered_) ApplyFiltered(true);
}

// Both handles are cleared even without a cursor, so a later BuildFilters starts fresh.
void TKORALTDataSet::DropFilters() {
  if (cursor_ != nullptr) {
    if (callback_filter_ != nullptr) cursor_->DropFilter(callback_filter_);
    if (expr_filter_ != nullptr) cursor_->DropFilter(expr_filter_);
  }
  callback_filter_ = nullptr;
  expr_filter_ = nullptr;
}

// Activates the expression filter, then the callback filter, and deactivates them in the reverse
// order. Missing filters are skipped.
void TKORALTDataSet::ApplyFiltered(bool value) {
  if (value) {
    if (expr_filter_ != nullptr) cursor_->ActivateFilter(expr_filter_);
    if (callback_filter_ != nullptr) cursor_->ActivateFilter(callback_filter_);
  } else {
    if (callback_filter_ != nullptr) cursor_->DeactivateFilter(callback_filter_);
    if (expr_filter_ != nullptr) cursor_->DeactivateFilter(expr_filter_);
  }
}

// on_record_ is cleared so the old position counts for nothing, then the dataset moves to the
// first record that passes.
void TKORALTDataSet::FirstAfterFilterChange() {
  on_record_ = false;
  First();
}

// While closed, the text is only stored and is built at open. The new filter is added before the
// old one is dropped, so if the new text fails to parse, the old filter and text remain.
void TKORALTDataSet::SetFilter(const std::string& text) {
  if (!Active()) {
    filter_text_ = text;
    return;
  }
  CheckBrowseMode();
  if (text == filter_text_) return;
  TFilter* fresh = text.empty() ? nullptr : cursor_->AddExprFilter(text, filter_options_);
  if (expr_filter_ != nullptr) cursor_->DropFilter(expr_filter_);
  expr_filter_ = fresh;
  filter_text_ = text;
  if (filtered_ && expr_filter_ != nullptr) cursor_->ActivateFilter(expr_filter_);
  if (filtered_) FirstAfterFilterChange();
}

// Only CaseInsensitive and NoPartialCompare decide whether the expression filter is rebuilt. The
// options are stored in any case, even while closed.
void TKORALTDataSet::SetFilterOptions(const TFilterOptions& options) {
  const bool same = options.CaseInsensitive == filter_options_.CaseInsensitive &&
                    options.NoPartialCompare == filter_options_.NoPartialCompare;
  filter_options_ = options;
  if (!Active() || same) return;
  CheckBrowseMode();
  const std::string text = filter_text_;
  if (expr_filter_ != nullptr) cursor_->DropFilter(expr_filter_);
  expr_filter_ = text.empty() ? nullptr : cursor_->AddExprFilter(text, filter_options_);
  if (filtered_ && expr_filter_ != nullptr) cursor_->ActivateFilter(expr_filter_);
  if (filtered_) FirstAfterFilterChange();
}

// Hides the expression text, its handle and the filtered flag, so that BuildFilters adds only the
// callback and activates nothing. Then it restores them and activates the callback alone when
// filtering is on.
void TKORALTDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (!Active()) {
    on_filter_record_ = std::move(handler);
    return;
  }
  CheckBrowseMode();
  if (callback_filter_ != nullptr) cursor_->DropFilter(callback_filter_);
  callback_filter_ = nullptr;
  on_filter_record_ = std::move(handler);
  if (on_filter_record_) {
    // Rebuilt through the same path as at open, without touching the
    // expression filter.
    TFilter* expr = expr_filter_;
    std::string text;
    std::swap(text, filter_text_);
    expr_filter_ = nullptr;
    const bool was = filtered_;
    filtered_ = false;
    BuildFilters();
    filtered_ = was;
    filter_text_ = std::move(text);
    expr_filter_ = expr;
    if (filtered_ && callback_filter_ != nullptr) cursor_->ActivateFilter(callback_filter_);
  }
  if (filtered_) FirstAfterFilterChange();
}

// Always moves to the first record that passes, even when the value is unchanged.
void TKORALTDataSet::SetFiltered(bool value) {
  if (!Active()) {
    filtered_ = value;
    return;
  }
  CheckBrowseMode();
  if (value != filtered_) ApplyFiltered(value);
  filtered_ = value;
  FirstAfterFilterChange();
}

// ----- TKORALTDBDataSet -----

TKORALTDBDataSet::~TKORALTDBDataSet() {
  // After closing, the dataset detaches from its database and asks the session to close that
  // database.
  try {
    Close();
    usages_.clear();
    if (database_ != nullptr) {
      TKORALTDatabase* database = database_;
      database_ = nullptr;
      auto& list = database->datasets_;
      list.erase(std::remove(list.begin(), list.end(), this), list.end());
      database->Session().CloseDatabase(*database);
    }
  } catch (const std::exception&) {
    // Nothing to report to from a destructor.
  }
}

// The name can change only while the dataset is closed and not attached to a database.
void TKORALTDBDataSet::SetDatabaseName(std::string_view name) {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  if (database_ != nullptr) throw EDatabaseError("Cannot perform this operation on an open database");
  TKORALTViewerDataset::SetDatabaseName(name);
}

void TKORALTDBDataSet::SetSessionName(std::string_view name) {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  session_name_ = std::string(name);
}

void TKORALTDBDataSet::Disconnect() { Close(); }

// usages_ is a set of integer keys. The first key attaches the dataset to its named session's
// database, and removing the last key detaches it and has the session close that database. For
// example, turning on 0 and then 1 and then off 0 stays attached, and turning off 1 detaches.
// Repeated or unknown keys are ignored.
void TKORALTDBDataSet::SetDatabaseUsage(int usage, bool on) {
  if (on) {
    if (usages_.count(usage) != 0) return;
    if (usages_.empty()) {
      TKORALTEngine& engine = TKORALTEngine::Global();
      TKORALTSession& session = engine.GetSession(session_name_);
      TKORALTDatabase& database = session.OpenDatabase(DatabaseName(), this);
      database_ = &database;
      database.datasets_.push_back(this);
    }
    usages_.insert(usage);
    return;
  }
  if (usages_.erase(usage) == 0 || !usages_.empty() || database_ == nullptr) return;
  TKORALTDatabase* database = database_;
  database_ = nullptr;
  auto& list = database->datasets_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  database->Session().CloseDatabase(*database);
}

// Usage 0 is taken before the base open and given back if the open throws.
void TKORALTDBDataSet::InternalOpen() {
  SetDatabaseUsage(0, true);
  try {
    TKORALTDataSet::InternalOpen();
  } catch (...) {
    SetDatabaseUsage(0, false);
    throw;
  }
}

// The base close runs first. Releasing usage 0 then removes the dataset from the database's list.
void TKORALTDBDataSet::InternalClose() {
  TKORALTDataSet::InternalClose();
  SetDatabaseUsage(0, false);
}

}  // namespace koralt
