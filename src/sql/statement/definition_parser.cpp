// Data-definition and table statements: CREATE TABLE/INDEX, ALTER TABLE,
// DROP, RENAME, EXPORT/IMPORT and the single-table maintenance statements.

#include <limits>

#include "sql/statement/statement_parser.h"

namespace koralt::sql {

namespace {
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
}  // namespace

// After Next moves past CREATE, the current keyword picks the branch. UNIQUE and NOCASE go to the
// index parser because they are modifiers that come before INDEX. ParseCreateIndex consumes them
// itself, and ParseCreateTable skips TABLE itself.
void TStatementParser::ParseCreate(TDataQuery& q) {
  Next();
  if (Kw("TABLE")) return ParseCreateTable(q);
  if (Kw("INDEX") || Kw("UNIQUE") || Kw("NOCASE")) return ParseCreateIndex(q);
  FailAt("TABLE, INDEX, UNIQUE, or NOCASE keyword expected, instead found '");
}

// Accepts exactly one token: a string constant, an integer, a real, or one of the listed keywords.
// It returns the token's raw text, so DEFAULT CURRENT_DATE stores the text "CURRENT_DATE" rather
// than a date value. Expressions and signed or compound values are not accepted here.
std::string TStatementParser::ParseConstantText(const char* fixed) {
  static constexpr std::string_view kWords[] = {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
                                                "CURRENT_GUID", "TRUE",         "FALSE"};
  bool valid = p_.IsStringConstant() || p_.TokenKind() == token::Integer || p_.TokenKind() == token::Real;
  // The flags are OR-ed together, so once one test matches, the remaining Kw calls are skipped by
  // short-circuit evaluation.
  for (std::string_view word : kWords) valid = valid || Kw(word);
  if (!valid) FailAt(fixed);
  std::string text = Text();
  Next();
  return text;
}

// Checks the size arguments of an already parsed type token. String lengths (except GUID) and
// Bytes lengths must be 1..512. A BCD scale must be 0..4 and is copied into column.Scale,
// replacing the value ParseColumnDefinition took from the type. A NULL literal fails the integer
// test just like a non-integer does.
void TStatementParser::CheckColumnSize(const TExpToken& type, TColumnDefinition& column) const {
  auto integer = [](const TExpToken* a) {
    return a != nullptr && !a->IsNull &&
           (a->DataType == dt::SmallInt || a->DataType == dt::Integer || a->DataType == dt::Word ||
            a->DataType == dt::LargeInt);
  };
  // Suffix appended to every length or scale message, giving for example "Length argument must be
  // an integer in table column".
  const std::string in = std::string(" in ") + "table column";
  if ((type.DataType == dt::String && type.SubType != st::Guid) || type.DataType == dt::Bytes) {
    // The length is taken from the last argument. If there are no arguments the check is skipped
    // and the column keeps the Size copied from the type.
    const TExpToken* length = type.Args.empty() ? nullptr : type.Args.back();
    if (length == nullptr) return;
    if (!integer(length)) Fail("Length argument must be an integer" + in);
    const std::int64_t n = length->IntegerValue();
    if (n < 1 || n > 512) {
      Fail("Length argument must be an integer greater than 0 and less than or equal to " + std::string("512") + in);
    }
  } else if (type.DataType == dt::Bcd) {
    // A type read outside CAST has no converted expression before its
    // size arguments.
    const std::size_t at = type.Kind == NodeKind::Function ? 2 : 1;
    // When no scale argument was written, the Scale copied from the type is left unchanged. For
    // example, BCD(20,2) sets Scale to 2, and BCD(20,6) fails the range test below.
    if (type.Args.size() <= at || type.Args[at] == nullptr) return;
    const TExpToken* scale = type.Args[at];
    if (!integer(scale)) Fail("Scale argument must be an integer" + in);
    const std::int64_t n = scale->IntegerValue();
    if (n < 0 || n > 4) {
      Fail("Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD "
           "data type " + std::string("table column"));
    }
    // n was checked to be in 0..4 just above, so narrowing to uint8_t keeps its value.
    column.Scale = static_cast<std::uint8_t>(n);
  }
}

// Parses name, type, then optional clauses in a fixed order: DESCRIPTION, NOT NULL or NULLABLE,
// DEFAULT, MIN, MAX, CHARCASE, COMPRESS, AT. Each clause is read at most once and only in that
// order, so in "DEFAULT 0 NOT NULL" the NOT is left for the caller. The Has* flags record that a
// clause was written, separately from its value.
void TStatementParser::ParseColumnDefinition(TColumnDefinition& column, bool allow_position) {
  column.Name = ParseColumnName("table column", "Table column name is empty");
  TExpPtr type = NewToken();
  p_.ParseDataType(*type, 0, false);
  column.DataType = type->DataType;
  column.SubType = type->SubType;
  column.Size = type->Size;
  column.Scale = type->Scale;
  // Must run after the fields are copied from the type, because it may overwrite column.Scale.
  CheckColumnSize(*type, column);
  if (Kw("DESCRIPTION")) {
    Next();
    column.Description = ParseStringAfter("String constant expected after DESCRIPTION keyword, instead found '");
    column.HasDescription = true;
  }
  if (Kw("NOT")) {
    Next();
    Expect("NULL", "NULL keyword expected after NOT keyword, instead found '");
    column.Required = true;
    column.HasRequired = true;
  } else if (Kw("NULLABLE")) {
    Next();
    // NULLABLE marks nullability as explicitly stated while leaving Required false.
    column.HasRequired = true;
  }
  if (Kw("DEFAULT")) {
    Next();
    column.Default = ParseConstantText("Default expression expected after DEFAULT keyword, instead found '");
    column.HasDefault = true;
  }
  if (Kw("MIN") || Kw("MINIMUM")) {
    Next();
    column.Minimum = ParseConstantText("Minimum expression expected after MIN or MINIMUM keyword, instead found '");
    column.HasMinimum = true;
  }
  if (Kw("MAX") || Kw("MAXIMUM")) {
    Next();
    column.Maximum = ParseConstantText("Maximum expression expected after MAX or MAXIMUM keyword, instead found '");
    column.HasMaximum = true;
  }
  if (Kw("CHARCASE")) {
    Next();
    if (Kw("UPPER")) {
      // CHARCASE is encoded as 0 for NOCHANGE, 1 for UPPER and 2 for LOWER.
      column.CharCase = 1;
    } else if (Kw("LOWER")) {
      column.CharCase = 2;
    } else if (Kw("NOCHANGE")) {
      column.CharCase = 0;
    } else {
      FailAt("UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found '");
    }
    column.HasCharCase = true;
    // Skips the matched case keyword. The failing branch reports before reaching this step.
    Next();
  }
  if (Kw("COMPRESS")) {
    Next();
    column.Compression =
        static_cast<std::int32_t>(ReadInteger(0, 9, "Integer value between 0 and 9 expected after COMPRESS keyword, instead found '"));
  }
  // Only ALTER TABLE column actions pass allow_position. CREATE TABLE passes false, so AT is not
  // recognized there.
  if (allow_position && Kw("AT")) {
    Next();
    if (!IsIntegerToken()) FailAt("Integer value expected after AT keyword, instead found '");
    const std::string digits = Text();
    // Text made only of zeros, such as "0" or "000", gets the position-specific message before
    // ReadInteger's generic range message can be reached.
    const bool zero = digits.find_first_not_of('0') == std::string::npos;
    if (zero) Fail("AT column position must be greater than or equal to 1");
    column.Position = static_cast<std::int32_t>(ReadInteger(1, kInt32Max, "Integer value expected after AT keyword, instead found '"));
  }
}

// Reads a parenthesized, comma-separated list and appends to columns without clearing it. At least
// one name is required, because a name is parsed before the comma test. Columns without ASC or
// DESC stay ascending, with Descending false.
void TStatementParser::ParseKeyColumns(std::vector<TIndexColumn>& columns) {
  ExpectChar('(', "Left parentheses expected, instead found '");
  for (;;) {
    TIndexColumn column;
    column.Name = ParseColumnName("index column", "Index column name is empty");
    if (Kw("ASC") || Kw("ASCENDING")) {
      Next();
    } else if (Kw("DESC") || Kw("DESCENDING")) {
      Next();
      column.Descending = true;
    }
    columns.push_back(std::move(column));
    if (!Ch(',')) break;
    Next();
  }
  ExpectChar(')', "Right parentheses expected, instead found '");
}

// Returns -1 when no COMPRESS clause is present. Otherwise NONE gives 0, DUPBYTE 1, TRAILBYTE 2
// and FULL 3, so callers can tell "not written" apart from an explicit NONE.
std::int32_t TStatementParser::ParseKeyCompression() {
  if (!Kw("COMPRESS")) return -1;
  Next();
  std::int32_t level = -1;
  if (Kw("NONE")) {
    level = 0;
  } else if (Kw("DUPBYTE")) {
    level = 1;
  } else if (Kw("TRAILBYTE")) {
    level = 2;
  } else if (Kw("FULL")) {
    level = 3;
  } else {
    FailAt("FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found '");
  }
  Next();
  return level;
}

// Only a string constant is accepted, and an empty string passes, unlike the char_set check in
// ParseTableOptions.
std::string TStatementParser::ParseStringAfter(const char* fixed) {
  if (!p_.IsStringConstant()) FailAt(fixed);
  std::string text = Text();
  Next();
  return text;
}

// Options are read in a fixed order and each is optional. Shared by CREATE (alter false) and ALTER
// (alter true). The alter flag only enables NOBACKUP and stops commas between USER clauses from
// being consumed.
void TStatementParser::ParseTableOptions(TDataQuery& q, bool alter) {
  TTableOptions& o = q.Options;
  if (Kw("TEXT")) {
    Next();
    Expect("INDEX", "INDEX keyword expected after TEXT keyword, instead found '");
    ExpectChar('(', "Left parentheses expected after TEXTINDEX keyword, instead found '");
    for (;;) {
      o.TextIndexColumns.push_back(ParseColumnName("table column", "Table column name is empty"));
      if (!Ch(',')) break;
      Next();
    }
    ExpectChar(')', "Right parentheses expected after TEXT INDEX clause, instead found '");
    o.HasTextIndex = true;
  }
  // Rejects both a non-string token and an empty string with the same given message, reported
  // through Fail rather than FailAt.
  auto char_set = [&](const char* empty) {
    if (!p_.IsStringConstant() || Text().empty()) Fail(empty);
    std::string text = Text();
    Next();
    return text;
  };
  if (Kw("STOP")) {
    Next();
    Expect("WORDS", "WORDS keyword expected after STOP keyword, instead found '");
    o.StopWords = char_set("Stop words are empty");
    o.HasStopWords = true;
  }
  if (Kw("SPACE")) {
    Next();
    Expect("CHARS", "CHARS keyword expected after SPACE keyword, instead found '");
    o.SpaceChars = char_set("Character set is empty");
    o.HasSpaceChars = true;
  }
  if (Kw("INCLUDE")) {
    Next();
    Expect("CHARS", "CHARS keyword expected after INCLUDE keyword, instead found '");
    o.IncludeChars = char_set("Character set is empty");
    o.HasIncludeChars = true;
  }
  if (Kw("DESCRIPTION")) {
    Next();
    o.Description = ParseStringAfter("String constant expected after DESCRIPTION keyword, instead found '");
    o.HasDescription = true;
  }
  if (Kw("INDEX")) {
    Next();
    Expect("PAGE", "PAGE keyword expected after INDEX keyword, instead found '");
    Expect("SIZE", "SIZE keyword expected after PAGE keyword, instead found '");
    o.IndexPageSize = static_cast<std::int32_t>(ReadInteger(0, kInt32Max, "Integer value expected after SIZE keyword, instead found '"));
    o.HasIndexPageSize = true;
  }
  if (Kw("BLOB")) {
    Next();
    Expect("BLOCK", "BLOCK keyword expected after BLOB keyword, instead found '");
    Expect("SIZE", "SIZE keyword expected after BLOCK keyword, instead found '");
    o.BlobBlockSize = static_cast<std::int32_t>(ReadInteger(0, kInt32Max, "Integer value expected after SIZE keyword, instead found '"));
    o.HasBlobBlockSize = true;
  }
  // Locale and encryption clauses are read between BLOB BLOCK SIZE and the USER version clauses.
  ParseLocale(q);
  ParseEncrypted(q);
  // USER clauses may repeat, and a later MAJOR or MINOR overwrites an earlier one. In CREATE,
  // "USER MAJOR VERSION 2, USER MINOR VERSION 1" consumes the comma. In ALTER the comma is left in
  // place, which ends the loop and leaves the comma for ParseEnd.
  while (Kw("USER")) {
    Next();
    const bool major = Kw("MAJOR");
    if (!major && !Kw("MINOR")) FailAt("MAJOR or MINOR keyword expected after USER keyword, instead found '");
    Next();
    Expect("VERSION", major ? "VERSION keyword expected after MAJOR keyword, instead found '"
                            : "VERSION keyword expected after MINOR keyword, instead found '");
    const auto value = static_cast<std::int32_t>(ReadInteger(0, kInt32Max, "Integer value expected after VERSION keyword, instead found '"));
    (major ? o.UserMajor : o.UserMinor) = value;
    (major ? o.HasUserMajor : o.HasUserMinor) = true;
    if (Ch(',') && !alter) Next();
  }
  if (Kw("LAST")) {
    Next();
    Expect("AUTOINC", "AUTOINC keyword expected after LAST keyword, instead found '");
    // Kept at its read width, without the int32 cast the other integer options use.
    o.LastAutoInc = ReadInteger(0, kInt32Max, "Integer constant expected after AUTOINC keyword, instead found '");
    o.HasLastAutoInc = true;
  }
  if (alter && Kw("NOBACKUP")) {
    Next();
    o.NoBackup = true;
  }
}

// CREATE TABLE [IF NOT EXISTS] name (columns [, PRIMARY KEY ...]) options. The key clause must be
// the last item: after it only ')' is accepted, so "(PRIMARY KEY (a), b INT)" fails at the comma.
void TStatementParser::ParseCreateTable(TDataQuery& q) {
  q.Kind = stmt::CreateTable;
  Next();  // TABLE
  ParseIfNotExists(q);
  q.Table = ParseTableName();
  ExpectChar('(', "Left parentheses expected before list of table columns, instead found '");
  for (;;) {
    // An optional CONSTRAINT name may come before PRIMARY KEY, and the name is stored with the
    // key.
    if (Kw("CONSTRAINT") || Kw("PRIMARY")) {
      if (Kw("CONSTRAINT")) {
        Next();
        if (!p_.IsName()) FailAt("PRIMARY keyword expected, instead found '");
        q.PrimaryKey.ConstraintName = Text();
        Next();
      }
      Expect("PRIMARY", "PRIMARY keyword expected, instead found '");
      Expect("KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
      ParseKeyColumns(q.PrimaryKey.Columns);
      q.PrimaryKey.Compression = ParseKeyCompression();
      q.HasPrimaryKey = true;
      break;  // the key closes the list
    }
    TColumnDefinition column;
    ParseColumnDefinition(column, false);
    q.Columns.push_back(std::move(column));
    if (!Ch(',')) break;
    Next();
  }
  ExpectChar(')', "Right parentheses expected after CREATE TABLE statement, instead found '");
  ParseTableOptions(q, false);
  ParseEnd(stmt::CreateTable);
}

// Entered with UNIQUE, NOCASE or INDEX as the current token. UNIQUE must come before NOCASE.
// IndexCompression is -1 when no COMPRESS clause follows the column list.
void TStatementParser::ParseCreateIndex(TDataQuery& q) {
  q.Kind = stmt::CreateIndex;
  if (Kw("UNIQUE")) {
    Next();
    q.IndexUnique = true;
  }
  if (Kw("NOCASE")) {
    Next();
    q.IndexNoCase = true;
  }
  Expect("INDEX", "INDEX keyword expected, instead found '");
  ParseIfNotExists(q);
  if (!p_.IsName()) FailAt("Index name expected after INDEX keyword, instead found '");
  q.IndexName = Text();
  Next();
  Expect("ON", "ON keyword expected after index name, instead found '");
  q.Table = ParseTableName();
  ParseKeyColumns(q.IndexColumns);
  q.IndexCompression = ParseKeyCompression();
  ParseEnd(stmt::CreateIndex);
}

// ALTER TABLE [IF EXISTS] name, then comma-separated ADD, REDEFINE or DROP actions on a column or
// the primary key, then table options. If no action is given, the next token must start a table
// option.
void TStatementParser::ParseAlterTable(TDataQuery& q) {
  q.Kind = stmt::AlterTable;
  Next();
  Expect("TABLE", "TABLE keyword expected, instead found '");
  ParseIfExists(q);
  q.Table = ParseTableName();
  // The loop below only calls this when the current token is CONSTRAINT or PRIMARY, so the else
  // branch can skip PRIMARY without checking it. DROP passes with_columns false and takes no
  // column list.
  auto key_action = [&](TAlterAction& action, bool with_columns) {
    if (Kw("CONSTRAINT")) {
      Next();
      if (!p_.IsName()) FailAt("PRIMARY keyword expected, instead found '");
      action.Key.ConstraintName = Text();
      Next();
      Expect("PRIMARY", "PRIMARY keyword expected, instead found '");
    } else {
      Next();  // PRIMARY
    }
    Expect("KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
    if (with_columns) {
      ParseKeyColumns(action.Key.Columns);
      action.Key.Compression = ParseKeyCompression();
    }
  };
  while (Kw("ADD") || Kw("REDEFINE") || Kw("DROP")) {
    TAlterAction action;
    const bool add = Kw("ADD");
    const bool redefine = Kw("REDEFINE");
    Next();
    if (Kw("CONSTRAINT") || Kw("PRIMARY")) {
      // ADD maps to AddPrimaryKey and REDEFINE to RedefinePrimaryKey; anything else reaching here
      // is DROP.
      action.Action = add ? alter::AddPrimaryKey : (redefine ? alter::RedefinePrimaryKey : alter::DropPrimaryKey);
      key_action(action, add || redefine);
    } else {
      // The COLUMN keyword is optional, so "ADD x INT" and "ADD COLUMN x INT" parse the same way.
      if (Kw("COLUMN")) Next();
      if (add || redefine) {
        action.Action = add ? alter::AddColumn : alter::RedefineColumn;
        // Passing true enables the AT position clause for added and redefined columns.
        ParseColumnDefinition(action.Column, true);
      } else {
        action.Action = alter::DropColumn;
        action.Column.Name = ParseColumnName("table column", "Table column name is empty");
      }
    }
    q.AlterActions.push_back(std::move(action));
    if (!Ch(',')) break;
    Next();
    // A comma must be followed by another action, so table options cannot follow a comma after the
    // last action.
    if (!Kw("ADD") && !Kw("REDEFINE") && !Kw("DROP")) FailAt("ADD, DROP, or REDEFINE keyword expected, instead found '");
  }
  // With no actions, the current token must be one of these option-opening words. A new option
  // added to ParseTableOptions needs an entry here, or an ALTER carrying only that option is
  // rejected.
  if (q.AlterActions.empty()) {
    static constexpr std::string_view kOptionWords[] = {"TEXT",   "STOP",      "SPACE", "INCLUDE", "DESCRIPTION", "INDEX",
                                                        "BLOB",   "LOCALE",    "ENCRYPTED", "USER", "LAST", "NOBACKUP"};
    bool option = false;
    for (std::string_view word : kOptionWords) option = option || Kw(word);
    if (!option) FailAt("ADD, DROP, or REDEFINE keyword expected, instead found '");
  }
  ParseTableOptions(q, true);
  ParseEnd(stmt::AlterTable);
}

// Shared by several single-table statements. OPTIMIZE accepts an optional ON index name followed
// by NOBACKUP, in that order. REPAIR accepts FORCEINDEXREBUILD. Other kinds accept nothing after
// the table name.
void TStatementParser::ParseSimpleTable(TDataQuery& q, int kind) {
  q.Kind = kind;
  Next();
  Expect("TABLE", "TABLE keyword expected, instead found '");
  ParseIfExists(q);
  q.Table = ParseTableName();
  if (kind == stmt::OptimizeTable) {
    if (Kw("ON")) {
      Next();
      if (!p_.IsName()) FailAt("Index name expected after ON keyword, instead found '");
      q.IndexName = Text();
      Next();
    }
    if (Kw("NOBACKUP")) {
      Next();
      q.Options.NoBackup = true;
    }
  } else if (kind == stmt::RepairTable && Kw("FORCEINDEXREBUILD")) {
    Next();
    q.ForceIndexRebuild = true;
  }
  ParseEnd(kind);
}

// Next skips DROP. TABLE goes to ParseSimpleTableAfterWord, which skips TABLE itself, and INDEX
// goes to ParseDropIndex.
void TStatementParser::ParseDrop(TDataQuery& q) {
  Next();
  if (Kw("TABLE")) {
    ParseSimpleTableAfterWord(q, stmt::DropTable);
    return;
  }
  if (!Kw("INDEX")) FailAt("TABLE or INDEX keyword expected, instead found '");
  ParseDropIndex(q);
}

// Unlike ParseSimpleTable, this does not check for TABLE. It skips the current token on the
// assumption that the caller already matched TABLE.
void TStatementParser::ParseSimpleTableAfterWord(TDataQuery& q, int kind) {
  q.Kind = kind;
  Next();  // TABLE
  ParseIfExists(q);
  q.Table = ParseTableName();
  ParseEnd(kind);
}

// Expects the form DROP INDEX [IF EXISTS] table.index.
void TStatementParser::ParseDropIndex(TDataQuery& q) {
  q.Kind = stmt::DropIndex;
  Next();  // INDEX
  ParseIfExists(q);
  // Gives a specific message when nothing follows INDEX, or IF EXISTS, before the statement ends.
  if (p_.TokenKind() == token::End || Ch(';')) Fail("Index name expression is empty");
  q.Table = ParseTableName();
  ExpectChar('.', "Index name expected after INDEX keyword, instead found '");
  if (!p_.IsName()) FailAt("Index name expected after INDEX keyword, instead found '");
  q.IndexName = Text();
  Next();
  ParseEnd(stmt::DropIndex);
}

void TStatementParser::ParseRename(TDataQuery& q) {
  q.Kind = stmt::RenameTable;
  Next();
  Expect("TABLE", "TABLE keyword expected, instead found '");
  ParseIfExists(q);
  q.Table = ParseTableName();
  Expect("TO", "TO keyword expected, instead found '");
  q.NewTable = ParseTableName();
  ParseEnd(stmt::RenameTable);
}

// EXPORT uses TO and IMPORT uses FROM, followed by a file name that must be a name token.
// DELIMITER is mandatory. Then come WITH HEADERS, COLUMNS (...), DATE, TIME and DECIMAL, each
// optional and only in that order.
void TStatementParser::ParseTransfer(TDataQuery& q, int kind) {
  q.Kind = kind;
  const bool is_export = kind == stmt::ExportTable;
  Next();
  Expect("TABLE", "TABLE keyword expected, instead found '");
  ParseIfExists(q);
  q.Table = ParseTableName();
  TTransferOptions& t = q.Transfer;
  if (is_export) {
    Expect("TO", "TO keyword expected, instead found '");
    if (!p_.IsName()) FailAt("File name expected after TO keyword, instead found '");
  } else {
    Expect("FROM", "FROM keyword expected, instead found '");
    if (!p_.IsName()) FailAt("File name expected after FROM keyword, instead found '");
  }
  t.FileName = Text();
  Next();
  Expect("DELIMITER", "DELIMITER keyword expected, instead found '");
  // Three checks in sequence give three different messages: nothing follows, an empty string was
  // given, or the token is not a one-character string ("," passes, ";;" fails). Reading index 0
  // below relies on the size-1 check.
  if (p_.TokenKind() == token::End || Ch(';')) FailAt("Delimiter expression expected after DELIMITER keyword, instead found '");
  if (p_.IsStringConstant() && Text().empty()) Fail("Delimiter is empty");
  if (!p_.IsStringConstant() || Text().size() != 1) FailAt("Character constant expected after DELIMITER keyword, instead found '");
  t.Delimiter = Text()[0];
  Next();
  if (Kw("WITH")) {
    Next();
    Expect("HEADERS", "HEADERS keyword expected after the WITH keyword, instead found '");
    t.WithHeaders = true;
  }
  if (Kw("COLUMNS")) {
    Next();
    ExpectChar('(', "Left parentheses expected, instead found '");
    for (;;) {
      t.Columns.push_back(ParseColumnName("table column", "Table column name is empty"));
      if (!Ch(',')) break;
      Next();
    }
    ExpectChar(')', "Right parentheses expected, instead found '");
  }
  if (Kw("DATE")) {
    Next();
    t.DateFormat = ParseStringAfter("Date format expression expected, instead found '");
  }
  if (Kw("TIME")) {
    Next();
    t.TimeFormat = ParseStringAfter("Time format expression expected, instead found '");
  }
  if (Kw("DECIMAL")) {
    Next();
    // Uses the same empty-then-length checks as DELIMITER, so only a one-character string such as
    // "," becomes the decimal separator.
    if (p_.IsStringConstant() && Text().empty()) Fail("Decimal separator is empty");
    if (!p_.IsStringConstant() || Text().size() != 1) FailAt("Character constant expected after DECIMAL keyword, instead found '");
    t.DecimalSeparator = Text()[0];
    Next();
  }
  ParseEnd(kind);
}

}  // namespace koralt::sql
