/*
 * Implements the expression tree's nodes: each node keeps a typed value in a byte buffer, links to
 * its children, and comes from a process-wide pool of spare nodes. Every value setter goes through
 * BeginValue, which sizes the buffer and sets the type fields; the getters read the same
 * little-endian layout back. NewToken takes nodes from the pool, and ReleaseTree unlinks a whole
 * tree and hands each node back to it. Whole trees can be copied, compared, searched for a column,
 * and turned into a flat byte form that UnflattenTree rebuilds in one pass, because children are
 * always written before their parent.
 */
#include "sql/exp_token.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "storage/records/bcd.h"
#include "storage/records/field_types.h"

namespace koralt::sql {

// ---------------------------------------------------------------------------
// Node

void TExpToken::Reset() {
  // Every field goes back to its fresh state because Take hands out recycled nodes; Height 1 marks
  // a leaf with no children.
  Text.clear();
  Kind = NodeKind::None;
  Operator = 0;
  OptimizerLevel = 0;
  OptimizerFlag = 0;
  OptimizerCountA = -1;
  OptimizerCountB = -1;
  OptimizerCounter = 0;
  ColumnName.clear();
  FieldNo = 0;
  CorrelationName.clear();
  SourceTable = nullptr;
  SubQuery = nullptr;
  IsNull = false;
  PrefixLength = 0;
  CaseInsensitive = false;
  Descending = false;
  DataType = 0;
  SubType = 0;
  Size = 0;
  Scale = 0;
  Parent = nullptr;
  Left = nullptr;
  Right = nullptr;
  Args.clear();
  Height = 1;
  // A buffer grown past kInitialCapacity is freed here, so a pooled node does not keep a large
  // value alive. The code below then either allocates the initial capacity or zeroes the buffer it
  // already has.
  if (value_.size() > static_cast<std::size_t>(kInitialCapacity)) {
    std::vector<std::uint8_t>().swap(value_);
  }
  if (value_.empty()) {
    value_.assign(kInitialCapacity, 0);
  } else {
    std::fill(value_.begin(), value_.end(), 0);
  }
}

// A negative request does nothing and zero frees the buffer. A positive request is rounded up to a
// whole number of kCapacityStep blocks, so one byte more than a block becomes two blocks. The
// buffer never shrinks, and resize keeps the old bytes and zero-fills the new ones.
void TExpToken::Reserve(std::int32_t bytes) {
  if (bytes <= 0) {
    if (bytes == 0) std::vector<std::uint8_t>().swap(value_);
    return;
  }
  const std::size_t wanted = (static_cast<std::size_t>(bytes) + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  if (wanted > value_.size()) value_.resize(wanted, 0);
}

// Every setter starts here. The reserve argument sets the buffer's capacity, while size becomes
// the logical Size; SetBytes makes the two differ. The returned pointer is valid only until the
// buffer is next resized.
std::uint8_t* TExpToken::BeginValue(std::uint8_t type, std::int32_t size, std::int32_t reserve, std::uint8_t subtype,
                                    std::uint8_t scale) {
  Reserve(reserve);
  DataType = type;
  SubType = subtype;
  Size = size;
  Scale = scale;
  IsNull = false;
  return value_.data();
}

void TExpToken::SetString(std::string_view text, std::uint8_t subtype) {
  // Size counts the terminating NUL, so "abc" gives Size 4. A Memo subtype is stored under the
  // Blob type.
  const auto size = static_cast<std::int32_t>(text.size() + 1);
  std::uint8_t* value = BeginValue(subtype == st::Memo ? dt::Blob : dt::String, size, size, subtype);
  if (!text.empty()) std::memcpy(value, text.data(), text.size());
  value[text.size()] = 0;
}

// A boolean is stored as a 16-bit word of 0 or 1. BooleanValue treats any nonzero word as true.
void TExpToken::SetBoolean(bool value) { le::PutU16(BeginValue(dt::Boolean, 2, 2), value ? 1 : 0); }

void TExpToken::SetInteger(std::int32_t value) { le::PutI32(BeginValue(dt::Integer, 4, 4), value); }

void TExpToken::SetSmallInt(std::int16_t value) {
  le::PutU16(BeginValue(dt::SmallInt, 2, 2), static_cast<std::uint16_t>(value));
}

void TExpToken::SetWord(std::uint16_t value) { le::PutU16(BeginValue(dt::Word, 2, 2), value); }

void TExpToken::SetLargeInt(std::int64_t value) {
  le::PutU64(BeginValue(dt::LargeInt, 8, 8), static_cast<std::uint64_t>(value));
}

// The double's raw IEEE bits are copied with memcpy and stored little-endian. FloatValue reverses
// this without checking DataType.
void TExpToken::SetFloat(double value, std::uint8_t subtype) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  le::PutU64(BeginValue(dt::Float, 8, 8, subtype), bits);
}

// Dates and times reuse the 32-bit integer encoding and are only retagged afterwards, so
// IntegerValue's default case reads them back.
void TExpToken::SetDate(std::int32_t day_number) {
  SetInteger(day_number);
  DataType = dt::Date;
}

void TExpToken::SetTime(std::int32_t milliseconds) {
  SetInteger(milliseconds);
  DataType = dt::Time;
}

void TExpToken::SetTimestamp(double milliseconds) {
  SetFloat(milliseconds);
  DataType = dt::Timestamp;
}

// The conversion gets a scale capped at kCurrencyDecimals, while the node's Scale keeps the scale
// that was asked for.
void TExpToken::SetBcd(std::int64_t currency, std::uint8_t scale) {
  const auto size = static_cast<std::int32_t>(kBcdSize);
  CurrencyToBcd(currency, std::min<int>(scale, kCurrencyDecimals), BeginValue(dt::Bcd, size, size, 0, scale));
}

void TExpToken::SetBytes(std::span<const std::uint8_t> bytes, std::uint8_t type) {
  const auto size = static_cast<std::int32_t>(bytes.size());
  // One byte beyond Size is reserved so that empty input still gets a buffer; Reserve(0) would
  // free it instead.
  std::uint8_t* value = BeginValue(type, size, size + 1);
  if (!bytes.empty()) std::memcpy(value, bytes.data(), bytes.size());
}

// At most the first 64 bytes are zeroed. Size and SubType keep their previous values, and only the
// type and the null flag change.
void TExpToken::SetNull(std::uint8_t type) {
  std::fill(value_.begin(), value_.begin() + std::min<std::size_t>(value_.size(), 64), 0);
  DataType = type;
  IsNull = true;
}

void TExpToken::CopyValueFrom(const TExpToken& other) {
  // The copy takes at most the source's capacity, so a Size larger than the source buffer cannot
  // read past it. At least one byte is reserved so the buffer is never freed.
  const std::int32_t size = std::max<std::int32_t>(0, std::min<std::int32_t>(other.Size, other.Capacity()));
  Reserve(std::max<std::int32_t>(size, 1));
  if (size > 0) std::memcpy(value_.data(), other.value_.data(), static_cast<std::size_t>(size));
  DataType = other.DataType;
  SubType = other.SubType;
  Size = other.Size;
  Scale = other.Scale;
  IsNull = other.IsNull;
}

// The view points into the buffer and is bounded by both Size and the buffer's length. It ends at
// the first NUL, so "abc" with Size 4 gives length 3. A null value, or a Size of 0 or less, gives
// an empty view.
std::string_view TExpToken::StringValue() const {
  if (IsNull || value_.empty()) return {};
  const std::size_t limit = std::min<std::size_t>(value_.size(), Size > 0 ? static_cast<std::size_t>(Size) : 0);
  const auto* begin = reinterpret_cast<const char*>(value_.data());
  const void* nul = std::memchr(begin, 0, limit);
  return {begin, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : limit};
}

bool TExpToken::BooleanValue() const { return !IsNull && le::U16(value_.data()) != 0; }

// How wide the read is depends on DataType. SmallInt is sign-extended, so bytes FF FF give -1,
// while Word and Boolean are zero-extended, so the same bytes give 65535. Everything else,
// including Integer, Date and Time, is read as a signed 32-bit value.
std::int64_t TExpToken::IntegerValue() const {
  switch (DataType) {
    case dt::SmallInt:
      return static_cast<std::int16_t>(le::U16(value_.data()));
    case dt::Word:
    case dt::Boolean:
      return le::U16(value_.data());
    case dt::LargeInt:
      return static_cast<std::int64_t>(le::U64(value_.data()));
    default:
      return le::I32(value_.data());
  }
}

double TExpToken::FloatValue() const {
  const std::uint64_t bits = le::U64(value_.data());
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

std::int64_t TExpToken::CurrencyValue() const { return BcdToCurrency(value_.data()); }

// Gives the byte width of fixed-size types. Strings, blobs and unknown types get 0, which
// SetPlainFieldValue reads as "keep the span's length".
std::int32_t FixedSizeOf(std::uint8_t type) {
  switch (type) {
    case dt::Date:
    case dt::Time:
    case dt::Integer:
      return 4;
    case dt::Boolean:
    case dt::SmallInt:
    case dt::Word:
      return 2;
    case dt::Float:
    case dt::Timestamp:
    case dt::LargeInt:
      return 8;
    case dt::Bcd:
      return static_cast<std::int32_t>(kBcdSize);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Pool

TExpTokenStack::~TExpTokenStack() {
  // Only the spare nodes are deleted here; nodes that are still handed out are not touched.
  for (TExpToken* node : spare_) delete node;
}

// The lock is held only while taking from the spare list. A recycled node is reset here rather
// than when it is returned, so a spare keeps its old contents until it is reused.
TExpToken* TExpTokenStack::Take() {
  TExpToken* node = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!spare_.empty()) {
      node = spare_.back();
      spare_.pop_back();
    }
  }
  ++outstanding_;
  if (node == nullptr) return new TExpToken();
  node->Reset();
  return node;
}

void TExpTokenStack::Return(TExpToken* node) {
  if (node == nullptr) return;
  --outstanding_;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // At most kCapacity spares are kept; any node beyond that is deleted.
    if (spare_.size() < kCapacity) {
      spare_.push_back(node);
      return;
    }
  }
  delete node;
}

std::size_t TExpTokenStack::SpareCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return spare_.size();
}

// A function-local static, built on first use; C++ makes that first construction thread-safe.
TExpTokenStack& ExpTokenPool() {
  static TExpTokenStack pool;
  return pool;
}

// Works with an explicit stack instead of recursion, so a tall tree does not use up the call
// stack. Each node must appear only once in the tree, or it would be returned twice.
void ReleaseTree(TExpToken* tree) {
  if (tree == nullptr) return;
  TExpTokenStack& pool = ExpTokenPool();
  // Most trees released are single values (a result, an operand's value):
  // they need no list of nodes still to go.
  if (tree->Left == nullptr && tree->Right == nullptr && tree->Args.empty()) {
    pool.Return(tree);
    return;
  }
  std::vector<TExpToken*> pending{tree};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
    // Child links are cleared before the node goes back, so a spare never points at nodes that are
    // also in the pool. Parent is not cleared here; Reset clears it on reuse.
    node->Left = node->Right = nullptr;
    node->Args.clear();
    pool.Return(node);
  }
}

TExpPtr NewToken() { return TExpPtr(ExpTokenPool().Take()); }

TExpPtr NewToken(NodeKind kind, std::uint8_t op, std::string text) {
  TExpPtr node = NewToken();
  node->Kind = kind;
  node->Operator = op;
  node->Text = std::move(text);
  return node;
}

// ---------------------------------------------------------------------------
// Whole trees

namespace {

// Copies everything except the links Parent, Left, Right and Args, which CopyTree rebuilds. The
// value is copied through CopyValueFrom.
void CopyFields(const TExpToken& from, TExpToken& to) {
  to.Text = from.Text;
  to.Kind = from.Kind;
  to.Operator = from.Operator;
  to.OptimizerLevel = from.OptimizerLevel;
  to.OptimizerFlag = from.OptimizerFlag;
  to.OptimizerCountA = from.OptimizerCountA;
  to.OptimizerCountB = from.OptimizerCountB;
  to.OptimizerCounter = from.OptimizerCounter;
  to.ColumnName = from.ColumnName;
  to.FieldNo = from.FieldNo;
  to.CorrelationName = from.CorrelationName;
  to.SourceTable = from.SourceTable;
  to.SubQuery = from.SubQuery;
  to.PrefixLength = from.PrefixLength;
  to.CaseInsensitive = from.CaseInsensitive;
  to.Descending = from.Descending;
  to.Height = from.Height;
  to.CopyValueFrom(from);
}

}  // namespace

// Recursion depth equals the tree's height. Each child copy is released from its TExpPtr into a
// raw link and pointed back at its new parent. A null argument stays as a null slot, so argument
// positions are kept.
TExpPtr CopyTree(const TExpToken& tree) {
  TExpPtr copy = NewToken();
  CopyFields(tree, *copy);
  if (tree.Left != nullptr) {
    copy->Left = CopyTree(*tree.Left).release();
    copy->Left->Parent = copy.get();
  }
  if (tree.Right != nullptr) {
    copy->Right = CopyTree(*tree.Right).release();
    copy->Right->Parent = copy.get();
  }
  for (const TExpToken* arg : tree.Args) {
    copy->Args.push_back(nullptr);
    if (arg != nullptr) {
      copy->Args.back() = CopyTree(*arg).release();
      copy->Args.back()->Parent = copy.get();
    }
  }
  return copy;
}

// ColumnName is compared case-insensitively and CorrelationName exactly. Text, FieldNo, the
// optimizer fields, SourceTable and Height are not compared. Value bytes are compared only for
// constants, including null ones, and a Size beyond either buffer counts as unequal instead of
// being read.
bool EqualTrees(const TExpToken& a, const TExpToken& b) {
  if (a.Kind != b.Kind || a.Operator != b.Operator || !platform::SameText1256(a.ColumnName, b.ColumnName) ||
      a.CorrelationName != b.CorrelationName || a.PrefixLength != b.PrefixLength ||
      a.CaseInsensitive != b.CaseInsensitive || a.Descending != b.Descending || a.DataType != b.DataType ||
      a.SubType != b.SubType || a.Size != b.Size || a.Scale != b.Scale) {
    return false;
  }
  if (a.Kind == NodeKind::Constant) {
    if (a.IsNull != b.IsNull) return false;
    const std::int32_t size = std::max<std::int32_t>(0, a.Size);
    if (size > a.Capacity() || size > b.Capacity()) return false;
    if (size > 0 && std::memcmp(a.Data(), b.Data(), static_cast<std::size_t>(size)) != 0) return false;
  }
  if ((a.Left == nullptr) != (b.Left == nullptr) || (a.Right == nullptr) != (b.Right == nullptr) ||
      a.Args.size() != b.Args.size()) {
    return false;
  }
  if (a.Left != nullptr && !EqualTrees(*a.Left, *b.Left)) return false;
  if (a.Right != nullptr && !EqualTrees(*a.Right, *b.Right)) return false;
  for (std::size_t i = 0; i < a.Args.size(); ++i) {
    if ((a.Args[i] == nullptr) != (b.Args[i] == nullptr)) return false;
    if (a.Args[i] != nullptr && !EqualTrees(*a.Args[i], *b.Args[i])) return false;
  }
  return true;
}

// Searches in preorder: the node itself, then Left, then Right, then the arguments in order. It
// returns the first Column node found, or null if there is none.
const TExpToken* FindColumn(const TExpToken& tree) {
  if (tree.Kind == NodeKind::Column) return &tree;
  if (tree.Left != nullptr) {
    if (const TExpToken* found = FindColumn(*tree.Left)) return found;
  }
  if (tree.Right != nullptr) {
    if (const TExpToken* found = FindColumn(*tree.Right)) return found;
  }
  for (const TExpToken* arg : tree.Args) {
    if (arg == nullptr) continue;
    if (const TExpToken* found = FindColumn(*arg)) return found;
  }
  return nullptr;
}

bool HasColumn(const TExpToken& tree) { return FindColumn(tree) != nullptr; }

// ---------------------------------------------------------------------------
// Flattened form. Every node is a run of items (4-byte little-endian length,
// then the bytes), written after its children; child references are the
// 1-based byte offsets at which the child's own items begin (0 = none). The
// arguments' offsets form one item of 4 bytes per argument, and the
// correlation name closes the node.

namespace {

// The largest value size the reader accepts per node, 1048576 bytes. It is checked before anything
// is allocated.
constexpr std::uint32_t kMaxFlatValue = 1u << 20;

void PutItem(std::vector<std::uint8_t>& out, const void* bytes, std::size_t size) {
  std::uint8_t length[4];
  le::PutU32(length, static_cast<std::uint32_t>(size));
  out.insert(out.end(), length, length + 4);
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), begin, begin + size);
}

void PutU8Item(std::vector<std::uint8_t>& out, std::uint8_t value) { PutItem(out, &value, 1); }

void PutU32Item(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  le::PutU32(bytes, value);
  PutItem(out, bytes, 4);
}

// Returns the 1-based offset of the node's first item, so that 0 can mean "no child"; the first
// node written into an empty buffer gets 1. The order of items here must match UnflattenTree's
// reads exactly. Height, the optimizer counts and the table pointers are not written.
std::uint32_t WriteNode(const TExpToken& node, std::vector<std::uint8_t>& out) {
  // Children first, iteratively deep trees are bounded by the parser, but the
  // writer still recurses only along the tree's height.
  std::uint32_t left = node.Left != nullptr ? WriteNode(*node.Left, out) : 0;
  std::uint32_t right = node.Right != nullptr ? WriteNode(*node.Right, out) : 0;
  std::vector<std::uint32_t> args;
  for (const TExpToken* arg : node.Args) args.push_back(arg != nullptr ? WriteNode(*arg, out) : 0);
  const auto start = static_cast<std::uint32_t>(out.size() + 1);
  PutItem(out, node.Text.data(), node.Text.size());
  PutU8Item(out, static_cast<std::uint8_t>(node.Kind));
  PutU8Item(out, node.Operator);
  PutU8Item(out, node.OptimizerLevel);
  PutItem(out, node.ColumnName.data(), std::min<std::size_t>(node.ColumnName.size(), 255));
  std::uint8_t field[2];
  le::PutU16(field, node.FieldNo);
  PutItem(out, field, 2);
  // The value's length is written as its own item ahead of the value's data, so the reader can
  // check it against the cap and the data item's length.
  const std::int32_t size = std::max<std::int32_t>(0, std::min(node.Size, node.Capacity()));
  PutU32Item(out, static_cast<std::uint32_t>(size));
  PutItem(out, node.Data(), static_cast<std::size_t>(size));
  PutU8Item(out, node.IsNull ? 1 : 0);
  PutU32Item(out, static_cast<std::uint32_t>(node.PrefixLength));
  PutU8Item(out, node.CaseInsensitive ? 1 : 0);
  PutU8Item(out, node.Descending ? 1 : 0);
  PutU8Item(out, node.DataType);
  PutU8Item(out, node.SubType);
  PutU8Item(out, node.Scale);
  PutU32Item(out, left);
  PutU32Item(out, right);
  PutU32Item(out, static_cast<std::uint32_t>(args.size()));
  std::vector<std::uint8_t> offsets(args.size() * 4);
  for (std::size_t i = 0; i < args.size(); ++i) le::PutU32(offsets.data() + 4 * i, args[i]);
  PutItem(out, offsets.data(), offsets.size());
  // The correlation name last, so that a column keeps its table.
  PutItem(out, node.CorrelationName.data(), std::min<std::size_t>(node.CorrelationName.size(), 255));
  return start;
}

// Reads length-prefixed items from a span. pos_ never passes the span's end, so subtracting it
// from the size cannot wrap around.
class TFlatReader {
public:
  explicit TFlatReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool AtEnd() const { return pos_ >= bytes_.size(); }
  std::size_t Pos() const { return pos_; }
  bool Item(std::span<const std::uint8_t>& out) {
    if (bytes_.size() - pos_ < 4) return false;
    const std::uint32_t length = le::U32(bytes_.data() + pos_);
    if (length > bytes_.size() - pos_ - 4) return false;
    out = bytes_.subspan(pos_ + 4, length);
    pos_ += 4 + length;
    return true;
  }
  // The item must be exactly size bytes long. It is decoded little-endian into value.
  bool Fixed(std::size_t size, std::uint64_t& value) {
    std::span<const std::uint8_t> item;
    if (!Item(item) || item.size() != size) return false;
    value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(item[i]) << (8 * i);
    return true;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The reader refuses trees higher than this. It is above the parser's kMaxTreeHeight of 1024, so
// any parsed tree passes.
constexpr std::int32_t kMaxFlatHeight = 1100;

}  // namespace

std::vector<std::uint8_t> FlattenTree(const TExpToken& tree) {
  std::vector<std::uint8_t> out;
  WriteNode(tree, out);
  return out;
}

// Any malformed or truncated input makes the function return null. Height is not stored in the
// flat form and is rebuilt from the children as nodes are claimed.
TExpPtr UnflattenTree(std::span<const std::uint8_t> bytes) {
  // Nodes are read in order; each one's children were read before it, so a
  // child offset must name an earlier node that no other node claimed yet.
  std::unordered_map<std::uint32_t, TExpPtr> unclaimed;
  std::uint32_t last = 0;
  TFlatReader reader(bytes);
  while (!reader.AtEnd()) {
    // This is computed the same way as the writer's start, so the child offsets it recorded match.
    const auto start = static_cast<std::uint32_t>(reader.Pos() + 1);
    TExpPtr node = NewToken();
    std::span<const std::uint8_t> item;
    std::uint64_t value = 0;
    if (!reader.Item(item)) return nullptr;
    node->Text.assign(item.begin(), item.end());
    if (!reader.Fixed(1, value)) return nullptr;
    node->Kind = static_cast<NodeKind>(value);
    if (!reader.Fixed(1, value)) return nullptr;
    node->Operator = static_cast<std::uint8_t>(value);
    if (!reader.Fixed(1, value)) return nullptr;
    node->OptimizerLevel = static_cast<std::uint8_t>(value);
    if (!reader.Item(item) || item.size() > 255) return nullptr;
    node->ColumnName.assign(item.begin(), item.end());
    if (!reader.Fixed(2, value)) return nullptr;
    node->FieldNo = static_cast<std::uint16_t>(value);
    if (!reader.Fixed(4, value) || value > kMaxFlatValue) return nullptr;
    const auto size = static_cast<std::uint32_t>(value);
    if (!reader.Item(item) || item.size() != size) return nullptr;
    // At least one byte is reserved so that an empty value does not free the buffer.
    node->Reserve(static_cast<std::int32_t>(std::max<std::uint32_t>(size, 1)));
    if (size > 0) std::memcpy(node->Data(), item.data(), size);
    node->Size = static_cast<std::int32_t>(size);
    if (!reader.Fixed(1, value)) return nullptr;
    node->IsNull = value != 0;
    if (!reader.Fixed(4, value)) return nullptr;
    // The value goes through unsigned 32 bits so negatives survive the round trip: -1 is written
    // as FFFFFFFF and read back as -1.
    node->PrefixLength = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    if (!reader.Fixed(1, value)) return nullptr;
    node->CaseInsensitive = value != 0;
    if (!reader.Fixed(1, value)) return nullptr;
    node->Descending = value != 0;
    if (!reader.Fixed(1, value)) return nullptr;
    node->DataType = static_cast<std::uint8_t>(value);
    if (!reader.Fixed(1, value)) return nullptr;
    node->SubType = static_cast<std::uint8_t>(value);
    if (!reader.Fixed(1, value)) return nullptr;
    node->Scale = static_cast<std::uint8_t>(value);
    std::uint64_t left = 0, right = 0, count = 0;
    if (!reader.Fixed(4, left) || !reader.Fixed(4, right) || !reader.Fixed(4, count)) return nullptr;
    // count comes from a 4-byte item, so count * 4 fits easily in 64 bits.
    if (!reader.Item(item) || item.size() != count * 4) return nullptr;
    // Offset 0 means no child. Any other offset must come before this node's own start and still
    // be unclaimed, so every node gets at most one parent and no cycle can form. For example, a
    // leaf at 1 claimed by a node at 90 gives that node a Height of at least 2.
    auto claim = [&](std::uint64_t offset, TExpToken*& slot) {
      if (offset == 0) return true;
      if (offset >= start) return false;
      auto it = unclaimed.find(static_cast<std::uint32_t>(offset));
      if (it == unclaimed.end()) return false;
      slot = it->second.release();
      unclaimed.erase(it);
      slot->Parent = node.get();
      node->Height = std::max(node->Height, slot->Height + 1);
      return true;
    };
    if (!claim(left, node->Left) || !claim(right, node->Right)) return nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
      node->Args.push_back(nullptr);
      if (!claim(le::U32(item.data() + 4 * i), node->Args.back())) return nullptr;
    }
    if (!reader.Item(item) || item.size() > 255) return nullptr;
    node->CorrelationName.assign(item.begin(), item.end());
    if (node->Height > kMaxFlatHeight) return nullptr;
    unclaimed.emplace(start, std::move(node));
    last = start;
  }
  // Exactly one node, the last, is left unclaimed: the root.
  if (unclaimed.size() != 1 || unclaimed.begin()->first != last) return nullptr;
  return std::move(unclaimed.begin()->second);
}

// For a string field, the text runs up to the first NUL, or the whole span if there is none, and
// the field's subtype then replaces the one SetString chose. Other types are stored as raw bytes.
// For fixed-size types, Size then reports the type's width rather than the span's length.
void SetPlainFieldValue(TExpToken& out, const TFieldDescriptor& field, std::span<const std::uint8_t> bytes) {
  const auto type = static_cast<std::uint8_t>(field.DataType);
  if (field.DataType == FieldType::String) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    const void* nul = std::memchr(begin, 0, bytes.size());
    out.SetString(std::string_view(
        begin, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : bytes.size()));
    out.SubType = static_cast<std::uint8_t>(field.SubType);
    return;
  }
  out.SetBytes(bytes, type);
  out.SubType = static_cast<std::uint8_t>(field.SubType);
  out.Scale = field.Scale;
  if (FixedSizeOf(type) > 0) out.Size = FixedSizeOf(type);
}

}  // namespace koralt::sql
