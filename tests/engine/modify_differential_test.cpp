// Random appends, modifies and deletes, with memos, a unique AutoInc index,
// a non-unique index and the text index, mirrored in a plain model of the
// table. After each phase the table's records, counts, every index's
// entries and the BLOB file are compared with the model and with each
// other; between phases the table is closed and opened again, and phases
// run in a shared cursor, in an exclusive one and in transactions that are
// committed or rolled back.

#include <map>
#include <random>

#include "modify_fixture.h"

namespace koralt {
namespace {

using testing::CodeOf;
using testing::Fields;
using testing::kAge;
using testing::kCode;
using testing::kId;
using testing::ModifyTest;

// Drives a seeded random run of appends, modifies and deletes through Step. Step predicts each
// call's error code and applies only the changes that succeed to a Model keyed by code.
// ExpectTableIs then reads every live record from the start and requires the same map, matching
// record counts and a consistent table. Person holds the values compared for each code; Id is the
// AutoInc value the engine wrote into the row on append. One Model is carried across phases, so
// each phase starts from what the last one left, except that a rolled-back phase restores a saved
// copy.
struct Person {
  std::int16_t Age = 0;
  std::string Note;
  std::int32_t Id = 0;
  bool operator==(const Person&) const = default;
};

using Model = std::map<std::string, Person>;

class ModifyDifferentialTest : public ModifyTest {
protected:
  // Codes run from c0 to c399, so over hundreds of steps repeated codes become common and key
  // violations are exercised.
  std::string RandomCode() { return "c" + std::to_string(Pick(0, 399)); }
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string RandomNote() {
    static const char* const kWords[] = {"wine", "rose", "cup", "dust", "clay", "moon", "dawn", "bird",
                                         "wheel", "tavern", "potter", "night"};
    // Shapes 0 to 2 give an empty note (30 percent), 3 to 7 give 1 to 12 words, and 8 or 9 give
    // 100 to 400 words for long memos.
    const int shape = Pick(0, 9);
    if (shape < 3) return "";
    const int words = shape < 8 ? Pick(1, 12) : Pick(100, 400);
    std::string note;
    for (int i = 0; i < words; ++i) {
      if (!note.empty()) note += ' ';
      note += kWords[Pick(0, 11)];
    }
    return note;
  }

  // Truncating to zero first means a shorter note leaves no tail of the old one, and an empty note
  // leaves a zero-length memo.
  void SetNote(TDataCursor& c, std::vector<std::uint8_t>& row, const std::string& note) {
    c.OpenBlob(testing::kNote, row.data(), TDataCursor::kBlobWrite);
    c.TruncateBlob(testing::kNote, row.data(), 0);
    if (!note.empty()) {
      c.WriteBlob(testing::kNote, row.data(), 0, static_cast<std::uint32_t>(note.size()),
                  reinterpret_cast<const std::uint8_t*>(note.data()));
    }
  }

  // One random operation through `c`, applied to the model as the engine
  // should apply it.
  void Step(TDataCursor& c, Model& model) {
    Fields f(c);
    // Below 50 records only appends happen. Beyond that, kinds 0 to 3 append, 4 to 7 modify and 8
    // to 9 delete, that is 40, 40 and 20 percent.
    const int kind = model.size() < 50 ? Pick(0, 2) : Pick(0, 9);
    if (kind <= 3 || model.empty()) {  // append
      const std::string code = RandomCode();
      std::int16_t age = static_cast<std::int16_t>(Pick(-2, 152));
      const std::string note = RandomNote();
      auto row = NewPerson(c, code, age, note);
      std::uint16_t expected = 0;
      // Constraints are checked before keys.
      if (age < 0) {
        expected = KORALT_MINVALERR;
      } else if (age > 150) {
        expected = KORALT_MAXVALERR;
      } else if (model.count(code) != 0) {
        expected = KORALT_KEYVIOL;
      }
      ASSERT_EQ(CodeOf([&] { c.AppendRecord(row.data()); }), expected) << "append " << code;
      if (expected == 0) {
        // Id is read from the row after the append, where the engine has placed the AutoInc value.
        model[code] = {age, note, f.Int(row, kId)};
      } else if (!note.empty()) {
        // A rejected append frees the row's memo, so no BLOB is left that no record refers to.
        c.FreeBlob(testing::kNote, row.data());
      }
      return;
    }
    auto it = model.begin();
    std::advance(it, Pick(0, static_cast<int>(model.size()) - 1));
    const std::string code = it->first;
    auto row = Find(c, code);
    if (kind <= 7) {  // modify
      ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
      Person changed = it->second;
      std::string new_code = code;
      // A value of 0 changes code and age, 1 changes the age only, and 2 or 3 change only the
      // note. A new code may equal the old one, which does not count as a duplicate.
      const int what = Pick(0, 3);
      if (what == 0) new_code = RandomCode();
      if (what <= 1) changed.Age = static_cast<std::int16_t>(Pick(0, 150));
      if (what >= 2) {
        changed.Note = RandomNote();
        SetNote(c, row, changed.Note);
      }
      f.SetText(row, kCode, new_code);
      f.SetSmall(row, kAge, changed.Age);
      const bool duplicate = new_code != code && model.count(new_code) != 0;
      ASSERT_EQ(CodeOf([&] { c.ModifyRecord(row.data()); }), duplicate ? KORALT_KEYVIOL : 0) << "modify " << code;
      if (duplicate) {
        // On a key violation, the note written by SetNote is freed before CancelRecord abandons
        // the edit, and the model stays unchanged.
        if (what >= 2) c.FreeBlob(testing::kNote, row.data());
        c.CancelRecord();
        return;
      }
      // Erasing before inserting keeps a single entry when the code is unchanged. Id carries over
      // because a modify never sets it.
      model.erase(code);
      model[new_code] = changed;
      return;
    }
    ASSERT_EQ(CodeOf([&] { c.DeleteRecord(row.data()); }), 0) << "delete " << code;
    model.erase(code);
  }

  void ExpectTableIs(TDataCursor& c, const Model& model) {
    Fields f(c);
    Model seen;
    std::vector<std::uint8_t> row(c.RecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(row.data()) == 0) {
      Person p{f.Small(row, kAge), NoteOf(c), f.Int(row, kId)};
      seen[f.Text(row, kCode)] = p;
    }
    EXPECT_EQ(seen.size(), model.size());
    EXPECT_TRUE(seen == model);
    EXPECT_EQ(c.GetRecordCount(), model.size());
    EXPECT_EQ(static_cast<std::size_t>(c.Table().DataFile().RecordsInUse()), model.size());
    testing::ExpectConsistent(c.Table());
  }

  std::mt19937 random_{20261213};
};

TEST_F(ModifyDifferentialTest, RandomChangesAgreeWithTheModelThroughEveryPhase) {
  constexpr int kStepsPerPhase = 400;
  Model model;
  auto run_phase = [&](TDataCursor& c) {
    for (int i = 0; i < kStepsPerPhase; ++i) {
      Step(c, model);
      // An ASSERT inside Step only returns from Step, so this check ends the phase after the first
      // fatal failure.
      if (::testing::Test::HasFatalFailure()) return;
    }
    ExpectTableIs(c, model);
  };

  {
    SCOPED_TRACE("shared cursor");
    run_phase(Open());
  }
  // Dropping every cursor makes the next phase open the table again and read it back from its
  // files.
  cursors_.clear();
  {
    SCOPED_TRACE("reopened, exclusive cursor");
    TDataCursor& c = Open({.Exclusive = true});
    ExpectTableIs(c, model);
    run_phase(c);
  }
  cursors_.clear();
  {
    SCOPED_TRACE("committed transaction");
    TDataCursor& c = Open();
    ExpectTableIs(c, model);
    dir_->StartTrans();
    run_phase(c);
    dir_->CommitTrans();
    ExpectTableIs(c, model);
  }
  {
    SCOPED_TRACE("rolled back transaction");
    // Reuses the cursor still open from the committed phase, so the rollback is seen through the
    // same cursor.
    TDataCursor& c = *cursors_.back();
    const Model before = model;
    dir_->StartTrans();
    run_phase(c);
    dir_->RollbackTrans();
    // After a rollback the table must again equal the model as it stood before the phase.
    model = before;
    ExpectTableIs(c, model);
  }
  cursors_.clear();
  {
    SCOPED_TRACE("reopened by another session");
    // The cursor comes from a second directory object, so the final phase checks what another
    // session sees and changes.
    TDataCursor& c = Open({}, &OtherDir());
    ExpectTableIs(c, model);
    run_phase(c);
  }
}

}  // namespace
}  // namespace koralt
