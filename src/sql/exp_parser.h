#pragma once

// The lexer and recursive-descent parser of the expression language. The
// same object serves as the lexer of the SQL statement parser, which reads
// keywords token by token and hands over to the expression grammar where
// an expression may stand.
//
// Nesting is bounded: parentheses deeper than kMaxNesting and trees higher
// than kMaxTreeHeight are refused with the parser's error, so that neither
// the parser nor the later walks over the tree (checking, rewriting,
// evaluation) can run out of stack on any input.
//
// A parse that fails returns every node it built before the error leaves,
// and takes back the parameter markers it had appended.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exp_token.h"

namespace koralt::sql {

namespace token {
inline constexpr std::uint8_t End = 0;
inline constexpr std::uint8_t Symbol = 1;
inline constexpr std::uint8_t Bracketed = 2;
inline constexpr std::uint8_t String = 3;
inline constexpr std::uint8_t DoubleQuoted = 4;
inline constexpr std::uint8_t Character = 5;
inline constexpr std::uint8_t Integer = 6;
inline constexpr std::uint8_t Real = 7;
}  // namespace token

// Parse option bits.
namespace parse {
inline constexpr std::uint8_t Aggregates = 1;
inline constexpr std::uint8_t AllColumns = 2;
inline constexpr std::uint8_t Predicates = 4;
inline constexpr std::uint8_t Parameters = 8;
inline constexpr std::uint8_t SubSelects = 16;
}  // namespace parse

struct TCustomFunctionInfo {
  std::uint8_t ResultType = 0;
  std::uint8_t ResultSubType = 0;
  int ParameterCount = 0;
};

class TExpressionParser {
public:
  static constexpr int kMaxNesting = 256;
  static constexpr std::int32_t kMaxTreeHeight = 1024;

  explicit TExpressionParser(void* owner = nullptr) : owner_(owner) {}

  // ----- what failures carry -----
  std::uint16_t ErrorCode = 10051;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName = "SQL statement";

  // Parameter markers are appended here in text order (not owned).
  std::vector<TExpToken*>* Parameters = nullptr;
  // Looks a custom function up by name; empty means the engine's table of
  // custom functions is asked.
  std::function<bool(std::string_view name, TCustomFunctionInfo& info)> FindCustomFunction;
  // Reads a sub-select after "IN (" (the statement parser's job); empty means
  // sub-selects cannot be parsed here.
  std::function<TExpPtr(TExpressionParser& parser)> ParseSubSelect;

  // ----- lexer -----
  void SetText(std::string_view text);
  std::uint8_t NextToken();
  std::uint8_t TokenKind() const { return kind_; }
  std::string TokenText() const;
  bool IsKeyword(std::string_view word) const;
  bool IsCharacter(char c) const { return kind_ == static_cast<std::uint8_t>(c); }
  bool IsName() const { return kind_ == token::Symbol || kind_ == token::Bracketed || kind_ == token::DoubleQuoted; }
  bool IsStringConstant() const { return kind_ == token::String; }
  void Mark() { mark_ = token_start_; }
  std::string MarkedText() const;
  // Byte offset of the current token in the text.
  std::size_t TokenStart() const { return token_start_; }

  // ----- grammar -----
  TExpPtr ParseExpression(std::uint8_t options);
  TExpPtr ParsePrimary(std::uint8_t options);
  // Reads an SQL type name into the node's type, subtype and arguments.
  void ParseDataType(TExpToken& node, std::uint8_t options, bool optional);

  // Raises the parser's error with `message` (cut to 255 characters).
  [[noreturn]] void Fail(const std::string& message) const;
  // fixed + token text + "'" + " in " + context.
  [[noreturn]] void FailAt(std::string_view fixed) const;

private:
  struct TDepth {
    explicit TDepth(TExpressionParser& parser);
    ~TDepth() { --parser_.depth_; }
    TExpressionParser& parser_;
  };

  TExpPtr ParseOr(std::uint8_t options);
  TExpPtr ParseAnd(std::uint8_t options);
  TExpPtr ParseNot(std::uint8_t options);
  TExpPtr ParseComparison(std::uint8_t options);
  TExpPtr ParseAdditive(std::uint8_t options);
  TExpPtr ParseMultiplicative(std::uint8_t options);
  TExpPtr ParseUnary(std::uint8_t options);
  TExpPtr ParsePrimaryNode(std::uint8_t options);
  TExpPtr ParseFunction(const std::string& name, std::uint8_t options);
  TExpPtr ParseNumber();
  TExpPtr Binary(std::uint8_t op, std::string text, TExpPtr left, TExpPtr right);
  void Adopt(TExpToken& parent, TExpPtr child, int arg = -1);
  void ExpectRightParen(const std::string& function);
  bool IsSeparator(std::string_view keyword) const { return IsCharacter(',') || IsKeyword(keyword); }
  void SkipBlanksAndComments();
  [[noreturn]] void FailUnknownSymbol() const;

  void* owner_;
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t token_start_ = 0;
  std::size_t token_end_ = 0;  // one past the token
  std::uint8_t kind_ = token::End;
  std::size_t mark_ = 0;
  std::size_t previous_end_ = 0;
  int depth_ = 0;
};

}  // namespace koralt::sql
