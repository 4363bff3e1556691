#pragma once

// The one engine object of the process: settings and the limits derived from
// them, error reporting, the registry of open files, pools, locales, the
// text-index tokenizer and the hooks through which an application replaces
// encryption, compression and text filtering.

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/files/base_file.h"
#include "storage/crypto/digest.h"
#include "storage/errors.h"
#include "storage/records/field_types.h"
#include "storage/records_bitmap.h"

namespace koralt {

struct TDataLocale {
  std::uint32_t Id = 0;
  std::string Name;
  std::string Abbreviation;
};

struct TEngineLimits {
  std::uint64_t MaxDataFileSize = 0;
  std::uint32_t MaxRecordCount = 0;
  std::uint64_t LockSpaceTop = 0;
};

using TCharSet = std::bitset<256>;

// One word found by the tokenizer: its count (count mode) or the 0-based
// position of its first included character (position mode).
struct TTextToken {
  std::string Word;
  std::uint32_t Value = 0;
};

// A custom SQL function as the application defines it: the name (compared
// without regard to case), the result type and each parameter's type.
struct TCustomFunctionParam {
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
};
struct TCustomFunctionDef {
  std::string Name;
  std::uint8_t ResultType = 0;
  std::uint8_t ResultSubType = 0;
  std::vector<TCustomFunctionParam> Params;
};

// What a custom function is called with. The arguments are laid out as a
// record with one field per parameter, exactly like a table record: a
// 25-byte header (zero), then for each field a null-flag byte (1 = has a
// value) and the value in its record encoding at the descriptor's offset.
// A memo field's 8 bytes hold the text's length (4 bytes) and then a
// 1-based handle into `Memos` (4 bytes): the texts stay where they are.
struct TCustomFunctionCall {
  std::string Name;  // upper case
  std::size_t ParamCount = 0;
  std::span<const std::uint8_t> ParamRecord;
  std::span<const TFieldDescriptor> ParamFields;
  std::span<const std::string_view> Memos;
  std::uint8_t ResultType = 0;
  std::uint8_t ResultSubType = 0;

  // The text a memo field refers to; nothing for NULL or a bad reference.
  std::optional<std::string_view> MemoText(const TFieldDescriptor& field) const;
};

// The hook slots. Empty means the engine's built-in behaviour.
struct TEngineHooks {
  // Returns the cipher context for the password digest.
  std::function<std::vector<std::uint8_t>(const Md5Digest& key, std::uint32_t key_length)> OnCryptoInit;
  std::function<void(std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block)> OnEncryptBlock;
  std::function<void(std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block)> OnDecryptBlock;
  std::function<void(std::vector<std::uint8_t>& context)> OnCryptoReset;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> input, int level)> OnCompress;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> input)> OnDecompress;
  std::function<std::string(std::string_view table, std::string_view field, std::string_view text)>
      OnTextIndexFilter;
  std::function<bool(std::string_view table, std::string_view field, std::string_view word)>
      OnTextIndexTokenFilter;
  // Returns the result in the record encoding of the declared result type
  // (a text without its NUL for strings and memos), or nothing for NULL.
  std::function<std::optional<std::vector<std::uint8_t>>(const TCustomFunctionCall& call)> OnCustomFunction;
};

class TDataEngine {
public:
  static constexpr const char* kDefaultSignature = "KORALT_SIG";
  static constexpr std::uint8_t kCurrentTableVersion = 6;

  TDataEngine();
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // ----- settings (changed only while inactive) -----
  bool IsServerEngine = false;
  bool LargeFileSupport = false;
  // Table write-backs go through a rollback journal beside the table
  // ("<table>.jnl"), which makes each change atomic against a crash.
  bool TableJournal = true;
  std::int32_t MaxTableDataBufferSize = 32768;
  std::int32_t MaxTableDataBufferCount = 8192;
  std::int32_t MaxTableIndexBufferSize = 65536;
  std::int32_t MaxTableIndexBufferCount = 8192;
  std::int32_t MaxTableBlobBufferSize = 32768;
  std::int32_t MaxTableBlobBufferCount = 8192;
  std::string TableDataExtension = ".dat";
  std::string TableIndexExtension = ".idx";
  std::string TableBlobExtension = ".blb";
  std::string TableDataBackupExtension = ".dbk";
  std::string TableIndexBackupExtension = ".ibk";
  std::string TableBlobBackupExtension = ".bbk";
  std::string TableDataUpgradeExtension = ".dup";
  std::string TableIndexUpgradeExtension = ".iup";
  std::string TableBlobUpgradeExtension = ".bup";
  std::uint8_t TableFilterIndexThreshhold = 1;
  std::uint8_t TableFilterScanThreshhold = 90;
  std::uint16_t TableReadLockWaitTime = 3;
  std::uint16_t TableReadLockRetryCount = 32768;
  std::uint16_t TableWriteLockWaitTime = 3;
  std::uint16_t TableWriteLockRetryCount = 32768;
  std::uint16_t TableTransLockWaitTime = 3;
  std::uint16_t TableTransLockRetryCount = 32768;

  void SetEngineSignature(std::string_view signature);
  const std::string& EngineSignature() const { return engine_signature_; }
  const Md5Digest& SignatureDigest() const { return signature_digest_; }
  // Table files carry a signature digest; it is accepted when it is this
  // engine's or the one of the default signature.
  bool AcceptsSignatureDigest(std::span<const std::uint8_t, 16> digest) const;

  // Every table file starts with a version byte and a signature digest:
  // an older version raises KORALT_OLDVERSION, anything else that is not
  // this engine's format or signature KORALT_BADSIGNATURE.
  void CheckTableFileHeader(std::uint8_t version, std::span<const std::uint8_t, 16> digest,
                            std::string_view table_name) const;

  // ----- activation -----
  void Activate();
  void Deactivate();
  bool Active() const { return active_; }
  const TEngineLimits& Limits() const { return limits_; }
  bool OnWindows95 = false;  // never true here; kept for callers that ask

  // ----- errors -----
  [[noreturn]] void RaiseError(std::uint16_t code, const ErrorArgs& args = {}) const;
  std::string GetErrorMessage(std::uint16_t code) const;
  std::string GetErrorName(std::uint16_t code) const;
  static std::uint16_t ErrorCodeOf(const std::exception& error);

  // ----- pools -----
  std::unique_ptr<TRecordsBitmap> AcquireBitmap() { return bitmap_pool_.Acquire(); }
  void ReleaseBitmap(std::unique_ptr<TRecordsBitmap> bitmap) {
    bitmap_pool_.Release(std::move(bitmap));
  }
  const TRecordsBitmapStack& BitmapPool() const { return bitmap_pool_; }

  // ----- locales -----
  const std::vector<TDataLocale>& Locales() const { return locales_; }
  bool LocaleExists(std::string_view name) const;
  std::uint32_t LocaleIdOf(std::string_view name) const;
  bool LocaleIdKnown(std::uint32_t id) const;
  // The entry for `id`, or "ANSI Standard" when the id is not listed.
  const TDataLocale& PrepareLocale(std::uint32_t id) const;

  // ----- table format versions -----
  static std::string VersionText(std::uint8_t version);
  static bool IsKnownVersion(std::uint8_t version) { return version < 7; }

  // ----- file registry (never raises; negative engine codes on failure) -----
  // On success `file` points at the registry's entry and the result is the
  // handle number.
  int CreateFile(const std::string& name, bool memory, bool delete_on_close, bool hidden,
                 TBaseFile*& file);
  int OpenFile(const std::string& name, bool memory, bool exclusive, bool delete_on_close,
               bool& read_only, bool& read_only_on_disk, TBaseFile*& file);
  int CloseFile(TBaseFile* file, int handle);
  int DeleteFile(const std::string& name, bool memory);
  int RenameFile(const std::string& name, bool memory, const std::string& new_name);
  bool FileExists(const std::string& name, bool memory);
  std::vector<std::string> ListFiles(bool memory, const std::string& pattern, bool with_extension);
  std::string UniqueFileName(std::string_view directory, std::string_view extension, bool memory);
  std::size_t RegisteredFileCount(bool memory) const;

  // ----- text tokenizer -----
  std::vector<std::string> StopWords;
  TCharSet TextSpaceChars;
  TCharSet TextIncludeChars;
  static std::vector<std::string> DefaultStopWords();
  static TCharSet DefaultSpaceChars();
  static TCharSet DefaultIncludeChars();
  void TokenizeText(std::string_view table, std::string_view field, std::string_view text,
                    const TCharSet& include, const TCharSet& spaces, bool wildcard_allowed,
                    bool count_mode, std::vector<TTextToken>& out) const;

  // ----- hooks -----
  // Each invocation below calls its hook or, when the slot is empty, the
  // built-in default (Blowfish, zlib).
  TEngineHooks Hooks;
  // A BLOB value never decompresses to more than this many bytes; a stored
  // value that would is refused with KORALT_UNCOMPRESS rather than allowed
  // to take the memory.
  static constexpr std::size_t kMaxBlobValueSize = 0x7FFFFFFF;
  std::size_t MaxUncompressedBlobSize = kMaxBlobValueSize;
  std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> input, int level) const;
  // Raises KORALT_UNCOMPRESS when the output would pass `limit` bytes.
  std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> input,
                                       std::size_t limit = kMaxBlobValueSize) const;
  std::vector<std::uint8_t> InitCrypto(const Md5Digest& key, std::uint32_t key_length) const;
  void EncryptBuffer(std::vector<std::uint8_t>& context, std::span<std::uint8_t> buffer) const;
  void DecryptBuffer(std::vector<std::uint8_t>& context, std::span<std::uint8_t> buffer) const;
  // Consecutive units of `unit_size` bytes (the last may be shorter), each
  // deciphered as DecryptBuffer would on its own; the built-in cipher
  // deciphers the blocks of neighbouring units side by side.
  void DecryptUnits(std::vector<std::uint8_t>& context, std::span<std::uint8_t> bytes, std::size_t unit_size) const;
  void ResetCrypto(std::vector<std::uint8_t>& context) const;
  std::string FilterText(std::string_view table, std::string_view field, std::string_view text) const;
  bool FilterToken(std::string_view table, std::string_view field, std::string_view word) const;

  // Serialises table upgrades within the process.
  std::mutex UpgradeLock;

  // ----- custom SQL functions -----
  // Filled by the component layer; read while expressions are parsed,
  // checked and evaluated, so changed only while no statement is in use.
  std::vector<TCustomFunctionDef> CustomFunctions;
  // The first definition with this name (any case), in definition order.
  const TCustomFunctionDef* FindCustomFunction(std::string_view name) const;
  // Calls OnCustomFunction. No hook, no result, or anything the hook raises
  // gives nothing: a failing custom function is a NULL value, never an error.
  std::optional<std::vector<std::uint8_t>> CallCustomFunction(const TCustomFunctionCall& call) const;

private:
  using BlockHook = std::function<void(std::vector<std::uint8_t>&, std::span<std::uint8_t, 8>)>;
  using BufferFunction = void (*)(std::vector<std::uint8_t>&, std::span<std::uint8_t>);
  void CipherBuffer(const BlockHook& hook, BufferFunction fallback, std::vector<std::uint8_t>& context,
                    std::span<std::uint8_t> buffer) const;

  using Registry = std::vector<std::unique_ptr<TBaseFile>>;
  Registry& RegistryFor(bool memory) { return memory ? memory_files_ : os_files_; }
  TBaseFile* FindRegistered(const std::string& name, bool memory);
  void DropRegistered(TBaseFile* file);
  void CloseAllFiles();

  std::string engine_signature_;
  Md5Digest signature_digest_{};
  Md5Digest default_digest_{};
  bool active_ = false;
  TEngineLimits limits_{};
  TRecordsBitmapStack bitmap_pool_;
  std::vector<TDataLocale> locales_;
  mutable std::recursive_mutex registry_lock_;
  Registry os_files_;
  Registry memory_files_;
};

// The engine of this process, or null before one is created.
TDataEngine* CurrentEngine();

}  // namespace koralt
