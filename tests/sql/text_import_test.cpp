// Import of delimited text: lines, columns, headers, formats, and damaged
// files, each refused with its exact error after the records of the lines
// before it (and only those) were appended.

#include <string>
#include <vector>

#include "transfer_fixture.h"

namespace koralt::sql::testing {
namespace {

// Tests the text import on a four-column table named "small", created fresh for each test through
// the fixture in transfer_fixture.h. Each test writes the file's bytes to in.csv, builds the
// transfer options and calls ImportText. It then checks the record count returned, the rows read
// back as texts, or the error text or context raised. ImportError builds the full engine message
// that wraps each import failure, naming the table. Table-driven suites cover damaged files and
// unreadable values, and a parameterised suite moves quoted line ends across the read buffer's
// boundary.
std::string ImportError(const std::string& message, const std::string& table = "small") {
  return "KORALT Engine Error # 11309 An error occurred during the import into the table '" + table + "' - '" +
         message + "'";
}

// A table of four columns: a and c integers, b a string with a default,
// k a smallint (with `unique_k`, under a unique index).
TTableStructure SmallStructure(bool unique_k = false) {
  TTableStructure s;
  TFieldDescriptor b = Field("b", FieldType::String, FieldSubtype::None, 20);
  // The tests expect this default wherever b's value is left out or unquoted-empty, but not where
  // it is quoted-empty.
  b.DefaultValue = "dflt";
  s.Fields = {Field("a", FieldType::Integer), b, Field("c", FieldType::Integer), Field("k", FieldType::SmallInt)};
  if (unique_k) {
    TIndexDefinition by_k;
    by_k.Name = "byK";
    // Field number 4 is k, counting from 1 as the numbers returned by TransferColumns do.
    by_k.Fields = {{4, false}};
    by_k.Unique = true;
    s.Indexes = {by_k};
  }
  return s;
}

class ImportTest : public TransferTest {
protected:
  void SetUp() override {
    TransferTest::SetUp();
    // The cursor is owned by the fixture's cursors_; small_ only points at it, so a test may
    // repoint it at another table.
    small_ = &Create("small", SmallStructure());
  }

  // Imports `bytes` into "small" (columns a, b, c unless given).
  std::uint32_t Import(const std::string& bytes, std::vector<std::string> columns = {"a", "b", "c"},
                       bool headers = false) {
    // Each call rewrites in.csv from scratch, while the table keeps the records of earlier calls.
    WriteFile(tmp_.Path("in.csv"), bytes);
    TTextTransferOptions o = Options(*small_, "in.csv", columns);
    o.WithHeaders = headers;
    return ImportText(*small_, o);
  }

  std::string ImportMessage(const std::string& bytes, std::vector<std::string> columns = {"a", "b", "c"},
                            bool headers = false) {
    // MessageOf gives "" when no engine error is raised, so a successful import makes a comparison
    // with ImportError fail.
    return MessageOf([&] { Import(bytes, columns, headers); });
  }

  std::vector<Row> Small() { return Rows(*small_); }

  TDataCursor* small_ = nullptr;
};

TEST_F(ImportTest, AppendsOneRecordPerLineAndReturnsTheCount) {
  EXPECT_EQ(Import("1,x,2\r\n3,y,4\r\n"), 2U);
  EXPECT_EQ(Small(), (std::vector<Row>{{{"a", "1"}, {"b", "x"}, {"c", "2"}}, {{"a", "3"}, {"b", "y"}, {"c", "4"}}}));
}

TEST_F(ImportTest, ReadsALastLineWithoutLineEndAndSkipsEmptyLines) {
  // The two empty lines between the records are neither counted nor appended, and "3,y,4" has no
  // line end yet is still read.
  EXPECT_EQ(Import("1,x,2\r\n\r\n\r\n3,y,4"), 2U);
  EXPECT_EQ(Small().size(), 2U);
  EXPECT_EQ(Small()[1].at("c"), "4");
}

TEST_F(ImportTest, ReadsLinesEndedByALineFeedAlone) {
  EXPECT_EQ(Import("1,x,2\n3,y,4\n"), 2U);
  EXPECT_EQ(Small()[1], (Row{{"a", "3"}, {"b", "y"}, {"c", "4"}}));
}

TEST_F(ImportTest, LeavesValuesThatAreLeftOutAtTheirDefaults) {
  // Line "5" leaves b and c out, and line "," has empty a and b; a and c have no default, so they
  // stay NULL and are missing from the Row.
  EXPECT_EQ(Import("1,,3\r\n5\r\n,\r\n"), 3U);
  EXPECT_EQ(Small(), (std::vector<Row>{{{"a", "1"}, {"b", "dflt"}, {"c", "3"}},
                                       {{"a", "5"}, {"b", "dflt"}},
                                       {{"b", "dflt"}}}));
}

TEST_F(ImportTest, ReadsAnEmptyQuotedValueAsNull) {
  // A quoted empty value gives NULL even for b, overriding its default, so the row holds no field
  // at all.
  EXPECT_EQ(Import("\"\",'',\"\"\r\n"), 1U);
  EXPECT_EQ(Small(), (std::vector<Row>{Row{}}));
}

TEST_F(ImportTest, ReadsQuotedValuesOfBothKinds) {
  // Inside quotes of either kind, a doubled quote of that kind reads as one, and a comma is text.
  EXPECT_EQ(Import("'1','it''s',\"2\"\r\n\"3\",\"say \"\"hi\"\", bye\",4\r\n"), 2U);
  EXPECT_EQ(Small()[0].at("b"), "it's");
  EXPECT_EQ(Small()[1].at("b"), "say \"hi\", bye");
  EXPECT_EQ(Small()[1].at("a"), "3");
}

TEST_F(ImportTest, ReadsTheDelimiterInsideDoubleQuotesAsText) {
  WriteFile(tmp_.Path("in.csv"), "1;\"a;b\";2\r\n");
  TTextTransferOptions o = Options(*small_, "in.csv", {"a", "b", "c"});
  o.Delimiter = ';';
  EXPECT_EQ(ImportText(*small_, o), 1U);
  EXPECT_EQ(Small()[0], (Row{{"a", "1"}, {"b", "a;b"}, {"c", "2"}}));
}

TEST_F(ImportTest, SkipsTheValuesOfAnEmptyColumnEntry) {
  WriteFile(tmp_.Path("in.csv"), "1,skipped,2\r\n");
  TTextTransferOptions o = Options(*small_, "in.csv");
  o.Columns = TransferColumnsOrEmpty(*small_, {"a", "nosuchfield", "c"});
  // An unknown name maps to column 0, whose value is read and dropped, so b keeps its default.
  EXPECT_EQ(o.Columns, (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(ImportText(*small_, o), 1U);
  EXPECT_EQ(Small()[0], (Row{{"a", "1"}, {"b", "dflt"}, {"c", "2"}}));
}

TEST_F(ImportTest, FillsFieldsByTheNamesOfTheHeaderLine) {
  // The header alone defines the columns; the column list is not used.
  EXPECT_EQ(Import("C, A ,b\r\n1,2,x\r\n", {"b"}, true), 1U);
  // Header names are trimmed and matched regardless of case: "C" takes the first value (1) and " A
  // " the second (2).
  EXPECT_EQ(Small()[0], (Row{{"a", "2"}, {"b", "x"}, {"c", "1"}}));
}

TEST_F(ImportTest, SkipsTheValuesUnderAnEmptyHeaderName) {
  // The column list is empty here, so only the header gives the fields; the value under the empty
  // name is dropped.
  EXPECT_EQ(Import("a,,c\r\n1,2,3\r\n", {}, true), 1U);
  EXPECT_EQ(Small()[0], (Row{{"a", "1"}, {"b", "dflt"}, {"c", "3"}}));
}

TEST_F(ImportTest, ReadsAHeaderLineWithoutRecords) {
  EXPECT_EQ(Import("a,b,c", {}, true), 0U);
  EXPECT_EQ(Import("a,b,c\r\n", {}, true), 0U);
  EXPECT_TRUE(Small().empty());
}

TEST_F(ImportTest, RefusesAHeaderNameThatIsNoField) {
  const ErrorContext context = ContextOf([&] { Import("a,nosuch\r\n1,2\r\n", {}, true); });
  EXPECT_EQ(context.ErrorCode, KORALT_OUTOFRANGE);
  EXPECT_EQ(context.Texts.FieldName, "nosuch");
  EXPECT_EQ(context.Texts.TableName, "small");
  // RecordID is not accepted as a header name either.
  EXPECT_EQ(CodeOf([&] { Import("RecordID\r\n1\r\n", {}, true); }), KORALT_OUTOFRANGE);
  EXPECT_TRUE(Small().empty());
}

TEST_F(ImportTest, RefusesMoreThan1024HeaderNames) {
  std::string header = "a";
  for (int i = 1; i < 1500; ++i) header += ",c";
  EXPECT_EQ(ImportMessage(header + "\r\n1\r\n", {}, true),
            ImportError("Invalid number of fields in import data at line 1"));
  // 1,024 names are allowed.
  header = "a";
  // Exactly 1,024 names pass, repeated names included.
  for (int i = 1; i < 1024; ++i) header += ",c";
  EXPECT_EQ(Import(header + "\r\n1\r\n", {}, true), 1U);
}

TEST_F(ImportTest, RefusesAnEmptyHeaderLine) {
  // With headers on, an empty first line is refused rather than skipped like other empty lines.
  EXPECT_EQ(ImportMessage("\r\n1,2,3\r\n", {}, true), ImportError("No fields specified for import data at line 1"));
}

TEST_F(ImportTest, RefusesToRunWithoutColumnsOrHeaders) {
  WriteFile(tmp_.Path("in.csv"), "1\r\n");
  TTextTransferOptions o = Options(*small_, "in.csv");
  // Options with no names fills all four columns, so the list must be cleared explicitly to reach
  // this error.
  o.Columns.clear();
  EXPECT_EQ(MessageOf([&] { ImportText(*small_, o); }), ImportError("No fields specified for import data"));
}

TEST_F(ImportTest, RefusesColumnNamesThatAreNoFields) {
  const ErrorContext context = ContextOf([&] { TransferColumns(*small_, {"a", "zz"}); });
  EXPECT_EQ(context.ErrorCode, KORALT_OUTOFRANGE);
  EXPECT_EQ(context.Texts.FieldName, "zz");
  // An empty name list gives every field in table order; names are trimmed, matched regardless of
  // case and kept in the order given.
  EXPECT_EQ(TransferColumns(*small_, {}), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(TransferColumns(*small_, {" C ", "a"}), (std::vector<int>{3, 1}));
}

TEST_F(ImportTest, RaisesTheFileNotFoundErrorForAMissingFile) {
  TTextTransferOptions o = Options(*small_, "missing.csv", {"a"});
  EXPECT_EQ(CodeOf([&] { ImportText(*small_, o); }), KORALT_OSENOENT);
}

TEST_F(ImportTest, RefusesAmbiguousSeparatorsBeforeOpeningTheFile) {
  TTextTransferOptions o = Options(*small_, "missing.csv", {"a"});
  // The file does not exist, so each delimiter error must be raised before the file is opened; d
  // is printed as a number because some of these bytes cannot be shown.
  for (char d : {'"', '\'', ' ', '\r', '\n', '\0', '\x01', '.'}) {
    o.Delimiter = d;
    EXPECT_EQ(MessageOf([&] { ImportText(*small_, o); }), ImportError("Invalid delimiter for import data"))
        << int(d);
  }
  o.Delimiter = ',';
  for (char s : {',', '5', '-', 'e', '"'}) {
    o.DecimalSeparator = s;
    // A comma as decimal separator clashes with the comma delimiter, and the test expects the
    // delimiter message for it.
    const std::string expected = s == ',' ? "Invalid delimiter for import data"
                                          : "Invalid decimal separator for import data";
    EXPECT_EQ(MessageOf([&] { ImportText(*small_, o); }), ImportError(expected)) << s;
  }
}

// ----- damaged files: the exact error, the lines before it and nothing after -----

struct DamageCase {
  // Test name suffix, the file's bytes, the inner text passed to ImportError, and how many leading
  // records must survive.
  const char* Name;
  std::string Data;
  std::string Message;
  std::size_t RowsKept;
};

class DamagedFiles : public ImportTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFiles, StopAtTheLineWithTheExactErrorKeepingTheRecordsBefore) {
  const DamageCase& c = GetParam();
  EXPECT_EQ(ImportMessage(c.Data), ImportError(c.Message));
  const std::vector<Row> rows = Small();
  ASSERT_EQ(rows.size(), c.RowsKept);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].at("a"), std::to_string(i + 1));
}

// Built with a length, since a string literal would end at the zero byte.
const std::string kNul(1, '\0');

const DamageCase kDamage[] = {
    {"MoreValuesThanColumns", "1,x,1\r\n2,x,2,9\r\n3,x,3\r\n", "Invalid number of fields in import data at line 2", 1},
    {"UnclosedDoubleQuote", "1,x\r\n2,\"open\r\n3,x\r\n",
     "Missing double quote after 'open\r\n3,x\r\n' in import data at line 2", 1},
    {"UnclosedSingleQuote", "1\r\n2\r\n3,'x", "Missing single quote after 'x' in import data at line 3", 2},
    {"CarriageReturnWithoutLineFeed", "1,x\r\n2,x\r3,x\r\n",
     "Missing line feed after carriage return in import data at line 2", 1},
    {"CarriageReturnAtTheEnd", "1,x\r\n2,x\r", "Missing line feed after carriage return in import data at line 2", 1},
    {"ByteZeroInTheMiddle", "1\r\n2\r\n3,x" + kNul + "y\r\n4\r\n", "Embedded NULL (0x00) found in import data at line 3",
     2},
    {"ByteZeroAtTheStart", kNul + "1\r\n", "Embedded NULL (0x00) found in import data at line 1", 0},
    {"ByteZeroInQuotes", "1\r\n'a" + kNul + "'\r\n", "Embedded NULL (0x00) found in import data at line 2", 1},
    {"LineNumberAfterQuotedLineEnds", "1,\"a\r\nb\r\nc\"\r\n2,x,\r\n3,x,3,3\r\n",
     "Invalid number of fields in import data at line 5", 2},
};

// The Name of each case becomes the test name, so Names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Import, DamagedFiles, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.Name); });

struct BadValueCase {
  const char* Name;
  const char* Field;
  const char* Text;
};

// Derives from TransferTest rather than ImportTest, so it works on the "every" table with one
// field of each type.
class UnreadableValues : public TransferTest, public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(UnreadableValues, AreRefusedNamingTheColumnAndTheLine) {
  const BadValueCase& c = GetParam();
  TDataCursor& every = Create("every");
  WriteFile(tmp_.Path("in.csv"), std::string("\r\n") + c.Text + "\r\n");
  TTextTransferOptions o = Options(every, "in.csv", {c.Field});
  const ErrorContext context = ContextOf([&] { ImportText(every, o); });
  EXPECT_EQ(context.ErrorCode, KORALT_IMPORTERROR);
  EXPECT_EQ(context.Texts.FieldName, c.Field);
  EXPECT_EQ(context.Texts.MessageText, "Invalid data value in import data at line 2");
  // The record failing on its first line means nothing at all is appended.
  EXPECT_TRUE(Rows(every).empty());
}

const BadValueCase kBadValues[] = {
    {"SmallIntOverflow", "si", "70000"},
    {"SmallIntUnderflow", "si", "-32769"},
    {"WordNegative", "w", "-1"},
    {"IntegerOverflow", "i", "2147483648"},
    {"IntegerFraction", "i", "1.5"},
    {"LargeIntTwentyDigits", "l", "99999999999999999999"},
    {"FloatBeyondDouble", "f", "1e400"},
    {"FloatNotANumber", "f", "nan"},
    {"BcdBeyondCurrency", "n", "99999999999999999999"},
    {"DateTwentyDigitYear", "d", "99999999999999999999-01-01"},
    {"DateInvalid", "d", "2003-02-30"},
    {"TimeInvalid", "t", "25:00:00.000"},
    {"TimestampWithoutTime", "ts", "2003-01-31"},
    {"BooleanWord", "b", "yes"},
};

INSTANTIATE_TEST_SUITE_P(Import, UnreadableValues, ::testing::ValuesIn(kBadValues),
                         [](const ::testing::TestParamInfo<BadValueCase>& info) { return std::string(info.param.Name); });

TEST_F(ImportTest, PassesKeyViolationsOnUnchangedKeepingTheRecordsBefore) {
  // Repoints small_ at a new table whose k is under a unique index; Import still writes into
  // small_.
  small_ = &Create("smallk", SmallStructure(true));
  EXPECT_EQ(CodeOf([&] { Import("1,x,1,7\r\n2,x,2,8\r\n3,x,3,7\r\n4,x,4,9\r\n", {"a", "b", "c", "k"}); }),
            KORALT_KEYVIOL);
  EXPECT_EQ(Small().size(), 2U);
}

// ----- lines that cross the 65,536-byte boundary of the read buffer -----

// Lines "n,<text>,n" whose second value is quoted and holds line ends; the
// padding of the first line moves everything after it across the boundary
// one byte at a time.
class BufferBoundary : public ImportTest, public ::testing::WithParamInterface<int> {};

TEST_P(BufferBoundary, LinesCrossingItAreReadWhole) {
  const int shift = GetParam();
  // The first line is 65,464 + shift bytes long ("1,\"" plus the padding plus "\",1\r\n"), so as
  // shift runs from 0 to 39 the boundary falls at every byte of the short lines that follow.
  std::string file = "1,\"" + std::string(65536 - 80 + shift, 'p') + "\",1\r\n";
  std::vector<std::string> texts = {"a\r\nb", "\r\n", "x\"\"y", "plain"};
  for (int i = 0; i < 24; ++i) {
    // Cycles through an embedded line end, a value that is only a line end, a doubled quote and
    // plain text.
    const std::string& t = texts[static_cast<std::size_t>(i) % texts.size()];
    file += std::to_string(i + 2) + ",\"" + t + "\"," + std::to_string(i + 2) + "\r\n";
  }
  // The long value is cut to the string column's 20 characters.
  EXPECT_EQ(Import(file), 25U) << shift;
  const std::vector<Row> rows = Small();
  ASSERT_EQ(rows.size(), 25U);
  for (int i = 0; i < 24; ++i) {
    std::string expected = texts[static_cast<std::size_t>(i) % texts.size()];
    // The doubled quote is stored as a single one.
    if (expected == "x\"\"y") expected = "x\"y";
    const Row& row = rows[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(row.at("b"), expected) << "line " << i + 2 << " shift " << shift;
    EXPECT_EQ(row.at("a"), std::to_string(i + 2));
    EXPECT_EQ(row.at("c"), std::to_string(i + 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Shifts, BufferBoundary, ::testing::Range(0, 40),
                         [](const ::testing::TestParamInfo<int>& info) { return "Shift" + std::to_string(info.param); });

TEST_F(ImportTest, RefusesALineLongerThanTheReadBuffer) {
  const std::string file = "1,x,1\r\n2,\"" + std::string(70000, 'q') + "\",2\r\n3,x,3\r\n";
  EXPECT_EQ(ImportMessage(file), ImportError("Embedded NULL (0x00) found in import data at line 2"));
  EXPECT_EQ(Small().size(), 1U);
}

TEST_F(ImportTest, RefusesAByteZeroInALargeFileKeepingTheLinesBefore) {
  const std::string text = ",\"" + std::string(100, 'x') + "\"\r\n";
  std::string file;
  int line = 1;
  while (file.size() < 150000) file += std::to_string(line++) + text;
  const int bad = line;
  file += std::to_string(line++) + ",x" + std::string(1, '\0') + "\r\n";
  while (file.size() < 250000) file += std::to_string(line++) + text;
  EXPECT_EQ(ImportMessage(file), ImportError("Embedded NULL (0x00) found in import data at line " + std::to_string(bad)));
  // Every line before the bad one is kept, and none after it.
  EXPECT_EQ(Small().size(), static_cast<std::size_t>(bad - 1));
}

TEST_F(ImportTest, ReportsProgressByTheSessionsStepEndingAt100) {
  // Four whole pieces of 256-byte lines.
  std::string file;
  char line[32];
  for (int i = 1; file.size() < 4 * 65536; ++i) {
    // "%06d," is 7 bytes, so with 247 b's and CRLF each line is 256 bytes; 1,024 lines fill four
    // buffers, and six digits suffice.
    std::snprintf(line, sizeof line, "%06d,", i);
    file += line + std::string(247, 'b') + "\r\n";
  }
  ASSERT_EQ(file.size(), 4U * 65536);
  std::vector<int> reports;
  small_->OnProgress = [&](int percent) { reports.push_back(percent); };
  // With four steps over four buffers, one report is expected after each buffer.
  session_.ProgressSteps = 4;  // a report each 25 percent
  Import(file);
  EXPECT_EQ(reports, (std::vector<int>{25, 50, 75, 100}));
  reports.clear();
  // An empty file still reports 100 once.
  EXPECT_EQ(Import(""), 0U);
  EXPECT_EQ(reports, (std::vector<int>{100}));
}

}  // namespace
}  // namespace koralt::sql::testing
