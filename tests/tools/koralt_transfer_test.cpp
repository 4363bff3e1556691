// The import and export commands of the tool, run in-process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "koralt/table_transfer.h"
#include "tool_table_fixture.h"

namespace koralt::tool {
namespace {

class KoraltTransferTest : public ToolTableTest {
protected:
  void SetUp() override {
    LoadT(R"j({
      "fields": [{"name": "number", "type": "INTEGER", "required": true},
                 {"name": "title", "type": "VARCHAR(20)"},
                 {"name": "price", "type": "DECIMAL(10,2)"},
                 {"name": "day", "type": "DATE"}],
      "primary": {"fields": ["number"]},
      "indexes": [{"name": "byTitle", "fields": ["title"]}],
      "records": [{"number": 2, "title": "b", "price": "1.5", "day": "2003-01-31"},
                  {"number": 1, "title": "c", "price": "-2", "day": "1999-12-31"}]
    })j");
  }

  int Run(const std::string& command, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {dir_.string(), "t", File()};
    args.insert(args.end(), options.begin(), options.end());
    out_.str("");
    err_.str("");
    return RunTransfer(engine_, command, args, out_, err_, nullptr);
  }

  std::string File() const { return (dir_ / "t.csv").string(); }
  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& bytes) const {
    std::ofstream(File(), std::ios::binary) << bytes;
  }

  std::ostringstream out_, err_;
};

TEST_F(KoraltTransferTest, ExportsEveryFieldInPrimaryOrderOrByAnIndex) {
  EXPECT_EQ(Run("export"), 0);
  EXPECT_EQ(out_.str(), "2 records exported\n");
  EXPECT_EQ(Read(), "1,\"c\",-2,1999-12-31\r\n2,\"b\",1.5,2003-01-31\r\n");
  EXPECT_EQ(Run("export", {"--index", "byTitle", "--columns", "title,day", "--delimiter", "tab", "--headers",
                           "--date-format", "dd/mm/yyyy"}),
            0);
  EXPECT_EQ(Read(), "title\tday\r\n\"b\"\t31/01/2003\r\n\"c\"\t31/12/1999\r\n");
}

TEST_F(KoraltTransferTest, ImportsAFileWrittenByExport) {
  Write("number;price;title\r\n7;3,25;x\r\n8;0,5;y\r\n");
  EXPECT_EQ(Run("import", {"--delimiter", ";", "--decimal", ",", "--headers"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "2 records imported\n");
  EXPECT_EQ(Run("export", {"--columns", "number,price"}), 0);
  EXPECT_EQ(Read(), "1,-2\r\n2,1.5\r\n7,3.25\r\n8,0.5\r\n");
}

TEST_F(KoraltTransferTest, ReportsAnUnreadableValueWithItsLineAndColumn) {
  Write("9,z,1.0,2003-02-30\r\n");
  EXPECT_EQ(Run("import", {"--shared"}), 1);
  EXPECT_EQ(err_.str(),
            "koralt: KORALT Engine Error # 11309 An error occurred during the import into the table 't' - "
            "'Invalid data value in import data at line 1' (column day)\n");
}

TEST_F(KoraltTransferTest, RefusesUnknownOptions) {
  EXPECT_EQ(Run("import", {"--index", "byTitle"}), 2);
  EXPECT_EQ(Run("export", {"--delimiter", "ab"}), 2);
  EXPECT_EQ(Run("export", {"--bogus"}), 2);
}

}  // namespace
}  // namespace koralt::tool
