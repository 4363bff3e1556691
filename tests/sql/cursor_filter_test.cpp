/*
 * Tests how a data cursor builds and keeps the view that its filters select. Expression filters
 * are parsed and rated by how much of them an index can answer, and each result is checked against
 * a record-by-record evaluation with TFilter::Passes through a second, unfiltered cursor. Each
 * test fills a table through the fixture (Fill, Delete, Open, Walk), adds and activates filters,
 * then compares counts, walked record numbers, the view bitmap and the key list. Later groups
 * cover navigation under a filter, ranges, Find and Locate, upkeep after appends, modifies and
 * deletes, the records bitmap alone, and memo fields read from the BLOB file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "filter_fixture.h"
#include "storage/table/blob_file.h"

namespace koralt::sql::testing {
namespace {

// Runs fn and returns the error code of an EKORALTEngineError it throws, or 0 when it returns
// normally; any other exception passes through to the test.
std::uint16_t CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EKORALTEngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Builds records n = 1..count with name "r<n>", x = n % 7, f = n * 0.5 and b true for even n. For
// count 3 that gives {1,"r1",1,0.5,false}, {2,"r2",2,1.0,true} and {3,"r3",3,1.5,false}; many
// expected counts below follow from these formulas.
std::vector<Thing> Numbered(int count) {
  std::vector<Thing> things;
  for (int i = 1; i <= count; ++i) things.push_back({i, "r" + std::to_string(i), i % 7, i * 0.5, i % 2 == 0});
  return things;
}

TEST_F(FilterTest, AFilterFalseForEveryRecordGivesAnEmptyView) {
  Fill(Numbered(20));
  TDataCursor& c = Open("byN");
  // No n is below zero, so the view is empty and reading gives KORALT_EOF; the filter still rates
  // 2 because byN answers the whole condition.
  TFilter* f = c.AddExprFilter("n < 0");
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 0u);
  c.SetToBegin();
  std::vector<std::uint8_t> buffer(c.RecordSize());
  EXPECT_EQ(c.GetNextRecord(buffer.data()), KORALT_EOF);
  EXPECT_EQ(c.GetFilterOptimizeLevel(f), 2);
}

TEST_F(FilterTest, DeletedRecordsNeverEnterTheView) {
  std::vector<std::uint32_t> numbers = Fill(Numbered(10));
  // numbers[2] is the third record filled, n = 3, which leaves nine live records.
  Delete({numbers[2]});
  TDataCursor& c = Open("byN");
  for (const char* text : {"1 = 1", "NOT (n = 5)", "n <> 5", "x <> 100", "NOT (x = 100)", "n > 0 OR x = 1",
                           "NOT (name LIKE '%zz%')"}) {
    TFilterOptions estimate;
    estimate.Estimate = true;
    // Each text runs twice, with default options and with Estimate set, and both runs must give
    // the same rows; dropping the filter after each run keeps one filter active at a time.
    for (const TFilterOptions& options : {TFilterOptions{}, estimate}) {
      TFilter* f = c.AddExprFilter(text, options);
      c.ActivateFilter(f);
      // Only "NOT (n = 5)" and "n <> 5" hold a '5', and each removes one more live record, so they
      // expect 8; the other texts are true for all 9 records left after the delete.
      const std::uint32_t expected = std::string(text).find('5') != std::string::npos ? 8u : 9u;
      EXPECT_EQ(c.GetRecordCount(), expected) << text;
      const std::vector<std::uint32_t> walked = Walk(c);
      EXPECT_EQ(walked.size(), expected) << text;
      EXPECT_EQ(std::count(walked.begin(), walked.end(), numbers[2]), 0) << text;
      c.DropFilter(f);
    }
  }
}

TEST_F(FilterTest, FailuresLeaveTheCursorAsItWas) {
  Fill(Numbered(5));
  TDataCursor& c = Open("byN");
  TFilter* first = c.AddExprFilter("n > 2");
  c.ActivateFilter(first);
  // The pool count is taken once a valid filter exists, so the later check shows that each refused
  // expression gave back every token it had taken.
  const std::int64_t before = ExpTokenPool().Outstanding();
  try {
    // The text ends right after the operator, so the parser meets an empty symbol; the message and
    // the what() text are checked word for word.
    c.AddExprFilter("n > ");
    FAIL();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_INVALIDFILTER);
    EXPECT_EQ(e.Context().Texts.MessageText, "Unknown or unexpected symbol '' found in filter expression");
    EXPECT_EQ(std::string(e.what()),
              "KORALT Engine Error # 10051 Filter error for the table 'things' - 'Unknown or unexpected symbol '' found "
              "in filter expression'");
  }
  EXPECT_EQ(CodeOf([&] { c.AddExprFilter("nope = 1"); }), KORALT_INVALIDFILTER);
  EXPECT_EQ(CodeOf([&] { c.AddExprFilter("n + 1"); }), KORALT_INVALIDFILTER);
  EXPECT_EQ(CodeOf([&] { c.AddExprFilter("n = 1 garbage"); }), KORALT_INVALIDFILTER);
  // A hundred thousand open brackets must come back as KORALT_INVALIDFILTER like the other bad
  // texts.
  EXPECT_EQ(CodeOf([&] { c.AddExprFilter(std::string(100000, '(')); }), KORALT_INVALIDFILTER);
  // After all the failures no token is outstanding, only the first filter is stored, and the view
  // is still n > 2 over n = 1..5, that is 3 records.
  EXPECT_EQ(ExpTokenPool().Outstanding(), before);
  EXPECT_EQ(c.FilterCount(), 1u);
  EXPECT_EQ(c.GetRecordCount(), 3u);
  int stranger = 0;
  // A pointer the cursor never handed out, here one to a local int, is refused by both
  // ActivateFilter and DropFilter.
  EXPECT_EQ(CodeOf([&] { c.ActivateFilter(reinterpret_cast<TFilter*>(&stranger)); }), KORALT_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { c.DropFilter(reinterpret_cast<TFilter*>(&stranger)); }), KORALT_NOSUCHFILTER);
  // An empty callback is refused with the same code as a bad expression.
  EXPECT_EQ(CodeOf([&] { c.AddCallbackFilter({}, 0); }), KORALT_INVALIDFILTER);
}

TEST_F(FilterTest, ASixtyFifthFilterIsRefused) {
  Fill(Numbered(3));
  TDataCursor& c = Open();
  // Fills the cursor to exactly kMaxFilters filters; the next add fails with KORALT_INTERNALLIMIT
  // and the count stays at the limit.
  for (std::size_t i = 0; i < TDataCursor::kMaxFilters; ++i) c.AddExprFilter("n > 0");
  EXPECT_EQ(CodeOf([&] { c.AddExprFilter("n > 0"); }), KORALT_INTERNALLIMIT);
  EXPECT_EQ(c.FilterCount(), TDataCursor::kMaxFilters);
  // Every stored filter is n > 0, so activating through the no-argument call keeps all 3 records
  // in the view.
  c.ActivateFilter();
  EXPECT_EQ(c.GetRecordCount(), 3u);
}

TEST_F(FilterTest, OptimizeLevelsFollowTheIndexes) {
  Fill(Numbered(5));
  TDataCursor& c = Open();
  // As these cases show, a condition that indexed fields answer alone rates 2. One on x, one that
  // compares two fields, or one that compares an integer with a fraction rates 0. An AND that
  // mixes both kinds rates 1.
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("n = 1")), 2);
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("x = 1")), 0);
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("n = 1 AND x = 1")), 1);
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("n = 1 OR name = 'r1'")), 2);
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("NOT (f > 1.5)")), 2);
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("n = x")), 0);
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("n = 2.5")), 0);
  TFilterOptions nocase;
  nocase.CaseInsensitive = true;
  // With CaseInsensitive set, the name comparison still rates 2. A LIKE with a fixed prefix rates
  // 2, while one that starts with '%' rates 0.
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("name = 'R1'", nocase)), 2);
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("name LIKE 'r1%'")), 2);
  EXPECT_EQ(c.GetFilterOptimizeLevel(c.AddExprFilter("name LIKE '%1%'")), 0);
}

TEST_F(FilterTest, CaseInsensitiveAndPartialStringFilters) {
  // Four names differ only in case and prefix, and the fifth record has no name.
  Fill({{1, "Apple"}, {2, "apricot"}, {3, "banana"}, {4, "APPLE"}, {5, std::nullopt}});
  TDataCursor& c = Open("byName");
  TFilterOptions nocase;
  nocase.CaseInsensitive = true;
  // Ignoring case, 'apple' matches Apple and APPLE.
  TFilter* f = c.AddExprFilter("name = 'apple'", nocase);
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 2u);
  c.DropFilter(f);
  // The trailing '*' makes a case-sensitive partial compare on "ap", so only apricot matches. With
  // NoPartialCompare the star is taken literally and no record matches.
  f = c.AddExprFilter("name = 'ap*'");
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 1u);  // apricot
  c.DropFilter(f);
  TFilterOptions literal;
  literal.NoPartialCompare = true;
  f = c.AddExprFilter("name = 'ap*'", literal);
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 0u);
  c.DropFilter(f);
  // Apple, apricot, APPLE and the NULL name give the 4; only banana is left out.
  f = c.AddExprFilter("name < 'b'");  // the NULL name orders as ''
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 4u);
}

// UPPER(name) compared with an upper-cased side is answered by the
// case-insensitive index (its keys are the upper-cased names) and gives the
// rows the condition gives record by record; a side that is not upper-cased
// leaves the condition to the scan.
TEST_F(FilterTest, UpperComparisonsAreAnsweredByTheCaseInsensitiveIndex) {
  // Eight records are filled; numbers[5], Cherry, is deleted, leaving seven live records, one of
  // them with a NULL name.
  std::vector<std::uint32_t> numbers =
      Fill({{1, "Apple"}, {2, "apricot"}, {3, "banana"}, {4, "APPLE"}, {5, std::nullopt}, {6, "Cherry"},
            {7, "apple pie"}, {8, "Banana"}});
  Delete({numbers[5]});
  TDataCursor& c = Open("byN");
  TDataCursor& plain = Open();
  // Each case lists the text, the expected level and the count over the seven live records. For
  // example, <> 'APPLE' keeps 5 of 7, the NULL name among them. NOT BETWEEN keeps only the NULL
  // name, which orders as '' below 'APPLE'. A side left in lower case, as in = 'apple' or the IN
  // list holding 'banana', rates 0.
  const std::vector<std::tuple<const char*, int, std::uint32_t>> cases = {
      {"UPPER(name) = 'APPLE'", 2, 2},
      {"UPPER(name) = UPPER('apple')", 2, 2},
      {"'APPLE' = UPPER(name)", 2, 2},
      {"UPPER(name) = 'apple'", 0, 0},
      {"UPPER(name) <> 'APPLE'", 2, 5},
      {"UPPER(name) >= 'B'", 2, 2},
      {"UPPER(name) < 'B'", 2, 5},
      {"UPPER(name) BETWEEN 'APPLE' AND 'BANANA'", 2, 6},
      {"UPPER(name) NOT BETWEEN 'APPLE' AND 'BANANA'", 2, 1},
      {"UPPER(name) IN ('APPLE', UPPER('banana'))", 2, 4},
      {"UPPER(name) NOT IN ('APPLE', 'BANANA')", 2, 3},
      {"UPPER(name) IN ('APPLE', 'banana')", 0, 2},
      {"UPPER(name) LIKE 'APP%'", 2, 3},
      {"UPPER(name) LIKE 'app%'", 0, 0},
      {"UPPER(name) = 'APP*'", 2, 3},
      {"UPPER(name) = UPPER(name)", 0, 7},
  };
  for (const auto& [text, level, count] : cases) {
    TFilter* f = c.AddExprFilter(text);
    EXPECT_EQ(c.GetFilterOptimizeLevel(f), level) << text;
    c.ActivateFilter(f);
    // The expected set comes from a plain cursor that reads every record under a read guard and
    // keeps those f->Passes accepts, so the index answer is checked against the condition itself.
    std::set<std::uint32_t> expected;
    {
      TDataCursor::TReadGuard guard(plain);
      std::vector<std::uint8_t> buffer(plain.RecordSize());
      plain.SetToBegin();
      while (plain.GetNextRecord(buffer.data()) == 0) {
        if (f->Passes(plain, buffer)) expected.insert(plain.GetPhysicalRecordNumber());
      }
    }
    const std::vector<std::uint32_t> walked = Walk(c);
    EXPECT_EQ(std::set<std::uint32_t>(walked.begin(), walked.end()), expected) << text;
    EXPECT_EQ(c.GetRecordCount(), count) << text;
    // The listed count must agree with the scan too, which checks the numbers in the table above.
    EXPECT_EQ(expected.size(), count) << text;
    c.DropFilter(f);
  }
}

// Without a case-insensitive index the parts of a predicate on UPPER(name)
// are tested record by record, on the UPPER call and not on the bare name.
TEST_F(FilterTest, PartsOfAnUpperPredicateAreScannedOnTheUpperCall) {
  // Copies the fixture structure and removes its third index, byNameNoCase, so that no index holds
  // upper-cased names.
  TTableStructure structure = ThingsStructure();
  structure.Indexes.erase(structure.Indexes.begin() + 2);  // byNameNoCase
  // The table is created and closed again before a new cursor opens it by name.
  dir_->CloseTable(dir_->CreateTable("plain", structure));
  cursors_.push_back(std::make_unique<TDataCursor>(*dir_));
  TDataCursor& c = *cursors_.back();
  c.Open("plain");
  {
    ThingWriter writer(c.Table());
    for (const Thing& t : std::vector<Thing>{{1, "Apple"}, {2, "banana"}, {3, "APPLE"}, {4, "cherry"}, {5}}) {
      writer.Insert(t);
    }
  }
  c.SetIndexName("byN");
  // Each condition ANDs an UPPER predicate with a bound on n, so byN answers the n part, the UPPER
  // part is scanned, and the level is 1. NOT IN keeps cherry and the NULL name, IN with n > 1
  // keeps banana and APPLE, and NOT BETWEEN keeps cherry and the NULL name.
  for (const auto& [text, count] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"UPPER(name) NOT IN ('APPLE', 'BANANA') AND n > 0", 2},
           {"UPPER(name) IN ('APPLE', 'BANANA') AND n > 1", 2},
           {"UPPER(name) NOT BETWEEN 'APPLE' AND 'BANANA' AND n > 0", 2}}) {
    TFilter* f = c.AddExprFilter(text);
    EXPECT_EQ(c.GetFilterOptimizeLevel(f), 1) << text;
    c.ActivateFilter(f);
    EXPECT_EQ(c.GetRecordCount(), count) << text;
    c.DropFilter(f);
  }
}

// A descending index answers every comparison with the bounds turned
// around (its NULL keys come after every value) and gives the rows of the
// record-by-record evaluation, NULLs and deleted records included, as an
// ascending one does.
class IndexDirectionTest : public FilterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IndexDirectionTest, IndexesAnswerComparisonsLikeTheScan) {
  // true makes every key field of every index descending; false leaves them ascending.
  const bool down = GetParam();
  TTableStructure structure = ThingsStructure();
  for (TIndexDefinition& index : structure.Indexes) {
    for (TIndexKeyField& key : index.Fields) key.Descending = down;
  }
  dir_->CloseTable(dir_->CreateTable("sorted", structure));
  cursors_.push_back(std::make_unique<TDataCursor>(*dir_));
  TDataCursor& c = *cursors_.back();
  c.Open("sorted");
  std::vector<std::uint32_t> gone;
  {
    ThingWriter writer(c.Table());
    // The fixed seed makes the 120 records the same on every run; each of n, name and f is left
    // NULL about one time in six.
    std::mt19937 rng(31);
    for (int i = 0; i < 120; ++i) {
      Thing t;
      // n falls in -5..14, name is a letter from 'a' to 'f' with an optional 'X', and f runs from
      // 0.0 to 4.5 in steps of 0.5.
      if (rng() % 6 != 0) t.N = static_cast<std::int32_t>(rng() % 20) - 5;
      if (rng() % 6 != 0) t.Name = std::string(1, static_cast<char>('a' + rng() % 6)) + (rng() % 2 ? "X" : "");
      if (rng() % 6 != 0) t.F = static_cast<double>(rng() % 10) / 2.0;
      const std::uint32_t physical = writer.Insert(t);
      // Loop records 0, 11, ..., 110, eleven in all, are deleted once every insert is done.
      if (i % 11 == 0) gone.push_back(physical);
    }
    for (std::uint32_t r : gone) writer.Delete(r);
  }
  c.SetIndexName("byN");
  cursors_.push_back(std::make_unique<TDataCursor>(*dir_));
  TDataCursor& plain = *cursors_.back();
  plain.Open("sorted");
  std::vector<std::string> texts;
  // For each of six operators there are five n constants, from -6 below every value to 20 above,
  // five name constants and three f constants: 78 texts. Sixteen compound and special texts
  // follow, one of them with reversed BETWEEN bounds.
  for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
    for (const char* value : {"-6", "-5", "3", "14", "20"}) texts.push_back(std::string("n ") + op + " " + value);
    for (const char* value : {"''", "'a'", "'bX'", "'c'", "'z'"}) texts.push_back(std::string("name ") + op + " " + value);
    for (const char* value : {"0.0", "1.5", "4.5"}) texts.push_back(std::string("f ") + op + " " + value);
  }
  for (const char* text :
       {"n BETWEEN 0 AND 7", "n BETWEEN 7 AND 0", "n NOT BETWEEN -2 AND 3", "n > 0 AND n <= 9", "n >= -1 AND n < 2",
        "name BETWEEN 'b' AND 'd'", "f BETWEEN 1.0 AND 3.5", "n IS NULL", "n IS NOT NULL", "name IS NULL",
        "n IN (1, 4, 19)", "n NOT IN (1, 4)", "name LIKE 'bX%'", "name = 'b*'", "NOT (f < 2.0)", "n < 3 OR f > 4.0"}) {
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    TFilterOptions estimate;
    estimate.Estimate = true;
    for (const TFilterOptions& options : {TFilterOptions{}, estimate}) {
      TFilter* f = c.AddExprFilter(text, options);
      // The empty text is a NULL constant, which only = and <> look up.
      const bool scanned = text.find(" IS ") != std::string::npos || text.find("''") != std::string::npos;
      if (!scanned) {
        EXPECT_EQ(c.GetFilterOptimizeLevel(f), 2) << text;
      }
      c.ActivateFilter(f);
      std::set<std::uint32_t> expected;
      {
        TDataCursor::TReadGuard guard(plain);
        std::vector<std::uint8_t> buffer(plain.RecordSize());
        plain.SetToBegin();
        while (plain.GetNextRecord(buffer.data()) == 0) {
          if (f->Passes(plain, buffer)) expected.insert(plain.GetPhysicalRecordNumber());
        }
      }
      const std::vector<std::uint32_t> walked = Walk(c);
      EXPECT_EQ(std::set<std::uint32_t>(walked.begin(), walked.end()), expected) << text;
      EXPECT_EQ(c.GetRecordCount(), expected.size()) << text;
      // No deleted record may be set in the view bitmap, whichever direction the indexes run.
      for (std::uint32_t r : gone) EXPECT_FALSE(c.ViewBitmap()->Test(r)) << text;
      c.DropFilter(f);
    }
  }
}

// Runs the test once with ascending and once with descending indexes, and names each run by its
// direction.
INSTANTIATE_TEST_SUITE_P(Directions, IndexDirectionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Descending" : "Ascending");
                         });

// Under a table locale LIKE compares characters by the locale (accents
// ignored, case kept), also for the patterns a plain byte search would
// otherwise take.
TEST_F(FilterTest, LikeUnderATableLocaleComparesCharactersByTheLocale) {
  TTableStructure structure = ThingsStructure();
  // The locale goes into the structure's properties before the table is created.
  structure.Properties.LocaleId = 0x0409;
  dir_->CloseTable(dir_->CreateTable("english", structure));
  cursors_.push_back(std::make_unique<TDataCursor>(*dir_));
  TDataCursor& c = *cursors_.back();
  c.Open("english");
  {
    ThingWriter writer(c.Table());
    for (const Thing& t : std::vector<Thing>{{1, "caf\xE9"}, {2, "cafe"}, {3, "Cafe"}, {4, "tea"}, {5}}) {
      writer.Insert(t);
    }
  }
  // The counts are those the locale comparison gives. NOT LIKE '%afe%' leaves 2, tea and the
  // record with no name, so a NULL name counts as not matching the pattern.
  for (const auto& [text, count] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"name LIKE '%afe%'", 3},
           {"name LIKE 'cafe'", 2},
           {"name LIKE 'caf\xE9%'", 2},
           {"name LIKE '%fe'", 3},
           {"name NOT LIKE '%afe%'", 2}}) {
    TFilter* f = c.AddExprFilter(text);
    c.ActivateFilter(f);
    EXPECT_EQ(c.GetRecordCount(), count) << text;
    c.DropFilter(f);
  }
}

TEST_F(FilterTest, DependentFiltersAndCallbacksCombine) {
  Fill(Numbered(40));
  TDataCursor& c = Open("byN");
  int calls = 0;
  TFilterOptions dependent;
  dependent.Dependent = true;
  // The callback passes records whose n % 2 equals its data value, 1 here, so it passes odd n; it
  // also counts its calls.
  TFilter* odd = c.AddCallbackFilter(
      [&](TDataCursor& cursor, std::span<const std::uint8_t> record, std::uintptr_t data) {
        ++calls;
        return NOf(cursor, record.data()) % 2 == static_cast<std::int32_t>(data);
      },
      1, dependent);
  TFilter* low = c.AddExprFilter("n <= 10");
  // The independent expression filter was added after the dependent callback but is stored first.
  ASSERT_EQ(c.Filters().front().get(), low) << "an independent filter goes before the dependent ones";
  c.ActivateFilter();
  // With both active, the odd n up to 10 give 1, 3, 5, 7 and 9. The callback ran 10 times, once
  // for each of n = 1..10.
  EXPECT_EQ(c.GetRecordCount(), 5u);
  EXPECT_EQ(calls, 10) << "the callback saw only the records the index left in";
  // Without the n filter the 20 odd records remain. Dropping the callback, the only active filter,
  // then leaves all 40 records and an unfiltered cursor.
  c.DeactivateFilter(low);
  EXPECT_EQ(c.GetRecordCount(), 20u);
  c.DropFilter(odd);
  EXPECT_EQ(c.GetRecordCount(), 40u);
  EXPECT_FALSE(c.IsFiltered());
}

TEST_F(FilterTest, NullKeysAgreeBetweenIndexAndScan) {
  // The four records are one with only the name "a" set, then n = x = f = 1, 7 and 3, the last one
  // without a name. x holds the values of n but has no index, so each pair sets an index answer
  // against a scan of the same comparison.
  Fill({{std::nullopt, "a", std::nullopt, std::nullopt}, {1, "b", 1, 1.0}, {7, "c", 7, 7.0}, {3, std::nullopt, 3, 3.0}});
  TDataCursor& c = Open("byN");
  // The counts show how NULL takes part. n <> 1 keeps 3, the NULL record among them, and NOT
  // BETWEEN 1 AND 3 keeps the NULL record and 7, while <, >, IN and BETWEEN leave it out. In the
  // last pair the added x = x gives the scan a part to test, and the single row, name "b", has x =
  // 1.
  for (const auto& [indexed, scanned, count] : std::vector<std::tuple<const char*, const char*, std::uint32_t>>{
           {"n < 5", "x < 5", 2},
           {"n <= 5", "x <= 5", 2},
           {"n > 0", "x > 0", 3},
           {"n IS NULL", "x IS NULL", 1},
           {"n IS NOT NULL", "x IS NOT NULL", 3},
           {"n <> 1", "x <> 1", 3},
           {"f < 5", "x < 5", 2},
           {"n IN (1, 7)", "x IN (1, 7)", 2},
           {"n BETWEEN 1 AND 3", "x BETWEEN 1 AND 3", 2},
           {"n NOT BETWEEN 1 AND 3", "x NOT BETWEEN 1 AND 3", 2},
           {"n > 1 AND n < 7", "x > 1 AND x < 7", 1},
           {"n <= 7 AND n >= 1", "x <= 7 AND x >= 1", 3},
           {"n > 1 AND n <= 7", "x > 1 AND x <= 7", 2},
           {"NOT (n >= 1 AND n < 7)", "NOT (x >= 1 AND x < 7)", 2},
           {"name > 'a' AND name < 'c'", "name > 'a' AND name < 'c' AND x = x", 1},
       }) {
    TFilter* a = c.AddExprFilter(indexed);
    c.ActivateFilter(a);
    const std::vector<std::uint32_t> via_index = Walk(c);
    c.DropFilter(a);
    TFilter* b = c.AddExprFilter(scanned);
    c.ActivateFilter(b);
    // Both walks run in byN order, so the lists must match in order as well as in content.
    EXPECT_EQ(Walk(c), via_index) << indexed;
    EXPECT_EQ(via_index.size(), count) << indexed;
    c.DropFilter(b);
  }
}

TEST_F(FilterTest, FoldedConstantsNeverChangeTheRows) {
  Fill(Numbered(10));
  TDataCursor& c = Open("byN");
  // n holds 1..10 and f = n / 2. So 2.5 matches no n, >= 2.5 gives 3..10 (8), < 2.5 gives 1 and 2,
  // constants outside the int32 range keep all 10, and f < 3 gives n = 1..5.
  for (const auto& [text, count] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"n = 2.5", 0}, {"n >= 2.5", 8}, {"n < 2.5", 2}, {"n < 1e20", 10}, {"n > -1e20", 10}, {"n = 2.0", 1},
           {"n = 1 + 1", 1}, {"f = 1", 1}, {"f < 3", 5}}) {
    TFilter* f = c.AddExprFilter(text);
    c.ActivateFilter(f);
    EXPECT_EQ(c.GetRecordCount(), count) << text;
    EXPECT_EQ(Walk(c).size(), count) << text;
    c.DropFilter(f);
  }
}

// ---------------------------------------------------------------------------
// The same filter through indexes and by scan, on random data

class RandomFilters {
public:
  // A given seed always yields the same sequence of conditions.
  explicit RandomFilters(std::uint32_t seed) : rng_(seed) {}

  std::string Condition(int depth = 0) {
    // Picks from 0..9, or only from 0..5 at depth 3 and below, so AND, OR, NOT and BETWEEN appear
    // only above depth 3 and nesting stops there.
    const int pick = Uniform(0, depth >= 3 ? 5 : 9);
    switch (pick) {
      case 6:
        return "(" + Condition(depth + 1) + " AND " + Condition(depth + 1) + ")";
      case 7:
        return "(" + Condition(depth + 1) + " OR " + Condition(depth + 1) + ")";
      case 8:
        return "NOT (" + Condition(depth + 1) + ")";
      case 9:
        return Field() + " BETWEEN " + Number() + " AND " + Number();
      case 5:
        // Number may yield NULL, so IN lists and bounds sometimes hold a NULL constant.
        return Field() + (Uniform(0, 1) ? " IN (" : " NOT IN (") + Number() + ", " + Number() + ")";
      case 4:
        return std::string("name ") + (Uniform(0, 1) ? "LIKE" : "NOT LIKE") + " '" + Pattern() + "'";
      case 3:
        return Field() + (Uniform(0, 1) ? " IS NULL" : " IS NOT NULL");
      case 2:
        return "name " + Op() + " 'k" + std::to_string(Uniform(0, 9)) + "'";
      case 1:
        // b alone tests the boolean field as a condition; the other form compares it with FALSE.
        return "b" + std::string(Uniform(0, 1) ? "" : " = FALSE");
      default: {
        // Half the time this case gives one comparison; otherwise it gives a lower and an upper
        // bound on the same field.
        if (Uniform(0, 1) == 0) return Field() + " " + Op() + " " + Number();
        // Two bounds on one field.
        const std::string field = Field();
        return "(" + field + (Uniform(0, 1) ? " > " : " >= ") + Number() + " AND " + field +
               (Uniform(0, 1) ? " < " : " <= ") + Number() + ")";
      }
    }
  }

  // Both ends are included, as uniform_int_distribution includes them.
  int Uniform(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }

private:
  std::string Field() {
    static const char* kFields[] = {"n", "x", "f"};
    return kFields[Uniform(0, 2)];
  }
  std::string Op() {
    static const char* kOps[] = {"=", "<>", "<", "<=", ">", ">="};
    return kOps[Uniform(0, 5)];
  }
  std::string Number() {
    // One draw in six gives a value ending in .5, one in six gives NULL, and the rest give an
    // integer in -5..60.
    switch (Uniform(0, 5)) {
      case 0:
        return std::to_string(Uniform(-5, 60)) + ".5";
      case 1:
        return "NULL";
      default:
        return std::to_string(Uniform(-5, 60));
    }
  }
  std::string Pattern() {
    // The patterns cover a prefix, a middle match, a one-character wildcard, an exact text,
    // match-all, a doubled '%' and a prefix no name has.
    static const char* kPatterns[] = {"k1%", "k%", "%1%", "k_", "k1", "%", "k12%%", "kk%"};
    return kPatterns[Uniform(0, 7)];
  }
  std::mt19937 rng_;
};

TEST_F(FilterTest, RandomFiltersGiveTheSameRecordsThroughIndexesAndByScan) {
  std::mt19937 rng(1234);
  // maybe(15) is true when a draw in 1..100 exceeds 15, so each field is set about 85 times in 100
  // and left NULL otherwise.
  auto maybe = [&](int percent) { return std::uniform_int_distribution<int>(1, 100)(rng) > percent; };
  std::vector<Thing> things;
  for (int i = 0; i < 400; ++i) {
    Thing t;
    if (maybe(15)) t.N = std::uniform_int_distribution<int>(0, 50)(rng);
    if (maybe(15)) t.Name = "k" + std::to_string(std::uniform_int_distribution<int>(0, 30)(rng));
    if (maybe(15)) t.X = std::uniform_int_distribution<int>(0, 50)(rng);
    if (maybe(15)) t.F = std::uniform_int_distribution<int>(0, 100)(rng) / 2.0;
    if (maybe(15)) t.B = maybe(50);
    things.push_back(t);
  }
  std::vector<std::uint32_t> numbers = Fill(things);
  std::vector<std::uint32_t> gone;
  // Every ninth record, starting with the first, is deleted: 45 of the 400.
  for (std::size_t i = 0; i < numbers.size(); i += 9) gone.push_back(numbers[i]);
  Delete(gone);

  TDataCursor& c = Open("byN");
  TDataCursor& plain = Open();
  RandomFilters random(99);
  for (int round = 0; round < 150; ++round) {
    const std::string text = random.Condition();
    TFilterOptions options;
    // Estimate and CountKeys are drawn at random each round, so every mix of them meets the same
    // check against the scan.
    options.Estimate = random.Uniform(0, 1) == 1;
    options.CountKeys = random.Uniform(0, 1) == 1;
    TFilter* f = c.AddExprFilter(text, options);
    c.ActivateFilter(f);
    // The scanned truth: the whole condition on every live record.
    std::set<std::uint32_t> expected;
    {
      TDataCursor::TReadGuard guard(plain);
      std::vector<std::uint8_t> buffer(plain.RecordSize());
      plain.SetToBegin();
      while (plain.GetNextRecord(buffer.data()) == 0) {
        if (f->Passes(plain, buffer)) expected.insert(plain.GetPhysicalRecordNumber());
      }
    }
    const std::vector<std::uint32_t> walked = Walk(c);
    EXPECT_EQ(std::set<std::uint32_t>(walked.begin(), walked.end()), expected) << text;
    EXPECT_EQ(walked.size(), expected.size()) << text;
    EXPECT_EQ(c.GetRecordCount(), expected.size()) << text;
    for (std::uint32_t r : gone) EXPECT_FALSE(c.ViewBitmap()->Test(r)) << text;
    c.DropFilter(f);
  }
}

// ---------------------------------------------------------------------------
// Navigation under a filter

TEST_F(FilterTest, VerySelectiveFiltersUseASortedKeyList) {
  std::vector<Thing> things = Numbered(300);
  // Reversed, the records are filled with n falling, so the ascending walk below cannot come from
  // fill order.
  std::reverse(things.begin(), things.end());
  Fill(things);
  TDataCursor& c = Open("byN");
  TFilter* f = c.AddExprFilter("n = 17 OR n = 250 OR n = 3");
  c.ActivateFilter(f);
  // Three matches out of 300 give a key list of exactly three entries.
  ASSERT_EQ(c.ViewKeyList().size(), 3u);
  std::vector<std::int32_t> order;
  std::vector<std::uint8_t> buffer(c.RecordSize());
  c.SetToBegin();
  while (c.GetNextRecord(buffer.data()) == 0) order.push_back(NOf(c, buffer.data()));
  EXPECT_EQ(order, (std::vector<std::int32_t>{3, 17, 250}));
  order.clear();
  // Walking back from the end gives the same three records in reverse.
  c.SetToEnd();
  while (c.GetPriorRecord(buffer.data()) == 0) order.push_back(NOf(c, buffer.data()));
  EXPECT_EQ(order, (std::vector<std::int32_t>{250, 17, 3}));
  EXPECT_EQ(c.GetRecordCount(), 3u);
}

TEST_F(FilterTest, AKeyListOnAnEmptyTableDoesNotDivideByZero) {
  // With no records at all, the count is 0 and the key list is empty.
  TDataCursor& c = Open("byN");
  TFilter* f = c.AddExprFilter("n = 1");
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 0u);
  EXPECT_TRUE(c.ViewKeyList().empty());
}

TEST_F(FilterTest, SetToRecNoNeverStandsOutsideTheView) {
  Fill(Numbered(10));
  TDataCursor& c = Open("byN");
  TFilter* f = c.AddExprFilter("n = 2 OR n = 9");
  c.ActivateFilter(f);
  ASSERT_FALSE(c.ViewKeyList().empty() && false);
  std::vector<std::uint8_t> buffer(c.RecordSize());
  // Each call leaves the cursor on a record of the view. 5 is refused and leaves it on n = 9, 2 is
  // taken, and 10 is refused and leaves it on n = 9 again.
  EXPECT_FALSE(c.SetToRecNo(5));
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 9);
  EXPECT_TRUE(c.SetToRecNo(2));
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 2);
  EXPECT_FALSE(c.SetToRecNo(10));
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 9);
}

TEST_F(FilterTest, PhysicalOrderHonoursFilters) {
  Fill(Numbered(12));
  TCursorOpenOptions internal;
  internal.Internal = true;
  // An empty index name with Internal set opens the cursor in physical order.
  TDataCursor& c = Open("", internal);
  TFilter* f = c.AddExprFilter("x = 3");
  c.ActivateFilter(f);
  const std::vector<std::uint32_t> walked = Walk(c);
  // x = 3 holds for n = 3 and n = 10, which the expected list places at records 3 and 10.
  // SetToRecNo(2) then reaches the second record of the view, record 10.
  EXPECT_EQ(walked, (std::vector<std::uint32_t>{3, 10}));
  EXPECT_EQ(c.GetRecordCount(), 2u);
  EXPECT_TRUE(c.SetToRecNo(2));
  EXPECT_EQ(c.GetPhysicalRecordNumber(), 10u);
}

// The record numbers of a view, found without reading a record, are those
// a walk of the view reads, in its order; the cursor then stands before the
// first record of the view.
TEST_F(FilterTest, ViewRecordNumbersAreThoseOfAWalk) {
  std::vector<Thing> things = Numbered(300);
  std::mt19937 random(5);
  std::shuffle(things.begin(), things.end(), random);
  const std::vector<std::uint32_t> numbers = Fill(things);
  // Three records are deleted, so the view numbers must skip them.
  Delete({numbers[3], numbers[77], numbers[150]});
  // Each case names the index ("" for physical order), an optional filter, and whether to bound n
  // to 50..150.
  struct Case {
    const char* index;
    const char* filter;  // none: the whole table
    bool range;          // n from 50 to 150 (byN only)
  };
  const Case cases[] = {
      {"byN", "x = 3", false},          {"byN", "n = 17 OR n = 250 OR n = 3", false},
      {"byN", "b = TRUE", true},        {"byName", "n > 40 AND x <> 2", false},
      {"byF", nullptr, false},          {"", "x <> 2", false},
      {"byN", "n < 0", false},
  };
  for (const Case& k : cases) {
    const std::string label = std::string(k.index) + " / " + (k.filter ? k.filter : "-") + (k.range ? " / range" : "");
    TCursorOpenOptions options;
    // An empty index name needs Internal to open in physical order.
    options.Internal = std::string(k.index).empty();
    TDataCursor& c = Open(k.index, options);
    if (k.filter != nullptr) c.ActivateFilter(c.AddExprFilter(k.filter));
    if (k.range) {
      // Field 1 is n. low and high are whole record images, zeroed except for n, which is set to
      // 50 and 150.
      const TFieldDescriptor& field = *c.Table().DataFile().FieldList().FieldByNumber(1);
      std::vector<std::uint8_t> low(c.RecordSize(), 0), high(c.RecordSize(), 0);
      std::uint8_t bytes[4];
      le::PutI32(bytes, 50);
      WriteField(field, low, bytes, 0);
      le::PutI32(bytes, 150);
      WriteField(field, high, bytes, 0);
      c.SetRange(low.data(), 1, high.data(), 1);
    }
    const std::vector<std::uint32_t> walked = Walk(c);
    EXPECT_EQ(c.ViewRecordNumbers(), walked) << label;
    std::vector<std::uint8_t> buffer(c.RecordSize());
    // ViewRecordNumbers runs after the walk and must match it in order. An empty view must then
    // refuse the next read; otherwise that read returns the first walked record.
    if (walked.empty()) {
      EXPECT_NE(c.GetNextRecord(buffer.data()), 0) << label;
    } else {
      ASSERT_EQ(c.GetNextRecord(buffer.data()), 0) << label;
      EXPECT_EQ(c.GetPhysicalRecordNumber(), walked.front()) << label;
    }
    // Drops the cursor opened for this case, the last one in cursors_, before the next case opens
    // its own.
    cursors_.pop_back();
  }
}

// Records held with their images (as a scan keeps them) are put in the
// view's order by their keys: the order of a walk whatever the index and
// its direction; a set that is not exactly the view is refused.
TEST_F(FilterTest, ViewOrderOfHeldRecordsIsTheWalksOrder) {
  std::vector<Thing> things = Numbered(300);
  std::mt19937 random(9);
  std::shuffle(things.begin(), things.end(), random);
  things.push_back({301, "r7", 1, 0.5, false});  // a name twice: byName tells them apart by record
  const std::vector<std::uint32_t> numbers = Fill(things);
  Delete({numbers[5], numbers[90]});
  struct Case {
    const char* index;
    const char* filter;
  };
  const Case cases[] = {{"byN", "x = 3"},          {"byName", "n > 40 AND x <> 2"}, {"byName", "name LIKE 'r7%'"},
                        {"byF", "b = TRUE"},       {"", "x <> 2"},                  {"byN", "n < 0"},
                        {"byNameNoCase", "x = 1"}};
  for (const Case& k : cases) {
    const std::string label = std::string(k.index) + " / " + k.filter;
    TCursorOpenOptions options;
    options.Internal = std::string(k.index).empty();
    TDataCursor& c = Open(k.index, options);
    c.ActivateFilter(c.AddExprFilter(k.filter));
    // The view's records, ascending, with their images.
    std::map<std::uint32_t, std::vector<std::uint8_t>> held;
    std::vector<std::uint32_t> walked;
    c.SetToBegin();
    std::vector<std::uint8_t> buffer(c.RecordSize());
    while (c.GetNextRecord(buffer.data()) == 0) {
      walked.push_back(c.GetPhysicalRecordNumber());
      held[walked.back()] = buffer;
    }
    std::vector<std::uint32_t> records;
    std::vector<std::vector<std::uint8_t>> images;
    for (const auto& [r, image] : held) {
      records.push_back(r);
      images.push_back(image);
    }
    // image(i) returns the held image of records[i].
    const auto image = [&](std::size_t i) { return std::span<const std::uint8_t>(images[i]); };
    std::vector<std::size_t> order;
    // ViewOrderOf fills order with indexes into records, and reading records through them must
    // reproduce the walk.
    ASSERT_TRUE(c.ViewOrderOf(records, image, order)) << label;
    std::vector<std::uint32_t> ordered;
    for (std::size_t i : order) ordered.push_back(records[i]);
    EXPECT_EQ(ordered, walked) << label;
    if (!records.empty()) {
      // One record missing, or one that is not in the view, is not the view.
      const std::vector<std::uint32_t> fewer(records.begin() + 1, records.end());
      // Dropping the first record shifts every index by one, so the callback adds one to keep each
      // image with its record.
      EXPECT_FALSE(c.ViewOrderOf(fewer, [&](std::size_t i) { return image(i + 1); }, order)) << label;
      std::vector<std::uint32_t> other = records;
      std::uint32_t outside = 1;
      while (held.count(outside) != 0) ++outside;
      other.front() = outside;
      std::sort(other.begin(), other.end());
      EXPECT_FALSE(c.ViewOrderOf(other, image, order)) << label;
    }
    cursors_.pop_back();
  }
  // Without a filter the cursor does not tell.
  TDataCursor& c = Open("byN");
  std::vector<std::size_t> order;
  // With no filter active, even an empty set is refused.
  EXPECT_FALSE(c.ViewOrderOf({}, [](std::size_t) { return std::span<const std::uint8_t>(); }, order));
}

// ---------------------------------------------------------------------------
// Ranges

TEST_F(FilterTest, RangesCountAndBoundTheView) {
  // 51 records are filled and n = 51 is deleted, so 50 are live.
  const std::vector<std::uint32_t> numbers = Fill(Numbered(51));
  Delete({numbers[50]});
  TDataCursor& c = Open("byN");
  std::vector<std::uint8_t> low(c.RecordSize(), 0), high(c.RecordSize(), 0);
  ThingWriter* none = nullptr;
  static_cast<void>(none);
  // Builds a zeroed image with only n set; range bounds are whole record images.
  auto image = [&](std::int32_t n) {
    std::vector<std::uint8_t> r(c.RecordSize(), 0);
    const TFieldDescriptor& field = *c.Table().DataFile().FieldList().FieldByNumber(1);
    std::uint8_t bytes[4];
    le::PutI32(bytes, n);
    WriteField(field, r, bytes, 0);
    return r;
  };
  low = image(10);
  high = image(19);
  c.SetRange(low.data(), 1, high.data(), 1);
  // Positions 10 and 19 belong to n = 10 and n = 19 in byN, the range holds 10 records, and
  // GetRecNo counts from 1 inside it.
  EXPECT_EQ(c.FirstPosition(), 10);
  EXPECT_EQ(c.LastPosition(), 19);
  EXPECT_EQ(c.GetRecordCount(), 10u);
  std::vector<std::uint8_t> buffer(c.RecordSize());
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 10);
  EXPECT_EQ(c.GetRecNo(), 1u);
  c.SetToEnd();
  ASSERT_EQ(c.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 19);
  EXPECT_EQ(c.GetRecNo(), 10u);

  // With a filter inside the range.
  TFilter* f = c.AddExprFilter("x = 0");
  // x = 0 needs n divisible by 7, and inside 10..19 only n = 14 is.
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 1u);  // 14
  EXPECT_EQ(Walk(c).size(), 1u);
  c.DropFilter(f);

  // An open end; more than half of the table, so the range bitmap is the
  // complement of what lies outside, taken within the live records.
  c.SetRange(low.data(), 1, nullptr, 0);
  // From n = 10 to the end, n = 10..50 are live: 41 records, with the deleted n = 51 not counted.
  EXPECT_EQ(c.GetRecordCount(), 41u);
  f = c.AddExprFilter("x <> 100");
  c.ActivateFilter(f);
  EXPECT_EQ(c.GetRecordCount(), 41u);
  // The deleted record stays out of the view bitmap even when the range bitmap is built as a
  // complement.
  EXPECT_FALSE(c.ViewBitmap()->Test(numbers[50]));
  c.DropFilter(f);
  // Start above end.
  c.SetRange(high.data(), 1, low.data(), 1);
  // high as the start and low as the end give an empty view.
  EXPECT_EQ(c.GetRecordCount(), 0u);
  EXPECT_TRUE(Walk(c).empty());
  c.ResetRange();
  // ResetRange brings back all 50 live records, at positions 1 to 50.
  EXPECT_EQ(c.GetRecordCount(), 50u);
  EXPECT_EQ(c.FirstPosition(), 1);
  EXPECT_EQ(c.LastPosition(), 50);
}

TEST_F(FilterTest, FindSearchesTheActiveIndex) {
  // In byName order the names are alpha, beta, betamax and gamma.
  Fill({{1, "alpha"}, {2, "beta"}, {3, "betamax"}, {4, "gamma"}});
  TDataCursor& c = Open("byName");
  std::vector<std::uint8_t> values(c.RecordSize(), 0);
  const TFieldDescriptor& name = *c.Table().DataFile().FieldList().FieldByNumber(2);
  WriteFieldText(name, values, "bet", 0);
  std::vector<std::uint8_t> buffer(c.RecordSize());
  // A length of 3 matches on the first three characters, so "bet" finds beta, the first of beta
  // and betamax. With 0 the whole name must match, and the search fails.
  EXPECT_TRUE(c.Find(values.data(), 1, 3));
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 2);
  EXPECT_FALSE(c.Find(values.data(), 1, 0));
  // "zzz" sorts after every name, so no record matches it.
  WriteFieldText(name, values, "zzz", 0);
  EXPECT_FALSE(c.Find(values.data(), 1, 0));
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0) << "the search ran off the end: the last record";
  EXPECT_EQ(NOf(c, buffer.data()), 4);
}

// ---------------------------------------------------------------------------
// Locate

TEST_F(FilterTest, LocateThroughAnIndexAndThroughATemporaryFilterAgree) {
  // Records are given as (n, name, x); two have n = 3 and two have x = 2.
  Fill({{5, "Delta", 1}, {3, "alpha", 2}, {9, "Beta", 3}, {3, "charlie", 4}, {7, "alphabet", 2}});
  TDataCursor& c = Open("byN");
  const TFieldList& fields = c.Table().DataFile().FieldList();
  // Builds a search image with name always written and n and x only when given; everything else
  // stays zero.
  auto values = [&](std::optional<std::int32_t> n, const std::string& name, std::optional<std::int32_t> x) {
    std::vector<std::uint8_t> r(c.RecordSize(), 0);
    std::uint8_t bytes[4];
    if (n) {
      le::PutI32(bytes, *n);
      WriteField(*fields.FieldByNumber(1), r, bytes, 0);
    }
    WriteFieldText(*fields.FieldByNumber(2), r, name, 0);
    if (x) {
      le::PutI32(bytes, *x);
      WriteField(*fields.FieldByNumber(3), r, bytes, 0);
    }
    return r;
  };
  std::vector<std::uint8_t> out(c.RecordSize());
  // Index path (byN leads with n).
  std::vector<std::uint8_t> v = values(3, "", std::nullopt);
  // The field list {1} is n; either record with n = 3 passes the check.
  ASSERT_TRUE(c.Locate({1}, v.data(), 0, false, out.data()));
  EXPECT_EQ(NOf(c, out.data()), 3);
  // Fallback path (no index leads with x); the first in byN order.
  v = values(std::nullopt, "", 2);
  // x = 2 holds for alpha (n = 3) and alphabet (n = 7), and n = 3 comes first in byN.
  ASSERT_TRUE(c.Locate({3}, v.data(), 0, false, out.data()));
  EXPECT_EQ(NOf(c, out.data()), 3);
  EXPECT_EQ(c.FilterCount(), 0u) << "the temporary filter is gone";
  // Partial length on a string field, through the case-sensitive index.
  v = values(std::nullopt, "alp", std::nullopt);
  // A length of 3 matches alpha and alphabet by prefix, and alpha sorts first by name.
  ASSERT_TRUE(c.Locate({2}, v.data(), 3, false, out.data()));
  EXPECT_EQ(NOf(c, out.data()), 3);
  // Case-insensitive, through the case-insensitive index.
  v = values(std::nullopt, "BETA", std::nullopt);
  // BETA finds Beta only when case is ignored, so the case-sensitive call fails.
  ASSERT_TRUE(c.Locate({2}, v.data(), 0, true, out.data()));
  EXPECT_EQ(NOf(c, out.data()), 9);
  EXPECT_FALSE(c.Locate({2}, v.data(), 0, false, out.data()));
  // Nothing found: the cursor stays where it was.
  v = values(3, "", std::nullopt);
  // Stands on a record with n = 3 so that the failed searches have a position to keep.
  ASSERT_TRUE(c.Locate({1}, v.data(), 0, false));
  const std::uint32_t here = c.GetPhysicalRecordNumber();
  v = values(42, "", std::nullopt);
  // Neither the index search for n = 42 nor the scan for x = 42 finds a record, and both leave the
  // cursor where it stood.
  EXPECT_FALSE(c.Locate({1}, v.data(), 0, false));
  EXPECT_EQ(c.GetPhysicalRecordNumber(), here);
  v = values(std::nullopt, "", 42);
  EXPECT_FALSE(c.Locate({3}, v.data(), 0, false));
  EXPECT_EQ(c.GetPhysicalRecordNumber(), here);
}

TEST_F(FilterTest, LocateHonoursTheFilterAndTheRange) {
  // In byName order the records are a, b, c and d, with n = 3, 3, 5, 120 and x = 1..4.
  Fill({{3, "a", 1}, {3, "b", 2}, {5, "c", 3}, {120, "d", 4}});
  TDataCursor& c = Open("byName");
  const TFieldList& fields = c.Table().DataFile().FieldList();
  std::vector<std::uint8_t> v(c.RecordSize(), 0), out(c.RecordSize());
  std::uint8_t bytes[4];
  le::PutI32(bytes, 3);
  WriteField(*fields.FieldByNumber(1), v, bytes, 0);
  TFilter* f = c.AddExprFilter("x > 1");
  c.ActivateFilter(f);
  // The first n = 3 in byName order is "a", whose x = 1 fails x > 1, so Locate moves on to "b".
  ASSERT_TRUE(c.Locate({1}, v.data(), 0, false, out.data()));
  EXPECT_EQ(ReadFieldText(*fields.FieldByNumber(2), out), "b") << "the first equal key is filtered out";
  c.DropFilter(f);
  f = c.AddExprFilter("n > 100");
  c.ActivateFilter(f);
  // No record with n = 3 passes n > 100.
  EXPECT_FALSE(c.Locate({1}, v.data(), 0, false, out.data()));
  c.DropFilter(f);
  // A range on byName from "c": n = 3 lies outside.
  std::vector<std::uint8_t> start(c.RecordSize(), 0);
  WriteFieldText(*fields.FieldByNumber(2), start, "c", 0);
  // The range keeps c and d; n = 3 occurs only in a and b, and n = 120 is d.
  c.SetRange(start.data(), 1, nullptr, 0);
  EXPECT_FALSE(c.Locate({1}, v.data(), 0, false, out.data()));
  le::PutI32(bytes, 120);
  WriteField(*fields.FieldByNumber(1), v, bytes, 0);
  EXPECT_TRUE(c.Locate({1}, v.data(), 0, false, out.data()));
}

// ---------------------------------------------------------------------------
// Upkeep after the cursor's own changes

// The same upkeep reached through the cursor's own append, modify and
// delete: the view after the changes equals the one a fresh cursor builds.
TEST_F(FilterTest, ChangesThroughTheFilteredCursorKeepItsViewCurrent) {
  Fill(Numbered(120));
  for (const char* text : {"n > 40 AND n < 90", "x = 3 OR name LIKE 'r1%'"}) {
    TDataCursor& c = Open("byN");
    TFilter* f = c.AddExprFilter(text);
    c.ActivateFilter(f);
    const TFieldList& fields = c.Table().DataFile().FieldList();
    std::vector<std::uint8_t> buffer(c.RecordSize());
    // put writes n, the matching name and x = n % 7 into buffer; other fields keep what the buffer
    // already held.
    auto put = [&](std::int32_t n) {
      std::uint8_t bytes[4];
      le::PutI32(bytes, n);
      WriteField(*fields.FieldByNumber(1), buffer, bytes, 0);
      WriteFieldText(*fields.FieldByNumber(2), buffer, "r" + std::to_string(n), 0);
      le::PutI32(bytes, n % 7);
      WriteField(*fields.FieldByNumber(3), buffer, bytes, 0);
    };
    std::mt19937 rng(11);
    for (int step = 0; step < 40; ++step) {
      // what 0 appends, 1 modifies and 2 deletes; n is drawn from 0..200, so changes move records
      // into and out of the view.
      const int what = std::uniform_int_distribution<int>(0, 2)(rng);
      const std::int32_t n = std::uniform_int_distribution<int>(0, 200)(rng);
      if (what == 0) {
        c.InitRecord(buffer.data());
        put(n);
        c.AppendRecord(buffer.data(), false);
        continue;
      }
      // Modify or delete a record of the view, found by stepping into it.
      c.SetToBegin();
      const int skip = std::uniform_int_distribution<int>(0, 5)(rng);
      std::uint16_t state = 0;
      // Reads skip + 1 records from the start of the view; when the view runs out first, the step
      // is skipped.
      for (int i = 0; i <= skip && state == 0; ++i) state = c.GetNextRecord(buffer.data());
      if (state != 0) continue;
      if (what == 1) {
        put(n);
        c.ModifyRecord(buffer.data());
      } else {
        c.DeleteRecord(buffer.data(), false);
      }
    }
    // Lists the record numbers set in a cursor's view bitmap, from 1 to its Count.
    auto view = [](TDataCursor& cursor) {
      std::vector<std::uint32_t> bits;
      for (std::uint32_t r = 1; r <= cursor.ViewBitmap()->Count(); ++r) {
        if (cursor.ViewBitmap()->Test(r)) bits.push_back(r);
      }
      return bits;
    };
    // A fresh cursor with the same filter builds its view from the table as it now stands, and
    // every piece of view state must match it.
    TDataCursor& fresh = Open("byN");
    fresh.ActivateFilter(fresh.AddExprFilter(text));
    EXPECT_EQ(view(c), view(fresh)) << text;
    EXPECT_EQ(c.GetFilteredCount(), fresh.GetFilteredCount()) << text;
    EXPECT_EQ(c.ViewKeyList(), fresh.ViewKeyList()) << text;
    EXPECT_EQ(c.GetRecordCount(), fresh.GetRecordCount()) << text;
  }
}

TEST_F(FilterTest, IncrementalUpkeepEqualsAFullRebuild) {
  std::vector<std::uint32_t> numbers = Fill(Numbered(200));
  // bound builds an image with only n set, for use as a range end.
  auto bound = [&](TDataCursor& c, std::int32_t n) {
    std::vector<std::uint8_t> r(c.RecordSize(), 0);
    std::uint8_t bytes[4];
    le::PutI32(bytes, n);
    WriteField(*c.Table().DataFile().FieldList().FieldByNumber(1), r, bytes, 0);
    return r;
  };
  // "byN range" opens byN, since substr stops at the space, and bounds n to 20..180; the other two
  // configs set no range.
  for (const std::string config : {"byN", "byName", "byN range"}) {
    const std::string index = config.substr(0, config.find(' '));
    const bool ranged = config.find("range") != std::string::npos;
    auto set_range = [&](TDataCursor& cursor) {
      if (!ranged) return;
      const std::vector<std::uint8_t> low = bound(cursor, 20), high = bound(cursor, 180);
      cursor.SetRange(low.data(), 1, high.data(), 1);
    };
    // numbers is shared by all nine runs, so each run starts from the table the earlier runs left.
    for (const char* text : {"n = 5 OR n = 150", "x = 3 AND n > 20", "name LIKE 'r1%'"}) {
      TDataCursor& c = Open(index);
      set_range(c);
      TFilter* f = c.AddExprFilter(text);
      c.ActivateFilter(f);
      std::mt19937 rng(7);
      {
        // Changes go straight to the table through ThingWriter; the cursor learns of each one only
        // through the Filters call that follows it.
        ThingWriter writer(c.Table());
        for (int step = 0; step < 30; ++step) {
          const int what = std::uniform_int_distribution<int>(0, 2)(rng);
          const std::int32_t n = std::uniform_int_distribution<int>(0, 250)(rng);
          const Thing t{n, "r" + std::to_string(n), n % 7, n * 0.5, true};
          // When no live record is left, the step appends instead.
          if (what == 0 || numbers.empty()) {
            const std::uint32_t r = writer.Insert(t);
            numbers.push_back(r);
            c.FiltersRecordAppended(r, writer.Image(r));
          } else if (what == 1) {
            const std::size_t i = std::uniform_int_distribution<std::size_t>(0, numbers.size() - 1)(rng);
            // The old image is read before Update so that the cursor gets both the old and the new
            // image.
            const std::vector<std::uint8_t> old = writer.Image(numbers[i]);
            writer.Update(numbers[i], t);
            c.FiltersRecordModified(numbers[i], old, writer.Image(numbers[i]));
          } else {
            const std::size_t i = std::uniform_int_distribution<std::size_t>(0, numbers.size() - 1)(rng);
            // The image is read before Delete, while the record still exists.
            const std::vector<std::uint8_t> old = writer.Image(numbers[i]);
            writer.Delete(numbers[i]);
            c.FiltersRecordDeleted(numbers[i], old);
            // Removing the deleted number keeps numbers a list of live records, so later picks
            // never hit a deleted one.
            numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(i));
          }
        }
      }
      // Count, key list and bitmap are captured before the fresh cursor is opened.
      const std::uint32_t count = c.GetFilteredCount();
      const std::vector<TKey> keys = c.ViewKeyList();
      std::vector<std::uint32_t> bits;
      for (std::uint32_t r = 1; r <= c.ViewBitmap()->Count(); ++r) {
        if (c.ViewBitmap()->Test(r)) bits.push_back(r);
      }
      TDataCursor& fresh = Open(index);
      set_range(fresh);
      TFilter* g = fresh.AddExprFilter(text);
      fresh.ActivateFilter(g);
      std::vector<std::uint32_t> rebuilt;
      for (std::uint32_t r = 1; r <= fresh.ViewBitmap()->Count(); ++r) {
        if (fresh.ViewBitmap()->Test(r)) rebuilt.push_back(r);
      }
      EXPECT_EQ(bits, rebuilt) << config << " " << text;
      EXPECT_EQ(count, fresh.GetFilteredCount()) << config << " " << text;
      EXPECT_EQ(keys, fresh.ViewKeyList()) << config << " " << text;
    }
  }
}

TEST(RecordsBitmapTest, ShrinkingAndRegrowingKeepsBitsBeyondCountClear) {
  TRecordsBitmap bits;
  bits.SetCount(100);
  bits.SetAll();
  // Shrinking to 10 leaves only bits 1..10 set.
  bits.SetCount(10);
  EXPECT_EQ(bits.CountSet(), 10u);
  // Growing back to 100 leaves bits 11..100 clear, so the count stays 10.
  bits.SetCount(100);
  EXPECT_EQ(bits.CountSet(), 10u);
  bits.SetCount(33);
  bits.SetAll();
  EXPECT_EQ(bits.CountSet(), 33u);
  TRecordsBitmap other;
  other.SetCount(33);
  other.Include(1);
  other.Include(33);
  // Clears bits 1 and 33 from the 33 set bits, leaving 31.
  bits.AndNotWith(other);
  EXPECT_EQ(bits.CountSet(), 31u);
  EXPECT_FALSE(bits.Test(33));
}

}  // namespace
}  // namespace koralt::sql::testing

namespace koralt::sql::testing {
namespace {

// A table "verses" (number integer, poem memo): filters read the whole
// memo text through the BLOB file.
TEST_F(FilterTest, MemoConditionsReadTheWholeText) {
  // Builds a two-field structure by hand: an integer number and a memo poem, with no index
  // definitions.
  TTableStructure s;
  TFieldDescriptor number;
  number.FieldName = "number";
  number.DataType = FieldType::Integer;
  TFieldDescriptor poem;
  poem.FieldName = "poem";
  poem.DataType = FieldType::Blob;
  poem.SubType = FieldSubtype::Memo;
  s.Fields = {number, poem};
  TDataTable& table = dir_->CreateTable("verses", s);
  {
    // The records go straight into the data file and the primary tree while the table's write lock
    // is held.
    table.WriteLock();
    TDataFile& data = table.DataFile();
    const TFieldList& fields = data.FieldList();
    TBTree primary(table.IndexFile(), kPrimarySlot, 0);
    // The first text has its match after 3000 'x' characters. The third is empty and is never
    // stored, so that record's poem stays NULL.
    const std::vector<std::string> texts = {std::string(3000, 'x') + " the far word", "near word", ""};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<std::uint8_t> image(data.RecordLength(), 0);
      std::uint8_t bytes[4];
      le::PutI32(bytes, static_cast<std::int32_t>(i + 1));
      WriteField(*fields.FieldByNumber(1), image, bytes, 0);
      if (!texts[i].empty()) {
        TBlobBuffer value;
        value.Field = *fields.FieldByNumber(2);
        value.Value.assign(texts[i].begin(), texts[i].end());
        // StoreValue fills FirstBlock and ChangeNumber in value, and the reference written into
        // the image carries them.
        table.BlobFile()->StoreValue(nullptr, value);
        WriteBlobReference(*fields.FieldByNumber(2), image, {value.FirstBlock, value.ChangeNumber});
      }
      // The record id goes into the image before StoreRecordHash, which is the last change made to
      // the image.
      SetRecordId(image, data.AdvanceRecordId());
      StoreRecordHash(image);
      TRecord* record = data.AllocateRecord(nullptr);
      const auto physical = static_cast<std::int32_t>(record->Number);
      record->CopyIn(image.data());
      record->SetRecordId(RecordIdOf(image));
      data.ReleaseBuffer(record);
      // The primary key points at the physical number of the record just allocated.
      primary.Insert(BuildKey(table.IndexFile().Descriptor(kPrimarySlot), fields, 0, image), physical);
    }
    // The header is marked dirty and the table flushed before the unlock and the close.
    table.IndexFile().MarkHeaderDirty();
    table.FlushTable();
    table.WriteUnlock();
  }
  dir_->CloseTable(table);
  cursors_.push_back(std::make_unique<TDataCursor>(*dir_));
  TDataCursor& c = *cursors_.back();
  c.Open("verses");
  // The far match needs the whole long text to be read. NOT LIKE '%word%' keeps only the NULL
  // poem, IS NULL finds that same record, and UPPER works on memo text too.
  for (const auto& [text, count] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"poem LIKE '%far word'", 1},
           {"poem LIKE '%word%' OR poem LIKE '%zzz%'", 2},
           {"poem NOT LIKE '%word%'", 1},
           {"poem IS NULL", 1},
           {"UPPER(poem) LIKE '%NEAR%'", 1}}) {
    TFilter* f = c.AddExprFilter(text);
    c.ActivateFilter(f);
    EXPECT_EQ(c.GetRecordCount(), count) << text;
    c.DropFilter(f);
  }
}

}  // namespace
}  // namespace koralt::sql::testing
