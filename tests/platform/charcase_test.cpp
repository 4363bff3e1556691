#include "platform/charcase.h"

#include <gtest/gtest.h>

#include <string>

namespace koralt::platform {
namespace {

struct CasePair {
  unsigned char byte;
  unsigned char upper;
  unsigned char lower;
};

// Windows-1256 bytes with their upper and lower forms, written out by hand.
const CasePair kPairs[] = {
    {'a', 'A', 'a'},   {'z', 'Z', 'z'},   {'A', 'A', 'a'},   {'Z', 'Z', 'z'},   {'m', 'M', 'm'},
    {'@', '@', '@'},   {'[', '[', '['},   {'`', '`', '`'},   {'{', '{', '{'},   {'0', '0', '0'},
    {0x9C, 0x8C, 0x9C},  // oe ligature
    {0x8C, 0x8C, 0x9C},  // OE ligature
    {0xE0, 0xE0, 0xE0},  // a grave: no capital in the code page
    {0xE9, 0xE9, 0xE9},  // e acute
    {0xE7, 0xE7, 0xE7},  // c cedilla
    {0xFC, 0xFC, 0xFC},  // u diaeresis
    {0xB5, 0xB5, 0xB5},  // micro sign
    {0x83, 0x83, 0x83},  // f hook
    {0xC7, 0xC7, 0xC7},  // alef
    {0x98, 0x98, 0x98},  // keheh
    {0xD7, 0xD7, 0xD7},  // multiplication sign
    {0x00, 0x00, 0x00},  {0xFF, 0xFF, 0xFF},
};

TEST(CharCase1256, MapsEachByteByTheCodePage) {
  for (const CasePair& pair : kPairs) {
    const char c = static_cast<char>(pair.byte);
    EXPECT_EQ(static_cast<unsigned char>(ToUpper1256(c)), pair.upper) << int{pair.byte};
    EXPECT_EQ(static_cast<unsigned char>(ToLower1256(c)), pair.lower) << int{pair.byte};
  }
}

TEST(CharCase1256, OnlyLatinLettersAndTheLigatureChange) {
  int upper_changes = 0;
  int lower_changes = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (ToUpper1256(c) != c) ++upper_changes;
    if (ToLower1256(c) != c) ++lower_changes;
    // Mapping is stable: a converted character converts back.
    if (ToUpper1256(c) != c) {
      EXPECT_EQ(ToLower1256(ToUpper1256(c)), c) << b;
    }
  }
  EXPECT_EQ(upper_changes, 27);
  EXPECT_EQ(lower_changes, 27);
}

TEST(CharCase1256, StringsKeepTheirLengthAndEmbeddedBytes) {
  const std::string text("ab\0\x9C\xE0z", 6);
  EXPECT_EQ(ToUpper1256(text), std::string("AB\0\x8C\xE0Z", 6));
  EXPECT_EQ(ToLower1256("AbC\x8C"), "abc\x9C");
  EXPECT_EQ(ToUpper1256(""), "");
}

TEST(CharCase1256, SameTextIgnoresCaseOverTheCodePage) {
  EXPECT_TRUE(SameText1256("RecordID", "RECORDID"));
  EXPECT_TRUE(SameText1256("\x9Cuvre", "\x8CUVRE"));
  EXPECT_FALSE(SameText1256("\xE0", "a"));
  EXPECT_FALSE(SameText1256("abc", "abcd"));
  EXPECT_TRUE(SameText1256("", ""));
}

TEST(MapCase, LocaleZeroUsesTheCodePageTable) {
  EXPECT_EQ(MapCase("abc \x9C\xE0", CaseMapping::Upper, 0), "ABC \x8C\xE0");
  EXPECT_EQ(MapCase("ABC \x8C", CaseMapping::Lower, 0), "abc \x9C");
}

TEST(MapCase, EnglishLocaleAgreesWithTheCodePageOnEveryByte) {
  // U.S. English has no special case rules, so mapping through Unicode and
  // back must give exactly the hand-written table.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(MapCase(one, CaseMapping::Upper, 0x0409), ToUpper1256(one)) << b;
    EXPECT_EQ(MapCase(one, CaseMapping::Lower, 0x0409), ToLower1256(one)) << b;
  }
}

TEST(MapCase, TurkishDotlessFormsThatDoNotFitStayUnchanged) {
  // Turkish maps i to a dotted capital and I to a dotless small letter;
  // neither exists in Windows-1256, so both stay as they were.
  EXPECT_EQ(MapCase("ix", CaseMapping::Upper, 0x041F), "iX");
  EXPECT_EQ(MapCase("IX", CaseMapping::Lower, 0x041F), "Ix");
  EXPECT_EQ(MapCase("ix", CaseMapping::Upper, 0), "IX");
}

TEST(MapCase, PersianLocaleLeavesArabicScriptAlone) {
  const std::string persian = "\xC8\xE5 \x98\xED";
  EXPECT_EQ(MapCase(persian + "ab", CaseMapping::Upper, 0x0429), persian + "AB");
}

TEST(MapCase, UnknownLocaleFallsBackToNeutralRules) {
  EXPECT_EQ(MapCase("abc\x9C", CaseMapping::Upper, 0x7FFFFFFF), "ABC\x8C");
}

}  // namespace
}  // namespace koralt::platform

#include "platform/codepage.h"

namespace koralt::platform {
namespace {

TEST(Codepage, PersianTextRoundTripsAndForeignCharactersAreRefused) {
  // "سلام" (salaam) with keheh and yeh forms that Windows-1256 holds.
  const std::string utf8 = "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xda\xa9\xdb\x8c";
  auto cp = Utf8ToCp1256(utf8);
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(*cp, "\xd3\xe1\xc7\xe3 \x98\xed");
  // Back in Unicode the yeh is the Arabic one the code page holds.
  EXPECT_EQ(Cp1256ToUtf8(*cp), "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xda\xa9\xd9\x8a");
  EXPECT_EQ(Utf8ToCp1256("\xdb\xb1\xdb\xb4"), "14");  // Persian digits
  EXPECT_FALSE(Utf8ToCp1256("\xe4\xb8\xad").has_value());  // a CJK character
  EXPECT_FALSE(Utf8ToCp1256("\xff\xfe").has_value());      // not UTF-8
  EXPECT_EQ(Utf8ToCp1256("")->size(), 0u);
}

}  // namespace
}  // namespace koralt::platform
