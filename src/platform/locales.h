#pragma once

// The locales the platform offers, named by Windows locale identifiers
// because that is what table headers store.

#include <cstdint>
#include <string>
#include <vector>

namespace koralt::platform {

struct SystemLocale {
  std::uint32_t Id = 0;
  std::string Name;          // English display name, e.g. "Persian (Iran)"
  std::string Abbreviation;  // three letters, e.g. "FAS"
};

// Every locale with a Windows identifier, plus the German phone-book
// order, sorted by display name.
std::vector<SystemLocale> SystemLocales();

}  // namespace koralt::platform
