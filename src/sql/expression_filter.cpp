/*
 * Compiles a filter, given as text or as an expression tree, into a TFilterCondition for one data
 * cursor. Prepare binds each column name to a field of the cursor's table, type-checks the tree
 * and requires a boolean result. TExpressionCondition then rewrites the checked tree and builds a
 * plan tree of index comparisons, scans and constants from the rewritten tree. Every record is
 * judged by evaluating the rewritten tree through one shared evaluation context, whose column
 * accessor reads the current record. Each plan node carries a test closure that points at nodes
 * owned by the condition, so those trees live exactly as long as the condition does.
 */
#include "sql/expression_filter.h"

#include <cstring>

#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "sql/exp_eval.h"
#include "sql/exp_parser.h"
#include "sql/like_matcher.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt::sql {
namespace {

// Names the kind of expression in the messages raised by the parser, the type checker and
// FilterError.
constexpr const char* kContext = "filter expression";
// An IN list longer than this is not split into ORed index comparisons; for example 33 values give
// Args.size() of 34, and 34 - 1 > 32 leaves the predicate as a scan.
constexpr std::size_t kMaxInListCompares = 32;

// Raises KORALT_INVALIDFILTER naming the cursor's table, with the message cut to its first 255
// characters.
[[noreturn]] void FilterError(const TDataCursor& cursor, const std::string& message) {
  ErrorArgs args;
  args.TableName = cursor.TableName();
  args.MessageText = message.substr(0, 255);
  RaiseError(KORALT_INVALIDFILTER, args);
}

// Fills a value node from a field of a record image.
void ReadColumn(TDataCursor& cursor, const TFieldDescriptor& field, std::span<const std::uint8_t> record,
                TExpToken& out) {
  // A NULL field keeps the field's type, subtype and scale, and gets the same Size that Bind gives
  // a column of that field: string length plus one, otherwise the type's fixed size.
  const auto type = static_cast<std::uint8_t>(field.DataType);
  const auto subtype = static_cast<std::uint8_t>(field.SubType);
  const TFieldRead value = ReadField(field, record);
  if (value.IsNull) {
    out.SetNull(type);
    out.SubType = subtype;
    out.Scale = field.Scale;
    out.Size = type == dt::String ? field.Length + 1 : FixedSizeOf(type);
    return;
  }
  // Fields other than BLOBs are filled straight from their stored bytes.
  if (field.DataType != FieldType::Blob) {
    SetPlainFieldValue(out, field, value.Bytes);
    return;
  }
  // A BLOB is read through the cursor as text (memo subtype kept for the string), then relabelled
  // as a BLOB with the field's own subtype.
  out.SetString(cursor.ReadMemoView(field, record), subtype == st::Memo ? st::Memo : 0);
  out.DataType = dt::Blob;
  out.SubType = subtype;
}

// Condition built from a type-checked tree; its closures capture `this` and node addresses, so it
// is only used from the heap object Prepare creates.
class TExpressionCondition final : public TFilterCondition {
public:
  TExpressionCondition(TDataCursor& cursor, TExpPtr checked, const TFilterOptions& options)
      : fields_(cursor.Table().DataFile().FieldList()),
        locale_(cursor.Table().DataFile().LocaleId()),
        checked_(std::move(checked)) {
    // The rewrite gets the caller's partial-compare and case options and the table's locale; plan
    // and evaluation both work on its result, not on checked_.
    TRewriteOptions rewrite;
    rewrite.NoPartialCompare = options.NoPartialCompare;
    rewrite.CaseInsensitive = options.CaseInsensitive;
    rewrite.Locale = locale_;
    rewritten_ = Rewrite(*checked_, rewrite);
    context_.Locale = locale_;
    // Before the first Test sets cursor_, or for a field number the table lacks, a column reads as
    // NULL of the column's type.
    context_.Accessor = [this](const TExpToken& column, TExpToken& out) {
      const TFieldDescriptor* field = fields_.FieldByNumber(static_cast<std::int16_t>(column.FieldNo));
      if (field == nullptr || cursor_ == nullptr) {
        out.SetNull(column.DataType);
        return;
      }
      // Non-NULL BLOBs are looked up in blob_cache_ by field number, a linear search over the few
      // BLOBs read for this record.
      if (field->DataType == FieldType::Blob && !IsFieldNull(*field, record_)) {
        // A BLOB is read once per record however often the condition names it.
        for (const auto& [number, text] : blob_cache_) {
          if (number == field->FieldNo) {
            out.SetString(text, column.SubType == st::Memo ? st::Memo : 0);
            out.DataType = dt::Blob;
            out.SubType = static_cast<std::uint8_t>(field->SubType);
            return;
          }
        }
        ReadColumn(*cursor_, *field, record_, out);
        // The first read of a BLOB in this record stores its text so later references skip the
        // cursor.
        blob_cache_.emplace_back(field->FieldNo, std::string(out.StringValue()));
        return;
      }
      ReadColumn(*cursor_, *field, record_, out);
    };
    plan_ = BuildPlan(*rewritten_);
  }

  // The whole rewritten condition decides the record; the plan is only consulted through Plan().
  bool Evaluate(TDataCursor& cursor, std::span<const std::uint8_t> record) override {
    return Test(*rewritten_, cursor, record);
  }

  TFilterPlanNode& Plan() override { return *plan_; }

private:
  // Sets the per-record state the accessor reads; the cache must be emptied first, or BLOB text
  // from the previous record would be returned.
  bool Test(const TExpToken& node, TDataCursor& cursor, std::span<const std::uint8_t> record) {
    blob_cache_.clear();
    cursor_ = &cursor;
    record_ = record;
    context_.Record = record;
    context_.Owner = &cursor;
    return EvaluateCondition(node, context_);
  }

  // The closure keeps the node's address, so `node` must outlive it; callers pass nodes of
  // rewritten_ or parts_.
  TRecordTest TestOf(const TExpToken& node) {
    const TExpToken* target = &node;
    return [this, target](TDataCursor& cursor, std::span<const std::uint8_t> record) {
      return Test(*target, cursor, record);
    };
  }

  // `mirrored` is set when the constant stood on the left: `5 < f` becomes f > 5. Eq and Ne need
  // no mirroring; codes other than the listed ones give Eq.
  static TFilterPlanNode::CompareOp OpOf(std::uint8_t code, bool mirrored) {
    using Op = TFilterPlanNode::CompareOp;
    switch (code) {
      case op::Ne:
        return Op::Ne;
      case op::Lt:
        return mirrored ? Op::Gt : Op::Lt;
      case op::Le:
        return mirrored ? Op::Ge : Op::Le;
      case op::Gt:
        return mirrored ? Op::Lt : Op::Gt;
      case op::Ge:
        return mirrored ? Op::Le : Op::Ge;
      default:
        return Op::Eq;
    }
  }

  // A comparison of a field with a constant of exactly the field's type, or
  // nothing when the index could not answer it the way evaluation does.
  std::unique_ptr<TFilterPlanNode> MakeCompare(const TExpToken& column, std::uint8_t code, bool mirrored,
                                               const TExpToken& constant, std::int32_t prefix, bool case_insensitive) {
    // Only a real column against a constant can become an index comparison; `*` and any other
    // operand give nothing.
    if (column.Kind != NodeKind::Column || column.ColumnName == "*" || constant.Kind != NodeKind::Constant) {
      return nullptr;
    }
    const TFieldDescriptor* field = fields_.FieldByNumber(static_cast<std::int16_t>(column.FieldNo));
    if (field == nullptr || field->IsHidden()) return nullptr;
    auto node = std::make_unique<TFilterPlanNode>();
    node->NodeKind = TFilterPlanNode::Kind::Compare;
    node->FieldNo = field->FieldNo;
    node->Op = OpOf(code, mirrored);
    node->PrefixLength = prefix;
    node->CaseInsensitive = case_insensitive;
    using Op = TFilterPlanNode::CompareOp;
    // A NULL constant turns into a NULL key test, kept only for Eq and Ne.
    if (constant.IsNull) {
      // Only = and <> (IS NULL, IS NOT NULL) have a meaning for NULL keys.
      if (node->Op != Op::Eq && node->Op != Op::Ne) return nullptr;
      node->ValueIsNull = true;
      return node;
    }
    switch (field->DataType) {
      // The key is the constant's text without terminator; text longer than the field (say 11
      // characters for a 10-character field) is refused.
      case FieldType::String: {
        if (constant.DataType != dt::String) return nullptr;
        const std::string_view text = constant.StringValue();
        if (text.size() > field->Length) return nullptr;
        node->Value.assign(text.begin(), text.end());
        return node;
      }
      // BLOB and byte fields never become index comparisons.
      case FieldType::Blob:
      case FieldType::Bytes:
      case FieldType::VarBytes:
        return nullptr;
      // The constant must already have the field's exact type, with no conversion; its key is the
      // type's fixed-size leading bytes, refused when that size is 0 or exceeds the value buffer.
      default: {
        if (constant.DataType != static_cast<std::uint8_t>(field->DataType)) return nullptr;
        const std::int32_t size = FixedSizeOf(constant.DataType);
        if (size <= 0 || size > constant.Capacity()) return nullptr;
        node->Value.assign(constant.Data(), constant.Data() + size);
        return node;
      }
    }
  }

  // The column of UPPER(column) in a condition the rewrite marked
  // case-insensitive (its other side is upper-cased too): a case-insensitive
  // index on the column holds exactly the upper-cased values.
  static const TExpToken* UpperColumn(const TExpToken& condition, const TExpToken& operand) {
    // Requires the condition's case-insensitive flag, a single-argument UPPER call, and a column
    // as that argument.
    if (!condition.CaseInsensitive || operand.Kind != NodeKind::Function || operand.Operator != op::Upper ||
        operand.Args.size() != 1 || operand.Args[0] == nullptr || operand.Args[0]->Kind != NodeKind::Column) {
      return nullptr;
    }
    return operand.Args[0];
  }

  // Reduces a comparison to column-op-constant. Example: in a case-insensitive condition, `'A' <
  // UPPER(name)` takes `name` from the right, mirrors Lt into Gt and gives name > 'A'
  // case-insensitive.
  std::unique_ptr<TFilterPlanNode> CompareOf(const TExpToken& node) {
    if (node.Left == nullptr || node.Right == nullptr) return nullptr;
    const bool string_compare = node.Kind == NodeKind::StringCompare;
    const TExpToken* left = node.Left;
    const TExpToken* right = node.Right;
    bool case_insensitive = string_compare && node.CaseInsensitive;
    if (const TExpToken* column = UpperColumn(node, *left)) {
      left = column;
      case_insensitive = true;
    } else if (const TExpToken* mirrored = UpperColumn(node, *right); mirrored != nullptr && !string_compare) {
      right = mirrored;
      case_insensitive = true;
    }
    if (left->Kind == NodeKind::Column && right->Kind == NodeKind::Constant) {
      // A string compare keeps its prefix length only in this column-on-left form.
      return MakeCompare(*left, node.Operator, false, *right, string_compare ? node.PrefixLength : 0,
                         case_insensitive);
    }
    // The mirrored form is tried for plain comparisons only, always with a zero prefix.
    if (!string_compare && right->Kind == NodeKind::Column && left->Kind == NodeKind::Constant) {
      return MakeCompare(*right, node.Operator, true, *left, 0, case_insensitive);
    }
    return nullptr;
  }

  // Two-child AND or OR plan node; BuildPlan never returns null, so both children exist.
  static std::unique_ptr<TFilterPlanNode> Join(TFilterPlanNode::Kind kind, std::unique_ptr<TFilterPlanNode> a,
                                               std::unique_ptr<TFilterPlanNode> b) {
    auto node = std::make_unique<TFilterPlanNode>();
    node->NodeKind = kind;
    node->Children.push_back(std::move(a));
    node->Children.push_back(std::move(b));
    return node;
  }

  static std::unique_ptr<TFilterPlanNode> Negated(std::unique_ptr<TFilterPlanNode> inner) {
    auto node = std::make_unique<TFilterPlanNode>();
    node->NodeKind = TFilterPlanNode::Kind::Not;
    node->Children.push_back(std::move(inner));
    return node;
  }

  // `column LIKE '%text%'` (and 'text%', '%text') on a string field: a
  // plain substring search over the field's bytes, which is what the
  // matcher decides for such patterns when it compares bytes (no locale).
  TRecordTest FastLike(const TExpToken& node) {
    // Only for the byte-compared case (locale 0), two arguments or a NULL third one, a string
    // field, and a non-NULL constant pattern.
    if (locale_ != 0 || node.Args.size() < 2 || node.Args.size() > 3) return {};
    const TExpToken& column = *node.Args[0];
    const TExpToken& pattern = *node.Args[1];
    if (node.Args.size() == 3 && node.Args[2] != nullptr && !node.Args[2]->IsNull) return {};
    if (column.Kind != NodeKind::Column || pattern.Kind != NodeKind::Constant || pattern.IsNull) return {};
    const TFieldDescriptor* field = fields_.FieldByNumber(static_cast<std::int16_t>(column.FieldNo));
    if (field == nullptr || field->DataType != FieldType::String) return {};
    const std::string text(pattern.StringValue());
    if (text.size() < 2) return {};
    const bool lead = text.front() == '%';
    const bool trail = text.back() == '%';
    if (!lead && !trail) return {};
    // Strips the wildcards: '%abc%' has lead and trail and gives substr(1, 5 - 1 - 1) = 'abc';
    // 'abc%' gives substr(0, 3). '%' and '%%' leave too little and are refused.
    const std::string needle = text.substr(lead ? 1 : 0, text.size() - (lead ? 1 : 0) - (trail ? 1 : 0));
    // Any wildcard inside the remaining text needs the full matcher.
    if (needle.empty() || needle.find_first_of("%_") != std::string::npos) return {};
    const bool negate = node.Operator == op::NotLike;
    // The closure keeps its own copy of the descriptor rather than a pointer into fields_.
    const TFieldDescriptor copy = *field;
    return [copy, needle, lead, trail, negate](TDataCursor&, std::span<const std::uint8_t> record) {
      const TFieldRead value = ReadField(copy, record);
      if (value.IsNull) return negate;
      const auto* begin = reinterpret_cast<const char*>(value.Bytes.data());
      // Stored text ends at its first NUL byte, or at the field's byte length when none is found.
      const void* nul = std::memchr(begin, 0, value.Bytes.size());
      const std::size_t length =
          nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : value.Bytes.size();
      bool match;
      if (lead && trail) {
        match = ContainsBytes(std::string_view(begin, length), needle);
      } else if (trail) {
        // 'text%' is a prefix comparison; the else branch below handles '%text' as a suffix
        // comparison.
        match = length >= needle.size() && std::memcmp(begin, needle.data(), needle.size()) == 0;
      } else {
        match = length >= needle.size() && std::memcmp(begin + length - needle.size(), needle.data(), needle.size()) == 0;
      }
      return match != negate;
    };
  }

  // Turns the rewritten tree into a plan, node by node; any shape it does not recognise becomes a
  // Scan whose test evaluates the expression node.
  std::unique_ptr<TFilterPlanNode> BuildPlan(const TExpToken& node) {
    using Kind = TFilterPlanNode::Kind;
    std::unique_ptr<TFilterPlanNode> plan;
    // A subtree without columns is evaluated once now, with no record and no accessor, and becomes
    // a constant plan node.
    if (!HasColumn(node)) {
      plan = std::make_unique<TFilterPlanNode>();
      plan->NodeKind = Kind::Constant;
      plan->ConstantValue = EvaluateCondition(node, TEvalContext{{}, nullptr, locale_, {}});
      return plan;
    }
    if (node.Kind == NodeKind::Binary && (node.Operator == op::And || node.Operator == op::Or)) {
      plan = Join(node.Operator == op::And ? Kind::And : Kind::Or, BuildPlan(*node.Left), BuildPlan(*node.Right));
      // Only AND may merge a lower and an upper bound on one field into one range.
      if (node.Operator == op::And) plan = MergeBounds(std::move(plan));
    } else if (node.Kind == NodeKind::Unary && node.Operator == op::Not) {
      plan = Negated(BuildPlan(*node.Left));
    } else if ((node.Kind == NodeKind::Binary && node.Operator >= op::Eq && node.Operator <= op::Le) ||
               node.Kind == NodeKind::StringCompare) {
      plan = CompareOf(node);
    } else if (node.Kind == NodeKind::Predicate && !node.Args.empty() && node.Args[0] != nullptr &&
               (node.Args[0]->Kind == NodeKind::Column || UpperColumn(node, *node.Args[0]) != nullptr)) {
      const TExpToken* upper = UpperColumn(node, *node.Args[0]);
      const TExpToken& column = upper != nullptr ? *upper : *node.Args[0];
      const bool case_insensitive = upper != nullptr;
      // BETWEEN becomes one Between comparison only when both bounds are indexable and non-NULL;
      // otherwise `plan` stays empty and a scan follows.
      if ((node.Operator == op::Between || node.Operator == op::NotBetween) && node.Args.size() == 3) {
        auto low = MakeCompare(column, op::Ge, false, *node.Args[1], 0, case_insensitive);
        auto high = MakeCompare(column, op::Le, false, *node.Args[2], 0, case_insensitive);
        if (low && high && !low->ValueIsNull && !high->ValueIsNull) {
          // One walk over the keys between the bounds, not two half walks.
          low->Op = TFilterPlanNode::CompareOp::Between;
          low->HighValue = std::move(high->Value);
          plan = std::move(low);
          if (node.Operator == op::NotBetween) plan = Negated(std::move(plan));
        }
      } else if ((node.Operator == op::InList || node.Operator == op::NotInList) && node.Args.size() >= 2 &&
                 node.Args.size() - 1 <= kMaxInListCompares) {
        std::unique_ptr<TFilterPlanNode> any;
        bool ok = true;
        for (std::size_t i = 1; i < node.Args.size() && ok; ++i) {
          auto eq = MakeCompare(column, op::Eq, false, *node.Args[i], 0, case_insensitive);
          if (!eq) {
            ok = false;
            break;
          }
          any = any ? Join(Kind::Or, std::move(any), std::move(eq)) : std::move(eq);
        }
        if (ok && any) plan = node.Operator == op::NotInList ? Negated(std::move(any)) : std::move(any);
      } else if (node.Operator == op::Like || node.Operator == op::NotLike) {
        // The fast LIKE test replaces evaluation of the node, so it returns before FillTests would
        // overwrite plan->Test.
        if (TRecordTest fast = FastLike(node)) {
          plan = std::make_unique<TFilterPlanNode>();
          plan->NodeKind = Kind::Scan;
          plan->Test = std::move(fast);
          return plan;
        }
      }
    }
    if (!plan) {
      plan = std::make_unique<TFilterPlanNode>();
      plan->NodeKind = Kind::Scan;
    }
    FillTests(*plan, node);
    return plan;
  }

  // `f > a AND f <= b` on one field: one walk between the two bounds
  // instead of two walks over everything above a and everything below b.
  static std::unique_ptr<TFilterPlanNode> MergeBounds(std::unique_ptr<TFilterPlanNode> both) {
    using Op = TFilterPlanNode::CompareOp;
    // Merges only comparisons on the same field with non-NULL values, no prefix and the same case
    // mode. Example: `f <= 9 AND f > 3` swaps the children, then gives Between from 3 (exclusive)
    // to 9 (inclusive). Any other pair leaves the AND unchanged.
    TFilterPlanNode* a = both->Children[0].get();
    TFilterPlanNode* b = both->Children[1].get();
    auto lower = [](const TFilterPlanNode* n) { return n->Op == Op::Gt || n->Op == Op::Ge; };
    auto upper = [](const TFilterPlanNode* n) { return n->Op == Op::Lt || n->Op == Op::Le; };
    if (a->NodeKind != TFilterPlanNode::Kind::Compare || b->NodeKind != TFilterPlanNode::Kind::Compare) return both;
    if (a->FieldNo != b->FieldNo || a->ValueIsNull || b->ValueIsNull || a->PrefixLength != 0 ||
        b->PrefixLength != 0 || a->CaseInsensitive != b->CaseInsensitive) {
      return both;
    }
    if (upper(a) && lower(b)) std::swap(a, b);
    if (!lower(a) || !upper(b)) return both;
    auto merged = std::make_unique<TFilterPlanNode>();
    merged->NodeKind = TFilterPlanNode::Kind::Compare;
    merged->FieldNo = a->FieldNo;
    merged->Op = Op::Between;
    merged->Value = a->Value;
    merged->HighValue = b->Value;
    merged->LowInclusive = a->Op == Op::Ge;
    merged->HighInclusive = b->Op == Op::Le;
    merged->CaseInsensitive = a->CaseInsensitive;
    return merged;
  }

  // Every plan node gets the test of the expression it stands for. Nodes
  // made from one predicate (BETWEEN, IN) test their own comparison.
  void FillTests(TFilterPlanNode& plan, const TExpToken& node) {
    // Children of AND, OR and NOT plans already got tests from their own BuildPlan call; only
    // children made from a single BETWEEN or IN predicate need tests built here.
    plan.Test = TestOf(node);
    if (plan.NodeKind == TFilterPlanNode::Kind::Compare || node.Kind != NodeKind::Predicate) return;
    // The parts of a predicate on UPPER(column) compare the UPPER call.
    const TExpToken* upper =
        !node.Args.empty() && node.Args[0] != nullptr && UpperColumn(node, *node.Args[0]) != nullptr ? node.Args[0]
                                                                                                    : nullptr;
    FillPartTests(plan, upper);
  }

  // Comparison leaves get a built expression; inner And, Or and Not nodes combine the tests of
  // their children.
  void FillPartTests(TFilterPlanNode& plan, const TExpToken* upper) {
    for (auto& child : plan.Children) {
      if (child->NodeKind == TFilterPlanNode::Kind::Compare) {
        child->Test = CompareTest(*child, upper);
      } else {
        FillPartTests(*child, upper);
        child->Test = CombinedTest(*child);
      }
    }
  }

  // The closure holds the plan node's address, which stays valid because plan_ owns the nodes by
  // unique_ptr.
  TRecordTest CombinedTest(const TFilterPlanNode& plan) {
    const TFilterPlanNode* target = &plan;
    return [target](TDataCursor& cursor, std::span<const std::uint8_t> record) {
      switch (target->NodeKind) {
        case TFilterPlanNode::Kind::And:
          return target->Children[0]->Test(cursor, record) && target->Children[1]->Test(cursor, record);
        case TFilterPlanNode::Kind::Or:
          return target->Children[0]->Test(cursor, record) || target->Children[1]->Test(cursor, record);
        case TFilterPlanNode::Kind::Not:
          return !target->Children[0]->Test(cursor, record);
        default:
          return target->Test(cursor, record);
      }
    };
  }

  // The test of one comparison of a BETWEEN or IN: built as an expression of
  // its own so that it is evaluated exactly like the comparison operators.
  // `upper`, when given, is the predicate's UPPER(column) operand, compared
  // in place of the bare column.
  TRecordTest CompareTest(const TFilterPlanNode& plan, const TExpToken* upper) {
    // Rebuilds the comparison from the plan's key bytes and the column's type, so evaluation
    // applies the same rules as the ordinary comparison operators.
    const TFieldDescriptor* field = fields_.FieldByNumber(plan.FieldNo);
    auto constant_of = [&](const std::vector<std::uint8_t>& bytes, bool is_null, std::uint8_t type) {
      TExpPtr constant = NewToken(NodeKind::Constant, 0, "");
      if (is_null) {
        constant->SetNull(type);
      } else if (type == dt::String) {
        constant->SetString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } else {
        constant->SetBytes(bytes, type);
        if (field != nullptr) constant->Scale = field->Scale;
      }
      return constant;
    };
    TExpPtr column;
    if (upper != nullptr) {
      // Comparing a copy of the UPPER call keeps a case-insensitive part matching what the index
      // holds.
      column = CopyTree(*upper);
    } else {
      column = NewToken(NodeKind::Column, 0, "");
      column->FieldNo = static_cast<std::uint16_t>(plan.FieldNo);
      column->ColumnName = field != nullptr ? field->FieldName : "";
      column->DataType = field != nullptr ? static_cast<std::uint8_t>(field->DataType) : 0;
    }
    const std::uint8_t type = column->DataType;
    TExpPtr compare;
    if (plan.Op == TFilterPlanNode::CompareOp::Between) {
      compare = NewToken(NodeKind::Predicate, op::Between, "BETWEEN");
      compare->Args.push_back(column.release());
      compare->Args.push_back(constant_of(plan.Value, false, type).release());
      compare->Args.push_back(constant_of(plan.HighValue, false, type).release());
    } else {
      static constexpr std::uint8_t kCodes[] = {op::Eq, op::Ne, op::Lt, op::Le, op::Gt, op::Ge};
      // Maps the CompareOp by its numeric value in the order Eq, Ne, Lt, Le, Gt, Ge; Between is
      // handled above.
      compare = NewToken(NodeKind::Binary, kCodes[static_cast<int>(plan.Op)], "");
      compare->Left = column.release();
      compare->Right = constant_of(plan.Value, plan.ValueIsNull, type).release();
    }
    compare->DataType = dt::Boolean;
    // parts_ owns the tree; moving a TExpPtr into the vector leaves the node's address unchanged,
    // so TestOf may point at it.
    parts_.push_back(std::move(compare));
    return TestOf(*parts_.back());
  }

  const TFieldList& fields_;
  std::uint32_t locale_;
  TExpPtr checked_;
  // The tree that is evaluated and planned; checked_ is held alongside it for the condition's
  // lifetime.
  TExpPtr rewritten_;
  // Owns the expressions built by CompareTest that part tests point into.
  std::vector<TExpPtr> parts_;
  std::unique_ptr<TFilterPlanNode> plan_;
  TEvalContext context_;
  // Set by Test and read by the accessor; null until the first evaluation.
  TDataCursor* cursor_ = nullptr;
  std::span<const std::uint8_t> record_{};
  // Text of the BLOB fields already read for the current record, keyed by field number.
  std::vector<std::pair<std::int16_t, std::string>> blob_cache_;
};

// Type-checks the tree against the cursor's table and wraps it in a condition; a non-boolean
// result raises an error instead.
std::unique_ptr<TFilterCondition> Prepare(TDataCursor& cursor, TExpPtr tree, const TFilterOptions& options) {
  TCheckOptions check;
  check.ErrorCode = KORALT_INVALIDFILTER;
  check.TableName = cursor.TableName();
  check.Context = kContext;
  const TFieldList& fields = cursor.Table().DataFile().FieldList();
  const std::string& table = cursor.TableName();
  // A column binds only if its correlation name is empty or names this table, and its name is a
  // field of the table. It then gets the field's number, type, subtype, scale and size: string
  // length plus one, byte length, or fixed size.
  check.Bind = [&](TExpToken& column) {
    if (!column.CorrelationName.empty() && !platform::SameText1256(column.CorrelationName, table)) return false;
    const TFieldDescriptor* field = fields.FieldByName(column.ColumnName);
    if (field == nullptr) return false;
    column.FieldNo = static_cast<std::uint16_t>(field->FieldNo);
    column.DataType = static_cast<std::uint8_t>(field->DataType);
    column.SubType = static_cast<std::uint8_t>(field->SubType);
    column.Scale = field->Scale;
    column.SourceTable = &cursor;
    if (field->DataType == FieldType::String) {
      column.Size = field->Length + 1;
    } else if (field->DataType == FieldType::Bytes || field->DataType == FieldType::VarBytes) {
      column.Size = field->Length;
    } else {
      column.Size = FixedSizeOf(column.DataType);
    }
    return true;
  };
  TypeCheck(tree, check);
  // A filter must be a condition, so a root of any type other than Boolean is rejected.
  if (tree->DataType != dt::Boolean) {
    FilterError(cursor, "Filter expression must be a condition, instead found '" + tree->Text + "'" + " in " +
                            kContext);
  }
  return std::make_unique<TExpressionCondition>(cursor, std::move(tree), options);
}

}  // namespace

// Parses the whole text with predicates allowed; a token left over after the expression is an
// error.
std::unique_ptr<TFilterCondition> CompileExpressionFilter(TDataCursor& cursor, const std::string& text,
                                                          const TFilterOptions& options) {
  TExpressionParser parser;
  parser.ErrorCode = KORALT_INVALIDFILTER;
  parser.TableName = cursor.TableName();
  parser.ContextName = kContext;
  parser.SetText(text);
  parser.NextToken();
  TExpPtr tree = parser.ParseExpression(parse::Predicates);
  if (parser.TokenKind() != token::End) {
    parser.Fail("Unknown or unexpected symbol '" + parser.TokenText() + "'" + " found in " + kContext);
  }
  return Prepare(cursor, std::move(tree), options);
}

// Works on a copy, so the caller's tree stays unchanged and the condition owns its own.
std::unique_ptr<TFilterCondition> CompileExpressionFilter(TDataCursor& cursor, const TExpToken& tree,
                                                          const TFilterOptions& options) {
  return Prepare(cursor, CopyTree(tree), options);
}

// Registers the compiler that turns filter text into an expression condition.
void InstallExpressionFilters() {
  SetFilterCompiler([](TDataCursor& cursor, const std::string& text, const TFilterOptions& options) {
    return CompileExpressionFilter(cursor, text, options);
  });
}

}  // namespace koralt::sql
