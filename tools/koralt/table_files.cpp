/*
 * Groups the data, index and BLOB files of one table, derives their paths from the directory, the
 * table name and the engine's extensions, and owns the open file objects. The constructor makes
 * only the data file object. The index and BLOB objects come from OpenForReading, or from the
 * loader when it creates a table. Password keying is installed on the data file before that file
 * is opened or created. FlushAndClose and CloseAndDelete handle BLOB, then index, then data, and
 * the destructor releases them in that order.
 */
#include "koralt/table_files.h"

#include "platform/error_codes.h"
#include "platform/fs.h"
#include "storage/table/table_password.h"

namespace koralt::tool {

TTableFiles::TTableFiles(TDataEngine& engine, const std::string& directory, const std::string& table)
    : Engine(engine), Table(table) {
  // The separator helper makes the directory and table name join into one path, whether or not the
  // directory ends in a separator.
  std::string base = platform::WithTrailingSeparator(directory) + table;
  DataPath = base + engine.TableDataExtension;
  IndexPath = base + engine.TableIndexExtension;
  BlobPath = base + engine.TableBlobExtension;
  Data = std::make_unique<TDataFile>(engine, false, DataPath, table);
}

// The BLOB and index objects were built over *Data, so they are released before it.
TTableFiles::~TTableFiles() {
  Blob.reset();
  Index.reset();
  Data.reset();
}

bool TTableFiles::Exists() const { return Engine.FileExists(DataPath, false); }

void TTableFiles::OpenForReading(const std::optional<std::string>& password) {
  // The check value sits in the clear header; nothing else is read before
  // the password is known to fit.
  TEngineFile peek(Engine, false, DataPath, Table);
  // A separate handle reads only the header's check value and is closed before the real open.
  peek.Open(false, true);
  std::optional<TPasswordCheck> check = ReadPasswordCheck(peek);
  peek.Close();
  // Without a check value the table is not enciphered, and any password passed in is ignored.
  if (check) {
    if (!password) RaiseTableError(KORALT_NOTSUFFTABLERIGHTS, Table);
    // The password is hashed exactly as passed, and the digest is both the cipher key and the
    // input to the check.
    Md5Digest key = Md5(*password);
    std::vector<std::uint8_t> context = Engine.InitCrypto(key, 16);
    if (!PasswordFitsCheck(Engine, context, key, *check)) RaiseTableError(KORALT_NOTSUFFTABLERIGHTS, Table);
    // The context must be set before Data->Open so that the open reads through it.
    Data->SetCipherContext(std::move(context));
  }
  Data->Open(false, true);
  Index = std::make_unique<TIndexFile>(Engine, false, IndexPath, *Data);
  Index->Open(false, true);
  // A BLOB file is opened only when the header counts BLOB fields. Otherwise Blob stays null,
  // which DumpTable tests.
  if (Data->BlobFieldCount() > 0) {
    Blob = std::make_unique<TBlobFile>(Engine, false, BlobPath, *Data);
    Blob->Open(false, true);
  }
  // The quick header checks the engine runs before a table is first used:
  // what the engine refuses is not printed either.
  Data->QuickCheck();
  Index->QuickCheck();
  if (Blob) Blob->QuickCheck();
}

std::array<std::uint8_t, 16> TTableFiles::UsePasswordForNewTable(const std::string& password) {
  // The key is the MD5 of the text returned here, not of the raw argument.
  std::optional<std::string> text = TablePasswordText(password);
  if (!text) RaiseTableError(KORALT_INVALIDPASSWORD, Table);
  Md5Digest key = Md5(*text);
  std::vector<std::uint8_t> context = Engine.InitCrypto(key, 16);
  // The check value is returned for the caller to store in the new header; the loader puts it in
  // the table properties.
  TPasswordCheck check = MakePasswordCheckValue(Engine, context, key);
  Data->SetCipherContext(std::move(context));
  return check;
}

// Each file flushes its buffers and writes its header before closing. The data file goes last and
// also writes the field descriptors.
void TTableFiles::FlushAndClose() {
  if (Blob) {
    Blob->FlushBuffers();
    Blob->WriteHeader();
    Blob->Close();
  }
  if (Index) {
    Index->FlushBuffers();
    Index->WriteHeader();
    Index->Close();
  }
  Data->FlushBuffers();
  Data->WriteHeader();
  Data->WriteDescriptors();
  Data->Close();
}

void TTableFiles::CloseAndDelete() {
  if (Blob) Blob->Close();
  if (Index) Index->Close();
  Data->Close();
  // All three paths are deleted, even when no BLOB file was made.
  for (const std::string* path : {&DataPath, &IndexPath, &BlobPath}) Engine.DeleteFile(*path, false);
}

std::vector<int> TTableFiles::IndexSlots() const {
  // The primary slot always comes first, followed by secondaries 1 through SecondaryCount. Index
  // must already be open or created.
  std::vector<int> slots = {kPrimarySlot};
  for (int slot = 1; slot <= static_cast<int>(Index->Header().SecondaryCount); ++slot) slots.push_back(slot);
  if (!Index->Descriptor(kTextSlot).KeyFields().empty()) slots.push_back(kTextSlot);
  return slots;
}

}  // namespace koralt::tool
