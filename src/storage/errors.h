#pragma once

// Error reporting shared by the whole engine: the context that describes a
// failure, the exception that carries it to the application, and the tables
// that turn an error code into its message and its constant name.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error_codes.h"

namespace koralt {

// The longest text any context field or composed message may hold.
inline constexpr std::size_t kErrorTextLimit = 255;

// The texts a caller can attach to a failure; empty where they do not apply.
struct ErrorArgs {
  std::string RemoteAddress{};
  std::string UserName{};
  std::string DatabaseName{};
  std::string TableName{};
  std::string FieldName{};
  std::string IndexName{};
  std::string MessageText{};
  std::string ProcedureName{};
  std::string EventName{};
};

struct ErrorContext {
  std::uint16_t ErrorCode = 0;
  std::int32_t OSErrorCode = 0;
  std::int32_t SocketErrorCode = 0;
  ErrorArgs Texts;

  void Clear() { *this = ErrorContext{}; }
};

class EKORALTEngineError : public std::runtime_error {
public:
  // `message` is the composed message text (without the "KORALT Engine Error # " prefix).
  EKORALTEngineError(const ErrorContext& context, const std::string& message);

  std::uint16_t ErrorCode() const { return context_.ErrorCode; }
  std::int32_t OSErrorCode() const { return context_.OSErrorCode; }
  std::int32_t SocketErrorCode() const { return context_.SocketErrorCode; }
  const ErrorContext& Context() const { return context_; }
  const std::string& ErrorMessage() const { return message_; }

private:
  ErrorContext context_;
  std::string message_;
};

// The message for `code` with its "%s" places filled from `context`, cut to
// 254 characters; empty for a code the table does not know.
std::string ComposeErrorMessage(std::uint16_t code, const ErrorContext& context);

// The constant name ("KORALT_...") for `code`; empty when it has none.
std::string ErrorNameOf(std::uint16_t code);

// The engine error code of an exception; 11047 for anything else.
std::uint16_t ErrorCodeOf(const std::exception& error);

// Builds the context (cutting every text to 255 characters), keeps a copy of
// it as the process's current error context, and throws. Every engine failure
// passes through here; it never returns.
[[noreturn]] void RaiseError(std::uint16_t code, const ErrorArgs& args = {});

// A copy of the context of the most recent failure.
ErrorContext CurrentErrorContext();

// Shorthand for the many failures that name only a table.
[[noreturn]] void RaiseTableError(std::uint16_t code, std::string_view table_name);

}  // namespace koralt
