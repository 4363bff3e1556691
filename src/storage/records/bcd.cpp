#include "storage/records/bcd.h"

#include <cstring>
#include <limits>

namespace koralt {
namespace {

constexpr int kMaxNibbles = 2 * static_cast<int>(kBcdSize - 2);

using Wide = __int128;

constexpr Wide kCurrencyMax = std::numeric_limits<std::int64_t>::max();
constexpr Wide kCurrencyMin = std::numeric_limits<std::int64_t>::min();

Wide Pow10(int exponent) {
  Wide value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// Divides by 10^exponent rounding half away from zero.
Wide DivideRounded(Wide value, int exponent) {
  if (exponent <= 0) return value;
  Wide divisor = Pow10(exponent);
  Wide quotient = value / divisor;
  Wide remainder = value % divisor;
  if (remainder < 0) remainder = -remainder;
  if (remainder * 2 >= divisor) quotient += value < 0 ? -1 : 1;
  return quotient;
}

std::int64_t Saturate(Wide value) {
  if (value > kCurrencyMax) return std::numeric_limits<std::int64_t>::max();
  if (value < kCurrencyMin) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

void CurrencyToBcd(std::int64_t currency, int places, std::uint8_t* out) {
  std::memset(out, 0, kBcdSize);
  if (places < 0) places = 0;
  if (places > kBcdPrecision) places = kBcdPrecision;

  // Every value an import or a conversion stores passes through here, so the
  // work stays in 64-bit arithmetic where the value allows: the magnitude
  // is scaled and rounded apart from the sign, which rounds half away from
  // zero just as scaling the signed value would.
  const bool negative_in = currency < 0;
  const std::uint64_t absolute =
      negative_in ? 0ull - static_cast<std::uint64_t>(currency) : static_cast<std::uint64_t>(currency);

  // Large scales leave too few of the 32 digits for the integer part; such
  // scales give up decimals, which would only have been zero digits.
  const std::uint64_t whole = absolute / static_cast<std::uint64_t>(kCurrencyScale);
  int whole_digits = 0;
  for (std::uint64_t rest = whole; rest != 0; rest /= 10) ++whole_digits;
  const int room = kBcdPrecision - whole_digits;
  if (places > room) places = room;

  // The magnitude with `places` decimals; it has at most 32 digits.
  unsigned __int128 magnitude;
  if (places >= kCurrencyDecimals) {
    magnitude = static_cast<unsigned __int128>(absolute) *
                static_cast<unsigned __int128>(Pow10(places - kCurrencyDecimals));
  } else {
    std::uint64_t divisor = 1;
    for (int i = places; i < kCurrencyDecimals; ++i) divisor *= 10;
    std::uint64_t quotient = absolute / divisor;
    if ((absolute % divisor) * 2 >= divisor) ++quotient;
    magnitude = quotient;
  }

  out[0] = kBcdPrecision;
  out[1] = static_cast<std::uint8_t>((negative_in && magnitude != 0 ? 0x80 : 0x00) | (places & 0x3F));
  // Two halves of 16 digits each, written from the last digit back; zero
  // digits are already in place.
  constexpr std::uint64_t kHalf = 10'000'000'000'000'000ull;
  std::uint64_t halves[2];
  if (magnitude >> 64 == 0) {
    const auto narrow = static_cast<std::uint64_t>(magnitude);
    halves[0] = narrow / kHalf;
    halves[1] = narrow % kHalf;
  } else {
    halves[0] = static_cast<std::uint64_t>(magnitude / kHalf);
    halves[1] = static_cast<std::uint64_t>(magnitude % kHalf);
  }
  for (int half = 1; half >= 0; --half) {
    std::uint64_t rest = halves[half];
    for (int digit = half * 16 + 15; digit >= half * 16 && rest != 0; --digit) {
      const auto value = static_cast<std::uint8_t>(rest % 10);
      rest /= 10;
      std::uint8_t& byte = out[2 + digit / 2];
      byte = static_cast<std::uint8_t>(digit % 2 == 0 ? (byte & 0x0F) | (value << 4) : (byte & 0xF0) | value);
    }
  }
}

TBcd CurrencyToBcd(std::int64_t currency, int places) {
  TBcd bcd{};
  CurrencyToBcd(currency, places, bcd.data());
  return bcd;
}

std::int64_t BcdToCurrency(const std::uint8_t* bcd) {
  int precision = bcd[0];
  if (precision == 0) return 0;
  if (precision > kMaxNibbles) precision = kMaxNibbles;
  const bool negative = (bcd[1] & 0x80) != 0;
  int places = bcd[1] & 0x3F;
  if (places > precision) places = precision;

  // Accumulate the digits, rounding off those past the currency decimals as
  // soon as the value could outgrow the wide integer.
  Wide value = 0;
  int decimals = 0;  // decimal digits in `value`
  int integer_digits = precision - places;
  for (int digit = 0; digit < precision; ++digit) {
    std::uint8_t byte = bcd[2 + digit / 2];
    int nibble = digit % 2 == 0 ? byte >> 4 : byte & 0x0F;
    if (nibble > 9) nibble = 0;
    if (digit >= integer_digits && decimals >= kCurrencyDecimals + 1) {
      continue;  // digits past the rounding position do not matter
    }
    value = value * 10 + nibble;
    if (digit >= integer_digits) ++decimals;
    if (value > kCurrencyMax * 100) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
  }
  if (negative) value = -value;
  if (decimals <= kCurrencyDecimals) {
    value *= Pow10(kCurrencyDecimals - decimals);
  } else {
    value = DivideRounded(value, decimals - kCurrencyDecimals);
  }
  return Saturate(value);
}

std::optional<std::int64_t> TextToCurrency(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  text = text.substr(begin, end - begin);

  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';

  // Digits are gathered as one integer with `decimals` digits after the
  // point; leading zeros are dropped so that they never count as digits.
  Wide mantissa = 0;
  int decimals = 0;
  int significant = 0;
  int dropped = 0;  // integer digits beyond what the mantissa keeps
  bool any_digit = false;
  bool point = false;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any_digit = true;
    if (significant == 0 && c == '0') {
      if (point) ++decimals;
      continue;
    }
    if (significant < 30) {
      mantissa = mantissa * 10 + (c - '0');
      ++significant;
      if (point) ++decimals;
    } else if (!point) {
      ++dropped;  // only matters for a value that is out of range anyway
    }
  }
  if (!any_digit) return std::nullopt;

  int exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) exponent_negative = text[at++] == '-';
    if (at >= text.size()) return std::nullopt;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (exponent < 10000) exponent = exponent * 10 + (text[at] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (at != text.size()) return std::nullopt;

  // value = mantissa * 10^(dropped + exponent - decimals); currency = value * 10^4.
  int shift = dropped + exponent - decimals + kCurrencyDecimals;
  Wide currency;
  if (mantissa == 0) {
    currency = 0;
  } else if (shift >= 0) {
    if (shift + significant > 20) return std::nullopt;
    currency = mantissa * Pow10(shift);
  } else if (-shift > 38) {
    currency = 0;
  } else {
    currency = DivideRounded(mantissa, -shift);
  }
  if (negative) currency = -currency;
  if (currency > kCurrencyMax || currency < kCurrencyMin) return std::nullopt;
  return static_cast<std::int64_t>(currency);
}

std::string CurrencyToText(std::int64_t currency) {
  const bool negative = currency < 0;
  unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(currency)
                                          : static_cast<unsigned long long>(currency);
  std::string text = std::to_string(magnitude / kCurrencyScale);
  unsigned long long fraction = magnitude % kCurrencyScale;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, kCurrencyDecimals - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += '.' + digits;
  }
  return negative ? '-' + text : text;
}

}  // namespace koralt
