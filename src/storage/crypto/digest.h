/*
 * Declares MD5 of a byte span, or of a text's bytes, as a 16-byte array.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace koralt {

using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest Md5(std::span<const std::uint8_t> bytes);
Md5Digest Md5(std::string_view text);

}  // namespace koralt
