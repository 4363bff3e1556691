#pragma once

// Helpers of the expression tests: a compact text form of trees and values,
// and a small set of columns with fixed values to check and evaluate
// against.

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "platform/byte_order.h"
#include "sql/exp_eval.h"
#include "sql/exp_parser.h"
#include "sql/exp_token.h"
#include "storage/records/bcd.h"
#include "storage/errors.h"
#include "storage/records/text_formats.h"

namespace koralt::sql::testing {

// "(op a b)" for operators, "name" for columns, constants by value.
inline std::string ValueText(const TExpToken& v);

inline std::string Dump(const TExpToken& n) {
  switch (n.Kind) {
    case NodeKind::Column:
      return n.CorrelationName.empty() ? n.ColumnName : n.CorrelationName + "." + n.ColumnName;
    case NodeKind::Constant:
      return n.Text == "?" ? "?" : ValueText(n);
    default:
      break;
  }
  std::string out = "(" + n.Text;
  if (n.Kind == NodeKind::Function) out += "#" + std::to_string(n.Operator);
  if (n.Left != nullptr) out += " " + Dump(*n.Left);
  if (n.Right != nullptr) out += " " + Dump(*n.Right);
  for (const TExpToken* a : n.Args) out += " " + (a != nullptr ? Dump(*a) : std::string("-"));
  return out + ")";
}

inline std::string ValueText(const TExpToken& v) {
  if (v.IsNull) return "NULL";
  switch (v.DataType) {
    case dt::String:
      return "'" + std::string(v.StringValue()) + "'";
    case dt::Blob:
      return "memo'" + std::string(v.StringValue()) + "'";
    case dt::Boolean:
      return v.BooleanValue() ? "TRUE" : "FALSE";
    case dt::SmallInt:
      return "smallint:" + std::to_string(v.IntegerValue());
    case dt::Word:
      return "word:" + std::to_string(v.IntegerValue());
    case dt::Integer:
      return std::to_string(v.IntegerValue());
    case dt::LargeInt:
      return "largeint:" + std::to_string(v.IntegerValue());
    case dt::Float:
      return "float:" + FloatToText(v.FloatValue());
    case dt::Bcd:
      return "bcd:" + CurrencyToText(v.CurrencyValue());
    case dt::Date:
      return "date:" + DateToText(static_cast<std::int32_t>(v.IntegerValue()));
    case dt::Time:
      return "time:" + TimeToText(static_cast<std::int32_t>(v.IntegerValue()));
    case dt::Timestamp:
      return "timestamp:" + TimestampToText(v.FloatValue());
    default:
      return "type" + std::to_string(v.DataType);
  }
}

// The message text of the engine error an action raises ("" when none).
template <typename Fn>
std::string MessageOf(Fn&& fn) {
  try {
    fn();
  } catch (const EKORALTEngineError& e) {
    return e.Context().Texts.MessageText;
  }
  return "";
}

// Columns: i integer 7, n integer NULL, s string 'Abc', e string NULL,
// f float 2.5, d date 2003-01-31, t time 10:30, ts timestamp
// 2003-01-31 12:00, b boolean TRUE, nb boolean NULL, si smallint 5, w word 9,
// l largeint 2^40, m memo 'the whole poem text', c BCD 12.5 (scale 2),
// mn integer -2147483648, bs bytes 01 02.
class TColumns {
public:
  TColumns() {
    Add("i").SetInteger(7);
    Add("n").SetNull(dt::Integer);
    Add("s").SetString("Abc");
    Add("e").SetNull(dt::String);
    Add("f").SetFloat(2.5);
    Add("d").SetDate(*ParseDate("2003-01-31"));
    Add("t").SetTime(*ParseTime("10:30"));
    Add("ts").SetTimestamp(*ParseTimestamp("2003-01-31 12:00"));
    Add("b").SetBoolean(true);
    Add("nb").SetNull(dt::Boolean);
    Add("si").SetSmallInt(5);
    Add("w").SetWord(9);
    Add("l").SetLargeInt(std::int64_t{1} << 40);
    Add("m").SetString("the whole poem text", st::Memo);
    Add("c").SetBcd(125000, 2);
    Add("mn").SetInteger(INT32_MIN);
    const std::uint8_t bytes[] = {1, 2};
    Add("bs").SetBytes(bytes);
  }
  ~TColumns() {
    for (auto& [name, node] : values_) ReleaseTree(node);
  }
  TColumns(const TColumns&) = delete;
  TColumns& operator=(const TColumns&) = delete;

  bool Bind(TExpToken& column) {
    auto it = index_.find(column.ColumnName);
    if (it == index_.end()) return false;
    const TExpToken& v = *values_[it->second].second;
    column.FieldNo = static_cast<std::uint16_t>(it->second + 1);
    column.DataType = v.DataType;
    column.SubType = v.SubType;
    column.Size = v.DataType == dt::String ? 20 : v.Size;
    column.Scale = v.Scale;
    return true;
  }

  void Read(const TExpToken& column, TExpToken& out) const {
    out.CopyValueFrom(*values_.at(column.FieldNo - 1).second);
  }

  TCheckOptions CheckOptions() {
    TCheckOptions options;
    options.Bind = [this](TExpToken& c) { return Bind(c); };
    return options;
  }

  TEvalContext Context() const {
    TEvalContext context;
    context.Accessor = [this](const TExpToken& c, TExpToken& out) { Read(c, out); };
    return context;
  }

private:
  TExpToken& Add(const std::string& name) {
    index_[name] = values_.size();
    values_.emplace_back(name, ExpTokenPool().Take());
    return *values_.back().second;
  }

  std::vector<std::pair<std::string, TExpToken*>> values_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace koralt::sql::testing
