/*
 * Maps between Windows-1256 bytes and Unicode through one 128-entry table for bytes 0x80 to 0xFF,
 * while bytes and code points below 0x80 pass through unchanged. Decoding indexes the table
 * directly. Encoding searches it in ToByte, which adds a few fixed substitutes and falls back to
 * '?'. Utf8ToCp1256 decodes UTF-8 into code points itself and hands each one to ToByte.
 */
#include "app/cp1256.h"

#include <array>

namespace koralt::app {
namespace {

// The code points of bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kUpperHalf = {
    0x20AC, 0x067E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0679, 0x2039, 0x0152, 0x0686, 0x0698, 0x0688,
    0x06AF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x06A9, 0x2122, 0x0691, 0x203A, 0x0153, 0x200C, 0x200D, 0x06BA,
    0x00A0, 0x060C, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x06BE, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x061B, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x061F,
    0x06C1, 0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627,
    0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F,
    0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x0636, 0x00D7,
    0x0637, 0x0638, 0x0639, 0x063A, 0x0640, 0x0641, 0x0642, 0x0643,
    0x00E0, 0x0644, 0x00E2, 0x0645, 0x0646, 0x0647, 0x0648, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x0649, 0x064A, 0x00EE, 0x00EF,
    0x064B, 0x064C, 0x064D, 0x064E, 0x00F4, 0x064F, 0x0650, 0x00F7,
    0x0651, 0x00F9, 0x0652, 0x00FB, 0x00FC, 0x200E, 0x200F, 0x06D2,
};

char ToByte(char32_t code) {
  if (code < 0x80) return static_cast<char>(code);
  // The search is linear, and the first matching index i gives byte 0x80 + i; for example, U+067E
  // is entry 1 and gives 0x81.
  for (std::size_t i = 0; i < kUpperHalf.size(); ++i) {
    if (kUpperHalf[i] == code) return static_cast<char>(0x80 + i);
  }
  switch (code) {
    case 0x06CC: return static_cast<char>(0xED);  // Persian yeh -> Arabic yeh
    case 0x06C0: return static_cast<char>(0xE5);  // heh with yeh above -> heh
    case 0x06D5: return static_cast<char>(0xE5);  // ae -> heh
    default: return '?';
  }
}

}  // namespace

char16_t Cp1256ToUnicode(unsigned char byte) {
  // Every byte has a result: 0x00 to 0x7F map to themselves, and the rest index the table, so 0x81
  // gives kUpperHalf[1].
  return byte < 0x80 ? static_cast<char16_t>(byte) : kUpperHalf[byte - 0x80];
}

std::string Utf16ToCp1256(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each UTF-16 unit is mapped on its own, so the two halves of a surrogate pair each become '?'.
  for (char16_t unit : text) out += ToByte(unit);
  return out;
}

std::string Utf8ToCp1256(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      out += '?';
      ++i;
      continue;
    }
    // When a lead byte's continuation bytes would run past the end, one '?' is emitted and the
    // loop stops, leaving the remaining bytes unconverted.
    if (i + static_cast<std::size_t>(extra) >= text.size()) {  // cut short
      out += '?';
      break;
    }
    bool valid = true;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      // Each continuation byte adds six bits: D9 BE starts at 0x19, then (0x19 << 6) | 0x3E =
      // 0x67E.
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid) {
      out += '?';
      // Only the lead byte is skipped, so the byte that broke the sequence is read again as a lead
      // of its own.
      ++i;
      continue;
    }
    out += ToByte(code);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::u16string Cp1256ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out += Cp1256ToUnicode(static_cast<unsigned char>(c));
  return out;
}

}  // namespace koralt::app
