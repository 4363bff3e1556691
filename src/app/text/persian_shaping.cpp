#include "app/text/persian_shaping.h"

#include <array>
#include <cstdint>

#include "platform/codepage.h"

namespace koralt::app {
namespace {

constexpr std::array<std::uint16_t, 39> kJoiningLetters = {
    0xC2, 0xC6, 0xC1, 0xC3, 0xC4, 0xC5, 0xC7, 0xC8, 0x81, 0xCA, 0xCB, 0xCC, 0x8D,
    0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0x8E, 0xD3, 0xD4, 0xD5, 0xD6, 0xD8, 0xD9,
    0xDA, 0xDB, 0xDD, 0xDE, 0xDF, 0xE1, 0xE3, 0xE4, 0xE5, 0xE6, 0x90, 0xED, 0x98,
};

// Form numbers; presentation forms follow their base code in this order.
constexpr int kIsolated = 0;
constexpr int kFinal = 1;
constexpr int kInitial = 2;
constexpr int kMedial = 3;

// The carried state after a character that does not join forward.
constexpr int kNoJoinForward = 1;

enum class ShapeClass : std::uint8_t { None, FourForm, TwoForm, Fixed };

struct ShapeEntry {
  ShapeClass kind = ShapeClass::None;
  char16_t code = 0;  // base code, or the fixed output
};

constexpr std::array<ShapeEntry, 256> BuildShapeTable() {
  std::array<ShapeEntry, 256> t{};
  auto four = [&t](unsigned b, char16_t base) { t[b] = {ShapeClass::FourForm, base}; };
  auto two = [&t](unsigned b, char16_t base) { t[b] = {ShapeClass::TwoForm, base}; };
  auto fixed = [&t](unsigned b, char16_t out) { t[b] = {ShapeClass::Fixed, out}; };
  fixed(0x40, 0xFD3F);  // ornate right parenthesis
  fixed(0x41, 0xFD3E);  // ornate left parenthesis
  fixed(0x9D, 0x0020);  // zero-width non-joiner is drawn as a space
  four(0x81, 0xFB56);   // peh
  four(0x8D, 0xFB7A);   // tcheh
  two(0x8E, 0xFB8A);    // jeh
  four(0x90, 0xFB92);   // gaf
  four(0x98, 0xFED9);   // keheh, drawn with the kaf forms
  four(0xDF, 0xFED9);   // kaf
  two(0xC1, 0xFE80);    // hamza (always isolated, see below)
  two(0xC2, 0xFE81);
  two(0xC3, 0xFE83);
  two(0xC4, 0xFE85);
  two(0xC5, 0xFE87);
  four(0xC6, 0xFE89);
  two(0xC7, 0xFE8D);
  four(0xC8, 0xFE8F);
  four(0xCA, 0xFE95);
  four(0xCB, 0xFE99);
  four(0xCC, 0xFE9D);
  four(0xCD, 0xFEA1);
  four(0xCE, 0xFEA5);
  two(0xCF, 0xFEA9);
  two(0xD0, 0xFEAB);
  two(0xD1, 0xFEAD);
  two(0xD2, 0xFEAF);
  four(0xD3, 0xFEB1);
  four(0xD4, 0xFEB5);
  four(0xD5, 0xFEB9);
  four(0xD6, 0xFEBD);
  four(0xD8, 0xFEC1);
  four(0xD9, 0xFEC5);
  four(0xDA, 0xFEC9);
  four(0xDB, 0xFECD);
  four(0xDD, 0xFED1);
  four(0xDE, 0xFED5);
  four(0xE1, 0xFEDD);
  four(0xE3, 0xFEE1);
  four(0xE4, 0xFEE5);
  four(0xE5, 0xFEE9);
  two(0xE6, 0xFEED);
  four(0xED, 0xFEF1);
  return t;
}

constexpr std::array<ShapeEntry, 256> kShapeTable = BuildShapeTable();

}  // namespace

bool IsJoiningLetter(unsigned char code) {
  for (std::uint16_t letter : kJoiningLetters) {
    if (letter == code) return true;
  }
  return false;
}

std::u16string ShapePersian(std::string_view text) {
  const std::size_t n = text.size();
  std::u16string out(n, u'\0');
  int carried = 4;  // start of text: anything but kNoJoinForward
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto p = i > 0 ? static_cast<unsigned char>(text[i - 1]) : 0;
    const auto x = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0;
    const bool joins_before = IsJoiningLetter(p);
    const bool joins_after = IsJoiningLetter(x);

    int form = kIsolated;
    if (!joins_before) {
      form = joins_after ? kInitial : kIsolated;
    } else if (!joins_after) {
      form = carried == kNoJoinForward ? kIsolated : kFinal;
    } else {
      form = carried == kNoJoinForward ? kInitial : kMedial;
    }

    const ShapeEntry& entry = kShapeTable[c];
    switch (entry.kind) {
      case ShapeClass::FourForm:
        out[i] = static_cast<char16_t>(entry.code + form);
        carried = form;
        break;
      case ShapeClass::TwoForm:
        if (c == 0xC1) {
          out[i] = entry.code;
        } else {
          const bool joined = form == kFinal || form == kMedial;
          out[i] = static_cast<char16_t>(entry.code + (joined ? 1 : 0));
        }
        carried = kNoJoinForward;
        break;
      case ShapeClass::Fixed:
        out[i] = entry.code;
        carried = 0;
        break;
      case ShapeClass::None:
        // Any other byte is the code page's own character: ASCII stays as it
        // is, and the Persian comma, semicolon and question mark (0xA1, 0xBA,
        // 0xBF) come out as themselves, not as the Latin-1 signs of the same
        // value.
        out[i] = platform::Cp1256ToUnicode(c);
        carried = kNoJoinForward;
        break;
    }
  }
  return out;
}

}  // namespace koralt::app
