/*
 * Converts between Windows-1256 bytes and Unicode through two tables built once, on first use,
 * from ICU's converter: a byte-to-unit array and a unit-to-byte map. Text going to Unicode is
 * mapped byte by byte. Text coming in is walked by code point, and each code point is looked up in
 * the map, with a few Persian fallbacks. A character without a byte then either refuses the whole
 * text or becomes '?'.
 */
#include "platform/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <array>
#include <map>
#include <memory>

namespace koralt::platform {
namespace {

struct Tables {
  std::array<char16_t, 256> to_unicode{};
  std::map<char32_t, char> to_byte;
};

const Tables& CodePage() {
  static const Tables tables = [] {
    Tables t;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open("windows-1256", &status), ucnv_close);
    for (int b = 0; b < 256; ++b) {
      char byte = static_cast<char>(b);
      UChar unit = static_cast<UChar>(b);  // identity if ICU is unavailable
      if (U_SUCCESS(status)) {
        UErrorCode convert_status = U_ZERO_ERROR;
        UChar out[2];
        if (ucnv_toUChars(converter.get(), out, 2, &byte, 1, &convert_status) == 1 && U_SUCCESS(convert_status)) {
          unit = out[0];
        }
      }
      t.to_unicode[static_cast<std::size_t>(b)] = static_cast<char16_t>(unit);
      // emplace keeps the first byte entered for a unit, so when two bytes give the same unit, the
      // lower byte is the one written back.
      t.to_byte.emplace(static_cast<char32_t>(unit), byte);
    }
    return t;
  }();
  return tables;
}

icu::UnicodeString FromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Walks the code points of `text`; false as soon as `put` refuses one.
template <typename Put>
bool EachCodePoint(const icu::UnicodeString& text, Put&& put) {
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (!put(static_cast<char32_t>(c))) return false;
    i += U16_LENGTH(c);
  }
  return true;
}

}  // namespace

char16_t Cp1256ToUnicode(unsigned char byte) { return CodePage().to_unicode[byte]; }

std::optional<char> UnicodeToCp1256(char32_t code) {
  const auto& to_byte = CodePage().to_byte;
  if (auto it = to_byte.find(code); it != to_byte.end()) return it->second;
  // The fallbacks apply only after the direct lookup fails. A folded letter is looked up again,
  // and digits map by offset: 0x06F3 gives '0' + 3, that is '3'.
  if (code == 0x06CC) return UnicodeToCp1256(0x064A);
  if (code == 0x06C0 || code == 0x06D5) return UnicodeToCp1256(0x0647);
  if (code >= 0x06F0 && code <= 0x06F9) return static_cast<char>('0' + (code - 0x06F0));
  if (code >= 0x0660 && code <= 0x0669) return static_cast<char>('0' + (code - 0x0660));
  return std::nullopt;
}

std::u16string Cp1256ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out += Cp1256ToUnicode(static_cast<unsigned char>(c));
  return out;
}

std::string Cp1256ToUtf8(std::string_view text) {
  std::u16string wide = Cp1256ToUtf16(text);
  std::string out;
  // This non-owning UnicodeString reads `wide` in place, and `wide` lives until the function
  // returns.
  icu::UnicodeString(false, reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()))
      .toUTF8String(out);
  return out;
}

// All or nothing: the first character without a byte discards everything converted so far.
std::optional<std::string> Utf8ToCp1256(std::string_view text) {
  std::string out;
  bool ok = EachCodePoint(FromUtf8(text), [&](char32_t c) {
    auto byte = UnicodeToCp1256(c);
    if (!byte) return false;  // also the replacement character of broken UTF-8
    out += *byte;
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::string Utf8ToCp1256Lossy(std::string_view text) {
  std::string out;
  // The callback never refuses, so the walk's result is not needed.
  EachCodePoint(FromUtf8(text), [&](char32_t c) {
    out += UnicodeToCp1256(c).value_or('?');
    return true;
  });
  return out;
}

std::string Utf16ToCp1256Lossy(std::u16string_view text) {
  std::string out;
  EachCodePoint(icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size())),
                [&](char32_t c) {
                  out += UnicodeToCp1256(c).value_or('?');
                  return true;
                });
  return out;
}

}  // namespace koralt::platform
