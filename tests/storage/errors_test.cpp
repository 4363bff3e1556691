/*
 * Checks the engine's error table and error raising against an independent copy of every code,
 * name and message. ComposeErrorMessage and ErrorNameOf are called directly: the fixed text and
 * name of each code, the order in which ErrorContext texts fill the '%s' places, and the
 * 254-character cut on a composed message. RaiseError and RaiseTableError are checked through the
 * EKORALTEngineError they throw: its code, its prefixed what() text, its stored context and the
 * 255-character cut on context texts. CurrentErrorContext and ErrorCodeOf are checked for both
 * engine and standard exceptions.
 */
#include "storage/errors.h"

#include <gtest/gtest.h>

namespace koralt {
namespace {

// One expected table row. An empty name marks a code that has a message but for which ErrorNameOf
// returns an empty string, as the unknown-code test shows for 11300.
struct ExpectedError {
  std::uint16_t code;
  const char* name;
  const char* message;  // with its "%s" places as written in the table
};

// The complete table of codes, written out independently of the engine's own
// table so that a typo in either shows up here.
const ExpectedError kExpected[] = {
    {0, "KORALT_NONE", ""},
    {8705, "KORALT_BOF", "Beginning of table '%s' unexpectedly encountered"},
    {8706, "KORALT_EOF", "End of table '%s' unexpectedly encountered"},
    {8708, "KORALT_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'"},
    {8709, "KORALT_NOCURRREC", "No current record in the table '%s'"},
    {8710, "KORALT_RECNOTFOUND", "Record not found in the table '%s'"},
    {8711, "KORALT_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely"},
    {8961, "KORALT_HEADERCORRUPT", "Header information corrupt in the table '%s'"},
    {8962, "KORALT_FILECORRUPT", "Data record buffers corrupt in the table '%s'"},
    {8963, "KORALT_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'"},
    {8965, "KORALT_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'"},
    {9217, "KORALT_READERR", "Error reading from the table '%s'"},
    {9218, "KORALT_WRITEERR", "Error writing to the table '%s'"},
    {9477, "KORALT_RECTOOBIG", "Maximum record size exceeded in the table '%s'"},
    {9479, "KORALT_TABLEFULL", "The table '%s' is full and cannot contain any more data"},
    {9480, "KORALT_DATABASEFULL", "The database '%s' is full and cannot contain any more tables"},
    {9482, "KORALT_INTERNALLIMIT", "Too many filters defined for the table '%s'"},
    {9487, "KORALT_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'"},
    {9492, "KORALT_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'"},
    {9494, "KORALT_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'"},
    {9498, "KORALT_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'"},
    {9729, "KORALT_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'"},
    {9730, "KORALT_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value"},
    {9731, "KORALT_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value"},
    {9732, "KORALT_REQDERR", "A value must be provided for the field '%s' in the table '%s'"},
    {9985, "KORALT_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'"},
    {9993, "KORALT_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again"},
    {9998, "KORALT_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified"},
    {10000, "KORALT_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'"},
    {10006, "KORALT_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'"},
    {10010, "KORALT_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'"},
    {10015, "KORALT_INVALIDPASSWORD", "Password provided for the table '%s' is invalid"},
    {10022, "KORALT_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'"},
    {10023, "KORALT_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'"},
    {10026, "KORALT_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'"},
    {10027, "KORALT_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'"},
    {10029, "KORALT_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'"},
    {10030, "KORALT_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified"},
    {10031, "KORALT_TABLEOPEN", "The table '%s' is already in use"},
    {10038, "KORALT_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'"},
    {10050, "KORALT_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'"},
    {10051, "KORALT_INVALIDFILTER", "Filter error for the table '%s' - '%s'"},
    {10221, "KORALT_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'"},
    {10222, "KORALT_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'"},
    {10223, "KORALT_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'"},
    {10224, "KORALT_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'"},
    {10225, "KORALT_READLOCK", "Cannot read lock the table '%s'"},
    {10226, "KORALT_READUNLOCK", "Cannot read unlock the table '%s'"},
    {10227, "KORALT_WRITELOCK", "Cannot write lock the table '%s'"},
    {10228, "KORALT_WRITEUNLOCK", "Cannot write unlock the table '%s'"},
    {10229, "KORALT_TRANSLOCK", "Transaction cannot lock the database '%s'"},
    {10230, "KORALT_TRANSUNLOCK", "Transaction cannot unlock the database '%s'"},
    {10241, "KORALT_LOCKED", "Cannot lock the table '%s'"},
    {10242, "KORALT_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'"},
    {10253, "KORALT_NEEDEXCLACCESS", "The table '%s' must be opened exclusively"},
    {10258, "KORALT_RECLOCKFAILED", "Cannot lock record in the table '%s'"},
    {10498, "KORALT_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required"},
    {10753, "KORALT_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'"},
    {11010, "KORALT_OSENOENT", "Table '%s' does not exist"},
    {11012, "KORALT_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'"},
    {11013, "KORALT_OSEACCES", "Access denied to table '%s'"},
    {11014, "KORALT_OSEBADF", "Invalid operating system file handle for the table '%s'"},
    {11016, "KORALT_OSENOMEM", "There is insufficient operating system memory available for the current operation"},
    {11023, "KORALT_OSENODEV", "Access denied to logical operating system device for the table '%s'"},
    {11025, "KORALT_OSENOTSAM", "The table '%s' has been moved"},
    {11047, "KORALT_OSUNKNOWN", "An unknown operating system error %s occurred with the table '%s'"},
    {11276, "KORALT_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost"},
    {11277, "KORALT_REMOTEENCRYPTREQ", "The database server at '%s' reqires an encrypted connection"},
    {11279, "KORALT_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log"},
    {11280, "KORALT_REMOTECONNECT", "A connection to the database server at '%s' cannot be established"},
    {11281, "KORALT_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins"},
    {11282, "KORALT_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached"},
    {11283, "KORALT_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked"},
    {11284, "KORALT_REMOTECALLBACK", ""},
    {11285, "KORALT_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'"},
    {11286, "KORALT_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server"},
    {11287, "KORALT_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid"},
    {11288, "KORALT_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'"},
    {11289, "KORALT_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'"},
    {11290, "KORALT_REMOTEINVUSER", "The user name is either invalid or blank"},
    {11291, "KORALT_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'"},
    {11292, "KORALT_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'"},
    {11293, "KORALT_REMOTEINVDB", "The database name or directory is either invalid or blank"},
    {11294, "KORALT_REMOTENODB", "The database '%s' does not exist on the database server at '%s'"},
    {11295, "KORALT_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'"},
    {11296, "KORALT_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
    {11297, "KORALT_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'"},
    {11298, "KORALT_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'"},
    {11299, "", "The procedure name is either invalid or blank"},
    {11300, "", "The procedure '%s' does not exist on the database server at '%s'"},
    {11301, "", "The procedure '%s' already exists on the database server at '%s'"},
    {11302, "", "The procedure user name is either invalid or blank"},
    {11303, "", "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'"},
    {11304, "", "The procedure user '%s' already exists for the database '%s' on the database server at '%s'"},
    {11305, "", "The event name is either invalid or blank"},
    {11306, "", "The event '%s' does not exist on the database server at '%s'"},
    {11307, "", "The event '%s' already exists on the database server at '%s'"},
    {11308, "KORALT_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'"},
    {11309, "KORALT_IMPORTERROR", "An error occurred during the import into the table '%s' - '%s'"},
    {11310, "KORALT_EXPORTERROR", "An error occurred during the export from the table '%s' - '%s'"},
    {11312, "KORALT_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - '%s'"},
    {11313, "KORALT_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - '%s'"},
    {11314, "KORALT_INTRANS", "The table '%s' is involved in a transaction"},
    {11315, "KORALT_BADBACKUPSIG", "The backup file is invalid"},
    {11949, "KORALT_SQLPARSE", "SQL error - '%s'"},
    {12035, "KORALT_OLDVERSION", "The table '%s' is not the correct version"},
    {12036, "KORALT_BADSIGNATURE", "The table '%s' is not a valid table"},
    {12292, "KORALT_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'"},
    {13060, "KORALT_TABLEEXISTS", "The table '%s' already exists"},
    {15001, "KORALT_COMPRESS", "Error compressing data"},
    {15002, "KORALT_UNCOMPRESS", "Error uncompressing data"},
    {15878, "KORALT_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed"},
};

// Fills every context text with its own field name so the order of the
// arguments becomes visible in the composed message.
ErrorContext LabelledContext() {
  ErrorContext c;
  // A distinctive OS error code, so the KORALT_OSUNKNOWN case below can show that this number, not
  // a text, fills that message's first place.
  c.OSErrorCode = 32;
  // ErrorArgs takes designated initialisers below, so it is an aggregate and this positional list
  // fills its members in declaration order. If that order changes, the labels land in the wrong
  // fields and the order test fails.
  c.Texts = ErrorArgs{"<RemoteAddress>", "<UserName>", "<DatabaseName>", "<TableName>",
                      "<FieldName>",     "<IndexName>", "<MessageText>", "<ProcedureName>",
                      "<EventName>"};
  return c;
}

// For each row the name must match exactly. The message composed from an empty context must also
// equal the table text with each %s deleted, so any difference in the fixed wording is caught.
TEST(ErrorTable, EveryCodeHasItsNameAndMessage) {
  for (const auto& row : kExpected) {
    // Tags any failure inside the loop with the code being checked, since all rows share one test.
    SCOPED_TRACE(row.code);
    EXPECT_EQ(ErrorNameOf(row.code), row.name);
    // With every %s place removed from both sides the fixed text must agree.
    ErrorContext empty;
    std::string expected = row.message;
    for (auto pos = expected.find("%s"); pos != std::string::npos; pos = expected.find("%s")) {
      expected.erase(pos, 2);
    }
    // This code's first place takes the OS error code, which is 0 in a default context. After the
    // deletions the text reads 'error  occurred', and inserting after 'error ' (6 characters)
    // gives 'error 0 occurred'.
    if (row.code == KORALT_OSUNKNOWN) {
      expected.insert(expected.find("error ") + 6, "0");
    }
    // The callback code always composes to an empty string whatever its context, as the
    // unknown-code test also checks.
    if (row.code == KORALT_REMOTECALLBACK) expected.clear();
    // The comparison applies the same 254-character cut that the composer makes, so the two sides
    // agree for a text of any length.
    EXPECT_EQ(ComposeErrorMessage(row.code, empty), expected.substr(0, 254));
  }
}

TEST(ErrorTable, ArgumentsFillThePlacesInOrder) {
  // Each expected text records which context field the engine picks for each place, which the
  // wording alone does not show. For 11303 the first place takes UserName and the 'database' place
  // takes ProcedureName. KORALT_INVALIDIDXDESC fills field, index, then table. KORALT_OSENOMEM has
  // no place and ignores the whole context.
  struct Case {
    std::uint16_t code;
    const char* expected;
  } cases[] = {
      {KORALT_KEYVIOL, "Duplicate key found in the index '<IndexName>' of the table '<TableName>'"},
      {KORALT_OSUNKNOWN, "An unknown operating system error 32 occurred with the table '<TableName>'"},
      {KORALT_INVALIDIDXDESC,
       "Invalid field number '<FieldName>' specified in the index '<IndexName>' for the table "
       "'<TableName>'"},
      {KORALT_REMOTEUNKNOWN,
       "An unknown error ('<MessageText>') occurred with the connection to the database server at "
       "'<RemoteAddress>', please check the server log"},
      {11303,
       "The procedure user '<UserName>' does not exist for the database '<ProcedureName>' on the "
       "database server at '<RemoteAddress>'"},
      {11306, "The event '<EventName>' does not exist on the database server at '<RemoteAddress>'"},
      {KORALT_DATABASEFULL,
       "The database '<DatabaseName>' is full and cannot contain any more tables"},
      {KORALT_OSENOMEM,
       "There is insufficient operating system memory available for the current operation"},
  };
  for (const auto& c : cases) {
    // Streaming the code names the failing case, since all cases run through one loop.
    EXPECT_EQ(ComposeErrorMessage(c.code, LabelledContext()), c.expected) << c.code;
  }
}

// Code 1 is outside the table, so it has neither message nor name. The callback code has a name
// but an empty message. The unnamed code 11300 has a message but an empty name. Code 0 is still
// named KORALT_NONE.
TEST(ErrorTable, UnknownCodesAndTheCallbackCodeHaveNoText) {
  EXPECT_EQ(ComposeErrorMessage(1, LabelledContext()), "");
  EXPECT_EQ(ComposeErrorMessage(KORALT_REMOTECALLBACK, LabelledContext()), "");
  EXPECT_EQ(ErrorNameOf(KORALT_REMOTECALLBACK), "KORALT_REMOTECALLBACK");
  EXPECT_EQ(ErrorNameOf(11300), "");
  EXPECT_EQ(ErrorNameOf(0), "KORALT_NONE");
  EXPECT_EQ(ErrorNameOf(1), "");
}

// The composer is called directly, so the 300-character table name is not shortened first, and the
// composed message is cut to exactly 254 characters.
TEST(ErrorTable, ComposedMessageIsCutTo254Characters) {
  ErrorContext c;
  c.Texts.TableName = std::string(300, 'x');
  std::string message = ComposeErrorMessage(KORALT_HEADERCORRUPT, c);
  EXPECT_EQ(message.size(), 254u);
  // The fixed text before the quote's contents is 41 characters, so a 42-character prefix ending
  // in 'x' shows that the name was inserted before the cut.
  EXPECT_EQ(message.substr(0, 42), "Header information corrupt in the table 'x");
}

TEST(RaiseError, ThrowsEngineErrorWithPrefixedMessageAndContext) {
  try {
    // The designated initialisers set only TableName and IndexName; every other text stays empty.
    RaiseError(KORALT_KEYVIOL, ErrorArgs{.TableName = "customer", .IndexName = "ByName"});
    // RaiseError must throw; reaching this line means it returned normally.
    FAIL() << "RaiseError returned";
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_KEYVIOL);
    // what() is 'KORALT Engine Error # ', the decimal code, a space, then the same message
    // ComposeErrorMessage would build from these texts.
    EXPECT_STREQ(e.what(),
                 "KORALT Engine Error # 9729 Duplicate key found in the index 'ByName' of the "
                 "table 'customer'");
    // The exception carries the full context it was raised with, not only the composed text.
    EXPECT_EQ(e.Context().Texts.IndexName, "ByName");
    // Queried inside the handler, CurrentErrorContext returns the texts of the error just raised.
    EXPECT_EQ(CurrentErrorContext().Texts.TableName, "customer");
    // For an engine exception ErrorCodeOf returns its engine code; the last test covers a standard
    // exception.
    EXPECT_EQ(ErrorCodeOf(e), KORALT_KEYVIOL);
  }
}

TEST(RaiseError, CutsContextTextsTo255Characters) {
  try {
    // RaiseTableError stores its text as the table name; a 400-character name must be held cut to
    // 255 characters.
    RaiseTableError(KORALT_TABLEOPEN, std::string(400, 't'));
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.Context().Texts.TableName.size(), 255u);
  }
}

TEST(ErrorCodeOf, ForeignExceptionIsUnknownOsError) {
  // Any exception that is not an engine error maps to KORALT_OSUNKNOWN.
  EXPECT_EQ(ErrorCodeOf(std::runtime_error("x")), KORALT_OSUNKNOWN);
}

}  // namespace
}  // namespace koralt
