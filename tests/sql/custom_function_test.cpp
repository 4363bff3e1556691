/*
 * Tests how user-defined SQL functions receive their arguments and return their results.
 * BuildParameterRecord packs argument tokens into a flat record, a list of field descriptors and
 * out-of-line memo texts. TakeCustomResult turns the bytes a function returns into a value of its
 * declared type. A fixture registers four functions in a TDataEngine whose OnCustomFunction hook
 * computes them from that record. Later tests cover case-insensitive lookup, NULL propagation,
 * failing or missing hooks, argument type checks, and TEXTSEARCH, TEXTOCCURS and LASTAUTOINC
 * through the FunctionServices hooks, which each test resets after use.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "function_support.h"
#include "platform/byte_order.h"
#include "sql/functions/custom_function.h"
#include "sql/functions/functions.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"

namespace koralt::sql::testing {
namespace {

// Each field is one flag byte (1 for a value, 0 for NULL) followed by its data, and the first
// field starts at offset 25. For example, the trimmed "abc" takes 1 + 3 + a terminating zero = 5
// bytes, so the integer starts at 30.
TEST(CustomFunctionRecord, LaysTheArgumentsOutLikeATableRecord) {
  TExpPtr text = NewToken(), number = NewToken(), long_text = NewToken(), memo = NewToken(), null = NewToken(),
          empty = NewToken(), fixed = NewToken();
  text->SetString("abc  ");
  number->SetInteger(7);
  const std::string six_hundred(600, 'x');
  long_text->SetString(six_hundred);
  memo->SetString("xyz", st::Memo);
  null->SetNull(dt::Unknown);
  empty->SetString("   ");
  fixed->SetString("ab ");
  fixed->SubType = st::FixedChar;
  // Only the fifth parameter declares a type, Date, so the untyped NULL argument is the one that
  // shows a declared type being used.
  TCustomFunctionDef def{"F", dt::Integer, 0, {{}, {}, {}, {}, {dt::Date, 0}, {}, {}}};

  TParameterRecord record;
  ASSERT_TRUE(BuildParameterRecord({text.get(), number.get(), long_text.get(), memo.get(), null.get(), empty.get(),
                                    fixed.get()},
                                   &def, record));
  struct Expected {
    FieldType type;
    FieldSubtype subtype;
    std::uint16_t length;
    std::uint16_t offset;
    std::uint8_t flag;
  };
  const Expected expected[] = {
      {FieldType::String, FieldSubtype::None, 3, 25, 1},  // trailing blanks removed
      {FieldType::Integer, FieldSubtype::None, 0, 30, 1},
      {FieldType::Blob, FieldSubtype::Memo, 0, 35, 1},  // over 512 characters: by reference
      {FieldType::Blob, FieldSubtype::Memo, 0, 44, 1},
      {FieldType::Date, FieldSubtype::None, 0, 53, 0},     // an untyped NULL takes the declared type
      {FieldType::String, FieldSubtype::None, 1, 58, 0},   // blanks only: empty, so NULL
      {FieldType::String, FieldSubtype::FixedChar, 3, 61, 1},  // a fixed-length string keeps its blanks
  };
  ASSERT_EQ(record.Fields.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const TFieldDescriptor& f = record.Fields[i];
    EXPECT_EQ(f.FieldNo, static_cast<std::int16_t>(i + 1));
    EXPECT_EQ(f.DataType, expected[i].type) << i;
    EXPECT_EQ(f.SubType, expected[i].subtype) << i;
    EXPECT_EQ(f.Length, expected[i].length) << i;
    EXPECT_EQ(f.Offset, expected[i].offset) << i;
    EXPECT_EQ(record.Record[f.Offset], expected[i].flag) << i;
  }
  EXPECT_EQ(record.Record.size(), 72u);  // 25 + 5 + 5 + 9 + 9 + 5 + 3 + 5 = 66, rounded up to 8
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record.Record[26]), 4), std::string("abc\0", 4));
  EXPECT_EQ(le::I32(&record.Record[31]), 7);
  // The 600-character text is not inlined. Its reference holds the length 600 at offset 36 and a
  // second word that reads 1 here at offset 40, while the text itself comes back from
  // record.Memos.
  EXPECT_EQ(le::U32(&record.Record[36]), 600u);
  EXPECT_EQ(le::U32(&record.Record[40]), 1u);
  // Unlike the plain string at 26, the FixedChar value keeps its trailing blank before the
  // terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record.Record[62]), 4), std::string("ab \0", 4));

  // MemoText needs the record bytes, the field list and the memo list together, so all three are
  // copied into the call.
  TCustomFunctionCall call;
  call.ParamRecord = record.Record;
  call.ParamFields = record.Fields;
  call.Memos = record.Memos;
  EXPECT_EQ(call.MemoText(record.Fields[2]), std::optional<std::string_view>(six_hundred));
  EXPECT_EQ(call.MemoText(record.Fields[3]), std::optional<std::string_view>("xyz"));
  // Field 4 is the NULL Date, which has no memo text.
  EXPECT_EQ(call.MemoText(record.Fields[4]), std::nullopt);
  // A reference whose length does not match its text is refused.
  std::vector<std::uint8_t> damaged = record.Record;
  // Offset 45 is the length word of the "xyz" reference that starts at 44. Writing 4 over its
  // length 3 makes the reference disagree with its text.
  le::PutU32(&damaged[45], 4);
  call.ParamRecord = damaged;
  EXPECT_EQ(call.MemoText(record.Fields[3]), std::nullopt);
}

// The third member of TValueType caps string results. With a cap of 3 only "He" is kept, so the
// cap counts one byte beyond the text. Strings also end at a zero byte, and an empty or too short
// buffer makes TakeCustomResult return false.
TEST(CustomFunctionRecord, ResultBytesBecomeAValueOfTheDeclaredType) {
  TExpPtr out = NewToken();
  auto take = [&](std::vector<std::uint8_t> bytes, TValueType type) {
    // A false return is shown as the text "NULL".
    return TakeCustomResult(bytes, type, *out) ? FunctionValueText(*out) : std::string("NULL");
  };
  EXPECT_EQ(take({'H', 'i', 0, 'x'}, {dt::String, 0, 0, 0}), "'Hi'");
  EXPECT_EQ(take({'H', 'e', 'l', 'l', 'o'}, {dt::String, 0, 3, 0}), "'He'");
  EXPECT_EQ(take({}, {dt::String, 0, 0, 0}), "NULL");
  EXPECT_EQ(take({'m', 'e', 'm', 'o'}, {dt::Blob, st::Memo, 0, 0}), "memo'memo'");
  EXPECT_EQ(take({1, 2, 3}, {dt::Blob, 0, 0, 0}), "blob:010203");
  EXPECT_EQ(take({7, 0, 0, 0}, {dt::Integer, 0, 4, 0}), "7");
  EXPECT_EQ(take({7, 0, 0}, {dt::Integer, 0, 4, 0}), "NULL");  // too short for its type
  // Any nonzero boolean value, here 5, reads as TRUE.
  EXPECT_EQ(take({5, 0}, {dt::Boolean, 0, 2, 0}), "TRUE");
  std::vector<std::uint8_t> half(8);
  le::PutF64(half.data(), 0.5);
  EXPECT_EQ(take(half, {dt::Float, 0, 8, 0}), "float:0.5");
  EXPECT_EQ(take({0, 0, 0}, {dt::Float, 0, 8, 0}), "NULL");
  const TBcd bcd = CurrencyToBcd(125000, 2);
  EXPECT_EQ(take({bcd.begin(), bcd.end()}, {dt::Bcd, 0, 34, 2}), "bcd:12.5");
}

// Functions defined in the engine's table, called through its hook.
class CustomFunctions : public ::testing::Test {
protected:
  // The table uses mixed-case names, but the hook is called with upper-case names, which is why it
  // compares against "ADDUP", "GREETING" and "MEMOLENGTH".
  CustomFunctions() {
    engine_.CustomFunctions = {
        {"AddUp", dt::Integer, 0, {{dt::Integer, 0}, {dt::Integer, 0}}},
        {"Greeting", dt::String, 0, {{dt::String, 0}}},
        {"MemoLength", dt::Integer, 0, {{dt::Blob, st::Memo}}},
        {"Nothing", dt::Float, 0, {}},
    };
    // Each call's name is recorded before fail_ can make the hook throw, so tests see the call
    // even when it fails. Returning nullopt gives a NULL result.
    engine_.Hooks.OnCustomFunction = [this](const TCustomFunctionCall& call)
        -> std::optional<std::vector<std::uint8_t>> {
      names_.push_back(call.Name);
      if (fail_) throw std::runtime_error("the application's own failure");
      if (call.Name == "ADDUP") {
        std::int32_t sum = 0;
        for (const TFieldDescriptor& f : call.ParamFields) {
          const TFieldRead read = ReadField(f, call.ParamRecord);
          if (read.IsNull) return std::nullopt;
          // Values come in their own types.
          switch (f.DataType) {
            // Columns si and w arrive as SmallInt and Word rather than converted to the declared
            // Integer, so each width is read on its own. Any other type ends the sum with NULL.
            case FieldType::SmallInt:
              sum += le::I16(read.Bytes.data());
              break;
            case FieldType::Word:
              sum += le::U16(read.Bytes.data());
              break;
            case FieldType::Integer:
              sum += le::I32(read.Bytes.data());
              break;
            default:
              return std::nullopt;
          }
        }
        // The result is four little-endian bytes, matching the declared Integer result, since
        // TakeCustomResult gives NULL for fewer.
        std::vector<std::uint8_t> out(4);
        le::PutI32(out.data(), sum);
        return out;
      }
      if (call.Name == "GREETING") {
        // The argument is read without its trailing blanks, as Greeting('Abc   ') giving 'Hello
        // Abc' shows.
        const std::string name = ReadFieldText(call.ParamFields[0], call.ParamRecord);
        const std::string text = "Hello " + name;
        return std::vector<std::uint8_t>(text.begin(), text.end());
      }
      if (call.Name == "MEMOLENGTH") {
        const auto text = call.MemoText(call.ParamFields[0]);
        // A missing memo text gives NULL rather than a length of 0.
        if (!text) return std::nullopt;
        std::vector<std::uint8_t> out(4);
        le::PutI32(out.data(), static_cast<std::int32_t>(text->size()));
        return out;
      }
      // Nothing has no branch here, so calling it always gives NULL.
      return std::nullopt;
    };
  }

  TDataEngine engine_;
  // Names of the hook's calls, in call order.
  std::vector<std::string> names_;
  // Set by a test to make the hook throw.
  bool fail_ = false;
};

// Worked values: AddUp(i, 3) = 10 puts i at 7, ADDUP(si, 1) = 6 puts si at 5, so addup(si, w) = 14
// puts w at 9. REPEAT('ab' FOR 300) is 600 characters, which is over 512, so it travels by
// reference as in the first test.
TEST_F(CustomFunctions, AreFoundWithoutRegardToCaseAndCalledByTheirUpperCaseName) {
  EXPECT_EQ(FunctionResult("AddUp(i, 3)"), "10");
  EXPECT_EQ(FunctionResult("addup(si, w)"), "14");
  EXPECT_EQ(FunctionResult("Greeting(s)"), "'Hello Abc'");
  EXPECT_EQ(FunctionResult("Greeting('Abc   ')"), "'Hello Abc'");
  EXPECT_EQ(FunctionResult("MEMOLENGTH(m)"), "19");
  EXPECT_EQ(FunctionResult("MEMOLENGTH(REPEAT('ab' FOR 300))"), "600");
  EXPECT_EQ(FunctionResult("Nothing()"), "NULL");
  ASSERT_FALSE(names_.empty());
  EXPECT_EQ(names_.front(), "ADDUP");
}

TEST_F(CustomFunctions, NullArgumentsAndNoResultGiveNull) {
  // Both a NULL column and the literal NULL reach the hook as a NULL field, and its IsNull check
  // returns no result.
  EXPECT_EQ(FunctionResult("ADDUP(i, n)"), "NULL");
  EXPECT_EQ(FunctionResult("ADDUP(i, NULL)"), "NULL");
  EXPECT_EQ(FunctionResult("MEMOLENGTH(e)"), "NULL");
}

TEST_F(CustomFunctions, AFailingFunctionIsNullAndTheExpressionGoesOn) {
  // A throwing hook gives NULL without ending evaluation: the second expression still sees i as 7.
  // Removing the hook also gives NULL rather than an error.
  fail_ = true;
  EXPECT_EQ(FunctionResult("ADDUP(i, 1)"), "NULL");
  EXPECT_EQ(FunctionResult("ADDUP(i, 1) IS NULL AND i = 7"), "TRUE");
  engine_.Hooks.OnCustomFunction = nullptr;
  EXPECT_EQ(FunctionResult("ADDUP(i, 1)"), "NULL");
}

TEST_F(CustomFunctions, ArgumentsMustBeComparableWithTheirParameters) {
  // A mismatch with a declared parameter type, or a missing argument, comes back as error text
  // naming the upper-case function, while a SmallInt against an Integer parameter is accepted.
  EXPECT_EQ(FunctionResult("ADDUP(s, 1)"), "Type mismatch between ADDUP function argument and expression 's' in filter expression");
  EXPECT_EQ(FunctionResult("Greeting(d)"),
            "Type mismatch between GREETING function argument and expression 'd' in filter expression");
  EXPECT_EQ(FunctionResult("ADDUP(si, 1)"), "6");  // any number is comparable with an integer
  EXPECT_EQ(FunctionResult("ADDUP(1)"), "Comma separator expected after ADDUP function argument, instead found ')' in "
                                        "filter expression");
  EXPECT_EQ(FunctionResult("Unknown(1)"), "Unknown or unexpected function 'Unknown' found in filter expression");
}

TEST(TextSearch, AsksTheColumnsTableOrTheTokenizer) {
  TDataEngine engine;
  TColumns columns;
  TCheckOptions options = columns.CheckOptions();
  // Besides binding, each column is given the TColumns object as its SourceTable.
  options.Bind = [&columns](TExpToken& column) {
    if (!columns.Bind(column)) return false;
    column.SourceTable = &columns;
    return true;
  };
  auto value = [&](const std::string& text) {
    TExpPtr tree = ParseChecked(text, options);
    return FunctionValueText(*Evaluate(*tree, columns.Context()));
  };
  // 'POEM missing' fails while 'poem whole' matches, so every word must be found. 'po*' matches by
  // prefix, and column e matches nothing.
  EXPECT_EQ(value("TEXTSEARCH('poem whole' IN m)"), "TRUE");
  EXPECT_EQ(value("TEXTSEARCH('POEM missing' IN m)"), "FALSE");
  EXPECT_EQ(value("TEXTSEARCH('po*' IN m)"), "TRUE");
  EXPECT_EQ(value("TEXTSEARCH('x' IN e)"), "FALSE");
  // TEXTOCCURS yields a count, which is 2 both for the phrase and for the 't*' prefix.
  EXPECT_EQ(value("TEXTOCCURS('the poem' IN m)"), "word:2");
  EXPECT_EQ(value("TEXTOCCURS('t*' IN m)"), "word:2");

  // With TextMatch set, that hook answers instead: it returns 3 only for column s and the words
  // "any", and TEXTSEARCH turns that nonzero count into TRUE.
  FunctionServices().TextMatch = [](const TExpToken& column, std::string_view, std::string_view words, bool) {
    return column.ColumnName == "s" && words == "any" ? 3u : 0u;
  };
  EXPECT_EQ(value("TEXTOCCURS('any' IN s)"), "word:3");
  EXPECT_EQ(value("TEXTSEARCH('any' IN s)"), "TRUE");
  // Resetting the shared hook keeps it from reaching later tests.
  FunctionServices().TextMatch = nullptr;
}

TEST(LastAutoInc, AsksTheTableTheNodeIsBoundTo) {
  TColumns columns;
  TExpPtr tree = ParseChecked("LASTAUTOINC(customer)", columns.CheckOptions());
  // With no source table set on the node, the result is 0.
  EXPECT_EQ(FunctionValueText(*Evaluate(*tree, columns.Context())), "0");
  int table = 0;
  tree->SourceTable = &table;
  // The hook is passed the node's SourceTable pointer, so it answers 42 only for &table.
  FunctionServices().LastAutoInc = [&table](const void* source) { return source == &table ? 42 : -1; };
  EXPECT_EQ(FunctionValueText(*Evaluate(*tree, columns.Context())), "42");
  FunctionServices().LastAutoInc = nullptr;
}

}  // namespace
}  // namespace koralt::sql::testing
