#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "storage/data_engine.h"

namespace koralt::tool {

// A description that cannot be loaded: says which record and field.
class LoadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Creates the table from a JSON description and fills it, making the
// directory first when it does not exist. On any failure the table's files
// are removed again and the error passes on.
void LoadTable(TDataEngine& engine, const std::string& directory, const std::string& table,
               const nlohmann::json& description);

}  // namespace koralt::tool
