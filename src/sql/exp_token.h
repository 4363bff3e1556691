#pragma once

// The expression node. One class serves as lexical token, tree node and
// value: a parsed filter, default, constraint or SQL expression is a tree of
// these, and evaluation produces one more of them holding the result as a
// constant. Nodes come from one process-wide pool of spare nodes so that
// building and evaluating expressions allocates little.
//
// Ownership: a tree owns its children (left, right, arguments). Trees are
// held through TExpPtr, which returns the whole tree to the pool; the
// release walks the tree without recursion, so no tree shape can exhaust
// the stack there.
//
// Thread safety: a tree is used by one thread at a time; the pool has its
// own lock, under which nothing else is taken.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace koralt {
struct TFieldDescriptor;
}

namespace koralt::sql {

enum class NodeKind : std::uint8_t {
  None = 0,
  Unary = 1,
  Binary = 2,
  StringCompare = 3,
  Column = 4,
  Constant = 5,
  SubSelect = 6,
  Function = 10,
  Predicate = 12,
};

// Operator and function codes.
namespace op {
inline constexpr std::uint8_t IsNullTest = 1;     // unary: operand is NULL
inline constexpr std::uint8_t IsNotNullTest = 2;  // unary: operand is not NULL
inline constexpr std::uint8_t Eq = 3;
inline constexpr std::uint8_t Ne = 4;
inline constexpr std::uint8_t Gt = 5;
inline constexpr std::uint8_t Lt = 6;
inline constexpr std::uint8_t Ge = 7;
inline constexpr std::uint8_t Le = 8;
inline constexpr std::uint8_t Not = 9;
inline constexpr std::uint8_t And = 10;
inline constexpr std::uint8_t Or = 11;
inline constexpr std::uint8_t Negate = 15;
inline constexpr std::uint8_t Plus = 16;
inline constexpr std::uint8_t Add = 17;
inline constexpr std::uint8_t Sub = 18;
inline constexpr std::uint8_t Mul = 19;
inline constexpr std::uint8_t Div = 20;
inline constexpr std::uint8_t Sum = 21;
inline constexpr std::uint8_t RunSum = 22;
inline constexpr std::uint8_t Count = 23;
inline constexpr std::uint8_t Min = 24;
inline constexpr std::uint8_t Max = 25;
inline constexpr std::uint8_t Avg = 26;
inline constexpr std::uint8_t Like = 27;
inline constexpr std::uint8_t InList = 28;
inline constexpr std::uint8_t InSelect = 29;
inline constexpr std::uint8_t Upper = 30;
inline constexpr std::uint8_t Lower = 31;
inline constexpr std::uint8_t Between = 32;
inline constexpr std::uint8_t NotBetween = 33;
inline constexpr std::uint8_t NotLike = 34;
inline constexpr std::uint8_t NotInList = 35;
inline constexpr std::uint8_t NotInSelect = 36;
inline constexpr std::uint8_t Substring = 37;
inline constexpr std::uint8_t Replace = 38;
inline constexpr std::uint8_t Pos = 39;
inline constexpr std::uint8_t Occurs = 40;
inline constexpr std::uint8_t LTrim = 41;
inline constexpr std::uint8_t RTrim = 42;
inline constexpr std::uint8_t AllTrim = 43;
inline constexpr std::uint8_t Length = 44;
inline constexpr std::uint8_t Left = 45;
inline constexpr std::uint8_t Right = 46;
inline constexpr std::uint8_t Repeat = 47;
inline constexpr std::uint8_t Concat = 48;
inline constexpr std::uint8_t Cast = 49;
inline constexpr std::uint8_t ExtractYear = 50;    // ... 59 MSECOND
inline constexpr std::uint8_t ExtractMSecond = 59;
inline constexpr std::uint8_t YearsFromMSecs = 60;  // ... 65 MSECSFROMMSECS
inline constexpr std::uint8_t MSecsFromMSecs = 65;
inline constexpr std::uint8_t If = 66;
inline constexpr std::uint8_t Coalesce = 67;
inline constexpr std::uint8_t IfNull = 68;
inline constexpr std::uint8_t Abs = 69;
inline constexpr std::uint8_t Round = 70;
inline constexpr std::uint8_t Mod = 71;
inline constexpr std::uint8_t Acos = 72;
inline constexpr std::uint8_t Asin = 73;
inline constexpr std::uint8_t Atan = 74;
inline constexpr std::uint8_t Atan2 = 75;
inline constexpr std::uint8_t Ceiling = 76;
inline constexpr std::uint8_t Cos = 77;
inline constexpr std::uint8_t Cot = 78;
inline constexpr std::uint8_t Degrees = 79;
inline constexpr std::uint8_t Exp = 80;
inline constexpr std::uint8_t Floor = 81;
inline constexpr std::uint8_t Log = 82;
inline constexpr std::uint8_t Log10 = 83;
inline constexpr std::uint8_t Pi = 84;
inline constexpr std::uint8_t Power = 85;
inline constexpr std::uint8_t Radians = 86;
inline constexpr std::uint8_t Rand = 87;
inline constexpr std::uint8_t Sign = 88;
inline constexpr std::uint8_t Sin = 89;
inline constexpr std::uint8_t Sqrt = 90;
inline constexpr std::uint8_t Tan = 91;
inline constexpr std::uint8_t Truncate = 92;
inline constexpr std::uint8_t TextSearch = 93;
inline constexpr std::uint8_t TextOccurs = 94;
inline constexpr std::uint8_t LastAutoInc = 95;
inline constexpr std::uint8_t IdentCurrent = 96;
inline constexpr std::uint8_t Custom = 97;
}  // namespace op

// Data type codes of values (the engine's field type codes).
namespace dt {
inline constexpr std::uint8_t Unknown = 0;
inline constexpr std::uint8_t String = 1;
inline constexpr std::uint8_t Date = 2;
inline constexpr std::uint8_t Blob = 3;
inline constexpr std::uint8_t Boolean = 4;
inline constexpr std::uint8_t SmallInt = 5;
inline constexpr std::uint8_t Integer = 6;
inline constexpr std::uint8_t Float = 7;
inline constexpr std::uint8_t Bcd = 8;
inline constexpr std::uint8_t Bytes = 9;
inline constexpr std::uint8_t Time = 10;
inline constexpr std::uint8_t Timestamp = 11;
inline constexpr std::uint8_t Word = 12;
inline constexpr std::uint8_t VarBytes = 15;
inline constexpr std::uint8_t LargeInt = 18;
}  // namespace dt

namespace st {
inline constexpr std::uint8_t None = 0;
inline constexpr std::uint8_t Money = 21;
inline constexpr std::uint8_t Memo = 22;
inline constexpr std::uint8_t Graphic = 26;
inline constexpr std::uint8_t AutoInc = 29;
inline constexpr std::uint8_t FixedChar = 31;
inline constexpr std::uint8_t Guid = 50;
}  // namespace st

class TExpToken {
public:
  static constexpr std::int32_t kInitialCapacity = 640;
  static constexpr std::int32_t kCapacityStep = 128;

  TExpToken() { Reset(); }
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // Every field back to its initial value; a value buffer of up to 640
  // bytes is kept (zero-filled), a larger one released.
  void Reset();

  std::string Text;
  NodeKind Kind = NodeKind::None;
  std::uint8_t Operator = 0;
  std::uint8_t OptimizerLevel = 0;
  std::uint8_t OptimizerFlag = 0;
  std::int32_t OptimizerCountA = -1;
  std::int32_t OptimizerCountB = -1;
  std::int32_t OptimizerCounter = 0;
  std::string ColumnName;
  std::uint16_t FieldNo = 0;
  std::string CorrelationName;
  const void* SourceTable = nullptr;
  void* SubQuery = nullptr;
  bool IsNull = false;
  std::int32_t PrefixLength = 0;
  bool CaseInsensitive = false;
  bool Descending = false;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::int32_t Size = 0;
  std::uint8_t Scale = 0;
  TExpToken* Parent = nullptr;
  TExpToken* Left = nullptr;
  TExpToken* Right = nullptr;
  std::vector<TExpToken*> Args;
  // Height of the subtree (a leaf is 1); the parser bounds it.
  std::int32_t Height = 1;

  // ----- value buffer -----
  std::int32_t Capacity() const { return static_cast<std::int32_t>(value_.size()); }
  // Grows to at least `bytes` (rounded up to a multiple of 128), new bytes
  // zero-filled; never shrinks; 0 releases the buffer.
  void Reserve(std::int32_t bytes);
  // Reserves `reserve` bytes, sets type, size, subtype and scale, clears the
  // null flag, and returns the value buffer for the caller to fill.
  std::uint8_t* BeginValue(std::uint8_t type, std::int32_t size, std::int32_t reserve, std::uint8_t subtype = 0,
                           std::uint8_t scale = 0);
  std::uint8_t* Data() { return value_.data(); }
  const std::uint8_t* Data() const { return value_.data(); }

  // Value setters: type, size and value together, null flag cleared.
  void SetString(std::string_view text, std::uint8_t subtype = 0);
  void SetBoolean(bool value);
  void SetInteger(std::int32_t value);
  void SetSmallInt(std::int16_t value);
  void SetWord(std::uint16_t value);
  void SetLargeInt(std::int64_t value);
  void SetFloat(double value, std::uint8_t subtype = 0);
  void SetDate(std::int32_t day_number);
  void SetTime(std::int32_t milliseconds);
  void SetTimestamp(double milliseconds);
  // A BCD value from the currency form (scaled by 10,000).
  void SetBcd(std::int64_t currency, std::uint8_t scale);
  void SetBytes(std::span<const std::uint8_t> bytes, std::uint8_t type = dt::Bytes);
  // NULL of the given type (value bytes zeroed).
  void SetNull(std::uint8_t type = dt::Unknown);
  // Copies the value (type, subtype, size, scale, null flag, bytes).
  void CopyValueFrom(const TExpToken& other);

  // Readers of the value as stored.
  std::string_view StringValue() const;
  bool BooleanValue() const;
  std::int64_t IntegerValue() const;  // smallint, word, integer, largeint, boolean, date, time
  double FloatValue() const;          // float, timestamp
  std::int64_t CurrencyValue() const; // BCD

private:
  std::vector<std::uint8_t> value_;
};

// The pool of spare nodes: at most 256 are kept.
class TExpTokenStack {
public:
  static constexpr std::size_t kCapacity = 256;
  TExpTokenStack() = default;
  ~TExpTokenStack();
  TExpTokenStack(const TExpTokenStack&) = delete;
  TExpTokenStack& operator=(const TExpTokenStack&) = delete;

  // A reset node: the most recently returned one, or a new one.
  TExpToken* Take();
  // Keeps the node for reuse (or frees it when 256 are kept). Only the node
  // itself; its children are the caller's business.
  void Return(TExpToken* node);
  std::size_t SpareCount() const;
  // Nodes taken and not yet returned (tests check that parsing and
  // evaluation leave this unchanged).
  std::int64_t Outstanding() const { return outstanding_.load(); }

private:
  mutable std::mutex lock_;
  std::vector<TExpToken*> spare_;
  std::atomic<std::int64_t> outstanding_{0};
};

// The engine-wide pool.
TExpTokenStack& ExpTokenPool();

// Returns a whole tree to the pool (children first, without recursion).
void ReleaseTree(TExpToken* tree);

struct TExpRelease {
  void operator()(TExpToken* tree) const { ReleaseTree(tree); }
};
using TExpPtr = std::unique_ptr<TExpToken, TExpRelease>;

// A fresh node from the pool.
TExpPtr NewToken();
TExpPtr NewToken(NodeKind kind, std::uint8_t op, std::string text);

// Deep copy (without parent links' targets outside the tree).
TExpPtr CopyTree(const TExpToken& tree);
// Same shape and node by node the same kind, operator, column name (any
// case), correlation name, prefix length, flags, type, size, scale and, for
// constants, null flag and value bytes.
bool EqualTrees(const TExpToken& a, const TExpToken& b);
// The first column node (left first, then right, then arguments).
const TExpToken* FindColumn(const TExpToken& tree);
bool HasColumn(const TExpToken& tree);

// The flattened form of a tree (items of a 4-byte length and bytes).
std::vector<std::uint8_t> FlattenTree(const TExpToken& tree);
// Rebuilds a tree; a malformed buffer gives nothing.
TExpPtr UnflattenTree(std::span<const std::uint8_t> bytes);

// Fixed value size of a data type (string and bytes: 0).
std::int32_t FixedSizeOf(std::uint8_t type);

// Fills `out` from the stored bytes of a field that is neither NULL nor a
// BLOB: text up to its first NUL, other types as stored.
void SetPlainFieldValue(TExpToken& out, const TFieldDescriptor& field, std::span<const std::uint8_t> bytes);

}  // namespace koralt::sql
