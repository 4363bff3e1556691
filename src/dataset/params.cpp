// Parameter items and their collection.

#include "dataset/viewer_dataset.h"
#include "platform/charcase.h"

namespace koralt {

// Resolves the item that actually holds type, value and bound state: the first item of the owner
// whose name matches case-insensitively (SameText1256), or this item itself when it has no owner.
// For items "Id" and "ID" in one collection, every read or write on the second goes to the first.
TKORALTParam& TKORALTParam::Target() {
  if (owner_ == nullptr) return *this;
  TKORALTParam* first = owner_->FindParam(name_);
  return first != nullptr ? *first : *this;
}

// The type is derived from the value only while it is still unknown. The SetAs methods set the
// type before calling here, so this derivation is skipped for them.
void TKORALTParam::SetValue(TParamValue value) {
  TKORALTParam& target = Target();
  if (target.data_type_ == TFieldType::ftUnknown) {
    if (std::holds_alternative<std::int16_t>(value)) target.data_type_ = TFieldType::ftSmallint;
    if (std::holds_alternative<std::int32_t>(value)) target.data_type_ = TFieldType::ftInteger;
    if (std::holds_alternative<std::int64_t>(value)) target.data_type_ = TFieldType::ftLargeint;
    if (std::holds_alternative<double>(value)) target.data_type_ = TFieldType::ftFloat;
    if (std::holds_alternative<std::string>(value)) target.data_type_ = TFieldType::ftString;
    if (std::holds_alternative<bool>(value)) target.data_type_ = TFieldType::ftBoolean;
  }
  // Only the empty (monostate) value unbinds. Clear passes nullptr, so a cleared parameter stays
  // bound to a null value and keeps its type.
  target.bound_ = !std::holds_alternative<std::monostate>(value);
  target.value_ = std::move(value);
}

void TKORALTParam::SetAsString(const std::string& value) {
  Target().data_type_ = TFieldType::ftString;
  SetValue(value);
}

void TKORALTParam::SetAsInteger(std::int32_t value) {
  Target().data_type_ = TFieldType::ftInteger;
  SetValue(value);
}

void TKORALTParam::SetAsLargeInt(std::int64_t value) {
  Target().data_type_ = TFieldType::ftLargeint;
  SetValue(value);
}

void TKORALTParam::SetAsFloat(double value) {
  Target().data_type_ = TFieldType::ftFloat;
  SetValue(value);
}

void TKORALTParam::SetAsBoolean(bool value) {
  Target().data_type_ = TFieldType::ftBoolean;
  SetValue(value);
}

// nullptr selects the null alternative, not the empty one; no type branch matches it.
void TKORALTParam::Clear() { SetValue(nullptr); }

std::string TKORALTParam::AsString() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, double>) {
          // std::to_string prints six decimals, so trailing zeros and then a bare point are
          // dropped. For example, 2.5 gives "2.500000", which becomes "2.5", and 3.0 gives
          // "3.000000", then "3.", then "3".
          std::string text = std::to_string(v);
          while (text.size() > 1 && text.back() == '0') text.pop_back();
          if (!text.empty() && text.back() == '.') text.pop_back();
          return text;
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(v);
        } else {
          // The empty and null alternatives both read as an empty text.
          return std::string();
        }
      },
      Value());
}

bool TKORALTParam::IsNull() const {
  const TParamValue& value = Value();
  if (std::holds_alternative<std::monostate>(value) || std::holds_alternative<std::nullptr_t>(value)) return true;
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && text->empty();
}

// Items are rebuilt through Add so that each copy's owner is this collection and same-name sharing
// resolves within it. Each item's own fields are copied directly, not through Target.
TKORALTParams& TKORALTParams::operator=(const TKORALTParams& other) {
  if (this == &other) return *this;
  items_.clear();
  for (const auto& item : other.items_) {
    TKORALTParam& copy = Add(item->name_);
    copy.data_type_ = item->data_type_;
    copy.value_ = item->value_;
    copy.bound_ = item->bound_;
  }
  return *this;
}

TKORALTParam& TKORALTParams::operator[](int index) {
  if (index < 0 || index >= Count()) {
    throw EDatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *items_[static_cast<std::size_t>(index)];
}

const TKORALTParam& TKORALTParams::operator[](int index) const {
  return const_cast<TKORALTParams&>(*this)[index];
}

// Duplicate names are allowed; a later duplicate defers to the first through Target.
TKORALTParam& TKORALTParams::Add(const std::string& name) {
  items_.push_back(std::make_unique<TKORALTParam>(name, this));
  return *items_.back();
}

TKORALTParam* TKORALTParams::FindParam(std::string_view name) {
  for (auto& item : items_) {
    if (platform::SameText1256(item->Name(), name)) return item.get();
  }
  return nullptr;
}

TKORALTParam& TKORALTParams::ParamByName(std::string_view name) {
  if (TKORALTParam* found = FindParam(name)) return *found;
  throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

void TKORALTParams::AssignValues(const TKORALTParams& old) {
  for (auto& item : items_) {
    const TKORALTParam* before = const_cast<TKORALTParams&>(old).FindParam(item->Name());
    // Only the first item of each name receives values, because later items of that name read
    // through it anyway. The source is likewise the first item of that name in old.
    if (before == nullptr || FindParam(item->Name()) != item.get()) continue;
    item->data_type_ = before->data_type_;
    item->value_ = before->value_;
    item->bound_ = before->bound_;
  }
}

// Builds a new list from the first statement's marker names, copies over values for names that
// survive, then assigns back. Assigning through operator= re-parents the items to this collection.
void TKORALTParams::Rebuild(std::string_view sql) {
  TKORALTParams fresh;
  for (const std::string& name : ExtractStatement(sql).ParamNames) fresh.Add(name);
  fresh.AssignValues(*this);
  *this = fresh;
}

}  // namespace koralt
