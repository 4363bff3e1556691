#pragma once

// What CREATE TABLE, ALTER TABLE and CREATE INDEX hand to the table layer:
// the structure of a table built from the parsed column, key and option
// clauses. Names are looked up without regard to case; a name that is not
// there is refused with the statement's message (KORALT_SQLPARSE), before
// any file is touched.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/data_directory.h"
#include "sql/statement/query_statement.h"
#include "storage/table/index_file.h"

namespace koralt::sql::definition {

// Raises KORALT_SQLPARSE with `message` for the database.
[[noreturn]] void Refuse(const std::string& database, const std::string& message);

// The field a column definition describes (numbered later by the table layer).
TFieldDescriptor FieldOf(const TColumnDefinition& column);

// An index over named columns of `structure`: table columns and the pseudo
// fields "RecordID" and "RecordHash". A name that is none of them is
// refused with "Invalid field name '<name>' specified for index '<index>'".
TIndexDefinition IndexOf(const std::string& database, const TTableStructure& structure, const std::string& name,
                         const std::vector<TIndexColumn>& columns, bool unique, bool no_case, std::int32_t compression);

// The whole structure of CREATE TABLE, with its text-index parameters when
// it has a text index.
struct TCreateDefinition {
  TTableStructure Structure;
  std::optional<TTextIndexParams> TextParams;
};
TCreateDefinition CreateDefinition(const std::string& database, const TDataQuery& query, TDataEngine& engine);

// Applies the ADD, REDEFINE and DROP actions of ALTER TABLE in list order
// and then the table options the statement gives; everything else keeps
// the table's value. `current_params` are the table's text-index
// parameters; the result holds new ones only when the statement gives some.
std::optional<TTextIndexParams> ApplyAlter(const std::string& database, const TDataQuery& query,
                                           TTableStructure& structure, const TTextIndexParams& current_params);

}  // namespace koralt::sql::definition
