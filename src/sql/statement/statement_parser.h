#pragma once

// The recursive-descent reader of SQL statements. It reads tokens through
// the statement's expression parser and fills the statement's query tree;
// every failure is raised through the expression parser (KORALT_SQLPARSE).
// Internal to the statement code.

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/statement/query_statement.h"

namespace koralt::sql {

class TStatementParser {
public:
  explicit TStatementParser(TQueryStatement& statement);

  // Parses the whole text (whose first token has been read) into `root`.
  void ParseStatement(TDataQuery& root);

private:
  // ----- tokens -----
  bool Kw(std::string_view word) const { return p_.IsKeyword(word); }
  bool Ch(char c) const { return p_.IsCharacter(c); }
  void Next() { p_.NextToken(); }
  std::string Text() const { return p_.TokenText(); }
  // fixed + token text + "'"
  [[noreturn]] void FailAt(std::string_view fixed) const;
  [[noreturn]] void Fail(const std::string& message) const { p_.Fail(message); }
  void Expect(std::string_view word, std::string_view fixed);
  void ExpectChar(char c, std::string_view fixed);
  bool IsIntegerToken() const { return p_.TokenKind() == token::Integer; }
  // An integer token within [low, high]; otherwise fixed + token + "'".
  std::int64_t ReadInteger(std::int64_t low, std::int64_t high, std::string_view fixed);
  bool AtStatementEnd() const { return p_.TokenKind() == token::End || Ch(';'); }

  // An expression in `context` (restored afterwards); `empty` is the
  // message for a missing expression.
  TExpPtr ParseExpr(std::uint8_t options, const char* context, const char* empty);

  // ----- shared pieces -----
  TTableName ParseTableName();
  TTableName ReduceTableName(const std::string& written) const;
  bool ParseCorrelation(std::string& name, bool insert_source);
  void ParseEnd(int kind);
  void ParseLocale(TDataQuery& q);
  void ParseEncrypted(TDataQuery& q);
  void ParseCommitClause(TDataQuery& q);
  void ParseNoJoinOptimize(TDataQuery& q);
  std::string ParseColumnName(const char* context, const char* empty);
  void ParseIfExists(TDataQuery& q);
  void ParseIfNotExists(TDataQuery& q);

  // ----- SELECT and its relatives -----
  void ParseSelect(TDataQuery& q, bool is_member);
  void ParseSelectBody(TDataQuery& q);
  void ParseSelectTail(TDataQuery& q);
  void ParseColumnReference(std::string& column, std::string& correlation, std::int32_t& number,
                            const char* expected);
  void ParseSelectList(TDataQuery& q);
  void ParseFrom(TDataQuery& q, bool insert_source);
  void AddSource(TDataQuery& q, const TTableName& name, const std::string& correlation);
  TExpPtr ParseSubSelect();
  void ParseInsert(TDataQuery& q);
  void ParseUpdate(TDataQuery& q);
  void ParseDelete(TDataQuery& q);

  // ----- definitions and table statements (definition_parser.cpp) -----
  void ParseCreate(TDataQuery& q);
  void ParseCreateTable(TDataQuery& q);
  void ParseCreateIndex(TDataQuery& q);
  void ParseAlterTable(TDataQuery& q);
  void ParseColumnDefinition(TColumnDefinition& column, bool allow_position);
  // Checks the length and scale arguments of a column's type as CAST
  // checks them and takes the scale of a BCD column.
  void CheckColumnSize(const TExpToken& type, TColumnDefinition& column) const;
  std::string ParseConstantText(const char* fixed);
  void ParseKeyColumns(std::vector<TIndexColumn>& columns);
  std::int32_t ParseKeyCompression();
  void ParseTableOptions(TDataQuery& q, bool alter);
  std::string ParseStringAfter(const char* fixed);
  void ParseSimpleTable(TDataQuery& q, int kind);
  void ParseTransfer(TDataQuery& q, int kind);
  void ParseDrop(TDataQuery& q);
  void ParseSimpleTableAfterWord(TDataQuery& q, int kind);
  void ParseDropIndex(TDataQuery& q);
  void ParseRename(TDataQuery& q);

  TQueryStatement& statement_;
  TExpressionParser& p_;
  TDataQuery* current_ = nullptr;
};

std::string UpperText(std::string_view text);

}  // namespace koralt::sql
