// The table and index statements run one after another on one table, with
// its definition, its rows and the rows affected checked after each; then
// every refusal with its message.

#include "sql/definition_fixture.h"

namespace koralt::sql::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Lines = std::vector<std::string>;

// One statement and what the table looks like afterwards (`table` names
// the table to describe; empty definition: the table is gone).
struct Step {
  // The statement, run through Exec.
  std::string Sql;
  // Rows the statement reports as affected; 0 for statements that only change the definition.
  std::int64_t Rows;
  // Table described after the step; after RENAME it still names the old table, which must then be
  // gone.
  std::string Table;
  // Expected Describe lines; empty means the table must not exist and its rows are not read.
  Lines Definition;
  // Expected rows in the order of the primary index.
  Lines Contents;
};

class DefinitionStatements : public DefinitionDatabase {
protected:
  void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      // Every failure inside this step carries the SQL that caused it.
      SCOPED_TRACE(step.Sql);
      // ASSERT stops the whole list at a wrong row count, since each later step expects the state
      // this one leaves.
      ASSERT_EQ(Exec(step.Sql), step.Rows);
      if (step.Definition.empty()) {
        // A table that is gone cannot be opened for Describe or Contents, so only its absence is
        // checked.
        EXPECT_FALSE(TableFileExists(step.Table));
        continue;
      }
      EXPECT_THAT(Describe(step.Table), ElementsAreArray(step.Definition));
      EXPECT_THAT(Contents(step.Table), ElementsAreArray(step.Contents));
    }
  }
};

TEST_F(DefinitionStatements, TableLifeFromCreateToDrop) {
  // The rows are written out of key order (2, 1, 3); the primary key on id sorts them, and once
  // the key is dropped the row identifiers bring this file order back.
  const std::string in = WriteFile("goods.csv",
                                   "2,pen,1.5,blue ink\r\n"
                                   "1,book,12,\"the book of the year\"\r\n"
                                   "3,cup,4.25,\r\n");
  // EXPORT writes here; the file is read only after the table has been dropped, so it outlives the
  // table.
  const std::string out = data_.Path("goods-out.csv");
  // autoinc 7 comes from LAST AUTOINC 7; EMPTY TABLE later resets it to 0 while the other
  // properties stay.
  const std::string props = "page 8192 block 1024 version 3.2 autoinc 7 locale 0 plain 'Goods'";
  // Stop words keep the statement's order, while the space and include characters print by
  // character code.
  const std::string text = "text (name, note) stop=[THE A] space=[ ,;] include=[0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ]";
  // CHARCASE UPPER turns the imported names into capitals.
  const Lines rows = {"1|BOOK|12|NULL", "2|PEN|1.5|NULL", "3|CUP|4.25|NULL"};
  // AT positions are 1-based: ADD qty AT 2 puts qty second, and with id, qty, name, price, note,
  // REDEFINE qty AT 5 moves qty last while DROP price leaves four columns. BYNAME matches byName
  // without regard to case, so IF NOT EXISTS adds nothing. Indexes list in creation order before
  // the text line. The key (name, id DESC) orders BOOK, CUP, PEN. EXPORT and EMPTY TABLE report 3
  // rows.
  RunSteps({
      {"CREATE TABLE t (id INTEGER NOT NULL, name VARCHAR(20) DESCRIPTION 'who' DEFAULT 'x' CHARCASE UPPER, "
       "price FLOAT MIN 0 MAX 1000, note MEMO COMPRESS 6, PRIMARY KEY (id)) "
       "TEXT INDEX (name, note) STOP WORDS 'THE A' SPACE CHARS ' ,;' "
       "INCLUDE CHARS '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ' DESCRIPTION 'Goods' INDEX PAGE SIZE 8192 "
       "BLOB BLOCK SIZE 1024 USER MAJOR VERSION 3 USER MINOR VERSION 2 LAST AUTOINC 7",
       0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(20) DEFAULT x UPPER 'who' | price FLOAT MIN 0 MAX 1000 | "
        "note MEMO COMPRESS 6",
        "primary (id)", text, props},
       {}},
      {"IMPORT TABLE t FROM \"" + in + "\" DELIMITER ','", 3, "t",
       {"id INTEGER NOT NULL | name VARCHAR(20) DEFAULT x UPPER 'who' | price FLOAT MIN 0 MAX 1000 | "
        "note MEMO COMPRESS 6",
        "primary (id)", text, props},
       rows},
      // A new column between others: every value stays in its own column
      // and the new one takes its default.
      {"ALTER TABLE t ADD qty SMALLINT DEFAULT 1 AT 2", 0, "t",
       {"id INTEGER NOT NULL | qty SMALLINT DEFAULT 1 | name VARCHAR(20) DEFAULT x UPPER 'who' | "
        "price FLOAT MIN 0 MAX 1000 | note MEMO COMPRESS 6",
        "primary (id)", text, props},
       {"1|1|BOOK|12|NULL", "2|1|PEN|1.5|NULL", "3|1|CUP|4.25|NULL"}},
      // REDEFINE keeps what the new definition does not give.
      {"ALTER TABLE t REDEFINE name VARCHAR(30) NOT NULL", 0, "t",
       {"id INTEGER NOT NULL | qty SMALLINT DEFAULT 1 | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | "
        "price FLOAT MIN 0 MAX 1000 | note MEMO COMPRESS 6",
        "primary (id)", text, props},
       {"1|1|BOOK|12|NULL", "2|1|PEN|1.5|NULL", "3|1|CUP|4.25|NULL"}},
      {"ALTER TABLE t REDEFINE qty SMALLINT AT 5, DROP price", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", text, props},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      // An option alone changes that option and nothing else.
      {"ALTER TABLE t DESCRIPTION 'Stock'", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", text, "page 8192 block 1024 version 3.2 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"ALTER TABLE t USER MINOR VERSION 5 NOBACKUP", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", text, "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"CREATE UNIQUE NOCASE INDEX byName ON t (name DESC) COMPRESS FULL", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", text,
        "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"CREATE INDEX byHash ON t (RecordHash)", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byHash (RecordHash)", text,
        "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"CREATE INDEX byRow ON t (qty, RecordID DESC)", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byHash (RecordHash)",
        "index byRow (qty, RecordID DESC)", text, "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      // Nothing happens for an index name that is there.
      {"CREATE INDEX IF NOT EXISTS BYNAME ON t (qty)", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byHash (RecordHash)",
        "index byRow (qty, RecordID DESC)", text, "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"DROP INDEX t.byHash", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)", text,
        "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"DROP INDEX IF EXISTS t.nothing", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)", text,
        "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"OPTIMIZE TABLE t ON byName NOBACKUP", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)", text,
        "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"VERIFY TABLE t", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)", text,
        "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"REPAIR TABLE t FORCEINDEXREBUILD", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)", text,
        "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      {"UPGRADE TABLE t", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (id)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)", text,
        "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "2|PEN|NULL|1", "3|CUP|NULL|1"}},
      // The new key orders the rows by name, then id descending.
      {"ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (name, id DESC)", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary (name, id DESC)", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)",
        "index byRow (qty, RecordID DESC)", text, "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"1|BOOK|NULL|1", "3|CUP|NULL|1", "2|PEN|NULL|1"}},
      // Back to the row identifier, which holds every record.
      {"DROP INDEX t.PRIMARY", 0, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary RecordID", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)",
        text, "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"2|PEN|NULL|1", "1|BOOK|NULL|1", "3|CUP|NULL|1"}},
      {"EXPORT TABLE t TO \"" + out + "\" DELIMITER ';' WITH HEADERS COLUMNS (name, id)", 3, "t",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary RecordID", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)",
        text, "page 8192 block 1024 version 3.5 autoinc 7 locale 0 plain 'Stock'"},
       {"2|PEN|NULL|1", "1|BOOK|NULL|1", "3|CUP|NULL|1"}},
      {"RENAME TABLE t TO goods", 0, "t", {}, {}},
      {"EMPTY TABLE goods", 3, "goods",
       {"id INTEGER NOT NULL | name VARCHAR(30) NOT NULL DEFAULT x UPPER 'who' | note MEMO COMPRESS 6 | "
        "qty SMALLINT DEFAULT 1",
        "primary RecordID", "index byName UNIQUE NOCASE COMPRESS 3 (name DESC)", "index byRow (qty, RecordID DESC)",
        text, "page 8192 block 1024 version 3.5 autoinc 0 locale 0 plain 'Stock'"},
       {}},
      {"DROP TABLE goods", 0, "goods", {}, {}},
      {"DROP TABLE IF EXISTS goods", 0, "goods", {}, {}},
  });
  // Header first, then the columns in the listed order, strings quoted and numbers bare, each line
  // ended by \r\n, and the rows in row-identifier order.
  EXPECT_EQ(ReadFile(out), "name;id\r\n\"PEN\";2\r\n\"BOOK\";1\r\n\"CUP\";3\r\n");
}

TEST_F(DefinitionStatements, ColumnTypesAndDefaultTextIndexParameters) {
  // IF NOT EXISTS on a table that is not there creates it.
  ASSERT_EQ(Exec("CREATE TABLE IF NOT EXISTS kinds (a CHAR(4), b VARCHAR(512), c GUID, d DATE, e TIME, "
                 "f TIMESTAMP, g BOOLEAN, h SMALLINT, i WORD, j INT IDENTITY, k AUTOINC, l LARGEINT, m FLOAT, "
                 "n MONEY, o DECIMAL(18,4), p NUMERIC(10, 0), q BYTES(16), r BLOB COMPRESS 9, s GRAPHIC, "
                 "u MEMO NULLABLE CHARCASE LOWER, CONSTRAINT pk PRIMARY KEY (a DESC, RecordID) COMPRESS DUPBYTE) "
                 "TEXT INDEX (u)"),
            0);
  // Four lines: fields, primary key, text index and properties, since no secondary index is made.
  const Lines definition = Describe("kinds");
  ASSERT_EQ(definition.size(), 4u);
  // INT IDENTITY prints as AUTOINC, DECIMAL(18,4) and NUMERIC(10, 0) keep only their scales 4 and
  // 0, and NULLABLE adds nothing to the line.
  EXPECT_EQ(definition[0],
            "a CHAR(4) | b VARCHAR(512) | c GUID | d DATE | e TIME | f TIMESTAMP | g BOOLEAN | h SMALLINT | i WORD | "
            "j AUTOINC | k AUTOINC | l LARGEINT | m FLOAT | n MONEY | o DECIMAL(4) | p DECIMAL(0) | q BYTES(16) | "
            "r BLOB COMPRESS 9 | s GRAPHIC | u MEMO LOWER");
  // Neither the constraint name pk nor COMPRESS DUPBYTE appears, because the primary line holds
  // only the key fields.
  EXPECT_EQ(definition[1], "primary (a DESC, RecordID)");
  // The engine's own sets stand where the statement names none.
  TTextIndexParams defaults{engine_.StopWords, engine_.TextSpaceChars, engine_.TextIncludeChars};
  // Joins the words the way Describe does, with single spaces.
  std::string stop;
  for (const std::string& word : defaults.StopWords) stop += (stop.empty() ? "" : " ") + word;
  EXPECT_EQ(definition[2], "text (u) stop=[" + stop + "] space=[" + CharsText(defaults.SpaceChars) +
                               "] include=[" + CharsText(defaults.IncludeChars) + "]");
  // With no options given, the table gets page 4096, block 512, version 1.0 and an empty
  // description.
  EXPECT_EQ(definition[3], "page 4096 block 512 version 1.0 autoinc 0 locale 0 plain ''");
  // A second CREATE with IF NOT EXISTS leaves the table alone.
  EXPECT_EQ(Exec("CREATE TABLE IF NOT EXISTS kinds (z INTEGER)"), 0);
  // The second CREATE, with a different column, must leave every line as it was.
  EXPECT_EQ(Describe("kinds"), definition);
}

// Everything ALTER is not told to change survives it, encryption and
// locale included.
TEST_F(DefinitionStatements, AlterKeepsEncryptionLocaleAndOptions) {
  // If every locale has Id 0, locale stays 0 and the test runs with that locale.
  std::uint32_t locale = 0;
  for (const TDataLocale& l : engine_.Locales()) {
    if (l.Id != 0) {
      locale = l.Id;
      break;
    }
  }
  ASSERT_EQ(Exec("CREATE TABLE secret (a INTEGER, b VARCHAR(10)) TEXT INDEX (b) DESCRIPTION 'hidden' "
                 "INDEX PAGE SIZE 8192 LOCALE CODE " +
                 std::to_string(locale) + " ENCRYPTED WITH 'pw'"),
            0);
  const std::string in = WriteFile("secret.csv", "1,one\n2,two\n");
  ASSERT_EQ(Exec("IMPORT TABLE secret FROM \"" + in + "\" DELIMITER ','"), 2);
  const Lines before = Describe("secret");
  // The last line shows the chosen locale and that the table is encrypted.
  EXPECT_EQ(before.back(), "page 8192 block 512 version 1.0 autoinc 0 locale " + std::to_string(locale) +
                               " encrypted 'hidden'");
  // ADD COLUMN without AT appends, as the next check shows.
  ASSERT_EQ(Exec("ALTER TABLE secret ADD COLUMN c INTEGER"), 0);
  Lines after = Describe("secret");
  EXPECT_EQ(after[0], "a INTEGER | b VARCHAR(10) | c INTEGER");
  // Only the fields line may differ, so it is copied over and the rest compared whole, locale and
  // encryption included.
  after[0] = before[0];
  EXPECT_EQ(after, before);
  // The new column is NULL in the rows that were there before.
  EXPECT_THAT(Contents("secret"), ElementsAre("1|one|NULL", "2|two|NULL"));
  // A session without the password cannot read the table.
  TDataSession other(engine_);
  // A second session opens the same directory under another name and is given no password.
  TDataDirectory& dir = other.OpenDataDir("db2", data_.Directory());
  TDataCursor cursor(dir);
  // Only a nonzero code is asked for, whatever the error is.
  EXPECT_NE(koralt::testing::CodeOf([&] { cursor.Open("secret"); }), 0);
  other.CloseDataDir(dir);
}

TEST_F(DefinitionStatements, StatementsOnTablesThatAreNotThereDoNothingWithIfExists) {
  // Each form on a missing table runs without error and reports 0 rows, DROP INDEX of PRIMARY
  // included.
  for (const char* sql : {"ALTER TABLE IF EXISTS none ADD a INT", "EMPTY TABLE IF EXISTS none",
                          "OPTIMIZE TABLE IF EXISTS none", "VERIFY TABLE IF EXISTS none", "REPAIR TABLE IF EXISTS none",
                          "UPGRADE TABLE IF EXISTS none", "DROP TABLE IF EXISTS none", "RENAME TABLE IF EXISTS none TO x",
                          "DROP INDEX IF EXISTS none.i", "DROP INDEX IF EXISTS none.PRIMARY"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Exec(sql), 0);
  }
  // Nothing was created, not even x by the RENAME.
  EXPECT_THAT(dir_->GetTableNames(), IsEmpty());
}

// A table in another directory and one in memory, named with their
// directory part.
TEST_F(DefinitionStatements, TablesOfOtherDatabasesAreReached) {
  koralt::testing::TestDirectory other_place;
  std::filesystem::create_directories(other_place.Path("other"));
  const std::string other = other_place.Path("other");
  // A quoted name with a directory part puts the table in that directory: far.dat appears there
  // and not in the fixture's data directory.
  ASSERT_EQ(Exec("CREATE TABLE \"" + other + "/far\" (a INTEGER)"), 0);
  EXPECT_TRUE(std::filesystem::exists(other + "/far.dat"));
  EXPECT_FALSE(TableFileExists("far"));
  ASSERT_EQ(Exec("DROP TABLE \"" + other + "/far\""), 0);
  EXPECT_FALSE(std::filesystem::exists(other + "/far.dat"));
  // The C++ escape leaves one backslash in the name.
  ASSERT_EQ(Exec("CREATE TABLE \"Memory\\m\" (a INTEGER)"), 0);
  EXPECT_FALSE(TableFileExists("m"));
  ASSERT_EQ(Exec("DROP TABLE \"Memory\\m\""), 0);
}

// ----- refusals -----

struct RefusalCase {
  const char* Name;
  const char* Sql;
  const char* Expected;
};

class DefinitionRefusals : public DefinitionDatabase, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DefinitionRefusals, RaisesItsMessageAndChangesNothing) {
  // Three columns, so ADD with AT accepts 1 to 4 and REDEFINE with AT 1 to 3, matching the
  // messages of the AT cases.
  ASSERT_EQ(Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10), c MEMO, PRIMARY KEY (a)) TEXT INDEX (b)"), 0);
  ASSERT_EQ(Exec("CREATE INDEX byB ON t (b)"), 0);
  const std::string in = WriteFile("t.csv", "1,one,x\n2,two,y\n");
  ASSERT_EQ(Exec("IMPORT TABLE t FROM \"" + in + "\" DELIMITER ','"), 2);
  const Lines definition = Describe("t");
  // Table names before the statement, each followed by a space, in the order GetTableNames gives
  // them.
  const std::string files = [&] {
    std::string names;
    for (const std::string& name : dir_->GetTableNames()) names += name + " ";
    return names;
  }();
  // Expected holds the full "code: message" text, index and table names quoted as written.
  EXPECT_EQ(Refusal(GetParam().Sql), GetParam().Expected);
  // A refused statement leaves definition, rows and tables as they were;
  // LaterActionFailsWholeStatement relies on this to show that ADD d does not stay once DROP zz
  // fails.
  EXPECT_EQ(Describe("t"), definition);
  EXPECT_THAT(Contents("t"), ElementsAre("1|one|NULL", "2|two|NULL"));
  std::string after;
  for (const std::string& name : dir_->GetTableNames()) after += name + " ";
  EXPECT_EQ(after, files);
}

// Name becomes the test's name below, so each must be unique and made only of letters, digits and
// underscores.
const RefusalCase kRefusals[] = {
    {"PrimaryKeyColumnUnknown", "CREATE TABLE u (a INTEGER, CONSTRAINT pk PRIMARY KEY (zz))",
     "11949: SQL error - 'Invalid field name 'zz' specified for index 'pk''"},
    {"TextIndexColumnUnknown", "CREATE TABLE u (a INTEGER) TEXT INDEX (zz)",
     "11949: SQL error - 'Invalid field name 'zz' specified for text index'"},
    {"IndexColumnUnknown", "CREATE INDEX ix ON t (b, zz)",
     "11949: SQL error - 'Invalid field name 'zz' specified for index 'ix''"},
    {"TableExists", "CREATE TABLE t (a INTEGER)", "13060: The table 't' already exists"},
    {"NegativeDefault", "CREATE TABLE u (a INTEGER DEFAULT -1)",
     "11949: SQL error - 'Default expression expected after DEFAULT keyword, instead found '-''"},
    {"StringLengthZero", "CREATE TABLE u (a VARCHAR(0))",
     "11949: SQL error - 'Length argument must be an integer greater than 0 and less than or equal to 512 in "
     "table column'"},
    {"StringLengthTooLong", "CREATE TABLE u (a CHAR(513))",
     "11949: SQL error - 'Length argument must be an integer greater than 0 and less than or equal to 512 in "
     "table column'"},
    {"StringLengthNotAnInteger", "CREATE TABLE u (a CHAR('8'))",
     "11949: SQL error - 'Length argument must be an integer in table column'"},
    {"BcdScaleTooLarge", "CREATE TABLE u (a DECIMAL(10, 5))",
     "11949: SQL error - 'Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 "
     "for the BCD data type table column'"},
    {"DropColumnUnknown", "ALTER TABLE t DROP zz", "11949: SQL error - 'Column zz not found'"},
    {"RedefineColumnUnknown", "ALTER TABLE t REDEFINE zz INTEGER", "11949: SQL error - 'Column zz not found'"},
    {"AddAtPastTheEnd", "ALTER TABLE t ADD d INTEGER AT 5",
     "11949: SQL error - 'AT column position must be less than or equal to 4'"},
    {"AddAtFarPastTheEnd", "ALTER TABLE t ADD d INTEGER AT 2000000",
     "11949: SQL error - 'AT column position must be less than or equal to 4'"},
    {"RedefineAtPastTheEnd", "ALTER TABLE t REDEFINE a INTEGER AT 4",
     "11949: SQL error - 'AT column position must be less than or equal to 3'"},
    {"AddAtZero", "ALTER TABLE t ADD d INTEGER AT 0",
     "11949: SQL error - 'AT column position must be greater than or equal to 1'"},
    {"AddPrimaryKeyOverOwnKey", "ALTER TABLE t ADD PRIMARY KEY (b)",
     "11949: SQL error - 'Cannot REDEFINE the primary key using the ADD keyword'"},
    {"LaterActionFailsWholeStatement", "ALTER TABLE t ADD d INTEGER, DROP zz", "11949: SQL error - 'Column zz not found'"},
    {"DropIndexUnknown", "DROP INDEX t.nothing", "10022: Invalid secondary index name 'nothing' specified for the table 't'"},
    {"IndexNameTaken", "CREATE INDEX BYB ON t (a)", "10027: The secondary index 'BYB' already exists for the table 't'"},
    {"TransferColumnUnknown", "EXPORT TABLE t TO \"never.csv\" DELIMITER ',' COLUMNS (a, zz)", "9985: Invalid field number or name 'zz' specified for the table 't'"},
    {"AlterMissingTable", "ALTER TABLE none ADD d INTEGER", "11010: Table 'none' does not exist"},
};

// The lambda names each case by its Name field.
INSTANTIATE_TEST_SUITE_P(Cases, DefinitionRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.Name; });

// ADD PRIMARY KEY where the table has only its row identifier index,
// REDEFINE over a key of its own, and DROP INDEX of PRIMARY where there is
// none to drop.
TEST_F(DefinitionStatements, PrimaryKeyActions) {
  ASSERT_EQ(Exec("CREATE TABLE plain (a INTEGER, b VARCHAR(5))"), 0);
  const std::string in = WriteFile("plain.csv", "2,x\n1,z\n3,y\n");
  ASSERT_EQ(Exec("IMPORT TABLE plain FROM \"" + in + "\" DELIMITER ','"), 3);
  // A table without a key of its own has no PRIMARY to drop, so the plain form is refused and the
  // IF EXISTS form does nothing.
  EXPECT_EQ(Refusal("DROP INDEX plain.PRIMARY"),
            "10022: Invalid secondary index name 'PRIMARY' specified for the table 'plain'");
  EXPECT_EQ(Exec("DROP INDEX IF EXISTS plain.PRIMARY"), 0);
  // ADD is allowed here because only the row identifier index exists; the rows then sort 1, 2, 3.
  EXPECT_EQ(Exec("ALTER TABLE plain ADD PRIMARY KEY (a)"), 0);
  EXPECT_EQ(Describe("plain")[1], "primary (a)");
  EXPECT_THAT(Contents("plain"), ElementsAre("1|z", "2|x", "3|y"));
  // REDEFINE replaces an existing key: b descending gives z, y, x.
  EXPECT_EQ(Exec("ALTER TABLE plain REDEFINE PRIMARY KEY (b DESC)"), 0);
  EXPECT_EQ(Describe("plain")[1], "primary (b DESC)");
  EXPECT_THAT(Contents("plain"), ElementsAre("1|z", "3|y", "2|x"));
  // PRIMARY matches in lower case too; the rows fall back to import order 2, 1, 3.
  EXPECT_EQ(Exec("DROP INDEX plain.primary"), 0);
  EXPECT_EQ(Describe("plain")[1], "primary RecordID");
  EXPECT_THAT(Contents("plain"), ElementsAre("2|x", "1|z", "3|y"));
}

// A default written as a string may hold a minus sign; as a number it may
// not (the refusal is among the refusals below).
TEST_F(DefinitionStatements, NegativeDefaultsAreWrittenAsStrings) {
  // Quoted, the minus signs pass, and Describe prints the values without quotes; the unquoted -1
  // is the NegativeDefault refusal.
  ASSERT_EQ(Exec("CREATE TABLE neg (a INTEGER DEFAULT '-1' MIN '-5' MAX 5)"), 0);
  EXPECT_EQ(Describe("neg")[0], "a INTEGER DEFAULT -1 MIN -5 MAX 5");
}

// The table statements refuse to run inside a transaction of their
// database, before anything is touched.
TEST_F(DefinitionStatements, NoDefinitionInsideATransaction) {
  ASSERT_EQ(Exec("CREATE TABLE t (a INTEGER)"), 0);
  // Only the code prefix "11314: " is compared, so the message wording is left free.
  dir_->StartTrans();
  EXPECT_EQ(Refusal("CREATE TABLE u (a INTEGER)").substr(0, 7), "11314: ");
  EXPECT_EQ(Refusal("ALTER TABLE t ADD b INTEGER").substr(0, 7), "11314: ");
  EXPECT_EQ(Refusal("DROP TABLE t").substr(0, 7), "11314: ");
  // After rollback, u was never made and t still has its one column.
  dir_->RollbackTrans();
  EXPECT_FALSE(TableFileExists("u"));
  EXPECT_EQ(Describe("t")[0], "a INTEGER");
}

// VERIFY reports a damaged table instead of passing it as sound.
TEST_F(DefinitionStatements, VerifyOfADamagedTableFails) {
  ASSERT_EQ(Exec("CREATE TABLE d (a INTEGER, b VARCHAR(10), PRIMARY KEY (a))"), 0);
  const std::string in = WriteFile("d.csv", "1,one\n2,two\n3,three\n");
  ASSERT_EQ(Exec("IMPORT TABLE d FROM \"" + in + "\" DELIMITER ','"), 3);
  // The table, still as imported, passes VERIFY first.
  EXPECT_EQ(Exec("VERIFY TABLE d"), 0);
  std::uint64_t at = 0;
  {
    TDataCursor cursor(*dir_);
    cursor.Open("d");
    const TDataFile& data = cursor.Table().DataFile();
    // File position one byte past the start of field 1 in the first record.
    at = data.FirstUnitPosition() + data.FieldList().FieldByNumber(1)->Offset + 1;
    cursor.Close();
  }
  // All tables are closed before the file is changed from outside, so VERIFY opens it again from
  // disk.
  dir_->CloseAllTables();
  {
    // The first record's key no longer matches the primary index.
    std::fstream data(data_.Path("d.dat"), std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(static_cast<std::streamoff>(at));
    data.put('\x63');
  }
  // The exact code and message, not just any failure.
  EXPECT_EQ(Refusal("VERIFY TABLE d"), "8962: Data record buffers corrupt in the table 'd'");
}

}  // namespace
}  // namespace koralt::sql::testing

namespace koralt::sql::testing {
namespace {

// An index whose first column ascends and whose second descends carries
// the index-wide "some column descends" flag; only the column's own flag
// may decide the direction of that column.
TEST_F(DefinitionStatements, AMixedDirectionKeyOrdersEachColumnItsOwnWay) {
  // Exec's counts are not checked here; the rows go in already in key order.
  Exec("CREATE TABLE mixed (a INTEGER, b INTEGER, PRIMARY KEY (a, b DESC))");
  for (const char* values : {"(1, 1)", "(1, 2)", "(2, 1)", "(2, 2)", "(3, 5)"}) {
    Exec(std::string("INSERT INTO mixed VALUES ") + values);
  }
  // Without ORDER BY the rows come in key order: a rising, b falling within each a.
  EXPECT_THAT(Run("SELECT a, b FROM mixed"), ElementsAre("1|2", "1|1", "2|2", "2|1", "3|5"));
  // Descending on a keeps b descending within each a, so 2|2 comes before 2|1.
  EXPECT_THAT(Run("SELECT a, b FROM mixed ORDER BY a DESC"), ElementsAre("3|5", "2|2", "2|1", "1|2", "1|1"));
  // MIN and MAX on the first key column give 1 and 3.
  EXPECT_THAT(Run("SELECT MIN(a), MAX(a) FROM mixed"), ElementsAre("1|3"));
}

}  // namespace
}  // namespace koralt::sql::testing
