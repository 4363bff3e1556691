/*
 * Tests LoadTable, which builds a table in a directory from a JSON description of fields, options,
 * records, deleted positions and indexes, and DumpTable, which reads a table back as JSON with
 * header, fields, records and indexes. The tests check that dumped values reload unchanged and
 * that bad descriptions fail with a message naming the record and field and leave no files. They
 * also cover password-protected tables, damaged headers, and index entries with their order and
 * depth. Each fixture works in its own directory under the system temporary directory, keyed by
 * process id and test name, and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "koralt/table_dump.h"
#include "koralt/table_load.h"
#include "platform/error_codes.h"

namespace koralt::tool {
namespace {

using nlohmann::json;

class KoraltToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The test name joins the process id in the path, so every test starts in an empty directory
    // of its own.
    dir_ = std::filesystem::temp_directory_path() /
           ("koralt-tool-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    engine_.Activate();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Dir() const { return dir_.string(); }
  // Counts the entries in dir_. A failed load must leave the count at zero.
  std::size_t FileCount() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  // Loads and expects failure; returns the message.
  std::string LoadFails(const json& description) {
    // When the load throws, the directory must be empty and the message is returned. When it
    // succeeds, the test is failed and an empty message returned, so the caller's search for a
    // message part fails too.
    try {
      LoadTable(engine_, Dir(), "t", description);
    } catch (const std::exception& e) {
      EXPECT_EQ(FileCount(), 0u) << "half-written table left behind";
      return e.what();
    }
    ADD_FAILURE() << "load succeeded";
    return {};
  }

  // Holds one field of each type, table options and three records, with record 2 deleted. Record 1
  // gives no id, so it gets 11 from lastAutoInc 10. Record 2 sets id 50 explicitly, and record 3
  // then gets 51.
  static json Quatrains() {
    return json::parse(R"j({
      "fields": [
        {"name": "number", "type": "INTEGER", "required": true, "min": 1},
        {"name": "poem", "type": "MEMO", "compress": 6},
        {"name": "title", "type": "VARCHAR(12)", "case": "upper"},
        {"name": "code", "type": "CHAR(5)"},
        {"name": "price", "type": "DECIMAL(10,2)"},
        {"name": "ratio", "type": "FLOAT"},
        {"name": "day", "type": "DATE"},
        {"name": "at", "type": "TIME"},
        {"name": "seen", "type": "TIMESTAMP"},
        {"name": "small", "type": "SMALLINT"},
        {"name": "w", "type": "WORD"},
        {"name": "big", "type": "LARGEINT"},
        {"name": "flag", "type": "BOOLEAN", "default": true},
        {"name": "raw", "type": "BYTES(4)"},
        {"name": "pic", "type": "GRAPHIC"},
        {"name": "guid", "type": "GUID"},
        {"name": "id", "type": "AUTOINC"}
      ],
      "options": {"description": "sample", "blobBlockSize": 64, "userMajor": 2, "lastAutoInc": 10},
      "records": [
        {"number": 1, "poem": "\u0628\u0627\u0631\u0627\u0646\n\u0622\u0633\u0645\u0627\u0646", "title": "first",
         "code": "ab  ", "price": "-12.34", "ratio": 0.25, "day": "2024-02-29", "at": "23:59:59.999",
         "seen": "0001-01-01 00:00:00.000", "small": -32768, "w": 65535, "big": -9223372036854775808,
         "raw": "00ff10ab", "pic": "89504e47", "guid": "{2F1A2B3C-0000-4000-8000-00AA00BB00CC}"},
        {"number": 2, "poem": null, "flag": false, "id": 50},
        {"number": 3, "poem": "short"}
      ],
      "deleted": [2]
    })j");
  }

  TDataEngine engine_;
  std::filesystem::path dir_;
};

TEST_F(KoraltToolTest, LoadedValuesDumpInTheFormsTheLoadReads) {
  json description = Quatrains();
  LoadTable(engine_, Dir(), "t", description);
  json dump = DumpTable(engine_, Dir(), "t");
  EXPECT_EQ(dump["header"]["description"], "sample");
  EXPECT_EQ(dump["header"]["userMajor"], 2);
  // Physical record 2, the deleted one, is the first free record, and 3 loaded less 1 deleted
  // leaves 2 in use.
  EXPECT_EQ(dump["header"]["firstFreeRecord"], 2);
  EXPECT_EQ(dump["header"]["recordsInUse"], 2);
  // The explicit 50 moved the counter on; the third record then took 51.
  EXPECT_EQ(dump["header"]["lastAutoInc"], 51);
  ASSERT_EQ(dump["records"].size(), 3u);
  // Deleted records still appear in the dump, in physical order, marked deleted.
  EXPECT_TRUE(dump["records"][1]["deleted"].get<bool>());

  const json& first = dump["records"][0]["values"];
  json expected = description["records"][0];
  expected["title"] = "FIRST";   // upper-case field
  expected["code"] = "ab  ";     // fixed-length strings keep their blanks
  expected["price"] = "-12.34";
  expected["flag"] = true;       // the default
  expected["id"] = 11;           // last auto-increment 10 + 1
  // Only the fields named in expected are compared, each under its own name, so a failure shows
  // which field differs.
  for (const auto& [name, value] : expected.items()) EXPECT_EQ(first[name], value) << name;
  EXPECT_EQ(dump["records"][2]["values"]["id"], 51);
  // RecordID is the 1-based physical position.
  EXPECT_EQ(dump["records"][2]["RecordID"], 3);

  // The dumped values of the live records load again unchanged.
  json again = description;
  // The two live records' dumped values become the records of a new table, with no deleted list
  // since both are live. The copy must dump the same values, which shows the dump's forms are
  // valid load input.
  again["records"] = json::array({first, dump["records"][2]["values"]});
  again.erase("deleted");
  LoadTable(engine_, Dir(), "copy", again);
  json copy = DumpTable(engine_, Dir(), "copy");
  EXPECT_EQ(copy["records"][0]["values"], first);
  EXPECT_EQ(copy["records"][1]["values"], dump["records"][2]["values"]);
}

TEST_F(KoraltToolTest, BadDescriptionsNameTheRecordAndFieldAndLeaveNothing) {
  // Each description must fail with a message containing message_part. Record numbers are 1-based
  // in description order, so the second record is "record 2".
  struct Case {
    const char* what;
    json description;
    const char* message_part;
  } cases[] = {
      {"unknown type", json::parse(R"j({"fields":[{"name":"a","type":"TEXTY"}]})j"), "field 'a': unknown type 'TEXTY'"},
      {"unknown field", json::parse(R"j({"fields":[{"name":"a","type":"INTEGER"}],"records":[{"b":1}]})j"),
       "record 1: unknown field 'b'"},
      {"too long", json::parse(R"j({"fields":[{"name":"a","type":"VARCHAR(3)"}],"records":[{"a":"ok"},{"a":"four"}]})j"),
       "record 2, field 'a': the text is longer than 3 characters"},
      {"integer range", json::parse(R"j({"fields":[{"name":"a","type":"SMALLINT"}],"records":[{"a":40000}]})j"),
       "record 1, field 'a'"},
      {"bad date", json::parse(R"j({"fields":[{"name":"a","type":"DATE"}],"records":[{"a":"2023-02-29"}]})j"),
       "record 1, field 'a': expected a date"},
      {"too many decimals", json::parse(R"j({"fields":[{"name":"a","type":"DECIMAL(8,1)"}],"records":[{"a":"1.25"}]})j"),
       "record 1, field 'a': the number has more than 1 decimal places"},
      {"not cp1256", json::parse(R"j({"fields":[{"name":"a","type":"MEMO"}],"records":[{"a":"\u4e2d"}]})j"),
       "record 1, field 'a'"},
      {"required", json::parse(R"j({"fields":[{"name":"a","type":"INTEGER","required":true}],"records":[{}]})j"),
       "record 1: A value must be provided for the field 'a' in the table 't'"},
      {"below minimum", json::parse(R"j({"fields":[{"name":"a","type":"INTEGER","min":5}],"records":[{"a":4}]})j"),
       "record 1: The value for the field 'a' in the table 't' is below the minimum allowable value"},
      {"bad deleted", json::parse(R"j({"fields":[{"name":"a","type":"INTEGER"}],"records":[{"a":1}],"deleted":[2]})j"),
       "deleted: 2 is not a physical record"},
      {"reserved name", json::parse(R"j({"fields":[{"name":"RECORDID","type":"INTEGER"}]})j"),
       "Invalid or duplicate field name 'RECORDID'"},
      {"block size", json::parse(R"j({"fields":[{"name":"a","type":"MEMO"}],"options":{"blobBlockSize":60}})j"),
       "'blobBlockSize' must be an integer from 64"},
  };
  // LoadFails also checks that each failed case left the directory empty, so every case can reuse
  // the name t.
  for (const auto& c : cases) {
    std::string message = LoadFails(c.description);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
  }
}

TEST_F(KoraltToolTest, TableWithAPasswordRoundTripsThroughLoadAndDump) {
  json plain = Quatrains();
  json secret = Quatrains();
  // The blanks around the password are trimmed at creation, so the dump below uses "tea house".
  secret["options"]["password"] = "  tea house  ";
  LoadTable(engine_, Dir(), "plain", plain);
  LoadTable(engine_, Dir(), "secret", secret);
  json open = DumpTable(engine_, Dir(), "plain");
  json dump = DumpTable(engine_, Dir(), "secret", "tea house");  // blanks trimmed at creation
  EXPECT_TRUE(dump["header"]["encrypted"].get<bool>());
  // Only the password check differs from the plain table; fields, records and indexes dump the
  // same either way.
  EXPECT_NE(dump["header"]["passwordCheck"], open["header"]["passwordCheck"]);
  EXPECT_EQ(dump["fields"], open["fields"]);
  EXPECT_EQ(dump["records"], open["records"]);
  EXPECT_EQ(dump["indexes"], open["indexes"]);
  // What was dumped loads again under a password of its own.
  json again = secret;
  // The dump lists three records, so indexes 0 and 2 are the live ones.
  again["records"] = json::array({dump["records"][0]["values"], dump["records"][2]["values"]});
  again.erase("deleted");
  again["options"]["password"] = "\u0645\u06cc";  // Persian, stored as Windows-1256
  LoadTable(engine_, Dir(), "again", again);
  // The dump is given the password in the stored code-page form rather than as the UTF-8 the
  // description used.
  json back = DumpTable(engine_, Dir(), "again", std::string("\xE3\xED"));
  // The reloaded table holds only two records, so the second live record is at index 1.
  EXPECT_EQ(back["records"][1]["values"], dump["records"][2]["values"]);
}

TEST_F(KoraltToolTest, TableWithAPasswordIsNotReadWithoutIt) {
  json secret = Quatrains();
  secret["options"]["password"] = "tea house";
  LoadTable(engine_, Dir(), "secret", secret);
  for (const std::optional<std::string>& password :
       {std::optional<std::string>(), std::optional<std::string>("tea  house"), std::optional<std::string>("")}) {
    try {
      DumpTable(engine_, Dir(), "secret", password);
      ADD_FAILURE() << "dumped with " << password.value_or("no password");
    } catch (const EKORALTEngineError& e) {
      EXPECT_STREQ(e.what(),
                   "KORALT Engine Error # 10498 Insufficient rights to the table 'secret', a password is required");
    }
  }
  // A password given for a table without one changes nothing.
  LoadTable(engine_, Dir(), "plain", Quatrains());
  // A password given for a table without one is ignored, and all three records dump.
  EXPECT_EQ(DumpTable(engine_, Dir(), "plain", "whatever")["records"].size(), 3u);
}

TEST_F(KoraltToolTest, PasswordOfANewTableIsOneTo128Characters) {
  // Empty, blank-only and 129-character passwords are all refused by the engine with error 10015.
  // Blanks alone are nothing once trimmed.
  for (const json& password : {json(""), json("   "), json(std::string(129, 'p'))}) {
    json description = Quatrains();
    description["options"]["password"] = password;
    EXPECT_EQ(LoadFails(description), "KORALT Engine Error # 10015 Password provided for the table 't' is invalid");
  }
  json description = Quatrains();
  description["options"]["password"] = 42;
  // A non-string password is caught by the description check, whose message starts with
  // "options:", before the engine sees it.
  EXPECT_EQ(LoadFails(description), "options: 'password' must be a string");
  description["options"]["password"] = std::string(128, 'p');
  LoadTable(engine_, Dir(), "t", description);
  // 128 characters is the longest password accepted, and the same string opens the table.
  EXPECT_EQ(DumpTable(engine_, Dir(), "t", std::string(128, 'p'))["records"].size(), 3u);
}

TEST_F(KoraltToolTest, ExistingTableIsNotOverwritten) {
  json description = json::parse(R"j({"fields":[{"name":"a","type":"INTEGER"}],"records":[{"a":7}]})j");
  LoadTable(engine_, Dir(), "t", description);
  try {
    LoadTable(engine_, Dir(), "t", description);
    FAIL();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_TABLEEXISTS);
  }
  EXPECT_EQ(DumpTable(engine_, Dir(), "t")["records"][0]["values"]["a"], 7);
}

TEST_F(KoraltToolTest, LoadMakesAMissingDirectoryAndNamesOneItCannotMake) {
  json description = json::parse(R"j({"fields":[{"name":"a","type":"INTEGER"}],"records":[{"a":7}]})j");
  const std::string deeper = (dir_ / "new" / "place").string();
  // The missing directories "new" and "place" are created before the table is written.
  LoadTable(engine_, deeper, "t", description);
  EXPECT_EQ(DumpTable(engine_, deeper, "t")["records"][0]["values"]["a"], 7);

  { std::ofstream blocker(dir_ / "file"); }
  const std::string blocked = (dir_ / "file" / "below").string();
  try {
    LoadTable(engine_, blocked, "t", description);
    FAIL() << "loaded below a file";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("directory '" + blocked + "'"), std::string::npos) << e.what();
  }
}

TEST_F(KoraltToolTest, DeletedRecordsGiveTheirBlocksBackForReuse) {
  json description = json::parse(R"j({
    "fields": [{"name": "n", "type": "INTEGER"}, {"name": "m", "type": "MEMO"}],
    "options": {"blobBlockSize": 64},
    "records": [{"n": 1, "m": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                {"n": 2, "m": "b"}],
    "deleted": [1]
  })j");
  // Record 1's long memo fills several 64-byte blocks before that record is deleted.
  LoadTable(engine_, Dir(), "t", description);
  json dump = DumpTable(engine_, Dir(), "t");
  // A deleted record's memo dumps as null.
  EXPECT_EQ(dump["records"][0]["values"]["m"], nullptr);
  EXPECT_EQ(dump["records"][1]["values"]["m"], "b");
  // The expected blob file size is 512 plus exactly three 64-byte blocks.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "t.blb"), 512u + 3 * 64);
}

// The dump runs the quick header checks the engine runs before it prints
// anything: what the engine refuses is not printed, and a damaged
// descriptor never leads a read outside the record.
TEST_F(KoraltToolTest, DumpRefusesHeadersTheEngineRefuses) {
  json description = json::parse(R"j({
    "fields": [{"name": "n", "type": "INTEGER"}, {"name": "m", "type": "MEMO"}],
    "records": [{"n": 1, "m": "text"}]
  })j");
  LoadTable(engine_, Dir(), "t", description);
  const std::filesystem::path data = dir_ / "t.dat";
  // The intact data file is read once. Every case starts from this copy, and it is written back at
  // the end.
  std::vector<char> pristine(std::filesystem::file_size(data));
  std::ifstream(data, std::ios::binary).read(pristine.data(), static_cast<std::streamsize>(pristine.size()));
  const std::size_t memo = 512 + 768;  // the second descriptor
  struct Case {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"BLOB field offset past the record", memo + 172, {0x00, 0x7F}},
      {"BLOB field offset at the record length", memo + 172, {40, 0}},
      {"name length byte over 60", memo + 2, {61}},
      {"stored physical size", memo + 169, {9, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> bytes = pristine;
    // Patching a fresh copy of the intact bytes means each case carries exactly one damage.
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytes[c.offset + i] = static_cast<char>(c.bytes[i]);
    std::ofstream(data, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    try {
      DumpTable(engine_, Dir(), "t");
      ADD_FAILURE() << "dumped";
    } catch (const EKORALTEngineError& e) {
      // Every damaged header is refused with the header-corrupt code before anything is dumped.
      EXPECT_EQ(e.ErrorCode(), KORALT_HEADERCORRUPT);
    }
  }
  // With the intact bytes restored, the dump succeeds again, showing the refusals came from the
  // patched bytes alone.
  std::ofstream(data, std::ios::binary | std::ios::trunc).write(pristine.data(), static_cast<std::streamsize>(pristine.size()));
  EXPECT_EQ(DumpTable(engine_, Dir(), "t")["records"][0]["values"]["m"], "text");
}

}  // namespace
}  // namespace koralt::tool

namespace koralt::tool {
namespace {

class KoraltIndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("koralt-index-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    engine_.Activate();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Primary key compression is 3. ByName is descending and case-insensitive with compression 1.
  // Record 4, number 40, is deleted.
  static json Description() {
    return json::parse(R"j({
      "fields": [{"name": "number", "type": "INTEGER"}, {"name": "name", "type": "VARCHAR(10)"}],
      "primary": {"fields": ["number"], "compression": 3},
      "indexes": [{"name": "ByName", "fields": ["name"], "descending": [true], "nocase": true, "compression": 1}],
      "records": [{"number": 30, "name": "b"}, {"number": 10, "name": "c"}, {"number": 20, "name": "a"},
                  {"number": 40, "name": "d"}],
      "deleted": [4]
    })j");
  }

  TDataEngine engine_;
  std::filesystem::path dir_;
};

TEST_F(KoraltIndexTest, EntriesAreListedInKeyOrderWithTheirRecords) {
  LoadTable(engine_, dir_.string(), "t", Description());
  json dump = DumpTable(engine_, dir_.string(), "t");
  ASSERT_EQ(dump["indexes"].size(), 2u);
  const json& primary = dump["indexes"][0];
  EXPECT_EQ(primary["slot"], 0);
  // The primary index is dumped in slot 0 with an empty name.
  EXPECT_EQ(primary["name"], "");
  EXPECT_TRUE(primary["unique"].get<bool>());
  EXPECT_EQ(primary["compression"], 3);
  std::vector<int> order;
  // Each entry is a pair: [0] is the key as hex and [1] the record number it points to.
  for (const auto& e : primary["entries"]) order.push_back(e[1]);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));  // numbers 10, 20, 30; 40 was deleted
  // 10 as a key: 1-byte null flag then the big-endian integer with its top bit inverted.
  EXPECT_EQ(primary["entries"][0][0], "018000000a");

  const json& by_name = dump["indexes"][1];
  EXPECT_EQ(by_name["name"], "ByName");
  EXPECT_FALSE(by_name["unique"].get<bool>());
  EXPECT_TRUE(by_name["caseInsensitive"].get<bool>());
  order.clear();
  for (const auto& e : by_name["entries"]) order.push_back(e[1]);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));  // c, b, a: descending
}

TEST_F(KoraltIndexTest, DuplicateKeyNamesTheRecordAndTheIndex) {
  json description = Description();
  description["records"].push_back(json{{"number", 20}, {"name", "z"}});
  try {
    LoadTable(engine_, dir_.string(), "t", description);
    FAIL();
  } catch (const LoadError& e) {
    EXPECT_EQ(std::string(e.what()), "record 5: Duplicate key found in the index 'Primary' of the table 't'");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace koralt::tool

namespace koralt::tool {
namespace {

// Long memos over small blocks, compressed values, deleted records and an
// index three levels deep survive a load and a dump unchanged.
TEST_F(KoraltIndexTest, LargeTableRoundTripsWithDeepIndexAndLongChains) {
  // The same table is built twice, over 64-byte and over 512-byte blob blocks.
  for (int block : {64, 512}) {
    json description = json::parse(R"j({
      "fields": [{"name": "n", "type": "INTEGER"}, {"name": "title", "type": "VARCHAR(100)"},
                 {"name": "body", "type": "MEMO"}, {"name": "packed", "type": "BLOB", "compress": 9}],
      "primary": {"fields": ["n"]},
      "indexes": [{"name": "ByTitle", "fields": ["title"], "compression": 0}],
      "options": {"indexPageSize": 1024}
    })j");
    // Only the block size changes between passes. The table name carries it, so both tables exist
    // side by side.
    description["options"]["blobBlockSize"] = block;
    json records = json::array();
    for (int i = 1; i <= 240; ++i) {
      std::string body;
      // Record i's body has 1 + i % 7 lines, from 1 to 7.
      for (int line = 0; line < 1 + i % 7; ++line) {
        body += "\u0628\u06cc\u062a " + std::to_string(i) + " \u0645\u0635\u0631\u0627\u0639 " + std::to_string(line) + "\n";
      }
      std::string hex;
      // 300 bytes given as hex: "ab" at every fifth byte and "00" elsewhere.
      for (int b = 0; b < 300; ++b) hex += (b % 5 == 0) ? "ab" : "00";
      // Titles run from "title number 999" down to "title number 760", so title order is the
      // reverse of n.
      records.push_back(json{{"n", i}, {"title", "title number " + std::to_string(1000 - i)},
                             {"body", body}, {"packed", hex}});
    }
    description["records"] = records;
    // Deleted positions are 1-based, leaving 240 - 4 = 236 live records.
    description["deleted"] = json::array({3, 50, 51, 239});
    std::string table = "big" + std::to_string(block);
    LoadTable(engine_, dir_.string(), table, description);
    json dump = DumpTable(engine_, dir_.string(), table);
    ASSERT_EQ(dump["records"].size(), 240u);
    std::size_t live = 0;
    // Dump index i is the description's record i, physical record i + 1.
    for (std::size_t i = 0; i < 240; ++i) {
      const json& record = dump["records"][i];
      bool deleted = record["deleted"].get<bool>();
      if (deleted) continue;
      ++live;
      json expected = records[i];
      // The Farsi yeh is stored as the Arabic yeh of the code page.
      std::string body = expected["body"];
      // The search restarts from the start after each replacement. The replacement bytes never
      // match the pattern, so the loop ends.
      for (auto at = body.find("\xdb\x8c"); at != std::string::npos; at = body.find("\xdb\x8c")) {
        body.replace(at, 2, "\xd9\x8a");
      }
      expected["body"] = body;
      for (const auto& [name, value] : expected.items()) {
        EXPECT_EQ(record["values"][name], value) << table << " record " << i + 1 << " " << name;
      }
    }
    EXPECT_EQ(live, 236u);
    // 236 titles of up to 100 characters on 1024-byte index pages must give at least three levels.
    EXPECT_GE(dump["indexes"][1]["levels"].get<int>(), 3) << table;
    // Deleted records have no entries in ByTitle.
    EXPECT_EQ(dump["indexes"][1]["entries"].size(), 236u);
    EXPECT_GT(dump["header"]["blobBlockSize"].get<int>(), 0);
    // A memo of up to seven lines spans many 64-byte blocks.
    if (block == 64) {
      // The bound is 512 plus two 64-byte blocks for each of the 236 live memos.
      EXPECT_GT(std::filesystem::file_size(dir_ / (table + ".blb")), 512u + 236u * 2 * 64);
    }
  }
}

}  // namespace
}  // namespace koralt::tool
