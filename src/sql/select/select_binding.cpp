// Binding of a SELECT: its source tables are opened, every column reference
// is tied to a source field, and the result columns, ORDER BY and GROUP BY
// items are checked and typed.

#include <algorithm>
#include <cstring>

#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "sql/functions/functions.h"
#include "sql/select/select_run.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt::sql {

namespace {

// Upper bound on the number of result columns, and also on ORDER BY and GROUP BY items. The error
// messages spell the number out separately, so they must change with it.
constexpr std::size_t kMaxColumns = 1024;

// Every name match in this file goes through this one comparison: database, correlation, table and
// column names. Changing it changes how all of them resolve.
bool SameName(std::string_view a, std::string_view b) { return platform::SameText1256(a, b); }

// String columns get one byte more than the field length, so a String field of Length 20 gives
// Size 21. Bytes and VarBytes take the length as it is, and every other type takes its fixed size.
void TypeFromField(const TFieldDescriptor& field, TSelectColumn& column) {
  column.DataType = static_cast<std::uint8_t>(field.DataType);
  column.SubType = static_cast<std::uint8_t>(field.SubType);
  column.Scale = field.Scale;
  if (field.DataType == FieldType::String) {
    column.Size = field.Length + 1;
  } else if (field.DataType == FieldType::Bytes || field.DataType == FieldType::VarBytes) {
    column.Size = field.Length;
  } else {
    column.Size = FixedSizeOf(column.DataType);
  }
}

}  // namespace

// The function-local static registers the LastAutoInc hook once per process, however many runs are
// built. Each run then points its evaluation context at itself, so column tokens are read through
// ReadColumn.
TSelectRun::TSelectRun(TQueryStatement& statement, TDataQuery& query, TDataDirectory& directory)
    : statement_(statement), query_(query), directory_(directory) {
  // The function layer reads a table's last AutoInc value through this.
  static const bool installed = [] {
    // The pointer handed in must be a TDataTable. CheckTree stores the cursor's table, not a
    // TSelectSource, in these function nodes.
    FunctionServices().LastAutoInc = [](const void* table) {
      return static_cast<const TDataTable*>(table)->DataFile().LastAutoInc();
    };
    return true;
  }();
  (void)installed;
  context_.Owner = this;
  // The accessor captures this, so the context must not be used after the run is destroyed.
  context_.Accessor = [this](const TExpToken& column, TExpToken& out) { ReadColumn(column, out); };
}

TSelectRun::~TSelectRun() { Close(); }

void TSelectRun::Fail(const std::string& message) const {
  ErrorArgs args;
  args.DatabaseName = directory_.DatabaseName();
  // The message text is cut to its first 255 characters before the error is raised.
  args.MessageText = message.substr(0, 255);
  RaiseError(KORALT_SQLPARSE, args);
}

// Builds one source per declared table, in FROM order. Each source is pushed into sources_ before
// its directory or cursor is opened, so a throw part way still leaves Close able to reach and
// release what was opened.
void TSelectRun::OpenSources() {
  TDataSession& session = directory_.Session();
  for (TSourceTable& table : query_.SourceTables) {
    auto source = std::make_unique<TSelectSource>();
    source->Declared = &table;
    TSelectSource& s = *source;
    sources_.push_back(std::move(source));
    s.Directory = &directory_;
    // In-memory tables and tables of another database get a directory of their own. OwnsDirectory
    // marks these as the ones Close must hand back to the session.
    if (table.InMemory) {
      s.Directory = &session.OpenDataDir("Memory", "");
      s.OwnsDirectory = true;
    } else if (!table.Database.empty() && !SameName(table.Database, directory_.DatabaseName())) {
      s.Directory = &session.OpenDataDir(table.Database, table.Database);
      s.OwnsDirectory = true;
    }
    s.Cursor = std::make_unique<TDataCursor>(*s.Directory);
    s.Cursor->Open(table.TableName);
    s.Fields = &s.Cursor->Table().DataFile().FieldList();
    s.Locale = s.Cursor->Table().DataFile().LocaleId();
    // The row buffer has the cursor's record size and starts zeroed. ReadColumn and the row loop
    // read fields from it.
    s.Record.assign(s.Cursor->RecordSize(), 0);
  }
  // An explicit locale on the query wins. Otherwise the first source's locale is used, and 0 when
  // there are no sources.
  locale_ = query_.HasLocale ? query_.LocaleId : (sources_.empty() ? 0 : sources_.front()->Locale);
  context_.Locale = locale_;
}

// All correlation names are tried before any table name. With FROM a b, b c, the name "b" resolves
// to the first source (alias b), not to table b.
TSelectSource* TSelectRun::FindSource(const std::string& correlation) const {
  for (const auto& source : sources_) {
    if (SameName(source->Declared->CorrelationName, correlation)) return source.get();
  }
  for (const auto& source : sources_) {
    if (SameName(source->Declared->TableName, correlation)) return source.get();
  }
  return nullptr;
}

// Returns false when no field is found. On success it fills in the field number and type, and
// stores the TSelectSource as SourceTable, which ReadColumn casts back.
bool TSelectRun::BindColumn(TExpToken& column, const char* /*context*/) {
  if (column.ColumnName == "*") return true;
  auto bind = [&](TSelectSource& source, const TFieldDescriptor& field) {
    column.FieldNo = static_cast<std::uint16_t>(field.FieldNo);
    TSelectColumn typed;
    TypeFromField(field, typed);
    column.DataType = typed.DataType;
    column.SubType = typed.SubType;
    column.Size = typed.Size;
    column.Scale = typed.Scale;
    column.SourceTable = &source;
    return true;
  };
  if (!column.CorrelationName.empty()) {
    TSelectSource* source = FindSource(column.CorrelationName);
    if (source == nullptr) return false;
    const TFieldDescriptor* field = source->Fields->FieldByName(column.ColumnName);
    return field != nullptr && bind(*source, *field);
  }
  // Unqualified names take the first source in FROM order that has the field.
  for (const auto& source : sources_) {
    if (const TFieldDescriptor* field = source->Fields->FieldByName(column.ColumnName)) return bind(*source, *field);
  }
  return false;
}

void TSelectRun::CheckTree(TExpPtr& tree, const std::string& context, bool wrap_booleans) {
  TCheckOptions options;
  options.ErrorCode = KORALT_SQLPARSE;
  options.DatabaseName = directory_.DatabaseName();
  // Untyped NULLs pass the check here and are given a type later, in BindResultColumns.
  options.AllowUntypedNull = true;
  options.WrapBooleans = wrap_booleans;
  options.Context = context;
  options.Bind = [this](TExpToken& column) { return BindColumn(column, nullptr); };
  TypeCheck(tree, options);
  // LASTAUTOINC(t) and IDENT_CURRENT(t) read a table of the statement.
  std::vector<TExpToken*> pending{tree.get()};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == NodeKind::Function && (node->Operator == op::LastAutoInc || node->Operator == op::IdentCurrent)) {
      const TExpToken* arg = node->Args.empty() ? nullptr : node->Args[0];
      std::string name;
      // The argument may be a column token, whose name is taken as a table or correlation name, or
      // a string constant. With no argument, the first source is used.
      if (arg != nullptr) name = arg->Kind == NodeKind::Column ? arg->ColumnName : std::string(arg->StringValue());
      TSelectSource* source = name.empty() ? (sources_.empty() ? nullptr : sources_.front().get()) : FindSource(name);
      if (source == nullptr) Fail("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
      node->SourceTable = &source->Cursor->Table();
      continue;
    }
    // A sub-select is not descended into. Its functions belong to its own tables.
    if (node->Kind == NodeKind::SubSelect) continue;
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
  }
}

// Expands and types every result item. The columns are named only at the end, because
// NameResultColumns needs every seed at once. add keeps columns_ and seeds the same length and in
// the same order.
void TSelectRun::BindResultColumns() {
  std::vector<TColumnNameSeed> seeds;
  auto add = [&](TSelectColumn column, TColumnNameSeed seed) {
    if (columns_.size() >= kMaxColumns) {
      Fail("Maximum number of columns (" + std::string("1024") + ") in result set exceeded");
    }
    columns_.push_back(std::move(column));
    seeds.push_back(std::move(seed));
  };
  for (TResultField& item : query_.ResultFields) {
    // A bare "*" or "t.*" becomes one column per visible field, either of every source or of the
    // named one.
    if (!item.IsExpression && item.Aggregate == agg::None && item.ColumnName == "*") {
      std::vector<TSelectSource*> tables;
      if (item.CorrelationName.empty()) {
        for (const auto& s : sources_) tables.push_back(s.get());
      } else {
        TSelectSource* s = FindSource(item.CorrelationName);
        if (s == nullptr) {
          Fail("Invalid column name '" + item.ColumnName + "'" + " or table correlation name " + "'" +
               item.CorrelationName + "'" + " specified in source columns");
        }
        tables.push_back(s);
      }
      for (TSelectSource* s : tables) {
        for (const TFieldDescriptor& field : s->Fields->Fields()) {
          if (field.IsHidden()) continue;
          TSelectColumn column;
          column.Text = field.FieldName;
          column.ColumnName = field.FieldName;
          column.CorrelationName = s->Declared->CorrelationName;
          column.Source = s;
          column.SourceFieldNo = field.FieldNo;
          TypeFromField(field, column);
          // Each expanded column also carries a bound column expression, so it can be evaluated
          // like any other column.
          column.Expression = NewToken(NodeKind::Column, 0, field.FieldName);
          column.Expression->ColumnName = field.FieldName;
          column.Expression->CorrelationName = s->Declared->CorrelationName;
          BindColumn(*column.Expression, nullptr);
          add(std::move(column), {field.FieldName, field.FieldName});
        }
      }
      continue;
    }
    TSelectColumn column;
    column.Text = item.Text;
    column.ColumnName = item.ColumnName;
    column.CorrelationName = item.CorrelationName;
    column.Aggregate = item.Aggregate;
    column.IsExpression = item.IsExpression;
    TExpPtr tree = CopyTree(*item.Expression);
    if (item.Aggregate != agg::None) {
      // BindAggregate takes ownership of the copied tree and types the column itself.
      BindAggregate(std::move(tree), column);
    } else {
      // `*` stands for columns only as a whole item or as COUNT's argument;
      // within an expression it has no value.
      if (HasAllColumns(*tree)) Fail("* (all columns) symbol is not allowed in source column expression");
      CheckTree(tree, "source columns", false);
      column.DataType = tree->DataType;
      column.SubType = tree->SubType;
      column.Size = tree->Size;
      column.Scale = tree->Scale;
      // A bare column keeps its source and field number, which marks it as a plain column even
      // when the parser flagged the item as an expression. SourceTable is the TSelectSource set by
      // BindColumn.
      if (tree->Kind == NodeKind::Column) {
        column.Source = static_cast<TSelectSource*>(const_cast<void*>(tree->SourceTable));
        column.SourceFieldNo = static_cast<std::int16_t>(tree->FieldNo);
        column.IsExpression = false;
      } else {
        column.IsExpression = true;
      }
      column.Expression = std::move(tree);
    }
    // For example, SELECT NULL becomes a String column of Size 2.
    if (column.DataType == dt::Unknown) {
      // An untyped NULL: a one-character string column that stays NULL.
      column.DataType = dt::String;
      column.Size = 2;
    }
    // For strings the stored size includes the extra byte, so the limit is compared against Size -
    // 1. For byte types it is compared against Size directly.
    if ((column.DataType == dt::String && column.Size - 1 > kMaxFieldLength) ||
        ((column.DataType == dt::Bytes || column.DataType == dt::VarBytes) && column.Size > kMaxFieldLength)) {
      Fail("Column expression '" + item.Text + "'" + " exceeds the maximum allowable field size");
    }
    // No string column is narrower than Size 2, that is, one character plus the extra byte.
    if (column.DataType == dt::String && column.Size < 2) column.Size = 2;
    TColumnNameSeed seed;
    seed.BaseName = BaseColumnName(item);
    // The recorded name is the alias when there is one, otherwise the column name for a
    // non-aggregate item, and empty for an aggregate.
    seed.RecordedName = item.HasAlias ? item.Alias : (item.Aggregate == agg::None ? item.ColumnName : std::string());
    add(std::move(column), std::move(seed));
  }
  const std::vector<std::string> names = NameResultColumns(seeds);
  for (std::size_t i = 0; i < columns_.size(); ++i) columns_[i].Name = names[i];
}

namespace {

// The result column an ORDER BY, GROUP BY or DISTINCT item names: by its
// 1-based number, or by name (the result name, then the source column a
// plain column shows) and correlation name. -1 when there is none.
std::int32_t FindResultColumn(const std::vector<TSelectColumn>& columns, const std::string& name,
                              const std::string& correlation, std::int32_t number) {
  // Numbers are 1-based, so ORDER BY 2 gives index 1. A number larger than the column count gives
  // -1. Zero or a negative number means the item is matched by name.
  if (number > 0) return number <= static_cast<std::int32_t>(columns.size()) ? number - 1 : -1;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const TSelectColumn& c = columns[i];
    if (!SameName(c.Name, name)) continue;
    if (!correlation.empty() && !SameName(c.CorrelationName, correlation)) continue;
    return static_cast<std::int32_t>(i);
  }
  // Only reached when no result name matches. SELECT a AS x ... ORDER BY a finds column x here,
  // because x shows the plain source column a.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const TSelectColumn& c = columns[i];
    if (c.IsExpression || c.Aggregate != agg::None || !SameName(c.ColumnName, name)) continue;
    if (!correlation.empty() && !SameName(c.CorrelationName, correlation)) continue;
    return static_cast<std::int32_t>(i);
  }
  return -1;
}

}  // namespace

// Fills order_columns_ and order_descending_ in step, one entry per ORDER BY item.
void TSelectRun::BindOrderBy() {
  if (query_.OrderBy.size() > kMaxColumns) {
    Fail("Maximum number of columns (" + std::string("1024") + ") in ORDER BY clause " + "exceeded");
  }
  for (const TOrderByField& item : query_.OrderBy) {
    const std::int32_t at = FindResultColumn(columns_, item.ColumnName, item.CorrelationName, item.ColumnNumber);
    // A number that names a BLOB column is reported as an invalid column number, not as a BLOB
    // column.
    if (item.ColumnNumber > 0 && (at < 0 || columns_[static_cast<std::size_t>(at)].DataType == dt::Blob)) {
      Fail("Invalid column number '" + std::to_string(item.ColumnNumber) + "'" + " specified in ORDER BY clause");
    }
    if (at < 0) {
      Fail("Invalid column name '" + item.ColumnName + "'" + " or table correlation name " + "'" +
           item.CorrelationName + "'" + " specified in ORDER BY clause");
    }
    if (columns_[static_cast<std::size_t>(at)].DataType == dt::Blob) {
      Fail("Invalid BLOB column '" + item.ColumnName + "'" + " specified in ORDER BY clause");
    }
    order_columns_.push_back(at);
    order_descending_.push_back(item.Descending);
  }
}

// GROUP BY items must name a result column that is neither a BLOB nor an aggregate. Matching works
// as in ORDER BY.
void TSelectRun::BindGroupBy() {
  if (query_.GroupBy.size() > kMaxColumns) {
    Fail("Maximum number of columns (" + std::string("1024") + ") in GROUP BY clause " + "exceeded");
  }
  for (const TGroupByField& item : query_.GroupBy) {
    const std::int32_t at = FindResultColumn(columns_, item.ColumnName, item.CorrelationName, item.ColumnNumber);
    if (at < 0) {
      if (item.ColumnNumber > 0) {
        Fail("Invalid column number '" + std::to_string(item.ColumnNumber) + "'" + " specified in GROUP BY clause");
      }
      Fail("Invalid column name '" + item.ColumnName + "'" + " or table correlation name " + "'" +
           item.CorrelationName + "'" + " specified in GROUP BY clause");
    }
    const TSelectColumn& c = columns_[static_cast<std::size_t>(at)];
    if (c.DataType == dt::Blob) {
      // An item given by number has no column name, so the message falls back to the result
      // column's name.
      Fail("Invalid BLOB column '" + (item.ColumnName.empty() ? c.Name : item.ColumnName) + "'" +
           " specified in GROUP BY clause");
    }
    if (c.Aggregate != agg::None) {
      Fail("Invalid column name '" + c.Name + "'" + " or table correlation name " + "'" + item.CorrelationName +
           "'" + " specified in GROUP BY clause");
    }
    group_columns_.push_back(at);
  }
}

// Evaluates one column token against the current row buffer of its source. A missing source, or a
// NullRow, which stands for the padded row of an unmatched outer join, yields a NULL of the
// column's type.
void TSelectRun::ReadColumn(const TExpToken& column, TExpToken& out) {
  const auto* source = static_cast<const TSelectSource*>(column.SourceTable);
  if (source == nullptr || source->NullRow) {
    out.SetNull(column.DataType);
    out.SubType = column.SubType;
    return;
  }
  const TFieldDescriptor* field = source->Fields->FieldByNumber(static_cast<std::int16_t>(column.FieldNo));
  if (field == nullptr) {
    out.SetNull(column.DataType);
    return;
  }
  const std::span<const std::uint8_t> record(source->Record);
  const TFieldRead value = ReadField(*field, record);
  const auto type = static_cast<std::uint8_t>(field->DataType);
  const auto subtype = static_cast<std::uint8_t>(field->SubType);
  if (value.IsNull) {
    out.SetNull(type);
    out.SubType = subtype;
    out.Scale = field->Scale;
    // A NULL string reports Length + 1 as its size, as TypeFromField does. Other types report
    // their fixed size.
    out.Size = type == dt::String ? field->Length + 1 : FixedSizeOf(type);
    return;
  }
  if (field->DataType != FieldType::Blob) {
    SetPlainFieldValue(out, *field, value.Bytes);
    return;
  }
  TBlobFile* blobs = source->Cursor->Table().BlobFile();
  const TBlobReference reference = ReadBlobReference(*field, record);
  // blob_scratch_ is reused for every BLOB read. Clearing scratch_source_ stops it from being
  // taken as holding any source's memo.
  scratch_source_ = nullptr;
  blob_scratch_.Value.clear();
  // Without a BLOB file, or with a first block of zero or less, the value stays empty rather than
  // NULL.
  if (blobs != nullptr && reference.FirstBlock > 0) {
    blob_scratch_.Field = *field;
    blob_scratch_.FirstBlock = reference.FirstBlock;
    blob_scratch_.ChangeNumber = reference.ChangeNumber;
    blobs->LoadValue(source->Cursor.get(), blob_scratch_);
  }
  const std::vector<std::uint8_t>& bytes = blob_scratch_.Value;
  // Memo text ends at its first NUL byte, or at the end of the buffer if there is none. The type
  // is set back to Blob after SetString.
  if (subtype == st::Memo) {
    const void* nul = std::memchr(bytes.data(), 0, bytes.size());
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()) : bytes.size();
    out.SetString(std::string_view(reinterpret_cast<const char*>(bytes.data()), length), st::Memo);
    out.DataType = dt::Blob;
  } else {
    out.SetBytes(bytes, dt::Blob);
  }
  out.SubType = subtype;
}

}  // namespace koralt::sql
