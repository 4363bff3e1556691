// Ranges on the active index, the key search of Find and the field search
// of Locate.

#include <algorithm>
#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/collation.h"
#include "platform/error_codes.h"
#include "storage/records/bcd.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt {
namespace {

// Equality of one field of a record with the same field of a values record,
// the way a locate compares: NULL equals NULL only, strings optionally
// without regard to case and over their first characters.
bool FieldEquals(const TFieldDescriptor& field, std::span<const std::uint8_t> record,
                 std::span<const std::uint8_t> values, bool case_insensitive, std::int32_t prefix,
                 std::uint32_t locale) {
  const TFieldRead a = ReadField(field, record);
  const TFieldRead b = ReadField(field, values);
  // A NULL on either side decides at once: two NULLs are equal whatever the field type, and a NULL
  // is never equal to a value.
  if (a.IsNull || b.IsNull) return a.IsNull && b.IsNull;
  switch (field.DataType) {
    case FieldType::String: {
      std::string x = ReadFieldText(field, record);
      std::string y = ReadFieldText(field, values);
      // The cut comes before case mapping, so with prefix 3 "Apple" and "Apricot" become "App" and
      // "Apr" and differ. A string shorter than the prefix is kept whole.
      if (prefix > 0) {
        x = x.substr(0, static_cast<std::size_t>(prefix));
        y = y.substr(0, static_cast<std::size_t>(prefix));
      }
      // Both sides are upper-cased under the same locale and then compared by that locale's
      // collation, so the result is locale-dependent and not bytewise.
      if (case_insensitive) {
        x = platform::MapCase(x, platform::CaseMapping::Upper, locale);
        y = platform::MapCase(y, platform::CaseMapping::Upper, locale);
      }
      return platform::CompareText(x, y, locale) == 0;
    }
    case FieldType::Bcd:
      // BCD fields are compared as converted currency values. If either side has fewer than
      // kBcdSize bytes the result is false, even when both are short.
      return a.Bytes.size() >= kBcdSize && b.Bytes.size() >= kBcdSize &&
             BcdToCurrency(a.Bytes.data()) == BcdToCurrency(b.Bytes.data());
    case FieldType::Float:
    case FieldType::Timestamp: {
      // Float and timestamp fields are read as 8-byte doubles through memcpy, so the bytes need no
      // alignment. Comparing with == makes 0.0 equal to -0.0 and a NaN unequal to itself.
      if (a.Bytes.size() < 8 || b.Bytes.size() < 8) return false;
      double x, y;
      std::memcpy(&x, a.Bytes.data(), 8);
      std::memcpy(&y, b.Bytes.data(), 8);
      return x == y;
    }
    default:
      // Every other type is equal only when both sides have the same byte length and the same
      // bytes.
      return a.Bytes.size() == b.Bytes.size() && std::equal(a.Bytes.begin(), a.Bytes.end(), b.Bytes.begin());
  }
}

// The condition of a locate without a fitting index: one equality per
// field, joined with AND, built as a plan (never as text, so values with
// quotes or exact floats stay as they are).
class TLocateCondition final : public TFilterCondition {
public:
  // The values record is copied into values_. Each test reads through a pointer to that member, so
  // the tests depend on this object staying alive.
  TLocateCondition(const TFieldList& fields, const std::vector<std::int16_t>& numbers,
                   std::span<const std::uint8_t> values, int partial_length, bool case_insensitive,
                   std::uint32_t locale)
      : values_(values.begin(), values.end()) {
    std::unique_ptr<TFilterPlanNode> root;
    // The loop builds a left-deep AND tree: for fields a, b, c the plan is And(And(a, b), c).
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const TFieldDescriptor* field = fields.FieldByNumber(numbers[i]);
      // A field number that the field list does not know is skipped. It gets neither a plan node
      // nor a test.
      if (field == nullptr) continue;
      auto node = std::make_unique<TFilterPlanNode>();
      node->NodeKind = TFilterPlanNode::Kind::Compare;
      node->FieldNo = numbers[i];
      node->Op = TFilterPlanNode::CompareOp::Eq;
      const TFieldRead value = ReadField(*field, values_);
      node->ValueIsNull = value.IsNull;
      const bool is_string = field->DataType == FieldType::String;
      // The partial length applies only to the last locate field, and only when that field is a
      // string. With fields {Name, City} and partial length 2, City is compared on its first 2
      // characters.
      const std::int32_t prefix = is_string && i + 1 == numbers.size() && partial_length > 0 ? partial_length : 0;
      if (is_string) {
        std::string text = ReadFieldText(*field, values_);
        // PrefixLength stores the length after truncation. A value "A" with partial length 3 gets
        // PrefixLength 1, and FieldEquals then cuts both sides to 1 character.
        if (prefix > 0 && text.size() > static_cast<std::size_t>(prefix)) text.resize(static_cast<std::size_t>(prefix));
        node->Value.assign(text.begin(), text.end());
        node->PrefixLength = prefix > 0 ? static_cast<std::int32_t>(text.size()) : 0;
      } else {
        node->Value.assign(value.Bytes.begin(), value.Bytes.end());
      }
      node->CaseInsensitive = is_string && case_insensitive;
      // The descriptor is captured by value, so the test does not depend on the field list
      // outliving it.
      const TFieldDescriptor copy = *field;
      const bool ci = node->CaseInsensitive;
      const std::int32_t effective_prefix = node->PrefixLength;
      const std::vector<std::uint8_t>* wanted = &values_;
      node->Test = [copy, ci, effective_prefix, wanted, locale](TDataCursor&, std::span<const std::uint8_t> record) {
        return FieldEquals(copy, record, *wanted, ci, effective_prefix, locale);
      };
      // The same test is also kept in tests_, because Evaluate runs the tests directly and does
      // not walk the plan.
      tests_.push_back(node->Test);
      if (root == nullptr) {
        root = std::move(node);
      } else {
        auto both = std::make_unique<TFilterPlanNode>();
        both->NodeKind = TFilterPlanNode::Kind::And;
        both->Children.push_back(std::move(root));
        both->Children.push_back(std::move(node));
        root = std::move(both);
      }
    }
    // With no usable field the plan is a constant true. tests_ is then empty too, so Evaluate
    // accepts every record.
    if (root == nullptr) {
      root = std::make_unique<TFilterPlanNode>();
      root->NodeKind = TFilterPlanNode::Kind::Constant;
      root->ConstantValue = true;
    }
    plan_ = std::move(root);
  }

  // The tests run in field order and stop at the first one that fails.
  bool Evaluate(TDataCursor& cursor, std::span<const std::uint8_t> record) override {
    for (const TRecordTest& test : tests_) {
      if (!test(cursor, record)) return false;
    }
    return true;
  }
  TFilterPlanNode& Plan() override { return *plan_; }

private:
  std::vector<std::uint8_t> values_;
  std::vector<TRecordTest> tests_;
  std::unique_ptr<TFilterPlanNode> plan_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Ranges

std::uint32_t TDataCursor::PrefixLengthOf(const TIndexDescriptor& index, int fields, int partial_length) const {
  // Each key field takes KeySizeOf + 1 bytes. For key fields of sizes 4 and 10, fields = 2 gives 5
  // + 11 = 16. With a string second field and partial length 3 it gives 5 + (1 + 3) = 9.
  const TFieldList& list = table_->DataFile().FieldList();
  const std::vector<std::int16_t> numbers = index.KeyFields();
  std::uint32_t length = 0;
  const int n = std::min<int>(fields, static_cast<int>(numbers.size()));
  for (int i = 0; i < n; ++i) {
    const TFieldDescriptor* field = list.FieldByNumber(numbers[static_cast<std::size_t>(i)]);
    // The sum stops at the first unknown field, so it covers only the fields before it.
    if (field == nullptr) break;
    const std::uint32_t size = KeySizeOf(*field) + 1u;
    if (i == n - 1 && partial_length > 0 && field->DataType == FieldType::String) {
      // The partial length is capped at the field's key size.
      length += 1u + std::min<std::uint32_t>(static_cast<std::uint32_t>(partial_length), size - 1u);
    } else {
      length += size;
    }
  }
  return length;
}

TKey TDataCursor::RangeBoundKey(const std::uint8_t* record, int fields, bool highest) const {
  const platform::TCollationOrder& order = platform::CollationOrder(locale_);
  const TKeyComparer& comparer = tree_->Comparer();
  // A null record means an open end: the lowest or the highest bound key over the whole index.
  if (record == nullptr) return comparer.BoundKey({}, 0, highest, order);
  TKey key = BuildKeyFor(std::vector<std::uint8_t>(record, record + record_size_));
  const int count = static_cast<int>(index_.KeyFields().size());
  // A key is widened to a prefix bound when it covers fewer fields than the index, or when the
  // index is not unique, so that every entry sharing the leading fields falls inside. On a unique
  // index, fields ≤ 0 or ≥ count returns the exact key.
  if ((fields >= 1 && fields < count) || !index_.Unique) {
    // Any fields value outside 1..count means all key fields.
    const int used = fields >= 1 && fields <= count ? fields : count;
    return comparer.BoundKey(key, PrefixLengthOf(index_, used, 0), highest, order);
  }
  return key;
}

void TDataCursor::ComputeRangePositions() {
  // Positions of 0 mark an empty range. Each early return below leaves the range empty.
  RangeFirstPosition = RangeLastPosition = 0;
  const TKeyComparer& comparer = tree_->Comparer();
  // Both keys must have exactly key_length_ bytes; SetRangeKeys pads them to that length.
  if (RangeStart.size() != key_length_ || RangeEnd.size() != key_length_) return;
  if (comparer.Compare(RangeStart.data(), RangeEnd.data()) > 0) return;
  // The first entry is searched at or above the start, and the last entry at or below the end.
  TFindResult first = tree_->Find(RangeStart, FindMode::FirstGreaterOrEqual);
  if (!first.Found) return;
  TFindResult last = tree_->Find(RangeEnd, FindMode::LastLessOrEqual);
  if (!last.Found) return;
  if (!tree_->HasCounts()) {
    // Without counts only emptiness is known.
    const TTreeEntry entry = tree_->EntryAt(first.Path);
    // The first entry at or above the start already lies beyond the end, so nothing lies between
    // the two keys.
    if (comparer.Compare(entry.Key.data(), RangeEnd.data()) > 0) return;
    // Without counts, 1 serves only as a "not empty" marker and not as a position.
    RangeFirstPosition = RangeLastPosition = 1;
    return;
  }
  // This happens when both keys fall in the same gap between two adjacent entries.
  if (last.Position < first.Position) return;
  RangeFirstPosition = first.Position;
  RangeLastPosition = last.Position;
}

void TDataCursor::SetRangeKeys(const TKey* start, const TKey* end) {
  CheckOpen();
  // In physical order, range calls do nothing.
  if (!IndexOrder()) return;
  TReadGuard guard(*this);
  // The position is saved before the range changes. After the filter state is rebuilt, the cursor
  // is stood again on that record or its nearest place.
  const TSaved saved = SaveState();
  Run([&] {
    const platform::TCollationOrder& order = platform::CollationOrder(locale_);
    const TKeyComparer& comparer = tree_->Comparer();
    RangeStart = start != nullptr ? *start : comparer.BoundKey({}, 0, false, order);
    RangeEnd = end != nullptr ? *end : comparer.BoundKey({}, 0, true, order);
    // The start is padded with zero bytes and the end with 0xFF bytes up to key_length_.
    // ComputeRangePositions treats keys of any other size as an empty range.
    RangeStart.resize(key_length_, 0);
    RangeEnd.resize(key_length_, 0xFF);
    RangeActive = true;
    RebuildFilterState();
    RestoreState(saved);
    landed_after_ = false;
  });
}

void TDataCursor::SetRange(const std::uint8_t* start_record, int start_fields, const std::uint8_t* end_record,
                           int end_fields) {
  CheckOpen();
  if (!IndexOrder()) return;
  // A null start record gives the lowest bound, the mirror of the open top.
  const TKey start = RangeBoundKey(start_record, start_fields, false);
  // A missing end record leaves the range open at the top.
  const TKey end = RangeBoundKey(end_record, end_fields, true);
  SetRangeKeys(&start, &end);
}

void TDataCursor::ResetRange() {
  CheckOpen();
  // If no range is set, this returns without taking the read bracket.
  if (!RangeActive) return;
  TReadGuard guard(*this);
  const TSaved saved = SaveState();
  RangeActive = false;
  RangeStart.clear();
  RangeEnd.clear();
  RangeFirstPosition = RangeLastPosition = 0;
  // The range bitmap is dropped before the filter state is rebuilt without it.
  DropBitmap(range_bitmap_);
  Run([&] {
    RebuildFilterState();
    RestoreState(saved);
    landed_after_ = false;
  });
}

// ---------------------------------------------------------------------------
// Find

bool TDataCursor::Find(const std::uint8_t* record, int fields, int partial_length, bool nearest) {
  CheckOpen();
  if (!IndexOrder()) return false;
  // The caller's record must have record_size_ bytes, since the key is built from a copy of that
  // many.
  const TKey key = BuildKeyFor(std::vector<std::uint8_t>(record, record + record_size_));
  return FindKey(key, fields, partial_length, nearest);
}

bool TDataCursor::FindKey(const TKey& given, int fields, int partial_length, bool nearest) {
  CheckOpen();
  if (!IndexOrder()) return false;
  return InReadBracket(false, [&](bool) {
    return Run([&] {
      // A key of the index's length (a statement's repeated lookup builds
      // it so) is searched as given, without a copy.
      TKey padded;
      // A key of another size is copied and resized with zero bytes. A longer key is truncated.
      if (given.size() != key_length_) {
        padded = given;
        padded.resize(key_length_, 0);
      }
      const TKey& key = given.size() == key_length_ ? given : padded;
      // Only as many fields count as both the descriptor and its field list have.
      const int count = static_cast<int>(std::min<std::size_t>(index_.FieldCount, index_.ListLength()));
      const int used = fields >= 1 && fields <= count ? fields : count;
      landed_after_ = false;
      // A prefix search always seeks the low bound of the prefix, accepting the nearest entry; the
      // nearest argument is not used on this path. It returns whether the entry reached shares the
      // prefix.
      if (used < count || partial_length > 0 || !index_.Unique) {
        const std::uint32_t prefix = PrefixLengthOf(index_, used, partial_length);
        const TKey low = tree_->Comparer().BoundKey(key, prefix, false, platform::CollationOrder(locale_));
        DoSetToBookmark(low, true);
        // The view is empty.
        if (at_bof_ && at_eof_) return false;
        if (at_eof_) {
          // The search ran off the view: stand on its last record.
          at_eof_ = false;
          return false;
        }
        // Only the first prefix bytes are compared. With the 9-byte prefix above, a key whose
        // second field continues past the three given characters still matches.
        return tree_->Comparer().Compare(current_key_.data(), low.data(), prefix) == 0;
      }
      // A full key on a unique index uses the caller's nearest flag. The result says whether the
      // seek landed exactly on the key.
      DoSetToBookmark(key, nearest);
      // Running past the end in a non-empty view leaves the cursor on the last record rather than
      // at EOF.
      if (at_eof_ && !at_bof_) at_eof_ = false;
      return last_seek_exact_;
    });
  });
}

// ---------------------------------------------------------------------------
// Locate

// Reads the record and tells whether it is in use and inside the view
// (filters, range and, in physical order, the records bitmap).
bool TDataCursor::RecordInView(std::uint32_t record, std::vector<std::uint8_t>& image) {
  TDataFile& data = table_->DataFile();
  // Record numbers are 1-based, so 0 and numbers past the physical count are not in the view.
  if (record == 0 || record > data.PhysicalRecordCount()) return false;
  TRecord* buffer = data.GetRecord(this, record, false);
  // With no buffer, TRestart is thrown and Run starts the whole operation again.
  if (buffer == nullptr) throw TRestart{};
  const bool in_use = buffer->State() == 0;
  // The image is zero-filled first, so a record shorter than record_size_ leaves zeros in the
  // remaining bytes. The buffer is released before the filter and range checks run.
  image.assign(record_size_, 0);
  if (in_use) std::memcpy(image.data(), buffer->Data(), std::min<std::size_t>(image.size(), buffer->Size()));
  data.ReleaseBuffer(buffer);
  if (!in_use) return false;
  if (Filtered && !PassesFilter(record)) return false;
  if (!IndexOrder()) return records_bitmap_.Test(record);
  if (RangeActive) {
    // A first position of 0 or less marks an empty range, so no record can be in view.
    if (RangeFirstPosition <= 0) return false;
    const TKey key = BuildKeyFor(image);
    const TKeyComparer& comparer = tree_->Comparer();
    // A record is in the range only if its key lies between RangeStart and RangeEnd, both
    // inclusive.
    if (comparer.Compare(key.data(), RangeStart.data()) < 0 || comparer.Compare(key.data(), RangeEnd.data()) > 0) {
      return false;
    }
  }
  return true;
}

bool TDataCursor::Locate(const std::vector<std::int16_t>& fields, const std::uint8_t* values, int partial_length,
                         bool case_insensitive, std::uint8_t* out) {
  CheckOpen();
  TReadGuard guard(*this);
  const TFieldList& list = table_->DataFile().FieldList();
  const std::span<const std::uint8_t> value_image(values, record_size_);
  // Case sensitivity only rules out an index when some locate field is a string.
  const bool any_string = std::any_of(fields.begin(), fields.end(), [&](std::int16_t number) {
    const TFieldDescriptor* field = list.FieldByNumber(number);
    return field != nullptr && field->DataType == FieldType::String;
  });

  // 1. An index whose leading fields are the locate fields.
  int chosen = -1;
  if (!fields.empty()) {
    const TIndexFile& index = table_->IndexFile();
    // Slots are tried from 0 up to and including last, and the first slot that fits is taken.
    const int last = static_cast<int>(std::min<std::uint32_t>(index.SecondaryCount(), kMaxSecondaryIndexes));
    for (int slot = 0; slot <= last && chosen < 0; ++slot) {
      const TIndexDescriptor& d = index.Descriptor(slot);
      // An empty descriptor or one with no key length is skipped. A secondary slot without a root
      // page is also skipped; the primary slot is exempt from the root-page check.
      if (d.Empty() || d.KeyLength <= 0 || (slot != kPrimarySlot && index.RootPage(slot) == 0)) continue;
      const std::vector<std::int16_t> key_fields = d.KeyFields();
      // The locate fields must equal the index's leading key fields in the same order. Fields {3,
      // 1} fit an index on {3, 1, 5}, but not one on {1, 3}.
      if (key_fields.size() < fields.size() || !std::equal(fields.begin(), fields.end(), key_fields.begin())) continue;
      if (any_string && d.CaseInsensitive != case_insensitive) continue;
      chosen = slot;
    }
  }

  const TSaved saved = SaveState();
  // On success, out receives the current record; on failure it is zero-filled. A null out is
  // allowed.
  auto deliver = [&](bool found) {
    if (out != nullptr) {
      if (found) {
        std::memcpy(out, current_record_.data(), record_size_);
      } else {
        std::memset(out, 0, record_size_);
      }
    }
    return found;
  };

  if (chosen >= 0) {
    // 2. Walk the equal keys of that index (the cursor's own index stays
    // active) to the first record inside the cursor's view.
    const bool found = Run([&] {
      // A separate tree on the chosen index walks the entries, so the cursor's own tree and
      // position stay untouched until a match.
      TBTree tree(table_->IndexFile(), chosen, locale_);
      const TIndexDescriptor& d = table_->IndexFile().Descriptor(chosen);
      const TKey key = BuildKey(d, list, locale_, value_image, table_name_);
      const TFieldDescriptor* last_field = list.FieldByNumber(fields.back());
      // A partial length applies only when the last locate field is a string.
      const int partial = last_field != nullptr && last_field->DataType == FieldType::String ? partial_length : 0;
      const std::uint32_t prefix = PrefixLengthOf(d, static_cast<int>(fields.size()), partial);
      const TKey low = tree.Comparer().BoundKey(key, prefix, false, platform::CollationOrder(locale_));
      TFindResult at = tree.Find(low, FindMode::FirstGreaterOrEqual);
      if (!at.Found) return false;
      TTreePath path = std::move(at.Path);
      std::vector<std::uint8_t> image;
      // A walk taking more steps than the tree has entries, plus one, is treated as corruption.
      const std::int64_t limit = tree.EntryCount() + 1;
      for (std::int64_t walked = 0; walked <= limit; ++walked) {
        const TTreeEntry entry = tree.EntryAt(path);
        // The first entry outside the prefix ends the search with no match.
        if (tree.Comparer().Compare(entry.Key.data(), low.data(), prefix) != 0) return false;
        if (entry.Record > 0 && RecordInView(static_cast<std::uint32_t>(entry.Record), image)) {
          // In physical order the cursor stands by record number. In index order it stands on that
          // record's key in its own index.
          if (!IndexOrder()) {
            const bool on = DoSetToBookmarkRecord(static_cast<std::uint32_t>(entry.Record), false);
            if (on) at_bof_ = at_eof_ = false;
            return on;
          }
          const bool on = DoSetToBookmark(BuildKeyFor(image), false);
          if (on) at_bof_ = at_eof_ = false;
          return on;
        }
        if (!tree.Next(path)) return false;
      }
      Corrupt();
    });
    // On a miss the cursor goes back to where the locate began.
    if (!found) {
      Run([&] {
        RestoreState(saved);
        landed_after_ = false;
      });
    }
    return deliver(found);
  }

  // 3. A temporary filter with optimisation and counting.
  TFilterOptions options;
  // With no fitting index, the locate becomes a temporary filter that is built as a bitmap and
  // counted.
  options.Estimate = true;
  options.CountKeys = true;
  TFilter* temporary = AddExprFilter(
      std::make_unique<TLocateCondition>(list, fields, value_image, partial_length, case_insensitive, locale_),
      options);
  // The guard removes the temporary filter on every way out, including a thrown exception. Errors
  // from RebuildView are swallowed, because throwing from a destructor during unwinding would
  // terminate.
  struct TDropGuard {
    TDataCursor& cursor;
    TFilter* filter;
    ~TDropGuard() {
      auto it = std::find_if(cursor.filters_.begin(), cursor.filters_.end(),
                             [&](const auto& f) { return f.get() == filter; });
      if (it == cursor.filters_.end()) return;
      cursor.ReleaseFilter(*it);
      cursor.filters_.erase(it);
      try {
        cursor.RebuildView();
      } catch (...) {
        // The next read rebuilds the view.
      }
    }
  };
  bool found = false;
  {
    TDropGuard drop{*this, temporary};
    found = Run([&] {
      live_valid_ = false;
      // An active range has its bitmap built first, then the filter's bitmap. Only after that is
      // the view rebuilt with the filter active.
      if (RangeActive) BuildRangeBitmap();
      BuildFilterBitmap(*temporary);
      temporary->Active = true;
      RebuildView();
      if (FilteredCount == 0) return false;
      // The first record of the filtered view in the cursor's order is the match.
      DoSetToBegin();
      if (at_bof_ && at_eof_) return false;
      at_bof_ = at_eof_ = false;
      return true;
    });
  }
  if (!found) {
    Run([&] {
      RestoreState(saved);
      landed_after_ = false;
    });
  }
  return deliver(found);
}

}  // namespace koralt
