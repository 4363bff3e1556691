/*
 * Tests that quatrain text is split, normalised to Windows-1256 and checked, and that it is
 * imported into the "lyrics" table. ReadQuatrainText is tested on its own, on quatrains,
 * normalisation counts and ImportError messages. The fixture writes source files into a temporary
 * directory and passes them to ImportQuatrains. Rows reads the table back through a fresh session
 * and cursor, so each check sees only what the import stored.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "koralt/quatrain_import.h"
#include "platform/byte_order.h"
#include "storage/records/record_values.h"
#include "storage/table/data_file.h"
#include "test_support.h"

namespace koralt::tool {
namespace {

using koralt::testing::TestDirectory;

TEST(QuatrainText, QuatrainsAreBlankLineSeparatedAndJoinedWithCrLf) {
  // The leading byte-order mark is dropped and trailing spaces are trimmed ("c  " becomes "c"). A
  // line of only spaces counts as blank, and a run of blank lines makes one break. Lines inside a
  // quatrain are joined with CRLF whatever line end the input used.
  TQuatrainText text = ReadQuatrainText("\xEF\xBB\xBF" "a b\r\nc  \n\n \n\nd\ne\nf\ng\n\n\n");
  ASSERT_EQ(text.Quatrains.size(), 2U);
  EXPECT_EQ(text.Quatrains[0], "a b\r\nc");
  EXPECT_EQ(text.Quatrains[1], "d\r\ne\r\nf\r\ng");
}

TEST(QuatrainText, PersianLettersAreNormalisedAndCountedByKind) {
  // Farsi yeh, keheh, ZWNJ, a fatha and a shadda, hamza above, two
  // Persian digits and one Arabic-Indic digit.
  TQuatrainText text = ReadQuatrainText(
      "\xDB\x8C \xDA\xA9 \xE2\x80\x8C \xD8\xA8\xD9\x8E\xD9\x91 \xD9\x87\xD9\x94 \xDB\xB1\xDB\xB2\xD9\xA3");
  ASSERT_EQ(text.Quatrains.size(), 1U);
  // Each letter becomes one byte. The fatha and shadda on the second letter add no bytes, nor does
  // the hamza above, and all three kinds of digit come out as the ASCII digits 1, 2 and 3.
  EXPECT_EQ(text.Quatrains[0], "\xED \x98 \x9D \xC8 \xE5 123");
  const TQuatrainNormalisation& n = text.Normalised;
  EXPECT_EQ(n.FarsiYeh, 1U);
  EXPECT_EQ(n.Keheh, 1U);
  EXPECT_EQ(n.ZeroWidthNonJoiner, 1U);
  EXPECT_EQ(n.Harakat, 2U);
  EXPECT_EQ(n.HamzaAbove, 1U);
  EXPECT_EQ(n.Digits, 3U);
}

// Lines count from 1 and include blank lines. Columns count characters, not bytes, so the
// three-byte character after "cd" is column 3.
TEST(QuatrainText, ACharacterWithoutCodeNamesItsLineAndColumn) {
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"ab\n\ncd\xE4\xB8\xAD", "line 3, column 3: character U+4E2D has no Windows-1256 code"},
      {"a\nb\xFF", "line 2, column 2: the text is not valid UTF-8"},
      {"x\x01", "line 1, column 2: character U+0001 has no Windows-1256 code"},
  };
  for (const auto& c : cases) {
    try {
      ReadQuatrainText(c.Text);
      // Reaching this line means nothing was thrown, so the expected message is reported as
      // missing.
      ADD_FAILURE() << c.Message;
    } catch (const ImportError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

class QuatrainImport : public ::testing::Test {
protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path(name), std::ios::binary) << text;
    return dir_.Path(name);
  }
  // number: poem, in index order.
  std::vector<std::pair<std::int32_t, std::string>> Rows() {
    // A new session is opened on each call, so the rows reflect what earlier imports stored. Field
    // 1 is decoded as a little-endian 32-bit number and field 2 as memo text.
    TDataSession session(engine_);
    TDataDirectory& dir = session.OpenDataDir("d", dir_.Path("Data"));
    TDataCursor cursor(dir);
    cursor.Open("lyrics");
    const TFieldList& fields = cursor.Table().DataFile().FieldList();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    std::vector<std::pair<std::int32_t, std::string>> rows;
    cursor.SetToBegin();
    // The loop runs while GetNextRecord returns 0, so it stops at the end of the index.
    while (cursor.GetNextRecord(record.data()) == 0) {
      rows.push_back({le::I32(ReadField(*fields.FieldByNumber(1), record).Bytes.data()),
                      cursor.ReadMemoText(*fields.FieldByNumber(2), record)});
    }
    return rows;
  }

  TestDirectory dir_;
  TDataEngine engine_;
};

TEST_F(QuatrainImport, NumbersFromOneAndAppendsAfterTheLargest) {
  engine_.Activate();
  const std::string data = dir_.Path("Data");
  // With false the import is plain. On an empty directory the numbering starts at 1, and the two
  // quatrains get 1 and 2.
  TQuatrainImport first = ImportQuatrains(engine_, data, Write("a.txt", "a\nb\n\nc\n"), false);
  EXPECT_EQ(first.FirstNumber, 1);
  std::ostringstream summary;
  PrintImportSummary(first, data, summary);
  EXPECT_NE(summary.str().find("quatrains read: 2 (numbers 1 to 2)"), std::string::npos);
  // A second plain import would mix two collections.
  EXPECT_THROW(ImportQuatrains(engine_, data, Write("b.txt", "d\n"), false), ImportError);
  // With true the numbers go on after the largest stored number, 2, so this quatrain gets 3. The
  // plain import just above was refused and added nothing.
  TQuatrainImport more = ImportQuatrains(engine_, data, Write("b.txt", "d\n"), true);
  EXPECT_EQ(more.FirstNumber, 3);
  // The first quatrain was written with "\n" in the file but is stored joined with CRLF.
  EXPECT_EQ(Rows(), (std::vector<std::pair<std::int32_t, std::string>>{{1, "a\r\nb"}, {2, "c"}, {3, "d"}}));
}

TEST_F(QuatrainImport, ABadCharacterLoadsNothing) {
  engine_.Activate();
  const std::string data = dir_.Path("Data");
  // The bad character is in the second quatrain, yet the check below finds no "lyrics" table, so
  // the first quatrain was not stored either.
  EXPECT_THROW(ImportQuatrains(engine_, data, Write("bad.txt", "a\n\n\xE4\xB8\xAD\n"), false), ImportError);
  TDataSession session(engine_);
  EXPECT_FALSE(session.OpenDataDir("d", data).TableExists("lyrics"));
}

}  // namespace
}  // namespace koralt::tool
