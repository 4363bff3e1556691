/*
 * Parses expression text into a tree of TExpToken nodes by recursive descent. The lexer keeps one
 * current token, described by kind_ and by offsets into a private copy of the text. Each grammar
 * method reads that token, consumes what it matches with NextToken and leaves the next token
 * current for its caller. Precedence runs from OR through AND, NOT, one comparison or predicate,
 * additive, multiplicative and unary sign down to primaries and function calls, and each level
 * hands its children to Adopt, which links parents and tracks height. An options bitmask gates
 * predicates, sub-selects, aggregates, `*` and parameter markers, and every error goes through
 * Fail. After SetText the current kind is End, so NextToken has to load the first token before
 * parsing starts.
 */
#include "sql/exp_parser.h"

#include <algorithm>
#include <cstring>

#include "platform/charcase.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {
namespace {

// Only ASCII letters count here. Bytes 128 to 254 are accepted separately by IsHigh, so names may
// contain them, while byte 255 is never part of a name.
bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHigh(unsigned char c) { return c >= 128 && c <= 254; }

// Function names, constant words and data type words are compared against this uppercased form.
std::string Upper(std::string_view text) { return platform::ToUpper1256(text); }

// Operator code 0 marks TRIM, whose real operator is chosen later from LEADING, TRAILING or BOTH.
// EXTRACT is listed as op::ExtractYear and is shifted later by the part it names.
struct TFunctionName {
  const char* Name;
  std::uint8_t Code;
};

// In the order the names are matched.
constexpr TFunctionName kFunctions[] = {
    {"SUM", op::Sum},
    {"RUNSUM", op::RunSum},
    {"COUNT", op::Count},
    {"MIN", op::Min},
    {"MAX", op::Max},
    {"AVG", op::Avg},
    {"LOWER", op::Lower},
    {"LCASE", op::Lower},
    {"UPPER", op::Upper},
    {"UCASE", op::Upper},
    {"LEFT", op::Left},
    {"RIGHT", op::Right},
    {"REPEAT", op::Repeat},
    {"CONCAT", op::Concat},
    {"LENGTH", op::Length},
    {"SUBSTRING", op::Substring},
    {"REPLACE", op::Replace},
    {"POS", op::Pos},
    {"POSITION", op::Pos},
    {"OCCURS", op::Occurs},
    {"CAST", op::Cast},
    {"TRIM", 0},
    {"ALLTRIM", op::AllTrim},
    {"LTRIM", op::LTrim},
    {"RTRIM", op::RTrim},
    {"EXTRACT", op::ExtractYear},
    {"YEARSFROMMSECS", 60},
    {"DAYSFROMMSECS", 61},
    {"HOURSFROMMSECS", 62},
    {"MINSFROMMSECS", 63},
    {"SECSFROMMSECS", 64},
    {"MSECSFROMMSECS", 65},
    {"ABS", op::Abs},
    {"ROUND", op::Round},
    {"MOD", op::Mod},
    {"ACOS", op::Acos},
    {"ASIN", op::Asin},
    {"ATAN", op::Atan},
    {"ATAN2", op::Atan2},
    {"CEILING", op::Ceiling},
    {"CEIL", op::Ceiling},
    {"COS", op::Cos},
    {"COT", op::Cot},
    {"DEGREES", op::Degrees},
    {"EXP", op::Exp},
    {"FLOOR", op::Floor},
    {"LOG", op::Log},
    {"LOG10", op::Log10},
    {"PI", op::Pi},
    {"POWER", op::Power},
    {"RADIANS", op::Radians},
    {"RAND", op::Rand},
    {"SIGN", op::Sign},
    {"SIN", op::Sin},
    {"SQRT", op::Sqrt},
    {"TAN", op::Tan},
    {"TRUNCATE", op::Truncate},
    {"TRUNC", op::Truncate},
    {"IF", op::If},
    {"IFNULL", op::IfNull},
    {"COALESCE", op::Coalesce},
    {"TEXTSEARCH", op::TextSearch},
    {"TEXTOCCURS", op::TextOccurs},
    {"LASTAUTOINC", op::LastAutoInc},
    {"IDENT_CURRENT", op::IdentCurrent},
};

// The index of a part is added to op::ExtractYear, so MONTH at index 1 becomes op::ExtractYear +
// 1; this order decides which operator each part gets.
constexpr const char* kExtractParts[] = {"YEAR",      "MONTH",     "WEEK", "DAY",    "DAYOFWEEK",
                                         "DAYOFYEAR", "HOUR",      "MINUTE", "SECOND", "MSECOND"};

// These names may stand without parentheses; ParseFunction turns them into constants whose value
// is taken at parse time.
bool IsCurrentValue(std::string_view upper) {
  return upper == "CURRENT_DATE" || upper == "CURRENT_TIME" || upper == "CURRENT_TIMESTAMP" ||
         upper == "CURRENT_GUID";
}

}  // namespace

// Raises the parser's nesting count. Past kMaxNesting the count is lowered again before the
// failure is raised, so the counter is not left one too high.
TExpressionParser::TDepth::TDepth(TExpressionParser& parser) : parser_(parser) {
  if (++parser_.depth_ > kMaxNesting) {
    --parser_.depth_;
    parser_.FailAt("Expression nested too deeply at '");
  }
}

// ---------------------------------------------------------------------------
// Failures

void TExpressionParser::Fail(const std::string& message) const {
  // Builds the error arguments from the parser's database and table names and raises ErrorCode
  // with them.
  ErrorArgs args;
  args.DatabaseName = DatabaseName;
  args.TableName = TableName;
  // Messages longer than 255 characters are cut to 255.
  args.MessageText = message.substr(0, 255);
  RaiseError(ErrorCode, args);
}

// Appends the current token's text, a closing quote and the context, so callers pass a message
// ending in an opening quote. For example, "Right parentheses expected, instead found '" with the
// token x reads "...instead found 'x' in " followed by ContextName. At End the token text is
// empty, which gives ''.
void TExpressionParser::FailAt(std::string_view fixed) const {
  Fail(std::string(fixed) + TokenText() + "'" + " in " + ContextName);
}

// Has the same shape as FailAt, with a fixed opening.
void TExpressionParser::FailUnknownSymbol() const {
  Fail("Unknown or unexpected symbol '" + TokenText() + "'" + " found in " + ContextName);
}

// ---------------------------------------------------------------------------
// Lexer

void TExpressionParser::SetText(std::string_view text) {
  // The private copy ends at the first NUL, as the text it is given does.
  const std::size_t nul = text.find('\0');
  text_.assign(text.substr(0, nul));
  // Every offset and the depth start again at zero, so one parser can be given a new text; kind_
  // stays End until the first NextToken.
  pos_ = token_start_ = token_end_ = mark_ = previous_end_ = 0;
  kind_ = token::End;
  depth_ = 0;
}

void TExpressionParser::SkipBlanksAndComments() {
  for (;;) {
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 1 &&
           static_cast<unsigned char>(text_[pos_]) <= 32) {
      ++pos_;
    }
    // A single '/' at the end of the text is not a comment opener and is left to become a token.
    if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '*') {
      const std::size_t end = text_.find("*/", pos_ + 2);
      if (end == std::string::npos) {
        // Moving every offset to the end before failing leaves an End token as the current state,
        // so TokenText in the message gives nothing.
        pos_ = token_start_ = token_end_ = text_.size();
        kind_ = token::End;
        Fail("Missing ending comment slash and asterisk in " + ContextName);
      }
      pos_ = end + 2;
      continue;
    }
    return;
  }
}

// Records where the old token ended, for MarkedText, then skips blanks and comments and classifies
// the next token by its first byte. The kinds are symbols, bracketed or quoted names and strings,
// #nnn character codes, numbers, and otherwise a single byte whose kind is that byte itself.
// token_start_ and token_end_ bound the raw text, including any quotes or brackets.
std::uint8_t TExpressionParser::NextToken() {
  previous_end_ = token_end_;
  SkipBlanksAndComments();
  token_start_ = pos_;
  const std::size_t n = text_.size();
  if (pos_ >= n) {
    kind_ = token::End;
    token_end_ = pos_;
    return kind_;
  }
  const auto c = static_cast<unsigned char>(text_[pos_]);
  // Scans from the opening delimiter to the matching close, and a doubled close counts as an
  // escaped close. For 'it''s' the scan steps over the pair and stops at the last quote. Without a
  // close, the state moves to End and the failure quotes the rest of the text after the opening
  // delimiter.
  auto quoted = [&](char close, std::uint8_t kind, const char* missing) {
    std::size_t i = pos_ + 1;
    for (;;) {
      if (i >= n) {
        const std::string rest = text_.substr(pos_ + 1);
        kind_ = token::End;
        token_start_ = token_end_ = pos_ = n;
        Fail(std::string(missing) + rest + "'" + " in " + ContextName);
      }
      if (text_[i] == close) {
        // Brackets have no escape: the first ']' always ends a bracketed name.
        if (close != ']' && i + 1 < n && text_[i + 1] == close) {
          i += 2;
          continue;
        }
        break;
      }
      // Inside double quotes, a doubled single quote is also stepped over as a pair; TokenText
      // later collapses it to one.
      if (kind == token::DoubleQuoted && text_[i] == '\'' && i + 1 < n && text_[i + 1] == '\'') {
        i += 2;
        continue;
      }
      ++i;
    }
    pos_ = i + 1;
    kind_ = kind;
  };
  // A symbol starts with a letter, '_' or a high byte, and may go on with digits and with '!', '$'
  // and '@' as well.
  if (IsLetter(c) || c == '_' || IsHigh(c)) {
    ++pos_;
    while (pos_ < n) {
      const auto d = static_cast<unsigned char>(text_[pos_]);
      if (!(IsLetter(d) || IsDigit(d) || d == '_' || IsHigh(d) || d == '!' || d == '$' || d == '@')) break;
      ++pos_;
    }
    kind_ = token::Symbol;
  } else if (c == '[') {
    quoted(']', token::Bracketed, "Missing right bracket after '");
  } else if (c == '\'') {
    quoted('\'', token::String, "Missing single quote after '");
  } else if (c == '"') {
    quoted('"', token::DoubleQuoted, "Missing double quote after '");
  } else if (c == '#') {
    // The digits after '#' may be missing; ParsePrimaryNode rejects a bare '#' or a code above
    // 255.
    ++pos_;
    while (pos_ < n && IsDigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    kind_ = token::Character;
  } else if (IsDigit(c) || (c == '.' && pos_ + 1 < n && IsDigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
    bool real = c == '.';
    ++pos_;
    while (pos_ < n && IsDigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // After the leading digits, any '.', 'E', 'e', further digit, or sign directly after an
    // exponent letter makes the token Real. A '.' is taken only when the number did not start with
    // one. So 12 is Integer, while 12.5, 1e+3 and .5 are Real; the shape is not checked beyond
    // these characters.
    for (;;) {
      if (pos_ >= n) break;
      const char d = text_[pos_];
      const char before = text_[pos_ - 1];
      const bool take = IsDigit(static_cast<unsigned char>(d)) || (d == '.' && c != '.') || d == 'E' ||
                        d == 'e' || ((d == '+' || d == '-') && (before == 'E' || before == 'e'));
      if (!take) break;
      real = true;
      ++pos_;
    }
    kind_ = real ? token::Real : token::Integer;
  } else {
    // Operators and punctuation are single-byte tokens, so '<>' and '< >' both arrive as two
    // tokens.
    ++pos_;
    kind_ = c;
  }
  token_end_ = pos_;
  return kind_;
}

// Gives the token's content: empty at End, a bracketed name without its brackets, a quoted token
// without its quotes and with doubled quotes collapsed, and anything else as written.
std::string TExpressionParser::TokenText() const {
  if (kind_ == token::End) return {};
  const std::size_t start = token_start_;
  const std::size_t end = std::min(token_end_, text_.size());
  // The raw token spans both brackets, so the content is two bytes shorter than the span.
  if (kind_ == token::Bracketed) return text_.substr(start + 1, end - start - 2);
  if (kind_ == token::String || kind_ == token::DoubleQuoted) {
    const char quote = text_[start];
    std::string out;
    out.reserve(end - start);
    for (std::size_t i = start + 1; i + 1 < end; ++i) {
      const char ch = text_[i];
      out.push_back(ch);
      // A quote followed by the same quote keeps one copy when the pair is not the closing one:
      // 'it''s' gives it's, and in a double-quoted token '' also gives one single quote.
      if ((ch == quote || (kind_ == token::DoubleQuoted && ch == '\'')) && i + 2 < end && text_[i + 1] == ch) ++i;
    }
    return out;
  }
  return text_.substr(start, end - start);
}

// Only a bare Symbol of exactly the keyword's length can match, and the comparison ignores case. A
// bracketed [AND] or a double-quoted "AND" is therefore never a keyword.
bool TExpressionParser::IsKeyword(std::string_view word) const {
  if (kind_ != token::Symbol || token_end_ - token_start_ != word.size()) return false;
  return platform::SameText1256(std::string_view(text_).substr(token_start_, word.size()), word);
}

// Copies the text from mark_ up to the end of the token before the current one, leaving out CR and
// LF, so the lookahead token is never part of it.
std::string TExpressionParser::MarkedText() const {
  std::string out;
  for (std::size_t i = mark_; i < previous_end_ && i < text_.size(); ++i) {
    if (text_[i] != '\r' && text_[i] != '\n') out.push_back(text_[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tree building

void TExpressionParser::Adopt(TExpToken& parent, TExpPtr child, int arg) {
  // Takes ownership of the child by releasing it into the raw tree links and sets its Parent. A
  // null child is accepted and only fills a slot. The parent's Height becomes at least the child's
  // Height plus one. With arg -1 the first call fills Left and the next fills Right; any other
  // value appends to Args.
  TExpToken* raw = child.release();
  if (raw != nullptr) {
    raw->Parent = &parent;
    parent.Height = std::max(parent.Height, raw->Height + 1);
  }
  if (arg == -1) {
    (parent.Left == nullptr ? parent.Left : parent.Right) = raw;
  } else {
    parent.Args.push_back(raw);
  }
  // The height limit is checked after the child is linked, so the child is already in the parent
  // when the failure is raised.
  if (parent.Height > kMaxTreeHeight) FailAt("Expression nested too deeply at '");
}

// Operator codes up to op::Or get Boolean type and Size 2 here; other codes keep whatever type
// NewToken gives them.
TExpPtr TExpressionParser::Binary(std::uint8_t code, std::string text, TExpPtr left, TExpPtr right) {
  TExpPtr node = NewToken(NodeKind::Binary, code, std::move(text));
  if (code <= op::Or) {
    node->DataType = dt::Boolean;
    node->Size = 2;
  }
  Adopt(*node, std::move(left));
  Adopt(*node, std::move(right));
  return node;
}

// ---------------------------------------------------------------------------
// Grammar

TExpPtr TExpressionParser::ParseExpression(std::uint8_t options) {
  // The count of parameter markers is taken before parsing. depth_ is read before TDepth raises
  // it, so only the outermost call sees zero. On any failure, the outermost call drops the markers
  // recorded during this parse, since they point into nodes of the discarded tree, and then
  // rethrows.
  const std::size_t marker_count = Parameters != nullptr ? Parameters->size() : 0;
  const bool outermost = depth_ == 0;
  try {
    TDepth depth(*this);
    return ParseOr(options);
  } catch (...) {
    if (outermost && Parameters != nullptr && Parameters->size() > marker_count) Parameters->resize(marker_count);
    throw;
  }
}

// Applies the same marker rollback and nesting guard as ParseExpression, around a single primary.
TExpPtr TExpressionParser::ParsePrimary(std::uint8_t options) {
  const std::size_t marker_count = Parameters != nullptr ? Parameters->size() : 0;
  const bool outermost = depth_ == 0;
  try {
    TDepth depth(*this);
    return ParsePrimaryNode(options);
  } catch (...) {
    if (outermost && Parameters != nullptr && Parameters->size() > marker_count) Parameters->resize(marker_count);
    throw;
  }
}

// OR is left-associative: a OR b OR c builds OR(OR(a, b), c).
TExpPtr TExpressionParser::ParseOr(std::uint8_t options) {
  TExpPtr left = ParseAnd(options);
  while (IsKeyword("OR")) {
    NextToken();
    TExpPtr right = ParseAnd(options);
    left = Binary(op::Or, "OR", std::move(left), std::move(right));
  }
  return left;
}

// AND binds tighter than OR: a OR b AND c builds OR(a, AND(b, c)).
TExpPtr TExpressionParser::ParseAnd(std::uint8_t options) {
  TExpPtr left = ParseNot(options);
  while (IsKeyword("AND")) {
    NextToken();
    TExpPtr right = ParseNot(options);
    left = Binary(op::And, "AND", std::move(left), std::move(right));
  }
  return left;
}

// NOT covers one comparison only, so NOT a = 1 AND b builds AND(NOT(a = 1), b).
TExpPtr TExpressionParser::ParseNot(std::uint8_t options) {
  if (!IsKeyword("NOT")) return ParseComparison(options);
  NextToken();
  TExpPtr operand = ParseComparison(options);
  TExpPtr node = NewToken(NodeKind::Unary, op::Not, "NOT");
  node->DataType = dt::Boolean;
  node->Size = 2;
  Adopt(*node, std::move(operand));
  return node;
}

// At most one comparison or predicate is taken. In a = b = c, the second '=' stays current and is
// left to the caller.
TExpPtr TExpressionParser::ParseComparison(std::uint8_t options) {
  TExpPtr left = ParseAdditive(options);
  // The lambda moves left into the new node, so each path calls it once and returns.
  auto comparison = [&](std::uint8_t code, const char* text) {
    TExpPtr right = ParseAdditive(options);
    return Binary(code, text, std::move(left), std::move(right));
  };
  auto require_predicates = [&] {
    if ((options & parse::Predicates) == 0) {
      Fail("Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in " + ContextName);
    }
  };
  if (IsCharacter('=')) {
    NextToken();
    return comparison(op::Eq, "=");
  }
  // '<' and '>' arrive as separate tokens, so blanks between them are accepted, and the node text
  // is written as "< >" or "< =".
  if (IsCharacter('<')) {
    NextToken();
    if (IsCharacter('>')) {
      NextToken();
      return comparison(op::Ne, "< >");
    }
    if (IsCharacter('=')) {
      NextToken();
      return comparison(op::Le, "< =");
    }
    return comparison(op::Lt, "<");
  }
  if (IsCharacter('>')) {
    NextToken();
    if (IsCharacter('=')) {
      NextToken();
      return comparison(op::Ge, "> =");
    }
    return comparison(op::Gt, ">");
  }
  // IS NULL and IS NOT NULL become = and <> against a NULL constant, which give TRUE or FALSE
  // under the two-valued comparison rules.
  if (IsKeyword("IS")) {
    require_predicates();
    NextToken();
    bool negated = false;
    if (IsKeyword("NOT")) {
      negated = true;
      NextToken();
    }
    if (!IsKeyword("NULL")) FailUnknownSymbol();
    NextToken();
    TExpPtr null_constant = NewToken(NodeKind::Constant, 0, "NULL");
    null_constant->SetNull();
    return Binary(negated ? op::Ne : op::Eq, negated ? "IS NOT NULL" : "IS NULL", std::move(left),
                  std::move(null_constant));
  }
  // After an operand, NOT is accepted only directly before BETWEEN, LIKE or IN.
  bool negated = false;
  if (IsKeyword("NOT")) {
    NextToken();
    if (!IsKeyword("BETWEEN") && !IsKeyword("LIKE") && !IsKeyword("IN")) FailAt("Unknown or unexpected symbol '");
    negated = true;
  }
  const std::string prefix = negated ? "NOT " : "";
  // Predicates keep their operands in Args, with the tested value as argument 0, not in Left and
  // Right.
  auto predicate = [&](std::uint8_t code, const std::string& text) {
    TExpPtr node = NewToken(NodeKind::Predicate, code, text);
    node->DataType = dt::Boolean;
    node->Size = 2;
    Adopt(*node, std::move(left), 0);
    return node;
  };
  // The arguments are value, low and high. Each bound is an additive expression, so ParseAdditive
  // stops at the AND between them: x BETWEEN 1 AND 5 AND y gives AND(BETWEEN(x, 1, 5), y).
  if (IsKeyword("BETWEEN")) {
    require_predicates();
    NextToken();
    TExpPtr node = predicate(negated ? op::NotBetween : op::Between, prefix + "BETWEEN");
    Adopt(*node, ParseAdditive(options), 0);
    if (!IsKeyword("AND")) {
      FailAt(negated ? "Expected AND operator in NOT BETWEEN operator, instead found '"
                     : "Expected AND operator in BETWEEN operator, instead found '");
    }
    NextToken();
    Adopt(*node, ParseAdditive(options), 0);
    return node;
  }
  // The arguments are value, pattern and, after ESCAPE, an escape that must be a primary.
  if (IsKeyword("LIKE")) {
    require_predicates();
    NextToken();
    TExpPtr node = predicate(negated ? op::NotLike : op::Like, prefix + "LIKE");
    Adopt(*node, ParseAdditive(options), 0);
    if (IsKeyword("ESCAPE")) {
      NextToken();
      Adopt(*node, ParsePrimaryNode(options), 0);
    }
    return node;
  }
  // The list form stores the value, then each item, and needs at least one item. The SELECT form
  // hands the parser, positioned on SELECT, to the ParseSubSelect callback and expects the closing
  // parenthesis afterwards.
  if (IsKeyword("IN")) {
    require_predicates();
    NextToken();
    if (!IsCharacter('(')) {
      FailAt(negated ? "Expected left parentheses for NOT IN operator, instead found '"
                     : "Expected left parentheses for IN operator, instead found '");
    }
    NextToken();
    if (IsKeyword("SELECT")) {
      // The SELECT form needs both the SubSelects option and a callback.
      if ((options & parse::SubSelects) == 0 || !ParseSubSelect) {
        Fail("Sub-select queries are not allowed in " + ContextName);
      }
      TExpPtr node = predicate(negated ? op::NotInSelect : op::InSelect, prefix + "IN");
      Adopt(*node, ParseSubSelect(*this), 0);
      if (!IsCharacter(')')) {
        FailAt(negated ? "Expected right parentheses for NOT IN operator, instead found '"
                       : "Expected right parentheses for IN operator, instead found '");
      }
      NextToken();
      return node;
    }
    TExpPtr node = predicate(negated ? op::NotInList : op::InList, prefix + "IN");
    Adopt(*node, ParseAdditive(options), 0);
    while (IsCharacter(',')) {
      NextToken();
      Adopt(*node, ParseAdditive(options), 0);
    }
    if (!IsCharacter(')')) {
      FailAt(negated ? "Expected right parentheses after NOT IN operator, instead found '"
                     : "Expected right parentheses after IN operator, instead found '");
    }
    NextToken();
    return node;
  }
  return left;
}

// '+', '-' and '||' share one left-associative level. '||' is built as op::Add, like '+'; only the
// node text differs.
TExpPtr TExpressionParser::ParseAdditive(std::uint8_t options) {
  TExpPtr left = ParseMultiplicative(options);
  for (;;) {
    std::uint8_t code = 0;
    const char* text = nullptr;
    if (IsCharacter('+')) {
      code = op::Add;
      text = "+";
    } else if (IsCharacter('-')) {
      code = op::Sub;
      text = "-";
    } else if (IsCharacter('|')) {
      // The second '|' may be separated from the first by blanks; the shared NextToken below moves
      // past it.
      NextToken();
      if (!IsCharacter('|')) {
        FailAt("Second concatenation symbol '|' expected after first concatentation symbol, instead found '");
      }
      code = op::Add;
      text = "||";
    } else {
      return left;
    }
    NextToken();
    TExpPtr right = ParseMultiplicative(options);
    left = Binary(code, text, std::move(left), std::move(right));
  }
}

// MOD as a word operator has the precedence of '*' and '/': a + b MOD c builds a + (b MOD c).
TExpPtr TExpressionParser::ParseMultiplicative(std::uint8_t options) {
  TExpPtr left = ParseUnary(options);
  for (;;) {
    std::uint8_t code = 0;
    const char* text = nullptr;
    if (IsCharacter('*')) {
      code = op::Mul;
      text = "*";
    } else if (IsCharacter('/')) {
      code = op::Div;
      text = "/";
    } else if (IsKeyword("MOD")) {
      code = op::Mod;
      text = "MOD";
    } else {
      return left;
    }
    NextToken();
    TExpPtr right = ParseUnary(options);
    left = Binary(code, text, std::move(left), std::move(right));
  }
}

// A sign applies to a primary only. So -2 is a Negate node over the constant 2, and a doubled sign
// such as - -1 fails on the second '-'.
TExpPtr TExpressionParser::ParseUnary(std::uint8_t options) {
  if (!IsCharacter('+') && !IsCharacter('-')) return ParsePrimaryNode(options);
  const bool minus = IsCharacter('-');
  NextToken();
  TExpPtr operand = ParsePrimaryNode(options);
  TExpPtr node = NewToken(NodeKind::Unary, minus ? op::Negate : op::Plus, minus ? "-" : "+");
  Adopt(*node, std::move(operand));
  return node;
}

// Integer tokens in the 32-bit range become Integer constants and larger ones become LargeInt, so
// 2147483647 stays Integer and 3000000000 becomes LargeInt. Real tokens, and Integer tokens that
// ParseLargeInt rejects, go through ParseFloat, and a text that ParseFloat rejects fails.
TExpPtr TExpressionParser::ParseNumber() {
  const std::string text = TokenText();
  TExpPtr node = NewToken(NodeKind::Constant, 0, text);
  if (kind_ == token::Integer) {
    if (auto value = ParseLargeInt(text)) {
      if (*value >= INT32_MIN && *value <= INT32_MAX) {
        node->SetInteger(static_cast<std::int32_t>(*value));
      } else {
        node->SetLargeInt(*value);
      }
      NextToken();
      return node;
    }
  }
  auto value = ParseFloat(text);
  if (!value) Fail("Constant '" + text + "'" + " is not a valid number " + " in " + ContextName);
  node->SetFloat(*value);
  NextToken();
  return node;
}

TExpPtr TExpressionParser::ParsePrimaryNode(std::uint8_t options) {
  // Names are cut to 255 characters. With a correlation name the node Text becomes name.column,
  // for example t.id, and the token after the dot is consumed here; a plain name consumes nothing
  // more.
  auto column = [&](std::string name) -> TExpPtr {
    // The current token follows the name: a full stop makes it a
    // correlation name.
    TExpPtr node = NewToken(NodeKind::Column, 0, name);
    if (IsCharacter('.')) {
      NextToken();
      node->CorrelationName = name.substr(0, 255);
      if (IsName()) {
        node->ColumnName = TokenText().substr(0, 255);
      } else if (IsCharacter('*')) {
        if ((options & parse::AllColumns) == 0) Fail("* (all columns) symbol is not allowed in " + ContextName);
        node->ColumnName = "*";
      } else {
        FailAt("Symbol or string expression expected after table correlation name separator '.', instead found '");
      }
      node->Text = name + "." + node->ColumnName;
      NextToken();
    } else {
      node->ColumnName = name.substr(0, 255);
    }
    return node;
  };

  switch (kind_) {
    // Parentheses restart at ParseExpression, so the full grammar applies inside and each level
    // counts toward the nesting limit.
    case '(': {
      NextToken();
      TExpPtr inner = ParseExpression(options);
      if (!IsCharacter(')')) FailAt("Right parentheses expected, instead found '");
      NextToken();
      return inner;
    }
    // One token of lookahead decides the meaning. A following '(' makes any symbol a function
    // call, so NULL( is tried as a function. Otherwise TRUE, FALSE, NULL, the bare current values
    // and PI are checked before the symbol becomes a column.
    case token::Symbol: {
      const std::string name = TokenText();
      const std::string upper = Upper(name);
      NextToken();
      if (IsCharacter('(')) return ParseFunction(name, options);
      if (upper == "TRUE" || upper == "FALSE") {
        TExpPtr node = NewToken(NodeKind::Constant, 0, name);
        node->SetBoolean(upper == "TRUE");
        return node;
      }
      if (upper == "NULL") {
        TExpPtr node = NewToken(NodeKind::Constant, 0, name);
        node->SetNull();
        return node;
      }
      if (IsCurrentValue(upper) || upper == "PI") {
        // Rewind is not needed: the function parser accepts the bare form.
        return ParseFunction(name, options);
      }
      return column(name);
    }
    // Bracketed and double-quoted tokens always name columns; only single quotes make string
    // constants.
    case token::Bracketed:
    case token::DoubleQuoted: {
      const std::string name = TokenText();
      NextToken();
      return column(name);
    }
    // An empty '' becomes a NULL of String type with Size 1, not an empty string.
    case token::String: {
      const std::string text = TokenText();
      TExpPtr node = NewToken(NodeKind::Constant, 0, text);
      if (text.empty()) {
        node->SetNull(dt::String);
        node->Size = 1;
      } else {
        node->SetString(text);
      }
      NextToken();
      return node;
    }
    // #nnn gives a one-byte string with that decimal code and Size 2, and a bare # fails. For #300
    // the code passes 3 and 30, exceeds 255 at 300 and stops there, so the value never grows
    // further.
    case token::Character: {
      const std::string text = TokenText();
      std::uint32_t code = 0;
      bool valid = text.size() > 1;
      for (std::size_t i = 1; i < text.size() && valid; ++i) {
        code = code * 10 + static_cast<std::uint32_t>(text[i] - '0');
        if (code > 255) valid = false;
      }
      if (!valid) {
        Fail(std::string("Character constants (#) must be within the range of ") + "0" + " to " + "255" + " in " +
             ContextName);
      }
      TExpPtr node = NewToken(NodeKind::Constant, 0, text);
      node->SetString(std::string(1, static_cast<char>(code)));
      node->Size = 2;
      NextToken();
      return node;
    }
    case token::Integer:
    case token::Real:
      return ParseNumber();
    // A lone * becomes a column node named *, and only with AllColumns.
    case '*': {
      if ((options & parse::AllColumns) == 0) Fail("* (all columns) symbol is not allowed in " + ContextName);
      NextToken();
      TExpPtr node = NewToken(NodeKind::Column, 0, "*");
      node->ColumnName = "*";
      return node;
    }
    // A parameter marker is a NULL constant whose address is added to Parameters in the order the
    // markers appear.
    case '?': {
      if ((options & parse::Parameters) == 0) Fail("Parameters are not allowed in " + ContextName);
      NextToken();
      TExpPtr node = NewToken(NodeKind::Constant, 0, "?");
      node->SetNull();
      if (Parameters != nullptr) Parameters->push_back(node.get());
      return node;
    }
    default:
      FailUnknownSymbol();
  }
}

// Consumes the closing parenthesis of a function; the failure message names the function
// uppercased.
void TExpressionParser::ExpectRightParen(const std::string& function) {
  if (!IsCharacter(')')) {
    Fail("Right parentheses expected after " + Upper(function) + " function, instead found " + "'" + TokenText() +
         "'" + " in " + ContextName);
  }
  NextToken();
}

// Reached with '(' current, or, for a bare current value or PI, with the token after the name
// current.
TExpPtr TExpressionParser::ParseFunction(const std::string& name, std::uint8_t options) {
  // Arguments nest like parentheses do.
  TDepth depth(*this);
  const std::string upper = Upper(name);
  const bool has_paren = IsCharacter('(');

  // Current values and PI may stand without parentheses.
  if (IsCurrentValue(upper)) {
    // Empty parentheses are allowed after a current value. Its date, time, timestamp or new GUID
    // text is taken now, so the tree carries a fixed constant.
    if (has_paren) {
      NextToken();
      ExpectRightParen(name);
    }
    TExpPtr node = NewToken(NodeKind::Constant, 0, name);
    if (upper == "CURRENT_DATE") {
      node->SetDate(CurrentDate());
    } else if (upper == "CURRENT_TIME") {
      node->SetTime(CurrentTime());
    } else if (upper == "CURRENT_TIMESTAMP") {
      node->SetTimestamp(CurrentTimestamp());
    } else {
      node->SetString(NewGuidText());
      node->SubType = st::Guid;
      node->Size = 39;
    }
    return node;
  }

  // The first entry with the uppercased name wins; several names share one code, such as LCASE and
  // LOWER.
  std::uint8_t code = 0;
  bool known = false;
  for (const TFunctionName& f : kFunctions) {
    if (upper == f.Name) {
      code = f.Code;
      known = true;
      break;
    }
  }
  // Built-in names always win, since the custom lookup runs only for unknown names. When the
  // FindCustomFunction callback is set, the engine's table is not consulted at all.
  TCustomFunctionInfo custom;
  bool is_custom = false;
  if (!known && FindCustomFunction) {
    is_custom = FindCustomFunction(name, custom);
  } else if (!known) {
    // Without a lookup of its own the parser asks the engine's table.
    const TDataEngine* engine = CurrentEngine();
    if (const TCustomFunctionDef* def = engine != nullptr ? engine->FindCustomFunction(name) : nullptr) {
      custom.ResultType = def->ResultType;
      custom.ResultSubType = def->ResultSubType;
      custom.ParameterCount = static_cast<int>(def->Params.size());
      is_custom = true;
    }
  }
  if (!known && !is_custom) {
    Fail("Unknown or unexpected function '" + name + "'" + " found in " + ContextName);
  }
  // A bare PI becomes a Float function node with no arguments; PI() goes on to the switch and also
  // takes none.
  if (upper == "PI" && !has_paren) {
    TExpPtr node = NewToken(NodeKind::Function, op::Pi, name);
    node->DataType = dt::Float;
    node->Size = 8;
    return node;
  }
  NextToken();  // past "("

  TExpPtr node = NewToken(NodeKind::Function, code, name);
  auto set_type = [&](std::uint8_t type, std::int32_t size) {
    node->DataType = type;
    node->Size = size;
  };
  // Ordinary arguments are additive expressions. So UPPER(a = b) stops at '=' and fails on the
  // missing ')', while UPPER((a = b)) is accepted.
  auto arg = [&] { Adopt(*node, ParseAdditive(options), 0); };
  // Some positions take only a primary: TRIM's character, ROUND's digits, TEXTSEARCH's second
  // operand and the LASTAUTOINC argument.
  auto primary_arg = [&] { Adopt(*node, ParsePrimaryNode(options), 0); };
  // Consumes whatever IsSeparator counts as the given separator; otherwise fails with a message
  // naming the keyword.
  auto separator = [&](std::string_view keyword, const std::string& message) {
    if (!IsSeparator(keyword)) FailAt(message);
    NextToken();
  };
  // LTRIM, RTRIM and ALLTRIM get an implicit blank as argument 0. This gives them the same
  // [character, string] shape as TRIM(LEADING c FROM s).
  auto blank_first = [&] {
    TExpPtr blank = NewToken(NodeKind::Constant, 0, "' '");
    blank->SetString(" ");
    Adopt(*node, std::move(blank), 0);
  };

  // A custom function takes exactly ParameterCount comma-separated arguments, and with zero it
  // expects ')' at once. Its size is the fixed size of the result type.
  if (is_custom) {
    node->Operator = op::Custom;
    node->DataType = custom.ResultType;
    node->SubType = custom.ResultSubType;
    node->Size = FixedSizeOf(custom.ResultType);
    for (int i = 0; i < custom.ParameterCount; ++i) {
      if (i > 0) {
        if (!IsCharacter(',')) {
          Fail("Comma separator expected after " + upper + " function argument, instead found " + "'" +
               TokenText() + "'" + " in " + ContextName);
        }
        NextToken();
      }
      arg();
    }
    ExpectRightParen(name);
    return node;
  }

  // Aggregates need the Aggregates option. Their single argument may be * only with AllColumns, as
  // in COUNT(*), and their result type is not set here.
  switch (code) {
    case op::Sum:
    case op::RunSum:
    case op::Count:
    case op::Min:
    case op::Max:
    case op::Avg:
      if ((options & parse::Aggregates) == 0) Fail("Aggregate functions are not allowed in " + ContextName);
      if (IsCharacter('*')) {
        if ((options & parse::AllColumns) == 0) Fail("* (all columns) symbol is not allowed in " + ContextName);
        TExpPtr all = NewToken(NodeKind::Column, 0, "*");
        all->ColumnName = "*";
        Adopt(*node, std::move(all), 0);
        NextToken();
      } else {
        arg();
      }
      break;
    case op::Upper:
    case op::Lower:
      set_type(dt::String, 0);
      arg();
      break;
    case op::Length:
      set_type(dt::Integer, 4);
      arg();
      break;
    // Each of these takes two arguments, as in LEFT(name FOR 3).
    case op::Left:
    case op::Right:
    case op::Repeat: {
      set_type(dt::String, 0);
      const char* word = code == op::Left ? "LEFT" : (code == op::Right ? "RIGHT" : "REPEAT");
      arg();
      separator("FOR", std::string("FOR keyword or comma separator expected after first ") + word +
                           " function argument, instead found '");
      arg();
      break;
    }
    case op::Concat:
      set_type(dt::String, 0);
      arg();
      separator("WITH", "WITH keyword or comma separator expected after first CONCAT function argument, instead found '");
      arg();
      break;
    // SUBSTRING(s FROM 2 FOR 3) stores three arguments; without FOR it stores two.
    case op::Substring:
      set_type(dt::String, 0);
      arg();
      separator("FROM",
                "FROM keyword or comma separator expected after first SUBSTRING function argument, instead found '");
      arg();
      if (IsSeparator("FOR")) {
        NextToken();
        arg();
      }
      break;
    // REPLACE(a WITH b IN c) stores a, b and c in that order.
    case op::Replace:
      set_type(dt::String, 0);
      arg();
      separator("WITH",
                "WITH keyword or comma separator expected after first REPLACE function argument, instead found '");
      arg();
      separator("IN", "IN keyword or comma separator expected after second REPLACE function argument, instead found '");
      arg();
      break;
    case op::Pos:
      set_type(dt::Integer, 4);
      arg();
      separator("IN",
                "IN keyword or comma separator expected after first POS or POSITION function argument, instead found '");
      arg();
      break;
    case op::Occurs:
      set_type(dt::Integer, 4);
      arg();
      separator("IN", "IN keyword or comma separator expected after first OCCURS function argument, instead found '");
      arg();
      break;
    // CAST(x AS type) writes the target type into this node itself; any size arguments of the type
    // follow x in Args.
    case op::Cast:
      arg();
      separator("AS", "AS keyword or comma separator expected after first CAST function argument, instead found '");
      ParseDataType(*node, options, false);
      break;
    // TRIM(BOTH 'x' FROM name) becomes op::AllTrim with the arguments 'x' and name; LEADING and
    // TRAILING give op::LTrim and op::RTrim.
    case 0: {  // TRIM
      std::uint8_t which = 0;
      if (IsKeyword("LEADING")) {
        which = op::LTrim;
      } else if (IsKeyword("TRAILING")) {
        which = op::RTrim;
      } else if (IsKeyword("BOTH")) {
        which = op::AllTrim;
      } else {
        FailAt("LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found '");
      }
      node->Operator = which;
      set_type(dt::String, 0);
      NextToken();
      primary_arg();
      separator("FROM", "FROM keyword or comma separator expected after second TRIM function argument, instead found '");
      arg();
      break;
    }
    case op::LTrim:
    case op::RTrim:
    case op::AllTrim:
      set_type(dt::String, 0);
      blank_first();
      arg();
      break;
    // IsKeyword matches whole words only, so at most one part matches. HOUR, at index 6, gives
    // op::ExtractYear + 6, with the source value as the only argument.
    case op::ExtractYear: {
      int part = -1;
      for (int i = 0; i < 10; ++i) {
        if (IsKeyword(kExtractParts[i])) part = i;
      }
      if (part < 0) {
        FailAt("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND keyword expected "
               "after EXTRACT keyword, instead found '");
      }
      node->Operator = static_cast<std::uint8_t>(op::ExtractYear + part);
      set_type(dt::Integer, 4);
      NextToken();
      separator("FROM",
                "FROM keyword or comma separator expected after second EXTRACT function argument, instead found '");
      arg();
      break;
    }
    // The ...FROMMSECS names, listed with plain codes in kFunctions, take one argument and give
    // Integer.
    case 60:
    case 61:
    case 62:
    case 63:
    case 64:
    case 65:
      set_type(dt::Integer, 4);
      arg();
      break;
    // The result type of ABS is not set here.
    case op::Abs:
      arg();
      break;
    // The optional TO digits must be a primary, as in ROUND(x TO 2).
    case op::Round:
    case op::Truncate:
      arg();
      if (IsSeparator("TO")) {
        NextToken();
        primary_arg();
      }
      break;
    // MOD as a function accepts only a comma between its arguments.
    case op::Mod:
      arg();
      if (!IsCharacter(',')) FailAt("Comma separator expected after first MOD function argument, instead found '");
      NextToken();
      arg();
      break;
    case op::Atan2:
      set_type(dt::Float, 8);
      arg();
      if (!IsCharacter(',')) FailAt("Comma separator expected after first ATAN2 function argument, instead found '");
      NextToken();
      arg();
      break;
    case op::Ceiling:
    case op::Floor:
      set_type(dt::LargeInt, 8);
      arg();
      break;
    case op::Pi:
      set_type(dt::Float, 8);
      break;
    case op::Power:
      set_type(dt::Float, 8);
      arg();
      separator("TO", "TO keyword or comma separator expected after first POWER function argument, instead found '");
      arg();
      break;
    // RAND always takes a first argument; RANGE adds a second.
    case op::Rand:
      set_type(dt::Float, 8);
      arg();
      if (IsSeparator("RANGE")) {
        NextToken();
        arg();
      }
      break;
    case op::Sign:
      set_type(dt::Integer, 4);
      arg();
      break;
    // IF's condition is parsed as a full expression with predicates allowed, even where the
    // options forbid them elsewhere; IFNULL keeps the caller's options. The stored arguments are
    // the first operand, the THEN value and the ELSE value.
    case op::If:
    case op::IfNull: {
      const bool is_if = code == op::If;
      const std::uint8_t condition_options = is_if ? static_cast<std::uint8_t>(options | parse::Predicates) : options;
      Adopt(*node, ParseExpression(condition_options), 0);
      separator("THEN", std::string("THEN keyword or comma separator expected after first ") + (is_if ? "IF" : "IFNULL") +
                            " function argument, instead found '");
      arg();
      separator("ELSE", std::string("ELSE keyword or comma separator expected after second ") +
                            (is_if ? "IF" : "IFNULL") + " function argument, instead found '");
      arg();
      break;
    }
    // COALESCE takes one or more comma-separated arguments.
    case op::Coalesce:
      arg();
      while (IsCharacter(',')) {
        NextToken();
        arg();
      }
      break;
    // The second operand must be a primary. TEXTSEARCH gives Boolean and TEXTOCCURS gives Word,
    // both with Size 2.
    case op::TextSearch:
    case op::TextOccurs: {
      const bool search = code == op::TextSearch;
      set_type(search ? dt::Boolean : dt::Word, 2);
      arg();
      separator("IN", std::string("IN keyword or comma separator expected after first ") +
                          (search ? "TEXTSEARCH" : "TEXTOCCURS") + " function argument, instead found '");
      primary_arg();
      break;
    }
    case op::LastAutoInc:
    case op::IdentCurrent:
      set_type(dt::Integer, 4);
      primary_arg();
      break;
    default:  // the single-argument float functions
      set_type(dt::Float, 8);
      arg();
      break;
  }
  // Every built-in form ends at ')', which is consumed here.
  ExpectRightParen(name);
  return node;
}

// Reads a data type word at the current token and writes type, subtype and size into node, adding
// any size arguments to its Args. It returns with the token after the type current. With optional
// set, a token that is not a type word leaves both node and position untouched.
void TExpressionParser::ParseDataType(TExpToken& node, std::uint8_t options, bool optional) {
  const std::string word = Upper(TokenText());
  auto set = [&](std::uint8_t type, std::uint8_t subtype) {
    node.DataType = type;
    node.SubType = subtype;
    node.Size = FixedSizeOf(type);
  };
  auto adopt_arg = [&] { Adopt(node, ParsePrimaryNode(options), 0); };
  // CAST keeps the converted expression as argument 0; the size arguments
  // are arguments 1 and 2.
  auto pad_args = [&] {
    // Only a function node with no arguments gets a null slot 0, so that size arguments still land
    // at indexes 1 and 2.
    if (node.Kind == NodeKind::Function && node.Args.empty()) node.Args.push_back(nullptr);
  };
  if (kind_ != token::Symbol) {
    if (optional) return;
    FailAt("SQL data type keyword expected, instead found '");
  }
  if (word == "SMALLINT") {
    set(dt::SmallInt, 0);
  } else if (word == "WORD") {
    set(dt::Word, 0);
  } else if (word == "INTEGER" || word == "INT") {
    set(dt::Integer, 0);
    // INTEGER may be followed by IDENTITY, which gives the AutoInc subtype. This branch consumes
    // its own tokens and returns.
    NextToken();
    if (IsKeyword("IDENTITY")) {
      node.SubType = st::AutoInc;
      NextToken();
    }
    return;
  } else if (word == "LARGEINT") {
    set(dt::LargeInt, 0);
  } else if (word == "AUTOINC") {
    set(dt::Integer, st::AutoInc);
  } else if (word == "DECIMAL" || word == "NUMERIC" || word == "FLOAT") {
    // Precision and scale are optional. For DECIMAL(10,2) inside a CAST, Args become [x, 10, 2]
    // and Scale is 2. A scale of 9 is clamped to 4, a single argument leaves Scale as it was, and
    // FLOAT never sets a scale.
    const bool is_float = word == "FLOAT";
    set(is_float ? dt::Float : dt::Bcd, 0);
    NextToken();
    if (!IsCharacter('(')) return;
    NextToken();
    pad_args();
    adopt_arg();
    if (IsCharacter(',')) {
      NextToken();
      adopt_arg();
      if (!IsCharacter(')')) {
        if (is_float) FailAt("Right parentheses expected after FLOAT data type arguments, instead found '");
        Fail("Right parentheses expected after " + word + " data type arguments, instead found " + "'" + TokenText() +
             "'" + " in " + ContextName);
      }
    } else if (!IsCharacter(')')) {
      if (is_float) FailAt("Comma expected after first FLOAT argument, instead found '");
      Fail("Comma expected after first " + word + " argument, instead found " + "'" + TokenText() + "'" + " in " +
           ContextName);
    }
    if (!is_float && node.Args.size() >= 3 && node.Args[2] != nullptr) {
      node.Scale = static_cast<std::uint8_t>(std::clamp<std::int64_t>(node.Args[2]->IntegerValue(), 0, 4));
    }
    NextToken();
    return;
  } else if (word == "MONEY") {
    set(dt::Float, st::Money);
  } else if (word == "CHARACTER" || word == "CHAR" || word == "VARCHAR" || word == "BYTES" || word == "VARBYTES" ||
             word == "BINARY" || word == "VARBINARY") {
    // CHAR and CHARACTER give String with FixedChar, VARCHAR gives plain String, and the byte
    // words give Bytes. A length in parentheses is required.
    const bool text = word == "CHARACTER" || word == "CHAR" || word == "VARCHAR";
    set(text ? dt::String : dt::Bytes, text && word != "VARCHAR" ? st::FixedChar : 0);
    NextToken();
    if (!IsCharacter('(')) {
      Fail("Left parentheses expected after " + word + " data type, instead found " + "'" + TokenText() + "'" +
           " in " + ContextName);
    }
    NextToken();
    pad_args();
    adopt_arg();
    if (!IsCharacter(')')) {
      Fail("Right parentheses expected after " + word + " data type arguments, instead found " + "'" + TokenText() +
           "'" + " in " + ContextName);
    }
    // The length just adopted is the last argument. A NULL length counts as 0, the length is
    // clamped to 0..65535, and text types add 1, so CHAR(10) gets Size 11 and VARBINARY(10) gets
    // Size 10.
    const TExpToken* length = node.Args.back();
    const std::int64_t n = length != nullptr && !length->IsNull ? length->IntegerValue() : 0;
    node.Size = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, 65535)) + (text ? 1 : 0);
    NextToken();
    return;
  } else if (word == "GUID") {
    set(dt::String, st::Guid);
    // Size 39 matches the size given to CURRENT_GUID constants.
    node.Size = 39;
  } else if (word == "DATE") {
    set(dt::Date, 0);
  } else if (word == "TIME") {
    set(dt::Time, 0);
  } else if (word == "TIMESTAMP") {
    set(dt::Timestamp, 0);
  } else if (word == "BOOLEAN" || word == "BOOL" || word == "BIT") {
    set(dt::Boolean, 0);
  } else if (word == "BLOB" || word == "LONGVARBINARY") {
    set(dt::Blob, 0);
  } else if (word == "LONGVARCHAR" || word == "MEMO") {
    set(dt::Blob, st::Memo);
  } else if (word == "GRAPHIC") {
    set(dt::Blob, st::Graphic);
  } else {
    if (optional) return;
    FailAt("SQL data type keyword expected, instead found '");
  }
  // The simple type words are consumed here; the branches with arguments consumed their own tokens
  // and returned.
  NextToken();
}

}  // namespace koralt::sql
