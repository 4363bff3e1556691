// backup_bench [MEGABYTES] [DIR]
//
// Backup and restore of a database of about MEGABYTES (200) megabytes: one
// table of (integer, 100-character title, memo of about 1,200 characters of
// varied words), so that a compressed backup has realistic work. Beside
// them, in the same run, a plain copy of the same files in 65,536-byte
// pieces to a file flushed to disk at the end: the physical limit, since a
// backup and a restore are flushed too. Prints MB/s for each (of the
// database's bytes), the ratio to the plain copy, and the backup sizes.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/transfer/table_backup.h"
#include "engine/maintenance/table_maintenance.h"
#include "platform/byte_order.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"

using namespace koralt;

namespace {

using Clock = std::chrono::steady_clock;

template <typename Fn>
double Seconds(Fn&& fn) {
  Clock::time_point start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TFieldDescriptor Field(const char* name, FieldType type, std::uint16_t length = 0,
                       FieldSubtype sub = FieldSubtype::None) {
  TFieldDescriptor f;
  f.FieldName = name;
  f.DataType = type;
  f.SubType = sub;
  f.Length = length;
  return f;
}

void Fill(TDataDirectory& dir, std::uint64_t megabytes) {
  TTableStructure s;
  s.Fields = {Field("number", FieldType::Integer), Field("title", FieldType::String, 100),
              Field("text", FieldType::Blob, 0, FieldSubtype::Memo)};
  TIndexDefinition primary;
  primary.Fields = {{1, false}};
  s.Primary = primary;
  CreateTable(dir, "poems", s);
  TDataCursor c(dir);
  c.Open("poems", {.Exclusive = true});
  std::vector<std::uint8_t> b(c.RecordSize());
  const TFieldList& list = c.Table().DataFile().FieldList();
  static const char* words[] = {"rose", "wine", "dust", "clay", "moon", "cup", "dawn", "tavern", "potter",
                                "night", "heaven", "rain", "garden", "bird", "song", "breath", "river"};
  std::mt19937 random(1048);
  const std::uint64_t records = megabytes * 1024 * 1024 / 1750;
  std::string text;
  for (std::uint64_t i = 0; i < records; ++i) {
    c.InitRecord(b.data());
    std::uint8_t n[4];
    le::PutI32(n, static_cast<std::int32_t>(i));
    WriteField(*list.FieldByNumber(1), b, n, 0);
    std::string title = "quatrain " + std::to_string(i) + " ";
    while (title.size() < 100) title += words[random() % 17][0];
    WriteFieldText(*list.FieldByNumber(2), b, title, 0);
    text.clear();
    while (text.size() < 1200) {
      text += words[random() % 17];
      text += random() % 9 == 0 ? ".\n" : " ";
    }
    c.OpenBlob(3, b.data(), TDataCursor::kBlobWrite);
    c.WriteBlob(3, b.data(), 0, static_cast<std::uint32_t>(text.size()),
                reinterpret_cast<const std::uint8_t*>(text.data()));
    c.AppendRecord(b.data(), false);
  }
  c.Close();
}

// Copies each file in 65,536-byte pieces into one file, flushed at the end.
void PlainCopy(const std::vector<std::string>& files, const std::string& target) {
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> piece(65'536);
  for (const std::string& file : files) {
    int in = ::open(file.c_str(), O_RDONLY);
    ssize_t got;
    while ((got = ::read(in, piece.data(), piece.size())) > 0) {
      if (::write(out, piece.data(), static_cast<std::size_t>(got)) != got) std::perror("write");
    }
    ::close(in);
  }
  ::fsync(out);
  ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 200;
  const std::filesystem::path root = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "koralt-backup-bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "db");
  TDataEngine engine;
  engine.Activate();
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("bench", (root / "db").string());
  double fill = Seconds([&] { Fill(dir, megabytes); });

  std::vector<std::string> files;
  std::uint64_t total = 0;
  for (const char* ext : {".dat", ".idx", ".blb"}) {
    std::string path = (root / "db" / ("poems" + std::string(ext))).string();
    files.push_back(path);
    total += std::filesystem::file_size(path);
  }
  const double mb = static_cast<double>(total) / (1024.0 * 1024.0);
  std::printf("database: %.1f MB in 3 files (filled in %.1f s)\n\n", mb, fill);

  // Each step once to warm the cache alike, then measured.
  PlainCopy(files, (root / "copy").string());
  double copy = Seconds([&] { PlainCopy(files, (root / "copy").string()); });
  std::filesystem::remove(root / "copy");

  struct Row {
    std::string Name;
    double Time;
    std::uint64_t Size;
  };
  std::vector<Row> rows;
  rows.push_back({"plain file copy", copy, total});
  for (int level : {0, 1, 6}) {
    std::string file = (root / ("poems" + std::to_string(level) + ".bkp")).string();
    double backup = Seconds([&] {
      if (!Backup(dir, file, "bench", {"poems"}, level)) std::printf("backup failed\n");
    });
    std::filesystem::remove_all(root / "restored");
    std::filesystem::create_directories(root / "restored");
    TDataDirectory& target = session.OpenDataDir("restored", (root / "restored").string());
    double restore = Seconds([&] {
      if (!Restore(target, file, {"poems"})) std::printf("restore failed\n");
    });
    session.CloseDataDir(target);
    rows.push_back({"backup, level " + std::to_string(level), backup, std::filesystem::file_size(file)});
    rows.push_back({"restore, level " + std::to_string(level), restore, std::filesystem::file_size(file)});
    std::filesystem::remove(file);
  }
  std::printf("%-20s %9s %9s %12s %14s\n", "", "seconds", "MB/s", "x plain copy", "backup file MB");
  for (const Row& r : rows) {
    std::printf("%-20s %9.3f %9.1f %12.2f %14.1f\n", r.Name.c_str(), r.Time, mb / r.Time, r.Time / copy,
                static_cast<double>(r.Size) / (1024.0 * 1024.0));
  }
  std::filesystem::remove_all(root);
  return 0;
}
