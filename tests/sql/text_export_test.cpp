// Export of delimited text, and export followed by import: every field type,
// both quote kinds, headers, column lists and format options; and a file
// written by Python's csv module read back exactly.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transfer_fixture.h"

namespace koralt::sql::testing {
namespace {

// Builds the whole message text that MessageOf returns for a failed export; the table defaults to
// "every", the one ExportTest creates in SetUp.
std::string ExportError(const std::string& message, const std::string& table = "every") {
  return "KORALT Engine Error # 11310 An error occurred during the export from the table '" + table + "' - '" +
         message + "'";
}

// Strings that need every rule of the file layout.
const std::vector<std::string> kHardStrings = {
    "plain",          "comma, inside", "semi;colon",       "say \"hi\", bye", "5\" pipe",   "it's",
    "it''s",          "two\r\nlines",  "line feed\nonly",  "  leading blanks", "tab\there", "'quoted'",
    "\"dq\"",         "\xC7\xE1\xD3\xE1\xC7\xE3",             "trailing blanks go  ",
};

// Rows of the "every" table with a value in every field but the BLOBs and
// bytes, and a row of NULLs.
std::vector<Row> EveryRows() {
  // Builds one row per entry of kHardStrings (15 rows), then one row that holds only "ai", 16 rows
  // in all.
  std::vector<Row> rows;
  // Dates well inside the window of two-digit years.
  const char* dates[] = {"2003-01-31", "1990-06-15", "2030-12-31", "2000-02-29"};
  // The arrays have 4, 5, 6 and 5 entries and are indexed by different moduli, so across the 15
  // rows the values of different columns are not paired the same way each time.
  const char* times[] = {"00:05:09.007", "12:30:00.000", "22:30:15.250", "23:59:59.999", "11:00:00.000"};
  const char* floats[] = {"1.5", "0.1", "-2.5e-07", "1e+20", "3.14159265358979", "0"};
  const char* bcds[] = {"12.34", "-0.5", "922337203685477.58", "0", "-1"};
  for (std::size_t i = 0; i < kHardStrings.size(); ++i) {
    Row r;
    r["s"] = kHardStrings[i];
    // Even rows give the fixed-width column a value padded with blanks and odd rows fill it, so
    // padding must come back unchanged after a round trip.
    r["c"] = i % 2 == 0 ? "ab    " : "abcdef";
    // The last digit is i % 10, so the final group always has twelve hex digits; for example, i =
    // 12 ends in "000000000002}".
    r["g"] = "{8E1A2B3C-0000-4000-8000-00000000000" + std::to_string(i % 10) + "}";
    r["d"] = dates[i % 4];
    r["b"] = i % 2 == 0 ? "true" : "false";
    r["si"] = i % 3 == 0 ? "-32768" : "32767";
    // Spans the int range without overflow: i = 0 gives -2147483647 and i = 14 gives 14000042 -
    // 2147483647 = -2133483605.
    r["i"] = std::to_string(static_cast<int>(i) * 1000003 - 2147483647);
    r["f"] = floats[i % 6];
    r["mo"] = i % 2 == 0 ? "12.34" : "-0.01";
    r["n"] = bcds[i % 5];
    r["t"] = times[i % 5];
    // Shifts both indexes so the timestamp differs from "d" and "t" in the same row; for example,
    // i = 0 gives "1990-06-15 22:30:15.250".
    r["ts"] = std::string(dates[(i + 1) % 4]) + " " + times[(i + 2) % 5];
    r["w"] = i % 2 == 0 ? "65535" : "0";
    r["l"] = i % 2 == 0 ? "-9223372036854775808" : "9223372036854775807";
    r["ai"] = std::to_string(100 + i);
    rows.push_back(r);
  }
  // Every field but "ai" is NULL here, so exporting it writes empty fields and importing them must
  // give NULLs back.
  rows.push_back(Row{{"ai", "500"}});
  return rows;
}

// The fields a round trip carries (BLOBs are written empty, bytes refused).
const std::vector<std::string> kCarried = {"s", "c", "g", "d", "b", "si", "i", "f",
                                           "mo", "n", "t", "ts", "w", "l", "ai"};

// Gives each test a fresh "every" table through every_, which points at the cursor that Create
// returns.
class ExportTest : public TransferTest {
protected:
  void SetUp() override {
    TransferTest::SetUp();
    every_ = &Create("every");
  }

  // Returns whatever the file holds after the run, so a test that exports twice into the same name
  // sees only the second output.
  std::string Export(TTextTransferOptions o) {
    EXPECT_NO_THROW(ExportText(*every_, o));
    return ReadFile(o.FileName);
  }

  TDataCursor* every_ = nullptr;
};

// The column list may name a field twice. Strings are enclosed and integers are not, a NULL leaves
// its field empty, and each line ends in CR LF.
TEST_F(ExportTest, EnclosesStringsInDoubleQuotesAndWritesNullsEmpty) {
  Insert(*every_, {{"s", "abc"}, {"i", "5"}});
  Insert(*every_, {{"i", "6"}});
  EXPECT_EQ(Export(Options(*every_, "out.csv", {"s", "i", "s"})), "\"abc\",5,\"abc\"\r\n,6,\r\n");
}

// An inner double quote is doubled, and the whole value is still enclosed.
TEST_F(ExportTest, DoublesDoubleQuotesInsideStrings) {
  Insert(*every_, {{"s", "say \"hi\", bye"}});
  Insert(*every_, {{"s", "5\" pipe"}});
  EXPECT_EQ(Export(Options(*every_, "out.csv", {"s"})), "\"say \"\"hi\"\", bye\"\r\n\"5\"\" pipe\"\r\n");
}

// The delimiter is changed to ';' because ',' as both delimiter and decimal separator is refused;
// see RefusesAmbiguousSeparatorsBeforeTheFileIsCreated.
TEST_F(ExportTest, WritesNumbersWithTheDecimalSeparator) {
  Insert(*every_, {{"f", "1.5"}, {"n", "-12.5"}, {"mo", "0.25"}});
  TTextTransferOptions o = Options(*every_, "out.csv", {"f", "n", "mo"});
  o.Delimiter = ';';
  o.DecimalSeparator = ',';
  EXPECT_EQ(Export(o), "1,5;-12,5;0,25\r\n");
}

// A date or integer is enclosed when its text holds the delimiter. The time "22'30" comes out
// enclosed in both runs, with or without the delimiter in its text.
TEST_F(ExportTest, EnclosesValuesWhoseTextHoldsTheDelimiter) {
  Insert(*every_, {{"d", "2003-01-31"}, {"t", "22:30:15.250"}, {"i", "7"}});
  TTextTransferOptions o = Options(*every_, "out.csv", {"d", "t", "i"});
  o.DateFormat = "dd,mm,yyyy";
  o.TimeFormat = "hh'nn";
  EXPECT_EQ(Export(o), "\"31,01,2003\",\"22'30\",7\r\n");
  o.Delimiter = '7';
  o.DateFormat = "yyyy";
  // With '7' as delimiter, "2003" is written bare, but the integer 7 is enclosed because its text
  // equals the delimiter.
  EXPECT_EQ(Export(o), "20037\"22'30\"7\"7\"\r\n");
}

// The default time picture is twelve-hour with AM/PM. For example, 00:30 is written as
// "12:30:00.000 AM" and 14:05:06.007 as "02:05:06.007 PM".
TEST_F(ExportTest, WritesTheDefaultPicturesWithAmAndPm) {
  Insert(*every_, {{"d", "2003-01-31"}, {"t", "00:30:00.000"}, {"ts", "2003-01-31 14:05:06.007"}});
  EXPECT_EQ(Export(Options(*every_, "out.csv", {"d", "t", "ts"})),
            "2003-01-31,12:30:00.000 AM,2003-01-31 02:05:06.007 PM\r\n");
}

// Booleans are written "True" and "False". "ai" comes out as 1 and 2 in insert order, though
// neither insert gives it a value.
TEST_F(ExportTest, WritesBooleansAndIntegersByTheValueConversion) {
  Insert(*every_, {{"b", "true"}, {"si", "-5"}, {"w", "65535"}, {"l", "-9223372036854775808"}});
  Insert(*every_, {{"b", "false"}});
  EXPECT_EQ(Export(Options(*every_, "out.csv", {"b", "si", "w", "l", "ai"})),
            "True,-5,65535,-9223372036854775808,1\r\nFalse,,,,2\r\n");
}

TEST_F(ExportTest, WritesBlobAndMemoColumnsEmpty) {
  // The record is initialised before the BLOBs are opened on it, then fields 5 and 16 are given
  // three bytes each through the raw record. The export still writes those columns empty.
  std::vector<std::uint8_t> record(every_->RecordSize());
  every_->InitRecord(record.data());
  for (int field : {5, 16}) {
    every_->OpenBlob(field, record.data(), TDataCursor::kBlobWrite);
    every_->WriteBlob(field, record.data(), 0, 3, reinterpret_cast<const std::uint8_t*>("abc"));
  }
  every_->AppendRecord(record.data(), false);
  EXPECT_EQ(Export(Options(*every_, "out.csv", {"m", "bl", "ai"})), ",,1\r\n");
}

// The header line names the columns in list order, not table order, and names are written without
// enclosing unless they hold the delimiter.
TEST_F(ExportTest, WritesAHeaderLineOfTheColumnNames) {
  Insert(*every_, {{"s", "x"}, {"i", "1"}});
  TTextTransferOptions o = Options(*every_, "out.csv", {"i", "s"});
  o.WithHeaders = true;
  EXPECT_EQ(Export(o), "i,s\r\n1,\"x\"\r\n");
  // A name that holds the delimiter is enclosed.
  o.Delimiter = 's';
  // With 's' as delimiter, the name "s" is enclosed, and the string "x" is enclosed as always.
  EXPECT_EQ(Export(o), "is\"s\"\r\n1s\"x\"\r\n");
}

// A bytes column in the list fails the whole export. The error names the field, and the file must
// not exist afterwards, so the check runs before the file is opened.
TEST_F(ExportTest, RefusesBytesColumnsBeforeTheFileIsCreated) {
  Insert(*every_, {{"by", "ab"}});
  TTextTransferOptions o = Options(*every_, "out.csv", {"i", "by"});
  const ErrorContext context = ContextOf([&] { ExportText(*every_, o); });
  EXPECT_EQ(context.ErrorCode, KORALT_EXPORTERROR);
  EXPECT_EQ(context.Texts.MessageText, "Error exporting data value");
  EXPECT_EQ(context.Texts.FieldName, "by");
  EXPECT_FALSE(std::filesystem::exists(o.FileName));
}

// The first case clashes the decimal separator with the default ',' delimiter; the second uses the
// quote character as delimiter. Both give the same message and create no file.
TEST_F(ExportTest, RefusesAmbiguousSeparatorsBeforeTheFileIsCreated) {
  TTextTransferOptions o = Options(*every_, "out.csv", {"f"});
  o.DecimalSeparator = ',';
  EXPECT_EQ(MessageOf([&] { ExportText(*every_, o); }), ExportError("Invalid delimiter for export data"));
  o.Delimiter = '"';
  o.DecimalSeparator = '.';
  EXPECT_EQ(MessageOf([&] { ExportText(*every_, o); }), ExportError("Invalid delimiter for export data"));
  EXPECT_FALSE(std::filesystem::exists(o.FileName));
}

TEST_F(ExportTest, RefusesToRunWithoutColumns) {
  TTextTransferOptions o = Options(*every_, "out.csv");
  o.Columns.clear();
  EXPECT_EQ(MessageOf([&] { ExportText(*every_, o); }), ExportError("No fields specified for export data"));
}

// Four zero bytes are stored straight into the date field. The export must fail with the
// data-value error and name "d", not write a wrong date.
TEST_F(ExportTest, RefusesAValueOutsideTheCalendarNamingItsColumn) {
  std::vector<std::uint8_t> record(every_->RecordSize());
  every_->InitRecord(record.data());
  const std::uint8_t zero[4] = {};
  WriteField(*FieldsOf(*every_).FieldByName("d"), record, zero, 0);  // day 0 is before 0001-01-01
  every_->AppendRecord(record.data(), false);
  const ErrorContext context = ContextOf([&] { ExportText(*every_, Options(*every_, "out.csv", {"d"})); });
  EXPECT_EQ(context.ErrorCode, KORALT_EXPORTERROR);
  EXPECT_EQ(context.Texts.MessageText, "Error exporting data value");
  EXPECT_EQ(context.Texts.FieldName, "d");
}

// Prefills the target with 100000 bytes. The result being exactly "1\r\n" shows the file is
// truncated, not written over in place.
TEST_F(ExportTest, ReplacesAnExistingFile) {
  WriteFile(tmp_.Path("out.csv"), std::string(100000, 'z'));
  Insert(*every_, {{"i", "1"}});
  EXPECT_EQ(Export(Options(*every_, "out.csv", {"i"})), "1\r\n");
}

// Field 8 is given descending order in a new index. Once that index is active, the export writes
// 9, 4, 2, returns the record count, and leaves the cursor at end of file.
TEST_F(ExportTest, FollowsTheCursorsOrderAndLeavesItAtTheEnd) {
  TTableStructure s = EveryStructure();
  TIndexDefinition by_i;
  by_i.Name = "byI";
  by_i.Fields = {{8, true}};  // descending
  s.Indexes = {by_i};
  TDataCursor& c = Create("ordered", s);
  for (const char* i : {"2", "9", "4"}) Insert(c, {{"i", i}});
  c.SetIndexName("byI");
  TTextTransferOptions o = Options(c, "out.csv", {"i"});
  EXPECT_EQ(ExportText(c, o), 3U);
  EXPECT_EQ(ReadFile(o.FileName), "9\r\n4\r\n2\r\n");
  EXPECT_TRUE(c.AtEOF());
}

// With ten records each one is 10 percent. A report comes once the percentage has moved a step of
// 33 past the last one, so the reports are 40 (0 + 33 reached at record 4) and 80 (40 + 33 reached
// at record 8), then 100 at the end.
TEST_F(ExportTest, ReportsProgressPerRecordEndingAt100) {
  for (int i = 0; i < 10; ++i) Insert(*every_, {{"i", std::to_string(i)}});
  std::vector<int> reports;
  every_->OnProgress = [&](int percent) { reports.push_back(percent); };
  session_.ProgressSteps = 3;  // a report each 33 percent
  EXPECT_EQ(ExportText(*every_, Options(*every_, "out.csv", {"i"})), 10U);
  EXPECT_EQ(reports, (std::vector<int>{40, 80, 100}));
  // An empty table reports only the end.
  TDataCursor& empty = Create("empty");
  reports.clear();
  empty.OnProgress = [&](int percent) { reports.push_back(percent); };
  EXPECT_EQ(ExportText(empty, Options(empty, "out.csv", {"i"})), 0U);
  EXPECT_EQ(reports, (std::vector<int>{100}));
  EXPECT_EQ(ReadFile(tmp_.Path("out.csv")), "");
}

// The time picture makes each line about 70000 characters. Both lines must come out whole, in
// order, with their CR LF.
TEST_F(ExportTest, WritesALineLongerThanTheBufferWhole) {
  Insert(*every_, {{"t", "10:00:00.000"}, {"i", "1"}});
  Insert(*every_, {{"t", "11:00:00.000"}, {"i", "2"}});
  TTextTransferOptions o = Options(*every_, "out.csv", {"i", "t"});
  o.TimeFormat = "hh" + std::string(70000, '.');
  const std::string dots(70000, '.');
  EXPECT_EQ(Export(o), "1,10" + dots + "\r\n2,11" + dots + "\r\n");
}

// ----- export followed by import -----

struct RoundTripCase {
  // Used only to name the test instance, through the generator passed to INSTANTIATE_TEST_SUITE_P.
  const char* Name;
  char Delimiter;
  char DecimalSeparator;
  const char* DateFormat;
  const char* TimeFormat;
  bool WithHeaders;
};

class RoundTrips : public TransferTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Exports every carried field of the rows from EveryRows under one format case, imports the file
// into a new table with the same options, and requires identical rows.
TEST_P(RoundTrips, GiveBackEveryValue) {
  const RoundTripCase& c = GetParam();
  TDataCursor& from = Create("source");
  const std::vector<Row> rows = EveryRows();
  for (const Row& row : rows) Insert(from, row);

  TTextTransferOptions o = Options(from, "trip.csv", kCarried);
  o.Delimiter = c.Delimiter;
  o.DecimalSeparator = c.DecimalSeparator;
  o.DateFormat = c.DateFormat;
  o.TimeFormat = c.TimeFormat;
  o.WithHeaders = c.WithHeaders;
  EXPECT_EQ(ExportText(from, o), rows.size());

  TDataCursor& to = Create("target");
  // With headers, the column list is cleared so the import must take the names, and their order,
  // from the file's first line.
  if (c.WithHeaders) o.Columns.clear();  // the header line names them
  EXPECT_EQ(ImportText(to, o), rows.size());
  EXPECT_EQ(Rows(to, kCarried), Rows(from, kCarried));
}

// The comma case puts the delimiter inside the date picture so every date must be enclosed. The
// "yy" case relies on EveryRows keeping its years between 1990 and 2030.
const RoundTripCase kRoundTrips[] = {
    {"Defaults", ',', '.', "yyyy-mm-dd", "hh:mm:ss.zzz ampm", false},
    {"DefaultsWithHeaders", ',', '.', "yyyy-mm-dd", "hh:mm:ss.zzz ampm", true},
    {"SemicolonAndDecimalComma", ';', ',', "yyyy-mm-dd", "hh:mm:ss.zzz ampm", false},
    {"CommaDelimiterInDatePicture", ',', '.', "dd,mm,yyyy", "hh:nn:ss.zzz", false},
    {"TwoDigitYearsAndTwentyFourHours", '\t', ',', "dd/mm/yy", "hh:nn:ss.zzz", true},
    {"MonthFirstAndTwelveHours", '|', '.', "m/d/yyyy", "h:nn:ss.zzz ampm", false},
};

// gtest needs each Name to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrips, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           return std::string(info.param.Name);
                         });

// The import reuses the export's column list, so file fields land by list position, not by table
// order. The memo column "m" was written empty and comes back NULL, so it is absent from the row.
TEST_F(ExportTest, RoundTripsLeaveBlobsNullAndKeepTheColumnOrderOfTheList) {
  Insert(*every_, {{"s", "x"}, {"i", "3"}, {"d", "2003-01-31"}});
  TTextTransferOptions o = Options(*every_, "trip.csv", {"d", "s", "i", "m"});
  ExportText(*every_, o);
  TDataCursor& to = Create("target");
  EXPECT_EQ(ImportText(to, o), 1U);
  EXPECT_EQ(Rows(to), (std::vector<Row>{{{"s", "x"}, {"i", "3"}, {"d", "2003-01-31"}, {"ai", "1"}}}));
}

// ----- a file written by Python's csv module -----

// What the script below wrote with Python 3.11 (csv's default dialect and
// QUOTE_NONNUMERIC); used where no python3 is installed.
const char kPythonFile[] =
    "plain,1,2.5,True,2003-01-31,22:30:15.250,2003-01-31 22:30:15.250,12.34,-9223372036854775808\r\n"
    "\"comma, inside\",-7,0.1,False,1999-12-31,12:30:00.000,1999-12-31 12:30:00.000,-0.5,0\r\n"
    "\"say \"\"hi\"\"\",0,1e+20,True,2000-02-29,00:00:00.000,2000-02-29 00:00:00.000,0,1\r\n"
    "\"two\r\n"
    "lines\",2147483647,-2.5e-07,False,0001-01-01,23:59:59.999,0001-01-01 23:59:59.999,1,2\r\n"
    "\"lf\nonly\",,,,,,,,\r\n"
    "\"  leading blanks\",1,0.5,True,\"2024-02-29\",\"10:00:00.000\",\"2024-02-29 10:00:00.000\",\"3.25\",3\r\n"
    "\"it''s\",2,1.5,False,\"2024-03-01\",\"11:00:00.000\",\"2024-03-01 11:00:00.000\",\"-3.25\",4\r\n"
    "\"\",3,2.5,True,\"2024-03-02\",\"13:00:00.000\",\"2024-03-02 13:00:00.000\",\"0.01\",5\r\n";

// The first five rows use the default dialect, which encloses only when needed; the last three use
// QUOTE_NONNUMERIC with dates and decimals turned into strings so they are enclosed. newline=''
// keeps the csv module's CR LF line ends from being translated.
const char kPythonScript[] = R"(import csv, sys, datetime, decimal
def ts(d, t): return datetime.datetime.combine(d, t).isoformat(sep=' ', timespec='milliseconds')
def tm(t): return t.isoformat(timespec='milliseconds')
D, T = datetime.date, datetime.time
plain = [
  ['plain', 1, 2.5, True, D(2003,1,31), tm(T(22,30,15,250000)), ts(D(2003,1,31), T(22,30,15,250000)), decimal.Decimal('12.34'), -9223372036854775808],
  ['comma, inside', -7, 0.1, False, D(1999,12,31), tm(T(12,30)), ts(D(1999,12,31), T(12,30)), decimal.Decimal('-0.5'), 0],
  ['say "hi"', 0, 1e20, True, D(2000,2,29), tm(T(0,0)), ts(D(2000,2,29), T(0,0)), 0, 1],
  ['two\r\nlines', 2147483647, -2.5e-7, False, D(1,1,1), tm(T(23,59,59,999000)), ts(D(1,1,1), T(23,59,59,999000)), 1, 2],
  ['lf\nonly', None, None, None, None, None, None, None, None],
]
# Strings that the default dialect would leave unquoted although the file
# layout reads them otherwise (leading blanks, doubled quotes, empty).
quoted = [
  ['  leading blanks', 1, 0.5, True, D(2024,2,29), tm(T(10,0)), ts(D(2024,2,29), T(10,0)), decimal.Decimal('3.25'), 3],
  ["it''s", 2, 1.5, False, D(2024,3,1), tm(T(11,0)), ts(D(2024,3,1), T(11,0)), decimal.Decimal('-3.25'), 4],
  ['', 3, 2.5, True, D(2024,3,2), tm(T(13,0)), ts(D(2024,3,2), T(13,0)), decimal.Decimal('0.01'), 5],
]
with open(sys.argv[1], 'w', newline='', encoding='cp1256') as f:
  csv.writer(f).writerows(plain)
  w = csv.writer(f, quoting=csv.QUOTE_NONNUMERIC)
  for row in quoted:
    w.writerow([v if not isinstance(v, (datetime.date, decimal.Decimal)) else str(v) for v in row])
)";

// Writes the file with python3 when it can run, otherwise from kPythonFile, imports nine columns,
// and checks every value, including the NULLs.
TEST_F(ExportTest, ReadsAFileWrittenByPythonsCsvModuleExactly) {
  const std::string path = tmp_.Path("python.csv");
  bool written_by_python = false;
  // std::system returns 0 only when the csv module imports without error, so a missing python3
  // falls back to the fixture.
  if (std::system("python3 -c 'import csv' > /dev/null 2>&1") == 0) {
    WriteFile(tmp_.Path("write.py"), kPythonScript);
    written_by_python = std::system(("python3 " + tmp_.Path("write.py") + " " + path).c_str()) == 0;
  }
  if (!written_by_python) WriteFile(path, kPythonFile);

  TTextTransferOptions o = Options(*every_, "python.csv", {"s", "i", "f", "b", "d", "t", "ts", "n", "l"});
  EXPECT_EQ(ImportText(*every_, o), 8U) << (written_by_python ? "python3" : "fixture");
  auto row = [](const char* s, const char* i, const char* f, const char* b, const char* d, const char* t,
                const char* ts, const char* n, const char* l, int ai) {
    Row r{{"s", s}, {"i", i}, {"f", f}, {"b", b}, {"d", d}, {"t", t}, {"ts", ts}, {"n", n}, {"l", l},
          {"ai", std::to_string(ai)}};
    // An enclosed empty string imports as NULL, so the expected row drops "s" when it is empty.
    if (*s == '\0') r.erase("s");
    return r;
  };
  const std::vector<Row> expected = {
      row("plain", "1", "2.5", "true", "2003-01-31", "22:30:15.250", "2003-01-31 22:30:15.250", "12.34",
          "-9223372036854775808", 1),
      row("comma, inside", "-7", "0.1", "false", "1999-12-31", "12:30:00.000", "1999-12-31 12:30:00.000", "-0.5", "0", 2),
      row("say \"hi\"", "0", "1e+20", "true", "2000-02-29", "00:00:00.000", "2000-02-29 00:00:00.000", "0", "1", 3),
      row("two\r\nlines", "2147483647", "-2.5e-07", "false", "0001-01-01", "23:59:59.999", "0001-01-01 23:59:59.999",
          "1", "2", 4),
      Row{{"s", "lf\nonly"}, {"ai", "5"}},
      row("  leading blanks", "1", "0.5", "true", "2024-02-29", "10:00:00.000", "2024-02-29 10:00:00.000", "3.25", "3",
          6),
      row("it''s", "2", "1.5", "false", "2024-03-01", "11:00:00.000", "2024-03-01 11:00:00.000", "-3.25", "4", 7),
      row("", "3", "2.5", "true", "2024-03-02", "13:00:00.000", "2024-03-02 13:00:00.000", "0.01", "5", 8),
  };
  // "ai" is included so the check also proves the eight records were numbered 1 to 8 in file
  // order.
  std::vector<std::string> names = {"s", "i", "f", "b", "d", "t", "ts", "n", "l", "ai"};
  EXPECT_EQ(Rows(*every_, names), expected);
  if (written_by_python) {
    // Only when python3 wrote the file is it compared with kPythonFile, so the fixture used on
    // machines without Python stays the same as real csv output.
    EXPECT_EQ(ReadFile(path), kPythonFile) << "the fixture no longer matches python3";
  }
}

}  // namespace
}  // namespace koralt::sql::testing
