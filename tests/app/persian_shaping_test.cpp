#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "app/text/persian_shaping.h"

namespace koralt::app {
namespace {

std::string Bytes(std::initializer_list<int> codes) {
  std::string s;
  for (int c : codes) s += static_cast<char>(c);
  return s;
}

TEST(ShapePersian, EdgeCases) {
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {Bytes({0xC8}), u"\uFE8F"},                                   // lone beh: isolated
      {Bytes({0xC8, 0xC8}), u"\uFE91\uFE90"},                       // initial, final
      {Bytes({0xC8, 0xC8, 0xC8}), u"\uFE91\uFE92\uFE90"},           // initial, medial, final
      {Bytes({0xC8, 0xC7, 0xC8}), u"\uFE91\uFE8E\uFE8F"},           // alef does not join forward
      {Bytes({0xC8, 0x9D, 0xC8}), u"\uFE8F\u0020\uFE8F"},           // non-joiner drawn as space
      {Bytes({0xC8, 0x20, 0xC8}), u"\uFE8F\u0020\uFE8F"},           // space ends a word
      {Bytes({0xDF, 0xDF}), u"\uFEDB\uFEDA"},                       // Arabic kaf
      {Bytes({0x98, 0x98}), u"\uFEDB\uFEDA"},                       // Persian keheh, same forms
      {"@A", u"\uFD3F\uFD3E"},                                      // ornate parentheses
      {"x1 9!", u"x1 9!"},                                          // other ASCII unchanged
      {Bytes({0xC1}), u"\uFE80"},                                   // hamza alone
      {Bytes({0xC8, 0xC1}), u"\uFE91\uFE80"},                       // hamza after a letter
      {Bytes({0xC8, 0xC1, 0xC8}), u"\uFE91\uFE80\uFE8F"},           // hamza breaks the chain
      {Bytes({0xE3, 0xE4}), u"\uFEE3\uFEE6"},                       // meem initial, noon final
      {Bytes({0xD1, 0xC8}), u"\uFEAD\uFE8F"},                       // reh then beh: both alone
      {Bytes({0xC8, 0x41, 0xC8}), u"\uFE8F\uFD3E\uFE8F"},           // fixed chars separate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShapePersian(c.in), c.out) << "input of " << c.in.size() << " bytes";
  }
}

// Every letter of the mapping, in each of its four contexts: alone, after a
// beh, before a beh, between two behs.
TEST(ShapePersian, EveryMappedLetterInEveryContext) {
  enum Kind { Four, Two };
  const struct {
    int byte;
    char16_t base;
    Kind kind;
  } rows[] = {
      {0x81, 0xFB56, Four}, {0x8D, 0xFB7A, Four}, {0x8E, 0xFB8A, Two},  {0x90, 0xFB92, Four},
      {0x98, 0xFED9, Four}, {0xDF, 0xFED9, Four}, {0xC2, 0xFE81, Two},  {0xC3, 0xFE83, Two},
      {0xC4, 0xFE85, Two},  {0xC5, 0xFE87, Two},  {0xC6, 0xFE89, Four}, {0xC7, 0xFE8D, Two},
      {0xC8, 0xFE8F, Four}, {0xCA, 0xFE95, Four}, {0xCB, 0xFE99, Four}, {0xCC, 0xFE9D, Four},
      {0xCD, 0xFEA1, Four}, {0xCE, 0xFEA5, Four}, {0xCF, 0xFEA9, Two},  {0xD0, 0xFEAB, Two},
      {0xD1, 0xFEAD, Two},  {0xD2, 0xFEAF, Two},  {0xD3, 0xFEB1, Four}, {0xD4, 0xFEB5, Four},
      {0xD5, 0xFEB9, Four}, {0xD6, 0xFEBD, Four}, {0xD8, 0xFEC1, Four}, {0xD9, 0xFEC5, Four},
      {0xDA, 0xFEC9, Four}, {0xDB, 0xFECD, Four}, {0xDD, 0xFED1, Four}, {0xDE, 0xFED5, Four},
      {0xE1, 0xFEDD, Four}, {0xE3, 0xFEE1, Four}, {0xE4, 0xFEE5, Four}, {0xE5, 0xFEE9, Four},
      {0xE6, 0xFEED, Two},  {0xED, 0xFEF1, Four},
  };
  const char beh = static_cast<char>(0xC8);
  for (const auto& row : rows) {
    const char c = static_cast<char>(row.byte);
    const char16_t isolated = row.base;
    const char16_t final_form = static_cast<char16_t>(row.base + 1);
    const char16_t initial = row.kind == Four ? static_cast<char16_t>(row.base + 2) : row.base;
    const char16_t medial = row.kind == Four ? static_cast<char16_t>(row.base + 3) : final_form;
    // A letter that does not join forward leaves the beh after it alone.
    const char16_t beh_after = row.kind == Four ? u'\uFE90' : u'\uFE8F';
    SCOPED_TRACE(row.byte);
    EXPECT_EQ(ShapePersian(std::string{c}), std::u16string({isolated}));
    EXPECT_EQ(ShapePersian(std::string{beh, c}), std::u16string({u'\uFE91', final_form}));
    EXPECT_EQ(ShapePersian(std::string{c, beh}), std::u16string({initial, beh_after}));
    EXPECT_EQ(ShapePersian(std::string{beh, c, beh}),
              std::u16string({u'\uFE91', medial, beh_after}));
  }
  // The hamza is the one two-form letter that never takes its second form.
  EXPECT_EQ(ShapePersian(Bytes({0xC8, 0xC1})), std::u16string(u"\uFE91\uFE80"));
}

TEST(ShapePersian, OneCodeUnitPerByteAndUnmappedBytesAreTheirCodePageCharacters) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::u16string shaped = ShapePersian(all);
  ASSERT_EQ(shaped.size(), all.size());
  const struct {
    int byte;
    char16_t shown;
  } outside[] = {
      {0xA1, u'\u060C'},  // Persian comma
      {0xBA, u'\u061B'},  // semicolon
      {0xBF, u'\u061F'},  // question mark
      {0xE0, u'\u00E0'},  // a Latin letter of the code page
      {0xC9, u'\u0629'},  // teh marbuta, a letter that takes no part in joining
      {'Z', u'Z'},
      {'7', u'7'},        // digits stay ASCII digits
  };
  for (const auto& c : outside) {
    EXPECT_EQ(shaped[static_cast<std::size_t>(c.byte - 1)], c.shown) << c.byte;
    EXPECT_EQ(c.shown, platform::Cp1256ToUnicode(static_cast<unsigned char>(c.byte)));
  }
  // A question mark after a word leaves the word's last letter final or
  // isolated, as any other sign does.
  EXPECT_EQ(ShapePersian(Bytes({0xC8, 0xC8, 0xBF})), std::u16string(u"\uFE91\uFE90\u061F"));
}

TEST(ShapePersian, JoiningLettersAreExactlyTheThirtyNine) {
  int count = 0;
  for (int b = 0; b < 256; ++b) count += IsJoiningLetter(static_cast<unsigned char>(b)) ? 1 : 0;
  EXPECT_EQ(count, 39);
  EXPECT_TRUE(IsJoiningLetter(0xC1));   // hamza counts as a neighbour
  EXPECT_FALSE(IsJoiningLetter(0x9D));  // the non-joiner does not
  EXPECT_FALSE(IsJoiningLetter(0x20));
}

TEST(Cp1256, PersianTextRoundTripsThroughItsStandIns) {
  // "گل" with a non-joiner and Persian yeh and keheh.
  const std::string cp = platform::Utf8ToCp1256Lossy("می‌کند گل");
  EXPECT_EQ(cp, Bytes({0xE3, 0xED, 0x9D, 0x98, 0xE4, 0xCF, 0x20, 0x90, 0xE1}));
  EXPECT_EQ(platform::Cp1256ToUtf16(Bytes({0x81, 0x8D, 0x8E, 0xC2})), u"\u067E\u0686\u0698\u0622");
  EXPECT_EQ(platform::Utf8ToCp1256Lossy("\xE2\x82"), "?");  // cut short
  EXPECT_EQ(platform::Utf16ToCp1256Lossy(u"\u0628\u06CC"), Bytes({0xC8, 0xED}));
}

}  // namespace
}  // namespace koralt::app
