/*
 * BackupTest builds on MaintenanceTest. SetUp fills "people", creates "plain" and "secret", makes
 * the "target" and "out" directories and opens "target" as a second data directory. Its helpers
 * wrap Backup and Restore with the logging callbacks, pick out error lines from the log, take byte
 * snapshots of whole directories and read back the records of "people". ParseBackup needs no
 * engine: it walks the bytes of a backup file and records the offsets where its fields meet.
 */
#pragma once

// Three tables for backups: "people" (memos, several indexes, deleted
// records), "plain" (one CHAR(1) field and 2,008 records, so that its data
// file is exactly 65,536 bytes) and "secret" (enciphered, with a compressed
// memo); a second, empty database directory to restore into; and a reader
// of the backup file's layout, so that tests can cut and damage it exactly
// where its sections meet.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/transfer/table_backup.h"
#include "maintenance_fixture.h"
#include "storage/crypto/digest.h"
#include "storage/records/text_formats.h"

namespace koralt::testing {

// Where each part of a backup file lies.
struct BackupLayout {
  std::uint64_t HeaderEnd = 0;  // the first section starts here
  struct Stream {
    std::uint64_t NameAt = 0;    // the length byte of the file's name
    std::uint64_t SizeAt = 0;    // the 8-byte size
    std::uint64_t Start = 0;     // the stream's first byte
    std::uint64_t End = 0;       // past its last byte
    // Each pair is the half-open byte range [start, end) of one compressed body, lying just after
    // its 4-byte length.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Chunks;  // compressed bodies
    bool Compressed = false;
  };
  std::vector<Stream> Streams;
  std::vector<std::uint64_t> Boundaries;  // every place one field ends and the next begins
};

// Expects a complete, well-formed file. The header is read as: 16 leading bytes, two 8-byte
// fields, a length-prefixed name, a little-endian 32-bit table count and that many length-prefixed
// names. Each table then has up to three streams, and each stream is a length-prefixed name, an
// 8-byte size and either raw bytes or compressed chunks.
inline BackupLayout ParseBackup(const std::vector<std::uint8_t>& b) {
  BackupLayout layout;
  std::uint64_t at = 0;
  // The lambda captures `at` by reference, so each call records the current offset.
  auto mark = [&] { layout.Boundaries.push_back(at); };
  at = 16;
  mark();
  at += 8;
  mark();
  at += 8;
  mark();
  // A length byte of 5 advances `at` by 6: the byte itself plus five name bytes.
  at += 1 + b[at];
  mark();
  std::uint32_t count = le::U32(&b[at]);
  at += 4;
  mark();
  for (std::uint32_t i = 0; i < count; ++i) {
    at += 1 + b[at];
    mark();
  }
  layout.HeaderEnd = at;
  const Md5Digest marker = Md5("KORALT_COMP");
  for (std::uint32_t t = 0; t < count; ++t) {
    std::uint32_t blobs = 0;
    for (int k = 0; k < 3; ++k) {
      // The blob count is read in the first stream. When it is zero, the table has only two
      // streams.
      if (k == 2 && blobs == 0) break;
      BackupLayout::Stream s;
      s.NameAt = at;
      at += 1 + b[at];
      mark();
      if (k == 0) {
        blobs = le::U32(&b[at]);
        at += 4;
        mark();
      }
      s.SizeAt = at;
      std::uint64_t size = le::U64(&b[at]);
      at += 8;
      mark();
      s.Start = at;
      // The size test keeps a short or empty stream at the end of the buffer from being read as a
      // marker. The 17 skipped bytes are the 16-byte digest plus one more byte.
      if (b.size() >= at + 17 && std::equal(marker.begin(), marker.end(), b.begin() + static_cast<std::ptrdiff_t>(at))) {
        s.Compressed = true;
        at += 17;
        mark();
        for (std::uint64_t left = size; left > 0;) {
          std::uint32_t length = le::U32(&b[at]);
          at += 4;
          s.Chunks.emplace_back(at, at + length);
          at += length;
          mark();
          // There is one chunk per started 65,536 bytes of uncompressed size. For example, 100,000
          // gives chunks for 65,536 and 34,464 bytes, and a size of 0 gives no chunks.
          left -= std::min<std::uint64_t>(left, 65'536);
        }
      } else {
        at += size;
        mark();
      }
      s.End = at;
      layout.Streams.push_back(s);
    }
  }
  return layout;
}

class BackupTest : public MaintenanceTest {
protected:
  // The base SetUp must run first, since the tables are created through its directory. "out" holds
  // the backup files, apart from the directories being backed up.
  void SetUp() override {
    MaintenanceTest::SetUp();
    Fill();
    MakePlain();
    MakeSecret();
    std::filesystem::create_directories(tmp_.Path("target"));
    std::filesystem::create_directories(tmp_.Path("out"));
    target_ = &session_.OpenDataDir("target", tmp_.Path("target"));
  }

  // Length defaults to 0 and the subtype to none.
  static TFieldDescriptor Field(const char* name, FieldType type, std::uint16_t length = 0,
                                FieldSubtype sub = FieldSubtype::None) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.DataType = type;
    f.SubType = sub;
    f.Length = length;
    return f;
  }

  // The table is created and closed before it is reopened for exclusive appends. The letters cycle
  // every 26 records, so record 27 holds 'a' again.
  void MakePlain() {
    TTableStructure s;
    s.Fields = {Field("c", FieldType::String, 1)};
    TDataTable& created = dir_->CreateTable("plain", s);
    dir_->CloseTable(created);
    TDataCursor& c = Open({.Exclusive = true}, nullptr, "plain");
    std::vector<std::uint8_t> buffer(c.RecordSize());
    const TFieldDescriptor& f = *c.Table().DataFile().FieldList().FieldByNumber(1);
    for (int i = 0; i < 2008; ++i) {
      c.InitRecord(buffer.data());
      WriteFieldText(f, buffer, std::string(1, static_cast<char>('a' + i % 26)), 0);
      c.AppendRecord(buffer.data(), false);
    }
    Close(c);
  }

  // Record i gets a memo of i*10+1 words drawn from seven values: record 0 holds "word0 " (6
  // bytes), and later memos are long and repetitive, which gives compression something to act on.
  // The blob is opened for writing before WriteBlob, and both happen before the record is
  // appended.
  void MakeSecret() {
    TTableStructure s;
    TFieldDescriptor memo = Field("text", FieldType::Blob, 0, FieldSubtype::Memo);
    memo.Compression = 6;
    s.Fields = {Field("n", FieldType::Integer), memo};
    s.Properties.Encrypted = true;
    s.Password = "open sesame";
    TDataTable& created = dir_->CreateTable("secret", s);
    dir_->CloseTable(created);
    TDataCursor& c = Open({.Exclusive = true}, nullptr, "secret");
    std::vector<std::uint8_t> buffer(c.RecordSize());
    const TFieldDescriptor& n = *c.Table().DataFile().FieldList().FieldByNumber(1);
    for (int i = 0; i < 30; ++i) {
      c.InitRecord(buffer.data());
      std::uint8_t bytes[4];
      le::PutI32(bytes, i);
      WriteField(n, buffer, bytes, 0);
      std::string text;
      for (int k = 0; k <= i * 10; ++k) text += "word" + std::to_string(k % 7) + " ";
      c.OpenBlob(2, buffer.data(), TDataCursor::kBlobWrite);
      c.WriteBlob(2, buffer.data(), 0, static_cast<std::uint32_t>(text.size()),
                  reinterpret_cast<const std::uint8_t*>(text.data()));
      c.AppendRecord(buffer.data(), false);
    }
    Close(c);
  }

  // Every file of the directory by name, byte for byte.
  static std::map<std::string, std::vector<std::uint8_t>> FilesOf(const std::string& directory) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      // Subdirectories are skipped, which is why "target" and "out" inside the source directory do
      // not appear in SourceFiles.
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      // The lock file is left out so that snapshots compare equal whichever process held the
      // directory.
      if (name == "koralt.lck") continue;
      files[name] = FileBytes(entry.path().string());
    }
    return files;
  }
  std::map<std::string, std::vector<std::uint8_t>> SourceFiles() const { return FilesOf(tmp_.Directory()); }
  std::map<std::string, std::vector<std::uint8_t>> TargetFiles() const { return FilesOf(tmp_.Path("target")); }

  // Truncates and replaces the whole file with `bytes`.
  static void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::string BackupFile(const std::string& name = "all.bkp") const { return tmp_.Path("out/" + name); }

  // Backs up all three tables into out/all.bkp unless told otherwise. The result is whatever
  // Backup returns.
  bool BackUp(int level, const std::vector<std::string>& tables = {"people", "plain", "secret"},
              const std::string& file = {}) {
    return Backup(*dir_, file.empty() ? BackupFile() : file, "nightly", tables, level, Logged());
  }
  bool RestoreInto(TDataDirectory& dir, const std::string& file, const std::vector<std::string>& tables = {
                                                                         "people", "plain", "secret"}) {
    return Restore(dir, file, tables, Logged());
  }

  // The log lines that carry an error.
  std::vector<std::string> Errors() const {
    std::vector<std::string> lines;
    for (const std::string& l : log_) {
      // rfind with position 0 acts as a prefix test.
      if (l.rfind("Error during", 0) == 0) lines.push_back(l);
    }
    return lines;
  }

  // Every record of "people" in `dir` by code.
  std::map<std::string, PersonValues> ValuesIn(TDataDirectory& dir) {
    TDataCursor& c = Open({}, &dir);
    std::map<std::string, PersonValues> values;
    std::vector<std::uint8_t> buffer(c.RecordSize());
    Fields f(c);
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == 0) {
      // Records are keyed by code, so a later record with the same code replaces an earlier one.
      values[f.Text(buffer, kCode)] = {f.Int(buffer, kId), f.Small(buffer, kAge), NoteOf(c), RecordIdOf(buffer)};
    }
    Close(c);
    return values;
  }

  // Set in SetUp. The session owns the directory this points to.
  TDataDirectory* target_ = nullptr;
};

}  // namespace koralt::testing
