/*
 * Tests, with gtest, the checks run on a table's field definitions before the table is made, the
 * layout those checks produce, the parsing of default, minimum and maximum texts, and the store's
 * limits on BLOB count and record length. ValidateFieldDefinitions takes a numbered list of
 * descriptors and throws EKORALTEngineError, whose code and context the helpers capture. When the
 * fields pass, it trims names, clears lengths and scales that a type does not use, fills in sizes
 * and offsets, and returns the record length. CheckFieldStorageLimits runs on fields that are
 * already laid out, either by that call or by DeriveFieldLayout, and refuses what the store cannot
 * hold.
 */
#include "storage/records/field_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/errors.h"

namespace koralt {
namespace {

// Sets only name, type and length; FieldNo keeps the descriptor's default until Numbered sets it.
TFieldDescriptor Define(std::string name, FieldType type, std::uint16_t length = 0) {
  TFieldDescriptor field;
  field.FieldName = std::move(name);
  field.DataType = type;
  field.Length = length;
  return field;
}

// Numbers the fields 1..n, as the create path does.
std::vector<TFieldDescriptor> Numbered(std::vector<TFieldDescriptor> fields) {
  // The int16 cast is wide enough for the 1,025 fields the largest test builds.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
  return fields;
}

// The code raised by validating `fields`, 0 when they pass.
std::uint16_t ValidationError(std::vector<TFieldDescriptor> fields, ErrorContext* context = nullptr) {
  try {
    ValidateFieldDefinitions(fields, "lyrics");
    return 0;
  } catch (const EKORALTEngineError& error) {
    if (context) *context = error.Context();
    return error.ErrorCode();
  }
}

// Unlike ValidationError, takes the fields by reference and expects their sizes and offsets to be
// derived already. A pass gives 0 here, though CheckFieldStorageLimits itself returns the record
// length.
std::uint16_t StorageError(const std::vector<TFieldDescriptor>& fields) {
  try {
    CheckFieldStorageLimits(fields, "lyrics");
    return 0;
  } catch (const EKORALTEngineError& error) {
    return error.ErrorCode();
  }
}

// The bounds are inclusive: no fields is too few, 1,024 pass and the 1,025th is refused, with the
// table name put in the error context.
TEST(FieldValidation, FieldCountMustBeOneTo1024) {
  EXPECT_EQ(ValidationError({}), KORALT_FLDLIMIT);
  std::vector<TFieldDescriptor> many;
  for (int i = 0; i < 1024; ++i) many.push_back(Define("f" + std::to_string(i), FieldType::Integer));
  EXPECT_EQ(ValidationError(Numbered(many)), 0);
  many.push_back(Define("extra", FieldType::Integer));
  ErrorContext context;
  EXPECT_EQ(ValidationError(Numbered(many), &context), KORALT_FLDLIMIT);
  EXPECT_EQ(context.Texts.TableName, "lyrics");
}

TEST(FieldValidation, NamesAreTrimmedBeforeUse) {
  // Blanks are stripped in the caller's own vector, because this test calls
  // ValidateFieldDefinitions directly.
  std::vector<TFieldDescriptor> fields = Numbered({Define("  number  ", FieldType::Integer)});
  ValidateFieldDefinitions(fields, "lyrics");
  EXPECT_EQ(fields[0].FieldName, "number");
}

// Refused: names that are blank after trimming; RecordID and RecordHash in any case, even with
// blanks around them; a first character that is a digit, '-', '$' or one of the two byte values
// shown; and 61 characters. Each bad name comes second, so it is reached after a good first field.
TEST(FieldValidation, RefusesBadNames) {
  const std::string bad[] = {
      "",           "   ",        "RecordID",   "RECORDID", "recordid", " RecordHash ", "RECORDHASH",
      "1abc",       "-a",         " 9x",        "\xFF" "a", "\x7F" "a", std::string(61, 'n'),
      "$x",
  };
  for (const std::string& name : bad) {
    ErrorContext context;
    EXPECT_EQ(ValidationError(Numbered({Define("ok", FieldType::Integer), Define(name, FieldType::Integer)}), &context),
              KORALT_INVALIDFIELDNAME)
        << name;
    EXPECT_EQ(context.Texts.TableName, "lyrics");
  }
}

// Accepted: a leading underscore, inner blanks, high bytes, exactly 60 characters, and names that
// only contain a reserved name.
TEST(FieldValidation, AcceptsGoodNames) {
  const std::string good[] = {"_a", "a b", "Z9", "\xC7\xE1\xDD", "\x80x", "\xFE", std::string(60, 'n'),
                              "RecordIDs", "xRecordID"};
  for (const std::string& name : good) {
    EXPECT_EQ(ValidationError(Numbered({Define(name, FieldType::Integer)})), 0) << name;
  }
}

// Names are compared after trimming and without regard to case, so the context carries the second,
// trimmed spelling. The first high-byte pair counts as one name in that comparison; the last pair
// does not.
TEST(FieldValidation, DuplicateNamesIgnoreCase) {
  ErrorContext context;
  EXPECT_EQ(ValidationError(Numbered({Define("Poem", FieldType::Integer), Define("POEM ", FieldType::Integer)}),
                            &context),
            KORALT_INVALIDFIELDNAME);
  EXPECT_EQ(context.Texts.FieldName, "POEM");
  EXPECT_EQ(ValidationError(Numbered({Define("\x9Cx", FieldType::Integer), Define("\x8CX", FieldType::Integer)})),
            KORALT_INVALIDFIELDNAME);
  EXPECT_EQ(ValidationError(Numbered({Define("\xE0", FieldType::Integer), Define("a", FieldType::Integer)})), 0);
}

TEST(FieldValidation, NamesAreCheckedBeforeTypes) {
  // The first field's type is wrong and the second field's name is; names
  // come first.
  EXPECT_EQ(ValidationError(Numbered({Define("a", FieldType::Unknown), Define("1b", FieldType::Integer)})),
            KORALT_INVALIDFIELDNAME);
}

// Each case changes only the second field, so the context must name 'x' and not the valid 'first'.
// Together with the next test these fix the ranges: strings 1..512, fixed bytes up to 512, and
// BLOB compression up to 9. Other types take no compression, and no field may be calculated.
TEST(FieldValidation, RefusesBadTypeDefinitions) {
  struct Case {
    const char* what;
    std::function<void(TFieldDescriptor&)> change;
  };
  const Case cases[] = {
      {"type 0", [](TFieldDescriptor& f) { f.DataType = FieldType::Unknown; }},
      {"type 13", [](TFieldDescriptor& f) { f.DataType = static_cast<FieldType>(13); }},
      {"type 19", [](TFieldDescriptor& f) { f.DataType = static_cast<FieldType>(19); }},
      {"string length 0", [](TFieldDescriptor& f) { f.DataType = FieldType::String; f.Length = 0; }},
      {"string length 513", [](TFieldDescriptor& f) { f.DataType = FieldType::String; f.Length = 513; }},
      {"bytes length 0", [](TFieldDescriptor& f) { f.DataType = FieldType::Bytes; f.Length = 0; }},
      {"varbytes length 600", [](TFieldDescriptor& f) { f.DataType = FieldType::VarBytes; f.Length = 600; }},
      {"compressed integer", [](TFieldDescriptor& f) { f.Compression = 1; }},
      {"BLOB compression 10", [](TFieldDescriptor& f) { f.DataType = FieldType::Blob; f.Compression = 10; }},
      {"calculated", [](TFieldDescriptor& f) { f.Calculated = true; }},
  };
  for (const Case& c : cases) {
    std::vector<TFieldDescriptor> fields = Numbered({Define("first", FieldType::Integer), Define("x", FieldType::Integer)});
    c.change(fields[1]);
    ErrorContext context;
    EXPECT_EQ(ValidationError(fields, &context), KORALT_INVALIDFLDTYPE) << c.what;
    EXPECT_EQ(context.Texts.FieldName, "x") << c.what;
    EXPECT_EQ(context.Texts.TableName, "lyrics") << c.what;
  }
}

// A repeated FieldNo is reported with the type error code, not the name one.
TEST(FieldValidation, DuplicateFieldNumbersAreRefused) {
  std::vector<TFieldDescriptor> fields = Numbered({Define("a", FieldType::Integer), Define("b", FieldType::Integer)});
  fields[1].FieldNo = 1;
  EXPECT_EQ(ValidationError(fields), KORALT_INVALIDFLDTYPE);
}

TEST(FieldValidation, AcceptsLimitsOfLengthAndCompression) {
  std::vector<TFieldDescriptor> fields = Numbered({
      Define("s1", FieldType::String, 1), Define("s512", FieldType::String, 512), Define("b512", FieldType::Bytes, 512),
      Define("v1", FieldType::VarBytes, 1), Define("blob", FieldType::Blob)});
  fields[4].Compression = 9;
  EXPECT_EQ(ValidationError(fields), 0);
}

// Each type keeps only what it uses. The integer's length is dropped and its physical size set to
// 4. The string keeps its length but loses its scale. BCD drops its length but keeps its scale,
// which is copied to PhysicalScale. The float loses its scale.
TEST(FieldValidation, ForcesLengthAndScaleToZeroWhereMeaningless) {
  std::vector<TFieldDescriptor> fields = Numbered({Define("n", FieldType::Integer, 7), Define("s", FieldType::String, 5),
                                                   Define("d", FieldType::Bcd, 9), Define("f", FieldType::Float)});
  fields[1].Scale = 3;
  fields[2].Scale = 2;
  fields[3].Scale = 4;
  const std::uint32_t length = ValidateFieldDefinitions(fields, "lyrics");
  EXPECT_EQ(fields[0].Length, 0);
  EXPECT_EQ(fields[0].PhysicalSize, 4);
  EXPECT_EQ(fields[1].Length, 5);
  EXPECT_EQ(fields[1].Scale, 0);
  EXPECT_EQ(fields[2].Length, 0);
  EXPECT_EQ(fields[2].Scale, 2);
  EXPECT_EQ(fields[2].PhysicalScale, 2);
  EXPECT_EQ(fields[3].Scale, 0);
  // 25 + 5 + 7 + 35 + 9 = 81 -> 88.
  EXPECT_EQ(length, 88u);
  // The float's offset is the sum of everything before it: 25 + 5 + 7 + 35 = 72.
  EXPECT_EQ(fields[3].Offset, 72);
}

// The total is rounded up to a multiple of 8, as 81 became 88, so a single one-character field
// still gives 32.
TEST(FieldValidation, SingleCharFieldGivesRecordLength32) {
  std::vector<TFieldDescriptor> fields = Numbered({Define("c", FieldType::String, 1)});
  fields[0].SubType = FieldSubtype::FixedChar;
  EXPECT_EQ(ValidateFieldDefinitions(fields, "t"), 32u);
}

// Keywords match without regard to case, and only where they fit the type: a date takes
// CURRENT_DATE, a time CURRENT_TIME, and a timestamp any of the three or a bare date or time.
// Dates and times must be real calendar and clock values, integers must fit their width, booleans
// take only the two words, and text and byte types take anything.
TEST(ValueTexts, ValidateByType) {
  struct Case {
    FieldType type;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {FieldType::Date, "", true},
      {FieldType::Date, "CURRENT_DATE", true},
      {FieldType::Date, "current_date", true},
      {FieldType::Date, "2020-02-29", true},
      {FieldType::Date, "2021-02-29", false},
      {FieldType::Date, "CURRENT_TIME", false},
      {FieldType::Time, "CURRENT_TIME", true},
      {FieldType::Time, "23:59:59.999", true},
      {FieldType::Time, "24:00", false},
      {FieldType::Time, "CURRENT_DATE", false},
      {FieldType::Timestamp, "CURRENT_TIMESTAMP", true},
      {FieldType::Timestamp, "CURRENT_DATE", true},
      {FieldType::Timestamp, "Current_Time", true},
      {FieldType::Timestamp, "2020-01-01", true},
      {FieldType::Timestamp, "2020-01-01 10:00:00", true},
      {FieldType::Timestamp, "10:00", true},
      {FieldType::Timestamp, "CURRENT_GUID", false},
      {FieldType::Boolean, "true", true},
      {FieldType::Boolean, "FALSE", true},
      {FieldType::Boolean, "1", false},
      {FieldType::SmallInt, "-32768", true},
      {FieldType::SmallInt, "40000", false},
      {FieldType::Integer, "2147483647", true},
      {FieldType::Integer, "2147483648", false},
      {FieldType::Integer, "1.5", false},
      {FieldType::Word, "65535", true},
      {FieldType::Word, "-1", false},
      {FieldType::LargeInt, "-9223372036854775808", true},
      {FieldType::LargeInt, "9223372036854775808", false},
      {FieldType::Float, "1.5e10", true},
      {FieldType::Float, "1,5", false},
      {FieldType::Bcd, "12.345", true},
      {FieldType::Bcd, "twelve", false},
      {FieldType::String, "anything at all", true},
      {FieldType::String, "CURRENT_GUID", true},
      {FieldType::Blob, "x", true},
      {FieldType::Bytes, "x", true},
      {FieldType::VarBytes, "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidValueText(c.type, c.text), c.valid) << static_cast<int>(c.type) << " '" << c.text << "'";
  }
}

// which picks DefaultValue, MinValue or MaxValue in turn. The reference lets the same slot be set
// bad and then good within one vector.
TEST(ValueTexts, InvalidDefaultMinimumOrMaximumIsRefused) {
  for (int which = 0; which < 3; ++which) {
    std::vector<TFieldDescriptor> fields = Numbered({Define("n", FieldType::Integer)});
    std::string& text = which == 0 ? fields[0].DefaultValue : which == 1 ? fields[0].MinValue : fields[0].MaxValue;
    text = "abc";
    ErrorContext context;
    EXPECT_EQ(ValidationError(fields, &context), KORALT_INVALIDVCHKSTRUCT) << which;
    EXPECT_EQ(context.Texts.FieldName, "n");
    text = "12";
    EXPECT_EQ(ValidationError(fields), 0) << which;
  }
}

// Lays out a copy, so CheckFieldStorageLimits sees sizes and offsets without the fields going
// through validation.
std::vector<TFieldDescriptor> Laid(std::vector<TFieldDescriptor> fields) {
  DeriveFieldLayout(fields);
  return fields;
}

TEST(StorageLimits, AtMost128BlobFields) {
  std::vector<TFieldDescriptor> fields;
  for (int i = 0; i < 128; ++i) fields.push_back(Define("b" + std::to_string(i), FieldType::Blob));
  fields = Numbered(fields);
  EXPECT_EQ(ValidationError(fields), 0);
  EXPECT_EQ(StorageError(Laid(fields)), 0);
  // Renumbering gives the new field FieldNo 129, and Laid derives the layout again for the longer
  // list.
  fields.push_back(Define("one_more", FieldType::Blob));
  fields = Numbered(fields);
  EXPECT_EQ(ValidationError(fields), 0);  // only the store counts BLOB fields
  EXPECT_EQ(StorageError(Laid(fields)), KORALT_BLOBLIMIT);
}

TEST(StorageLimits, RecordLengthAtMost32768) {
  // 63 fields of 511 bytes (512 with the flag) and one of 486: the position
  // ends at exactly 32,768.
  std::vector<TFieldDescriptor> fields;
  for (int i = 0; i < 63; ++i) fields.push_back(Define("b" + std::to_string(i), FieldType::Bytes, 511));
  fields.push_back(Define("last", FieldType::Bytes, 486));
  fields = Numbered(fields);
  // 63 × 512 = 32,256, and the last field takes 487, which leaves 25 of the 32,768. That matches
  // the 25 that starts the layout sum in the earlier test.
  EXPECT_EQ(ValidateFieldDefinitions(fields, "lyrics"), 32768u);
  EXPECT_EQ(StorageError(fields), 0);
  EXPECT_EQ(CheckFieldStorageLimits(fields, "lyrics"), 32768u);

  // Shorter by up to 7 bytes still rounds to 32,768.
  fields.back().Length = 479;
  // 479 gives 32,761, which rounds up to 32,768.
  EXPECT_EQ(ValidateFieldDefinitions(fields, "lyrics"), 32768u);

  // One byte more rounds to 32,776 and is refused.
  fields.back().Length = 487;
  // 487 gives 32,769, one byte past the limit before rounding.
  EXPECT_EQ(ValidateFieldDefinitions(fields, "lyrics"), 32776u);
  EXPECT_EQ(StorageError(fields), KORALT_RECTOOBIG);
}

TEST(StorageLimits, FarTooLongLayoutsAreRefusedNotWrapped) {
  // 1,024 strings of 512 characters: over half a megabyte of record.
  std::vector<TFieldDescriptor> fields;
  for (int i = 0; i < 1024; ++i) fields.push_back(Define("s" + std::to_string(i), FieldType::String, 512));
  fields = Numbered(fields);
  // Each 512-character string takes 514, as the 5-character one took 7: 1,024 × 514 + 25 =
  // 526,361, rounded up to 526,368. That is more than 16 bits hold, and the check must still
  // refuse it.
  EXPECT_EQ(ValidateFieldDefinitions(fields, "lyrics"), 526368u);
  EXPECT_EQ(StorageError(fields), KORALT_RECTOOBIG);
}

}  // namespace
}  // namespace koralt
