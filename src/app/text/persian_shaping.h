#pragma once

// Contextual shaping of Persian text held as Windows-1256 bytes into Unicode
// Arabic presentation forms. The result is drawn as it is (right to left) by
// the text output of text_output.h; no shaping engine touches it afterwards.

#include <string>
#include <string_view>

namespace koralt::app {

// cp1256 letters that join to their neighbours, in table order.
bool IsJoiningLetter(unsigned char code);

// One UTF-16 code unit per input byte; each letter in the presentation form
// (isolated, final, initial, medial) that its neighbours call for. No
// ligatures; any other byte becomes its Windows-1256 character.
std::u16string ShapePersian(std::string_view text);

}  // namespace koralt::app
