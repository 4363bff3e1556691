// The engine's table of custom SQL functions and the call through the
// OnCustomFunction hook.

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "storage/data_engine.h"

namespace koralt {

std::optional<std::string_view> TCustomFunctionCall::MemoText(const TFieldDescriptor& field) const {
  const std::size_t offset = field.Offset;
  if (offset + 9 > ParamRecord.size() || ParamRecord[offset] == 0) return std::nullopt;
  const std::uint32_t length = le::U32(ParamRecord.data() + offset + 1);
  const std::uint32_t handle = le::U32(ParamRecord.data() + offset + 5);
  if (handle == 0 || handle > Memos.size() || Memos[handle - 1].size() != length) return std::nullopt;
  return Memos[handle - 1];
}

const TCustomFunctionDef* TDataEngine::FindCustomFunction(std::string_view name) const {
  for (const TCustomFunctionDef& def : CustomFunctions) {
    if (platform::SameText1256(def.Name, name)) return &def;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> TDataEngine::CallCustomFunction(const TCustomFunctionCall& call) const {
  if (!Hooks.OnCustomFunction) return std::nullopt;
  try {
    return Hooks.OnCustomFunction(call);
  } catch (...) {
    // The application's failure is this value's NULL; the statement goes on.
    return std::nullopt;
  }
}

}  // namespace koralt
