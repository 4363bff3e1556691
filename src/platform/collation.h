#pragma once

// Locale-aware comparison of Windows-1256 text for index keys. A table
// without a locale (id 0) compares bytes as unsigned codes; a table with a
// Windows locale id compares through that locale's collation, ignoring
// non-spacing marks but not case, with punctuation sorted as symbols rather
// than ignored (the same meaning as a "string sort" without non-spacing
// marks).

#include <array>
#include <cstdint>
#include <string_view>

namespace koralt::platform {

using TCollationOrder = std::array<std::uint8_t, 256>;

// -1, 0 or 1. Each text ends at its first NUL byte or at its size,
// whichever comes first, so zero-filled key fields compare as their text.
int CompareText(std::string_view a, std::string_view b, std::uint32_t locale_id);

// The 256 character codes sorted by the locale's comparison of single
// characters (codes that compare equal keep code order): entry 0 is the
// lowest character, entry 255 the highest. Locale 0 gives the identity.
const TCollationOrder& CollationOrder(std::uint32_t locale_id);

// Whether the platform has a collation for the Windows locale id.
bool IsValidLocale(std::uint32_t locale_id);

}  // namespace koralt::platform
