/*
 * Runs the one or more SQL statements in a query's text and exposes the result of the last one as
 * the dataset's cursor. CreateCursor resets the counters and hands the text to RunStatements,
 * which for each statement prepares it, fills parameters (from the master dataset when one is
 * linked), binds them to the statement's markers and executes it. Between statements the previous
 * statement is unprepared and, under ParamCheck, the parameter list is rebuilt for the next one.
 * The statement owns the result cursor, so Unprepare clears result_ before closing it. A master
 * link set by SetDataSource reopens the query whenever the master changes.
 */
#include "dataset/koralt_query.h"

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "sql/statement/query_statement.h"
#include "storage/errors.h"

namespace koralt {

TKORALTQuery::TKORALTQuery() = default;

TKORALTQuery::~TKORALTQuery() {
  // The master link is dropped first so that closing cannot set off a reopen; errors are
  // swallowed.
  try {
    SetDataSource(nullptr);
    Close();
    Unprepare();
  } catch (const std::exception&) {
    // Nothing to report to from a destructor.
  }
}

void TKORALTQuery::SetRequestLive(bool value) {
  // The value is stored for the next PrepareStatement and also pushed to a statement that is
  // already prepared.
  request_live_ = value;
  if (statement_ != nullptr) statement_->RequestLive = value;
}

void TKORALTQuery::SetMaxRowCount(std::int32_t value) {
  max_row_count_ = value;
  if (statement_ != nullptr) statement_->MaxRowCount = value;
}

void TKORALTQuery::SetReadOnly(bool value) {
  // Read-only can change only while the query is closed.
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  read_only_ = value;
}

bool TKORALTQuery::CanModify() const { return !ReadOnly() && TKORALTDBDataSet::CanModify(); }

void TKORALTQuery::SetDataSource(TKORALTDataSet* master) {
  if (master == data_source_) return;
  // Walks the chain of masters through their query data sources. With A's master B and B's master
  // this query, making A this query's master walks A, B, this query and throws. The walk stops at
  // the first master that is not a query.
  for (TKORALTDataSet* link = master; link != nullptr;) {
    if (link == this) throw EDatabaseError("Circular data links are not allowed");
    auto* query = dynamic_cast<TKORALTQuery*>(link);
    link = query != nullptr ? query->data_source_ : nullptr;
  }
  // The old link is removed before the new one is added, so at most one master notifies this
  // query.
  if (data_source_ != nullptr) data_source_->RemoveDataLink(this);
  data_source_ = master;
  if (master != nullptr) master->AddDataLink(this, [this] { MasterChanged(); });
}

void TKORALTQuery::MasterChanged() {
  // reopening_ stops the reopen from running again while Close and Open are under way; closed
  // queries and a master in filter state are ignored.
  if (reopening_ || !Active()) return;
  if (data_source_->State() == TDataSetState::dsFilter) return;
  reopening_ = true;
  try {
    Close();
    Open();
  } catch (...) {
    // The guard is reset on failure too, so later master changes still reopen.
    reopening_ = false;
    throw;
  }
  reopening_ = false;
}

void TKORALTQuery::SQLChanged() {
  // Changed SQL text makes the prepared statement useless, so it is dropped.
  Unprepare();
  TKORALTViewerDataset::SQLChanged();
}

void TKORALTQuery::Disconnect() {
  Close();
  Unprepare();
}

void TKORALTQuery::Unprepare() {
  // The result cursor belongs to the statement: it goes first, so that
  // nothing is left pointing at it.
  result_ = nullptr;
  if (statement_ != nullptr) {
    // statement_ is emptied before Close, so it is null even if closing throws.
    std::unique_ptr<sql::TQueryStatement> statement = std::move(statement_);
    statement->Close();
  }
  // Pairs with SetDatabaseUsage(1, true) in PrepareStatement.
  SetDatabaseUsage(1, false);
}

void TKORALTQuery::InternalClose() {
  TKORALTDBDataSet::InternalClose();
  result_read_only_ = false;
  Unprepare();
}

void TKORALTQuery::PrepareStatement(const std::string& text) {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  // Text made only of spaces, tabs and line breaks counts as no statement.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw EDatabaseError("No SQL statement available");
  SetDatabaseUsage(1, true);
  auto statement = std::make_unique<sql::TQueryStatement>(TKORALTEngine::Global().Core());
  statement->DatabaseName = DatabaseName();
  statement->RequestLive = request_live_;
  statement->MaxRowCount = max_row_count_;
  statement->Prepare(text);
  statement->Open(Database()->DataDirectory());
  // statement_ is set only after Prepare and Open have both succeeded.
  statement_ = std::move(statement);
}

void TKORALTQuery::BindParameters() {
  // Markers and parameters stay in step: a marker the text holds without a
  // named parameter (a literal "?") would otherwise take another's value.
  if (statement_->ParamCount() != static_cast<std::size_t>(Params().Count())) {
    ErrorArgs args;
    args.DatabaseName = DatabaseName();
    args.MessageText = "The number of parameter values (" + std::to_string(Params().Count()) +
                       ") does not match the number of parameters (" + std::to_string(statement_->ParamCount()) +
                       ") in SQL statement";
    // The count check runs before any marker is touched, so a mismatch binds nothing.
    RaiseError(KORALT_SQLPARSE, args);
  }
  for (int i = 0; i < Params().Count(); ++i) {
    const TKORALTParam& param = Params()[i];
    sql::TExpToken& marker = statement_->Param(static_cast<std::size_t>(i));
    const TFieldType type = param.DataType();
    if (type == TFieldType::ftUnknown) {
      throw EDatabaseError("No parameter type for parameter '" + param.Name() + "'");
    }
    if (param.IsNull()) {
      marker.SetNull();
      continue;
    }
    const TParamValue& value = param.Value();
    switch (type) {
      case TFieldType::ftString:
      case TFieldType::ftMemo:
      case TFieldType::ftFixedChar:
      case TFieldType::ftGuid: {
        std::string text = param.AsString();
        // Trailing spaces are trimmed except for fixed-char values, so an all-space string of
        // another type binds as null.
        if (type != TFieldType::ftFixedChar) {
          while (!text.empty() && text.back() == ' ') text.pop_back();
        }
        if (text.empty()) {
          marker.SetNull();
        } else if (text.size() > 512 || type == TFieldType::ftMemo) {
          // Longer than any string column: passed as a memo value.
          marker.SetString(text, sql::st::Memo);
        } else {
          marker.SetString(text, type == TFieldType::ftFixedChar ? sql::st::FixedChar : 0);
        }
        break;
      }
      case TFieldType::ftSmallint:
      case TFieldType::ftWord:
      case TFieldType::ftInteger:
      case TFieldType::ftAutoInc:
      case TFieldType::ftLargeint: {
        // Each variant alternative is widened to 64 bits, strings via std::stoll, then narrowed by
        // a plain cast: 70000 bound as smallint becomes 4464.
        std::int64_t number = 0;
        if (const auto* v = std::get_if<std::int16_t>(&value)) number = *v;
        else if (const auto* v32 = std::get_if<std::int32_t>(&value)) number = *v32;
        else if (const auto* v64 = std::get_if<std::int64_t>(&value)) number = *v64;
        else if (const auto* d = std::get_if<double>(&value)) number = static_cast<std::int64_t>(*d);
        else if (const auto* b = std::get_if<bool>(&value)) number = *b ? 1 : 0;
        else if (const auto* s = std::get_if<std::string>(&value)) number = std::stoll(*s);
        if (type == TFieldType::ftLargeint) {
          marker.SetLargeInt(number);
        } else if (type == TFieldType::ftSmallint) {
          marker.SetSmallInt(static_cast<std::int16_t>(number));
        } else if (type == TFieldType::ftWord) {
          marker.SetWord(static_cast<std::uint16_t>(number));
        } else {
          marker.SetInteger(static_cast<std::int32_t>(number));
        }
        break;
      }
      case TFieldType::ftFloat:
      case TFieldType::ftCurrency: {
        double number = 0;
        // Strings go through std::stod, which throws on text that is not a number.
        if (const auto* d = std::get_if<double>(&value)) number = *d;
        else if (const auto* v32 = std::get_if<std::int32_t>(&value)) number = *v32;
        else if (const auto* v64 = std::get_if<std::int64_t>(&value)) number = static_cast<double>(*v64);
        else if (const auto* s = std::get_if<std::string>(&value)) number = std::stod(*s);
        marker.SetFloat(number, type == TFieldType::ftCurrency ? sql::st::Money : 0);
        break;
      }
      case TFieldType::ftBoolean: {
        bool flag = false;
        if (const auto* b = std::get_if<bool>(&value)) flag = *b;
        else flag = param.AsString() == "True" || param.AsString() == "1";
        marker.SetBoolean(flag);
        break;
      }
      default:
        // Types without an engine counterpart among parameter values.
        throw EDatabaseError("No parameter type for parameter '" + param.Name() + "'");
    }
  }
}

void TKORALTQuery::RunStatement() {
  // OnGetParams fires only when the query has parameters.
  if (Params().Count() > 0) Fire(OnGetParams);
  if (data_source_ != nullptr) {
    for (int i = 0; i < Params().Count(); ++i) {
      TKORALTParam& param = Params()[i];
      // Parameters the application set itself are not overwritten from the master.
      if (param.Bound()) continue;
      if (TKORALTField* field = data_source_->FindField(param.Name())) {
        if (field->IsNull()) {
          param.SetValue(nullptr);
        } else {
          // Master memo fields are bound as strings; the value always passes as text.
          param.SetDataType(field->DataType() == TFieldType::ftMemo ? TFieldType::ftString : field->DataType());
          param.SetValue(field->AsString());
        }
        // Taken from the master, not set by the application: the next
        // record of the master gives it again.
        param.SetBound(false);
      }
    }
  }
  Fire(BeforeExecute);
  // The progress hook is set only around Execute and cleared right after.
  statement_->OnProgress = [this](int percent, bool& abort) {
    if (OnQueryProgress) OnQueryProgress(*this, percent, abort);
  };
  BindParameters();
  result_ = statement_->Execute();
  statement_->OnProgress = nullptr;
  // Counts add up over all statements of the text; CreateCursor resets them to zero.
  rows_affected_ += statement_->ResultRowCount();
  execution_time_ += statement_->ExecutionTime();
}

TDataCursor* TKORALTQuery::CreateCursor(bool& owned) {
  // The cursor stays owned by the statement, not by the dataset.
  owned = false;
  if (SQL().Count() == 0) throw EDatabaseError("No SQL statement available");
  rows_affected_ = 0;
  execution_time_ = 0;
  const std::string text = SQL().Text();
  TExtractedStatement current = ExtractStatement(text);
  try {
    RunStatements(text, current);
  } catch (...) {
    Unprepare();
    throw;
  }
  // A statement that returns no rows leaves no cursor, so the query is unprepared and opens
  // nothing.
  if (result_ == nullptr) {
    Unprepare();
    return nullptr;
  }
  result_read_only_ = result_->ReadOnly();
  return result_;
}

void TKORALTQuery::RunStatements(const std::string& text, TExtractedStatement current) {
  for (;;) {
    try {
      PrepareStatement(current.Text);
      RunStatement();
    } catch (const std::exception& error) {
      bool continue_flag = false;
      // Without a handler, or when it leaves continue_flag false, the error propagates; otherwise
      // AfterExecute fires and the next statement runs.
      if (!OnQueryError) throw;
      OnQueryError(*this, error, continue_flag);
      if (!continue_flag) throw;
    }
    Fire(AfterExecute);
    // current.Next at or past the end of the text means no statement follows.
    if (current.Next >= text.size()) break;
    TExtractedStatement next = ExtractStatement(text, current.Next);
    if (next.Text.find_first_not_of(" \t\r\n") == std::string::npos) break;
    // The parameter list is rebuilt from the next statement's marker names, and AssignValues
    // copies values over from the current list.
    if (ParamCheck) {
      TKORALTParams fresh;
      for (const std::string& name : next.ParamNames) fresh.Add(name);
      fresh.AssignValues(Params());
      Params() = fresh;
    }
    current = std::move(next);
    // The earlier statement and its result go before the next one runs.
    Unprepare();
  }
}

}  // namespace koralt
