#pragma once

// Conversions between Windows-1256 bytes and Unicode, for text that enters
// the viewer from outside (the bundled sample, typed input, fixed messages
// written in the source as UTF-8). Inside the viewer text stays cp1256.

#include <string>
#include <string_view>

namespace koralt::app {

// The Unicode code point of a cp1256 byte.
char16_t Cp1256ToUnicode(unsigned char byte);

// UTF-16 text to cp1256. Characters cp1256 lacks take their customary
// stand-ins (Persian yeh U+06CC becomes the Arabic yeh 0xED); anything else
// unrepresentable becomes '?'.
std::string Utf16ToCp1256(std::u16string_view text);

// UTF-8 text to cp1256 (the same stand-ins). Invalid UTF-8 becomes '?'.
std::string Utf8ToCp1256(std::string_view text);

// cp1256 to plain UTF-16 (no shaping); for editors that show typed text.
std::u16string Cp1256ToUtf16(std::string_view text);

}  // namespace koralt::app
