#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "storage/data_engine.h"

namespace koralt::tool {

// The whole table as one JSON object: header, fields, records, indexes.
nlohmann::json DumpTable(TDataEngine& engine, const std::string& directory, const std::string& table);

}  // namespace koralt::tool
