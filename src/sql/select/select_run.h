#pragma once

// The working state of one SELECT (or UNION member, or sub-select) between
// its binding and its close: the source cursors, the bound result columns,
// the WHERE parts handed out as cursor filters or kept as per-row checks,
// the join order, and the result table with its cursor.
//
// Ownership: a TSelectRun belongs to its statement (the root query) or to
// the run of the query that contains it (sub-selects, UNION members). It
// owns its source cursors, the directories it opened for table names with
// their own directory part, and its result cursor; Close releases them in
// reverse order, and a failed Open leaves nothing behind.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/transfer/bulk_writer.h"
#include "sql/exp_eval.h"
#include "sql/exp_token.h"
#include "sql/select/select_plan.h"
#include "sql/statement/query_statement.h"
#include "sql/statement/statement_run.h"
#include "storage/table/blob_file.h"
#include "storage/table/blob_run.h"

namespace koralt::sql {

class TSelectRun;

// One source table while the query runs.
struct TSelectSource {
  TSourceTable* Declared = nullptr;
  TDataDirectory* Directory = nullptr;
  bool OwnsDirectory = false;  // opened for a name with its own directory part
  std::unique_ptr<TDataCursor> Cursor;
  const TFieldList* Fields = nullptr;
  std::vector<std::uint8_t> Record;  // the current row
  bool NullRow = false;              // an outer join supplies NULLs for it
  // Set while the row loop stands on a row of this table.
  bool Positioned = false;
  std::uint32_t Locale = 0;
  // BLOB blocks read ahead by the fill's scan (one fill only), with the
  // runs read that served few values.
  TBlobRun BlobRun;
  int RunMisses = 0;
  int RunServed = 0;
  // The first block of the value loaded last, and how many values in a
  // row began a few blocks after the one before.
  std::int32_t LastBlock = 0;
  int Sequential = 0;
  // The WHERE clause names one key of a unique index of the cursor's
  // active index: the table takes part with at most that one record.
  bool PointLookup = false;
  TKey PointKey;
};

// One result column after binding.
struct TSelectColumn {
  std::string Name;
  std::string Text;
  std::string CorrelationName;  // plain column (or plain column under an aggregate)
  std::string ColumnName;
  std::uint8_t Aggregate = agg::None;
  bool IsExpression = false;
  bool CountAll = false;        // COUNT(*)
  // The checked expression: for an aggregate its argument (none for
  // COUNT(*)); for a plain column the column node.
  TExpPtr Expression;
  // Plain column: the source and its field.
  TSelectSource* Source = nullptr;
  std::int16_t SourceFieldNo = 0;
  // Result type.
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::int32_t Size = 0;  // strings: characters + 1; bytes: bytes
  std::uint8_t Scale = 0;
  std::int16_t ResultFieldNo = 0;
};

// A per-row condition: a WHERE part or join condition tested on every
// candidate combination of rows.
struct TRowCheck {
  TExpPtr Tree;  // checked and rewritten with the current parameter values
  // The highest join position among the tables it names: it is tested as
  // soon as that table stands on a row.
  std::size_t Level = 0;
  // The whole check is one LIKE of the fast form.
  bool FastLike = false;
};

// The fast form of `column LIKE '%text%'` (and 'text%', '%text'): a search
// of the value's bytes instead of the general matcher over a copy.
struct TFastLike {
  const TExpToken* Node = nullptr;
  bool Negated = false;
  bool Lead = false, Trail = false;
  std::string Needle;
  // '%needle%' with a needle that holds no zero byte: a memo is searched
  // whole and its text's end looked for only on a match.
  bool SearchWhole = false;
  TSelectSource* Source = nullptr;
  const TFieldDescriptor* Field = nullptr;
};

// An equality between a column of an inner table that an index leads and
// an expression over the tables before it: the inner table is restricted
// to the matching keys once per outer row.
struct TJoinLookup {
  std::string IndexName;
  std::int16_t FieldNo = 0;
  TExpPtr Outer;  // the other side, evaluated per outer row
  std::vector<std::uint8_t> Scratch;
};

// An equality join on a column no index leads: the inner rows, read once
// per execution, by the bytes of that column's value.
struct TJoinHash {
  std::int16_t FieldNo = 0;
  TExpPtr Outer;  // the other side, evaluated per outer row
  bool Built = false;
  std::unordered_map<std::string, std::vector<std::vector<std::uint8_t>>> Rows;
  // The rows whose column is NULL: the partners of a NULL outer value,
  // since `=` holds for two NULLs.
  std::vector<std::vector<std::uint8_t>> NullRows;
};

// One table in join order with what restricts it.
struct TJoinStep {
  TSelectSource* Source = nullptr;
  bool LeftOuter = false;  // keeps the outer row once with NULLs
  std::vector<std::unique_ptr<TJoinLookup>> Lookups;
  std::unique_ptr<TJoinHash> Hash;
  std::vector<std::size_t> Checks;          // indexes into TSelectRun::checks_ tested at this level
  std::vector<std::size_t> OuterChecks;     // the ON conditions of an outer join (decide the match)
};

// The values of a sub-select's single column, sorted by the `=` rules, so
// that each row's test is a binary search.
struct TSelectInSet {
  const TExpToken* Node = nullptr;  // the IN predicate in the checked tree
  std::vector<TExpPtr> Values;
  bool HasNull = false;
  std::uint32_t Locale = 0;
  bool Contains(const TExpToken& value) const;
};

// One aggregate of one group, kept wide.
struct TSelectAccumulator {
  std::int64_t Count = 0;
  std::int64_t IntSum = 0;
  __int128 CurrencySum = 0;
  long double FloatSum = 0;
  TExpPtr Best;
};

struct TSelectGroup {
  std::vector<TExpPtr> Values;                    // non-aggregate columns: the group's first row
  std::vector<TSelectAccumulator> Accumulators;   // result columns, then HAVING aggregates
};

struct TSelectGroupTable {
  std::unordered_map<std::string, std::size_t> Index;
  std::vector<TSelectGroup> Groups;
};

class TSelectRun final : public TStatementRun {
public:
  TSelectRun(TQueryStatement& statement, TDataQuery& query, TDataDirectory& directory);
  ~TSelectRun() override;
  TSelectRun(const TSelectRun&) = delete;
  TSelectRun& operator=(const TSelectRun&) = delete;

  // Opens the sources, binds and checks, creates the result table. A
  // failure leaves nothing open.
  void Open() override;
  // Fills the result; returns the result cursor on its first row.
  TDataCursor* Execute() override;
  void Close() noexcept override;

  std::int64_t RowCount() const override { return row_count_; }
  TDataCursor* ResultCursor() const { return live_ ? sources_.front()->Cursor.get() : result_.get(); }
  // Whether the result is the source table's own cursor.
  bool IsLive() const { return live_; }
  const std::vector<TSelectColumn>& Columns() const { return columns_; }
  TDataQuery& Query() const { return query_; }
  std::string ResultTableName() const override { return result_name_; }

  // ----- the row walk of UPDATE and DELETE -----
  // With a visitor, Open creates no result table and Execute, instead of
  // filling one, calls the visitor once for every qualifying combination
  // of source rows (the first source leads and is never reordered), each
  // source's Record holding its row and the first source's cursor
  // standing on its record; Execute then returns nullptr. Set before Open.
  // A visitor that wants only where the first source's rows are (one
  // source, nothing left to test on its rows once the index range and the
  // cursor's filters have chosen them) may leave its Record unread, and
  // its cursor unmoved: ListedPosition then names the record.
  void SetRowVisitor(std::function<void()> visitor, bool positions_only = false) {
    visitor_ = std::move(visitor);
    visitor_positions_only_ = positions_only;
  }
  // The physical number of the first source's record visited when the
  // cursor does not stand on it; 0 when it does.
  std::uint32_t ListedPosition() const { return listed_position_; }
  std::size_t SourceCount() const { return sources_.size(); }
  TSelectSource& Source(std::size_t index) const { return *sources_.at(index); }
  // Checks and binds an expression over the sources' columns.
  void CheckExpression(TExpPtr& tree, const std::string& context) { CheckTree(tree, context, false); }
  const TEvalContext& EvalContext() const { return context_; }
  // Whether the progress callback stopped the last Execute.
  bool Aborted() const { return aborted_; }

private:
  using TAccumulator = TSelectAccumulator;
  using TGroup = TSelectGroup;
  using TGroupTable = TSelectGroupTable;
  using TInSet = TSelectInSet;

  // ----- binding (select_binding.cpp) -----
  void OpenSources();
  TSelectSource* FindSource(const std::string& correlation) const;
  bool BindColumn(TExpToken& column, const char* context);
  void BindResultColumns();
  void BindOrderBy();
  void BindGroupBy();
  void CheckTree(TExpPtr& tree, const std::string& context, bool wrap_booleans);
  [[noreturn]] void Fail(const std::string& message) const;
  void ReadColumn(const TExpToken& column, TExpToken& out);

  // ----- WHERE and joins (select_where.cpp) -----
  void PlanJoins();
  void CheckCorrelations(const TExpToken& tree, const std::string& context) const;
  // The checks of WHERE and JOIN that need no parameter values, at Open.
  void ValidateConditions();
  void PrepareConditions();
  void AddCheck(TExpPtr tree, std::size_t level);
  bool Passes(const TRowCheck& check);
  bool MakeFastLike(const TExpToken& node, TFastLike& like) const;
  bool LikeHolds(const TFastLike& like);
  bool ConditionHolds(const TExpToken& node);
  // Opens the sub-selects of IN in a checked tree: their columns bind to
  // their own source tables only, so a reference to a column of this query
  // is refused here, at preparation.
  void OpenSubSelects(const TExpToken& tree);
  void RunSubSelects(const TExpToken& tree);
  std::size_t LevelOf(const TExpToken& tree) const;

  // ----- result table (result_table.cpp) -----
  void CreateResultTable();
  void DropResultTable() noexcept;
  void WriteValue(const TFieldDescriptor& field, std::vector<std::uint8_t>& record, const TExpToken& value);
  std::string NewResultName();

  // ----- running (select_fill.cpp) -----
  void MatchOrderIndex();
  bool DecideLive() const;
  bool OptimizeJoinOrder();
  void EmptyResult();
  TDataCursor* ExecuteLive();
  void Fill();
  // The fill's rows, inside the read brackets of its sources.
  void FillInBrackets();
  void Visit(std::size_t level);
  // The driving table's checks as a filter of its cursor, decided over runs
  // of neighbouring records; null when the fill keeps testing row by row.
  TFilter* ScanDrivingChecks(TJoinStep& step);
  // Keeps the row the scan found passing (the source's row buffer) with the
  // memo its LIKE loaded.
  void KeepScanRow(TSelectSource& source, std::uint32_t record);
  // Produces the driving table's rows from what the scan kept, in the
  // cursor's order, without reading them again; false (nothing produced)
  // when the scan did not keep them all.
  bool ProduceKeptRows(TJoinStep& step, std::size_t level);
  // The places in kept_rows_ in the cursor's order: from the kept records'
  // own keys when the cursor can tell (false otherwise), or through a walk
  // of the cursor's view (empty, the rows released, when one is missing).
  bool OrderKeptRows(TSelectSource& source, std::vector<std::size_t>& rows);
  void ViewKeptRows(TSelectSource& source, std::vector<std::size_t>& rows);
  void ReleaseKeptRows();
  // Loads a memo of the source's row into blob_scratch_, unless it holds
  // that value already (two LIKEs on one memo read it once).
  void LoadScratchMemo(TSelectSource& source, const TFieldDescriptor& field);
  // `column = constant` on the only table, the whole key of a unique index:
  // one search of that index for the key instead of a filter over every
  // record. True when the lookup now decides the part.
  bool EqualityLookup(TSelectSource& source, const TExpToken& part);
  // A WHERE clause that is one `column = ?` answered by EqualityLookup: as
  // long as the marker's value keeps its type (and is not NULL), the next
  // execution would check, rewrite and plan it the same way, and only the
  // key changes. True when the key of the marker's new value is in place.
  bool RepeatPointLookup();
  void BuildRow(std::vector<std::uint8_t>& row);
  static constexpr int kRunMissLimit = 8;
  // The bytes are value.Value's, or with `in_place` perhaps where they lie
  // in the source's run of blocks (see LoadBlobView).
  std::span<const std::uint8_t> LoadSourceBlob(TSelectSource& source, const TFieldDescriptor& field, TBlobBuffer& value,
                                               bool in_place = false);
  // Whether scratch_bytes_ are still the value of that memo of the source's
  // row (its reference as given).
  bool ScratchHolds(const TSelectSource& source, std::int16_t field_no, TBlobReference reference) const;
  // With `direct` the bytes go with the row to the result's append (see
  // row_blobs_) instead of into a value opened in the result.
  void CopyBlobColumn(TSelectSource& source, const TFieldDescriptor& from, const TFieldDescriptor& field,
                      std::vector<std::uint8_t>& row, bool direct = false);
  bool AllPass(const std::vector<std::size_t>& checks);
  static std::string HashKey(const TFieldDescriptor& field, std::span<const std::uint8_t> record);
  void ProduceRow();
  void StoreRow(std::vector<std::uint8_t>& row, bool deduplicate);
  void DropRowBlobs(std::vector<std::uint8_t>& row);
  void DeleteLastRow();
  void Progress(bool final);
  std::string RowDigest(const std::vector<std::uint8_t>& record);

  // ----- aggregates and groups (select_group.cpp) -----
  void ResetGroups();
  void BindAggregate(TExpPtr tree, TSelectColumn& column);
  void BindHaving();
  void AccumulateInto(const TSelectColumn& column, TAccumulator& acc);
  TExpPtr FinalValue(const TSelectColumn& column, const TAccumulator& acc) const;
  void Accumulate();
  bool TryDirectAnswer();
  void FinishGroups();
  void ApplyRunningSums();

  // ----- UNION (select_union.cpp) -----
  void OpenUnionMembers();
  void AppendUnionMembers();

  TQueryStatement& statement_;
  TDataQuery& query_;
  TDataDirectory& directory_;
  std::uint32_t locale_ = 0;
  std::vector<std::unique_ptr<TSelectSource>> sources_;
  std::vector<TSelectColumn> columns_;
  std::vector<std::int32_t> order_columns_;   // 0-based result columns of ORDER BY
  std::vector<bool> order_descending_;
  std::vector<std::int32_t> group_columns_;   // 0-based result columns of GROUP BY
  bool distinct_ = false;
  bool all_aggregate_ = false;
  bool grouped_ = false;
  std::string order_index_;                   // driving index that serves ORDER BY
  bool order_from_source_ = false;
  std::vector<TRowCheck> checks_;
  std::vector<TFastLike> likes_;
  std::vector<TJoinStep> steps_;
  // Sub-selects of IN, opened (bound and checked) with this query and
  // executed before it at every execution.
  std::unordered_map<const TDataQuery*, std::unique_ptr<TSelectRun>> sub_runs_;
  std::vector<std::unique_ptr<TInSet>> in_sets_;
  std::vector<std::unique_ptr<TSelectRun>> union_runs_;
  bool union_distinct_ = false;
  // HAVING with its aggregates and column values as placeholders.
  TExpPtr having_;
  std::vector<TSelectColumn> having_columns_;
  std::vector<std::pair<TExpToken*, int>> having_slots_;  // >0 result column + 1, <0 -(HAVING aggregate + 1)

  // Result table.
  std::string result_name_;
  TDataDirectory* result_directory_ = nullptr;
  bool result_created_ = false;
  bool result_temporary_ = true;
  std::unique_ptr<TDataCursor> result_;
  std::vector<std::string> result_paths_;
  std::vector<std::uint8_t> row_;   // the row being built
  // Per result column, for the fill under way: its field in the result
  // and, for a plain column, its field in the source.
  std::vector<std::pair<const TFieldDescriptor*, const TFieldDescriptor*>> row_fields_;
  // Set while a fill writes the result's files directly (plain rows that
  // never leave again): the indexes are built when the fill ends.
  std::unique_ptr<TBulkWriter> bulk_;
  bool bulk_wanted_ = false;
  static constexpr std::int64_t kBulkAfterRows = 256;
  TBlobBuffer bulk_value_;
  // The one plain BLOB column of a fill whose rows are appended one by one
  // and never compared with each other (no DISTINCT, UNION or groups): its
  // value is handed to the append as the bytes where they were loaded,
  // copied once, into the result's blocks. The column is built last, so
  // that nothing loads another value over those bytes before the append.
  std::size_t direct_blob_column_ = SIZE_MAX;
  std::vector<TDataCursor::TBlobBytes> row_blobs_;  // the row being built
  std::vector<std::uint8_t> hash_probe_;

  // Fill state.
  bool executed_ = false;
  std::int64_t row_count_ = 0;
  std::int64_t max_rows_ = -1;
  std::int64_t top_ = -1;
  bool top_early_ = false;
  bool stop_ = false;
  bool aborted_ = false;
  std::uint64_t visited_ = 0;
  std::uint64_t expected_ = 0;
  int last_percent_ = -1;
  std::unordered_set<std::string> digests_;
  std::unique_ptr<TGroupTable> groups_;

  TEvalContext context_;
  TBlobBuffer blob_scratch_;
  // The source whose records the scan of ScanDrivingChecks visits in
  // physical order: its memos are read in runs of blocks.
  TSelectSource* scanning_ = nullptr;
  // The memo value blob_scratch_ holds (no source: none known).
  const TSelectSource* scratch_source_ = nullptr;
  std::int16_t scratch_field_ = 0;
  std::int32_t scratch_block_ = 0;
  std::int32_t scratch_change_ = 0;
  // Where that value's bytes are: in blob_scratch_.Value, or where they lie
  // in a run of the source's blocks (scratch_run_ set, good while the run
  // still holds them as when its Serial was scratch_serial_).
  std::span<const std::uint8_t> scratch_bytes_;
  const TBlobRun* scratch_run_ = nullptr;
  std::uint64_t scratch_serial_ = 0;
  // The rows the scan of the driving table found passing: the record, then
  // the memo a LIKE loaded for it, in kept_bytes_; ascending record numbers.
  struct TKeptRow {
    std::uint32_t Record = 0;
    std::size_t Offset = 0;
    std::uint32_t MemoLength = 0;
    std::int16_t MemoField = 0;  // 0: no memo kept
  };
  static constexpr std::size_t kKeptBytesLimit = std::size_t{8} << 20;
  std::vector<TKeptRow> kept_rows_;
  std::vector<std::uint8_t> kept_bytes_;
  bool keeping_rows_ = false;   // while the scan runs
  bool kept_complete_ = false;  // every passing row is kept
  const TKeptRow* producing_ = nullptr;
  bool open_ = false;
  bool live_ = false;
  std::function<void()> visitor_;
  bool visitor_positions_only_ = false;
  // The physical number of the record visited when the walk lists numbers
  // without standing the cursor on each; 0 otherwise.
  std::uint32_t listed_position_ = 0;
  // What EqualityLookup decided last, for RepeatPointLookup.
  struct TPointRepeat {
    bool Valid = false;
    const TExpToken* Marker = nullptr;  // the parameter marker in query_.Where
    std::uint8_t DataType = 0;
    const TFieldDescriptor* Field = nullptr;
    std::string IndexName;
    std::vector<std::uint8_t> Bound;
  };
  TPointRepeat point_repeat_;
  // Where Execute reads the result's first row.
  std::vector<std::uint8_t> first_row_;
};

}  // namespace koralt::sql
