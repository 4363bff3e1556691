// The string functions. Texts are single-byte (Windows-1256), so a
// character is a byte. Several functions give NULL for an empty result;
// a search for the empty text finds nothing (it would otherwise match
// everywhere and never advance).

#include <algorithm>

#include "platform/charcase.h"
#include "sql/functions/function_parts.h"

namespace koralt::sql::functions {
namespace {

// Every non-overlapping occurrence of `from` in `text`, left to right,
// replaced by `to`; nothing when the result would pass the text limit.
std::optional<std::string> ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would match at every position without advancing, and replacing a text
  // with itself changes nothing, so both return the text as it is.
  if (from.empty() || from == to) return std::string(text);
  std::string result;
  std::size_t start = 0;
  // Each search resumes after the previous match, so matches do not overlap: "aaa" with "aa"
  // replaced by "b" gives "ba".
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    // The limit is checked before each append, so the result never passes kMaxFunctionText; the
    // tail after the last match is checked the same way.
    if (result.size() + (at - start) + to.size() > kMaxFunctionText) return std::nullopt;
    result.append(text, start, at - start);
    result.append(to);
    start = at + from.size();
  }
  if (result.size() + (text.size() - start) > kMaxFunctionText) return std::nullopt;
  result.append(text, start);
  return result;
}

std::int32_t CountOccurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::int32_t count = 0;
  // Counting also skips past each match, so "aaaa" holds "aa" twice, not three times.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

void EvalText(const TExpToken& n, TArgs& a, TExpToken& out, const TEvalContext& context) {
  const TValueType type = TypeOf(n);
  auto null = [&] { SetTypedNull(out, type); };
  switch (n.Operator) {
    case op::Upper:
    case op::Lower:
      if (a.AnyNull(1)) return null();
      // Passing false keeps an empty result as an empty string rather than NULL.
      return StringResult(n,
                          platform::MapCase(a[0].StringValue(),
                                            n.Operator == op::Upper ? platform::CaseMapping::Upper
                                                                    : platform::CaseMapping::Lower,
                                            context.Locale),
                          out, false);
    case op::Length:
      // A NULL or missing argument gives 0, not NULL.
      return out.SetInteger(a.Count() < 1 || a[0].IsNull ? 0 : static_cast<std::int32_t>(a[0].StringValue().size()));
    case op::Substring: {
      if (a.AnyNull(2) || (a.Count() > 2 && a[2].IsNull)) return null();
      const std::string_view text = a[0].StringValue();
      const auto from = WholeArg(a[1]);
      if (!from) return null();
      // Positions are 1-based and a start below 1 counts as 1. SUBSTRING of "hello" from 2 for 3
      // gives start 1 and count 3, so "ell".
      const std::int64_t start = std::max<std::int64_t>(*from, 1) - 1;
      const std::int64_t length = static_cast<std::int64_t>(text.size());
      // A start past the end gives NULL. A zero or negative count clamps to 0, and the resulting
      // empty text becomes NULL through StringResult.
      if (start >= length) return null();
      std::int64_t count = length - start;
      if (a.Count() > 2) {
        const auto n_arg = WholeArg(a[2]);
        if (!n_arg) return null();
        count = std::clamp<std::int64_t>(*n_arg, 0, length - start);
      }
      return StringResult(n, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count)), out);
    }
    case op::Left:
    case op::Right: {
      if (a.AnyNull(2)) return null();
      const std::string_view text = a[0].StringValue();
      const auto count = WholeArg(a[1]);
      if (!count) return null();
      const auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(*count, 0, static_cast<std::int64_t>(text.size())));
      // The count is clamped to the text: RIGHT of "hello" by 2 takes from index 3, giving "lo". A
      // count of 0 or less gives NULL through the empty result.
      return StringResult(n, n.Operator == op::Left ? text.substr(0, k) : text.substr(text.size() - k), out);
    }
    case op::Repeat: {
      if (a.AnyNull(2)) return null();
      const std::string_view text = a[0].StringValue();
      const auto times = WholeArg(a[1]);
      if (!times) return null();
      // Negative counts become 0.
      const std::uint64_t n_times = static_cast<std::uint64_t>(std::max<std::int32_t>(*times, 0));
      // Nothing repeated any number of times is empty: no loop over the count.
      if (text.empty() || n_times == 0 || n_times * text.size() > kMaxFunctionText) return null();
      std::string result;
      // The size was checked against kMaxFunctionText above, so the reservation is bounded.
      result.reserve(static_cast<std::size_t>(n_times * text.size()));
      for (std::uint64_t i = 0; i < n_times; ++i) result.append(text);
      return StringResult(n, result, out);
    }
    case op::Concat: {
      // As `a || b`: a NULL side counts as empty.
      std::string result(a.Count() > 0 ? a[0].StringValue() : std::string_view{});
      if (a.Count() > 1) result.append(a[1].StringValue());
      // Two empty sides give an empty string, not NULL.
      return StringResult(n, result, out, false);
    }
    case op::Pos: {
      // The first argument is the text searched for and the second the text searched in. The
      // result is a 1-based position, or 0 when the text is absent or either argument is NULL: "l"
      // in "hello" gives 3.
      if (a.Count() < 2 || a[1].IsNull || a[0].IsNull) return out.SetInteger(0);
      const std::string_view needle = a[0].StringValue();
      if (needle.empty()) return out.SetInteger(0);
      const std::size_t at = a[1].StringValue().find(needle);
      return out.SetInteger(at == std::string_view::npos ? 0 : static_cast<std::int32_t>(at + 1));
    }
    case op::Occurs:
      if (a.Count() < 2 || a[1].IsNull || a[0].IsNull) return out.SetInteger(0);
      // The arguments are in the same order as POS, and non-overlapping occurrences are counted.
      return out.SetInteger(CountOccurrences(a[1].StringValue(), a[0].StringValue()));
    case op::Replace: {
      // Only a NULL or missing third argument, the text, gives NULL; past this test all three
      // arguments exist. A NULL search text acts as empty and leaves the text unchanged, and a
      // NULL replacement deletes each match.
      if (a.AnyNull(3) && (a.Count() < 3 || a[2].IsNull)) return null();
      const std::string_view from = a[0].IsNull ? std::string_view{} : a[0].StringValue();
      const std::string_view to = a[1].IsNull ? std::string_view{} : a[1].StringValue();
      const auto result = ReplaceAll(a[2].StringValue(), from, to);
      // A result over the text limit gives NULL.
      if (!result) return null();
      return StringResult(n, *result, out);
    }
    case op::LTrim:
    case op::RTrim:
    case op::AllTrim: {
      // Without a trim character there is nothing to trim by: NULL.
      if (a.AnyNull(2) || a[0].StringValue().empty()) return null();
      // Only the first character of the trim argument is used; the text to trim is the second
      // argument.
      const char c = a[0].StringValue().front();
      const std::string_view text = a[1].StringValue();
      std::size_t begin = 0, end = text.size();
      // LTRIM skips the right-hand loop and RTRIM the left-hand one; ALLTRIM runs both.
      if (n.Operator != op::RTrim) {
        while (begin < end && text[begin] == c) ++begin;
      }
      if (n.Operator != op::LTrim) {
        while (end > begin && text[end - 1] == c) --end;
      }
      // A text made only of the trim character becomes empty, and so NULL.
      return StringResult(n, text.substr(begin, end - begin), out);
    }
    default:
      return null();
  }
}

}  // namespace koralt::sql::functions
