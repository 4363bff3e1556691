/*
 * Maps numeric engine error codes to names and message templates, and raises them as exceptions.
 * RaiseError copies the caller's context texts, each cut to kErrorTextLimit, into a fresh
 * ErrorContext. Under a process-wide mutex it stores that context as the last error, fills each
 * "%s" of the code's template in turn from the row's argument list, and builds an
 * EKORALTEngineError holding both. CurrentErrorContext reads the stored context under the same
 * mutex. ErrorNameOf and ComposeErrorMessage are read-only table lookups, and ErrorCodeOf turns
 * any caught exception back into a code.
 */
#include "storage/errors.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/os_error.h"

namespace koralt {
namespace {

// The context fields that can fill a "%s" place.
enum class Arg {
  // Marks an unused argument slot; ComposeMessage stops substituting at the first None slot, so
  // any "%s" from there on is copied as literal text.
  None,
  // The only argument built from a number rather than a text: ArgText formats context.OSErrorCode,
  // which RaiseError reads from platform::LastOSError when the error is raised.
  OSErrorCode,
  // Filled from ErrorArgs::RemoteAddress; the remote-connection rows use it as their last
  // placeholder.
  RemoteAddress,
  UserName,
  DatabaseName,
  TableName,
  FieldName,
  IndexName,
  // Free-form detail appended to a message, such as the SQL parser's text for KORALT_SQLPARSE or
  // the reason in the import and export rows.
  MessageText,
  ProcedureName,
  EventName,
};

// One row per error code; name and message may both be empty, as in the KORALT_REMOTECALLBACK row
// and the rows from 11299 to 11307, which have no name.
struct ErrorRow {
  // The sort key for FindRow's binary search, which requires every row to have a larger code than
  // the row before it.
  std::uint16_t code;
  const char* name;
  const char* message;
  // The n-th entry fills the n-th "%s" of message. With three slots, a fourth "%s" in a template
  // could never be filled and would stay literal.
  std::array<Arg, 3> args;  // unused places are Arg::None
};

// Sorted by code; looked up by binary search.
const ErrorRow kErrorRows[] = {
    {0, "KORALT_NONE", "", {}},
    {8705, "KORALT_BOF", "Beginning of table '%s' unexpectedly encountered", {Arg::TableName}},
    {8706, "KORALT_EOF", "End of table '%s' unexpectedly encountered", {Arg::TableName}},
    {8708, "KORALT_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", {Arg::TableName}},
    {8709, "KORALT_NOCURRREC", "No current record in the table '%s'", {Arg::TableName}},
    {8710, "KORALT_RECNOTFOUND", "Record not found in the table '%s'", {Arg::TableName}},
    {8711, "KORALT_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely", {Arg::TableName}},
    {8961, "KORALT_HEADERCORRUPT", "Header information corrupt in the table '%s'", {Arg::TableName}},
    {8962, "KORALT_FILECORRUPT", "Data record buffers corrupt in the table '%s'", {Arg::TableName}},
    {8963, "KORALT_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", {Arg::TableName}},
    {8965, "KORALT_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", {Arg::TableName}},
    {9217, "KORALT_READERR", "Error reading from the table '%s'", {Arg::TableName}},
    {9218, "KORALT_WRITEERR", "Error writing to the table '%s'", {Arg::TableName}},
    {9477, "KORALT_RECTOOBIG", "Maximum record size exceeded in the table '%s'", {Arg::TableName}},
    {9479, "KORALT_TABLEFULL", "The table '%s' is full and cannot contain any more data", {Arg::TableName}},
    {9480, "KORALT_DATABASEFULL", "The database '%s' is full and cannot contain any more tables", {Arg::DatabaseName}},
    {9482, "KORALT_INTERNALLIMIT", "Too many filters defined for the table '%s'", {Arg::TableName}},
    {9487, "KORALT_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'", {Arg::TableName}},
    {9492, "KORALT_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'", {Arg::TableName}},
    {9494, "KORALT_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'", {Arg::TableName}},
    {9498, "KORALT_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'", {Arg::TableName}},
    {9729, "KORALT_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", {Arg::IndexName, Arg::TableName}},
    {9730, "KORALT_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", {Arg::FieldName, Arg::TableName}},
    {9731, "KORALT_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", {Arg::FieldName, Arg::TableName}},
    {9732, "KORALT_REQDERR", "A value must be provided for the field '%s' in the table '%s'", {Arg::FieldName, Arg::TableName}},
    {9985, "KORALT_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", {Arg::FieldName, Arg::TableName}},
    {9993, "KORALT_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", {Arg::TableName}},
    {9998, "KORALT_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified", {Arg::TableName}},
    {10000, "KORALT_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", {Arg::FieldName, Arg::TableName}},
    {10006, "KORALT_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'", {Arg::FieldName, Arg::TableName}},
    {10010, "KORALT_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", {Arg::TableName}},
    {10015, "KORALT_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", {Arg::TableName}},
    {10022, "KORALT_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", {Arg::IndexName, Arg::TableName}},
    {10023, "KORALT_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", {Arg::FieldName, Arg::IndexName, Arg::TableName}},
    {10026, "KORALT_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", {Arg::IndexName, Arg::TableName}},
    {10027, "KORALT_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", {Arg::IndexName, Arg::TableName}},
    {10029, "KORALT_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'", {Arg::TableName}},
    {10030, "KORALT_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified", {Arg::TableName}},
    {10031, "KORALT_TABLEOPEN", "The table '%s' is already in use", {Arg::TableName}},
    {10038, "KORALT_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", {Arg::FieldName, Arg::TableName}},
    {10050, "KORALT_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", {Arg::TableName}},
    {10051, "KORALT_INVALIDFILTER", "Filter error for the table '%s' - '%s'", {Arg::TableName, Arg::MessageText}},
    {10221, "KORALT_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'", {Arg::DatabaseName}},
    {10222, "KORALT_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'", {Arg::DatabaseName}},
    {10223, "KORALT_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'", {Arg::DatabaseName}},
    {10224, "KORALT_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'", {Arg::DatabaseName}},
    {10225, "KORALT_READLOCK", "Cannot read lock the table '%s'", {Arg::TableName}},
    {10226, "KORALT_READUNLOCK", "Cannot read unlock the table '%s'", {Arg::TableName}},
    {10227, "KORALT_WRITELOCK", "Cannot write lock the table '%s'", {Arg::TableName}},
    {10228, "KORALT_WRITEUNLOCK", "Cannot write unlock the table '%s'", {Arg::TableName}},
    {10229, "KORALT_TRANSLOCK", "Transaction cannot lock the database '%s'", {Arg::DatabaseName}},
    {10230, "KORALT_TRANSUNLOCK", "Transaction cannot unlock the database '%s'", {Arg::DatabaseName}},
    {10241, "KORALT_LOCKED", "Cannot lock the table '%s'", {Arg::TableName}},
    {10242, "KORALT_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'", {Arg::TableName}},
    {10253, "KORALT_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", {Arg::TableName}},
    {10258, "KORALT_RECLOCKFAILED", "Cannot lock record in the table '%s'", {Arg::TableName}},
    {10498, "KORALT_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", {Arg::TableName}},
    {10753, "KORALT_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'", {Arg::FieldName, Arg::TableName}},
    {11010, "KORALT_OSENOENT", "Table '%s' does not exist", {Arg::TableName}},
    {11012, "KORALT_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", {Arg::TableName}},
    {11013, "KORALT_OSEACCES", "Access denied to table '%s'", {Arg::TableName}},
    {11014, "KORALT_OSEBADF", "Invalid operating system file handle for the table '%s'", {Arg::TableName}},
    {11016, "KORALT_OSENOMEM", "There is insufficient operating system memory available for the current operation", {}},
    {11023, "KORALT_OSENODEV", "Access denied to logical operating system device for the table '%s'", {Arg::TableName}},
    {11025, "KORALT_OSENOTSAM", "The table '%s' has been moved", {Arg::TableName}},
    {11047, "KORALT_OSUNKNOWN", "An unknown operating system error %s occurred with the table '%s'", {Arg::OSErrorCode, Arg::TableName}},
    {11276, "KORALT_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", {Arg::RemoteAddress}},
    {11277, "KORALT_REMOTEENCRYPTREQ", "The database server at '%s' reqires an encrypted connection", {Arg::RemoteAddress}},
    {11279, "KORALT_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", {Arg::MessageText, Arg::RemoteAddress}},
    {11280, "KORALT_REMOTECONNECT", "A connection to the database server at '%s' cannot be established", {Arg::RemoteAddress}},
    {11281, "KORALT_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", {Arg::RemoteAddress}},
    {11282, "KORALT_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached", {Arg::RemoteAddress}},
    {11283, "KORALT_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked", {Arg::RemoteAddress}},
    {11284, "KORALT_REMOTECALLBACK", "", {}},
    {11285, "KORALT_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'", {Arg::RemoteAddress}},
    {11286, "KORALT_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server", {Arg::RemoteAddress}},
    {11287, "KORALT_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid", {Arg::RemoteAddress}},
    {11288, "KORALT_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", {Arg::UserName, Arg::DatabaseName, Arg::RemoteAddress}},
    {11289, "KORALT_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'", {Arg::UserName, Arg::RemoteAddress}},
    {11290, "KORALT_REMOTEINVUSER", "The user name is either invalid or blank", {}},
    {11291, "KORALT_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'", {Arg::UserName, Arg::RemoteAddress}},
    {11292, "KORALT_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'", {Arg::UserName, Arg::RemoteAddress}},
    {11293, "KORALT_REMOTEINVDB", "The database name or directory is either invalid or blank", {}},
    {11294, "KORALT_REMOTENODB", "The database '%s' does not exist on the database server at '%s'", {Arg::DatabaseName, Arg::RemoteAddress}},
    {11295, "KORALT_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'", {Arg::DatabaseName, Arg::RemoteAddress}},
    {11296, "KORALT_REMOTEINVDBUSER", "The database user name is either invalid or blank", {}},
    {11297, "KORALT_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'", {Arg::UserName, Arg::DatabaseName, Arg::RemoteAddress}},
    {11298, "KORALT_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'", {Arg::UserName, Arg::DatabaseName, Arg::RemoteAddress}},
    {11299, "", "The procedure name is either invalid or blank", {}},
    {11300, "", "The procedure '%s' does not exist on the database server at '%s'", {Arg::ProcedureName, Arg::RemoteAddress}},
    {11301, "", "The procedure '%s' already exists on the database server at '%s'", {Arg::ProcedureName, Arg::RemoteAddress}},
    {11302, "", "The procedure user name is either invalid or blank", {}},
    {11303, "", "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'", {Arg::UserName, Arg::ProcedureName, Arg::RemoteAddress}},
    {11304, "", "The procedure user '%s' already exists for the database '%s' on the database server at '%s'", {Arg::UserName, Arg::ProcedureName, Arg::RemoteAddress}},
    {11305, "", "The event name is either invalid or blank", {}},
    {11306, "", "The event '%s' does not exist on the database server at '%s'", {Arg::EventName, Arg::RemoteAddress}},
    {11307, "", "The event '%s' already exists on the database server at '%s'", {Arg::EventName, Arg::RemoteAddress}},
    {11308, "KORALT_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'", {Arg::RemoteAddress}},
    {11309, "KORALT_IMPORTERROR", "An error occurred during the import into the table '%s' - '%s'", {Arg::TableName, Arg::MessageText}},
    {11310, "KORALT_EXPORTERROR", "An error occurred during the export from the table '%s' - '%s'", {Arg::TableName, Arg::MessageText}},
    {11312, "KORALT_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - '%s'", {Arg::TableName, Arg::MessageText}},
    {11313, "KORALT_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - '%s'", {Arg::TableName, Arg::MessageText}},
    {11314, "KORALT_INTRANS", "The table '%s' is involved in a transaction", {Arg::TableName}},
    {11315, "KORALT_BADBACKUPSIG", "The backup file is invalid", {}},
    {11949, "KORALT_SQLPARSE", "SQL error - '%s'", {Arg::MessageText}},
    {12035, "KORALT_OLDVERSION", "The table '%s' is not the correct version", {Arg::TableName}},
    {12036, "KORALT_BADSIGNATURE", "The table '%s' is not a valid table", {Arg::TableName}},
    {12292, "KORALT_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", {Arg::FieldName, Arg::IndexName, Arg::TableName}},
    {13060, "KORALT_TABLEEXISTS", "The table '%s' already exists", {Arg::TableName}},
    {15001, "KORALT_COMPRESS", "Error compressing data", {}},
    {15002, "KORALT_UNCOMPRESS", "Error uncompressing data", {}},
    {15878, "KORALT_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed", {Arg::TableName}},
};

// Binary search over kErrorRows, which only works while the table stays sorted by ascending code.
// A row added out of order makes some lookups miss without any error. Returns nullptr for a code
// with no row.
const ErrorRow* FindRow(std::uint16_t code) {
  auto end = std::end(kErrorRows);
  auto it = std::lower_bound(std::begin(kErrorRows), end, code,
                             [](const ErrorRow& row, std::uint16_t c) { return row.code < c; });
  // lower_bound yields the first row whose code is not below the key. For 8707 that is the 8708
  // row, whose code differs, so the result is nullptr instead of a neighbouring row.
  return it != end && it->code == code ? it : nullptr;
}

// Picks the context value for one placeholder. Every text comes from context.Texts, which
// RaiseError has already cut to kErrorTextLimit.
std::string ArgText(Arg arg, const ErrorContext& context) {
  const ErrorArgs& t = context.Texts;
  switch (arg) {
    case Arg::None: return {};
    // Formats the number in decimal, so an OS error of 5 reads "An unknown operating system error
    // 5 occurred with the table 'X'".
    case Arg::OSErrorCode: return std::to_string(context.OSErrorCode);
    case Arg::RemoteAddress: return t.RemoteAddress;
    case Arg::UserName: return t.UserName;
    case Arg::DatabaseName: return t.DatabaseName;
    case Arg::TableName: return t.TableName;
    case Arg::FieldName: return t.FieldName;
    case Arg::IndexName: return t.IndexName;
    case Arg::MessageText: return t.MessageText;
    case Arg::ProcedureName: return t.ProcedureName;
    case Arg::EventName: return t.EventName;
  }
  // Reached only for an Arg value outside the enumerators (for example one made by a cast); it
  // substitutes nothing.
  return {};
}

// Keeps at most limit bytes of text; shorter text is copied whole. The default limit is the one
// applied to each context field.
std::string Cut(std::string_view text, std::size_t limit = kErrorTextLimit) {
  return std::string(text.substr(0, std::min(text.size(), limit)));
}

// Returns an empty string for a code with no row and for KORALT_REMOTECALLBACK. Otherwise it scans
// the template once, replacing each "%s" with the next argument's text and copying every other
// character unchanged.
std::string ComposeMessage(std::uint16_t code, const ErrorContext& context) {
  const ErrorRow* row = FindRow(code);
  // The callback code yields empty text here whatever its row says, so no template change can give
  // it a message.
  if (row == nullptr || code == KORALT_REMOTECALLBACK) return {};
  std::string_view pattern = row->message;
  std::string out;
  std::size_t next_arg = 0;
  // For KORALT_KEYVIOL with IndexName "ByName" and TableName "Orders", the first "%s" takes the
  // index name and the second the table name: "Duplicate key found in the index 'ByName' of the
  // table 'Orders'".
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A '%' at the end of the template, or one not followed by 's', is copied as is. The same
    // happens to "%s" once the three slots are used up or the next slot is None, because next_arg
    // then stops advancing.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' &&
        next_arg < row->args.size() && row->args[next_arg] != Arg::None) {
      out += ArgText(row->args[next_arg++], context);
      // Skips the 's' of the placeholder just replaced.
      ++i;
    } else {
      // Ordinary characters go through unchanged, including those of an empty template, which
      // gives an empty message.
      out += pattern[i];
    }
  }
  // The composed text is held in a 255-character buffer and handed out with
  // room for a terminator, hence 254.
  return Cut(Cut(out), kErrorTextLimit - 1);
}

// One engine per process: the lock that serialises raising and the context
// of the failure being raised are process-wide.
std::mutex g_error_lock;
// The context of the most recent RaiseError from any thread. Each raise overwrites it, and it is
// read only through CurrentErrorContext, both under g_error_lock.
ErrorContext g_error_context;

}  // namespace

// what() carries a fixed prefix, the decimal code and the composed message, for example "KORALT
// Engine Error # 9218 Error writing to the table 'Orders'". message_ keeps the message without the
// prefix, and context_ keeps the full context.
EKORALTEngineError::EKORALTEngineError(const ErrorContext& context, const std::string& message)
    : std::runtime_error("KORALT Engine Error # " + std::to_string(context.ErrorCode) + " " + message),
      context_(context),
      message_(message) {}

// Exposes the same composition RaiseError uses, with the same empty result for unknown codes and
// for KORALT_REMOTECALLBACK. It neither takes the lock nor touches the stored context.
std::string ComposeErrorMessage(std::uint16_t code, const ErrorContext& context) {
  return ComposeMessage(code, context);
}

// Returns the row's symbolic name, or an empty string for an unknown code. Rows 11299 to 11307
// have empty names too, so an empty result does not prove that the code is unknown.
std::string ErrorNameOf(std::uint16_t code) {
  const ErrorRow* row = FindRow(code);
  return row != nullptr ? row->name : std::string();
}

// Any exception that is not an EKORALTEngineError (for example std::bad_alloc or a
// std::runtime_error from a hook) reports KORALT_OSUNKNOWN. Types derived from EKORALTEngineError
// keep their own code.
std::uint16_t ErrorCodeOf(const std::exception& error) {
  if (auto* engine_error = dynamic_cast<const EKORALTEngineError*>(&error)) {
    return engine_error->ErrorCode();
  }
  return KORALT_OSUNKNOWN;
}

// Returns a copy taken under the lock, so it never sees a half-written context. The copy reflects
// the latest raise by any thread, and before the first raise it is a default-constructed
// ErrorContext.
ErrorContext CurrentErrorContext() {
  std::lock_guard guard(g_error_lock);
  return g_error_context;
}

// Ends only by throwing: every path builds an EKORALTEngineError and throws it. Callers such as
// TDataEngine::Compress rely on this to leave their catch blocks.
void RaiseError(std::uint16_t code, const ErrorArgs& args) {
  ErrorContext context;
  context.ErrorCode = code;
  // Read before any text is copied. The caller must raise right after the failing OS call for this
  // value to belong to that failure.
  context.OSErrorCode = platform::LastOSError();
  // Always zero for errors raised here.
  context.SocketErrorCode = 0;
  ErrorArgs& t = context.Texts;
  // Each field is cut to kErrorTextLimit before use. A 300-byte table name therefore keeps only
  // its first kErrorTextLimit bytes, both in the stored context and in the composed text.
  t.RemoteAddress = Cut(args.RemoteAddress);
  t.UserName = Cut(args.UserName);
  t.DatabaseName = Cut(args.DatabaseName);
  t.TableName = Cut(args.TableName);
  t.FieldName = Cut(args.FieldName);
  t.IndexName = Cut(args.IndexName);
  t.MessageText = Cut(args.MessageText);
  t.ProcedureName = Cut(args.ProcedureName);
  t.EventName = Cut(args.EventName);

  // The exception is built while the lock is held so that two threads
  // failing at once never mix their texts.
  std::unique_lock guard(g_error_lock);
  // Published before the message is composed, so a reader waiting on the lock sees this context
  // together with this exception, never an older one.
  g_error_context = context;
  // ComposeMessage reads only the local context, so the message is the same whatever other threads
  // store afterwards.
  EKORALTEngineError error(context, ComposeMessage(code, context));
  // The exception object already holds its own copy of the context, so it can be thrown after the
  // shared state is released to other threads.
  guard.unlock();
  throw error;
}

// Fills only TableName; every other placeholder gets an empty text. For KORALT_KEYVIOL this gives
// "Duplicate key found in the index '' of the table 'T'", so it suits codes whose rows take only
// the table name.
void RaiseTableError(std::uint16_t code, std::string_view table_name) {
  RaiseError(code, ErrorArgs{.TableName = std::string(table_name)});
}

}  // namespace koralt
