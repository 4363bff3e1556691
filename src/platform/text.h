#pragma once

#include <string_view>

namespace koralt::platform {

// Names, paths and value texts are compared and stored without the blanks
// (code 32) around them.
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace koralt::platform
