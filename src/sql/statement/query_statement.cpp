/*
 * Implements the statement object. Prepare clears earlier state, points the shared expression
 * parser at the statement's marker list and hands the text to TStatementParser. It adopts the
 * finished query tree only when parsing succeeds. Parameter markers are raw pointers to nodes
 * inside that tree, so every path that drops the tree clears the marker list first. BindParameters
 * and ClearParameters write values straight into those marker nodes, TableName reads the adopted
 * tree, and StatementKindName maps the stmt kind numbers to display text.
 */
#include "sql/statement/query_statement.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "sql/select/select_run.h"
#include "sql/statement/statement_parser.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/records/field_types.h"

namespace koralt::sql {

// Each name sits at the index of its stmt constant, so kind 16 (CreateIndex) yields "CREATE
// INDEX". A new kind needs its name added at the matching position.
std::string StatementKindName(int kind) {
  static constexpr const char* kNames[] = {
      "UNKNOWN",        "SELECT",       "INSERT",       "UPDATE",        "DELETE",        "CREATE TABLE",
      "ALTER TABLE",    "EMPTY TABLE",  "OPTIMIZE TABLE", "EXPORT TABLE", "IMPORT TABLE",  "VERIFY TABLE",
      "REPAIR TABLE",   "UPGRADE TABLE", "DROP TABLE",  "RENAME TABLE",  "CREATE INDEX",  "DROP INDEX",
      "START TRANSACTION", "ROLLBACK",  "COMMIT",       "BACKUP",        "RESTORE"};
  // Negative kinds and kinds past the last name both give "UNKNOWN" instead of reading outside the
  // table.
  if (kind < 0 || kind >= static_cast<int>(std::size(kNames))) return "UNKNOWN";
  return kNames[kind];
}

TQueryStatement::TQueryStatement(TDataEngine& engine) : engine_(engine) {}

TQueryStatement::~TQueryStatement() { Reset(); }

void TQueryStatement::Reset() {
  // Close comes first, while the tree the run was opened from still exists.
  Close();
  // The markers are nodes of the trees: forget them before the trees go.
  parameters_.clear();
  root_.reset();
  kind_ = stmt::Unknown;
}

void TQueryStatement::Prepare(std::string_view text) {
  // Starting from Reset means a failed parse leaves no tree and no markers, neither from this text
  // nor from the previous one.
  Reset();
  parser_.ErrorCode = KORALT_SQLPARSE;
  parser_.DatabaseName = DatabaseName;
  parser_.TableName.clear();
  parser_.ContextName = "SQL statement";
  // Through this pointer the expression parser appends each marker it meets to parameters_, in
  // text order.
  parser_.Parameters = &parameters_;
  // The tree is built under a local owner and moved into root_ only after the whole statement has
  // parsed.
  auto root = std::make_unique<TDataQuery>(this);
  try {
    parser_.SetText(text);
    parser_.NextToken();
    TStatementParser reader(*this);
    reader.ParseStatement(*root);
  } catch (...) {
    // The markers collected so far point into the local tree that is about to be destroyed, so
    // they are dropped. The context name goes back to the statement-level one.
    parameters_.clear();
    parser_.ContextName = "SQL statement";
    throw;  // `root` takes every tree built so far with it
  }
  root_ = std::move(root);
  kind_ = root_->Kind;
  // Only a SELECT takes the statement's RequestLive and MaxRowCount. Every other kind is forced
  // live with no row limit (-1).
  if (kind_ == stmt::Select) {
    root_->RequestLive = RequestLive;
    root_->MaxRows = MaxRowCount;
  } else {
    root_->RequestLive = true;
    root_->MaxRows = -1;
  }
}

std::string TQueryStatement::TableName() const {
  if (root_ == nullptr) return {};
  // For INSERT the first source table is the target, because ParseInsert adds it before anything
  // else. For UPDATE the first entry is checked to match the updated table.
  switch (kind_) {
    case stmt::Select:
    case stmt::Insert:
    case stmt::Update:
    case stmt::Delete:
      return root_->SourceTables.empty() ? std::string() : root_->SourceTables.front().TableName;
    default:
      return root_->Table.Table;
  }
}

void TQueryStatement::ClearParameters() {
  for (TExpToken* marker : parameters_) {
    // The type is read before SetNull, so each marker becomes a NULL of its own type rather than
    // an untyped one.
    const std::uint8_t type = marker->DataType;
    marker->SetNull(type);
  }
}

void TQueryStatement::BindParameters(const std::vector<TFieldDescriptor>& fields, const std::uint8_t* record,
                                     std::size_t record_size, const std::vector<std::string>& memo_values) {
  // Every refusal raises KORALT_SQLPARSE carrying the statement's database name and a message of
  // at most 255 characters.
  auto refuse = [&](const std::string& message) {
    ErrorArgs args;
    args.DatabaseName = DatabaseName;
    args.MessageText = message.substr(0, 255);
    RaiseError(KORALT_SQLPARSE, args);
  };
  // A marker left without a value would otherwise evaluate as a value of
  // no type; a differing count is refused before anything is bound.
  if (fields.size() != parameters_.size()) {
    refuse("The number of parameter values (" + std::to_string(fields.size()) +
           ") does not match the number of parameters (" + std::to_string(parameters_.size()) + ") in SQL statement");
  }
  // This first pass checks every field's extent before any marker changes. A field needs its flag
  // byte plus its value: offset 10 with PhysicalSize 4 needs a record_size of at least 15. A BLOB
  // field always counts 8 value bytes.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TFieldDescriptor& f = fields[i];
    const bool blob = static_cast<std::uint8_t>(f.DataType) == dt::Blob;
    const std::size_t size = blob ? 8 : f.PhysicalSize;
    if (static_cast<std::size_t>(f.Offset) + 1 + size > record_size || record == nullptr) {
      refuse("Parameter value " + std::to_string(i + 1) + " lies outside the parameter record in SQL statement");
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TFieldDescriptor& f = fields[i];
    TExpToken& node = *parameters_[i];
    const auto type = static_cast<std::uint8_t>(f.DataType);
    const auto subtype = static_cast<std::uint8_t>(f.SubType);
    const std::uint8_t* at = record + f.Offset;
    // A zero flag byte binds a NULL that keeps the descriptor's type, subtype and scale. A BLOB
    // NULL reports size 0.
    if (at[0] == 0) {
      node.SetNull(type);
      node.SubType = subtype;
      node.Size = type == dt::Blob ? 0 : f.PhysicalSize;
      node.Scale = f.Scale;
      continue;
    }
    if (type == dt::Blob) {
      // Length first, then a handle into the caller's side table of values.
      const std::uint32_t length = le::U32(at + 1);
      const std::uint32_t handle = le::U32(at + 5);
      // The handle must index memo_values, and that entry must hold at least length bytes. Only
      // the first length bytes are taken, so length 3 over a 5-byte entry binds its first 3 bytes.
      if (handle >= memo_values.size() || memo_values[handle].size() < length) {
        refuse("Parameter value " + std::to_string(i + 1) + " refers to no BLOB value in SQL statement");
      }
      const std::string_view bytes(memo_values[handle].data(), length);
      // A memo is bound as string text. Any other BLOB is bound as raw bytes that keep the
      // descriptor's subtype.
      if (subtype == st::Memo) {
        node.SetString(bytes, st::Memo);
      } else {
        node.SetBytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, dt::Blob);
        node.SubType = subtype;
      }
      continue;
    }
    const auto size = static_cast<std::int32_t>(f.PhysicalSize);
    // The capacity is at least one byte more than the value and is zeroed in full, so the copied
    // value is always followed by a zero byte. A zero-size field still gets one zeroed byte.
    node.Reserve(std::max<std::int32_t>(size + 1, 1));
    std::memset(node.Data(), 0, static_cast<std::size_t>(node.Capacity()));
    if (size > 0) std::memcpy(node.Data(), at + 1, static_cast<std::size_t>(size));
    node.DataType = type;
    node.SubType = subtype;
    node.Size = size;
    node.Scale = f.Scale;
    node.IsNull = false;
  }
}

}  // namespace koralt::sql
