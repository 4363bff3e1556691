// UNION and UNION ALL: the members run as queries of their own, are checked
// against the query (column count, types, BLOBs), and their rows are added
// to the query's result, a row digest telling duplicates apart in one hash
// lookup each.

#include "engine/session/data_table.h"
#include "platform/error_codes.h"
#include "sql/select/select_run.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt::sql {

namespace {

// The value of a field of a result row.
void ReadResultValue(TDataCursor& cursor, const TFieldDescriptor& field, std::span<const std::uint8_t> record,
                     TExpToken& out) {
  const TFieldRead read = ReadField(field, record);
  const auto type = static_cast<std::uint8_t>(field.DataType);
  if (read.IsNull) {
    // A NULL still carries the column's type and subtype, so it writes into the result field like
    // any other value.
    out.SetNull(type);
    out.SubType = static_cast<std::uint8_t>(field.SubType);
    return;
  }
  if (field.DataType == FieldType::String) {
    out.SetString(ReadFieldText(field, record));
  } else if (field.DataType == FieldType::Blob) {
    out.SetString(cursor.ReadMemoText(field, record), st::Memo);
    // The type is set to Blob after SetString, so SetString cannot leave its own type on the
    // token.
    out.DataType = dt::Blob;
  } else {
    out.SetBytes(read.Bytes, type);
    out.Scale = field.Scale;
    // Only fixed-size types get their size set here; the others keep the size SetBytes gave.
    if (FixedSizeOf(type) > 0) out.Size = FixedSizeOf(type);
  }
  out.SubType = static_cast<std::uint8_t>(field.SubType);
}

}  // namespace

// Each member is opened and checked here, in member order, and its run is kept in union_runs_ so
// that AppendUnionMembers can execute it later.
void TSelectRun::OpenUnionMembers() {
  union_distinct_ = false;
  for (const auto& member : query_.UnionMembers) {
    const std::string word = member->UnionRole == 2 ? "UNION ALL" : "UNION";
    auto run = std::make_unique<TSelectRun>(statement_, *member, directory_);
    run->Open();
    const std::vector<TSelectColumn>& theirs = run->Columns();
    if (theirs.size() != columns_.size()) Fail("The number of columns  in the " + word + " queries must match");
    // BLOB columns are refused only for a plain UNION, on either side; UNION ALL members skip this
    // test.
    if (member->UnionRole != 2) {
      union_distinct_ = true;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].DataType == dt::Blob || theirs[i].DataType == dt::Blob) {
          Fail("You cannot " + word + " queries containing BLOB columns");
        }
      }
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (theirs[i].DataType != columns_[i].DataType) {
        Fail("Type mismatch between column expression '" + theirs[i].Text + "'" + " and column expression " + "'" +
             columns_[i].Text + "'" + " in the " + word + " queries");
      }
    }
    union_runs_.push_back(std::move(run));
  }
}

void TSelectRun::AppendUnionMembers() {
  // A member keeps duplicates only when it and the last member are both UNION ALL. In A UNION B
  // UNION ALL C, only C's rows skip the duplicate test; in A UNION ALL B UNION C, every member is
  // tested.
  const bool last_all = query_.UnionMembers.back()->UnionRole == 2;
  const TFieldList& fields = result_->Table().DataFile().FieldList();
  for (auto& run : union_runs_) {
    const bool all = run->Query().UnionRole == 2 && last_all;
    TDataCursor* cursor = run->Execute();
    const TFieldList& theirs = cursor->Table().DataFile().FieldList();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    TExpPtr value = NewToken();
    cursor->SetToBegin();
    while (!stop_ && cursor->GetNextRecord(record.data()) == 0) {
      // The row is zeroed for each record so that no bytes of the previous row stay in it.
      std::fill(row_.begin(), row_.end(), 0);
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        // Field numbers start at 1, so column i is field i + 1 in both the member's result and
        // this one.
        ReadResultValue(*cursor, *theirs.FieldByNumber(static_cast<int>(i + 1)), record, *value);
        WriteValue(*fields.FieldByNumber(static_cast<int>(i + 1)), row_, *value);
      }
      StoreRow(row_, !all);
    }
  }
}

}  // namespace koralt::sql
