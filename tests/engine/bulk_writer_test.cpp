// A table filled through TBulkWriter: its indexes are built from the keys
// gathered while the records went in, in any order of arrival, and name
// every record just as indexes rebuilt from the files would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "cursor_fixture.h"
#include "engine/maintenance/table_maintenance.h"
#include "engine/transfer/bulk_writer.h"
#include "storage/records/record_values.h"

namespace koralt::testing {
namespace {

struct BulkCase {
  const char* Name;
  bool DirectRuns;
  int Arrival;  // 0 ascending n, 1 descending, 2 shuffled
};

class BulkWriterTest : public CursorTest, public ::testing::WithParamInterface<BulkCase> {
protected:
  // n of the records appended before the writer starts, then through it.
  std::vector<std::int32_t> Values() const {
    std::vector<std::int32_t> values;
    for (int i = 0; i < 700; ++i) values.push_back(i / 2);  // equal keys in pairs
    if (GetParam().Arrival == 1) std::reverse(values.begin(), values.end());
    if (GetParam().Arrival == 2) std::shuffle(values.begin(), values.end(), std::mt19937(77));
    return values;
  }

  static void SetRow(TDataCursor& c, std::vector<std::uint8_t>& row, std::int32_t n) {
    const TFieldList& fields = c.Table().DataFile().FieldList();
    c.InitRecord(row.data());
    std::uint8_t bytes[4];
    le::PutI32(bytes, n);
    WriteField(*fields.FieldByNumber(1), row, bytes, 0);
    char name[32];
    std::snprintf(name, sizeof name, "name %04d", 1000 - n);
    WriteFieldText(*fields.FieldByNumber(2), row, name, 0);
  }
};

TEST_P(BulkWriterTest, IndexesNameEveryRecordInKeyOrder) {
  const std::vector<std::int32_t> values = Values();
  {
    TDataCursor& c = Open({.Exclusive = true});
    std::vector<std::uint8_t> row(c.RecordSize());
    // The first records go in the ordinary way and are in the indexes already.
    for (std::size_t i = 0; i < 40; ++i) {
      SetRow(c, row, values[i]);
      c.AppendRecord(row.data(), false);
    }
    TBulkWriter writer(c, GetParam().DirectRuns);
    for (std::size_t i = 40; i < values.size(); ++i) {
      SetRow(c, row, values[i]);
      writer.Append(row);
    }
    writer.Finish();
    EXPECT_EQ(c.GetRecordCount(), values.size());
    c.Close();
  }
  EXPECT_TRUE(VerifyTable(*dir_, "items"));
  std::vector<std::int32_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  TDataCursor& c = Open();
  std::vector<std::uint8_t> buffer(c.RecordSize());
  for (const char* index : {"byN", "byName"}) {
    SCOPED_TRACE(index);
    c.SetIndexName(index);
    c.SetToBegin();
    std::vector<std::int32_t> seen;
    std::vector<std::int32_t> ids;
    while (c.GetNextRecord(buffer.data()) == 0) {
      seen.push_back(NOf(c, buffer.data()));
      ids.push_back(RecordIdOf(buffer));
      // The hashes of records gathered in memory are taken many at once
      // as they are written: each is still the digest of its own image.
      ASSERT_EQ(RecordHashOf(buffer), ComputeRecordHash(buffer)) << "record " << seen.size();
    }
    std::vector<std::int32_t> expected = sorted;
    if (std::string(index) == "byName") std::reverse(expected.begin(), expected.end());  // the names count down
    EXPECT_EQ(seen, expected);
    // Equal keys in the order of their records.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      if (seen[i] == seen[i - 1]) {
        EXPECT_LT(ids[i - 1], ids[i]) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arrivals, BulkWriterTest,
                         ::testing::Values(BulkCase{"DirectAscending", true, 0}, BulkCase{"DirectDescending", true, 1},
                                           BulkCase{"DirectShuffled", true, 2},
                                           BulkCase{"CachedShuffled", false, 2}),
                         [](const ::testing::TestParamInfo<BulkCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace koralt::testing
