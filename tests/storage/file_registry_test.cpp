/*
 * Tests the engine's registry of open disk and memory files. Each name maps to one shared
 * TBaseFile whose open count tracks its handles. Exclusive and temporary opens lock others out,
 * and the delete, rename, exists, list and unique-name calls all consult the same registry. Engine
 * calls return a positive handle or 0 on success and a negated KORALT_OS code on failure, while
 * TEngineFile wraps them and throws EKORALTEngineError. The memory file's chunked storage and the
 * byte-range locks of a single file object are tested directly at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/files/engine_file.h"
#include "test_support.h"

namespace koralt {
namespace {

class FileRegistryTest : public ::testing::Test {
protected:
  // read_only and the disk flag are in/out arguments of OpenFile. These local copies let callers
  // that do not care about them pass a plain bool.
  int Open(const std::string& name, bool memory, bool exclusive, TBaseFile*& file, bool read_only = false) {
    bool ro = read_only, ro_disk = false;
    return engine_.OpenFile(name, memory, exclusive, false, ro, ro_disk, file);
  }
  // Creates and then closes at once, so the file exists on disk but has no registry entry.
  void MakeDiskFile(const std::string& name) {
    TBaseFile* f = nullptr;
    int h = engine_.CreateFile(name, false, false, false, f);
    ASSERT_GT(h, 0);
    ASSERT_EQ(engine_.CloseFile(f, h), 0);
  }

  TDataEngine engine_;
  testing::TestDirectory dir_;
};

// Both handles point to one object. Names are trimmed before lookup, but a name in another case is
// looked up as its own disk name and is not found. Any open blocks an exclusive open, delete and
// rename until the last handle closes and removes the entry.
TEST_F(FileRegistryTest, SharedOpensShareOneEntryAndExclusiveConflicts) {
  std::string name = dir_.Path("t.dat");
  MakeDiskFile(name);
  TBaseFile *a = nullptr, *b = nullptr, *c = nullptr;
  int ha = Open(name, false, false, a);
  ASSERT_GT(ha, 0);
  // Same file under another spelling of the name: blanks do not matter.
  std::string other_spelling = "  " + name + " ";
  int hb = Open(other_spelling, false, false, b);
  ASSERT_GT(hb, 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(a->OpenCount(), 2);
  EXPECT_EQ(engine_.RegisteredFileCount(false), 1u);
  // A name of another case is another file on disk, not this entry.
  TBaseFile* upper = nullptr;
  EXPECT_EQ(Open(name.substr(0, name.size() - 3) + "DAT", false, false, upper), -KORALT_OSENOENT);
  EXPECT_EQ(engine_.RegisteredFileCount(false), 1u);
  EXPECT_EQ(Open(name, false, true, c), -KORALT_OSEACCES);
  EXPECT_EQ(engine_.DeleteFile(name, false), -KORALT_OSEACCES);
  EXPECT_EQ(engine_.RenameFile(name, false, name + ".x"), -KORALT_OSEACCES);
  EXPECT_EQ(engine_.CloseFile(a, ha), 0);
  EXPECT_EQ(engine_.CloseFile(b, hb), 0);
  EXPECT_EQ(engine_.RegisteredFileCount(false), 0u);
  EXPECT_EQ(engine_.CloseFile(a, hb), -KORALT_OSENOENT);  // stale: the entry is gone
}

TEST_F(FileRegistryTest, SharedOpenOfExclusiveFileIsRefused) {
  std::string name = dir_.Path("t.dat");
  MakeDiskFile(name);
  TBaseFile *a = nullptr, *b = nullptr;
  int ha = Open(name, false, true, a);
  ASSERT_GT(ha, 0);
  EXPECT_EQ(Open(name, false, false, b), -KORALT_OSEACCES);
  EXPECT_EQ(engine_.CreateFile(name, false, false, false, b), -KORALT_OSEACCES);
  engine_.CloseFile(a, ha);
}

// A later open reports the read-only state already on the shared entry, not what it asked for, and
// the disk flag comes back false.
TEST_F(FileRegistryTest, SecondOpenReportsTheFirstOpensReadOnlyState) {
  std::string name = dir_.Path("t.dat");
  MakeDiskFile(name);
  TBaseFile *a = nullptr, *b = nullptr;
  int ha = Open(name, false, false, a, /*read_only=*/true);
  bool ro = false, ro_disk = true;
  int hb = engine_.OpenFile(name, false, false, false, ro, ro_disk, b);
  ASSERT_GT(hb, 0);
  EXPECT_TRUE(ro);
  EXPECT_FALSE(ro_disk);
  engine_.CloseFile(a, ha);
  engine_.CloseFile(b, hb);
}

// Neither a failed disk open nor an unknown memory name leaves a registry entry behind.
TEST_F(FileRegistryTest, MissingDiskFileAndUnknownMemoryFileAreNotFound) {
  TBaseFile* f = nullptr;
  EXPECT_EQ(Open(dir_.Path("none.dat"), false, false, f), -KORALT_OSENOENT);
  EXPECT_EQ(Open("Memory/none.dat", true, false, f), -KORALT_OSENOENT);
  EXPECT_EQ(engine_.RegisteredFileCount(false), 0u);
}

// Memory names match without regard to case, and a memory name is never looked up on disk. Bytes
// that were never written read as zeros.
TEST_F(FileRegistryTest, MemoryFileKeepsItsContentsAfterLastCloseUntilDeleted) {
  TEngineFile file(engine_, true, "Memory/t.dat", "t");
  file.Create();
  file.Write(70000, "xyz", 3);  // crosses into the second chunk
  file.Close();
  EXPECT_TRUE(engine_.FileExists("memory/T.DAT", true));
  EXPECT_FALSE(engine_.FileExists("Memory/t.dat", false));
  file.Open(false, false);
  char got[3];
  file.Read(70000, got, 3, false);
  EXPECT_EQ(std::memcmp(got, "xyz", 3), 0);
  char zero[4] = {1, 1, 1, 1};
  file.Read(100, zero, 4, false);
  EXPECT_EQ(zero[0] | zero[1] | zero[2] | zero[3], 0);
  file.Close();
  file.Delete();
  EXPECT_FALSE(engine_.FileExists("Memory/t.dat", true));
  // Delete removed the contents, so reopening throws instead of finding an empty file.
  EXPECT_THROW(file.Open(false, false), EKORALTEngineError);
}

TEST_F(FileRegistryTest, TemporaryFileIsDeletedWithItsLastHandle) {
  std::string name = dir_.Path("tmp.dat");
  TBaseFile* f = nullptr;
  int h1 = engine_.CreateFile(name, false, /*delete_on_close=*/true, false, f);
  ASSERT_GT(h1, 0);
  TBaseFile* g = nullptr;
  // A temporary file is held exclusively by its creator.
  EXPECT_EQ(Open(name, false, false, g), -KORALT_OSEACCES);
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_EQ(engine_.CloseFile(f, h1), 0);
  EXPECT_FALSE(std::filesystem::exists(name));

  TBaseFile* m = nullptr;
  // A temporary memory file is dropped on its last close, just as a temporary disk file is
  // removed.
  int hm = engine_.CreateFile("Memory/tmp.dat", true, true, false, m);
  ASSERT_GT(hm, 0);
  engine_.CloseFile(m, hm);
  EXPECT_FALSE(engine_.FileExists("Memory/tmp.dat", true));
}

// ListFiles gives the names that match the pattern, in the order the expected vectors show, and
// leaves out extensions when the last argument is false. Memory listing matches the directory part
// too, so Other/z.dat is left out. Renaming onto a name that is taken is refused with the access
// error.
TEST_F(FileRegistryTest, RenameDeleteExistsAndList) {
  MakeDiskFile(dir_.Path("a.dat"));
  MakeDiskFile(dir_.Path("b.dat"));
  MakeDiskFile(dir_.Path("b.idx"));
  EXPECT_EQ(engine_.RenameFile(dir_.Path("a.dat"), false, dir_.Path("c.dat")), 0);
  EXPECT_FALSE(engine_.FileExists(dir_.Path("a.dat"), false));
  EXPECT_TRUE(engine_.FileExists(dir_.Path("c.dat"), false));
  EXPECT_EQ(engine_.ListFiles(false, dir_.Path("*.dat"), false), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(engine_.ListFiles(false, dir_.Path("b.*"), true), (std::vector<std::string>{"b.dat", "b.idx"}));
  EXPECT_EQ(engine_.DeleteFile(dir_.Path("c.dat"), false), 0);
  EXPECT_EQ(engine_.DeleteFile(dir_.Path("c.dat"), false), -KORALT_OSENOENT);

  for (const char* n : {"Memory/x.dat", "Memory/y.dat", "Memory/y.idx", "Other/z.dat"}) {
    TBaseFile* f = nullptr;
    int h = engine_.CreateFile(n, true, false, false, f);
    engine_.CloseFile(f, h);
  }
  EXPECT_EQ(engine_.ListFiles(true, "Memory/*.dat", false), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(engine_.RenameFile("Memory/x.dat", true, "Memory/y.dat"), -KORALT_OSEACCES);
  EXPECT_EQ(engine_.RenameFile("Memory/x.dat", true, "Memory/w.dat"), 0);
  EXPECT_TRUE(engine_.FileExists("Memory/w.dat", true));
}

// A name is the directory, then a stem and a counter, then the extension. The counter moves from 0
// to 1 once the first name exists on disk, while the stem stays the same.
TEST_F(FileRegistryTest, UniqueFileNameSkipsTakenNames) {
  std::string first = engine_.UniqueFileName(dir_.Directory(), ".dat", false);
  EXPECT_EQ(first.rfind(dir_.Directory(), 0), 0u);
  EXPECT_EQ(first.substr(first.size() - 5), "0.dat");
  MakeDiskFile(first);
  std::string second = engine_.UniqueFileName(dir_.Directory(), ".dat", false);
  EXPECT_EQ(second.substr(second.size() - 5), "1.dat");
  EXPECT_EQ(first.substr(0, first.size() - 5), second.substr(0, second.size() - 5));
}

// An open failure names the table in its message. A Read whose last argument is true may return
// fewer bytes, here 2 of the 8 asked for at offset 2 of a 4-byte file; with false, the same short
// read throws KORALT_READERR.
TEST_F(FileRegistryTest, EngineFileReportsFailuresWithTableName) {
  TEngineFile file(engine_, false, dir_.Path("none.dat"), "customer");
  try {
    file.Open(false, false);
    FAIL();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_OSENOENT);
    EXPECT_EQ(e.ErrorMessage(), "Table 'customer' does not exist");
  }
  TEngineFile data(engine_, false, dir_.Path("t.dat"), "t");
  data.Create();
  data.Write(0, "abcd", 4);
  char buf[8];
  EXPECT_EQ(data.Read(2, buf, 8, true), 2u);
  try {
    data.Read(2, buf, 8, false);
    FAIL();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_READERR);
  }
  data.Truncate(1);
  EXPECT_EQ(data.PhysicalSize(), 1u);
}

// Deactivate closes every file in both registries, which also removes the temporary disk file. f
// is reused because the test never closes these handles itself.
TEST_F(FileRegistryTest, DeactivateClosesEveryFile) {
  engine_.Activate();
  TBaseFile* f = nullptr;
  ASSERT_GT(engine_.CreateFile(dir_.Path("t.dat"), false, true, false, f), 0);
  ASSERT_GT(engine_.CreateFile("Memory/m.dat", true, false, false, f), 0);
  engine_.Deactivate();
  EXPECT_EQ(engine_.RegisteredFileCount(false), 0u);
  EXPECT_EQ(engine_.RegisteredFileCount(true), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("t.dat")));
}

// Lock takes the length first, then the offset. A lock at 100..109 blocks a range touching 109 or
// covering 90..109, but not one starting at 110.
TEST(BaseFileLocks, OverlappingRangesAreRefusedWithinOneObject) {
  TDataEngine engine;
  TMemoryFile file(&engine, "m");
  EXPECT_TRUE(file.Lock(10, 100));    // bytes 100..109
  EXPECT_FALSE(file.Lock(1, 109));
  EXPECT_FALSE(file.Lock(20, 90));
  EXPECT_TRUE(file.Lock(1, 110));
  EXPECT_FALSE(file.Unlock(5, 100));  // must match offset and length exactly
  EXPECT_TRUE(file.Unlock(10, 100));
  EXPECT_TRUE(file.Lock(1, 109));
}

// Writing 200,000 bytes takes four chunks. A zero-length write truncates at the current position
// but keeps the chunks. Growing again zero-fills from the old end, so bytes 1,000 to 149,999 read
// 0 and not the 0xFF still in the kept chunks. Truncating to 0 frees every chunk and leaves
// nothing to read.
TEST(MemoryFile, TruncateThenGrowReadsZeros) {
  TDataEngine engine;
  TMemoryFile file(&engine, "m");
  int h = file.Create();
  std::vector<std::uint8_t> ones(200000, 0xFF);
  ASSERT_EQ(file.Write(h, ones.data(), ones.size()), 200000);
  EXPECT_EQ(file.AllocatedSize(), 4 * TMemoryFile::kChunkSize);
  file.Seek(h, SeekOrigin::Start, 1000);
  ASSERT_EQ(file.Write(h, nullptr, 0), 0);  // truncate keeps the chunks
  EXPECT_EQ(file.Size(), 1000u);
  EXPECT_EQ(file.AllocatedSize(), 4 * TMemoryFile::kChunkSize);
  file.Seek(h, SeekOrigin::Start, 150000);
  ASSERT_EQ(file.Write(h, "z", 1), 1);
  std::vector<std::uint8_t> back(150001);
  file.Seek(h, SeekOrigin::Start, 0);
  ASSERT_EQ(file.Read(h, back.data(), back.size()), 150001);
  EXPECT_EQ(back[999], 0xFF);
  EXPECT_EQ(back[1000], 0);
  EXPECT_EQ(back[149999], 0);
  EXPECT_EQ(back[150000], 'z');
  file.Seek(h, SeekOrigin::Start, 0);
  file.Write(h, nullptr, 0);
  EXPECT_EQ(file.AllocatedSize(), 0u);
  EXPECT_EQ(file.Read(h, back.data(), 1), 0);
}

}  // namespace
}  // namespace koralt
