// INSERT ... VALUES and INSERT ... SELECT.
//
// The values are bound and checked at Open; at Execute each row starts as
// a new record with the table's defaults, receives its values in column
// order and is appended. INSERT ... SELECT fills the SELECT's canned result
// first, so that a SELECT over the target itself reads the rows as they
// were before the statement started, and then appends the result's rows
// under the implicit transaction.

#include <cstring>

#include "engine/session/data_directory.h"
#include "engine/session/data_table.h"
#include "sql/change/change_runs.h"
#include "sql/change/change_transaction.h"
#include "sql/change/change_values.h"
#include "sql/exp_eval.h"
#include "sql/select/select_run.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"

namespace koralt::sql {

namespace {

// Runs one INSERT. Open prepares either the bound VALUES list or an opened SELECT, Execute inserts
// one row or every row of the SELECT's result, and Close releases both.
class TInsertRun final : public TStatementRun {
public:
  TInsertRun(TQueryStatement& statement, TDataQuery& query, TDataDirectory& directory)
      : statement_(statement), query_(query), directory_(directory) {}
  ~TInsertRun() override { Close(); }

  void Open() override {
    try {
      // The target is opened before the columns are bound, because binding reads its field list.
      // Any failure in Open closes whatever was already opened.
      target_ = std::make_unique<TTargetTable>(directory_, query_.SourceTables.front());
      BindColumns();
      if (query_.SubQueries.empty()) {
        BindValues();
      } else {
        source_ = std::make_unique<TSelectRun>(statement_, *query_.SubQueries.front(), directory_);
        source_->Open();
        // Columns are matched to the SELECT's result by position, so only the counts need to
        // agree.
        if (source_->Columns().size() != columns_.size()) Fail("The number of values must match the number of table columns");
      }
    } catch (...) {
      Close();
      throw;
    }
  }

  TDataCursor* Execute() override {
    // The count is reset, so a second Execute reports only its own rows.
    rows_ = 0;
    if (source_ == nullptr) {
      InsertValues();
    } else {
      InsertSelected();
    }
    return nullptr;
  }

  void Close() noexcept override {
    // The SELECT run is released before the target table.
    source_.reset();
    target_.reset();
  }

  std::int64_t RowCount() const override { return rows_; }

private:
  [[noreturn]] void Fail(const std::string& message) const { RaiseSqlError(directory_.DatabaseName(), message); }

  void BindColumns() {
    columns_.clear();
    const TFieldList& fields = target_->Cursor().Table().DataFile().FieldList();
    // With no column list, every non-hidden field is taken in the table's order.
    if (query_.UpdateFields.empty()) {
      for (const TFieldDescriptor& field : fields.Fields()) {
        if (!field.IsHidden()) columns_.push_back({&field, field.FieldName});
      }
      return;
    }
    for (const TUpdateField& named : query_.UpdateFields) {
      const TFieldDescriptor* field = fields.FieldByName(named.ColumnName);
      if (field == nullptr || field->IsHidden()) {
        Fail("Invalid column name '" + named.ColumnName + "'" + " or table correlation name " + "'" + "'" +
             " specified in table columns");
      }
      columns_.push_back({field, named.ColumnName});
    }
  }

  void BindValues() {
    // The values are matched to the columns by position, so the counts must be equal.
    if (query_.UpdateValues.size() != columns_.size()) Fail("The number of values must match the number of table columns");
    TCheckOptions options;
    options.ErrorCode = KORALT_SQLPARSE;
    options.DatabaseName = directory_.DatabaseName();
    options.AllowUntypedNull = true;
    options.WrapBooleans = false;
    options.Context = "insert values";
    // Columns are left unbound: a value cannot name a column of the row
    // being inserted, and one that does is refused when it is evaluated.
    options.Bind = [](TExpToken&) { return true; };
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      TExpPtr& value = query_.UpdateValues[i].Value;
      TypeCheck(value, options);
      CheckConstantValue(*value, *columns_[i].Field, options.Context, directory_.DatabaseName());
    }
  }

  void InsertValues() {
    TDataCursor& cursor = target_->Cursor();
    TEvalContext context;
    context.Locale = target_->Locale();
    // The record is initialised once with the table's defaults, so columns the statement does not
    // name keep those defaults.
    record_.assign(cursor.RecordSize(), 0);
    cursor.InitRecord(record_.data());
    try {
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        // A constant or a parameter is its own value: stored as it is,
        // without a copy from the pool for each row.
        const TExpToken& tree = *query_.UpdateValues[i].Value;
        TExpPtr evaluated;
        if (tree.Kind != NodeKind::Constant) evaluated = Evaluate(tree, context);
        const TExpToken& value = evaluated != nullptr ? *evaluated : tree;
        if (!StoreFieldValue(cursor, *columns_[i].Field, record_, value, context.Locale)) {
          RaiseStoreMismatch(columns_[i].Name, value, "INSERT", directory_.DatabaseName());
        }
      }
      cursor.AppendRecord(record_.data(), false);
    } catch (...) {
      // On any failure, BLOB values already written into this record are freed before the error
      // goes on.
      ReleaseRowBlobs(cursor, record_);
      throw;
    }
    rows_ = 1;
  }

  void InsertSelected() {
    TDataCursor* result = source_->Execute();
    // An aborted SELECT inserts nothing and leaves the count at 0.
    if (source_->Aborted()) return;
    TDataCursor& cursor = target_->Cursor();
    const TFieldList& result_fields = result->Table().DataFile().FieldList();
    std::vector<const TFieldDescriptor*> from;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // Result field i+1 (numbered from 1) feeds target column i.
      from.push_back(result_fields.FieldByNumber(static_cast<int>(i + 1)));
    }
    std::vector<std::uint8_t> row(result->RecordSize());
    record_.assign(cursor.RecordSize(), 0);
    TExpPtr value = NewToken();
    const std::uint32_t locale = target_->Locale();
    // The transaction starts only after the SELECT's result is filled, so the result's rows are
    // not part of it.
    TImplicitTransaction transaction(target_->Directory(), query_, statement_.Engine(),
                                     cursor.Table().DataFile().RecordLength());
    // The result is read in physical order, with no index.
    result->SetIndexName("");
    result->SetToBegin();
    while (result->GetNextRecord(row.data()) == 0) {
      cursor.InitRecord(record_.data());
      try {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
          const TFieldDescriptor& to = *columns_[i].Field;
          const TFieldDescriptor& field = *from[i];
          if (field.DataType == to.DataType && field.SubType == to.SubType && field.DataType != FieldType::Blob &&
              field.PhysicalSize == to.PhysicalSize && field.Scale == to.Scale &&
              (field.DataType != FieldType::String || to.Case == CharCase::AsEntered)) {
            // When the layouts match exactly, the stored bytes (PhysicalSize plus one) are copied
            // as they are. Strings qualify only when the target keeps case as entered, because the
            // copy bypasses WriteFieldText.
            std::memcpy(record_.data() + to.Offset, row.data() + field.Offset, 1U + field.PhysicalSize);
            continue;
          }
          ReadFieldValue(*result, field, row, *value);
          if (!StoreFieldValue(cursor, to, record_, *value, locale)) {
            RaiseStoreMismatch(columns_[i].Name, *value, "INSERT", directory_.DatabaseName());
          }
        }
        cursor.AppendRecord(record_.data(), false);
      } catch (...) {
        ReleaseRowBlobs(cursor, record_);
        throw;  // the transaction rolls its open batch back
      }
      transaction.RowChanged();
      // While rows are still being inserted, an owned transaction reports only committed rows.
      // With an interval of 100 and a failure at row 250, the count stays 200, and the
      // transaction's destructor rolls back the last 50.
      rows_ = transaction.Owned() ? transaction.Committed() : transaction.Changed();
    }
    transaction.Finish();
    // After Finish, every inserted row counts.
    rows_ = transaction.Changed();
  }

  TQueryStatement& statement_;
  TDataQuery& query_;
  TDataDirectory& directory_;
  std::unique_ptr<TTargetTable> target_;
  std::unique_ptr<TSelectRun> source_;
  std::vector<TTargetColumn> columns_;
  std::vector<std::uint8_t> record_;
  std::int64_t rows_ = 0;
};

}  // namespace

std::unique_ptr<TStatementRun> MakeInsertRun(TQueryStatement& statement, TDataQuery& query, TDataDirectory& directory) {
  return std::make_unique<TInsertRun>(statement, query, directory);
}

}  // namespace koralt::sql
