#pragma once

// Conversion between the engine's Windows-1256 text and Unicode, for the
// places where text leaves or enters the engine and the viewer (tools,
// JSON, typed input, messages). The byte table comes from ICU's
// "windows-1256" converter.

#include <optional>
#include <string>
#include <string_view>

namespace koralt::platform {

// The Unicode character of a byte; every byte has one.
char16_t Cp1256ToUnicode(unsigned char byte);

// The byte of a character. Persian text is commonly typed with characters
// the code page writes differently: the Farsi yeh becomes the Arabic yeh,
// heh with yeh above and the ae letter become heh, and Persian or
// Arabic-Indic digits become plain digits. Nothing for any other character
// the code page lacks.
std::optional<char> UnicodeToCp1256(char32_t code);

std::string Cp1256ToUtf8(std::string_view text);
std::u16string Cp1256ToUtf16(std::string_view text);

// Nothing when the text is not valid UTF-8 or holds a character that has no byte.
std::optional<std::string> Utf8ToCp1256(std::string_view text);

// The same conversions for text that must get through whatever it holds:
// a character without a byte, or a broken UTF-8 sequence, becomes '?'.
std::string Utf8ToCp1256Lossy(std::string_view text);
std::string Utf16ToCp1256Lossy(std::u16string_view text);

}  // namespace koralt::platform
