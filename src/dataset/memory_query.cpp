/*
 * Runs a small SQL SELECT over tables held in memory and walks the result as a dataset. Tokenize
 * splits the text. Parser checks the one accepted statement form, turns WHERE into nested
 * predicate closures and records the ORDER BY field. Execute then filters a copy of the table's
 * rows and stably sorts it. InternalOpen keeps those rows with one field object per column, and
 * each field reads the current record through CurrentValue, so fields follow navigation. rec_no_,
 * eof_ and bof_ hold the position that First, Last, Next, Prior, SetRecNo and Locate move, each
 * calling DoAfterScroll after a move.
 */
#include "dataset/memory_query.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>

#include "sql/like_matcher.h"
#include "storage/errors.h"

namespace koralt {
namespace {

// Lowers one byte at a time through std::tolower. The cast to unsigned char keeps high cp1256
// bytes from becoming negative arguments.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void SqlError(const std::string& text) {
  RaiseError(KORALT_SQLPARSE, ErrorArgs{.MessageText = text});
}

// Skips leading spaces only, and the whole rest must be a number. "12" and " 12" give 12 and "-3"
// gives -3, while "12 ", "1.5" and "" give nullopt. A value outside long long also gives nullopt.
std::optional<long long> AsInteger(std::string_view text) {
  long long value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && *begin == ' ') ++begin;
  if (begin == end) return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

enum class TokenKind { End, Name, String, Number, Param, Symbol };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text{};
};

// A quote inside a string is written twice: 'it''s' yields it's, and a string left open raises.
// ':' plus name characters gives a Param token without the colon; a lone ':' gives an empty name.
// Numbers are digit runs only, so "-3" is Symbol "-" then Number "3", and "2abc" is Number "2"
// then Name "abc". The trailing End token lets Peek always return something.
std::vector<Token> Tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '\'') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < sql.size()) {
        if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            value += '\'';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += sql[i++];
      }
      if (!closed) SqlError("Unterminated string constant '" + value + "'");
      tokens.push_back({TokenKind::String, value});
    } else if (c == ':') {
      std::size_t end = i + 1;
      while (end < sql.size() &&
             (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) {
        ++end;
      }
      tokens.push_back({TokenKind::Param, std::string(sql.substr(i + 1, end - i - 1))});
      i = end;
    } else if (std::isdigit(c)) {
      std::size_t end = i;
      while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
      tokens.push_back({TokenKind::Number, std::string(sql.substr(i, end - i))});
      i = end;
    } else if (std::isalpha(c) || c == '_') {
      std::size_t end = i;
      while (end < sql.size() &&
             (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) {
        ++end;
      }
      tokens.push_back({TokenKind::Name, std::string(sql.substr(i, end - i))});
      i = end;
    } else {
      tokens.push_back({TokenKind::Symbol, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  tokens.push_back({});
  return tokens;
}

using Row = std::vector<std::string>;
using Predicate = std::function<bool(const Row&)>;

// Recursive descent over the statement forms the in-memory query accepts.
class Parser {
public:
  Parser(std::string_view sql, const TKORALTParams& params)
      : tokens_(Tokenize(sql)), params_(params) {}

  // Keywords compare in lower case. A missing table raises a table error, not a parse error. One
  // trailing ';' is allowed, and any other token after the statement raises.
  void ParseSelect(const TMemoryDatabase& database) {
    ExpectWord("select");
    if (!IsSymbol("*")) SqlError("Expected * but found '" + Peek().text + "' in SELECT clause");
    ++pos_;
    ExpectWord("from");
    if (Peek().kind != TokenKind::Name) SqlError("Table name expected in FROM clause");
    table_name_ = Take().text;
    table_ = database.FindTable(table_name_);
    if (table_ == nullptr) RaiseTableError(KORALT_OSENOENT, table_name_);
    if (IsWord("where")) {
      ++pos_;
      where_ = ParseOr();
    }
    if (IsWord("order")) {
      ++pos_;
      ExpectWord("by");
      // At the end of the text, Take returns the End token with empty text, which then raises as
      // an invalid column name ''.
      order_field_ = FieldIndex(Take().text, "ORDER BY clause");
      if (IsWord("desc")) {
        descending_ = true;
        ++pos_;
      } else if (IsWord("asc")) {
        ++pos_;
      }
    }
    if (IsSymbol(";")) ++pos_;
    if (Peek().kind != TokenKind::End) SqlError("Unexpected '" + Peek().text + "'");
  }

  // Without WHERE every row is kept. Sorting compares as integers only when both values parse: "9"
  // comes before "10", but "10a" against "9" compares bytes, so "10a" comes first. The stable sort
  // keeps table order among equal keys in both directions.
  std::vector<Row> Execute() const {
    std::vector<Row> rows;
    for (const Row& row : table_->Rows) {
      if (!where_ || where_(row)) rows.push_back(row);
    }
    if (order_field_) {
      const std::size_t f = *order_field_;
      std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        const auto ia = AsInteger(a[f]);
        const auto ib = AsInteger(b[f]);
        const bool less = (ia && ib) ? *ia < *ib : a[f] < b[f];
        const bool greater = (ia && ib) ? *ib < *ia : b[f] < a[f];
        return descending_ ? greater : less;
      });
    }
    return rows;
  }

  const TMemoryTable& Table() const { return *table_; }

private:
  const Token& Peek() const { return tokens_[pos_]; }
  // Take never moves past the final End token, so repeated calls at the end keep returning End.
  const Token& Take() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool IsWord(std::string_view word) const {
    return Peek().kind == TokenKind::Name && Lower(Peek().text) == word;
  }
  bool IsSymbol(std::string_view symbol) const {
    return Peek().kind == TokenKind::Symbol && Peek().text == symbol;
  }
  void ExpectWord(std::string_view word) {
    if (!IsWord(word)) {
      SqlError("Expected " + Lower(word) + " but found '" + Peek().text + "'");
    }
    ++pos_;
  }

  // Matches names without regard to case and returns the first match. No match raises, and
  // SqlError never returns.
  std::size_t FieldIndex(const std::string& name, const std::string& context) const {
    const auto& names = table_->FieldNames;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (Lower(names[i]) == Lower(name)) return i;
    }
    SqlError("Invalid column name '" + name + "' in " + context);
  }

  // OR binds looser than AND, because each OR operand is a whole AND chain. For example, "a = 1 or
  // b = 2 and c = 3" tests a = 1 || (b = 2 && c = 3). The closures hold copies of their operands.
  Predicate ParseOr() {
    Predicate left = ParseAnd();
    while (IsWord("or")) {
      ++pos_;
      Predicate right = ParseAnd();
      left = [left, right](const Row& row) { return left(row) || right(row); };
    }
    return left;
  }

  Predicate ParseAnd() {
    Predicate left = ParsePrimary();
    while (IsWord("and")) {
      ++pos_;
      Predicate right = ParsePrimary();
      left = [left, right](const Row& row) { return left(row) && right(row); };
    }
    return left;
  }

  Predicate ParsePrimary() {
    if (IsSymbol("(")) {
      ++pos_;
      Predicate inner = ParseOr();
      if (!IsSymbol(")")) SqlError("Expected ) but found '" + Peek().text + "' in WHERE clause");
      ++pos_;
      return inner;
    }
    if (Peek().kind != TokenKind::Name) {
      SqlError("Column name expected but found '" + Peek().text + "' in WHERE clause");
    }
    const std::size_t field = FieldIndex(Take().text, "WHERE clause");
    const bool like = IsWord("like");
    if (!like && !IsSymbol("=")) {
      SqlError("Expected LIKE or = but found '" + Peek().text + "' in WHERE clause");
    }
    // Skips past whichever operator was found, LIKE or "=".
    ++pos_;
    const Token value = Take();
    std::optional<std::string> operand;  // nullopt is NULL
    switch (value.kind) {
      case TokenKind::String:
      case TokenKind::Number:
        operand = value.text;
        break;
      case TokenKind::Param: {
        // The parameter is looked up by the Param token's name. A parameter set to null leaves
        // operand empty, which stands for NULL.
        const TKORALTParam* param = const_cast<TKORALTParams&>(params_).FindParam(value.text);
        if (param == nullptr) SqlError("Parameter '" + value.text + "' not found in WHERE clause");
        if (!param->IsNull()) operand = param->AsString();
        break;
      }
      default:
        SqlError("Value expected but found '" + value.text + "' in WHERE clause");
    }
    std::optional<char> escape;
    if (like && IsWord("escape")) {
      ++pos_;
      const Token escape_text = Take();
      // ESCAPE '' is accepted and means no escape character; a string of two or more characters is
      // rejected.
      if (escape_text.kind != TokenKind::String || escape_text.text.size() > 1) {
        SqlError("ESCAPE clause of LIKE operator must be a character constant, instead found '" +
                 escape_text.text + "' in WHERE clause");
      }
      if (!escape_text.text.empty()) escape = escape_text.text[0];
    }
    // A NULL operand makes the test false for every row. The ESCAPE clause has already been
    // consumed, so the rest of the statement still parses.
    if (!operand) return [](const Row&) { return false; };
    if (like) {
      return [field, pattern = *operand, escape](const Row& row) {
        return sql::LikeMatch(row[field], pattern, escape);
      };
    }
    // "=" compares as integers when both sides parse, so a stored "007" equals 7. Otherwise it
    // needs an exact, case-sensitive byte match.
    return [field, text = *operand](const Row& row) {
      const auto a = AsInteger(row[field]);
      const auto b = AsInteger(text);
      return (a && b) ? *a == *b : row[field] == text;
    };
  }

  std::vector<Token> tokens_;
  const TKORALTParams& params_;
  std::size_t pos_ = 0;
  std::string table_name_;
  const TMemoryTable* table_ = nullptr;
  Predicate where_;
  std::optional<std::size_t> order_field_;
  bool descending_ = false;
};

}  // namespace

// Keys are lower-cased, so adding "Poems" after "poems" replaces the earlier table.
void TMemoryDatabase::AddTable(const std::string& name, TMemoryTable table) {
  tables_[Lower(name)] = std::move(table);
}

const TMemoryTable* TMemoryDatabase::FindTable(std::string_view name) const {
  auto it = tables_.find(Lower(name));
  return it == tables_.end() ? nullptr : &it->second;
}

// Holds only its owner and column index, so AsString always reads the owner's current record.
class TKORALTMemoryQuery::TMemoryField : public TKORALTViewerField {
public:
  TMemoryField(const TKORALTMemoryQuery& owner, std::string name, std::size_t index)
      : owner_(owner), name_(std::move(name)), index_(index) {}
  const std::string& FieldName() const override { return name_; }
  std::string AsString() const override { return owner_.CurrentValue(index_); }

private:
  const TKORALTMemoryQuery& owner_;
  std::string name_;
  std::size_t index_;
};

TKORALTMemoryQuery::TKORALTMemoryQuery(std::shared_ptr<const TMemoryDatabase> database)
    : database_(std::move(database)) {}

TKORALTMemoryQuery::~TKORALTMemoryQuery() = default;

// Parsing and filtering finish before rows_ and fields_ are replaced, so a statement that raises
// leaves them as they were.
void TKORALTMemoryQuery::InternalOpen() {
  Parser parser(SQL().Text(), Params());
  parser.ParseSelect(*database_);
  rows_ = parser.Execute();
  fields_.clear();
  const auto& names = parser.Table().FieldNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fields_.push_back(std::make_unique<TMemoryField>(*this, names[i], i));
  }
  // A query just opened stands on its first record with nothing before it,
  // as it does after First: Prior has nowhere to go.
  rec_no_ = rows_.empty() ? 0 : 1;
  eof_ = rows_.empty();
  bof_ = true;
}

void TKORALTMemoryQuery::InternalClose() {
  rows_.clear();
  fields_.clear();
  rec_no_ = 0;
  eof_ = true;
  bof_ = true;
}

// First and Last stand at their end of the result: a Prior right after First
// (or a Next right after Last) then does nothing and runs no AfterScroll, so
// a page scrolled by the user stays where it is.
void TKORALTMemoryQuery::First() {
  if (!Active()) return;
  rec_no_ = rows_.empty() ? 0 : 1;
  eof_ = rows_.empty();
  bof_ = true;
  DoAfterScroll();
}

// Stands past the last row: rec_no_ is the row count and eof_ is set. bof_ is set only when there
// are no rows.
void TKORALTMemoryQuery::Last() {
  if (!Active()) return;
  rec_no_ = RecordCount();
  eof_ = true;
  bof_ = rows_.empty();
  DoAfterScroll();
}

// Moving on from the last row sets eof_ without changing rec_no_. For example, with 3 rows at 3,
// Next sets eof_ and rec_no_ stays 3.
void TKORALTMemoryQuery::Next() {
  if (!Active() || eof_) return;
  if (rec_no_ >= RecordCount()) {
    eof_ = true;
  } else {
    ++rec_no_;
  }
  bof_ = false;
  DoAfterScroll();
}

// The mirror of Next: from row 1 it sets bof_ and stays on row 1.
void TKORALTMemoryQuery::Prior() {
  if (!Active() || bof_) return;
  if (rec_no_ <= 1) {
    bof_ = true;
  } else {
    --rec_no_;
  }
  eof_ = false;
  DoAfterScroll();
}

std::int32_t TKORALTMemoryQuery::RecNo() const { return Active() ? rec_no_ : 0; }

// Out-of-range values clamp: 0 gives 1, and 10 with 4 rows gives 4. Asking for the current number
// does nothing and fires no AfterScroll.
void TKORALTMemoryQuery::SetRecNo(std::int32_t value) {
  if (!Active() || rows_.empty() || value == rec_no_) return;
  rec_no_ = std::clamp(value, 1, RecordCount());
  eof_ = false;
  bof_ = false;
  DoAfterScroll();
}

std::int32_t TKORALTMemoryQuery::RecordCount() const {
  return Active() ? static_cast<std::int32_t>(rows_.size()) : 0;
}

bool TKORALTMemoryQuery::IsEmpty() const { return !Active() || rows_.empty(); }

bool TKORALTMemoryQuery::Eof() const { return !Active() || eof_; }

// Field names compare without regard to case; an unknown name throws.
const TKORALTViewerField& TKORALTMemoryQuery::FieldByName(std::string_view name) const {
  for (const auto& field : fields_) {
    if (Lower(field->FieldName()) == Lower(name)) return *field;
  }
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

// An unknown field throws through FieldByName. CaseInsensitive lowers both sides. PartialKey
// compares only the first wanted.size() bytes, so "ab" finds "abc". The first matching row in
// result order becomes current, and with no match the position stays and no AfterScroll runs.
bool TKORALTMemoryQuery::Locate(std::string_view field_name, std::string_view value,
                                TLocateOptions options) {
  const auto& field = static_cast<const TMemoryField&>(FieldByName(field_name));
  std::size_t index = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].get() == &field) index = i;
  }
  const std::string wanted = options.CaseInsensitive ? Lower(value) : std::string(value);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::string have = options.CaseInsensitive ? Lower(rows_[r][index]) : rows_[r][index];
    if (options.PartialKey) have = have.substr(0, wanted.size());
    if (have == wanted) {
      rec_no_ = static_cast<std::int32_t>(r + 1);
      eof_ = false;
      bof_ = false;
      DoAfterScroll();
      return true;
    }
  }
  return false;
}

// With no current record, or an index past the row's width, the value is empty.
std::string TKORALTMemoryQuery::CurrentValue(std::size_t index) const {
  if (!Active() || rec_no_ < 1 || rec_no_ > RecordCount()) return {};
  const auto& row = rows_[static_cast<std::size_t>(rec_no_ - 1)];
  return index < row.size() ? row[index] : std::string();
}

}  // namespace koralt
