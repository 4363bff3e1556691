#pragma once

// SQL statements: the parsed form of one statement (a tree of queries with
// their clauses) and the statement object that owns it.
//
// A statement owns its text, one expression parser that doubles as its
// lexer, the parameter markers in text order and the root query. Queries of
// sub-selects, INSERT ... SELECT sources and UNION members hang from the
// query that contains them and are owned by it. Preparing again throws the
// whole previous tree and marker list away; a failed prepare leaves an empty
// statement behind (no tree, no markers), never half a tree.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/safe_object.h"
#include "sql/exp_parser.h"
#include "sql/exp_token.h"

namespace koralt {
class TDataCursor;
class TDataDirectory;
class TDataEngine;
struct TFieldDescriptor;
}  // namespace koralt

namespace koralt::sql {

// Statement kinds, as reported to the component layer.
namespace stmt {
inline constexpr int Unknown = 0;
inline constexpr int Select = 1;
inline constexpr int Insert = 2;
inline constexpr int Update = 3;
inline constexpr int Delete = 4;
inline constexpr int CreateTable = 5;
inline constexpr int AlterTable = 6;
inline constexpr int EmptyTable = 7;
inline constexpr int OptimizeTable = 8;
inline constexpr int ExportTable = 9;
inline constexpr int ImportTable = 10;
inline constexpr int VerifyTable = 11;
inline constexpr int RepairTable = 12;
inline constexpr int UpgradeTable = 13;
inline constexpr int DropTable = 14;
inline constexpr int RenameTable = 15;
inline constexpr int CreateIndex = 16;
inline constexpr int DropIndex = 17;
inline constexpr int StartTransaction = 18;
inline constexpr int Rollback = 19;
inline constexpr int Commit = 20;
inline constexpr int Backup = 21;
inline constexpr int Restore = 22;
}  // namespace stmt

// "SELECT", "CREATE INDEX", ... ; "UNKNOWN" for anything else.
std::string StatementKindName(int kind);

// Aggregate kinds of a select-list item.
namespace agg {
inline constexpr std::uint8_t None = 0;
inline constexpr std::uint8_t Sum = 1;
inline constexpr std::uint8_t RunSum = 2;
inline constexpr std::uint8_t Min = 3;
inline constexpr std::uint8_t Max = 4;
inline constexpr std::uint8_t Avg = 5;
inline constexpr std::uint8_t Count = 6;
}  // namespace agg

namespace join {
inline constexpr std::uint8_t Inner = 1;
inline constexpr std::uint8_t LeftOuter = 2;
inline constexpr std::uint8_t RightOuter = 3;
}  // namespace join

class TDataQuery;
class TQueryStatement;
class TStatementRun;

// A table name as written, reduced to what the engine opens.
struct TTableName {
  std::string Database;    // directory given with the name; empty: the statement's
  bool InMemory = false;   // the directory part was "Memory"
  std::string Table;       // file name without directory and data extension
};

struct TResultField {
  TExpPtr Expression;
  std::string Text;             // source text, CR/LF removed
  std::string Alias;
  bool HasAlias = false;
  std::string CorrelationName;  // plain column (or plain column under an aggregate)
  std::string ColumnName;
  std::uint8_t Aggregate = agg::None;
  bool IsExpression = false;
};

struct TOrderByField {
  std::string ColumnName;
  std::string CorrelationName;
  std::int32_t ColumnNumber = 0;  // 1-based; 0 when named
  bool Descending = false;
};

struct TGroupByField {
  std::string ColumnName;
  std::string CorrelationName;
  std::int32_t ColumnNumber = 0;
};

struct TSourceTable {
  TDataQuery* Query = nullptr;
  std::int32_t Number = 0;  // 1-based, in order of appearance
  std::string Database;
  bool InMemory = false;
  std::string TableName;
  std::string CorrelationName;
};

struct TJoinExpression {
  std::int32_t Table = 0;  // number of the joined source table
  TExpPtr Condition;
  std::uint8_t JoinType = join::Inner;
};

struct TUpdateField {
  std::string ColumnName;
};

struct TUpdateValue {
  TExpPtr Value;
  std::string Text;
};

// A column of CREATE TABLE or ALTER TABLE.
struct TColumnDefinition {
  std::string Name;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::int32_t Size = 0;
  std::uint8_t Scale = 0;
  std::string Description;
  bool HasDescription = false;
  bool Required = false;
  bool HasRequired = false;  // NOT NULL or NULLABLE was written
  std::string Default, Minimum, Maximum;
  bool HasDefault = false, HasMinimum = false, HasMaximum = false;
  std::uint8_t CharCase = 0;  // 0 none given / NOCHANGE, 1 UPPER, 2 LOWER
  bool HasCharCase = false;
  std::int32_t Compression = -1;  // -1 none given
  std::int32_t Position = 0;      // AT n; 0 none given
};

struct TIndexColumn {
  std::string Name;
  bool Descending = false;
};

// Compression of an index: 0 NONE, 1 DUPBYTE, 2 TRAILBYTE, 3 FULL.
struct TKeyDefinition {
  std::string ConstraintName;
  std::vector<TIndexColumn> Columns;
  std::int32_t Compression = -1;  // -1 none given
};

// Each option records whether it was written: ALTER TABLE replaces only
// those, CREATE TABLE takes the defaults for the others.
struct TTableOptions {
  std::int32_t IndexPageSize = 4096;
  std::int32_t BlobBlockSize = 512;
  bool HasIndexPageSize = false, HasBlobBlockSize = false;
  std::string Description;
  bool HasDescription = false;
  std::int32_t UserMajor = 1;
  std::int32_t UserMinor = 0;
  bool HasUserMajor = false, HasUserMinor = false;
  std::int64_t LastAutoInc = -1;
  bool HasLastAutoInc = false;
  std::vector<std::string> TextIndexColumns;
  bool HasTextIndex = false;
  std::string StopWords, SpaceChars, IncludeChars;
  bool HasStopWords = false, HasSpaceChars = false, HasIncludeChars = false;
  bool NoBackup = false;
};

namespace alter {
inline constexpr std::uint8_t AddColumn = 1;
inline constexpr std::uint8_t RedefineColumn = 2;
inline constexpr std::uint8_t DropColumn = 3;
inline constexpr std::uint8_t AddPrimaryKey = 4;
inline constexpr std::uint8_t RedefinePrimaryKey = 5;
inline constexpr std::uint8_t DropPrimaryKey = 6;
}  // namespace alter

struct TAlterAction {
  std::uint8_t Action = 0;
  TColumnDefinition Column;  // add/redefine column; Name alone for drop
  TKeyDefinition Key;        // primary key actions
};

struct TTransferOptions {
  std::string FileName;
  char Delimiter = ',';
  bool WithHeaders = false;
  std::vector<std::string> Columns;
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalSeparator = '.';
};

class TDataQuery {
public:
  explicit TDataQuery(TQueryStatement* statement) : Statement(statement) {}
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  TQueryStatement* Statement;
  int Kind = stmt::Unknown;
  std::vector<std::unique_ptr<TDataQuery>> SubQueries;
  std::vector<std::unique_ptr<TDataQuery>> UnionMembers;
  std::uint8_t Role = 0;       // 0 top level, 1 INSERT source, 2 sub-select
  std::uint8_t UnionRole = 0;  // 0 none, 1 UNION, 2 UNION ALL
  std::vector<TResultField> ResultFields;
  std::vector<TSourceTable> SourceTables;
  std::vector<TJoinExpression> Joins;
  std::vector<TOrderByField> OrderBy;
  bool OrderByNoCase = false;
  std::vector<TGroupByField> GroupBy;
  TExpPtr Where;
  TExpPtr Having;
  std::vector<TUpdateField> UpdateFields;
  std::vector<TUpdateValue> UpdateValues;
  bool Distinct = false;
  bool JoinsPresent = false;
  bool WherePresent = false;
  bool GroupByPresent = false;
  bool HavingPresent = false;
  bool OrderByPresent = false;
  bool SelectAll = false;       // the select list is a single *
  bool HasRunSum = false;
  bool HasAvg = false;
  bool NoJoinOptimize = false;
  TTableName Into;
  bool HasInto = false;
  std::int64_t Top = -1;
  std::uint32_t LocaleId = 0;
  bool HasLocale = false;
  std::string Password;
  bool HasPassword = false;
  bool RequestLive = false;
  std::int32_t MaxRows = -1;
  std::int32_t CommitInterval = 0;
  bool HasCommitInterval = false;
  bool CommitFlush = false;

  // Table statements.
  TTableName Table;           // the table a non-SELECT statement names
  TTableName NewTable;        // RENAME TABLE ... TO
  std::vector<TColumnDefinition> Columns;
  TKeyDefinition PrimaryKey;
  bool HasPrimaryKey = false;
  std::vector<TAlterAction> AlterActions;
  TTableOptions Options;
  std::string IndexName;      // CREATE INDEX, DROP INDEX, OPTIMIZE ... ON
  std::vector<TIndexColumn> IndexColumns;
  std::int32_t IndexCompression = -1;
  bool IndexUnique = false;
  bool IndexNoCase = false;
  bool IfExists = false;
  bool IfNotExists = false;
  bool ForceIndexRebuild = false;
  bool Work = false;          // ROLLBACK WORK / COMMIT WORK
  TTransferOptions Transfer;
};

class TQueryStatement : public TSafeObject {
public:
  explicit TQueryStatement(TDataEngine& engine);
  ~TQueryStatement() override;

  // Database the statement runs in (its directory name).
  std::string DatabaseName;
  bool RequestLive = false;
  std::int32_t MaxRowCount = -1;

  // Parses `text` into the query tree. Raises KORALT_SQLPARSE (11949) with
  // the parser's message on malformed text; the statement is then empty.
  void Prepare(std::string_view text);

  int Kind() const { return kind_; }
  TDataQuery* Root() const { return root_.get(); }
  bool IsPrepared() const { return root_ != nullptr; }
  // The name of the table the statement works on (first source table of a
  // SELECT, INSERT, UPDATE or DELETE; the named table of the others).
  std::string TableName() const;
  bool SelectAll() const { return root_ != nullptr && root_->SelectAll; }

  // Parameter markers in text order, sub-selects and UNION members included.
  std::size_t ParamCount() const { return parameters_.size(); }
  TExpToken& Param(std::size_t index) const { return *parameters_.at(index); }

  // Gives the markers their values from a parameter record laid out like a
  // table record: per descriptor a null-flag byte at the offset, then the
  // value. A memo value is a 4-byte length followed by a 4-byte index into
  // `memo_values`; another BLOB likewise. Markers without a value are NULL.
  // Refuses (the engine's parameter error) a count that differs from the
  // number of markers.
  void BindParameters(const std::vector<TFieldDescriptor>& fields, const std::uint8_t* record,
                      std::size_t record_size, const std::vector<std::string>& memo_values = {});
  // Every marker back to NULL.
  void ClearParameters();

  TExpressionParser& Parser() { return parser_; }
  TDataEngine& Engine() const { return engine_; }

  // ----- running the statement -----
  // Binds the prepared statement to a database: `directory` is a directory
  // object of a session; table names with their own directory part open
  // that directory in the same session. Opens the source tables, binds and
  // checks the columns and, for a canned result, creates the temporary
  // result table in the session's private directory under a name claimed
  // exclusively. Raises the SQL messages (11949); a failure leaves nothing
  // open. Prepare() again (or Close()) undoes it.
  void Open(TDataDirectory& directory);
  bool IsOpen() const;
  // Runs the statement. A SELECT returns its result cursor, owned by the
  // statement, standing on its first row and valid until the next Execute,
  // Close, Prepare or the statement's end. Markers hold whatever values
  // they were given; unset ones are NULL.
  TDataCursor* Execute();
  std::int64_t ResultRowCount() const { return result_rows_; }
  double ExecutionTime() const { return execution_time_; }
  // Progress while a canned result is filled: percent 0..100; setting
  // `abort` stops the fill and keeps the rows so far.
  std::function<void(int percent, bool& abort)> OnProgress;
  // Closes the result cursor, the source cursors and the result table (the
  // files of a temporary result go with it).
  void Close();
  // The name of the result table of the last Open (empty when live).
  std::string ResultTableName() const;

private:
  friend class TStatementParser;
  void Reset();

  std::unique_ptr<TStatementRun> run_;
  std::int64_t result_rows_ = 0;
  double execution_time_ = 0;

  TDataEngine& engine_;
  TExpressionParser parser_;
  std::vector<TExpToken*> parameters_;
  std::unique_ptr<TDataQuery> root_;
  int kind_ = stmt::Unknown;
};

}  // namespace koralt::sql
