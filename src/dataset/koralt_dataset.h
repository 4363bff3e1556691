#pragma once

// The dataset over an engine cursor: a scrollable set of records with typed
// fields, record numbers, filters, locate and record changes, and its
// binding to a database component by name.
//
// The dataset keeps one record image (the current record) with its
// bookmark and record number instead of a ring of buffers; what its user
// sees (the events and their order, the end flags, record numbers) is the
// buffered record-set contract:
// - Open: BeforeOpen, the cursor and the fields, the first record,
//   AfterOpen, then AfterScroll unless the result is empty.
// - First and Last always fire BeforeScroll and AfterScroll and set the
//   beginning or end flag; Next and Prior fire BeforeScroll, and nothing
//   more when the dataset already stands at that end; otherwise they move
//   (or set the flag when there is no further record) and fire AfterScroll.
// - Setting RecNo to the current number does nothing; any other number
//   moves (clamped to 1..RecordCount) between BeforeScroll and AfterScroll.
//
// Ownership: the cursor exists exactly while the dataset is open. A cursor
// the dataset made is freed at close; a query's result cursor belongs to
// its statement and is only forgotten. A dataset is used by one thread at a
// time.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/koralt_engine.h"
#include "dataset/viewer_dataset.h"
#include "engine/cursor/cursor_filter.h"
#include "storage/records/field_types.h"

namespace koralt {

class TDataCursor;
class TKORALTDataSet;

enum class TDataSetState : std::uint8_t { dsInactive, dsBrowse, dsEdit, dsInsert, dsFilter };

// The framework type of an engine field (type and subtype).
TFieldType FieldTypeOf(const TFieldDescriptor& field);

// A field of the dataset's current record (or of the record being edited).
class TKORALTField : public TKORALTViewerField {
public:
  TKORALTField(TKORALTDataSet& dataset, const TFieldDescriptor& descriptor);

  const std::string& FieldName() const override { return descriptor_.FieldName; }
  int FieldNo() const { return descriptor_.FieldNo; }
  TFieldType DataType() const { return data_type_; }
  std::uint16_t Size() const { return descriptor_.Length; }
  bool Required() const { return descriptor_.Required; }
  bool IsBlob() const { return descriptor_.DataType == FieldType::Blob; }
  const TFieldDescriptor& Descriptor() const { return descriptor_; }
  std::string DisplayLabel;
  std::string Origin;

  bool IsNull() const;
  // The value as text: strings and memos whole, numbers in the engine's
  // text forms, NULL and "no record" as an empty text.
  std::string AsString() const override;
  std::int32_t AsInteger() const;
  std::int64_t AsLargeInt() const;
  double AsFloat() const;
  bool AsBoolean() const;

  // Writing requires edit or insert state ("Table is not in edit or insert
  // mode"). An empty text is NULL.
  void SetAsString(const std::string& value);
  void SetAsInteger(std::int32_t value) { SetAsString(std::to_string(value)); }
  void SetAsLargeInt(std::int64_t value) { SetAsString(std::to_string(value)); }
  void SetAsFloat(double value);
  void SetAsBoolean(bool value) { SetAsString(value ? "True" : "False"); }
  void Clear();

private:
  TKORALTDataSet& dataset_;
  TFieldDescriptor descriptor_;
  TFieldType data_type_;
};

enum class TBlobStreamMode : std::uint8_t { bmRead, bmWrite, bmReadWrite };
enum class TSeekOrigin : std::uint8_t { soBeginning, soCurrent, soEnd };

// A stream over the value of a BLOB or memo field of the dataset's current
// record (read) or of the record being edited (write). Made by
// TKORALTDataSet::CreateBlobStream; must not outlive the record it was made
// for (the dataset's next move, post or cancel).
class TKORALTBlobStream {
public:
  ~TKORALTBlobStream();
  TKORALTBlobStream(const TKORALTBlobStream&) = delete;
  TKORALTBlobStream& operator=(const TKORALTBlobStream&) = delete;

  // Bytes read from the position, which advances; 0 without a value.
  std::uint32_t Read(void* buffer, std::uint32_t count);
  // Writes at the position, which advances.
  void Write(const void* buffer, std::uint32_t count);
  std::uint32_t Seek(std::int64_t offset, TSeekOrigin origin);
  std::uint32_t Position() const { return position_; }
  std::uint32_t Size() const;
  // Cuts the value at the position.
  void Truncate();

private:
  friend class TKORALTDataSet;
  TKORALTBlobStream(TKORALTDataSet& dataset, const TFieldDescriptor& field, TBlobStreamMode mode);
  std::uint8_t* Record();

  TKORALTDataSet& dataset_;
  TFieldDescriptor field_;
  TBlobStreamMode mode_;
  bool open_ = false;
  bool own_copy_ = false;  // reading a copy of the current record
  std::vector<std::uint8_t> copy_;
  std::uint32_t position_ = 0;
};

class TKORALTDataSet : public TKORALTViewerDataset {
public:
  using TFilterRecordEvent = std::function<void(TKORALTDataSet&, bool& accept)>;

  TKORALTDataSet();
  ~TKORALTDataSet() override;

  // ----- events (AfterScroll comes from the viewer interface) -----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeScroll;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit, BeforePost, AfterPost;
  TDataSetNotifyEvent BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, OnNewRecord;

  TDataSetState State() const { return state_; }
  TDataCursor* Cursor() const { return cursor_; }

  // ----- navigation -----
  void First() override;
  void Last() override;
  void Next() override;
  void Prior() override;
  std::int32_t RecNo() const override;
  void SetRecNo(std::int32_t value) override;
  // The records that pass the filters; with the engine component's
  // FilterRecordCounts off, a filtered cursor or a query's result gives
  // the table's total instead. 0 while closed.
  std::int32_t RecordCount() const override;
  bool IsEmpty() const override;
  bool Eof() const override;
  bool Bof() const { return !Active() || bof_; }

  // ----- fields -----
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TKORALTField& Fields(int index) const { return *fields_.at(static_cast<std::size_t>(index)); }
  TKORALTField* FindField(std::string_view name) const;
  // "Field 'x' not found" for an unknown name.
  TKORALTField& FieldByName(std::string_view name) const override;

  // ----- locate -----
  // `field_names` are separated by semicolons, one value per field.
  bool Locate(std::string_view field_names, const std::vector<std::string>& values, TLocateOptions options = {});
  bool Locate(std::string_view field_name, std::string_view value, TLocateOptions options = {}) override;

  // ----- filters -----
  const std::string& Filter() const { return filter_text_; }
  void SetFilter(const std::string& text);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool value);
  TFilterOptions FilterOptions() const { return filter_options_; }
  void SetFilterOptions(const TFilterOptions& options);
  const TFilterRecordEvent& OnFilterRecord() const { return on_filter_record_; }
  void SetOnFilterRecord(TFilterRecordEvent handler);

  // ----- changing records -----
  void Insert();
  void Append() { Insert(); }
  void Edit();
  void Post();
  void Cancel();
  void Delete();
  virtual bool CanModify() const;

  // A stream over a BLOB or memo field: "Field 'x' cannot be modified" for
  // writing a read-only dataset, "Table is not in edit or insert mode"
  // for writing outside editing.
  std::unique_ptr<TKORALTBlobStream> CreateBlobStream(TKORALTField& field, TBlobStreamMode mode);

  // Links told after the dataset opened or moved to another record (the
  // master links of queries); one per owner.
  void AddDataLink(const void* owner, std::function<void()> notify);
  void RemoveDataLink(const void* owner);

  // The record buffer of the current state (the edit buffer while editing
  // or inserting, the filter's record inside OnFilterRecord); empty when
  // there is none.
  std::span<const std::uint8_t> ActiveBuffer() const;
  std::span<std::uint8_t> EditBuffer();

protected:
  // Makes the cursor; `owned` tells whether the dataset frees it at close.
  // Null gives "Error creating table handle".
  virtual TDataCursor* CreateCursor(bool& owned) = 0;
  virtual void AfterCursorOpened() {}
  // After the cursor is freed.
  virtual void CursorFreed() {}
  // Whether the cursor is a query's result (counts and sequencing).
  virtual bool IsResultCursor() const { return false; }

  void InternalOpen() override;
  void InternalClose() override;
  void DoBeforeOpen() override;
  void DoAfterOpen() override;
  void DoBeforeClose() override;
  void DoAfterClose() override;
  void DoBeforeScroll();
  void DoAfterScroll() override;
  void Fire(const TDataSetNotifyEvent& event);

private:
  friend class TKORALTField;
  friend class TKORALTBlobStream;
  // Ends editing by posting before a move.
  void CheckBrowseMode();
  void CheckActive() const;
  // Stands the cursor on the current record again when it left it.
  void Reposition();
  void TakeRecord();
  // Reads a record through `read` into a fresh buffer; on success it becomes
  // the current record (the old one stays when the read fails). Returns the
  // cursor's code.
  std::uint16_t ReadCurrent(std::uint16_t (TDataCursor::*read)(std::uint8_t*));
  void SetEmptyState();
  void BuildFilters();
  void DropFilters();
  void ApplyFiltered(bool value);
  void FirstAfterFilterChange();
  std::string MemoText(const TFieldDescriptor& field, std::span<const std::uint8_t> record) const;

  TDataCursor* cursor_ = nullptr;
  std::unique_ptr<TDataCursor> owned_cursor_;
  std::vector<std::unique_ptr<TKORALTField>> fields_;
  TDataSetState state_ = TDataSetState::dsInactive;
  std::vector<std::uint8_t> record_;
  std::vector<std::uint8_t> bookmark_;
  std::vector<std::uint8_t> edit_record_;
  std::vector<std::uint8_t> old_record_;
  std::span<const std::uint8_t> filter_record_{};
  std::set<int> open_blob_fields_;
  std::int32_t rec_no_ = 0;
  bool empty_ = true;
  bool bof_ = true;
  bool eof_ = true;
  bool on_record_ = false;  // the cursor stands on the current record

  std::string filter_text_;
  bool filtered_ = false;
  TFilterOptions filter_options_{};
  TFilterRecordEvent on_filter_record_;
  TFilter* expr_filter_ = nullptr;
  TFilter* callback_filter_ = nullptr;
  std::vector<std::pair<const void*, std::function<void()>>> data_links_;
};

// A dataset bound to a database component by name.
class TKORALTDBDataSet : public TKORALTDataSet {
public:
  TKORALTDBDataSet() = default;
  ~TKORALTDBDataSet() override;

  // A change requires a closed dataset and no database held ("Cannot
  // perform this operation on an open database").
  void SetDatabaseName(std::string_view name) override;
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);
  // The database while one is held; nullptr otherwise.
  TKORALTDatabase* Database() const { return database_; }
  // Closes the dataset (a query also unprepares).
  virtual void Disconnect();
  // Usage 0: the cursor is open; usage 1: a statement is prepared. The
  // first usage obtains the database from the session, the last gives it
  // back.
  void SetDatabaseUsage(int usage, bool on);
  bool HasDatabaseUsage(int usage) const { return usages_.count(usage) != 0; }

protected:
  void InternalOpen() override;
  void InternalClose() override;

private:
  friend class TKORALTDatabase;
  TKORALTDatabase* database_ = nullptr;
  std::string session_name_;
  std::set<int> usages_;
};

}  // namespace koralt
