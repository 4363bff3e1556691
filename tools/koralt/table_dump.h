#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "storage/data_engine.h"

namespace koralt::tool {

// The whole table as one JSON object: header, fields, records, indexes. A
// table with a password is read only with `password`.
nlohmann::json DumpTable(TDataEngine& engine, const std::string& directory, const std::string& table,
                         const std::optional<std::string>& password = std::nullopt);

}  // namespace koralt::tool
