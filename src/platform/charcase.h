#pragma once

// Character case of Windows-1256 text. Table texts are single-byte
// Windows-1256; a table without a locale (locale id 0) changes case by the
// code page alone, a table with a locale by that locale's case rules.

#include <cstdint>
#include <string>
#include <string_view>

namespace koralt::platform {

enum class CaseMapping { Upper, Lower };

// One byte of Windows-1256 in upper or lower case: the Latin letters A-Z and
// a-z and the pair 0x8C/0x9C (the OE ligature). The accented lower-case Latin
// letters of the code page have no upper-case partner in it and stay as they
// are; Arabic and Persian letters have no case.
char ToUpper1256(char c);
char ToLower1256(char c);

std::string ToUpper1256(std::string_view text);
std::string ToLower1256(std::string_view text);

// True when both texts are equal after upper-casing them by the code page.
bool SameText1256(std::string_view a, std::string_view b);

// Changes the case of `text` as a table with `locale_id` does: locale 0 by
// the code page; any other Windows locale id by that locale's case mapping
// (character by character through Unicode). A character whose mapped form
// has no single Windows-1256 code keeps its original code. An unknown
// locale id maps with the language-neutral rules.
std::string MapCase(std::string_view text, CaseMapping mapping, std::uint32_t locale_id);

}  // namespace koralt::platform
