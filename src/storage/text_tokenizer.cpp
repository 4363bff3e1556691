// Splitting field text into the words of a text index.

#include <algorithm>

#include "storage/data_engine.h"

namespace koralt {
namespace {

// A word stops growing at this many bytes. Its further include characters are dropped until the
// next space character ends the word.
constexpr std::size_t kMaxWordLength = 61;
// The ceiling of a word's count in count mode.
constexpr std::uint32_t kMaxWordCount = 65535;

}  // namespace

std::vector<std::string> TDataEngine::DefaultStopWords() {
  return {"A",  "AN",   "AND",  "BE",   "FOR",  "HOW",  "IN",   "IS",    "IT",   "OF",   "ON",
          "OR", "THAT", "THE",  "THIS", "TO",   "WAS",  "WHAT", "WHEN",  "WHICH", "WHY", "WILL"};
}

TCharSet TDataEngine::DefaultSpaceChars() {
  TCharSet set;
  // Byte 0 is not set, so a zero byte neither ends a word nor joins one.
  for (int c = 1; c <= 32; ++c) set.set(static_cast<std::size_t>(c));
  for (unsigned char c : std::string_view("*+,-./:;<=>\\`")) set.set(c);
  return set;
}

TCharSet TDataEngine::DefaultIncludeChars() {
  TCharSet set;
  for (int c = 'A'; c <= 'Z'; ++c) set.set(static_cast<std::size_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) set.set(static_cast<std::size_t>(c));
  for (int c = '0'; c <= '9'; ++c) set.set(static_cast<std::size_t>(c));
  set.set('_');
  // Byte 255 is left out.
  for (int c = 128; c <= 254; ++c) set.set(static_cast<std::size_t>(c));
  return set;
}

void TDataEngine::TokenizeText(std::string_view table, std::string_view field, std::string_view text,
                               const TCharSet& include, const TCharSet& spaces, bool wildcard_allowed,
                               bool count_mode, std::vector<TTextToken>& out) const {
  out.clear();
  std::string word;
  // Byte offset in text of the first kept character of the current word.
  std::uint32_t word_start = 0;

  auto finish_word = [&] {
    if (word.empty()) return;
    // A word that FilterToken rejects is dropped but still cleared.
    if (FilterToken(table, field, word)) {
      if (count_mode) {
        // The search is linear over the tokens collected so far, so repeats of a word merge into
        // one entry.
        auto it = std::find_if(out.begin(), out.end(), [&](const TTextToken& t) { return t.Word == word; });
        if (it != out.end()) {
          // Saturates rather than wraps: a word seen 70000 times stays at 65535.
          it->Value = std::min(it->Value + 1, kMaxWordCount);
        } else {
          out.push_back(TTextToken{word, 1});
        }
      } else {
        // In position mode Value is the start offset: for "ab cd" the tokens are "ab" at 0 and
        // "cd" at 3, and repeated words each get an entry.
        out.push_back(TTextToken{word, word_start});
      }
    }
    word.clear();
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // DefaultSpaceChars contains '*', so when wildcards are allowed a '*' joins the word instead
    // of ending it.
    bool wildcard = wildcard_allowed && c == '*';
    if (spaces.test(c) && !wildcard) {
      finish_word();
      continue;
    }
    // A byte that is in neither set is skipped without ending the word: with the defaults, "a!b"
    // gives "ab".
    if ((include.test(c) || wildcard) && word.size() < kMaxWordLength) {
      if (word.empty()) word_start = static_cast<std::uint32_t>(i);
      word += static_cast<char>(c);
    }
  }
  // Flushes a word that runs to the end of the text.
  finish_word();
}

}  // namespace koralt
