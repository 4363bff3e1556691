/*
 * Exercises TIndexFile's header and page bookkeeping: the default primary and text-index
 * descriptors, adding, replacing and removing index definitions and their error codes, the
 * free-page list, emptying, noticing another handle's header writes, the chained pages that store
 * text-index parameters, and header verification with repair. Most tests build a file with the
 * fixture's MakeFile over the People schema, change it, then call Reopen so that the checks see
 * what reached disk rather than what is cached. Raw bytes are read and patched at fixed offsets to
 * reach states the API itself refuses to produce.
 */
#include "storage/table/index_file.h"

#include <gtest/gtest.h>

#include <random>

#include "index_fixture.h"

namespace koralt {
namespace {

using testing::CodeOf;
using testing::FakeSchema;

// Five fields numbered 1 to 5 in order: a 20-character string, an integer, a graphic BLOB, a memo
// BLOB and a 400-character string. The page size is a parameter because the key-size limit depends
// on it.
FakeSchema People(std::uint32_t page_size = 4096) {
  return FakeSchema({{"name", FieldType::String, 20},
                     {"age", FieldType::Integer},
                     {"photo", FieldType::Blob, 0, FieldSubtype::Graphic},
                     {"notes", FieldType::Blob, 0, FieldSubtype::Memo},
                     {"long", FieldType::String, 400}},
                    page_size);
}

// Builds an index definition with the given name, key fields and uniqueness; the tests set any
// other flags on the result afterwards.
TIndexDefinition Def(const std::string& name, std::vector<TIndexKeyField> fields, bool unique = false) {
  TIndexDefinition d;
  d.Name = name;
  d.Fields = std::move(fields);
  d.Unique = unique;
  return d;
}

class IndexFileTest : public testing::IndexFileTest {
protected:
  // Writes raw bytes through the file's own handle, so the change skips descriptor validation and
  // lands where a later Open or check will read it.
  void PatchFile(TIndexFile& file, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    file.Write(offset, bytes.data(), bytes.size());
  }
  FakeSchema schema_ = People();
};

// A freshly created file, read back from disk, holds only the two built-in slots: the nameless
// unique primary index on field -1 and the text index named "Sys Text".
TEST_F(IndexFileTest, NewFileHasTheDefaultPrimaryAndAnEmptyTextIndex) {
  auto file = Reopen(MakeFile(schema_), schema_);
  const TIndexDescriptor& primary = file->Descriptor(kPrimarySlot);
  EXPECT_EQ(primary.Name, "");
  EXPECT_EQ(primary.KeyLength, 5);
  EXPECT_TRUE(primary.Unique);
  EXPECT_EQ(primary.FieldCount, 1);
  EXPECT_EQ(primary.FieldNumbers[0], -1);
  EXPECT_EQ(primary.Compression, 0);
  const TIndexDescriptor& text = file->Descriptor(kTextSlot);
  EXPECT_EQ(text.Name, "Sys Text");
  EXPECT_EQ(text.KeyLength, 68);
  EXPECT_EQ(text.Compression, 3);
  EXPECT_TRUE(text.NoRecordCounts);
  EXPECT_FALSE(text.Unique);
  EXPECT_EQ(file->SecondaryCount(), 0u);
  EXPECT_EQ(file->PageCount(), 0u);
  // The empty file still has a fixed physical size, because the header and descriptor area exist
  // before any page is allocated.
  EXPECT_EQ(file->PhysicalSize(), 25088u);

  std::uint8_t raw[1024];
  file->Read(0, raw, sizeof raw, false);
  // Offset 8 holds the version byte; the Open test below refuses 5 as older and 7 as unknown, so 6
  // is the current one.
  EXPECT_EQ(raw[8], 6);
  EXPECT_EQ(le::I32(raw + 29), 1);
  EXPECT_EQ(le::I16(raw + 512 + 61), 5);
  EXPECT_EQ(raw[512 + 128], 1);
  EXPECT_EQ(le::I16(raw + 512 + 259), -1);
  EXPECT_NO_THROW(file->QuickCheck());
}

TEST_F(IndexFileTest, DescriptorsRoundTripFieldByField) {
  auto file = MakeFile(schema_);
  // Field 2 (age) descending first, then field 1 (name) ascending. One descending field is enough
  // to set the index-wide Descending flag checked below.
  TIndexDefinition d = Def("ByAgeName", {{2, true}, {1, false}});
  d.CaseInsensitive = true;
  d.Compression = KeyCompression::Trailing;
  d.NoRecordCounts = true;
  int slot = file->AddIndex(d);
  file->DefineTextIndex({1, 4});
  file = Reopen(std::move(file), schema_);
  const TIndexDescriptor& got = file->Descriptor(slot);
  EXPECT_EQ(got.Name, "ByAgeName");
  // The expected length is the age part (flag byte plus 4 value bytes), then the name part (flag
  // byte plus the 20 characters and one more byte), then the 4-byte record ID: 5 + 22 + 4 = 31.
  EXPECT_EQ(got.KeyLength, 5 + 22 + 4);
  EXPECT_TRUE(got.Descending);
  EXPECT_TRUE(got.CaseInsensitive);
  EXPECT_FALSE(got.Unique);
  EXPECT_EQ(got.Compression, 2);
  EXPECT_TRUE(got.NoRecordCounts);
  EXPECT_EQ(got.KeyFields(), (std::vector<std::int16_t>{2, 1}));
  EXPECT_EQ(got.FieldDescending[0], 1);
  EXPECT_EQ(got.FieldDescending[1], 0);
  EXPECT_EQ(file->Descriptor(kTextSlot).KeyFields(), (std::vector<std::int16_t>{1, 4}));
  // SlotByName trims blanks and ignores case, so " byagename " and "sys text" both resolve; an
  // unknown name returns -1 instead of throwing.
  EXPECT_EQ(file->SlotByName(" byagename "), slot);
  EXPECT_EQ(file->SlotByName("sys text"), kTextSlot);
  EXPECT_EQ(file->SlotByName("nothing"), -1);
}

TEST_F(IndexFileTest, DefinitionErrorsCarryTheirCodes) {
  auto file = MakeFile(schema_);
  file->AddIndex(Def("ByName", {{1, false}}));
  // One key field more than the limit of 128 that the INDEXLIMIT case below expects.
  std::vector<TIndexKeyField> too_many(129, TIndexKeyField{2, false});
  struct Case {
    const char* what;
    TIndexDefinition definition;
    std::uint16_t code;
  };
  std::vector<Case> cases = {
      {"empty name", Def("  ", {{1, false}}), KORALT_INDEXNAMEREQUIRED},
      {"digit first", Def("1st", {{1, false}}), KORALT_INVALIDINDEXNAME},
      {"blank first is trimmed, then a dash", Def(" -x", {{1, false}}), KORALT_INVALIDINDEXNAME},
      {"same name in another case", Def(" BYNAME ", {{2, false}}), KORALT_INDEXEXISTS},
      {"BLOB key field", Def("ByPhoto", {{3, false}}), KORALT_SEARCHCOLREQD},
      {"memo key field", Def("ByNotes", {{4, false}}), KORALT_SEARCHCOLREQD},
      {"unknown field", Def("ByWhat", {{9, false}}), KORALT_SEARCHCOLREQD},
      {"129 key fields", Def("Wide", too_many), KORALT_INDEXLIMIT},
      {"no key field", Def("Empty", {}), KORALT_INVALIDKEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // CodeOf runs the call and yields the engine error code it throws, or 0 when nothing is
    // thrown. Each failed AddIndex must leave the file unchanged, which the count check after the
    // loop confirms.
    EXPECT_EQ(CodeOf([&] { file->AddIndex(c.definition); }), c.code);
  }
  // Only "ByName" was added; none of the nine rejected definitions took a slot.
  EXPECT_EQ(file->SecondaryCount(), 1u);
  // The primary index has no name of its own; errors call it "Primary".
  try {
    // The default primary is still in place, so this call reaches field validation; the BLOB field
    // is refused before any redefinition check.
    file->DefinePrimaryIndex(Def("", {{3, false}}));
    ADD_FAILURE() << "a BLOB key field was accepted";
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_SEARCHCOLREQD);
    EXPECT_NE(std::string(e.what()).find("for the index 'Primary'"), std::string::npos) << e.what();
  }
  // 401 + 1 bytes of key is more than a third of a 1,024-byte page.
  FakeSchema small = People(1024);
  auto small_file = MakeFile(small, "small.idx");
  // Field 5 is the 400-character string. 1,024 / 3 is about 341 bytes, so a 402-byte key part is
  // refused as an invalid key.
  EXPECT_EQ(CodeOf([&] { small_file->AddIndex(Def("ByLong", {{5, false}})); }), KORALT_INVALIDKEY);
  // Name plus age is 22 + 5 + 4 = 31 bytes, well within a third of a 1,024-byte page.
  EXPECT_EQ(CodeOf([&] { small_file->AddIndex(Def("ByName", {{1, false}, {2, false}})); }), 0);
  // Field 2 is an integer, so the text index refuses it just as a secondary index refuses a BLOB.
  EXPECT_EQ(CodeOf([&] { small_file->DefineTextIndex({2}); }), KORALT_SEARCHCOLREQD);
}

TEST_F(IndexFileTest, TheThirtyFirstSecondaryIndexIsRefused) {
  auto file = MakeFile(schema_);
  // AddIndex hands out secondary slots 1, 2, 3 and so on in order, so the i-th index lands in slot
  // i.
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(file->AddIndex(Def("i" + std::to_string(i), {{2, false}})), i);
  // The refusal happens before anything is written; after reopening, the count is still 30 and the
  // text slot keeps its own name.
  EXPECT_EQ(CodeOf([&] { file->AddIndex(Def("i31", {{2, false}})); }), KORALT_INDEXLIMIT);
  file = Reopen(std::move(file), schema_);
  EXPECT_EQ(file->SecondaryCount(), 30u);
  EXPECT_EQ(file->Descriptor(30).Name, "i30");
  EXPECT_EQ(file->Descriptor(kTextSlot).Name, "Sys Text");
}

TEST_F(IndexFileTest, PrimaryIndexReplacesOnlyTheDefaultOne) {
  auto file = MakeFile(schema_);
  // Replacing the default primary keeps its unique flag and drops the given name. Field 2 is an
  // integer, so the key length stays at 5, the same as the default.
  file->DefinePrimaryIndex(Def("ignored", {{2, false}}));
  const TIndexDescriptor& primary = file->Descriptor(kPrimarySlot);
  EXPECT_EQ(primary.Name, "");
  EXPECT_TRUE(primary.Unique);
  EXPECT_EQ(primary.KeyLength, 5);
  // Once a real primary index exists, a second definition is refused until the first is removed.
  EXPECT_EQ(CodeOf([&] { file->DefinePrimaryIndex(Def("", {{1, false}})); }), KORALT_PRIMARYKEYREDEFINE);
  // Removing the primary does not leave the slot empty; it goes back to the default definition on
  // field -1.
  file->RemoveIndex(kPrimarySlot);
  EXPECT_EQ(file->Descriptor(kPrimarySlot).FieldNumbers[0], -1);
  EXPECT_EQ(CodeOf([&] { file->DefinePrimaryIndex(Def("", {{3, false}})); }), KORALT_SEARCHCOLREQD);
  // A two-field primary with a descending second part is accepted; the name part contributes 22
  // bytes and the test expects 17 for the rest.
  EXPECT_EQ(CodeOf([&] { file->DefinePrimaryIndex(Def("", {{1, false}, {-2, true}})); }), 0);
  EXPECT_EQ(file->Descriptor(kPrimarySlot).KeyLength, 22 + 17);
}

TEST_F(IndexFileTest, RemovingASecondaryIndexMovesTheFollowingOnesDown) {
  auto file = MakeFile(schema_);
  for (const char* name : {"a", "b", "c"}) file->AddIndex(Def(name, {{2, false}}));
  // Slot 1 keeps root 0, that is no tree, so the removed slot holds no page that would need
  // freeing.
  file->SetRootPage(1, 0);
  // Roots travel with their descriptors.
  TPageRef p1 = file->AllocatePage(2);
  TPageRef p2 = file->AllocatePage(3);
  file->SetRootPage(2, p1.Number());
  file->SetRootPage(3, p2.Number());
  // Removing slot 1 shifts slots 2 and 3 down by one, and the vacated last slot is cleared along
  // with its root.
  file->RemoveIndex(1);
  EXPECT_EQ(file->SecondaryCount(), 2u);
  EXPECT_EQ(file->Descriptor(1).Name, "b");
  EXPECT_EQ(file->Descriptor(2).Name, "c");
  EXPECT_EQ(file->RootPage(1), p1.Number());
  EXPECT_EQ(file->RootPage(2), p2.Number());
  EXPECT_TRUE(file->Descriptor(3).Empty());
  EXPECT_EQ(file->RootPage(3), 0);
}

TEST_F(IndexFileTest, OpenChecksVersionSignatureCountAndSize) {
  auto file = MakeFile(schema_);
  std::string name = file->FileName();
  file.reset();
  // Patches go through a shared handle; the checks open a second one.
  file = std::make_unique<TIndexFile>(engine_, false, name, schema_);
  file->Open(false, false);
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    std::uint16_t code;
  };
  std::vector<Case> cases = {
      {"older version", 8, {5}, KORALT_OLDVERSION},
      {"unknown version", 8, {7}, KORALT_BADSIGNATURE},
      {"foreign signature", 9, {0x12, 0x34}, KORALT_BADSIGNATURE},
      {"31 secondary indexes", 33, {31}, KORALT_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The original bytes are saved so that every case starts from a valid header; otherwise an
    // earlier patch would decide the error code of the later ones.
    std::vector<std::uint8_t> saved(c.bytes.size());
    file->Read(c.offset, saved.data(), saved.size(), false);
    file->Write(c.offset, c.bytes.data(), c.bytes.size());
    TIndexFile other(engine_, false, name, schema_);
    // A failed Open must throw the specific code and must also leave the object closed, so it
    // cannot be used afterwards.
    EXPECT_EQ(CodeOf([&] { other.Open(false, false); }), c.code);
    EXPECT_FALSE(other.IsOpen());
    file->Write(c.offset, saved.data(), saved.size());
  }
  // A file too short for its header or its descriptor area fails as a short read.
  for (std::uint64_t size : {std::uint64_t{3000}, std::uint64_t{200}}) {
    SCOPED_TRACE(size);
    // 3,000 bytes cuts into the descriptor area and 200 bytes cuts into the header itself; both
    // checks must report a read error rather than act on garbage.
    file->Truncate(size);
    TIndexFile other(engine_, false, name, schema_);
    EXPECT_EQ(CodeOf([&] { other.Open(false, false); }), KORALT_READERR);
  }
}

TEST_F(IndexFileTest, PagesComeFromTheFreeListBeforeTheEnd) {
  auto file = MakeFile(schema_);
  std::int32_t a, b, c;
  {
    TPageRef pa = file->AllocatePage(0), pb = file->AllocatePage(0), pc = file->AllocatePage(0);
    a = pa.Number();
    b = pb.Number();
    c = pc.Number();
    // a is released first and c last, so the free list is headed by c and its next link leads to
    // a; b stays allocated.
    file->ReleasePage(*pa);
    file->ReleasePage(*pc);
  }
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 3);
  // The head of the free list lives in the header and survives the reopen below.
  EXPECT_EQ(file->Header().FreePage, c);
  file = Reopen(std::move(file), schema_);
  EXPECT_EQ(file->Header().FreePage, c);
  // Allocation pops the free list in reverse order of release (c, then a), and only when the list
  // is empty does it append page 4 at the end of the file.
  EXPECT_EQ(file->AllocatePage(0).Number(), c);
  EXPECT_EQ(file->AllocatePage(0).Number(), a);
  EXPECT_EQ(file->Header().FreePage, 0);
  EXPECT_EQ(file->AllocatePage(0).Number(), 4);
  EXPECT_EQ(file->PageCount(), 4u);
  (void)b;
  // A free list that points back at its own head is damage, not a page.
  {
    TPageRef page = file->GetPage(2, TPage::kNoSlot);
    file->ReleasePage(*page);
    // After release, page 2 is the head of the free list; pointing its next link at itself makes a
    // loop that allocation must detect.
    page->SetNext(2);
  }
  EXPECT_EQ(CodeOf([&] { file->AllocatePage(0); }), KORALT_INDEXCORRUPT);
}

TEST_F(IndexFileTest, EmptyingDropsEveryPage) {
  auto file = MakeFile(schema_);
  file->AddIndex(Def("a", {{2, false}}));
  {
    TPageRef page = file->AllocatePage(1);
    file->SetRootPage(1, page.Number());
  }
  // Stores a stop-word list, which gives the text slot a data root and at least one page, so Empty
  // has something to drop.
  file->WriteTextParams({{"X"}, {}, {}});
  file->FlushBuffers();
  // Empty discards every page and every root, including the text-parameter chain, but keeps the
  // index definitions.
  file->Empty();
  file = Reopen(std::move(file), schema_);
  EXPECT_EQ(file->PageCount(), 0u);
  EXPECT_EQ(file->RootPage(1), 0);
  EXPECT_EQ(file->DataRoot(kTextSlot), 0);
  // Back to the size of a new file, so the pages are truncated away, not only unlinked.
  EXPECT_EQ(file->PhysicalSize(), 25088u);
  EXPECT_EQ(file->SecondaryCount(), 1u);
}

// Also with an enciphered header, of which the check deciphers only the
// first block until the change count shows a change.
TEST_F(IndexFileTest, AnotherWritersHeaderIsNoticed) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "enciphered" : "clear");
    schema_.encrypted = encrypted;
    auto writer = MakeFile(schema_, encrypted ? "secret.idx" : "people.idx");
    std::string name = writer->FileName();
    writer.reset();
    writer = std::make_unique<TIndexFile>(engine_, false, name, schema_);
    writer->Open(false, false);
    TIndexFile reader(engine_, false, name, schema_);
    reader.Open(false, false);
    // ReReadHeader returns true only when the header on disk has changed since this handle last
    // read it.
    EXPECT_FALSE(reader.ReReadHeader());
    writer->AddIndex(Def("later", {{2, false}}));
    writer->WriteHeader();
    // The reader sees the writer's new descriptor only after the writer has written the header.
    EXPECT_TRUE(reader.ReReadHeader());
    EXPECT_EQ(reader.SecondaryCount(), 1u);
    EXPECT_EQ(reader.Descriptor(1).Name, "later");
    // A second call with no intervening write reports no change, so the reader keeps track of what
    // it last saw.
    EXPECT_FALSE(reader.ReReadHeader());
  }
}

// ----- text-index parameters -----

class TextParamsTest : public IndexFileTest {
protected:
  TextParamsTest() : schema_small_(People(1024)) {}
  // Words are padded with 'x' to exactly 30 bytes so that each one takes the same room on a page
  // and the page arithmetic below is exact.
  static std::string Word(int i) {
    std::string word = "W" + std::to_string(i);
    word.resize(30, 'x');
    return word;
  }
  FakeSchema schema_small_;
};

TEST_F(TextParamsTest, DefaultsComeFromTheEngineUntilSomeAreStored) {
  auto file = MakeFile(schema_small_);
  TTextIndexParams params = file->ReadTextParams();
  EXPECT_EQ(params.StopWords, engine_.StopWords);
  EXPECT_EQ(params.SpaceChars, engine_.TextSpaceChars);
  // Reading the defaults allocates no page; the parameters get a chain only on the first
  // WriteTextParams.
  EXPECT_EQ(file->PageCount(), 0u);
}

TEST_F(TextParamsTest, AStopWordListLongerThanAPageContinuesWithoutSplittingAWord) {
  auto file = MakeFile(schema_small_);
  TTextIndexParams params;
  // 100 words of 30 bytes are stored as a 4-byte length plus the bytes each, so 34 per word and
  // 3,404 bytes in all including the count: far more than one 1,024-byte page.
  for (int i = 0; i < 100; ++i) params.StopWords.push_back(Word(i));
  params.SpaceChars.set(' ');
  params.SpaceChars.set(0);
  params.IncludeChars.set('A');
  params.IncludeChars.set(255);
  file->WriteTextParams(params);
  file = Reopen(std::move(file), schema_small_);

  TTextIndexParams back = file->ReadTextParams();
  EXPECT_EQ(back.StopWords, params.StopWords);
  EXPECT_EQ(back.SpaceChars, params.SpaceChars);
  EXPECT_EQ(back.IncludeChars, params.IncludeChars);

  // Page 1 holds the count and 29 whole words (4 + 29 * 34 = 990 bytes);
  // the 30th word's length still fits, its bytes start page 2.
  std::vector<std::int32_t> chain;
  // The chain starts at the text slot's data root and ends at a next link of 0.
  for (std::int32_t p = file->DataRoot(kTextSlot); p != 0;) {
    TPageRef page = file->GetPage(static_cast<std::uint32_t>(p), TPage::kNoSlot);
    EXPECT_EQ(page->Type(), PageType::Data);
    chain.push_back(p);
    p = page->Next();
    // Guards against an endless walk should the chain loop.
    ASSERT_LT(chain.size(), 10u);
  }
  ASSERT_EQ(chain.size(), 4u);
  TPageRef first = file->GetPage(static_cast<std::uint32_t>(chain[0]), TPage::kNoSlot);
  EXPECT_EQ(le::I32(first->DataBytes()), 100);
  // 990 = 4 + 29 * 34: the length of word 30 is stored at the end of page 1, even though its bytes
  // are on page 2.
  EXPECT_EQ(le::I32(first->DataBytes() + 990), 30);
  TPageRef second = file->GetPage(static_cast<std::uint32_t>(chain[1]), TPage::kNoSlot);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->DataBytes()), 30), Word(29));
  // The first word's length follows the 4-byte count directly.
  EXPECT_EQ(le::I32(first->DataBytes() + 4), 30);

  // A shorter list reuses the head of the chain and frees the rest.
  first.Reset();
  second.Reset();
  // Page references are released first, so the rewrite is not left working against stale buffers
  // still held by the test.
  file->WriteTextParams({{"ONE"}, params.SpaceChars, params.IncludeChars});
  EXPECT_EQ(file->ReadTextParams().StopWords, std::vector<std::string>{"ONE"});
  EXPECT_EQ(file->DataRoot(kTextSlot), chain[0]);
  // The three pages no longer needed were put on the free list, not truncated, so the page count
  // stays at 4.
  EXPECT_NE(file->Header().FreePage, 0);
  EXPECT_EQ(file->PageCount(), 4u);
}

TEST_F(TextParamsTest, BrokenChainsAreCorruptNotEndless) {
  auto file = MakeFile(schema_small_);
  TTextIndexParams params;
  for (int i = 0; i < 100; ++i) params.StopWords.push_back(Word(i));
  file->WriteTextParams(params);
  file->FlushBuffers();
  const std::int32_t head = file->DataRoot(kTextSlot);
  auto patch_page = [&](std::int32_t page, std::size_t offset, std::int32_t value) {
    // Buffers are dropped before the raw write so that no cached page overwrites the patch, and
    // again after it so that the next read comes from disk.
    file->DropBuffers();
    std::uint8_t bytes[4];
    le::PutI32(bytes, value);
    file->Write(file->UnitPosition(static_cast<std::uint32_t>(page)) + offset, bytes, 4);
    file->DropBuffers();
  };
  // The second page links back to the first: a loop.
  std::int32_t second;
  {
    TPageRef page = file->GetPage(static_cast<std::uint32_t>(head), TPage::kNoSlot);
    // The next link of the head page is needed before patching, because the loop is built by
    // pointing that second page back at the head.
    second = page->Next();
  }
  // Offset 7 in a page holds its next link.
  patch_page(second, 7, head);
  // Offset 13 holds the word count, which alone would let the reader go on long past the real
  // words; it must stop at the loop instead.
  patch_page(head, 13, 1000000);  // far more words than the chain holds
  EXPECT_EQ(CodeOf([&] { file->ReadTextParams(); }), KORALT_INDEXCORRUPT);
  patch_page(second, 7, 99);  // beyond the file
  EXPECT_EQ(CodeOf([&] { file->ReadTextParams(); }), KORALT_INDEXCORRUPT);
  patch_page(head, 13, -1);  // negative count
  EXPECT_EQ(CodeOf([&] { file->ReadTextParams(); }), KORALT_INDEXCORRUPT);
  patch_page(head, 13, 1);
  patch_page(head, 17, 5000);  // a word longer than a page
  EXPECT_EQ(CodeOf([&] { file->ReadTextParams(); }), KORALT_INDEXCORRUPT);
  // Each patch is added on top of the earlier ones, so this read fails on the type byte even
  // though the chain is already damaged.
  patch_page(head, 0, 0x02);  // no longer a data page (low byte: type)
  EXPECT_EQ(CodeOf([&] { file->ReadTextParams(); }), KORALT_INDEXCORRUPT);
  // Rewriting over a damaged chain does not follow it into other pages.
  EXPECT_NO_THROW(file->WriteTextParams({{"A", "B"}, {}, {}}));
  EXPECT_EQ(file->ReadTextParams().StopWords, (std::vector<std::string>{"A", "B"}));
}

TEST_F(TextParamsTest, FuzzedChainsReadOrAreReportedCorrupt) {
  auto file = MakeFile(schema_small_);
  TTextIndexParams params;
  for (int i = 0; i < 60; ++i) params.StopWords.push_back(Word(i).substr(0, 3 + i % 40));
  file->WriteTextParams(params);
  file->FlushBuffers();
  // A copy of every page is kept so that each round starts from an undamaged chain.
  const std::uint32_t pages = file->PageCount();
  std::vector<std::vector<std::uint8_t>> originals;
  for (std::uint32_t p = 1; p <= pages; ++p) {
    std::vector<std::uint8_t> raw(1024);
    file->Read(file->UnitPosition(p), raw.data(), raw.size(), false);
    originals.push_back(raw);
  }
  // A fixed seed makes the 1,500 rounds the same on every run, so a failure can be reproduced.
  std::mt19937 random(99);
  int corrupt = 0;
  for (int round = 0; round < 1500; ++round) {
    std::uint32_t p = 1 + random() % pages;
    std::vector<std::uint8_t> raw = originals[p - 1];
    // Between 1 and 6 single-bit flips in one page per round.
    int flips = 1 + static_cast<int>(random() % 6);
    for (int f = 0; f < flips; ++f) {
      // Header fields and the item lengths at the front get most hits.
      std::size_t byte = random() % 2 ? random() % 40 : random() % raw.size();
      raw[byte] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    // Dropping the buffers makes the read below see the damaged bytes on disk instead of a cached
    // copy.
    file->DropBuffers();
    file->Write(file->UnitPosition(p), raw.data(), raw.size());
    try {
      TTextIndexParams got = file->ReadTextParams();
      // A read that succeeds must still be bounded: no more words than the pages could hold even
      // at one byte each.
      EXPECT_LE(got.StopWords.size(), 1024u * pages);
    } catch (const EKORALTEngineError& e) {
      ASSERT_EQ(e.ErrorCode(), KORALT_INDEXCORRUPT);
      ++corrupt;
    }
    // Restores the page so that damage from this round cannot add to the next one.
    file->Write(file->UnitPosition(p), originals[p - 1].data(), 1024);
  }
  // Enough rounds must be caught as corrupt to show that the checks actually fire, not only that
  // nothing crashes.
  EXPECT_GT(corrupt, 50);
}

// ----- header checks -----

TEST_F(IndexFileTest, VerifyReportsAndRepairWithTheFixedMessages) {
  auto file = MakeFile(schema_);
  file->AddIndex(Def("good", {{2, false}}));
  file->AddIndex(Def("dup", {{1, false}}));
  file->AddIndex(Def("other", {{2, false}}, true));
  file->AddIndex(Def("huge", {{2, false}}));

  TIndexDescriptor bad_name = file->Descriptor(1);
  bad_name.Name = "9lives";
  // SetDescriptor stores the descriptor without validating it, which is how each bad state here
  // gets in.
  file->SetDescriptor(1, bad_name);
  TIndexDescriptor dup = file->Descriptor(3);
  dup.Name = "DUP";
  // Slot 3 was "other" on field 2. It is renamed to collide with "dup" in another case and given a
  // second field, 77, which does not exist.
  dup.FieldNumbers[1] = 77;  // a field the table does not have
  dup.FieldCount = 2;
  file->SetDescriptor(3, dup);
  TIndexDescriptor primary = file->Descriptor(0);
  // The primary index must stay nameless, so a name alone makes its definition invalid.
  primary.Name = "pk";
  file->SetDescriptor(0, primary);
  TIndexDescriptor wrong_length = file->Descriptor(2);
  // Slot 2 is "dup" on the name field, whose correct length is 22 + 4 = 26, the value the repair
  // restores.
  wrong_length.KeyLength = 12;
  file->SetDescriptor(2, wrong_length);
  TIndexDescriptor only_blob = file->Descriptor(4);
  // Slot 4's only field becomes the photo BLOB; removing it leaves no field and a key size of 0,
  // so the whole index goes.
  only_blob.FieldNumbers[0] = 3;
  file->SetDescriptor(4, only_blob);
  TIndexDescriptor text = file->Descriptor(kTextSlot);
  text.KeyLength = 60;
  file->SetDescriptor(kTextSlot, text);
  file->WriteHeader();
  // Offset 25 holds the head of the free list; page 9 does not exist in a file without pages.
  PatchFile(*file, 25, {9, 0, 0, 0});    // free page beyond the file
  // Root pointers are 4 bytes per slot from offset 34, so this is slot 2's root.
  PatchFile(*file, 34 + 4 * 2, {7, 0, 0, 0});  // root of slot 2 beyond the file
  file.reset();
  file = std::make_unique<TIndexFile>(engine_, false, dir_.Path("people.idx"), schema_);
  file->Open(false, false);

  EXPECT_EQ(CodeOf([&] { file->QuickCheck(); }), KORALT_HEADERCORRUPT);
  // Messages come in a fixed order: the free list, then the primary, then each secondary slot,
  // then the text slot.
  std::vector<std::string> expected = {
      "Invalid free index page pointer",
      "Invalid primary index definition",
      "Invalid index name for index 9lives",
      "Duplicate index name for index DUP",
      "Invalid key size of 12 for index dup",
      "Invalid root page pointer for index dup",
      "Invalid field number 77 in index DUP",
      "Invalid field number 3 in index huge",
      "Invalid key size of 0 for index huge",
      "Invalid index definition for index Sys Text",
  };
  // With false, VerifyHeader only reports and changes nothing.
  EXPECT_EQ(file->VerifyHeader(false), expected);

  // Repairs are made in order, so the field-number message already uses the renamed "_DUP". A bad
  // root is reported but not fixed.
  std::vector<std::string> repaired = {
      "Invalid free index page pointer, error fixed",
      "Invalid primary index definition, error fixed",
      "Invalid index name for index 9lives, error fixed",
      "Duplicate index name for index DUP, error fixed",
      "Invalid key size of 12 for index dup, error fixed",
      "Invalid root page pointer for index dup",
      "Invalid field number 77 in index _DUP, error fixed and field removed from index",
      "Invalid field number 3 in index huge, error fixed and field removed from index",
      "Invalid key size of 0 for index huge, error fixed and index removed",
      "Invalid index definition for index Sys Text, error fixed",
  };
  EXPECT_EQ(file->VerifyHeader(true), repaired);
  // The index whose only key field was removed is gone, leaving three secondaries.
  EXPECT_EQ(file->SecondaryCount(), 3u);
  EXPECT_EQ(file->Descriptor(1).Name, "_9lives");
  EXPECT_EQ(file->Descriptor(3).Name, "_DUP");
  EXPECT_EQ(file->Descriptor(3).KeyFields(), std::vector<std::int16_t>{2});
  EXPECT_EQ(file->Descriptor(3).FieldCount, 1);
  EXPECT_EQ(file->Descriptor(2).KeyLength, 26);
  EXPECT_EQ(file->Descriptor(0).Name, "");
  EXPECT_EQ(file->Descriptor(kTextSlot).KeyLength, 68);
  EXPECT_EQ(file->Header().FreePage, 0);
  // The bad root stays (the table rebuilds the trees); everything else is sound.
  file->SetRootPage(2, 0);
  EXPECT_TRUE(file->VerifyHeader(false).empty());
  EXPECT_NO_THROW(file->QuickCheck());
}

}  // namespace
}  // namespace koralt
