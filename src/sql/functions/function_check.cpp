// Argument rules and result types of the built-in and custom functions.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/charcase.h"
#include "sql/functions/functions.h"
#include "sql/functions/value_convert.h"
#include "storage/data_engine.h"
#include "storage/records/field_types.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {
namespace {

// Suffix shared by the string-argument messages; the host's context is appended after it.
constexpr const char* kStringOrMemo = " must be a string or memo expression in ";
// Upper bound for CAST length arguments; the failure message spells out the same number.
constexpr std::int32_t kMaxCastLength = 512;



// Used only in the CAST mismatch message to say what kind of node could not be converted.
const char* KindWord(const TExpToken& n) {
  switch (n.Kind) {
    case NodeKind::Column:
      return "column";
    case NodeKind::Constant:
      return "constant";
    case NodeKind::Function:
      return "function";
    default:
      return "expression";
  }
}

// A constant holding a whole number (for size and scale arguments).
std::optional<std::int64_t> ConstantWhole(const TExpToken& n) {
  // Only non-NULL integer constants qualify, so a column or computed count yields nullopt and the
  // caller keeps its default size.
  if (n.Kind != NodeKind::Constant || n.IsNull || !IsIntegerType(n.DataType)) return std::nullopt;
  return n.IntegerValue();
}

// One instance checks one function node: it validates the arguments, raising through the host on
// the first bad one, and then writes the result type, subtype, size and scale back into the node.
class TRules {
public:
  TRules(TExpToken& node, TFunctionCheckHost& host)
      : n_(node), host_(host), name_(platform::ToUpper1256(node.Text)) {}

  void Run();

private:
  TExpToken* Arg(std::size_t i) const { return i < n_.Args.size() ? n_.Args[i] : nullptr; }

  // Missing and null argument slots are skipped, so optional arguments can be absent.
  void CheckArg(std::size_t i) {
    if (i < n_.Args.size() && n_.Args[i] != nullptr) host_.CheckArgument(n_.Args[i], n_);
  }
  void CheckAll() {
    for (std::size_t i = 0; i < n_.Args.size(); ++i) CheckArg(i);
  }

  [[noreturn]] void Fail(const std::string& text) const {
    host_.Fail(text + host_.Context());
    // Reached only if the host's Fail returns.
    std::abort();  // the host raises; this only tells the compiler so
  }

  // An untyped NULL passes every type requirement, but only when the host allows untyped NULLs.
  bool Untyped(const TExpToken& a) const { return host_.AllowUntypedNull() && a.DataType == dt::Unknown; }

  // Each RequireX checks argument i when present and raises `message`
  // followed by the context when it is of the wrong kind.
  void RequireString(std::size_t i, const std::string& message) const {
    const TExpToken* a = Arg(i);
    if (a != nullptr && !Untyped(*a) && !IsStringFamily(a->DataType, a->SubType)) Fail(message);
  }
  void RequireInteger(std::size_t i, const std::string& message) const {
    const TExpToken* a = Arg(i);
    if (a != nullptr && !Untyped(*a) && !IsIntegerType(a->DataType)) Fail(message);
  }
  void RequireNumeric(std::size_t i, const std::string& message) const {
    const TExpToken* a = Arg(i);
    if (a != nullptr && !Untyped(*a) && !IsNumericType(a->DataType)) Fail(message);
  }

  void SetType(std::uint8_t type, std::uint8_t subtype = 0, std::int32_t size = -1, std::uint8_t scale = 0) {
    n_.DataType = type;
    n_.SubType = subtype;
    // A negative size means the fixed size of the type.
    n_.Size = size >= 0 ? size : FixedSizeOf(type);
    n_.Scale = scale;
  }
  void TakeType(const TExpToken* from) {
    // A missing argument gives an untyped result of size 0.
    if (from == nullptr) return SetType(dt::Unknown, 0, 0);
    SetType(from->DataType, from->SubType, from->Size, from->Scale);
  }
  // A string result shaped like argument i: memo stays memo.
  void StringLike(std::size_t i) {
    const TExpToken* a = Arg(i);
    const bool memo = a != nullptr && a->DataType == dt::Blob && a->SubType == st::Memo;
    // A size below 1 is raised to 1, as is a missing argument's size.
    const std::int32_t size = a != nullptr ? std::max<std::int32_t>(a->Size, 1) : 1;
    SetType(memo ? dt::Blob : dt::String, memo ? st::Memo : 0, size);
  }

  void Text();
  void Cast();
  void Extract();
  void Conditional();
  void Numeric();
  void Aggregate();
  void TextSearch();
  void LastAutoInc();
  void Custom();

  TExpToken& n_;
  TFunctionCheckHost& host_;
  const std::string name_;
};

void TRules::Run() {
  const std::uint8_t code = n_.Operator;
  // Dispatch depends on the order of the op codes, since whole ranges such as Sum to Avg and
  // ExtractYear to ExtractMSecond are tested at once; any code not listed falls through to
  // Numeric.
  if (code >= op::Sum && code <= op::Avg) return Aggregate();
  if (code == op::Cast) return Cast();
  if (code >= op::ExtractYear && code <= op::ExtractMSecond) return Extract();
  if (code == op::If || code == op::IfNull || code == op::Coalesce) return Conditional();
  if (code == op::TextSearch || code == op::TextOccurs) return TextSearch();
  if (code == op::LastAutoInc || code == op::IdentCurrent) return LastAutoInc();
  if (code == op::Custom) return Custom();
  if ((code >= op::Upper && code <= op::Lower) || (code >= op::Substring && code <= op::Concat)) return Text();
  return Numeric();
}

void TRules::Text() {
  CheckAll();
  const std::uint8_t code = n_.Operator;
  switch (code) {
    case op::Upper:
    case op::Lower:
      RequireString(0, name_ + " function must contain a string or memo expression in ");
      return StringLike(0);
    case op::Substring:
      RequireString(0, std::string("Expression argument of SUBSTRING function") + kStringOrMemo);
      RequireInteger(1, "FROM argument of SUBSTRING function must be an integer expression in ");
      RequireInteger(2, "FOR argument of SUBSTRING function must be an integer expression in ");
      return StringLike(0);
    case op::Replace:
      RequireString(0, std::string("Search argument of REPLACE function") + kStringOrMemo);
      RequireString(1, std::string("WITH argument of REPLACE function") + kStringOrMemo);
      RequireString(2, std::string("IN argument of REPLACE function") + kStringOrMemo);
      return StringLike(2);
    case op::Pos:
      RequireString(0, std::string("Search argument of POS function") + kStringOrMemo);
      RequireString(1, std::string("IN argument of POS function") + kStringOrMemo);
      return SetType(dt::Integer);
    case op::Occurs:
      RequireString(0, std::string("Search argument of OCCURS function") + kStringOrMemo);
      RequireString(1, std::string("IN argument of OCCURSs function") + kStringOrMemo);
      return SetType(dt::Integer);
    case op::LTrim:
    case op::RTrim:
    case op::AllTrim:
      RequireString(0, std::string("Trim character argument of TRIM function") + kStringOrMemo);
      RequireString(1, std::string("FROM argument of TRIM function") + kStringOrMemo);
      return StringLike(1);
    case op::Length:
      RequireString(0, "LENGTH function must contain a string or memo expression in ");
      return SetType(dt::Integer);
    case op::Left:
    case op::Right:
    case op::Repeat: {
      const std::string word = code == op::Left ? "LEFT" : code == op::Right ? "RIGHT" : "REPEAT";
      RequireString(0, "First argument of " + word + " function must contain a string or memo expression in ");
      RequireInteger(1, "FOR argument of " + word + " function must be an " + "integer expression in ");
      StringLike(0);
      if (code == op::Repeat && Arg(1) != nullptr) {
        // With a constant count the size is known: n copies of the text.
        if (auto times = ConstantWhole(*Arg(1))) {
          // A negative constant count counts as zero copies, which gives size 1.
          const std::int64_t n = std::max<std::int64_t>(0, static_cast<std::int32_t>(*times));
          // Sizes include one terminator. Example: a size-6 text repeated 3 times gives 3 * 5 + 1
          // = 16, capped at kMaxFunctionText + 1.
          const std::int64_t size = n * (static_cast<std::int64_t>(n_.Size) - 1) + 1;
          n_.Size = static_cast<std::int32_t>(std::min<std::int64_t>(size, kMaxFunctionText + 1));
        }
      }
      return;
    }
    case op::Concat: {
      RequireString(0, "First argument of CONCAT function must contain a string or memo expression in ");
      RequireString(1, "Second argument of CONCAT function must contain a string or memo expression in ");
      const TExpToken* a = Arg(0);
      const TExpToken* b = Arg(1);
      // If either side is a memo the result is a memo.
      const bool memo = (a != nullptr && a->SubType == st::Memo) || (b != nullptr && b->SubType == st::Memo);
      // Both sizes count a terminator and only one is kept: sizes 6 and 4 give 9. The sum is taken
      // in 64 bits and clamped to 1 through INT32_MAX.
      const std::int64_t size = std::int64_t{a != nullptr ? a->Size : 0} + (b != nullptr ? b->Size : 0) - 1;
      return SetType(memo ? dt::Blob : dt::String, memo ? st::Memo : 0,
                     static_cast<std::int32_t>(std::clamp<std::int64_t>(size, 1, INT32_MAX)));
    }
    default:
      return;
  }
}

// CAST keeps the converted expression as argument 0 and the type's size
// arguments as 1 and 2; the parser has put the target type in the node.
void TRules::Cast() {
  CheckAll();
  const TExpToken* e = Arg(0);
  const std::uint8_t type = n_.DataType, subtype = n_.SubType;
  // CastAllowed decides the conversion; an untyped NULL passes when the host allows untyped NULLs.
  if (e != nullptr && !CastAllowed(e->DataType, e->SubType, type, subtype) &&
      !(host_.AllowUntypedNull() && e->DataType == dt::Unknown)) {
    Fail(std::string("Type mismatch between ") + KindWord(*e) + " " + "'" + e->Text + "'" + " and AS argument in ");
  }
  const TExpToken* first = Arg(1);
  const TExpToken* second = Arg(2);
  auto length_of = [&](const TExpToken& a) -> std::int32_t {
    if (!IsIntegerType(a.DataType)) Fail("Length argument must be an integer in ");
    const auto value = ConstantWhole(a);
    // The length must be a constant from 1 to 512; a length computed at run time fails here.
    if (!value || *value < 1 || *value > kMaxCastLength) {
      Fail("Length argument must be an integer greater than 0 and less than or equal to " + std::string("512") +
           " in ");
    }
    return static_cast<std::int32_t>(*value);
  };
  switch (type) {
    case dt::String:
      if (subtype == st::Guid) {
        n_.Size = 39;
      } else if (first != nullptr) {
        // String sizes include the terminator, so CAST(x AS CHAR(20)) gets size 21.
        n_.Size = length_of(*first) + 1;
      } else {
        // Without a length the size comes from the expression, or defaults to 10 when the
        // expression has no positive size.
        n_.Size = e != nullptr && e->Size > 0 ? e->Size : 10;
      }
      break;
    case dt::Bytes:
    case dt::VarBytes:
      if (first != nullptr) {
        // Byte sizes have no terminator, so the length is used as it is.
        n_.Size = length_of(*first);
      } else {
        n_.Size = e != nullptr && e->Size > 0 ? e->Size : 10;
      }
      break;
    case dt::Bcd:
      n_.Size = FixedSizeOf(dt::Bcd);
      n_.Scale = 0;
      // The scale is read only when both size arguments are present; otherwise it stays 0.
      if (first != nullptr && second != nullptr) {
        if (!IsIntegerType(second->DataType)) Fail("Scale argument must be an integer in ");
        const auto scale = ConstantWhole(*second);
        if (!scale || *scale < 0 || *scale > 4) {
          Fail("Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD "
               "data type ");
        }
        n_.Scale = static_cast<std::uint8_t>(*scale);
      }
      break;
    case dt::Blob:
      // A BLOB cast keeps the expression's size, or 0 with no expression.
      n_.Size = e != nullptr ? e->Size : 0;
      break;
    default:
      n_.Size = FixedSizeOf(type);
      n_.Scale = 0;
      break;
  }
}

// EXTRACT takes a temporal value, or a string constant that reads as a
// date, else a time, else a timestamp.
void TRules::Extract() {
  CheckAll();
  SetType(dt::Integer);
  TExpToken* e = Arg(0);
  // Temporal values and untyped NULLs pass as they are; only a string constant is converted.
  if (e == nullptr || Untyped(*e) || IsTemporalType(e->DataType)) return;
  const char* message = "FROM argument of EXTRACT function must be a date, time, or timestamp expression in ";
  if (e->Kind != NodeKind::Constant || e->DataType != dt::String) Fail(message);
  // A NULL string constant becomes a NULL date so the extraction has a temporal argument.
  if (e->IsNull) {
    e->DataType = dt::Date;
    e->Size = FixedSizeOf(dt::Date);
    return;
  }
  // The constant is rewritten in place, trying date, then time, then timestamp; the first format
  // that parses wins.
  const std::string text(e->StringValue());
  if (auto day = ParseDate(text)) {
    e->SetDate(*day);
  } else if (auto ms = ParseTime(text)) {
    e->SetTime(*ms);
  } else if (auto stamp = ParseTimestamp(text)) {
    e->SetTimestamp(*stamp);
  } else {
    Fail(message);
  }
}

// IF, IFNULL and COALESCE: the result arguments must not all be NULL
// literals and must be comparable one with the next; the result takes the
// type of the first that is not an untyped NULL.
void TRules::Conditional() {
  CheckAll();
  const std::uint8_t code = n_.Operator;
  if (code == op::If) {
    const TExpToken* c = Arg(0);
    if (c != nullptr && !Untyped(*c) && c->DataType != dt::Boolean) {
      Fail("First argument of IF function must be a boolean expression in ");
    }
  }
  std::vector<const TExpToken*> results;
  // IF and IFNULL skip their first argument, the condition or tested value, while COALESCE treats
  // every argument as a result.
  for (std::size_t i = code == op::Coalesce ? 0 : 1; i < n_.Args.size(); ++i) {
    if (n_.Args[i] != nullptr) results.push_back(n_.Args[i]);
  }
  const TExpToken* first = nullptr;
  const TExpToken* previous = nullptr;
  bool any_memo = false;
  std::int32_t largest = 0;
  for (const TExpToken* r : results) {
    if (r->DataType == dt::Unknown) continue;
    // Each typed result is compared only with the previous typed one, and untyped NULLs are
    // skipped.
    if (previous != nullptr && !TypesComparable(previous->DataType, previous->SubType, r->DataType, r->SubType)) {
      host_.Fail("Type mismatch between " + name_ + " expression arguments in " + host_.Context());
    }
    if (first == nullptr) first = r;
    previous = r;
    any_memo = any_memo || (r->DataType == dt::Blob && r->SubType == st::Memo);
    largest = std::max(largest, r->Size);
  }
  // Raises when every result is an untyped NULL or absent, since there is no type to take; the
  // code after this relies on the host raising.
  if (first == nullptr) {
    host_.Fail("At least one of the " + name_ + " expression " + "arguments in " + host_.Context() +
               " must be a non-NULL value");
  }
  TakeType(first);
  // String results take the largest argument size, so IF(c, 'ab', 'abcd') with sizes 3 and 5 gets
  // size 5. Memo results keep the first argument's size.
  if (IsStringFamily(first->DataType, first->SubType) && !any_memo) n_.Size = largest;
}

void TRules::Numeric() {
  CheckAll();
  const std::uint8_t code = n_.Operator;
  switch (code) {
    case op::Abs:
      RequireNumeric(0, "ABS function must contain a numeric expression in ");
      return TakeType(Arg(0));
    case op::Round:
      RequireNumeric(0, "Source argument of ROUND function must be a numeric expression in ");
      RequireInteger(1, "Decimal places argument of ROUND function must be an integer expression in ");
      return TakeType(Arg(0));
    case op::Truncate:
      RequireNumeric(0, "First argument of TRUNCATE function must be a numeric expression in ");
      RequireInteger(1, "Decimal places argument of TRUNCATE function must be an integer expression in ");
      return TakeType(Arg(0));
    case op::Mod: {
      RequireInteger(0, "First MOD function argument must contain an integer expression in ");
      RequireInteger(1, "Second MOD function argument must contain an integer expression in ");
      // The result is LargeInt if either argument is LargeInt, and Integer otherwise.
      const bool large = (Arg(0) != nullptr && Arg(0)->DataType == dt::LargeInt) ||
                         (Arg(1) != nullptr && Arg(1)->DataType == dt::LargeInt);
      return SetType(large ? dt::LargeInt : dt::Integer);
    }
    case op::Atan2:
      RequireNumeric(0, "First argument of ATAN2 function must be a numeric expression in ");
      RequireNumeric(1, "Second argument of ATAN2 function must contain a numeric expression in ");
      return SetType(dt::Float);
    case op::Power:
      RequireNumeric(0, "First argument of POWER function must be a numeric expression in ");
      RequireNumeric(1, "Second argument of POWER function must contain a numeric expression in ");
      return SetType(dt::Float);
    case op::Ceiling:
    case op::Floor:
      RequireNumeric(0, name_ + " function must contain a numeric expression in ");
      // CEILING and FLOOR always return LargeInt, even for integer input.
      return SetType(dt::LargeInt);
    case op::Pi:
      return SetType(dt::Float);
    case op::Rand:
      RequireInteger(0, "Seed argument of RAND function must be an integer expression in ");
      return SetType(dt::Float);
    case op::Sign:
      RequireNumeric(0, "SIGN function must contain a numeric expression in ");
      return SetType(dt::Integer);
    default:
      // Depends on YearsFromMSecs through MSecsFromMSecs being a contiguous block of codes.
      if (code >= op::YearsFromMSecs && code <= op::MSecsFromMSecs) {
        RequireNumeric(0, name_ + " function must contain a numeric expression in ");
        return SetType(dt::Integer);
      }
      // ACOS ... TAN.
      RequireNumeric(0, name_ + " function must contain a numeric expression in ");
      return SetType(dt::Float);
  }
}

void TRules::Aggregate() {
  CheckAll();
  const std::uint8_t code = n_.Operator;
  const TExpToken* a = Arg(0);
  // COUNT is Integer whatever its argument; other aggregates over a missing or untyped argument
  // take that argument's type.
  if (code == op::Count) return SetType(dt::Integer);
  if (a == nullptr || Untyped(*a)) return TakeType(a);
  const std::uint8_t t = a->DataType;
  const std::string prefix = name_ + " aggregate function ";
  switch (code) {
    case op::Sum:
    case op::RunSum:
      if (!IsNumericType(t)) Fail(prefix + "must contain a numeric expression in ");
      // Sums widen: SmallInt and Word to Integer, Integer to LargeInt, and other types keep their
      // own type at its fixed size.
      if (t == dt::SmallInt || t == dt::Word) return SetType(dt::Integer);
      if (t == dt::Integer) return SetType(dt::LargeInt);
      // The AutoInc subtype is dropped, so a sum is not marked as an auto-increment value.
      return SetType(t, a->SubType == st::AutoInc ? 0 : a->SubType, FixedSizeOf(t), a->Scale);
    case op::Avg:
      if (!IsNumericType(t) && !IsTemporalType(t)) {
        Fail(prefix + "must contain a numeric, date, time, or timestamp expression in ");
      }
      // The average of an integer type is Float; other numeric and temporal types keep their type.
      if (IsIntegerType(t)) return SetType(dt::Float);
      return SetType(t, a->SubType, FixedSizeOf(t), a->Scale);
    default:  // MIN, MAX
      if (!IsNumericType(t) && !IsTemporalType(t) && t != dt::String) {
        Fail(prefix + "must contain a string, numeric, date, time, or timestamp expression in ");
      }
      // MIN and MAX keep the argument's size, so a string result is as wide as its column.
      return SetType(t, a->SubType == st::AutoInc ? 0 : a->SubType, a->Size, a->Scale);
  }
}

void TRules::TextSearch() {
  CheckAll();
  const bool search = n_.Operator == op::TextSearch;
  const std::string word = search ? "TEXTSEARCH" : "TEXTOCCURS";
  RequireString(0, "Search argument of " + word + " function must be a string or memo in ");
  const TExpToken* column = Arg(1);
  // The second argument must be an actual column node, not an expression that only yields a
  // string.
  if (column != nullptr &&
      (column->Kind != NodeKind::Column || !IsStringFamily(column->DataType, column->SubType))) {
    Fail("Column argument of " + word + " function must be a string or memo column in ");
  }
  SetType(search ? dt::Boolean : dt::Word);
}

// The argument names a table: an identifier (which is not bound as a column)
// or a string constant.
void TRules::LastAutoInc() {
  // Arguments are not passed to CheckAll, so an identifier is never resolved as a column; an
  // absent argument is accepted.
  const TExpToken* t = Arg(0);
  const bool name = t != nullptr && (t->Kind == NodeKind::Column ||
                                     (t->Kind == NodeKind::Constant && t->DataType == dt::String && !t->IsNull));
  // Accepts an identifier or a non-NULL string constant; anything else fails.
  if (t != nullptr && !name) {
    Fail("Table name argument of " + name_ + " function must " + "be a string constant in ");
  }
  SetType(dt::Integer);
}

void TRules::Custom() {
  CheckAll();
  const TDataEngine* engine = CurrentEngine();
  const TCustomFunctionDef* def = engine != nullptr ? engine->FindCustomFunction(n_.Text) : nullptr;
  // An unknown function, or no current engine, leaves the node's type as it was and raises no
  // error.
  if (def == nullptr) return;
  // Only arguments that have a declared parameter are compared; extra arguments and untyped NULLs
  // are not type-checked.
  for (std::size_t i = 0; i < n_.Args.size() && i < def->Params.size(); ++i) {
    const TExpToken* a = n_.Args[i];
    if (a == nullptr || Untyped(*a)) continue;
    if (!TypesComparable(a->DataType, a->SubType, def->Params[i].DataType, def->Params[i].SubType)) {
      Fail("Type mismatch between " + name_ + " function argument and expression " + "'" + a->Text + "'" + " in ");
    }
  }
  SetType(def->ResultType, def->ResultSubType);
}

}  // namespace

// Entry point for one function node: builds the rules for the node and runs them.
void CheckFunction(TExpToken& node, TFunctionCheckHost& host) {
  TRules rules(node, host);
  rules.Run();
}

}  // namespace koralt::sql
