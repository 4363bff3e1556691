/*
 * Turns the token stream of the statement's expression parser into a TDataQuery tree by recursive
 * descent. ParseStatement picks a statement form from the first keyword. Each form method reads
 * keywords in grammar order, fills the fields of its query and hands expressions to ParseExpr. The
 * expression parser also acts as the lexer; ParseStatement hooks its sub-select callback so that a
 * SELECT inside an expression comes back into ParseSubSelect. current_ names the query that
 * receives sub-selects, and every descent into another query swaps it and restores it both on
 * success and on exception.
 */
#include "sql/statement/statement_parser.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/charcase.h"
#include "storage/data_engine.h"

namespace koralt::sql {

namespace {

// Every name comparison here (extensions, the Memory directory, correlation names, the UPDATE
// target check) goes through this one function.
bool SameName(std::string_view a, std::string_view b) { return platform::SameText1256(a, b); }

bool IsAggregateNode(const TExpToken& node) {
  // Every function whose operator lies in the range op::Sum..op::Avg counts as an aggregate, so
  // the aggregate op codes must stay together in that range.
  return node.Kind == NodeKind::Function && node.Operator >= op::Sum && node.Operator <= op::Avg;
}

// Maps an expression operator to the agg kind stored on a result field. Operators not listed give
// agg::None.
std::uint8_t AggregateKindOf(std::uint8_t code) {
  switch (code) {
    case op::Sum: return agg::Sum;
    case op::RunSum: return agg::RunSum;
    case op::Min: return agg::Min;
    case op::Max: return agg::Max;
    case op::Avg: return agg::Avg;
    case op::Count: return agg::Count;
    default: return agg::None;
  }
}

// Whether any node of the tree is an aggregate; sub-selects are separate
// queries and are not looked into. Iterative, so no tree height matters.
bool ContainsAggregate(const TExpToken& tree) {
  // An explicit stack walks Left, Right and Args only. A sub-select node's SubQuery is never
  // followed, so aggregates inside a sub-select do not count.
  std::vector<const TExpToken*> pending{&tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (IsAggregateNode(*node)) return true;
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
  }
  return false;
}

// Words that end an expression where the expression was expected: seeing
// one of them first means the expression is missing.
constexpr std::array<std::string_view, 14> kClauseWords = {
    "FROM", "INTO", "WHERE", "GROUP", "HAVING", "ORDER", "UNION", "TOP",
    "VALUES", "SET", "COMMIT", "NOJOINOPTIMIZE", "LOCALE", "ENCRYPTED"};

// Words that a bare (AS-less) table correlation name may not be. Beyond the
// clause words, ON, SET, VALUES, SELECT, FULL and OUTER follow a table name
// in the grammar, so taking them as a name would make those forms
// unreadable.
constexpr std::array<std::string_view, 20> kNotCorrelation = {
    "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP", "RANGE",
    "ENCRYPTED", "LOCALE", "NOJOINOPTIMIZE", "UNION", "ON", "SET", "VALUES", "SELECT", "FULL", "OUTER"};

}  // namespace

std::string UpperText(std::string_view text) { return platform::ToUpper1256(text); }

// p_ refers to the statement's own parser, so tokens, markers and context name are shared with
// TQueryStatement.
TStatementParser::TStatementParser(TQueryStatement& statement) : statement_(statement), p_(statement.parser_) {}

// The fixed prefixes end in "found '", and this appends the current token and the closing quote.
// For example, "FROM keyword expected, instead found '" becomes "... instead found 'WHERE'".
void TStatementParser::FailAt(std::string_view fixed) const { p_.Fail(std::string(fixed) + Text() + "'"); }

// The token is consumed only when it matches; on a mismatch the error is raised with the parser
// still on the offending token.
void TStatementParser::Expect(std::string_view word, std::string_view fixed) {
  if (!Kw(word)) FailAt(fixed);
  Next();
}

void TStatementParser::ExpectChar(char c, std::string_view fixed) {
  if (!Ch(c)) FailAt(fixed);
  Next();
}

// Reads one unsigned integer token and refuses any value outside low..high, with the token text in
// the message.
std::int64_t TStatementParser::ReadInteger(std::int64_t low, std::int64_t high, std::string_view fixed) {
  if (!IsIntegerToken()) FailAt(fixed);
  const std::string digits = Text();
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') FailAt(fixed);
    // The check runs before each multiply. With high 2147483647 and value 214748364, the digit 7
    // passes ((2147483647-7)/10 = 214748364), while the digit 8 gives 214748363 and is refused.
    if (value > (high - (c - '0')) / 10) FailAt(fixed);  // beyond the range: refused, never wrapped
    value = value * 10 + (c - '0');
  }
  // The lower bound is checked only after the whole number is read.
  if (value < low) FailAt(fixed);
  Next();
  return value;
}

// First refuses an expression position that holds nothing, then parses with the caller's context
// name. TRestore puts the previous context name back even when parsing throws.
TExpPtr TStatementParser::ParseExpr(std::uint8_t options, const char* context, const char* empty) {
  // End of text, ';', ')' or ',' where an expression should start means it is missing, and so does
  // any clause keyword, e.g. "WHERE ORDER BY x".
  bool missing = p_.TokenKind() == token::End || Ch(';') || Ch(')') || Ch(',');
  for (std::string_view word : kClauseWords) missing = missing || Kw(word);
  if (missing) Fail(empty);
  struct TRestore {
    TExpressionParser& parser;
    std::string saved;
    ~TRestore() { parser.ContextName = saved; }
  } restore{p_, p_.ContextName};
  p_.ContextName = context;
  return p_.ParseExpression(options);
}

// ---------------------------------------------------------------------------
// Names

TTableName TStatementParser::ReduceTableName(const std::string& written) const {
  // Splits the written name at its last '\\' or '/'. "Memory\\Orders" sets InMemory;
  // "Sales\\Orders" sets Database to "Sales". A file part that ends in the engine's data extension
  // loses it, unless the file part is no longer than the extension.
  TTableName name;
  const std::size_t cut = written.find_last_of("\\/");
  std::string directory = cut == std::string::npos ? std::string() : written.substr(0, cut + 1);
  std::string file = cut == std::string::npos ? written : written.substr(cut + 1);
  const std::string& extension = statement_.engine_.TableDataExtension;
  if (!extension.empty() && file.size() > extension.size() &&
      SameName(std::string_view(file).substr(file.size() - extension.size()), extension)) {
    file.resize(file.size() - extension.size());
  }
  name.Table = file;
  if (!directory.empty()) {
    std::string bare = directory;
    while (!bare.empty() && (bare.back() == '\\' || bare.back() == '/')) bare.pop_back();
    if (SameName(bare, "Memory")) {
      name.InMemory = true;
    } else {
      // When the directory part is nothing but separators, stripping leaves it empty, so the
      // written directory is kept as it stands.
      name.Database = bare.empty() ? directory : bare;
    }
  }
  return name;
}

// Accepts one name, or two names joined by '\\' such as Memory\Orders.
TTableName TStatementParser::ParseTableName() {
  if (!p_.IsName()) FailAt("Table name expected, instead found '");
  std::string written = Text();
  Next();
  if (Ch('\\')) {
    Next();
    if (!p_.IsName()) FailAt("Table name expected, instead found '");
    written += "\\" + Text();
    Next();
  }
  // A name whose file part comes out empty is refused with the name as written.
  if (ReduceTableName(written).Table.empty()) Fail("Table name expected, instead found '" + written + "'");
  return ReduceTableName(written);
}

// Returns whether a correlation name was read. After AS a name or string is required. A bare name
// is taken only when it is not a word that can follow a table; COMMIT is excluded as well when a
// COMMIT clause may follow.
bool TStatementParser::ParseCorrelation(std::string& name, bool insert_source) {
  if (Kw("AS")) {
    Next();
    if (!p_.IsName() && !p_.IsStringConstant()) FailAt("Symbol or string expected after AS keyword, instead found '");
    name = Text();
    Next();
    return true;
  }
  if (!p_.IsName()) return false;
  for (std::string_view word : kNotCorrelation) {
    if (Kw(word)) return false;
  }
  if (insert_source && Kw("COMMIT")) return false;
  name = Text();
  Next();
  return true;
}

// Reads one unqualified column name; a correlation-qualified name such as t.col is refused.
std::string TStatementParser::ParseColumnName(const char* /*context*/, const char* empty) {
  if (p_.TokenKind() == token::End || Ch(')') || Ch(',') || Ch(';')) Fail(empty);
  if (!p_.IsName()) Fail("Column name expected, instead found '" + Text() + "'");
  std::string name = Text();
  Next();
  if (Ch('.')) Fail("Invalid use of table correlation name '" + name + "'" + " column name");
  return name;
}

// One optional ';' may close the statement; any other token left over is refused, naming the
// statement kind.
void TStatementParser::ParseEnd(int kind) {
  if (Ch(';')) Next();
  if (p_.TokenKind() != token::End) {
    Fail("End of " + StatementKindName(kind) + " statement expected, " + "instead found " + "'" + Text() + "'");
  }
}

// The locale is given either as CODE followed by a numeric id, or as a locale name. Both must be
// known to the engine, and the id is stored in LocaleId.
void TStatementParser::ParseLocale(TDataQuery& q) {
  if (!Kw("LOCALE")) return;
  Next();
  TDataEngine& engine = statement_.engine_;
  if (Kw("CODE")) {
    Next();
    const std::string code = Text();
    std::uint64_t id = 0;
    // A CODE is accepted only as an integer token of at most 10 digits that fits in 32 bits and is
    // a locale id the engine knows.
    bool valid = IsIntegerToken() && code.size() <= 10;
    for (char c : code) id = id * 10 + static_cast<std::uint64_t>(c - '0');
    valid = valid && id <= std::numeric_limits<std::uint32_t>::max() && engine.LocaleIdKnown(static_cast<std::uint32_t>(id));
    if (!valid) Fail("Invalid locale code '" + code + "'" + " specified after CODE keyword");
    q.LocaleId = static_cast<std::uint32_t>(id);
  } else {
    const std::string name = Text();
    if (p_.TokenKind() == token::End || !engine.LocaleExists(name)) {
      Fail("Invalid locale constant '" + name + "'" + " specified after LOCALE keyword");
    }
    q.LocaleId = engine.LocaleIdOf(name);
  }
  q.HasLocale = true;
  // This consumes the code or name token, which stays current until all checks have passed.
  Next();
}

void TStatementParser::ParseEncrypted(TDataQuery& q) {
  if (!Kw("ENCRYPTED")) return;
  Next();
  Expect("WITH", "WITH keyword expected after ENCRYPTED keyword, instead found '");
  if (!p_.IsStringConstant()) FailAt("String constant expected after ENCRYPTED WITH keywords, instead found '");
  q.Password = Text();
  q.HasPassword = true;
  Next();
}

// COMMIT takes INTERVAL n, INTERVAL n FLUSH, or FLUSH alone. A bare COMMIT is refused.
void TStatementParser::ParseCommitClause(TDataQuery& q) {
  if (!Kw("COMMIT")) return;
  Next();
  if (Kw("INTERVAL")) {
    Next();
    // At least 1: the statement commits whenever its count is a multiple of it.
    q.CommitInterval = static_cast<std::int32_t>(
        ReadInteger(1, std::numeric_limits<std::int32_t>::max(), "Integer value expected after INTERVAL keyword, instead found '"));
    q.HasCommitInterval = true;
    if (Kw("FLUSH")) {
      Next();
      q.CommitFlush = true;
    }
  } else if (Kw("FLUSH")) {
    Next();
    q.CommitFlush = true;
  } else {
    FailAt("INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '");
  }
}

void TStatementParser::ParseNoJoinOptimize(TDataQuery& q) {
  if (!Kw("NOJOINOPTIMIZE")) return;
  Next();
  q.NoJoinOptimize = true;
}

void TStatementParser::ParseIfExists(TDataQuery& q) {
  if (!Kw("IF")) return;
  Next();
  Expect("EXISTS", "EXISTS keyword expected after IF keyword, instead found '");
  q.IfExists = true;
}

void TStatementParser::ParseIfNotExists(TDataQuery& q) {
  if (!Kw("IF")) return;
  Next();
  Expect("NOT", "NOT keyword expected after IF keyword, instead found '");
  Expect("EXISTS", "EXISTS keyword expected after NOT keyword, instead found '");
  q.IfNotExists = true;
}

// ---------------------------------------------------------------------------
// Dispatch

void TStatementParser::ParseStatement(TDataQuery& root) {
  // current_ starts at the root, so sub-selects met directly in the root's expressions hang from
  // it.
  current_ = &root;
  p_.ParseSubSelect = [this](TExpressionParser&) { return ParseSubSelect(); };
  // The hook captures this parser object, which lives only for this call, so TUnhook clears it on
  // return and on throw.
  struct TUnhook {
    TExpressionParser& parser;
    ~TUnhook() { parser.ParseSubSelect = nullptr; }
  } unhook{p_};

  // A statement that opens with '(' is read as a parenthesised SELECT.
  if (Kw("SELECT") || Ch('(')) {
    root.Kind = stmt::Select;
    ParseSelect(root, false);
    ParseEnd(stmt::Select);
    return;
  }
  if (Kw("INSERT")) return ParseInsert(root);
  if (Kw("UPDATE")) return ParseUpdate(root);
  if (Kw("DELETE")) return ParseDelete(root);
  if (Kw("CREATE")) return ParseCreate(root);
  if (Kw("ALTER")) return ParseAlterTable(root);
  if (Kw("DROP")) return ParseDrop(root);
  if (Kw("RENAME")) return ParseRename(root);
  // EXPORT and IMPORT share one method, which is told the kind from the keyword.
  if (Kw("EXPORT") || Kw("IMPORT")) return ParseTransfer(root, Kw("EXPORT") ? stmt::ExportTable : stmt::ImportTable);
  static constexpr std::pair<std::string_view, int> kTableWords[] = {
      {"EMPTY", stmt::EmptyTable},   {"OPTIMIZE", stmt::OptimizeTable}, {"VERIFY", stmt::VerifyTable},
      {"REPAIR", stmt::RepairTable}, {"UPGRADE", stmt::UpgradeTable}};
  // The five table maintenance words each map to their own kind and all go through
  // ParseSimpleTable.
  for (const auto& [word, kind] : kTableWords) {
    if (Kw(word)) return ParseSimpleTable(root, kind);
  }
  if (Kw("START")) {
    root.Kind = stmt::StartTransaction;
    Next();
    Expect("TRANSACTION", "TRANSACTION keyword expected, instead found '");
  } else if (Kw("ROLLBACK")) {
    root.Kind = stmt::Rollback;
    Next();
    if (Kw("WORK")) {
      Next();
      root.Work = true;
    }
  } else if (Kw("COMMIT")) {
    root.Kind = stmt::Commit;
    Next();
    if (Kw("WORK")) {
      Next();
      root.Work = true;
    }
    if (Kw("FLUSH")) {
      Next();
      root.CommitFlush = true;
    }
  } else {
    FailAt("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found '");
  }
  // Only the transaction statements reach this point; every other form calls ParseEnd itself.
  ParseEnd(root.Kind);
}

// ---------------------------------------------------------------------------
// SELECT

// At SELECT or at "(": one SELECT (steps 1 to 7), its ORDER BY and other
// trailing clauses unless it is a UNION member, its closing parenthesis,
// and, for a query that is not a member, the UNION members that follow.
void TStatementParser::ParseSelect(TDataQuery& q, bool is_member) {
  // Opening and closing parentheses are paired within this one call.
  bool parenthesised = false;
  if (Ch('(')) {
    Next();
    parenthesised = true;
  }
  if (!Kw("SELECT")) FailAt("SELECT keyword expected, instead found '");
  Next();
  q.Kind = stmt::Select;
  ParseSelectBody(q);
  if (!is_member) ParseSelectTail(q);
  if (parenthesised) ExpectChar(')', "Right parentheses expected after SELECT statement, instead found '");
  if (is_member) return;
  bool any_member = false;
  while (Kw("UNION")) {
    // The first query's tail has already been read at this point, so an ORDER BY written before
    // UNION is refused here.
    if (q.OrderByPresent) Fail("You cannot use an ORDER BY clause within a query involved in a UNION");
    Next();
    bool all = false;
    if (Kw("ALL")) {
      Next();
      all = true;
    }
    auto member = std::make_unique<TDataQuery>(&statement_);
    // The member copies the containing query's Role. Its non-zero UnionRole makes ParseSelectBody
    // refuse INTO in it.
    member->Role = q.Role;
    member->UnionRole = all ? 2 : 1;
    TDataQuery* raw = member.get();
    q.UnionMembers.push_back(std::move(member));
    // While the member is parsed, sub-selects in its expressions hang from the member rather than
    // from q.
    TDataQuery* saved = current_;
    current_ = raw;
    try {
      ParseSelect(*raw, true);
    } catch (...) {
      current_ = saved;
      throw;
    }
    current_ = saved;
    any_member = true;
  }
  // ORDER BY, TOP and the other trailing clauses written after the last member are stored on the
  // first query q.
  if (any_member) ParseSelectTail(q);
}

void TStatementParser::ParseSelectBody(TDataQuery& q) {
  // ALL is accepted and has no effect.
  if (Kw("ALL")) Next();
  if (Kw("DISTINCT")) {
    Next();
    q.Distinct = true;
  }
  ParseSelectList(q);
  if (Kw("INTO")) {
    // INTO is allowed only on a top-level query that is not a UNION member.
    if (q.Role != 0 || q.UnionRole != 0) Fail("The INTO clause can only be used with the parent query");
    Next();
    q.Into = ParseTableName();
    q.HasInto = true;
  }
  Expect("FROM", "FROM keyword expected, instead found '");
  // Only an INSERT source query (Role 1) lets FROM watch for a following COMMIT clause.
  ParseFrom(q, q.Role == 1);
  if (Kw("WHERE")) {
    Next();
    // WHERE allows predicates, parameter markers and sub-selects, while HAVING below allows
    // neither markers nor sub-selects.
    q.Where = ParseExpr(parse::Predicates | parse::Parameters | parse::SubSelects, "WHERE clause", "WHERE clause is empty");
    q.WherePresent = true;
  }
  if (Kw("GROUP")) {
    Next();
    Expect("BY", "BY keyword expected after GROUP keyword, instead found '");
    q.GroupByPresent = true;
    for (;;) {
      TGroupByField item;
      ParseColumnReference(item.ColumnName, item.CorrelationName, item.ColumnNumber,
                           "Column name or column number expected in GROUP BY clause, instead found '");
      q.GroupBy.push_back(std::move(item));
      if (!Ch(',')) break;
      Next();
    }
  }
  if (Kw("HAVING")) {
    Next();
    // COUNT(*) is as much at home in HAVING as in the select list, so the
    // all-columns symbol is allowed here (inside an aggregate).
    q.Having = ParseExpr(parse::Aggregates | parse::AllColumns, "HAVING clause", "HAVING clause is empty");
    q.HavingPresent = true;
  }
}

// A GROUP BY or ORDER BY item: a column name, a correlation name and a
// column name, or a 1-based column number.
void TStatementParser::ParseColumnReference(std::string& column, std::string& correlation, std::int32_t& number,
                                            const char* expected) {
  // A name may be qualified as correlation.column; anything else must be a column number from 0
  // up, read by ReadInteger.
  if (p_.IsName()) {
    column = Text();
    Next();
    if (Ch('.')) {
      Next();
      if (!p_.IsName()) FailAt(expected);
      correlation = column;
      column = Text();
      Next();
    }
  } else {
    number = static_cast<std::int32_t>(ReadInteger(0, std::numeric_limits<std::int32_t>::max(), expected));
  }
}

// Clauses that may only end a whole SELECT; within a UNION they are read once, after the last
// member.
void TStatementParser::ParseSelectTail(TDataQuery& q) {
  if (Kw("ORDER")) {
    Next();
    Expect("BY", "BY keyword expected after ORDER keyword, instead found '");
    q.OrderByPresent = true;
    for (;;) {
      TOrderByField item;
      ParseColumnReference(item.ColumnName, item.CorrelationName, item.ColumnNumber,
                           "Column name or column number expected in ORDER BY clause, instead found '");
      if (Kw("ASC") || Kw("ASCENDING")) {
        Next();
      } else if (Kw("DESC") || Kw("DESCENDING")) {
        Next();
        item.Descending = true;
      }
      q.OrderBy.push_back(std::move(item));
      if (!Ch(',')) break;
      Next();
    }
    if (Kw("NOCASE")) {
      Next();
      q.OrderByNoCase = true;
    }
  }
  if (Kw("TOP")) {
    Next();
    // TOP accepts 0 up to the 32-bit maximum; Top stays -1 when no TOP clause is given.
    q.Top = ReadInteger(0, std::numeric_limits<std::int32_t>::max(), "Integer value expected after TOP keyword, instead found '");
  }
  // These three are read in this fixed order. One written out of order is left unread and is
  // refused by whatever reads next.
  ParseLocale(q);
  ParseEncrypted(q);
  ParseNoJoinOptimize(q);
}

void TStatementParser::ParseSelectList(TDataQuery& q) {
  for (;;) {
    // The mark starts the span that MarkedText returns, so Text holds the item's source text.
    p_.Mark();
    TResultField field;
    field.Expression = ParseExpr(parse::Aggregates | parse::AllColumns | parse::Predicates, "source column expression",
                                 "Source column expression is empty");
    field.Text = p_.MarkedText();
    const TExpToken& e = *field.Expression;
    if (e.Kind == NodeKind::Column) {
      field.ColumnName = e.ColumnName;
      field.CorrelationName = e.CorrelationName;
    } else if (IsAggregateNode(e)) {
      for (const TExpToken* arg : e.Args) {
        // An aggregate in an aggregate's argument is refused, e.g. SUM(MAX(a)).
        if (arg != nullptr && ContainsAggregate(*arg)) Fail("Aggregate functions cannot be nested");
      }
      field.Aggregate = AggregateKindOf(e.Operator);
      const TExpToken* arg = e.Args.empty() ? nullptr : e.Args[0];
      // A plain column under an aggregate keeps its names: SUM(Amount) stores ColumnName Amount
      // with Aggregate Sum. Any other argument marks the item as an expression.
      if (arg != nullptr && arg->Kind == NodeKind::Column) {
        field.ColumnName = arg->ColumnName;
        field.CorrelationName = arg->CorrelationName;
      } else {
        field.IsExpression = true;
      }
      if (field.Aggregate == agg::RunSum) q.HasRunSum = true;
      if (field.Aggregate == agg::Avg) q.HasAvg = true;
    } else {
      // An aggregate buried in a larger expression such as SUM(a)+1 is refused; only a whole item
      // may be an aggregate.
      if (ContainsAggregate(e)) Fail("Aggregate functions cannot be used within expressions");
      field.IsExpression = true;
    }
    // An alias: AS name, or a bare name other than INTO and FROM; a
    // correlation-qualified alias keeps the part after the full stop.
    bool alias = false;
    if (Kw("AS")) {
      Next();
      if (!p_.IsName() && !p_.IsStringConstant()) FailAt("Symbol or string expected after AS keyword, instead found '");
      alias = true;
    } else if (p_.IsName() && !Kw("INTO") && !Kw("FROM")) {
      alias = true;
    }
    if (alias) {
      field.Alias = Text();
      field.HasAlias = true;
      Next();
      if (Ch('.')) {
        Next();
        if (!p_.IsName() && !p_.IsStringConstant()) {
          FailAt("Symbol or string expected after table correlation name, instead found '");
        }
        field.Alias = Text();
        Next();
      }
    }
    q.ResultFields.push_back(std::move(field));
    if (!Ch(',')) break;
    Next();
  }
  // SelectAll is true only for a single unqualified '*' item with no aggregate; "T.*" or "*, a"
  // leave it false.
  q.SelectAll = q.ResultFields.size() == 1 && !q.ResultFields[0].IsExpression &&
                q.ResultFields[0].Aggregate == agg::None && q.ResultFields[0].ColumnName == "*" &&
                q.ResultFields[0].CorrelationName.empty();
}

// Appends a source table numbered from 1 in order of appearance. With no correlation name the
// table name serves as one.
void TStatementParser::AddSource(TDataQuery& q, const TTableName& name, const std::string& correlation) {
  TSourceTable source;
  source.Query = &q;
  source.Number = static_cast<std::int32_t>(q.SourceTables.size() + 1);
  source.Database = name.Database;
  source.InMemory = name.InMemory;
  source.TableName = name.Table;
  source.CorrelationName = correlation.empty() ? name.Table : correlation;
  // Correlation names must be unique ignoring case, so "FROM Orders, Orders" is refused while
  // "FROM Orders, Orders O2" is accepted.
  for (const TSourceTable& other : q.SourceTables) {
    if (SameName(other.CorrelationName, source.CorrelationName)) {
      Fail("Duplicate table correlation name '" + source.CorrelationName + "'" + " found in source tables");
    }
  }
  q.SourceTables.push_back(std::move(source));
}

void TStatementParser::ParseFrom(TDataQuery& q, bool insert_source) {
  // COMMIT follows the sources of every statement that takes a COMMIT
  // clause, not only of an INSERT source.
  const bool commit_follows = insert_source || q.Kind == stmt::Update || q.Kind == stmt::Delete;
  for (;;) {
    // Counts the '(' before the first table of this comma item. They are closed after JOIN
    // conditions and must all be closed before ',' or the end of the list.
    int open = 0;
    while (Ch('(')) {
      ++open;
      Next();
    }
    {
      const TTableName name = ParseTableName();
      std::string correlation;
      ParseCorrelation(correlation, commit_follows);
      AddSource(q, name, correlation);
    }
    for (;;) {
      std::uint8_t type = 0;
      if (Kw("INNER")) {
        Next();
        if (!Kw("JOIN")) FailAt("JOIN keyword expected after INNER keyword, instead found '");
        type = join::Inner;
      } else if (Kw("JOIN")) {
        type = join::Inner;
      } else if (Kw("LEFT")) {
        Next();
        if (Kw("OUTER")) Next();
        if (!Kw("JOIN")) FailAt("JOIN keyword expected after LEFT or OUTER keyword, instead found '");
        type = join::LeftOuter;
      } else if (Kw("RIGHT")) {
        Next();
        if (Kw("OUTER")) Next();
        if (!Kw("JOIN")) FailAt("JOIN keyword expected after RIGHT or OUTER keyword, instead found '");
        type = join::RightOuter;
      } else {
        break;
      }
      // Every branch above leaves JOIN as the current token, and this consumes it.
      Next();  // JOIN
      const TTableName name = ParseTableName();
      std::string correlation;
      ParseCorrelation(correlation, commit_follows);
      AddSource(q, name, correlation);
      q.JoinsPresent = true;
      Expect("ON", "ON keyword expected in JOIN clause, instead found '");
      TJoinExpression join;
      // The joined table was just appended, so the list size equals its Number.
      join.Table = static_cast<std::int32_t>(q.SourceTables.size());
      join.JoinType = type;
      join.Condition = ParseExpr(parse::Predicates | parse::Parameters, "JOIN clause", "JOIN clause is empty");
      q.Joins.push_back(std::move(join));
      // A ')' closes only parentheses opened at the start of this item; any further ')' is left to
      // the caller.
      while (open > 0 && Ch(')')) {
        --open;
        Next();
      }
    }
    // FULL is refused here, after the join loop stops on it.
    if (Kw("FULL")) Fail("Full outer joins are currently not supported in SQL SELECT statements");
    if (open > 0) Fail("Mismatched join parentheses");
    if (!Ch(',')) break;
    Next();
    // A comma-separated second table also counts as a join.
    q.JoinsPresent = true;
  }
}

// Called by the expression parser when it meets a SELECT inside an expression. The new query is
// attached to its parent before parsing, so it is owned by the tree even if parsing throws.
TExpPtr TStatementParser::ParseSubSelect() {
  TDataQuery* parent = current_;
  auto sub = std::make_unique<TDataQuery>(&statement_);
  sub->Role = 2;
  TDataQuery* raw = sub.get();
  parent->SubQueries.push_back(std::move(sub));
  current_ = raw;
  try {
    ParseSelect(*raw, false);
  } catch (...) {
    current_ = parent;
    throw;
  }
  current_ = parent;
  // The returned node refers to the sub-query through a raw pointer that stays valid as long as
  // the parent owns it.
  TExpPtr node = NewToken(NodeKind::SubSelect, 0, "SELECT");
  node->SubQuery = raw;
  return node;
}

// ---------------------------------------------------------------------------
// INSERT, UPDATE, DELETE

void TStatementParser::ParseInsert(TDataQuery& q) {
  // The target table is added as source table 1 before any source query or value list is read.
  q.Kind = stmt::Insert;
  Next();
  Expect("INTO", "INTO keyword expected, instead found '");
  {
    const TTableName name = ParseTableName();
    std::string correlation;
    ParseCorrelation(correlation, true);
    AddSource(q, name, correlation);
  }
  // Creates a source query with Role 1, owned by q's SubQueries, and makes it current_ while it is
  // parsed.
  auto parse_source = [&](bool open_read) {
    auto source = std::make_unique<TDataQuery>(&statement_);
    source->Role = 1;
    TDataQuery* raw = source.get();
    q.SubQueries.push_back(std::move(source));
    TDataQuery* saved = current_;
    current_ = raw;
    try {
      // Used when '(' has already been consumed while telling a column list from a SELECT, so
      // ParseSelect, which would read the '(' itself, cannot be used here.
      if (open_read) {
        // "(" already read: a parenthesised SELECT.
        if (!Kw("SELECT")) FailAt("SELECT keyword expected, instead found '");
        Next();
        raw->Kind = stmt::Select;
        ParseSelectBody(*raw);
        ParseSelectTail(*raw);
        ExpectChar(')', "Right parentheses expected after SELECT statement, instead found '");
      } else {
        // This form goes through ParseSelect, so UNION members are accepted after it.
        ParseSelect(*raw, false);
      }
    } catch (...) {
      current_ = saved;
      throw;
    }
    current_ = saved;
  };
  bool have_source = false;
  if (Ch('(')) {
    Next();
    if (Kw("SELECT")) {
      parse_source(true);
      have_source = true;
    } else {
      // The column names fill UpdateFields. VALUES or SELECT must follow the closing parenthesis.
      for (;;) {
        q.UpdateFields.push_back({ParseColumnName("table column", "Table column name is empty")});
        if (!Ch(',')) break;
        Next();
      }
      ExpectChar(')', "Right parentheses expected after list of table columns, instead found '");
    }
  }
  if (!have_source) {
    if (Kw("VALUES")) {
      Next();
      ExpectChar('(', "Left parentheses expected after VALUES keyword, instead found '");
      for (;;) {
        p_.Mark();
        TUpdateValue value;
        value.Value = ParseExpr(parse::Parameters, "value expression", "Value expression is empty");
        value.Text = p_.MarkedText();
        q.UpdateValues.push_back(std::move(value));
        if (!Ch(',')) break;
        Next();
      }
      ExpectChar(')', "Right parentheses expected after list of values, instead found '");
    } else if (Kw("SELECT") || Ch('(')) {
      parse_source(false);
    } else {
      // Without a parenthesised SELECT, either a VALUES list or a SELECT must come next.
      FailAt("VALUES or SELECT  keyword expected, instead found '");
    }
  }
  ParseCommitClause(q);
  ParseNoJoinOptimize(q);
  ParseEnd(stmt::Insert);
}

void TStatementParser::ParseUpdate(TDataQuery& q) {
  q.Kind = stmt::Update;
  Next();
  // The correlation name is read here rather than in ParseCorrelation; any name except SET is
  // taken.
  const TTableName target = ParseTableName();
  std::string correlation;
  if (Kw("AS")) {
    Next();
    if (!p_.IsName() && !p_.IsStringConstant()) FailAt("Symbol or string expected after AS keyword, instead found '");
    correlation = Text();
    Next();
  } else if (p_.IsName() && !Kw("SET")) {
    correlation = Text();
    Next();
  }
  AddSource(q, target, correlation);
  Expect("SET", "SET keyword expected, instead found '");
  for (;;) {
    q.UpdateFields.push_back({ParseColumnName("table column", "Table column name is empty")});
    ExpectChar('=', "Assignment (=) operator expected after column name, instead found '");
    p_.Mark();
    TUpdateValue value;
    value.Value = ParseExpr(parse::Parameters, "value expression", "Value expression is empty");
    value.Text = p_.MarkedText();
    q.UpdateValues.push_back(std::move(value));
    if (!Ch(',')) break;
    Next();
  }
  if (Kw("FROM")) {
    Next();
    // The FROM list names the updated table first; it replaces the
    // target's own entry (keeping the target's correlation name when the
    // FROM list gives none).
    TSourceTable own = q.SourceTables.front();
    q.SourceTables.clear();
    ParseFrom(q, false);
    TSourceTable& first = q.SourceTables.front();
    // Table, database and memory flag must all match the target, with names compared ignoring
    // case.
    if (!SameName(first.TableName, own.TableName) || !SameName(first.Database, own.Database) ||
        first.InMemory != own.InMemory) {
      Fail("The first source table specified in FROM clause must match the table being updated in the UPDATE statement");
    }
  }
  if (Kw("WHERE")) {
    Next();
    q.Where = ParseExpr(parse::Predicates | parse::Parameters | parse::SubSelects, "WHERE clause", "WHERE clause is empty");
    q.WherePresent = true;
  }
  ParseCommitClause(q);
  ParseNoJoinOptimize(q);
  ParseEnd(stmt::Update);
}

void TStatementParser::ParseDelete(TDataQuery& q) {
  q.Kind = stmt::Delete;
  Next();
  Expect("FROM", "FROM keyword expected, instead found '");
  // DELETE takes its tables from the FROM list, with joins allowed, and has no separate target
  // entry.
  ParseFrom(q, false);
  if (Kw("WHERE")) {
    Next();
    q.Where = ParseExpr(parse::Predicates | parse::Parameters | parse::SubSelects, "WHERE clause", "WHERE clause is empty");
    q.WherePresent = true;
  }
  ParseCommitClause(q);
  ParseNoJoinOptimize(q);
  ParseEnd(stmt::Delete);
}

}  // namespace koralt::sql
