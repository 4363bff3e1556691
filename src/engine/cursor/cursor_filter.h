#pragma once

// Filters of a cursor. A filter is a condition (an expression prepared by
// the SQL layer, or a callback) that the records of the cursor's view must
// satisfy. Filters are evaluated into record bitmaps, one bit per physical
// record, not record by record while navigating: conditions an index can
// answer are answered by walking that index between two keys, the rest is
// evaluated record by record, and only on the records still in the view.
//
// The expression language lives above the engine, so a condition reaches
// the cursor as a plan: a small tree of AND, OR, NOT, comparisons of one
// field with a constant (which an index may answer) and opaque per-record
// tests. Every plan node carries a test of its own, so any node can also be
// evaluated record by record.
//
// Every bitmap a filter builds holds live records only: "all records" is
// the set of records in use, and every complement is taken within it, so a
// deleted record slot never enters a view.
//
// Ownership: a filter belongs to its cursor and lives from AddExprFilter
// (or AddCallbackFilter) until DropFilter or the cursor's close; its bitmap
// comes from the engine's pool and goes back there.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/records_bitmap.h"

namespace koralt {

class TDataCursor;

struct TFilterOptions {
  bool CaseInsensitive = false;   // string comparisons ignore case
  bool NoPartialCompare = false;  // a trailing '*' in a string constant is literal
  bool Estimate = false;          // count matching keys first; mark the complement when smaller
  bool CountKeys = false;         // count the matching keys when the filter is added
  bool Dependent = false;         // evaluated after, and only on records passed by, the others
  bool OwnsExpression = true;
};

// A per-record test: whether the record (its physical image) passes.
using TRecordTest = std::function<bool(TDataCursor& cursor, std::span<const std::uint8_t> record)>;

struct TFilterPlanNode {
  enum class Kind : std::uint8_t { Constant, And, Or, Not, Compare, Scan };
  // Between: Value <= field <= HighValue, either end possibly strict (one
  // walk over the keys between).
  enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Between };

  Kind NodeKind = Kind::Scan;
  bool ConstantValue = false;                              // Constant
  std::vector<std::unique_ptr<TFilterPlanNode>> Children;  // And, Or: two; Not: one
  // Compare: the field, the operator and the constant in the field's own
  // physical encoding (strings: the text). Only built when the constant has
  // exactly the field's type, so that the index and the test agree.
  std::int16_t FieldNo = 0;
  CompareOp Op = CompareOp::Eq;
  bool ValueIsNull = false;
  std::vector<std::uint8_t> Value;
  std::vector<std::uint8_t> HighValue;  // Between only
  bool LowInclusive = true;             // Between only
  bool HighInclusive = true;            // Between only
  std::int32_t PrefixLength = 0;  // strings: characters compared, 0 = all
  bool CaseInsensitive = false;
  // The node's condition on one record (every kind but Constant).
  TRecordTest Test;

  // Set by the optimizer: 0 scanned, 1 partly, 2 fully answered by indexes.
  std::uint8_t Level = 0;
  int IndexSlot = -1;
  std::int64_t KeyCount = -1;  // matching keys, when counted
};

// A prepared condition.
class TFilterCondition {
public:
  virtual ~TFilterCondition() = default;
  // The whole condition on one record.
  virtual bool Evaluate(TDataCursor& cursor, std::span<const std::uint8_t> record) = 0;
  // The plan the bitmap is built from.
  virtual TFilterPlanNode& Plan() = 0;
};

using TFilterCallback =
    std::function<bool(TDataCursor& cursor, std::span<const std::uint8_t> record, std::uintptr_t data)>;

class TFilter {
public:
  TDataCursor* Cursor = nullptr;
  bool OwnsExpression = true;
  std::unique_ptr<TFilterCondition> Condition;
  bool IsCallback = false;
  TFilterCallback Callback;
  std::uintptr_t CallbackData = 0;
  std::unique_ptr<TRecordsBitmap> Bitmap;
  bool Active = false;
  std::uint8_t OptimizeLevel = 0;
  bool Dependent = false;
  bool Estimate = false;
  bool CountKeys = false;

  // Whether one record passes (the whole condition, or the callback).
  bool Passes(TDataCursor& cursor, std::span<const std::uint8_t> record);
};

// Turns filter text into a condition for a cursor; the SQL layer installs
// it (sql::InstallExpressionFilters). Failures raise KORALT_INVALIDFILTER.
using TFilterCompiler =
    std::function<std::unique_ptr<TFilterCondition>(TDataCursor& cursor, const std::string& text,
                                                    const TFilterOptions& options)>;
void SetFilterCompiler(TFilterCompiler compiler);
TFilterCompiler FilterCompiler();

}  // namespace koralt
