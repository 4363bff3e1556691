#pragma once

// Helpers of the function tests: parse, check and evaluate an expression
// against the test columns, giving the value as text or the exact message.

#include <cstdio>
#include <string>

#include "exp_support.h"

namespace koralt::sql::testing {

// ValueText, with bytes and BLOBs shown in hex.
inline std::string FunctionValueText(const TExpToken& v) {
  if (!v.IsNull && (v.DataType == dt::Bytes || (v.DataType == dt::Blob && v.SubType != st::Memo))) {
    std::string out = v.DataType == dt::Bytes ? "bytes:" : "blob:";
    for (std::int32_t i = 0; i < v.Size && i < v.Capacity(); ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", v.Data()[i]);
      out += hex;
    }
    return out;
  }
  return ValueText(v);
}

inline TExpPtr ParseChecked(const std::string& text, const TCheckOptions& options) {
  TExpressionParser parser;
  parser.ContextName = options.Context;
  parser.SetText(text);
  parser.NextToken();
  TExpPtr tree = parser.ParseExpression(31 & ~16);
  TypeCheck(tree, options);
  return tree;
}

// The value of `text` (checked tree and its rewritten copy must agree), or
// the message of the engine error it raises.
inline std::string FunctionResult(const std::string& text) {
  TColumns columns;
  std::string result;
  const std::string message = MessageOf([&] {
    TExpPtr tree = ParseChecked(text, columns.CheckOptions());
    TExpPtr value = Evaluate(*tree, columns.Context());
    TExpPtr rewritten = Rewrite(*tree, {});
    TExpPtr again = Evaluate(*rewritten, columns.Context());
    result = FunctionValueText(*value);
    if (FunctionValueText(*again) != result) result += " but rewritten " + FunctionValueText(*again);
  });
  return message.empty() ? result : message;
}

}  // namespace koralt::sql::testing
