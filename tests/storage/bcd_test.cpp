/*
 * Checks the 34-byte BCD form of currency values, which are int64 counts of ten-thousandths.
 * Expected builds the byte image a precision-32 encoding must give. ReferenceBcd derives that
 * image separately with 128-bit arithmetic, so CurrencyToBcd can be compared against it over fixed
 * and seeded random values at every scale. Further tests decode images of other precisions, feed
 * damaged bytes, and parse and write currency text.
 */
#include "storage/records/bcd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace koralt {
namespace {

// Builds the expected 34 bytes: precision 32, the sign/places byte and the
// 32 digits right-aligned in bytes 2..17.
TBcd Expected(std::uint8_t sign_places, const std::string& digits) {
  // Byte 1 holds the sign bit 0x80 and the places. There must be at most 32 digits, and each pair
  // fills one byte with the even index in the high nibble: 1250 is padded to 28 zeros then 1 2 5
  // 0, so bytes 16 and 17 become 0x12 and 0x50.
  TBcd bcd{};
  bcd[0] = 32;
  bcd[1] = sign_places;
  const std::string padded = std::string(32 - digits.size(), '0') + digits;
  for (int i = 0; i < 32; ++i) {
    const auto d = static_cast<std::uint8_t>(padded[i] - '0');
    bcd[2 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : d);
  }
  return bcd;
}

TEST(Bcd, EncodesCurrencyWithTheFieldScale) {
  struct Case {
    std::int64_t currency;
    int places;
    std::uint8_t sign_places;
    std::string digits;
  };
  // With fewer than 4 places the value rounds half away from zero, and -0.0001 at 2 places rounds
  // to 0 with no sign. With more than 4 places zeros are appended, so 1.5 at 6 places has the
  // digits 1500000.
  const Case cases[] = {
      {125000, 2, 0x02, "1250"},       // 12.50
      {-125000, 2, 0x82, "1250"},      // -12.50
      {125000, 0, 0x00, "13"},         // 12.5 rounds away from zero
      {-125000, 0, 0x80, "13"},
      {124999, 0, 0x00, "12"},
      {123456, 4, 0x04, "123456"},     // 12.3456
      {15000, 6, 0x06, "1500000"},     // 1.5 with 6 places
      {0, 2, 0x02, "0"},
      {-1, 2, 0x02, "0"},              // -0.0001 rounds to zero, no sign
      {1, 4, 0x04, "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CurrencyToBcd(c.currency, c.places), Expected(c.sign_places, c.digits))
        << c.currency << " @" << c.places;
  }
  // Bytes 18..33 hold no digits at precision 32.
  const TBcd big = CurrencyToBcd(std::numeric_limits<std::int64_t>::max(), 4);
  for (std::size_t i = 18; i < kBcdSize; ++i) EXPECT_EQ(big[i], 0);
  EXPECT_EQ(big, Expected(0x04, "9223372036854775807"));
}

// The encoding done the slow, obvious way: the signed value scaled with
// 128-bit arithmetic, rounded half away from zero, written digit by digit.
TBcd ReferenceBcd(std::int64_t currency, int places) {
  // Places are clamped to 0..32, then reduced so that integer digits plus places fit in 32 digits.
  // INT64_MAX has 15 integer digits, so it keeps at most 17 places. The scaled value stays below
  // 10^32, which fits in 128 bits, and negating INT64_MIN cannot overflow.
  places = std::clamp(places, 0, 32);
  __int128 value = currency;
  unsigned __int128 whole = static_cast<unsigned __int128>(value < 0 ? -value : value) / 10000;
  int digits = 0;
  for (; whole != 0; whole /= 10) ++digits;
  places = std::min(places, 32 - digits);
  for (int i = 4; i < places; ++i) value *= 10;
  // Example: 125000 at 0 places divides by 10000 into quotient 12 and remainder 5000; 5000 × 2 ≥
  // 10000, so the result becomes 13.
  if (places < 4) {
    __int128 divisor = 1;
    for (int i = places; i < 4; ++i) divisor *= 10;
    __int128 quotient = value / divisor;
    __int128 remainder = value % divisor;
    if ((remainder < 0 ? -remainder : remainder) * 2 >= divisor) quotient += value < 0 ? -1 : 1;
    value = quotient;
  }
  std::string text;
  for (unsigned __int128 m = static_cast<unsigned __int128>(value < 0 ? -value : value); m != 0; m /= 10) {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
  }
  if (text.empty()) text = "0";
  // Zero is written as the single digit 0 without a sign.
  return Expected(static_cast<std::uint8_t>((value < 0 ? 0x80 : 0) | places), text);
}

TEST(Bcd, EncodingMatchesTheReferenceForEveryScale) {
  std::vector<std::int64_t> values = {0,      1,       -1,      4,       5,       -5,      49,     50,
                                      -50,    9999,    -9999,   10000,   99995,   -99995,  123456, -123456,
                                      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max() - 1,
                                      std::numeric_limits<std::int64_t>::min() + 1};
  // The fixed seed gives the same values on every run. Shifting right by up to 63 bits spreads the
  // magnitudes from full width down to 0 and -1.
  std::mt19937_64 random(1213);
  for (int i = 0; i < 2000; ++i) {
    const auto raw = static_cast<std::int64_t>(random());
    values.push_back(raw >> (random() % 64));  // magnitudes of every size
  }
  for (std::int64_t value : values) {
    // -1 and 33 lie outside 0..32 and test the clamp.
    for (int places = -1; places <= 33; ++places) {
      ASSERT_EQ(CurrencyToBcd(value, places), ReferenceBcd(value, places)) << value << " @" << places;
    }
  }
}

TEST(Bcd, DecodesWhatItEncodes) {
  const std::int64_t values[] = {0,       1,         -1,        125000,   -125000,  99999999,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t value : values) {
    // With 4 or more places the ten-thousandths survive, even where the places are reduced for a
    // large magnitude, so each value comes back exactly.
    for (int places : {4, 5, 8, 17, 20, 32}) {
      EXPECT_EQ(BcdToCurrency(CurrencyToBcd(value, places).data()), value) << value << " @" << places;
    }
  }
  // With fewer places digits are lost: 12.5678 is stored as 12.57, and -12.5678 at 0 places as
  // -13.
  EXPECT_EQ(BcdToCurrency(CurrencyToBcd(125678, 2).data()), 125700);
  EXPECT_EQ(BcdToCurrency(CurrencyToBcd(-125678, 0).data()), -130000);
}

TEST(Bcd, PrecisionZeroReadsAsZero) {
  TBcd bcd = CurrencyToBcd(987654321, 2);
  bcd[0] = 0;
  EXPECT_EQ(BcdToCurrency(bcd.data()), 0);
}

TEST(Bcd, DecodesForeignPrecisionsAndPlaces) {
  // Precision 5, 2 places: digits 1 2 3 4 5 left-aligned = 123.45.
  TBcd bcd{};
  bcd[0] = 5;
  bcd[1] = 2;
  bcd[2] = 0x12;
  bcd[3] = 0x34;
  bcd[4] = 0x50;
  EXPECT_EQ(BcdToCurrency(bcd.data()), 1234500);
  bcd[1] = 0x82;
  EXPECT_EQ(BcdToCurrency(bcd.data()), -1234500);

  // 12.345675 with 6 places rounds to 12.3457.
  TBcd fine{};
  fine[0] = 8;
  fine[1] = 6;
  fine[2] = 0x12;
  fine[3] = 0x34;
  fine[4] = 0x56;
  fine[5] = 0x75;
  EXPECT_EQ(BcdToCurrency(fine.data()), 123457);
  fine[1] = 0x86;
  EXPECT_EQ(BcdToCurrency(fine.data()), -123457);
}

TEST(Bcd, DamagedValuesDecodeWithoutFault) {
  TBcd overflow{};
  // Precision 64 reads all 64 nibbles of bytes 2 to 33 as 9, far beyond int64, so the result
  // saturates at the limit that matches the sign bit.
  overflow[0] = 64;
  overflow[1] = 0;
  for (std::size_t i = 2; i < kBcdSize; ++i) overflow[i] = 0x99;
  EXPECT_EQ(BcdToCurrency(overflow.data()), std::numeric_limits<std::int64_t>::max());
  overflow[1] = 0x80;
  EXPECT_EQ(BcdToCurrency(overflow.data()), std::numeric_limits<std::int64_t>::min());

  TBcd nibbles{};
  nibbles[0] = 2;
  nibbles[2] = 0xF3;  // a nibble above 9 counts as 0
  EXPECT_EQ(BcdToCurrency(nibbles.data()), 30000);

  std::mt19937 random(7);
  // Only the absence of a fault is checked here; the decoded values are not compared.
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::uint8_t> bytes(kBcdSize);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    (void)BcdToCurrency(bytes.data());
  }
}

TEST(CurrencyText, ParsesDecimalNumbersToFourPlaces) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> currency;
  };
  // Text may have a sign, a leading or trailing point, surrounding blanks and an exponent, and it
  // is rounded half away from zero to 4 places. The int64 range is exact, so ...5808 is accepted
  // only when negative.
  const Case cases[] = {
      {"12.5", 125000},
      {"-12.5", -125000},
      {"+3", 30000},
      {".25", 2500},
      {"1.", 10000},
      {" 7 ", 70000},
      {"0.00005", 1},       // half away from zero
      {"-0.00005", -1},
      {"0.00004", 0},
      {"1.23456", 12346},
      {"1E3", 10000000},
      {"1.5e-2", 150},
      {"000000000000000000000000000000000001", 10000},
      {"922337203685477.5807", std::numeric_limits<std::int64_t>::max()},
      {"-922337203685477.5808", std::numeric_limits<std::int64_t>::min()},
      {"922337203685477.5808", std::nullopt},
      {"1E20", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1,5", std::nullopt},
      {"abc", std::nullopt},
      {"1e", std::nullopt},
      {"--1", std::nullopt},
      {"1 2", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToCurrency(c.text), c.currency) << c.text;
  }
}

TEST(CurrencyText, WritesTheShortestDecimalText) {
  // Trailing zeros and a bare point are dropped, and each value below reads back to itself.
  EXPECT_EQ(CurrencyToText(125000), "12.5");
  EXPECT_EQ(CurrencyToText(-30000), "-3");
  EXPECT_EQ(CurrencyToText(0), "0");
  EXPECT_EQ(CurrencyToText(1), "0.0001");
  EXPECT_EQ(CurrencyToText(-1010), "-0.101");
  EXPECT_EQ(CurrencyToText(std::numeric_limits<std::int64_t>::min()), "-922337203685477.5808");
  for (std::int64_t value : {1LL, -99LL, 123456789LL, 10000LL}) {
    EXPECT_EQ(TextToCurrency(CurrencyToText(value)), value);
  }
}

}  // namespace
}  // namespace koralt
