#pragma once

// Passwords of encrypted tables. A table's key is the MD5 digest of its
// password text; its cipher context comes from the engine's crypto init with
// those 16 bytes. The data file header (offset 172 flag, offset 173 check
// value) stays in the clear so that a reader can tell whether a password fits
// before anything else is deciphered: the check value is the key enciphered
// with its own context, both blocks as one chain.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/crypto/digest.h"

namespace koralt {

class TDataEngine;
class TEngineFile;

inline constexpr std::size_t kMaxPasswordLength = 128;

using TPasswordCheck = std::array<std::uint8_t, 16>;

// The password a new encrypted table takes: `text` without the blanks around
// it, or nothing when that leaves no character or more than 128.
std::optional<std::string> TablePasswordText(std::string_view text);

// The check value stored in the header of a table keyed with `key`.
// `context` is the password's cipher context; it is left reset.
TPasswordCheck MakePasswordCheckValue(const TDataEngine& engine, std::vector<std::uint8_t>& context,
                                      const Md5Digest& key);

// Whether deciphering `check` with `context` gives `key`. A context the
// cipher refuses fits nothing.
bool PasswordFitsCheck(const TDataEngine& engine, std::vector<std::uint8_t>& context, const Md5Digest& key,
                       const TPasswordCheck& check);

// The encrypted flag and check value of the data file `file` (open), read
// from its clear header; nothing when the table has no password. A file too
// short for a header raises KORALT_HEADERCORRUPT.
std::optional<TPasswordCheck> ReadPasswordCheck(TEngineFile& file);

}  // namespace koralt
