#pragma once

// What import and export share: the checks of the options made before the
// file is touched, and the progress reports.

#include <cstdint>
#include <string>

#include "sql/transfer/text_transfer.h"

namespace koralt {
class TDataCursor;
struct TFieldDescriptor;
}  // namespace koralt

namespace koralt::sql {

// Raises `code` (KORALT_IMPORTERROR or KORALT_EXPORTERROR) naming the
// cursor's table with `message`, and `field` as the error's field name.
[[noreturn]] void TransferError(const TDataCursor& cursor, std::uint16_t code, const std::string& message,
                                const std::string& field = {});

// Refuses a delimiter that would make lines ambiguous (a quote, a blank, a
// control character other than a tab, the decimal separator) and a decimal
// separator that would make numbers ambiguous (a digit, a sign, an exponent
// letter, a quote, a blank, a control character). `direction` is "import" or
// "export" for the message.
void CheckSeparators(const TDataCursor& cursor, const TTextTransferOptions& options, std::uint16_t code,
                     const char* direction);

// The descriptor of each column (nullptr for an empty entry); a number that
// is not a field of the table raises KORALT_OUTOFRANGE.
std::vector<const TFieldDescriptor*> ColumnFields(const TDataCursor& cursor, const std::vector<int>& columns);

// Percentages reported to the cursor's OnProgress whenever they have grown
// by the session's step (100 div ProgressSteps) since the last report.
class TTransferProgress {
public:
  explicit TTransferProgress(TDataCursor& cursor);
  // `done` of `total`; nothing is reported for a total of 0.
  void At(std::uint64_t done, std::uint64_t total);
  // 100, unless that was the last report.
  void Done();

private:
  TDataCursor& cursor_;
  int every_;
  int last_ = 0;
};

}  // namespace koralt::sql
