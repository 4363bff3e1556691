#pragma once

// The parameter record of a custom function call and the reading of its
// result (see TCustomFunctionCall for the layout).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sql/exp_token.h"
#include "sql/functions/value_convert.h"
#include "storage/data_engine.h"
#include "storage/records/field_types.h"

namespace koralt::sql {

struct TParameterRecord {
  std::vector<std::uint8_t> Record;
  std::vector<TFieldDescriptor> Fields;
  // Texts passed by reference; they view the argument nodes, which must
  // outlive the record.
  std::vector<std::string_view> Memos;
};

// Lays the argument values out as a record. A string of more than 512
// characters and any BLOB or memo is passed by reference as a memo field;
// other values are copied; a variable-length string loses its trailing
// blanks and an empty one is NULL; an untyped NULL takes its parameter's
// declared type (`def` may be null). False when the record would not fit
// 16-bit offsets.
bool BuildParameterRecord(const std::vector<const TExpToken*>& args, const TCustomFunctionDef* def,
                          TParameterRecord& out);

// Takes the bytes a custom function returned as a value of `type`: a text
// up to its first NUL (cut to a declared string size), bytes as they are,
// and fixed-size values from their record encoding. False for a result too
// short for its type and for an empty text.
bool TakeCustomResult(std::span<const std::uint8_t> bytes, const TValueType& type, TExpToken& out);

}  // namespace koralt::sql
