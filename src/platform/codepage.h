#pragma once

// Conversion between the engine's Windows-1256 text and UTF-8, for the
// places where text leaves or enters the engine as Unicode (tools, JSON).

#include <optional>
#include <string>
#include <string_view>

namespace koralt::platform {

// Every Windows-1256 byte has a Unicode character, so this never fails.
std::string Cp1256ToUtf8(std::string_view text);

// Nothing when the text is not valid UTF-8 or holds a character that
// Windows-1256 lacks. The Farsi yeh becomes the Arabic yeh and Persian or
// Arabic-Indic digits become plain digits, the forms the code page uses.
std::optional<std::string> Utf8ToCp1256(std::string_view text);

}  // namespace koralt::platform
