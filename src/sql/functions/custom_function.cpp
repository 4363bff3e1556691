// Calling a custom function: the evaluated arguments laid out as a record
// with one field per parameter, the engine's CallCustomFunction, and the
// returned bytes taken as a value of the declared result type.

#include <cstring>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "sql/functions/custom_function.h"
#include "sql/functions/function_parts.h"
#include "storage/records/bcd.h"
#include "storage/data_engine.h"

namespace koralt::sql {
namespace {

constexpr std::size_t kMaxStringParameter = 512;
// Field offsets are 16-bit.
constexpr std::uint32_t kMaxParameterRecord = 65535;


}  // namespace

bool BuildParameterRecord(const std::vector<const TExpToken*>& args, const TCustomFunctionDef* def,
                          TParameterRecord& out) {
  // Resets the output so fields, record bytes and memo views from an earlier call never leak into
  // this one.
  out = TParameterRecord{};
  // Fields are numbered from 1 and named PARAM1, PARAM2 and so on in argument order, so the callee
  // finds parameter i in field i+1.
  out.Fields.resize(args.size());
  // What each field holds: the bytes to copy, or a text passed by reference.
  struct TPlan {
    bool has_value = false;
    bool by_reference = false;
    std::string_view text{};
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
  };
  // Layout needs every field's type and length before any byte can be written, so this first pass
  // only records what to copy, and the copying waits until DeriveFieldLayout has set the offsets.
  std::vector<TPlan> plans(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const TExpToken& v = *args[i];
    TFieldDescriptor& f = out.Fields[i];
    TPlan& plan = plans[i];
    f.FieldNo = static_cast<std::int16_t>(i + 1);
    f.FieldName = "PARAM" + std::to_string(i + 1);
    if (v.DataType == dt::Unknown) {
      // An untyped NULL takes the declared type of its parameter.
      const bool declared = def != nullptr && i < def->Params.size();
      // With no definition, or more arguments than declared parameters, the NULL falls back to a
      // string field.
      f.DataType = static_cast<FieldType>(declared ? def->Params[i].DataType : dt::String);
      f.SubType = static_cast<FieldSubtype>(declared ? def->Params[i].SubType : 0);
      // A NULL still needs a field of nonzero length, so strings and byte fields get length 1;
      // their null flag stays 0 because has_value is false.
      if (f.DataType == FieldType::String) f.Length = 1;
      if (f.DataType == FieldType::Bytes || f.DataType == FieldType::VarBytes) f.Length = 1;
      continue;
    }
    if (IsStringFamily(v.DataType, v.SubType) || v.DataType == dt::Blob) {
      std::string_view text;
      if (v.DataType == dt::Blob && v.SubType != st::Memo) {
        // The BLOB's recorded size is clamped to what the node holds, so a negative size gives an
        // empty text and an oversized one cannot read past the buffer.
        const std::int32_t size = std::max(0, std::min(v.Size, v.Capacity()));
        text = std::string_view(reinterpret_cast<const char*>(v.Data()), static_cast<std::size_t>(size));
      } else {
        text = v.StringValue();
      }
      const bool memo = v.DataType == dt::Blob;
      // A variable-length string loses its trailing blanks, as it would in
      // a table; an empty one is NULL.
      if (!memo && v.SubType != st::FixedChar) {
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      }
      // Example: a 600-character string, after trailing blanks are cut, exceeds 512 and becomes a
      // memo field passed by reference, while a 40-character one is copied into a String field of
      // length 40.
      if (memo || text.size() > kMaxStringParameter) {
        f.DataType = FieldType::Blob;
        f.SubType = FieldSubtype::Memo;
        plan.by_reference = true;
      } else {
        f.DataType = FieldType::String;
        f.SubType = static_cast<FieldSubtype>(v.SubType);
        // An empty text still gets length 1 so the field exists; with has_value false it is
        // written as NULL.
        f.Length = static_cast<std::uint16_t>(std::max<std::size_t>(text.size(), 1));
      }
      plan.text = text;
      plan.has_value = !text.empty() && !v.IsNull;
      continue;
    }
    f.DataType = static_cast<FieldType>(v.DataType);
    f.SubType = static_cast<FieldSubtype>(v.SubType);
    f.Scale = v.Scale;
    const std::int32_t size = IsBytesType(v.DataType) ? v.Size : FixedSizeOf(v.DataType);
    // Fails for a non-positive size, a size larger than the node's buffer (which would over-read
    // in the copy below), or one beyond 16-bit offsets.
    if (size <= 0 || size > v.Capacity() || size > static_cast<std::int32_t>(kMaxParameterRecord)) return false;
    if (IsBytesType(v.DataType)) f.Length = static_cast<std::uint16_t>(size);
    plan.bytes = v.Data();
    plan.size = static_cast<std::size_t>(size);
    plan.has_value = !v.IsNull;
  }
  std::uint32_t total = kRecordHeaderSize;
  // Each field costs its physical size plus one byte, the flag byte that is set to 1 below when
  // the field holds a value; the total is checked against the limit before any offsets are
  // assigned.
  for (const TFieldDescriptor& f : out.Fields) total += PhysicalSizeOf(f.DataType, f.Length) + 1u;
  if (total > kMaxParameterRecord) return false;
  const std::uint32_t length = DeriveFieldLayout(out.Fields);
  // The zero fill leaves every null flag at 0 and pre-terminates copied strings.
  out.Record.assign(length, 0);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const TFieldDescriptor& f = out.Fields[i];
    const TPlan& plan = plans[i];
    if (!plan.has_value) continue;
    std::uint8_t* at = out.Record.data() + f.Offset;
    at[0] = 1;
    if (plan.by_reference) {
      out.Memos.push_back(plan.text);
      // A memo field holds the text length at offset 1 and, at offset 5, the 1-based position of
      // its view in Memos, both as little-endian 32-bit values.
      le::PutU32(at + 1, static_cast<std::uint32_t>(plan.text.size()));
      le::PutU32(at + 5, static_cast<std::uint32_t>(out.Memos.size()));
    } else if (plan.bytes == nullptr) {
      std::memcpy(at + 1, plan.text.data(), plan.text.size());  // the NUL is already there
    } else {
      std::memcpy(at + 1, plan.bytes, plan.size);
    }
  }
  return true;
}

bool TakeCustomResult(std::span<const std::uint8_t> bytes, const TValueType& type, TExpToken& out) {
  auto text = [&] {
    // Text results stop at the first NUL; with none the whole buffer is the text.
    const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()) : bytes.size();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), length);
  };
  switch (type.Type) {
    case dt::String: {
      std::string_view t = text();
      if (t.empty()) return false;
      // A declared size counts the terminator: with Size 11 a 15-character result keeps its first
      // 10 characters.
      if (type.Size > 1 && t.size() > static_cast<std::size_t>(type.Size - 1)) t = t.substr(0, type.Size - 1);
      out.SetString(t);
      out.SubType = type.SubType;
      return true;
    }
    case dt::Blob:
      if (type.SubType == st::Memo) {
        if (text().empty()) return false;
        out.SetString(text(), st::Memo);
        return true;
      }
      // Binary BLOBs keep their bytes, including zeros, and an empty BLOB is still a value rather
      // than NULL.
      out.SetBytes(bytes, dt::Blob);
      out.SubType = type.SubType;
      return true;
    case dt::Bytes:
    case dt::VarBytes:
      out.SetBytes(bytes, type.Type);
      return true;
    default:
      break;
  }
  const std::int32_t size = FixedSizeOf(type.Type);
  // Types with no fixed size, and buffers shorter than the type's encoding, give false, which the
  // caller turns into a typed NULL.
  if (size == 0 || bytes.size() < static_cast<std::size_t>(size)) return false;
  const std::uint8_t* p = bytes.data();
  switch (type.Type) {
    case dt::Boolean:
      // Booleans are read as a 16-bit word, and any nonzero value is true.
      out.SetBoolean(le::U16(p) != 0);
      return true;
    case dt::SmallInt:
      out.SetSmallInt(le::I16(p));
      return true;
    case dt::Word:
      out.SetWord(le::U16(p));
      return true;
    case dt::Integer:
      out.SetInteger(le::I32(p));
      out.SubType = type.SubType;
      return true;
    case dt::LargeInt:
      out.SetLargeInt(le::I64(p));
      return true;
    case dt::Date:
      out.SetDate(le::I32(p));
      return true;
    case dt::Time:
      out.SetTime(le::I32(p));
      return true;
    case dt::Float:
      out.SetFloat(le::F64(p), type.SubType == st::Money ? st::Money : 0);
      return true;
    case dt::Timestamp:
      out.SetTimestamp(le::F64(p));
      return true;
    case dt::Bcd:
      // The scale comes from the low six bits of the second byte, capped at kCurrencyDecimals.
      out.SetBcd(BcdToCurrency(p), static_cast<std::uint8_t>(std::min(p[1] & 0x3F, kCurrencyDecimals)));
      return true;
    default:
      return false;
  }
}

namespace functions {

void EvalCustom(const TExpToken& n, TArgs& args, TExpToken& out) {
  // The node's own type decides how the result bytes are read and what NULL is returned on
  // failure.
  const TValueType type = TypeOf(n);
  const TDataEngine* engine = CurrentEngine();
  const TCustomFunctionDef* def = engine != nullptr ? engine->FindCustomFunction(n.Text) : nullptr;
  // With no current engine or no function of that name the call yields a NULL of the node's type
  // rather than an error.
  if (def == nullptr) return SetTypedNull(out, type);
  std::vector<const TExpToken*> values;
  values.reserve(args.Count());
  for (std::size_t i = 0; i < args.Count(); ++i) values.push_back(&args[i]);
  TParameterRecord record;
  if (!BuildParameterRecord(values, def, record)) return SetTypedNull(out, type);
  TCustomFunctionCall call;
  // The name is upper-cased before the engine is called.
  call.Name = platform::ToUpper1256(n.Text);
  call.ParamCount = values.size();
  call.ParamRecord = record.Record;
  call.ParamFields = record.Fields;
  call.Memos = record.Memos;
  call.ResultType = n.DataType;
  call.ResultSubType = n.SubType;
  const auto result = engine->CallCustomFunction(call);
  // A failed call and an unreadable result both give the same typed NULL, so callers cannot tell
  // them apart.
  if (!result || !TakeCustomResult(*result, type, out)) SetTypedNull(out, type);
}

}  // namespace functions
}  // namespace koralt::sql
