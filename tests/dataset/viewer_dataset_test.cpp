/*
 * Tests the in-memory query on its own: finding parameter names, re-deriving parameters when the
 * SQL text changes, and the rules for the database name. It also covers LIKE matching with
 * literals, parameters and an escape, and the codes carried by engine failures. Tests build their
 * table through Database and usually wrap the query in Query, which counts AfterScroll events.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dataset/memory_query.h"
#include "dataset/viewer_dataset.h"
#include "storage/errors.h"

namespace koralt {
namespace {

// Rows are numbered 10, 20, ... rows * 10, and each poem reads "poem" and its number; with 30 rows
// the last is 300.
std::shared_ptr<TMemoryDatabase> Database(int rows) {
  TMemoryTable lyrics;
  lyrics.FieldNames = {"number", "poem"};
  // Stored out of order so that ORDER BY has work to do.
  for (int i = rows; i >= 1; --i) {
    lyrics.Rows.push_back({std::to_string(i * 10), "poem " + std::to_string(i * 10)});
  }
  auto db = std::make_shared<TMemoryDatabase>();
  db->AddTable("lyrics", std::move(lyrics));
  return db;
}

// The AfterScroll handler captures this, so a Query must stay where it was built. The database
// name is set so that Open does not fail for lack of one.
struct Query {
  explicit Query(int rows, const std::string& sql = "select * from lyrics order by number")
      : q(Database(rows)) {
    q.SetDatabaseName("/data/");
    q.SQL().Add(sql);
    q.AfterScroll = [this](TKORALTViewerDataset&) { ++scrolls; };
  }
  TKORALTMemoryQuery q;
  int scrolls = 0;
};

TEST(ExtractParamNames, FindsMarkersInOrderOutsideQuotes) {
  const struct {
    const char* sql;
    std::vector<std::string> names;
  } cases[] = {
      {"select * from lyrics where (poem like :ss1 or poem like :ss2) order by number", {"ss1", "ss2"}},
      {"select * from t where a = ':notparam' and b = :real", {"real"}},
      {"select * from t where a = 'it''s :x' and b = :y", {"y"}},
      {"select '::' , a::b from t where c = :c1", {"b", "c1"}},  // a colon with no name stays a colon
      {"select * from t where a = : b", {}},
      {"select * from t", {}},
  };
  // In a::b the first colon names nothing and is copied, and the second starts the name b. Colons
  // inside single quotes, doubled quotes included, never start a name.
  for (const auto& c : cases) EXPECT_EQ(ExtractParamNames(c.sql), c.names) << c.sql;
}

TEST(ViewerDataset, ChangingSqlRederivesParamsKeepingSurvivorsValues) {
  Query query(3, "select * from lyrics where poem like :ss1 or poem like :ss2");
  ASSERT_EQ(query.q.Params().Count(), 2);
  EXPECT_EQ(query.q.Params()[0].Name(), "ss1");
  EXPECT_EQ(query.q.Params()[1].Name(), "ss2");
  query.q.Params()[1].SetAsString("%kept%");
  // One change (a whole new text): the surviving name keeps its value.
  query.q.SQL().SetText("select * from lyrics\r\nwhere poem like :ss2 or poem like :other");
  // SetText splits at the CRLF, giving two lines.
  EXPECT_EQ(query.q.SQL().Count(), 2);
  ASSERT_EQ(query.q.Params().Count(), 2);
  // The surviving ss2 keeps "%kept%" and now sits at index 0, because items follow the new text's
  // order; other starts as NULL.
  EXPECT_EQ(query.q.Params()[0].AsString(), "%kept%");
  EXPECT_TRUE(query.q.Params()[1].IsNull());
  EXPECT_THROW(query.q.Params().ParamByName("ss1"), EDatabaseError);
  // Clearing is a change of its own: nothing survives an empty text.
  query.q.SQL().Clear();
  EXPECT_EQ(query.q.Params().Count(), 0);
}

TEST(ViewerDataset, DatabaseNameIsTrimmedRequiredAndFixedWhileOpen) {
  Query query(1);
  query.q.SetDatabaseName("  /srv/Data/  ");
  EXPECT_EQ(query.q.DatabaseName(), "/srv/Data/");
  query.q.Open();
  try {
    query.q.SetDatabaseName("/other/");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform this operation on an open dataset");
  }
  query.q.Close();
  // A blank name is accepted here; the missing name is only reported by Open.
  query.q.SetDatabaseName("   ");
  try {
    query.q.Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Database name is missing");
  }
}

// With 30 rows, only "poem 10" and "poem 100" to "poem 190" contain "poem 1". "%poem 20%" matches
// 20 and 200 but not 210.
TEST(MemoryQuery, LikeSearchesWithLiteralsAndParameters) {
  Query literal(30, "select * from lyrics where poem like '%poem 1%' order by number");
  literal.q.Open();
  EXPECT_EQ(literal.q.RecordCount(), 1 + 10);  // 10 and 100..190

  Query params(30, "select * from lyrics where (poem like :ss1 or poem like :ss2) order by number");
  params.q.Params()[0].SetAsString("%poem 20%");
  params.q.Params()[1].SetAsString("%poem 30%");
  params.q.Open();
  EXPECT_EQ(params.q.RecordCount(), 4);  // 20, 30, 200, 300
  EXPECT_EQ(params.q.FieldByName("number").AsString(), "20");

  Query null_param(30, "select * from lyrics where poem like :ss1");
  null_param.q.Params()[0].SetAsString("");  // an empty text is NULL: matches nothing
  null_param.q.Open();
  EXPECT_TRUE(null_param.q.IsEmpty());
}

TEST(MemoryQuery, EngineFailuresCarryTheirCodes) {
  Query missing(1, "select * from quatrains order by number");
  try {
    missing.q.Open();
    FAIL();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_OSENOENT);
    EXPECT_STREQ(e.what(), "KORALT Engine Error # 11010 Table 'quatrains' does not exist");
  }
  EXPECT_FALSE(missing.q.Active());

  Query broken(1, "select number from lyrics");
  try {
    broken.q.Open();
    FAIL();
  } catch (const EKORALTEngineError& e) {
    // This statement fails with the parse code rather than the missing-table one.
    EXPECT_EQ(e.ErrorCode(), KORALT_SQLPARSE);
  }
}

TEST(MemoryQuery, LikeUsesTheEngineMatcherWithItsEscape) {
  auto db = std::make_shared<TMemoryDatabase>();
  TMemoryTable lyrics;
  lyrics.FieldNames = {"number", "poem"};
  lyrics.Rows = {{"1", "100%"}, {"2", "1000"}, {"3", "it's"}, {"4", "a"}};
  db->AddTable("lyrics", std::move(lyrics));
  // Each call opens a fresh query over the shared database. Open leaves it on the first record, so
  // the loop needs no First.
  auto numbers = [&](const std::string& sql) {
    TKORALTMemoryQuery q(db);
    q.SetDatabaseName("/data/");
    q.SQL().Add(sql);
    q.Open();
    std::vector<std::string> out;
    for (; !q.Eof(); q.Next()) out.push_back(q.FieldByName("number").AsString());
    return out;
  };
  using V = std::vector<std::string>;
  // With ! as escape, the % after it is literal, so only "100%" matches, while an unescaped '100%'
  // also matches "1000". A doubled quote in the literal stands for one quote.
  EXPECT_EQ(numbers("select * from lyrics where poem like '100!%' escape '!' order by number"), V{"1"});
  EXPECT_EQ(numbers("select * from lyrics where poem like '100%' order by number"), (V{"1", "2"}));
  EXPECT_EQ(numbers("select * from lyrics where poem like '%it''s%' order by number"), V{"3"});
  // A pattern ending in several % matches a subject used up before them.
  EXPECT_EQ(numbers("select * from lyrics where poem like 'a%%' order by number"), V{"4"});
  TKORALTMemoryQuery bad(db);
  bad.SetDatabaseName("/data/");
  bad.SQL().Add("select * from lyrics where poem like 'a' escape 'xy'");
  // An escape of two characters makes Open throw an engine error.
  EXPECT_THROW(bad.Open(), EKORALTEngineError);
}

}  // namespace
}  // namespace koralt
