#pragma once

// Packed decimal values (type 8) and the 64-bit fixed-point currency form
// (an integer scaled by 10,000) through which the engine reads and writes
// them.
//
// 34 bytes: byte 0 the precision (digits used), byte 1 the sign in bit 7 and
// the decimal places in bits 0-5, bytes 2-33 the digits, two per byte, high
// nibble first, the last `places` of the `precision` digits being decimals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koralt {

inline constexpr std::size_t kBcdSize = 34;
inline constexpr std::uint8_t kBcdPrecision = 32;  // the precision the engine writes
inline constexpr std::int64_t kCurrencyScale = 10000;
inline constexpr int kCurrencyDecimals = 4;

using TBcd = std::array<std::uint8_t, kBcdSize>;

// Encodes `currency` with `places` decimal places. Places beyond the 4 of the
// currency form get zero digits; fewer places round half away from zero.
// Places are limited to what 32 digits can hold beside the integer part.
void CurrencyToBcd(std::int64_t currency, int places, std::uint8_t* out);
TBcd CurrencyToBcd(std::int64_t currency, int places);

// Decodes any 34 bytes: precision 0 reads as zero, decimals beyond 4 round
// half away from zero, a nibble above 9 counts as 0, and a value beyond the
// currency range saturates.
std::int64_t BcdToCurrency(const std::uint8_t* bcd);

// A decimal number ("-12.5", "+3", ".25", "1E3") kept to 4 decimals, rounded
// half away from zero; surrounding blanks are allowed. Nothing when the text
// is not a number or its value lies outside the currency range.
std::optional<std::int64_t> TextToCurrency(std::string_view text);

// The shortest decimal text: "12.5", "-3", "0".
std::string CurrencyToText(std::int64_t currency);

}  // namespace koralt
