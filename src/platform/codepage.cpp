#include "platform/codepage.h"

#include <unicode/ucnv.h>

#include <memory>
#include <vector>

namespace koralt::platform {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter OpenConverter(const char* name, bool strict) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  if (strict) {
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  return U_SUCCESS(status) ? std::move(converter) : nullptr;
}

// Converts between two code pages through UTF-16; nothing on any failure.
std::optional<std::string> Convert(const char* from_name, const char* to_name, std::string_view text) {
  if (text.empty()) return std::string();
  Converter from = OpenConverter(from_name, true);
  Converter to = OpenConverter(to_name, true);
  if (!from || !to) return std::nullopt;
  std::vector<char> out(text.size() * 4 + 16);
  char* target = out.data();
  const char* source = text.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, text.data() + text.size(),
                 nullptr, nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::string(out.data(), static_cast<std::size_t>(target - out.data()));
}

}  // namespace

std::string Cp1256ToUtf8(std::string_view text) {
  auto converted = Convert("windows-1256", "UTF-8", text);
  return converted ? *converted : std::string();
}

std::optional<std::string> Utf8ToCp1256(std::string_view text) {
  if (text.empty()) return std::string();
  Converter utf8 = OpenConverter("UTF-8", true);
  Converter cp1256 = OpenConverter("windows-1256", true);
  if (!utf8 || !cp1256) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> wide(text.size() + 1);
  int32_t length = ucnv_toUChars(utf8.get(), wide.data(), static_cast<int32_t>(wide.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Persian keyboards type the Farsi yeh and Persian digits, which the code
  // page writes as the Arabic yeh and plain digits, as Windows itself does.
  for (int32_t i = 0; i < length; ++i) {
    UChar& c = wide[static_cast<std::size_t>(i)];
    if (c == 0x06CC) c = 0x064A;
    if (c >= 0x06F0 && c <= 0x06F9) c = static_cast<UChar>('0' + (c - 0x06F0));
    if (c >= 0x0660 && c <= 0x0669) c = static_cast<UChar>('0' + (c - 0x0660));
  }
  std::vector<char> out(static_cast<std::size_t>(length) * 2 + 4);
  int32_t written = ucnv_fromUChars(cp1256.get(), out.data(), static_cast<int32_t>(out.size()), wide.data(),
                                    length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::string(out.data(), static_cast<std::size_t>(written));
}

}  // namespace koralt::platform
