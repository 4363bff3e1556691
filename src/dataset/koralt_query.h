#pragma once

// The query: a dataset over the result of SQL text. The text may hold
// several statements separated by semicolons; they run in order when the
// query opens and the query presents the last one's result. Parameters are
// derived from the text (":name" becomes a marker) and keep their values
// across changes of the text as long as their names survive.
//
// Ownership: the query owns its statement, and the statement owns the
// result cursor; both live from opening to closing. Preparing the next
// statement of a text, closing, or changing the text gives both up, and
// the query never keeps a result cursor past its statement.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "dataset/koralt_dataset.h"

namespace koralt::sql {
class TQueryStatement;
}

namespace koralt {

class TKORALTQuery : public TKORALTDBDataSet {
public:
  using TQueryErrorEvent = std::function<void(TKORALTQuery&, const std::exception&, bool& continue_flag)>;
  using TProgressEvent = std::function<void(TKORALTQuery&, int percent, bool& abort)>;

  TKORALTQuery();
  ~TKORALTQuery() override;

  std::string EngineVersion() const { return kKORALTEngineVersion; }

  bool ParamCheck = true;
  bool RequestLive() const { return request_live_; }
  void SetRequestLive(bool value);
  // -1: no limit. Passed at once to a prepared statement.
  std::int32_t MaxRowCount() const { return max_row_count_; }
  void SetMaxRowCount(std::int32_t value);
  // Requires a closed query. A read-only result makes the open query
  // read-only too, until it closes.
  bool ReadOnly() const { return read_only_ || result_read_only_; }
  void SetReadOnly(bool value);
  bool CanModify() const override;
  // The master whose fields give unbound parameters their values; the
  // query reopens whenever the master opens or moves.
  TKORALTDataSet* DataSource() const { return data_source_; }
  void SetDataSource(TKORALTDataSet* master);

  TDataSetNotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  TQueryErrorEvent OnQueryError;
  TProgressEvent OnQueryProgress;

  bool Prepared() const { return statement_ != nullptr; }
  // Rows in the results and seconds spent, summed over the statements the
  // last open ran.
  std::int64_t RowsAffected() const { return rows_affected_; }
  double ExecutionTime() const { return execution_time_; }

  void Disconnect() override;

protected:
  TDataCursor* CreateCursor(bool& owned) override;
  bool IsResultCursor() const override { return true; }
  void InternalClose() override;
  void SQLChanged() override;

private:
  void PrepareStatement(const std::string& text);
  void RunStatement();
  void RunStatements(const std::string& text, TExtractedStatement current);
  void BindParameters();
  // Gives up the statement and, with it, the result cursor it owns.
  void Unprepare();
  void MasterChanged();

  std::unique_ptr<sql::TQueryStatement> statement_;
  TDataCursor* result_ = nullptr;
  bool request_live_ = false;
  std::int32_t max_row_count_ = -1;
  bool read_only_ = false;
  bool result_read_only_ = false;
  TKORALTDataSet* data_source_ = nullptr;
  bool reopening_ = false;
  std::int64_t rows_affected_ = 0;
  double execution_time_ = 0;
};

}  // namespace koralt
