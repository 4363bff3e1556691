// Appending, modifying and deleting records through cursors: values the
// engine gives, the checks and their errors, what a failure leaves behind,
// and the protocols that keep two editors apart.

#include "modify_fixture.h"

#include "storage/records/record_defaults.h"
#include "storage/records/text_formats.h"

namespace koralt {
namespace {

using testing::CodeOf;
using testing::Fields;
using testing::ModifyTest;
using testing::kAge;
using testing::kBorn;
using testing::kCode;
using testing::kId;
using testing::kNote;
using testing::kStamp;

std::string IndexNameOfFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORALTEngineError& e) {
    return e.Context().Texts.IndexName;
  }
  return "<none>";
}

TEST_F(ModifyTest, AppendGivesAutoIncRecordIdHashAndDefaults) {
  TDataCursor& c = Open();
  Fields f(c);
  auto a = Append(c, "ali", 30);
  auto b = Append(c, "babak", 40);
  // Auto-increment ids start at 1, and the record id and record hash are filled in by the append.
  EXPECT_EQ(f.Int(a, kId), 1);
  EXPECT_EQ(f.Int(b, kId), 2);
  EXPECT_EQ(RecordIdOf(b), 2);
  EXPECT_EQ(RecordHashOf(b), ComputeRecordHash(b));
  const std::int32_t today = CurrentDate();
  // The date field left empty takes today's date.
  EXPECT_EQ(f.Int(a, kBorn), today);
  // A timestamp field with CURRENT_DATE: today at midnight.
  std::vector<std::uint8_t> stamp(8);
  std::memcpy(stamp.data(), ReadField(f.Of(kStamp), a).Bytes.data(), 8);
  // The stored timestamp is today's day number times 86,400,000 milliseconds, read as a
  // little-endian double. For example, day 10 gives 864,000,000.0.
  EXPECT_EQ(le::F64(stamp.data()), static_cast<double>(today) * 86'400'000.0);
  EXPECT_EQ(c.GetRecordCount(), 2U);
  // The counter stands at the last value it gave out.
  EXPECT_EQ(c.Table().DataFile().LastAutoInc(), 2);
  testing::ExpectConsistent(c.Table());
}

TEST_F(ModifyTest, ExplicitAutoIncMovesTheCounterAndAFailedAppendPutsItBack) {
  TDataCursor& c = Open();
  Fields f(c);
  Append(c, "a", 1);
  auto explicit_value = NewPerson(c, "b", 2);
  // An explicit id of 50 moves the counter up to 50.
  f.SetInt(explicit_value, kId, 50);
  c.AppendRecord(explicit_value.data());
  EXPECT_EQ(c.Table().DataFile().LastAutoInc(), 50);
  // The code "a" is already taken, and the code is the primary key, as the DuplicatePrimaryKey
  // case below shows.
  auto failing = NewPerson(c, "a", 3);  // duplicate primary key
  EXPECT_EQ(CodeOf([&] { c.AppendRecord(failing.data()); }), KORALT_KEYVIOL);
  // The failed append leaves the counter at 50, so the next automatic id is 51.
  EXPECT_EQ(c.Table().DataFile().LastAutoInc(), 50);
  EXPECT_EQ(f.Int(Append(c, "c", 4), kId), 51);
}

TEST_F(ModifyTest, PreservedRecordIdsAreKeptAndMoveTheCounterOnlyUpwards) {
  TDataCursor& c = Open();
  Append(c, "a", 1);
  // With PreserveRecordIDs on, the ids set in the buffer are kept. Id 40 raises LastRecordId to
  // 40, while id 7 is kept but leaves the counter at 40. Once the flag is off, the next id is 41.
  c.PreserveRecordIDs = true;
  auto high = NewPerson(c, "b", 2);
  SetRecordId(high, 40);
  c.AppendRecord(high.data());
  EXPECT_EQ(RecordIdOf(high), 40);
  EXPECT_EQ(c.Table().DataFile().LastRecordId(), 40);
  auto low = NewPerson(c, "c", 3);
  SetRecordId(low, 7);
  c.AppendRecord(low.data());
  EXPECT_EQ(RecordIdOf(low), 7);
  EXPECT_EQ(c.Table().DataFile().LastRecordId(), 40);
  c.PreserveRecordIDs = false;
  EXPECT_EQ(RecordIdOf(Append(c, "d", 4)), 41);
  testing::ExpectConsistent(c.Table());
}

TEST_F(ModifyTest, CountersFollowEachOtherAfterTheLargestValue) {
  TDataCursor& c = Open({.Exclusive = true});
  // Both counters are set to the largest int32, 2,147,483,647. The next append gets 1 for both,
  // not a negative value.
  c.Table().DataFile().SetLastAutoInc(2'147'483'647);
  c.Table().DataFile().SetLastRecordId(2'147'483'647);
  auto record = Append(c, "wrap", 1);
  EXPECT_EQ(Fields(c).Int(record, kId), 1);
  EXPECT_EQ(RecordIdOf(record), 1);
}

// Each bad input raises its own error and leaves every byte of the files
// and the table's header state as it was.
struct BadInput {
  // Used as the suffix of the test name.
  const char* Name;
  std::uint16_t Code;
  const char* Names;  // IndexName or FieldName the error carries
  // Spoils a freshly built person record so that the append fails.
  std::function<void(std::vector<std::uint8_t>&, const Fields&)> Change;
};

class BadInputTest : public ModifyTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, RaisesItsErrorAndLeavesTheTableAsItWas) {
  TDataCursor& c = Open();
  Append(c, "ali", 30, "first note");
  Append(c, "babak", 40);
  // Takes a byte snapshot of the table's files and header state, to compare after the failed
  // append.
  const auto before = testing::Snapshot(tmp_, c.Table());
  auto record = NewPerson(c, "new", 20);
  GetParam().Change(record, Fields(c));
  std::string names;
  std::uint16_t code = 0;
  try {
    c.AppendRecord(record.data());
  } catch (const EKORALTEngineError& e) {
    code = e.ErrorCode();
    // Index name and field name are joined, so `Names` holds whichever of the two the error fills
    // in.
    names = e.Context().Texts.IndexName + e.Context().Texts.FieldName;
  }
  EXPECT_EQ(code, GetParam().Code);
  EXPECT_EQ(names, GetParam().Names);
  // Besides the error itself, the check is that no byte and no header value moved, and the record
  // count stays at 2.
  EXPECT_TRUE(testing::Snapshot(tmp_, c.Table()) == before);
  EXPECT_EQ(c.GetRecordCount(), 2U);
  testing::ExpectConsistent(c.Table());
}

INSTANTIATE_TEST_SUITE_P(
    Append, BadInputTest,
    ::testing::Values(
        BadInput{"DuplicatePrimaryKey", KORALT_KEYVIOL, "Primary",
                 [](auto& r, const Fields& f) { f.SetText(r, kCode, "ali"); }},
        BadInput{"DuplicateUniqueSecondary", KORALT_KEYVIOL, "byId",
                 [](auto& r, const Fields& f) { f.SetInt(r, kId, 2); }},
        BadInput{"RequiredFieldNull", KORALT_REQDERR, "code", [](auto& r, const Fields& f) { f.SetNull(r, kCode); }},
        BadInput{"BelowMinimum", KORALT_MINVALERR, "age", [](auto& r, const Fields& f) { f.SetSmall(r, kAge, -1); }},
        BadInput{"AboveMaximum", KORALT_MAXVALERR, "age", [](auto& r, const Fields& f) { f.SetSmall(r, kAge, 151); }},
        BadInput{"ForeignBlobHandle", KORALT_INVALIDBLOBHANDLE, "",
                 [](auto& r, const Fields& f) { le::PutI32(r.data() + f.Of(kNote).Offset + 1, -77); }}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.Name); });

TEST_F(ModifyTest, ReadOnlyCursorRefusesEveryChange) {
  TDataCursor& writer = Open();
  Append(writer, "ali", 30);
  TDataCursor& c = Open({.ReadOnly = true});
  const auto before = testing::Snapshot(tmp_, c.Table());
  std::vector<std::uint8_t> buffer(c.RecordSize());
  // Before the cursor is moved, there is no current record and KORALT_BOF is returned.
  // GetNextRecord then places the cursor on "ali" for the change attempts.
  ASSERT_EQ(c.GetCurRecord(buffer.data()), KORALT_BOF);
  c.GetNextRecord(buffer.data());
  EXPECT_EQ(CodeOf([&] { c.AppendRecord(buffer.data()); }), KORALT_OSEACCES);
  EXPECT_EQ(CodeOf([&] { c.ModifyRecord(buffer.data()); }), KORALT_OSEACCES);
  EXPECT_EQ(CodeOf([&] { c.DeleteRecord(buffer.data()); }), KORALT_OSEACCES);
  EXPECT_TRUE(testing::Snapshot(tmp_, c.Table()) == before);
}

TEST_F(ModifyTest, DeleteOrModifyWithoutACurrentRecordChangesNothing) {
  TDataCursor& c = Open();
  Append(c, "ali", 30);
  // SetToEnd places the cursor past the last record, so delete and modify both find no current
  // record and leave the files unchanged.
  c.SetToEnd();  // at the end: no current record
  const auto before = testing::Snapshot(tmp_, c.Table());
  std::vector<std::uint8_t> zeros(c.RecordSize());
  EXPECT_EQ(CodeOf([&] { c.DeleteRecord(zeros.data()); }), KORALT_NOCURRREC);
  EXPECT_EQ(CodeOf([&] { c.ModifyRecord(zeros.data()); }), KORALT_NOCURRREC);
  EXPECT_TRUE(testing::Snapshot(tmp_, c.Table()) == before);

  TDataCursor& empty = Open();
  std::vector<std::uint8_t> buffer(empty.RecordSize());
  empty.GetCurRecord(buffer.data());
  // Find places the second cursor on "ali" before the delete. After the delete, a second delete
  // finds no current record.
  empty.DeleteRecord(Find(empty, "ali").data());
  EXPECT_EQ(CodeOf([&] { empty.DeleteRecord(zeros.data()); }), KORALT_NOCURRREC);
  EXPECT_EQ(empty.GetRecordCount(), 0U);
  testing::ExpectConsistent(empty.Table());
}

TEST_F(ModifyTest, DeletedSlotIsReusedByTheNextAppend) {
  TDataCursor& c = Open();
  Append(c, "a", 1);
  Append(c, "b", 2);
  Append(c, "c", 3);
  auto b = Find(c, "b");
  const std::uint32_t slot = c.GetPhysicalRecordNumber();
  c.DeleteRecord(b.data());
  // The freed slot becomes the first entry of the free list.
  EXPECT_EQ(c.Table().DataFile().FirstFreeRecord(), static_cast<std::int32_t>(slot));
  // The next append takes that slot, so the physical count stays at 3.
  Append(c, "d", 4);
  EXPECT_EQ(c.GetPhysicalRecordNumber(), slot);
  EXPECT_EQ(c.Table().DataFile().PhysicalRecordCount(), 3U);
  testing::ExpectConsistent(c.Table());
}

// The change loop of a DELETE statement deletes by physical number: the
// record in the slot goes with all its keys, an empty slot is reported and
// nothing changes, and a record another process deleted meanwhile is found
// gone rather than taken for the one read before.
TEST_F(ModifyTest, DeleteByNumberTakesTheRecordInTheSlotOrReportsItGone) {
  TDataCursor& c = Open();
  Append(c, "a", 1);
  Append(c, "b", 2);
  Append(c, "c", 3);
  Find(c, "b");
  const std::uint32_t b = c.GetPhysicalRecordNumber();
  Find(c, "c");
  const std::uint32_t gone = c.GetPhysicalRecordNumber();
  // This cursor deletes by physical number and is not placed on a record after each delete.
  TDataCursor& loop = Open({.Internal = true, .PlacedByNumber = true});
  loop.NoPlaceAfterDelete = true;
  // Returns true when a record in slot `b` was deleted along with its keys.
  EXPECT_TRUE(loop.DeleteRecordNumber(b));
  EXPECT_EQ(c.GetRecordCount(), 2U);
  testing::ExpectConsistent(c.Table());
  // No primary-index entry still points at b's slot.
  for (const testing::Entry& e : testing::EntriesOf(c.Table(), kPrimarySlot)) EXPECT_NE(e.Record, static_cast<std::int32_t>(b));

  const auto before = testing::Snapshot(tmp_, c.Table());
  // The slot is empty now, so the call returns false and leaves every byte as it was.
  EXPECT_FALSE(loop.DeleteRecordNumber(b));
  EXPECT_TRUE(testing::Snapshot(tmp_, c.Table()) == before);

  TDataCursor& other = Open({}, &OtherDir());
  other.DeleteRecord(Find(other, "c").data());
  // The other directory's cursor has already deleted "c", so slot `gone` is found empty rather
  // than matched to the record read earlier. Only "a" is left.
  EXPECT_FALSE(loop.DeleteRecordNumber(gone));
  TDataCursor& check = Open();
  EXPECT_EQ(check.GetRecordCount(), 1U);
  Find(check, "a");
  testing::ExpectConsistent(check.Table());
}

TEST_F(ModifyTest, ModifyChangesOnlyTheKeysThatDiffer) {
  TDataCursor& c = Open();
  Fields f(c);
  Append(c, "ali", 30, "persian poetry");
  Append(c, "babak", 40);
  auto row = Find(c, "ali");
  // Passing true to GetCurRecord starts an edit of the current record, as CancelRecord later ends
  // one. Every modify below is preceded by it.
  ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
  const auto by_id_before = testing::EntriesOf(c.Table(), 1);
  f.SetSmall(row, kAge, 31);
  c.ModifyRecord(row.data());
  // Only the age changed, so the entries of index slot 1, byId, are the same as before.
  EXPECT_EQ(testing::EntriesOf(c.Table(), 1), by_id_before);  // byId untouched
  EXPECT_EQ(f.Small(Find(c, "ali"), kAge), 31);
  // A new primary key moves the record; the cursor stays on it.
  row = Find(c, "ali");
  ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
  f.SetText(row, kCode, "cyrus");
  c.ModifyRecord(row.data());
  std::vector<std::uint8_t> now(c.RecordSize());
  ASSERT_EQ(c.GetCurRecord(now.data()), 0);
  EXPECT_EQ(f.Text(now, kCode), "cyrus");
  // The record moved in the primary index and still keeps its note.
  EXPECT_EQ(NoteOf(c), "persian poetry");
  testing::ExpectConsistent(c.Table());
}

TEST_F(ModifyTest, ModifyToADuplicateKeyLeavesTheTableAsItWas) {
  TDataCursor& c = Open();
  Append(c, "ali", 30);
  Append(c, "babak", 40);
  auto row = Find(c, "ali");
  ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
  const auto before = testing::Snapshot(tmp_, c.Table());
  Fields(c).SetText(row, kCode, "babak");
  // The failure is reported for the Primary index, and the snapshot shows nothing was written.
  EXPECT_EQ(IndexNameOfFailure([&] { c.ModifyRecord(row.data()); }), "Primary");
  EXPECT_TRUE(testing::Snapshot(tmp_, c.Table()) == before);
  // The edit is still in progress and can be cancelled.
  c.CancelRecord();
  // CancelRecord ends the edit and gives back the lock on the record's slot.
  EXPECT_EQ(c.Table().IsRecordLocked(c.GetPhysicalRecordNumber()), false);
}

// A failure after the first index changed (here a duplicate that only the
// insert of the second unique index finds) undoes the keys, the record
// slot, the counters and the BLOB chain.
TEST_F(ModifyTest, AFailureHalfWayUndoesKeysSlotCountersAndBlobChains) {
  TDataCursor& c = Open();
  Fields f(c);
  Append(c, "ali", 30, "an old note");
  Append(c, "babak", 40);
  const auto count = c.Table().DataFile().RecordsInUse();
  const auto last_auto_inc = c.Table().DataFile().LastAutoInc();
  const auto last_id = c.Table().DataFile().LastRecordId();
  auto record = NewPerson(c, "cyrus", 20, std::string(1000, 'x'));
  // Id 1 belongs to "ali", so the byId insert fails after the primary key was already inserted.
  // The record count and both counters go back to their old values.
  f.SetInt(record, kId, 1);  // collides in byId, after the primary key went in
  EXPECT_EQ(CodeOf([&] { c.AppendRecord(record.data(), true, false, true); }), KORALT_KEYVIOL);
  EXPECT_EQ(c.Table().DataFile().RecordsInUse(), count);
  EXPECT_EQ(c.Table().DataFile().LastAutoInc(), last_auto_inc);
  EXPECT_EQ(c.Table().DataFile().LastRecordId(), last_id);
  testing::ExpectConsistent(c.Table());
  // The value is still open in the buffer: fixing the key posts it.
  f.SetInt(record, kId, 3);
  c.AppendRecord(record.data());
  EXPECT_EQ(NoteOf(c), std::string(1000, 'x'));

  auto row = Find(c, "ali");
  ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
  // The new code is free but id 2 belongs to "babak". The emptied note and the new primary key are
  // undone when the modify fails, and CancelRecord then leaves the old note.
  f.SetText(row, kCode, "dara");
  f.SetInt(row, kId, 2);
  c.OpenBlob(kNote, row.data(), TDataCursor::kBlobWrite);
  c.TruncateBlob(kNote, row.data(), 0);
  EXPECT_EQ(CodeOf([&] { c.ModifyRecord(row.data(), true, true); }), KORALT_KEYVIOL);
  testing::ExpectConsistent(c.Table());
  c.CancelRecord();
  EXPECT_EQ(NoteOf(c), "an old note");
}

// A memo handed to the append as bytes (no open value) is stored as the
// record's chain, indexed by its words and hashed as stored; empty bytes
// leave it NULL; a failure after the chain was written frees it again.
TEST_F(ModifyTest, MemoBytesGivenToTheAppendAreStoredAsTheRecordsValue) {
  TDataCursor& c = Open();
  Fields f(c);
  // Wraps a string's bytes as the value for the note field, without opening a value.
  auto bytes_of = [](const std::string& text) {
    return TDataCursor::TBlobBytes{kNote, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
  };
  const std::string long_note = "bread and " + std::string(1500, 'w') + " wine";
  auto record = NewPerson(c, "ali", 30);
  const TDataCursor::TBlobBytes long_bytes = bytes_of(long_note);
  // A note of more than 1500 bytes needs more than one unit in the BLOB file, and no open value is
  // left afterwards.
  c.AppendRecord(record.data(), {&long_bytes, 1}, true, false, false);
  EXPECT_EQ(NoteOf(c), long_note);
  EXPECT_FALSE(f.IsNull(record, kNote));
  EXPECT_GT(c.Table().BlobFile()->UnitCount(), 1U);
  EXPECT_EQ(c.OpenBlobCount(), 0U);
  std::set<std::string> words;
  for (const auto& e : testing::EntriesOf(c.Table(), kTextSlot)) {
    // Each text-index key holds its word from byte 3 up to the first zero byte before byte 64. The
    // words are stored in upper case.
    words.insert(std::string(e.Key.begin() + 3, std::find(e.Key.begin() + 3, e.Key.begin() + 64, 0)));
  }
  EXPECT_TRUE(words.count("BREAD") == 1 && words.count("WINE") == 1);

  const std::string nothing;
  const TDataCursor::TBlobBytes empty = bytes_of(nothing);
  auto blank = NewPerson(c, "babak", 40);
  // Zero bytes of memo leave the field NULL.
  c.AppendRecord(blank.data(), {&empty, 1}, true, false, false);
  EXPECT_TRUE(f.IsNull(Find(c, "babak"), kNote));
  testing::ExpectConsistent(c.Table());

  // The second unique index finds the duplicate after the chain is written.
  const auto count = c.Table().DataFile().RecordsInUse();
  auto twin = NewPerson(c, "cyrus", 20);
  // Id 1 collides in byId after the chain for the long note is written. That chain is freed again,
  // and the buffer's note stays NULL.
  f.SetInt(twin, kId, 1);
  EXPECT_EQ(CodeOf([&] { c.AppendRecord(twin.data(), {&long_bytes, 1}, true, false, true); }), KORALT_KEYVIOL);
  EXPECT_EQ(c.Table().DataFile().RecordsInUse(), count);
  EXPECT_TRUE(f.IsNull(twin, kNote));
  testing::ExpectConsistent(c.Table());
  // The freed chain serves the next value.
  const std::uint32_t blocks = c.Table().BlobFile()->UnitCount();
  f.SetInt(twin, kId, 3);
  c.AppendRecord(twin.data(), {&long_bytes, 1}, true, false, false);
  EXPECT_EQ(NoteOf(c), long_note);
  EXPECT_EQ(c.Table().BlobFile()->UnitCount(), blocks);
  testing::ExpectConsistent(c.Table());

  // Bytes for a field that holds a value, or for a field that is no BLOB,
  // are refused before anything is stored.
  auto open = NewPerson(c, "dara", 50, "an open note");
  // NewPerson with a note leaves that field holding an open value, so bytes for it are refused.
  // Bytes for the non-BLOB age field are refused too.
  EXPECT_EQ(CodeOf([&] { c.AppendRecord(open.data(), {&long_bytes, 1}, true, false, false); }),
            KORALT_INVALIDBLOBHANDLE);
  auto plain = NewPerson(c, "dara", 50);
  const TDataCursor::TBlobBytes not_blob{kAge, long_bytes.Bytes};
  EXPECT_EQ(CodeOf([&] { c.AppendRecord(plain.data(), {&not_blob, 1}, true, false, false); }),
            KORALT_INVALIDBLOBHANDLE);
  // Only the earlier successful append of the twin is counted, and no units were added.
  EXPECT_EQ(c.Table().DataFile().RecordsInUse(), count + 1);
  EXPECT_EQ(c.Table().BlobFile()->UnitCount(), blocks);
  testing::ExpectConsistent(c.Table());
}

TEST_F(ModifyTest, MemoIsStoredReadModifiedEmptiedAndDeletedWithBlocksReused) {
  TDataCursor& c = Open();
  Append(c, "ali", 30, std::string(300, 'a'));
  EXPECT_EQ(NoteOf(c), std::string(300, 'a'));
  TBlobFile& blobs = *c.Table().BlobFile();
  // Starts an edit, opens the note for writing, empties it and writes `text` from offset 0, then
  // posts. Posting closes every open value.
  auto set_note = [&](const std::string& text) {
    auto row = Find(c, "ali");
    ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
    c.OpenBlob(kNote, row.data(), TDataCursor::kBlobWrite);
    c.TruncateBlob(kNote, row.data(), 0);
    c.WriteBlob(kNote, row.data(), 0, static_cast<std::uint32_t>(text.size()),
                reinterpret_cast<const std::uint8_t*>(text.data()));
    c.ModifyRecord(row.data());
    EXPECT_EQ(c.OpenBlobCount(), 0U);
    EXPECT_EQ(NoteOf(c), text);
    testing::ExpectConsistent(c.Table());
  };
  set_note(std::string(1000, 'b'));  // longer
  const std::uint32_t blocks = blobs.UnitCount();
  // A shorter value gives the long chain back. The 900-byte value then fits in the freed units, so
  // the unit count matches the one taken after the 1000-byte value.
  set_note("short");                 // shorter: the long chain is freed
  set_note(std::string(900, 'c'));   // reuses the freed blocks
  EXPECT_EQ(blobs.UnitCount(), blocks);
  // Writing zero bytes leaves the field NULL.
  set_note("");                      // emptied
  auto row = Find(c, "ali");
  EXPECT_TRUE(Fields(c).IsNull(row, kNote));
  set_note(std::string(500, 'd'));
  c.DeleteRecord(Find(c, "ali").data());
  testing::ExpectConsistent(c.Table());
  // The units freed by the delete serve the new 500-byte note.
  Append(c, "babak", 1, std::string(500, 'e'));
  EXPECT_EQ(blobs.UnitCount(), blocks);
  testing::ExpectConsistent(c.Table());
}

TEST_F(ModifyTest, TextIndexFollowsTheMemoWords) {
  TDataCursor& c = Open();
  Append(c, "ali", 30, "wine and roses");
  auto words = [&] {
    std::set<std::string> found;
    for (const auto& e : testing::EntriesOf(c.Table(), kTextSlot)) {
      found.insert(std::string(e.Key.begin() + 3, std::find(e.Key.begin() + 3, e.Key.begin() + 64, 0)));
    }
    return found;
  };
  EXPECT_EQ(words(), (std::set<std::string>{"ROSES", "WINE"}));
  auto row = Find(c, "ali");
  ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
  c.OpenBlob(kNote, row.data(), TDataCursor::kBlobWrite);
  const std::string more = " bread";
  // Writing at the current size appends " bread". The post adds the new word to the text index,
  // and the delete removes every word.
  c.WriteBlob(kNote, row.data(), c.GetBlobSize(kNote, row.data()), static_cast<std::uint32_t>(more.size()),
              reinterpret_cast<const std::uint8_t*>(more.data()));
  c.ModifyRecord(row.data());
  EXPECT_EQ(words(), (std::set<std::string>{"BREAD", "ROSES", "WINE"}));
  c.DeleteRecord(Find(c, "ali").data());
  EXPECT_TRUE(words().empty());
}

TEST_F(ModifyTest, BlobHandlesAreCheckedAndOffsetsNeverOverflow) {
  TDataCursor& c = Open();
  auto record = NewPerson(c, "ali", 30, "0123456789");
  std::uint8_t out[16] = {};
  // A read of 0xFFFFFFFF bytes from offset 8 of a 10-byte value returns the 2 bytes left. A read
  // starting past the end returns 0.
  EXPECT_EQ(c.ReadBlob(kNote, record.data(), 8, 0xFFFFFFFFu, out), 2U);
  EXPECT_EQ(c.ReadBlob(kNote, record.data(), 0xFFFFFFF0u, 0x20, out), 0U);
  // The offset plus the length would pass 2^32, so the write is refused rather than wrapped. A
  // truncate to 0x80000000 is refused as well.
  EXPECT_EQ(CodeOf([&] { c.WriteBlob(kNote, record.data(), 0xFFFFFF00u, 0x200, out); }), KORALT_INVALIDBLOBLEN);
  EXPECT_EQ(CodeOf([&] { c.TruncateBlob(kNote, record.data(), 0x80000000u); }), KORALT_INVALIDBLOBLEN);
  EXPECT_EQ(c.GetBlobSize(kNote, record.data()), 10U);
  // A second open shares the value; one free leaves it open.
  EXPECT_EQ(c.OpenBlob(kNote, record.data(), TDataCursor::kBlobRead), 10U);
  c.FreeBlob(kNote, record.data());
  EXPECT_EQ(c.GetBlobSize(kNote, record.data()), 10U);
  c.FreeBlob(kNote, record.data());
  EXPECT_EQ(c.OpenBlobCount(), 0U);
  EXPECT_EQ(CodeOf([&] { c.GetBlobSize(kNote, record.data()); }), KORALT_INVALIDBLOBHANDLE);
  EXPECT_EQ(CodeOf([&] { c.OpenBlob(kId, record.data(), TDataCursor::kBlobRead); }), KORALT_NOTABLOB);
  // Writing -5 where the handle is read from makes the open fail with KORALT_INVALIDBLOBOFFSET.
  le::PutI32(record.data() + Fields(c).Of(kNote).Offset + 1, -5);
  EXPECT_EQ(CodeOf([&] { c.OpenBlob(kNote, record.data(), TDataCursor::kBlobRead); }), KORALT_INVALIDBLOBOFFSET);
  EXPECT_EQ(CodeOf([&] { c.FreeBlob(kNote, record.data()); }), KORALT_INVALIDBLOBHANDLE);
}

TEST_F(ModifyTest, AtMost128ValuesAreOpenInOneCursor) {
  TDataCursor& c = Open();
  std::vector<std::vector<std::uint8_t>> buffers(129, std::vector<std::uint8_t>(c.RecordSize()));
  // 128 values open at once are accepted, and the 129th gets KORALT_OPENBLOBLIMIT. Freeing one
  // makes room, and the new value starts at size 0.
  for (std::size_t i = 0; i < 128; ++i) c.OpenBlob(kNote, buffers[i].data(), TDataCursor::kBlobWrite);
  EXPECT_EQ(CodeOf([&] { c.OpenBlob(kNote, buffers[128].data(), TDataCursor::kBlobWrite); }),
            KORALT_OPENBLOBLIMIT);
  c.FreeBlob(kNote, buffers[0].data());
  EXPECT_EQ(c.OpenBlob(kNote, buffers[128].data(), TDataCursor::kBlobWrite), 0U);
}

TEST_F(ModifyTest, ARecordCopiedFromAnotherGetsItsOwnChain) {
  TDataCursor& c = Open();
  auto original = Append(c, "ali", 30, "shared?");
  // The copy keeps the original's note handle, and the NULL id gets a new auto-increment value.
  // Deleting the original must leave the copy's note readable.
  Fields(c).SetText(original, kCode, "twin");
  Fields(c).SetNull(original, kId);
  c.AppendRecord(original.data());
  EXPECT_EQ(NoteOf(c), "shared?");
  c.DeleteRecord(Find(c, "ali").data());
  Find(c, "twin");
  EXPECT_EQ(NoteOf(c), "shared?");
  testing::ExpectConsistent(c.Table());
}

// ----- two editors -----

TEST_F(ModifyTest, SecondCursorCannotDeleteARecordAnotherCursorEdits) {
  TDataCursor& editor = Open();
  TDataCursor& other = Open();
  Append(editor, "ali", 30);
  auto row = Find(editor, "ali");
  ASSERT_EQ(editor.GetCurRecord(row.data(), true), 0);
  auto seen = Find(other, "ali");
  // The editor's open edit holds the record lock, so the second cursor's delete is refused and the
  // record count stays at 1.
  EXPECT_EQ(CodeOf([&] { other.DeleteRecord(seen.data()); }), KORALT_RECLOCKFAILED);
  EXPECT_EQ(other.GetRecordCount(), 1U);
  Fields(editor).SetSmall(row, kAge, 31);
  editor.ModifyRecord(row.data());
  EXPECT_EQ(Fields(editor).Small(Find(editor, "ali"), kAge), 31);
}

TEST_F(ModifyTest, OptimisticSecondPostRaisesChangedByAnother) {
  // Both sessions use optimistic locking, so both edits begin without waiting.
  session_.LockProtocol = TLockProtocol::lpOptimistic;
  other_.LockProtocol = TLockProtocol::lpOptimistic;
  TDataCursor& mine = Open();
  Append(mine, "ali", 30);
  TDataCursor& theirs = Open({}, &OtherDir());
  auto a = Find(mine, "ali");
  auto b = Find(theirs, "ali");
  ASSERT_EQ(mine.GetCurRecord(a.data(), true), 0);
  ASSERT_EQ(theirs.GetCurRecord(b.data(), true), 0);
  Fields(mine).SetSmall(a, kAge, 31);
  mine.ModifyRecord(a.data());
  Fields(theirs).SetSmall(b, kAge, 32);
  // The second post finds the record changed since it was read and is refused. The first post's
  // age of 31 stays.
  EXPECT_EQ(CodeOf([&] { theirs.ModifyRecord(b.data()); }), KORALT_KEYORRECDELETED);
  EXPECT_EQ(Fields(mine).Small(Find(mine, "ali"), kAge), 31);
}

TEST_F(ModifyTest, PessimisticSecondLockRaisesAfterTheRetries) {
  TDataCursor& mine = Open();
  Append(mine, "ali", 30);
  TDataCursor& theirs = Open({}, &OtherDir());
  auto a = Find(mine, "ali");
  auto b = Find(theirs, "ali");
  ASSERT_EQ(mine.GetCurRecord(a.data(), true), 0);
  const auto before = testing::Snapshot(tmp_, mine.Table());
  // With the default lock protocol, the edit in `mine` holds the record. Lock, delete and modify
  // from the other directory all fail after their retries, and nothing is written.
  EXPECT_EQ(CodeOf([&] { theirs.GetCurRecord(b.data(), true); }), KORALT_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { theirs.DeleteRecord(b.data()); }), KORALT_RECLOCKFAILED);
  Fields(theirs).SetSmall(b, kAge, 99);
  EXPECT_EQ(CodeOf([&] { theirs.ModifyRecord(b.data()); }), KORALT_RECLOCKFAILED);
  EXPECT_TRUE(testing::Snapshot(tmp_, mine.Table()) == before);
  // After the first edit is cancelled, the second cursor can lock and delete the record.
  mine.CancelRecord();
  EXPECT_EQ(theirs.GetCurRecord(b.data(), true), 0);
  theirs.DeleteRecord(b.data());
  EXPECT_EQ(theirs.GetRecordCount(), 0U);
}

// In a table whose primary index is the RecordID, two rows may be equal in
// every field and so in their RecordHash. Deleting one that another
// session already deleted must not delete its twin.
TEST_F(ModifyTest, TheTwinOfADeletedRowIsNeverDeletedInItsPlace) {
  TTableStructure twins = testing::PeopleStructure();
  // Without a primary key, indexes or text index, two identical appends give two rows with equal
  // record hashes.
  twins.Primary.reset();
  twins.Indexes.clear();
  twins.TextIndexFields.clear();
  twins.Fields[0].SubType = FieldSubtype::None;
  dir_->CloseTable(dir_->CreateTable("twins", twins));
  TDataCursor& a = Open({}, nullptr, "twins");
  auto row = NewPerson(a, "same", 1);
  a.AppendRecord(row.data());
  auto twin = row;
  a.AppendRecord(twin.data());
  ASSERT_EQ(RecordHashOf(row), RecordHashOf(twin));
  TDataCursor& b = Open({}, &OtherDir(), "twins");
  std::vector<std::uint8_t> seen_a(a.RecordSize()), seen_b(b.RecordSize());
  a.SetToBegin();
  ASSERT_EQ(a.GetNextRecord(seen_a.data()), 0);
  b.SetToBegin();
  ASSERT_EQ(b.GetNextRecord(seen_b.data()), 0);
  b.DeleteRecord(seen_b.data());
  // b already deleted one twin. a's delete of the row it read is refused instead of taking the
  // surviving twin, so one row stays.
  EXPECT_EQ(CodeOf([&] { a.DeleteRecord(seen_a.data()); }), KORALT_KEYORRECDELETED);
  EXPECT_EQ(a.GetRecordCount(), 1U);
}

TEST_F(ModifyTest, ExclusiveCursorDefersItsWritesToTheClose) {
  TDataCursor& c = Open({.Exclusive = true});
  // While the exclusive cursor is open, the appended record stays in the cache and the data file's
  // bytes do not change. Close writes it out, and a new cursor reads the record and its note.
  const auto on_disk = testing::FileBytes(tmp_.Path("people.dat"));
  Append(c, "ali", 30, "kept in the cache");
  EXPECT_EQ(testing::FileBytes(tmp_.Path("people.dat")), on_disk);
  c.Close();
  TDataCursor& again = Open();
  EXPECT_EQ(again.GetRecordCount(), 1U);
  Find(again, "ali");
  EXPECT_EQ(NoteOf(again), "kept in the cache");
  testing::ExpectConsistent(again.Table());
}

}  // namespace
}  // namespace koralt

namespace koralt {
namespace {

// Without BLOB fields the primary index's own insert finds the duplicate;
// it is still the first change, so nothing else has moved.
TEST_F(ModifyTest, DuplicateInATableWithoutBlobsLeavesEveryByteAsItWas) {
  TTableStructure plain;
  TFieldDescriptor n;
  n.FieldName = "n";
  n.DataType = FieldType::Integer;
  TFieldDescriptor name;
  name.FieldName = "name";
  name.DataType = FieldType::String;
  name.Length = 8;
  plain.Fields = {n, name};
  TIndexDefinition primary;
  // The primary key is field 1 and byName is a unique index on field 2. The table has no BLOB
  // fields.
  primary.Fields = {{1, false}};
  plain.Primary = primary;
  TIndexDefinition by_name;
  by_name.Name = "byName";
  by_name.Fields = {{2, false}};
  by_name.Unique = true;
  plain.Indexes = {by_name};
  dir_->CloseTable(dir_->CreateTable("plain", plain));
  TDataCursor& c = Open({}, nullptr, "plain");
  Fields f(c);
  auto row = [&](std::int32_t value, const std::string& text) {
    std::vector<std::uint8_t> buffer(c.RecordSize());
    f.SetInt(buffer, 1, value);
    f.SetText(buffer, 2, text);
    return buffer;
  };
  for (auto [value, text] : {std::pair{1, "one"}, std::pair{2, "two"}}) {
    auto r = row(value, text);
    c.AppendRecord(r.data());
  }
  const auto before = testing::Snapshot(tmp_, c.Table(), "plain");
  auto same_key = row(1, "three");
  // The duplicate n = 1 is reported by the primary index, and the duplicate name "two" is reported
  // by byName. Neither append changes a byte or the record count.
  EXPECT_EQ(IndexNameOfFailure([&] { c.AppendRecord(same_key.data()); }), "Primary");
  auto same_name = row(3, "two");
  EXPECT_EQ(IndexNameOfFailure([&] { c.AppendRecord(same_name.data()); }), "byName");
  EXPECT_TRUE(testing::Snapshot(tmp_, c.Table(), "plain") == before);
  EXPECT_EQ(c.GetRecordCount(), 2U);
  testing::ExpectConsistent(c.Table());
}

}  // namespace
}  // namespace koralt
