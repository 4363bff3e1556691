/*
 * Each round makes one text, either by stringing random vocabulary words together or by applying
 * random byte edits to a seed expression. The text is parsed, and the tree is flattened and read
 * back. It is then type-checked against the fixed TColumns set, evaluated, rewritten and evaluated
 * again. Counters and problem texts gather in TFuzzReport. The run stops at the first round that
 * leaves the token pool count changed. A given seed always yields the same texts with the same
 * standard library.
 */
#pragma once

// Drives random and mutated expression texts through every step of the
// expression language and checks what must hold on any input: only engine
// errors are raised, the node pool stays balanced, the flattened form reads
// back the same tree, and folding never changes a value.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sql/exp_eval.h"
#include "sql/exp_parser.h"
#include "sql/exp_token.h"
#include "storage/errors.h"
#include "storage/records/text_formats.h"

namespace koralt::sql::fuzz {

// Texts, Parsed and Checked can only decrease in that order, because each is raised only after the
// step before it succeeded. Each Problems entry names the failed check and the text that caused
// it.
struct TFuzzReport {
  std::size_t Texts = 0;
  std::size_t Parsed = 0;
  std::size_t Checked = 0;
  std::vector<std::string> Problems;  // empty when everything held
};

namespace detail {

// Besides the column names that TColumns binds, the words include an unknown name (zz),
// unterminated strings and comments, numbers one past the 32- and 64-bit limits, and stray bytes.
// This lets random sequences reach the tokenizer's error paths.
inline const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = {
      "i", "s", "f", "d", "b", "m", "n", "zz", "t.i", "t.*", "[s]", "\"i\"", "0", "1", "-1", "7", "2147483648",
      "9223372036854775808", "1e308", "1.5", ".5", "1E", "1.2.3", "''", "'a'", "'it''s'", "'2003-1-31'", "'10:30 PM'",
      "'abc", "#65", "#", "#999", "#0", "=", "<>", "<", ">", "<=", ">=", "+", "-", "*", "/", "||", "|", "MOD", "AND",
      "OR", "NOT", "LIKE", "ESCAPE", "'!'", "BETWEEN", "IN", "IS", "NULL", "TRUE", "FALSE", "(", ")", ",", "?", ".",
      "UPPER(", "LOWER(", "SUBSTRING(", "TRIM(", "LTRIM(", "CAST(", "EXTRACT(", "IF(", "IFNULL(", "COALESCE(",
      "POWER(", "MOD(", "ABS(", "ROUND(", "LENGTH(", "POS(", "REPLACE(", "LEFT(", "CONCAT(", "SUM(", "COUNT(",
      "PI", "CURRENT_DATE", "CURRENT_TIMESTAMP", "FROM", "FOR", "TO", "AS", "THEN", "ELSE", "WITH", "LEADING",
      "BOTH", "YEAR", "MONTH", "VARCHAR(5)", "DATE", "FLOAT(10,2)", "DECIMAL(10,2)", "CHAR", "INTEGER", "/* c */",
      "/*", "[x", "\"y", "SELECT", "%", "'%a%'", "'a_'", "\x80\xC7", "\xFF", "\x01", "@"};
  return words;
}

// The seeds use the bound columns and many functions and operators. Mutating them keeps many texts
// close enough to parse that they reach checking and evaluation.
inline const std::vector<std::string>& Seeds() {
  static const std::vector<std::string> seeds = {
      "i = 1 AND s LIKE 'A%' OR NOT (f > 2.5)",
      "SUBSTRING(s FROM 2 FOR 3) || TRIM(BOTH 'x' FROM s) = UPPER(s)",
      "d BETWEEN '2003-01-01' AND '2003-12-31' AND i IN (1, 2, 3)",
      "-i * 3 MOD 2 + 7 / 2 <> ABS(-7)",
      "IF(i > 5 THEN 'big' ELSE 'small') = COALESCE(n, 'x')",
      "CAST(i AS VARCHAR(5)) = '7' AND EXTRACT(YEAR FROM d) = 2003",
      "m LIKE '%poem%' ESCAPE '!' AND b",
      "POWER(i TO 0.5) < 3 AND ROUND(f TO 1) = 2.5",
  };
  return seeds;
}

// Seven named columns each hold a pool token with a fixed value, and n holds a null. A column's
// FieldNo is its position plus 1, and Context reads back through FieldNo minus 1. The tokens are
// taken when the object is built and released in the destructor. Copying is deleted so that no
// token is released twice.
class TColumns {
public:
  TColumns() {
    Add("i", dt::Integer).SetInteger(7);
    Add("n", dt::Integer).SetNull(dt::Integer);
    Add("s", dt::String).SetString("Abc");
    Add("f", dt::Float).SetFloat(2.5);
    // If parsing fails, the date value falls back to 1.
    Add("d", dt::Date).SetDate(ParseDate("2003-01-31").value_or(1));
    Add("b", dt::Boolean).SetBoolean(true);
    Add("m", dt::Blob).SetString("the whole poem", st::Memo);
  }
  ~TColumns() {
    for (TExpToken* node : values_) ReleaseTree(node);
  }
  TColumns(const TColumns&) = delete;
  TColumns& operator=(const TColumns&) = delete;

  TCheckOptions Options() {
    TCheckOptions options;
    // An unknown name such as zz returns false, and the type checker decides how to refuse it.
    options.Bind = [this](TExpToken& column) {
      for (std::size_t k = 0; k < names_.size(); ++k) {
        if (names_[k] != column.ColumnName) continue;
        column.FieldNo = static_cast<std::uint16_t>(k + 1);
        column.DataType = values_[k]->DataType;
        column.SubType = values_[k]->SubType;
        column.Size = values_[k]->Size;
        return true;
      }
      return false;
    };
    return options;
  }

  TEvalContext Context() const {
    TEvalContext context;
    // values_.at throws std::out_of_range for a FieldNo that no column was bound to. That
    // exception lands in the "unexpected" branch of the fuzz loop.
    context.Accessor = [this](const TExpToken& column, TExpToken& out) {
      out.CopyValueFrom(*values_.at(column.FieldNo - 1u));
    };
    return context;
  }

private:
  TExpToken& Add(const char* name, std::uint8_t) {
    names_.push_back(name);
    values_.push_back(ExpTokenPool().Take());
    return *values_.back();
  }
  std::vector<std::string> names_;
  std::vector<TExpToken*> values_;
};

// Gives a string that is equal for equal values: the type number, a colon, then the value. Strings
// and blobs give their text and floats and timestamps go through FloatToText. Other types give
// their raw bytes, with the length clamped to 0 through Capacity.
inline std::string Render(const TExpToken& v) {
  if (v.IsNull) return "NULL";
  std::string out = std::to_string(v.DataType) + ":";
  const std::int32_t size = std::max<std::int32_t>(0, std::min(v.Size, v.Capacity()));
  if (v.DataType == dt::String || v.DataType == dt::Blob) return out + std::string(v.StringValue());
  if (v.DataType == dt::Float || v.DataType == dt::Timestamp) {
    const double d = v.FloatValue();
    // NaN never equals itself, so d != d detects it and spells it out. Otherwise FloatToText would
    // not give a fixed string to compare.
    return out + (d != d ? std::string("nan") : FloatToText(d));
  }
  out.append(reinterpret_cast<const char*>(v.Data()), static_cast<std::size_t>(size));
  return out;
}

}  // namespace detail

inline TFuzzReport RunExpressionFuzz(std::uint32_t seed, std::size_t iterations) {
  TFuzzReport report;
  std::mt19937 rng(seed);
  // Returns a value from 0 to n-1, so n must be at least 1.
  auto uniform = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  detail::TColumns columns;
  const std::int64_t before = ExpTokenPool().Outstanding();
  for (std::size_t round = 0; round < iterations; ++round) {
    std::string text;
    if (uniform(2) == 0) {
      // From 1 to 14 words are used. Two times in three a space follows a word, so some words run
      // together, as in "i=".
      const std::size_t count = 1 + uniform(14);
      for (std::size_t k = 0; k < count; ++k) {
        text += detail::Vocabulary()[uniform(detail::Vocabulary().size())];
        if (uniform(3) != 0) text += " ";
      }
    } else {
      text = detail::Seeds()[uniform(detail::Seeds().size())];
      const std::size_t edits = 1 + uniform(4);
      // Edits stop early once the text is empty, because uniform(0) has no valid range. Erase
      // takes 1 to 3 characters and is cut short at the end. The copy edit inserts up to 8
      // characters taken from a random point in the text.
      for (std::size_t k = 0; k < edits && !text.empty(); ++k) {
        const std::size_t at = uniform(text.size());
        switch (uniform(4)) {
          case 0:
            text.insert(at, 1, static_cast<char>(uniform(256)));
            break;
          case 1:
            text.erase(at, 1 + uniform(3));
            break;
          case 2:
            text.insert(at, text.substr(uniform(text.size()), 1 + uniform(8)));
            break;
          default:
            text[at] = static_cast<char>(uniform(256));
            break;
        }
      }
    }
    ++report.Texts;
    // A value from 0 to 31 with bit 16 cleared, so 16 distinct option sets are used.
    const auto options = static_cast<std::uint8_t>(uniform(32) & ~16u);
    std::vector<TExpToken*> params;
    try {
      TExpressionParser parser;
      parser.Parameters = &params;
      parser.SetText(text);
      parser.NextToken();
      TExpPtr tree = parser.ParseExpression(options);
      ++report.Parsed;
      {
        const std::vector<std::uint8_t> flat = FlattenTree(*tree);
        TExpPtr back = UnflattenTree(flat);
        // Flattening must be lossless. A null or different tree read back counts as a problem even
        // when checking would later refuse the text.
        if (back == nullptr || !EqualTrees(*tree, *back)) report.Problems.push_back("flattened form: " + text);
      }
      TypeCheck(tree, columns.Options());
      ++report.Checked;
      TExpPtr value = Evaluate(*tree, columns.Context());
      // The tree is rewritten with empty options. A volatile text such as one using CURRENT_DATE
      // can give a different value on each evaluation, so those are not compared.
      TExpPtr rewritten = Rewrite(*tree, {});
      TExpPtr again = Evaluate(*rewritten, columns.Context());
      const bool volatile_value = text.find("RAND") != std::string::npos || text.find("CURRENT") != std::string::npos;
      if (!volatile_value && detail::Render(*value) != detail::Render(*again)) {
        report.Problems.push_back("folding changed the value: " + text);
      }
    } catch (const EKORALTEngineError&) {
      // Refused input: the expected outcome for most texts.
    } catch (const std::exception& e) {
      report.Problems.push_back(std::string("unexpected ") + e.what() + ": " + text);
    }
    // The count is compared with the one taken after TColumns was built, after every round
    // including refused ones. This way a leak on an error path is caught too. The run stops here
    // because the changed count would make every later round fail as well.
    if (ExpTokenPool().Outstanding() != before) {
      report.Problems.push_back("node pool unbalanced: " + text);
      break;
    }
  }
  return report;
}

}  // namespace koralt::sql::fuzz
