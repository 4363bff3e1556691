// Type checking and rewriting of expression trees.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/charcase.h"
#include "sql/exp_eval.h"
#include "sql/functions/functions.h"
#include "storage/records/bcd.h"
#include "storage/errors.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {

bool IsStringFamily(std::uint8_t type, std::uint8_t subtype) {
  // Memo blobs count as strings, so they mix with string values in comparisons and concatenation.
  return type == dt::String || (type == dt::Blob && subtype == st::Memo);
}

bool IsIntegerType(std::uint8_t type) {
  return type == dt::SmallInt || type == dt::Integer || type == dt::Word || type == dt::LargeInt;
}

bool IsNumericType(std::uint8_t type) { return IsIntegerType(type) || type == dt::Float || type == dt::Bcd; }

bool IsBytesType(std::uint8_t type) { return type == dt::Bytes || type == dt::VarBytes; }

// Unlike the checker's own rule, booleans and byte values are accepted here for any comparison,
// and an untyped NULL is never matched.
bool TypesComparable(std::uint8_t x, std::uint8_t xs, std::uint8_t y, std::uint8_t ys) {
  if (IsStringFamily(x, xs) && IsStringFamily(y, ys)) return true;
  if ((x == dt::Date || x == dt::Timestamp) && (y == dt::Date || y == dt::Timestamp)) return true;
  if (x == dt::Time && y == dt::Time) return true;
  if (IsNumericType(x) && IsNumericType(y)) return true;
  if (x == dt::Boolean && y == dt::Boolean) return true;
  return IsBytesType(x) && IsBytesType(y);
}

bool IsTemporalType(std::uint8_t type) { return type == dt::Date || type == dt::Time || type == dt::Timestamp; }

namespace {

bool IsBytes(std::uint8_t type) { return type == dt::Bytes || type == dt::VarBytes; }

bool StringLike(const TExpToken& n) { return IsStringFamily(n.DataType, n.SubType); }

// Types an expression tree bottom-up. Children are checked before their parent's type is set, and
// each visit records the parent link. Check takes the slot by reference because MaybeWrap may put
// a new node in the node's place.
class TChecker {
public:
  explicit TChecker(const TCheckOptions& options) : options_(options) {}

  void Check(TExpToken*& slot, TExpToken* parent) {
    TExpToken& node = *slot;
    node.Parent = parent;
    switch (node.Kind) {
      case NodeKind::Unary:
        CheckUnary(node);
        break;
      case NodeKind::Binary:
      case NodeKind::StringCompare:
        CheckBinary(node);
        break;
      case NodeKind::Column:
        // "*" is accepted without binding. Any other column must be accepted by the Bind callback;
        // a missing callback fails every column.
        if (node.ColumnName != "*" && !(options_.Bind && options_.Bind(node))) {
          Fail("Invalid column name '" + node.ColumnName + "'" + " or table correlation name " + "'" +
               node.CorrelationName + "'" + " specified in " + options_.Context);
        }
        break;
      case NodeKind::Function:
        CheckFunction(node);
        break;
      case NodeKind::Predicate:
        CheckPredicate(node);
        break;
      default:
        break;
    }
    // Wrapping comes last, because it needs the node's final type.
    MaybeWrap(slot, parent);
  }

private:
  [[noreturn]] void Fail(const std::string& message) const {
    ErrorArgs args;
    args.DatabaseName = options_.DatabaseName;
    args.TableName = options_.TableName;
    // The message is cut to 255 characters, and the error code comes from the options.
    args.MessageText = message.substr(0, 255);
    RaiseError(options_.ErrorCode, args);
  }

  static const char* KindWord(const TExpToken& n) {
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

  [[noreturn]] void Mismatch(const TExpToken& a, const TExpToken& b) const {
    Fail(std::string("Type mismatch between ") + KindWord(a) + " " + "'" + a.Text + "'" + " and " + KindWord(b) + " " +
         "'" + b.Text + "'" + " in " + options_.Context);
  }

  // Without AllowUntypedNull, an Unknown type gets no special treatment and has to pass the
  // ordinary type rules.
  bool Untyped(const TExpToken& n) const { return options_.AllowUntypedNull && n.DataType == dt::Unknown; }

  // A string constant facing a temporal operand becomes a temporal constant.
  void ConvertLiteral(TExpToken& literal, const TExpToken& other) {
    // Only string constants facing a Date, Time or Timestamp operand are converted; everything
    // else is left as it is.
    if (literal.Kind != NodeKind::Constant || literal.DataType != dt::String || !IsTemporalType(other.DataType)) {
      return;
    }
    // A NULL string constant takes the other operand's type and size without any parsing.
    if (literal.IsNull) {
      literal.DataType = other.DataType;
      literal.Size = FixedSizeOf(other.DataType);
      return;
    }
    const std::string text(literal.StringValue());
    bool ok = false;
    if (other.DataType == dt::Date) {
      if (auto day = ParseDate(text)) {
        literal.SetDate(*day);
        ok = true;
      }
    } else if (other.DataType == dt::Time) {
      if (auto ms = ParseTime(text)) {
        literal.SetTime(*ms);
        ok = true;
      }
    } else if (auto stamp = ParseTimestamp(text)) {
      literal.SetTimestamp(*stamp);
      ok = true;
    }
    // Text that does not parse as the other side's type stops the check.
    if (!ok) {
      Fail("Date, time, or timestamp expression expected, instead found '" + literal.Text + "'" + " in " +
           options_.Context);
    }
  }

  bool Comparable(const TExpToken& a, const TExpToken& b, bool ordering) const {
    // An untyped NULL compares with anything.
    if (Untyped(a) || Untyped(b)) return true;
    const std::uint8_t x = a.DataType, y = b.DataType;
    if (StringLike(a) && StringLike(b)) return true;
    if ((x == dt::Date || x == dt::Timestamp) && (y == dt::Date || y == dt::Timestamp)) return true;
    if (x == dt::Time && y == dt::Time) return true;
    if (IsNumericType(x) && IsNumericType(y)) return true;
    // Booleans and byte values may be tested for equality but never ordered. Date and Timestamp
    // mix freely, while Time compares only with Time.
    if (!ordering && x == dt::Boolean && y == dt::Boolean) return true;
    if (!ordering && IsBytes(x) && IsBytes(y)) return true;
    return false;
  }

  static std::uint8_t NumericRule(std::uint8_t x, std::uint8_t y) {
    auto rank = [](std::uint8_t t) {
      switch (t) {
        case dt::Float:
          return 4;
        case dt::Bcd:
          return 3;
        case dt::LargeInt:
          return 2;
        default:
          return 1;
      }
    };
    // The wider side decides. For example, SmallInt with Word gives Integer, LargeInt with Bcd
    // gives Bcd, and anything with Float gives Float.
    const int r = std::max(rank(x), rank(y));
    return r == 4 ? dt::Float : r == 3 ? dt::Bcd : r == 2 ? dt::LargeInt : dt::Integer;
  }

  void CheckUnary(TExpToken& node) {
    Check(node.Left, &node);
    const TExpToken& operand = *node.Left;
    const std::uint8_t t = operand.DataType;
    // NOT takes only a boolean or an untyped NULL.
    if (node.Operator == op::Not) {
      if (t != dt::Boolean && !Untyped(operand)) {
        Fail("Type mismatch between '" + node.Text + "'" + " operator and " + "'" + operand.Text + "'" + " in " +
             options_.Context);
      }
      node.DataType = dt::Boolean;
      node.Size = 2;
      return;
    }
    // IS NULL and IS NOT NULL accept any operand.
    if (node.Operator == op::IsNullTest || node.Operator == op::IsNotNullTest) {
      node.DataType = dt::Boolean;
      node.Size = 2;
      return;
    }
    // The remaining unary operators need a numeric or temporal operand. A Word is accepted only
    // under unary plus.
    const bool ok = Untyped(operand) || t == dt::Date || t == dt::SmallInt || t == dt::Integer || t == dt::Float ||
                    t == dt::Bcd || t == dt::Time || t == dt::Timestamp || t == dt::LargeInt ||
                    (node.Operator == op::Plus && t == dt::Word);
    if (!ok) {
      Fail("Type mismatch between '" + node.Text + "'" + " operator and " + "'" + operand.Text + "'" + " in " +
           options_.Context);
    }
    // The result has exactly the operand's type, size and scale.
    node.DataType = operand.DataType;
    node.SubType = operand.SubType;
    node.Size = operand.Size;
    node.Scale = operand.Scale;
  }

  void CheckBinary(TExpToken& node) {
    Check(node.Left, &node);
    Check(node.Right, &node);
    TExpToken& a = *node.Left;
    TExpToken& b = *node.Right;
    // Conversion is tried in both directions, so a string literal on either side becomes temporal
    // before the types are read below.
    ConvertLiteral(a, b);
    ConvertLiteral(b, a);
    const std::uint8_t x = a.DataType, y = b.DataType;
    const bool untyped = Untyped(a) || Untyped(b);
    auto result = [&](std::uint8_t type, std::uint8_t subtype = 0, std::uint8_t scale = 0) {
      node.DataType = type;
      node.SubType = subtype;
      node.Size = FixedSizeOf(type);
      node.Scale = scale;
    };
    // A Bcd result keeps the larger scale of the two operands.
    const std::uint8_t scale = std::max(a.Scale, b.Scale);
    switch (node.Operator) {
      case op::Eq:
      case op::Ne:
        if (!Comparable(a, b, false)) Mismatch(a, b);
        result(dt::Boolean);
        return;
      case op::Lt:
      case op::Gt:
      case op::Le:
      case op::Ge:
        if (!Comparable(a, b, true)) Mismatch(a, b);
        result(dt::Boolean);
        return;
      case op::And:
      case op::Or:
        if (!((x == dt::Boolean || Untyped(a)) && (y == dt::Boolean || Untyped(b)))) Mismatch(a, b);
        result(dt::Boolean);
        return;
      default:
        break;
    }
    // For + and *, a Money operand on either side makes a Float result Money. For - and /, only
    // the left operand counts, through left_money.
    const bool money = (a.SubType == st::Money && IsNumericType(y)) || (b.SubType == st::Money && IsNumericType(x));
    const bool left_money = a.SubType == st::Money;
    // Arithmetic with a NULL takes the type of the typed side without further checks; a string
    // side also passes on its size.
    if (untyped) {
      // NULL with anything: the typed side decides the type; the value will be NULL.
      const TExpToken& typed = Untyped(a) ? b : a;
      result(typed.DataType == dt::Unknown ? dt::Unknown : typed.DataType, typed.SubType, typed.Scale);
      if (IsStringFamily(typed.DataType, typed.SubType)) node.Size = typed.Size;
      return;
    }
    switch (node.Operator) {
      case op::Add:
        if (StringLike(a) && StringLike(b)) {
          const bool memo = a.SubType == st::Memo || b.SubType == st::Memo;
          result(memo ? dt::Blob : dt::String, memo ? st::Memo : 0);
          // Sizes include the terminating NUL, so one is subtracted. For example, sizes 11 and 6
          // give 16.
          node.Size = std::max(1, a.Size + b.Size - 1);
          return;
        }
        // A temporal value plus an integer keeps the temporal type.
        if (IsTemporalType(x) && IsIntegerType(y)) return result(x);
        if (IsIntegerType(x) && IsTemporalType(y)) return result(y);
        if (IsNumericType(x) && IsNumericType(y)) {
          const std::uint8_t t = NumericRule(x, y);
          return result(t, money && t == dt::Float ? st::Money : 0, t == dt::Bcd ? scale : 0);
        }
        // Mismatch never returns, so the cases below are never reached by falling through.
        Mismatch(a, b);
      case op::Sub:
        // Subtracting two Dates or two Times gives an Integer, and a Timestamp minus any temporal
        // value gives a Float.
        if (x == dt::Date && y == dt::Date) return result(dt::Integer);
        if (x == dt::Time && y == dt::Time) return result(dt::Integer);
        if (x == dt::Timestamp && IsTemporalType(y)) return result(dt::Float);
        if (IsTemporalType(x) && IsIntegerType(y)) return result(x);
        if (IsNumericType(x) && IsNumericType(y)) {
          const std::uint8_t t = NumericRule(x, y);
          return result(t, left_money && t == dt::Float ? st::Money : 0, t == dt::Bcd ? scale : 0);
        }
        Mismatch(a, b);
      case op::Mul:
        if (IsNumericType(x) && IsNumericType(y)) {
          const std::uint8_t t = NumericRule(x, y);
          return result(t, money && t == dt::Float ? st::Money : 0, t == dt::Bcd ? scale : 0);
        }
        Mismatch(a, b);
      case op::Div:
        if (IsNumericType(x) && IsNumericType(y)) {
          // Division gives Bcd only when a Bcd operand is present and neither side is Float;
          // otherwise it gives Float. For example, Integer / Integer is Float.
          const bool bcd = (x == dt::Bcd || y == dt::Bcd) && x != dt::Float && y != dt::Float;
          return result(bcd ? dt::Bcd : dt::Float, left_money && !bcd ? st::Money : 0, bcd ? scale : 0);
        }
        Mismatch(a, b);
      case op::Mod:
        // Modulo takes integers only, and gives LargeInt when either side is LargeInt.
        if (IsIntegerType(x) && IsIntegerType(y)) {
          return result(x == dt::LargeInt || y == dt::LargeInt ? dt::LargeInt : dt::Integer);
        }
        Mismatch(a, b);
      default:
        Mismatch(a, b);
    }
  }

  // The argument rules and result types of each function live with the
  // functions; they check the arguments they need through this host.
  void CheckFunction(TExpToken& node) {
    // The host passes argument checks back into this checker, so arguments get the same typing,
    // parent links and wrapping as any other node.
    struct THost final : TFunctionCheckHost {
      explicit THost(TChecker& checker) : checker_(checker) {}
      void CheckArgument(TExpToken*& slot, TExpToken& function) override { checker_.Check(slot, &function); }
      [[noreturn]] void Fail(const std::string& message) const override { checker_.Fail(message); }
      const std::string& Context() const override { return checker_.options_.Context; }
      bool AllowUntypedNull() const override { return checker_.options_.AllowUntypedNull; }
      TChecker& checker_;
    } host(*this);
    sql::CheckFunction(node, host);
  }

  void CheckPredicate(TExpToken& node) {
    for (TExpToken*& arg : node.Args) {
      if (arg != nullptr) Check(arg, &node);
    }
    node.DataType = dt::Boolean;
    node.Size = 2;
    // A predicate is boolean even with no operand. The type checks below need the first argument.
    if (node.Args.empty() || node.Args[0] == nullptr) return;
    TExpToken& operand = *node.Args[0];
    // The upper-cased operator text is only used in messages.
    const std::string upper = platform::ToUpper1256(node.Text);
    switch (node.Operator) {
      case op::Like:
      case op::NotLike: {
        // Only the operand and the pattern must be strings; a third argument is the escape.
        for (std::size_t i = 0; i < 2 && i < node.Args.size(); ++i) {
          const TExpToken& a = *node.Args[i];
          if (!StringLike(a) && !Untyped(a)) {
            Fail("Type mismatch between " + upper + " operator and expression " + "'" + a.Text + "'" + " in " +
                 options_.Context);
          }
        }
        if (node.Args.size() > 2 && node.Args[2] != nullptr) {
          const TExpToken& e = *node.Args[2];
          // The escape must be a string constant of at most one character; an empty one passes.
          const bool ok = e.Kind == NodeKind::Constant && e.DataType == dt::String && e.StringValue().size() <= 1;
          if (!ok) {
            Fail("ESCAPE clause of " + upper + " operator must be a character constant, instead found " + "'" +
                 e.Text + "'" + " in " + options_.Context);
          }
        }
        return;
      }
      case op::Between:
      case op::NotBetween:
      case op::InList:
      case op::NotInList:
        // Each value is converted against the operand in both directions. A conversion of the
        // operand made for one value holds for the values after it.
        for (std::size_t i = 1; i < node.Args.size(); ++i) {
          TExpToken& value = *node.Args[i];
          ConvertLiteral(value, operand);
          ConvertLiteral(operand, value);
          // BETWEEN needs ordering; IN needs only equality.
          if (!Comparable(operand, value, node.Operator == op::Between || node.Operator == op::NotBetween)) {
            Fail("Type mismatch between " + std::string(KindWord(operand)) + " " + "'" + operand.Text + "'" +
                 " and " + KindWord(value) + " " + "'" + value.Text + "'" + " in " + options_.Context);
          }
        }
        return;
      default:
        return;
    }
  }

  // A boolean column, constant or listed function that stands alone under the root, NOT, AND or OR
  // is replaced by "node = True". For example, "Active AND x" becomes "(Active = True) AND x".
  void MaybeWrap(TExpToken*& slot, TExpToken* parent) {
    if (!options_.WrapBooleans) return;
    TExpToken& node = *slot;
    if (node.DataType != dt::Boolean) return;
    const bool candidate =
        node.Kind == NodeKind::Column || node.Kind == NodeKind::Constant ||
        (node.Kind == NodeKind::Function && (node.Operator == op::Cast || node.Operator == op::TextSearch ||
                                             node.Operator == op::If || node.Operator == op::IfNull ||
                                             node.Operator == op::Coalesce));
    if (!candidate) return;
    // A null parent means the node is the root of the whole expression.
    const bool logical_parent = parent == nullptr ||
                                (parent->Kind == NodeKind::Unary && parent->Operator == op::Not) ||
                                (parent->Kind == NodeKind::Binary &&
                                 (parent->Operator == op::And || parent->Operator == op::Or));
    if (!logical_parent) return;
    TExpPtr eq = NewToken(NodeKind::Binary, op::Eq, "=");
    TExpPtr truth = NewToken(NodeKind::Constant, 0, "True");
    truth->SetBoolean(true);
    eq->DataType = dt::Boolean;
    eq->Size = 2;
    eq->Parent = parent;
    // The new node sits one level above the node it wraps.
    eq->Height = node.Height + 1;
    truth->Parent = eq.get();
    node.Parent = eq.get();
    eq->Left = slot;
    eq->Right = truth.release();
    // The slot now holds the comparison, and the old node becomes its left operand.
    slot = eq.release();
  }

  const TCheckOptions& options_;
};

// ---------------------------------------------------------------------------
// Rewriting

std::int64_t Pow10(int n) {
  std::int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// Rewrites a tree in post-order, so each node sees operands that have already been rewritten. It
// works on the copy that Rewrite makes, and may replace nodes through their slots.
class TRewriter {
public:
  explicit TRewriter(const TRewriteOptions& options) : options_(options) {}

  void Run(TExpToken*& slot) {
    TExpToken& node = *slot;
    if (node.Left != nullptr) Run(node.Left);
    if (node.Right != nullptr) Run(node.Right);
    for (TExpToken*& arg : node.Args) {
      if (arg != nullptr) Run(arg);
    }
    switch (node.Kind) {
      case NodeKind::Binary:
        // This covers the comparison operators from op::Eq through op::Le in the op enumeration.
        if (node.Operator >= op::Eq && node.Operator <= op::Le) {
          // Each side is folded toward the other's type. The second call sees the left side as the
          // first call left it.
          Fold(node.Left, node.Right);
          Fold(node.Right, node.Left);
          if (node.Operator == op::Eq || node.Operator == op::Ne) StringEquality(node);
          MarkUpperCompare(node);
        }
        break;
      case NodeKind::Function:
        // Arguments are folded as they are: each function decides itself
        // what its arguments mean.
        for (TExpToken*& arg : node.Args) {
          // No target type is given, so each argument keeps its folded value's own type.
          if (arg != nullptr) Fold(arg, nullptr);
        }
        break;
      case NodeKind::Predicate:
        if (node.Args.empty() || node.Args[0] == nullptr) break;
        for (std::size_t i = 1; i < node.Args.size(); ++i) {
          // The listed values are converted toward the operand's type. The operand is folded last,
          // with no target.
          if (node.Args[i] != nullptr) Fold(node.Args[i], node.Args[0]);
        }
        Fold(node.Args[0], nullptr);
        MarkUpperPredicate(node);
        // This may replace the predicate itself through slot.
        if (node.Operator == op::Like || node.Operator == op::NotLike) FixedPrefixLike(slot);
        break;
      default:
        break;
    }
  }

private:
  // Replaces a column-free operand by its value; converts it to the type of
  // `first` only when the value is exactly representable there, so that
  // folding never changes a result.
  void Fold(TExpToken*& slot, const TExpToken* first) {
    TExpToken& node = *slot;
    if (node.Kind == NodeKind::Constant && node.Text == "?") return;  // bound later
    // Anything that depends on a row, a parameter or a subquery cannot be evaluated now.
    if (node.Kind == NodeKind::SubSelect || HasColumn(node) || HasParameter(node)) return;
    if (node.Kind != NodeKind::Constant) {
      // The node is evaluated once, with no row and only the locale from the options, and its
      // value becomes a constant.
      TExpPtr value = Evaluate(node, TEvalContext{{}, nullptr, options_.Locale, {}});
      value->Kind = NodeKind::Constant;
      value->Text = node.Text;
      value->Parent = node.Parent;
      // Folding keeps the type the checker gave the node.
      if (value->IsNull) {
        value->DataType = node.DataType;
        value->SubType = node.SubType;
      }
      // The old subtree is released before its slot takes the constant.
      ReleaseTree(slot);
      slot = value.release();
    }
    // NULLs and strings are never converted.
    if (first == nullptr || slot->IsNull || IsStringFamily(slot->DataType, slot->SubType)) return;
    if (first->DataType != dt::Unknown && slot->DataType != first->DataType) {
      // When the value is not exactly representable in the target type, ConvertExactly leaves it
      // unchanged.
      ConvertExactly(*slot, first->DataType, first->SubType, first->Scale);
    }
  }

  static bool HasParameter(const TExpToken& node) {
    if (node.Kind == NodeKind::Constant && node.Text == "?") return true;
    if (node.Left != nullptr && HasParameter(*node.Left)) return true;
    if (node.Right != nullptr && HasParameter(*node.Right)) return true;
    for (const TExpToken* arg : node.Args) {
      if (arg != nullptr && HasParameter(*arg)) return true;
    }
    return false;
  }

  // Compares a string operand with a string constant. If the constant ends in a run of '*', the
  // comparison is cut to the text before the run. For example, Name = 'abc*' compares the first 3
  // characters against 'abc'.
  void StringEquality(TExpToken& node) {
    TExpToken& right = *node.Right;
    if (right.Kind != NodeKind::Constant || right.DataType != dt::String || right.IsNull) return;
    if (!IsStringFamily(node.Left->DataType, node.Left->SubType)) return;
    const std::string text(right.StringValue());
    const bool trailing = HasTrailingRun(text, '*', -1);
    // Without case-insensitivity and without a trailing run, the node stays an ordinary
    // comparison.
    if (!options_.CaseInsensitive && !trailing) return;
    node.Kind = NodeKind::StringCompare;
    node.CaseInsensitive = options_.CaseInsensitive;
    node.PrefixLength = 0;
    // With NoPartialCompare set, the node becomes a full-length StringCompare, and the '*'
    // characters stay in the constant.
    if (trailing && !options_.NoPartialCompare) {
      std::size_t end = text.size();
      while (end > 0 && text[end - 1] == '*') --end;
      right.SetString(text.substr(0, end));
      node.PrefixLength = static_cast<std::int32_t>(end);
    }
  }

  // UPPER(column) compared with something upper-cased: the comparison is
  // marked case-insensitive, so that a case-insensitive index on the column
  // (whose keys are the upper-cased values) can answer it. Marking never
  // changes a result: both sides are upper-cased already. A side counts as
  // upper-cased when it is an UPPER call, or a text that upper-casing
  // leaves as it is (an UPPER of a constant folded into its value).
  static bool IsUpperOfColumn(const TExpToken* node) {
    return node != nullptr && node->Kind == NodeKind::Function && node->Operator == op::Upper &&
           node->Args.size() == 1 && node->Args[0] != nullptr && node->Args[0]->Kind == NodeKind::Column;
  }

  bool IsUpperCased(const TExpToken* node) const {
    if (node == nullptr) return false;
    if (node->Kind == NodeKind::Function && node->Operator == op::Upper) return true;
    if (node->Kind != NodeKind::Constant || node->IsNull || node->Text == "?" || node->DataType != dt::String) {
      return false;
    }
    const std::string_view text = node->StringValue();
    // A constant counts as upper-cased when case mapping in the options' locale leaves it
    // unchanged.
    return platform::MapCase(text, platform::CaseMapping::Upper, options_.Locale) == text;
  }

  void MarkUpperCompare(TExpToken& node) {
    if ((IsUpperOfColumn(node.Left) && IsUpperCased(node.Right)) ||
        (IsUpperOfColumn(node.Right) && IsUpperCased(node.Left))) {
      node.CaseInsensitive = true;
    }
  }

  void MarkUpperPredicate(TExpToken& node) {
    const bool like = node.Operator == op::Like || node.Operator == op::NotLike;
    const bool list = node.Operator == op::Between || node.Operator == op::NotBetween ||
                      node.Operator == op::InList || node.Operator == op::NotInList;
    if ((!like && !list) || node.Args.size() < 2 || !IsUpperOfColumn(node.Args[0])) return;
    // LIKE's escape (a third argument) is not a value.
    const std::size_t values = like ? 2 : node.Args.size();
    for (std::size_t i = 1; i < values; ++i) {
      if (!IsUpperCased(node.Args[i])) return;
    }
    node.CaseInsensitive = true;
  }

  // LIKE 'abc%' becomes a string comparison of the first three characters,
  // only where that gives exactly the matcher's rows: no `_`, no escape
  // character in the prefix, and byte comparison (the matcher compares
  // bytes).
  void FixedPrefixLike(TExpToken*& slot) {
    TExpToken& node = *slot;
    // This happens only when the options' locale is 0.
    if (node.Args.size() < 2 || options_.Locale != 0) return;
    const TExpToken& pattern = *node.Args[1];
    if (pattern.Kind != NodeKind::Constant || pattern.IsNull || !IsStringFamily(pattern.DataType, pattern.SubType)) {
      return;
    }
    // The operand must be a plain String; a memo does not qualify.
    if (!IsStringFamily(node.Args[0]->DataType, node.Args[0]->SubType) || node.Args[0]->DataType != dt::String) {
      return;
    }
    int escape = -1;
    if (node.Args.size() > 2 && node.Args[2] != nullptr && !node.Args[2]->IsNull) {
      const std::string_view e = node.Args[2]->StringValue();
      // The first character of a non-empty escape is the escape. Otherwise escape stays -1, and
      // HasTrailingRun treats -1 as no escape.
      if (!e.empty()) escape = static_cast<unsigned char>(e[0]);
    }
    const std::string text(pattern.StringValue());
    // An underscore anywhere in the pattern, or a pattern with no trailing run of '%', keeps the
    // LIKE.
    if (text.find('_') != std::string::npos || !HasTrailingRun(text, '%', escape)) return;
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '%') --end;
    const std::string prefix = text.substr(0, end);
    // A pattern made only of '%' leaves an empty prefix and is kept.
    if (prefix.empty() || prefix.find('%') != std::string::npos) return;
    if (escape >= 0 && prefix.find(static_cast<char>(escape)) != std::string::npos) return;
    if (escape == '%') return;

    // NOT LIKE becomes a prefix inequality.
    TExpPtr compare = NewToken(NodeKind::StringCompare, node.Operator == op::Like ? op::Eq : op::Ne,
                               node.Operator == op::Like ? "=" : "< >");
    compare->DataType = dt::Boolean;
    compare->Size = 2;
    compare->Parent = node.Parent;
    compare->PrefixLength = static_cast<std::int32_t>(prefix.size());
    compare->CaseInsensitive = node.CaseInsensitive;
    TExpPtr constant = NewToken(NodeKind::Constant, 0, "'" + prefix + "'");
    constant->SetString(prefix);
    compare->Left = node.Args[0];
    compare->Left->Parent = compare.get();
    // The operand is moved into the comparison, and its argument slot is nulled so that releasing
    // the old node does not free it.
    node.Args[0] = nullptr;
    constant->Parent = compare.get();
    compare->Right = constant.release();
    // The comparison sits one level above its operand.
    compare->Height = compare->Left->Height + 1;
    ReleaseTree(slot);
    slot = compare.release();
  }

  const TRewriteOptions& options_;
};

}  // namespace

// Tells whether the text ends in a run of w that follows at least one other character. "ab*" and
// "ab**" pass; "a*" fails (a lone w needs a text of 3 or more characters); "a*b*" and "*ab" fail.
// A single w preceded by the escape character fails as well.
bool HasTrailingRun(std::string_view text, char w, int escape) {
  if (text.empty()) return false;
  if (text.front() == w && escape != static_cast<unsigned char>(w)) return false;
  const std::size_t first = text.find(w);
  if (first == std::string_view::npos) return false;
  if (first == text.size() - 1) {
    return text.size() >= 3 && (escape < 0 || static_cast<unsigned char>(text[text.size() - 2]) != escape);
  }
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] != w) return false;
  }
  return first >= 1;
}

// Converts the value in place only when the target type holds it exactly, and returns whether it
// did. Every false return happens before any setter runs, so a refused value is left unchanged.
bool ConvertExactly(TExpToken& value, std::uint8_t type, std::uint8_t subtype, std::uint8_t scale) {
  if (value.IsNull) return false;
  const std::uint8_t from = value.DataType;
  // The value as an exact integer, when it is one.
  bool integral = false;
  std::int64_t whole = 0;
  if (IsIntegerType(from)) {
    integral = true;
    whole = value.IntegerValue();
  } else if (from == dt::Float) {
    const double d = value.FloatValue();
    // A Float counts as integral only when it is finite, whole, and within about plus or minus
    // 9.2e18, which lies inside the range of std::int64_t.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
      integral = true;
      whole = static_cast<std::int64_t>(d);
    }
  } else if (from == dt::Bcd) {
    const std::int64_t c = value.CurrencyValue();
    // A Bcd value counts as integral only when its scaled integer divides evenly by
    // kCurrencyScale.
    if (c % kCurrencyScale == 0) {
      integral = true;
      whole = c / kCurrencyScale;
    }
  }
  switch (type) {
    case dt::SmallInt:
      if (!integral || whole < INT16_MIN || whole > INT16_MAX) return false;
      value.SetSmallInt(static_cast<std::int16_t>(whole));
      return true;
    case dt::Word:
      if (!integral || whole < 0 || whole > UINT16_MAX) return false;
      value.SetWord(static_cast<std::uint16_t>(whole));
      return true;
    case dt::Integer:
      if (!integral || whole < INT32_MIN || whole > INT32_MAX) return false;
      value.SetInteger(static_cast<std::int32_t>(whole));
      return true;
    case dt::LargeInt:
      if (!integral) return false;
      value.SetLargeInt(whole);
      return true;
    case dt::Float: {
      if (IsIntegerType(from)) {
        // Every integer within plus or minus 2^53 has an exact double, so any integer in that
        // range converts to Float.
        if (whole > (std::int64_t{1} << 53) || whole < -(std::int64_t{1} << 53)) return false;
        value.SetFloat(static_cast<double>(whole), subtype == st::Money ? st::Money : 0);
        return true;
      }
      if (from == dt::Bcd) {
        const std::int64_t c = value.CurrencyValue();
        const double d = static_cast<double>(c) / kCurrencyScale;
        // The Bcd value is accepted only when dividing by kCurrencyScale and multiplying back
        // recovers the same integer.
        if (static_cast<double>(static_cast<std::int64_t>(std::llround(d * kCurrencyScale))) != static_cast<double>(c)) {
          return false;
        }
        if (std::llround(d * kCurrencyScale) != c) return false;
        value.SetFloat(d, subtype == st::Money ? st::Money : 0);
        return true;
      }
      return false;
    }
    case dt::Bcd: {
      std::int64_t c = 0;
      if (IsIntegerType(from)) {
        // The guard keeps the multiplication by kCurrencyScale from overflowing.
        if (whole > INT64_MAX / kCurrencyScale || whole < INT64_MIN / kCurrencyScale) return false;
        c = whole * kCurrencyScale;
      } else if (from == dt::Float) {
        const double d = value.FloatValue() * kCurrencyScale;
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return false;
        c = static_cast<std::int64_t>(d);
        // The Float is accepted only when the scaled integer divides back to exactly the original
        // double.
        if (static_cast<double>(c) / kCurrencyScale != value.FloatValue()) return false;
      } else if (from == dt::Bcd) {
        c = value.CurrencyValue();
      } else {
        return false;
      }
      // The field keeps `scale` decimals: a value with more would not fit.
      const int s = std::min<int>(scale, kCurrencyDecimals);
      // Digits kept beyond the field's scale must all be zero. For example, with scale 2, the last
      // kCurrencyDecimals - 2 digits of c must be 0.
      if (c % Pow10(kCurrencyDecimals - s) != 0) return false;
      value.SetBcd(c, scale);
      return true;
    }
    case dt::Date:
      if (from == dt::Timestamp) {
        const double ms = value.FloatValue();
        // A Timestamp becomes a Date only when it lies on a whole day's boundary.
        const double days = ms / static_cast<double>(kMillisecondsPerDay);
        if (!std::isfinite(days) || days != std::trunc(days) || days < INT32_MIN || days > INT32_MAX) return false;
        value.SetDate(static_cast<std::int32_t>(days));
        return true;
      }
      return false;
    case dt::Timestamp:
      if (from == dt::Date) {
        // A Date becomes the Timestamp at the start of that day.
        value.SetTimestamp(static_cast<double>(value.IntegerValue()) * static_cast<double>(kMillisecondsPerDay));
        return true;
      }
      return false;
    default:
      return false;
  }
}

void TypeCheck(TExpPtr& tree, const TCheckOptions& options) {
  if (!tree) return;
  TChecker checker(options);
  // The root is released because checking may replace it with a wrapping node. On any exit, the
  // tree takes ownership of whatever node the root now is.
  TExpToken* root = tree.release();
  try {
    checker.Check(root, nullptr);
  } catch (...) {
    tree.reset(root);
    throw;
  }
  tree.reset(root);
}

TExpPtr Rewrite(const TExpToken& tree, const TRewriteOptions& options) {
  // The original tree is never modified; every change is made on the copy.
  TExpPtr copy = CopyTree(tree);
  TRewriter rewriter(options);
  TExpToken* root = copy.release();
  try {
    rewriter.Run(root);
  } catch (...) {
    copy.reset(root);
    throw;
  }
  copy.reset(root);
  // The returned root has no parent, whatever the copy or a replacing node carried.
  copy->Parent = nullptr;
  return copy;
}

// Case-insensitive matching in which '*' matches any run of characters, the empty run included.
// For example, "ORDERS" matches "or*s" and "*", but not "or*x".
bool MatchNamePattern(std::string_view name, std::string_view pattern) {
  // Memoised over (name position, pattern position), so many `*` cannot
  // make the search exponential.
  const std::size_t n = name.size(), m = pattern.size();
  std::vector<std::int8_t> memo((n + 1) * (m + 1), -1);
  std::function<bool(std::size_t, std::size_t)> match = [&](std::size_t i, std::size_t j) -> bool {
    std::int8_t& cell = memo[i * (m + 1) + j];
    if (cell >= 0) return cell != 0;
    bool result;
    // A final '*' matches the rest of the name at once, even when nothing is left.
    if (m - j == 1 && pattern[j] == '*') {
      result = true;
    } else if (i == n) {
      result = j == m;
    } else if (j == m) {
      result = false;
    } else if (pattern[j] == '*') {
      // A '*' either matches nothing and moves on in the pattern, or takes one more character of
      // the name.
      result = match(i, j + 1) || match(i + 1, j);
    } else {
      result = platform::ToUpper1256(name[i]) == platform::ToUpper1256(pattern[j]) && match(i + 1, j + 1);
    }
    cell = result ? 1 : 0;
    return result;
  };
  return match(0, 0);
}

}  // namespace koralt::sql
