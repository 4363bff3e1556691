// UPDATE and DELETE.
//
// The qualifying rows are found by the SELECT machinery (WHERE parts as
// cursor filters and index ranges, joins over the FROM tables, sub-selects),
// the target leading, and only their physical record numbers are collected
// before the first change. The changes then go through a second cursor on
// the target in physical order, one record number at a time. Collecting
// first is what keeps each row to one visit: a change that moves a row
// within the index the search walks (SET k = k + 1 over an index on k), or
// a delete that shifts the walk's position, cannot make the search see a
// row again or pass one over, and a target row that several joined rows
// match is changed once.
//
// SET values are evaluated against the row as it was read, before any of
// its fields are set: SET a = b, b = a exchanges the two. With one source
// table the row is read again at its change and the values evaluated then;
// with joined tables the values are evaluated while the joined rows are at
// hand and kept until the change.

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "engine/session/data_directory.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "sql/change/change_runs.h"
#include "sql/change/change_transaction.h"
#include "sql/change/change_values.h"
#include "sql/exp_eval.h"
#include "sql/select/select_run.h"
#include "storage/data_engine.h"

namespace koralt::sql {

namespace {

class TRowChangeRun final : public TStatementRun {
public:
  TRowChangeRun(TQueryStatement& statement, TDataQuery& query, TDataDirectory& directory)
      : statement_(statement), query_(query), directory_(directory), update_(query.Kind == stmt::Update) {}
  ~TRowChangeRun() override { Close(); }

  void Open() override {
    try {
      for (const TJoinExpression& join : query_.Joins) {
        // The target must lead the search; a RIGHT join would put another
        // table first.
        if (join.JoinType == join::RightOuter) {
          Fail("RIGHT OUTER joins cannot be used in " + StatementKindName(query_.Kind) + " statements");
        }
      }
      select_ = std::make_unique<TSelectRun>(statement_, query_, directory_);
      // Without joins the visitor needs only where each row is: the change
      // reads the record and evaluates the values then.
      select_->SetRowVisitor([this] { Collect(); }, query_.SourceTables.size() == 1);
      select_->Open();
      joined_ = select_->SourceCount() > 1;
      target_ = std::make_unique<TTargetTable>(directory_, query_.SourceTables.front());
      // Each change places the cursor on its record by number.
      target_->Cursor().NoPlaceAfterDelete = true;
      if (update_) BindValues();
    } catch (...) {
      Close();
      throw;
    }
  }

  TDataCursor* Execute() override {
    rows_ = 0;
    positions_.clear();
    values_.clear();
    seen_.clear();
    TDataCursor& cursor = target_->Cursor();
    // Ends after the transaction: a lock released inside it would be kept
    // until its end anyway.
    std::optional<TStatementTableLock> table_lock;
    // Started before the search so that no other writer changes the rows
    // between their choice and their change.
    TImplicitTransaction transaction(target_->Directory(), query_, statement_.Engine(),
                                     cursor.Table().DataFile().RecordLength());
    table_lock.emplace(cursor.Table(), transaction);
    select_->Execute();
    if (select_->Aborted()) {
      transaction.Abort();
      table_lock->Release();
      return nullptr;
    }
    std::vector<std::uint8_t> old_record(cursor.RecordSize());
    std::vector<std::uint8_t> new_record(cursor.RecordSize());
    std::uint8_t bookmark[TDataCursor::kPhysicalBookmarkSize];
    // The records are brought in a batch at a time, neighbours with one
    // read; a commit at the interval empties the cache, so the batch after
    // one starts anew.
    std::size_t loaded_end = 0;
    std::int64_t loaded_at_commit = -1;
    std::vector<std::uint32_t> batch;
    for (std::size_t n = 0; n < positions_.size(); ++n) {
      if (n >= loaded_end || loaded_at_commit != transaction.Committed()) {
        loaded_end = std::min(positions_.size(), n + kLoadBatch);
        loaded_at_commit = transaction.Committed();
        batch.assign(positions_.begin() + static_cast<std::ptrdiff_t>(n),
                     positions_.begin() + static_cast<std::ptrdiff_t>(loaded_end));
        std::sort(batch.begin(), batch.end());
        cursor.LoadRecords(batch.data(), batch.size());
      }
      if (update_) {
        le::PutU32(bookmark, positions_[n]);
        // The search read the record it stands on: that is the row as read.
        if (!cursor.SetToBookmark(bookmark)) continue;
        const std::vector<std::uint8_t>& read = cursor.CurrentRecord();
        old_record.assign(read.begin(), read.end());
        ChangeRow(n, old_record, new_record);
      } else if (!cursor.DeleteRecordNumber(positions_[n])) {
        continue;
      }
      transaction.RowChanged();
      rows_ = transaction.Owned() ? transaction.Committed() : transaction.Changed();
    }
    transaction.Finish();
    table_lock->Release();
    rows_ = transaction.Changed();
    positions_.clear();
    values_.clear();
    fresh_.clear();
    return nullptr;
  }

  void Close() noexcept override {
    values_.clear();
    fresh_.clear();
    target_.reset();
    select_.reset();
  }

  std::int64_t RowCount() const override { return rows_; }

private:
  // Records brought into the cache ahead of their change at once.
  static constexpr std::size_t kLoadBatch = 64;

  [[noreturn]] void Fail(const std::string& message) const { RaiseSqlError(directory_.DatabaseName(), message); }

  void BindValues() {
    columns_.clear();
    const TFieldList& fields = target_->Cursor().Table().DataFile().FieldList();
    for (std::size_t i = 0; i < query_.UpdateFields.size(); ++i) {
      const std::string& name = query_.UpdateFields[i].ColumnName;
      const TFieldDescriptor* field = fields.FieldByName(name);
      if (field == nullptr || field->IsHidden()) {
        Fail("Invalid column name '" + name + "'" + " or table correlation name " + "'" + "'" +
             " specified in table columns");
      }
      columns_.push_back({field, name});
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      TExpPtr& value = query_.UpdateValues[i].Value;
      select_->CheckExpression(value, "update values");
      CheckConstantValue(*value, *columns_[i].Field, "update values", directory_.DatabaseName());
    }
  }

  // The visitor of the search: one qualifying combination of rows.
  void Collect() {
    TSelectSource& target = select_->Source(0);
    if (target.NullRow) return;
    std::uint32_t position = select_->ListedPosition();
    if (position == 0) position = target.Cursor->GetPhysicalRecordNumber();
    if (position == 0) return;
    if (joined_) {
      if (!seen_.insert(position).second) return;
      if (update_) {
        std::vector<TExpPtr> row;
        for (const TUpdateValue& value : query_.UpdateValues) row.push_back(Evaluate(*value.Value, select_->EvalContext()));
        values_.push_back(std::move(row));
      }
    }
    positions_.push_back(position);
  }

  void ChangeRow(std::size_t n, const std::vector<std::uint8_t>& old_record, std::vector<std::uint8_t>& new_record) {
    TDataCursor& cursor = target_->Cursor();
    fresh_.clear();
    if (!joined_) {
      TSelectSource& source = select_->Source(0);
      source.Record = old_record;
      source.NullRow = false;
      for (const TUpdateValue& value : query_.UpdateValues) fresh_.push_back(Evaluate(*value.Value, select_->EvalContext()));
    }
    const std::vector<TExpPtr>& values = joined_ ? values_[n] : fresh_;
    new_record = old_record;
    try {
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!StoreFieldValue(cursor, *columns_[i].Field, new_record, *values[i], target_->Locale())) {
          RaiseStoreMismatch(columns_[i].Name, *values[i], "UPDATE", directory_.DatabaseName());
        }
      }
      cursor.ModifyRecord(new_record.data());
    } catch (...) {
      ReleaseRowBlobs(cursor, new_record);
      try {
        cursor.CancelRecord();
      } catch (const std::exception&) {
      }
      throw;
    }
    if (joined_) values_[n].clear();
  }

  TQueryStatement& statement_;
  TDataQuery& query_;
  TDataDirectory& directory_;
  const bool update_;
  bool joined_ = false;
  std::unique_ptr<TSelectRun> select_;
  std::unique_ptr<TTargetTable> target_;
  std::vector<TTargetColumn> columns_;
  std::vector<std::uint32_t> positions_;
  std::vector<std::vector<TExpPtr>> values_;
  // The SET values of the row at hand (one source table).
  std::vector<TExpPtr> fresh_;
  std::unordered_set<std::uint32_t> seen_;
  std::int64_t rows_ = 0;
};

}  // namespace

std::unique_ptr<TStatementRun> MakeRowChangeRun(TQueryStatement& statement, TDataQuery& query,
                                                TDataDirectory& directory) {
  return std::make_unique<TRowChangeRun>(statement, query, directory);
}

}  // namespace koralt::sql
