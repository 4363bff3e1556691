// Consistency checks of the index file's header and descriptors: the quick
// check run when a table opens, and the verify and repair pass that reports
// every fault it finds.

#include <algorithm>

#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "storage/table/index_file.h"

namespace koralt {
namespace {

// A field fits the text index only with a positive field number and a string or memo blob type; a
// null pointer (no field with that number) fails.
bool IsTextField(const TFieldDescriptor* field) {
  return field != nullptr && field->FieldNo > 0 &&
         (field->DataType == FieldType::String ||
          (field->DataType == FieldType::Blob && field->SubType == FieldSubtype::Memo));
}

// Any existing field except a blob can be an ordinary key field.
bool IsKeyField(const TFieldDescriptor* field) { return field != nullptr && field->DataType != FieldType::Blob; }

// Strips leading and trailing spaces only: an empty or all-space string gives an empty one, and "
// ab " gives "ab".
std::string Trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The text index's definition is fixed: its name, key length, compression of both kinds and no
// record counts must all match.
bool TextDescriptorValid(const TIndexDescriptor& d) {
  return d.Name == kTextIndexName && d.KeyLength == kTextKeyLength &&
         d.Compression == static_cast<std::uint8_t>(KeyCompression::Both) && d.NoRecordCounts;
}

}  // namespace

// Calls HeaderCorrupt at the first failing test instead of collecting faults; VerifyHeader runs
// the same tests one by one and can repair them.
void TIndexFile::QuickCheck() const {
  const TFieldList& fields = schema_.FieldList();
  const std::uint32_t pages = UnitCount();
  // Page 0 means no page; any other must be positive and within the file's unit count, so a
  // negative number always fails.
  auto valid_page = [pages](std::int32_t p) { return p == 0 || (p > 0 && static_cast<std::uint32_t>(p) <= pages); };
  if (!valid_page(header_.FreePage)) HeaderCorrupt();
  if (header_.SecondaryCount > kMaxSecondaryIndexes) HeaderCorrupt();

  const TIndexDescriptor& primary = descriptors_[kPrimarySlot];
  if (!primary.Name.empty() || !primary.Unique || primary.FieldCount == 0 || primary.FieldNumbers[0] == 0) {
    HeaderCorrupt();
  }
  for (std::uint32_t slot = 1; slot <= header_.SecondaryCount; ++slot) {
    const TIndexDescriptor& d = descriptors_[slot];
    if (!IsValidIndexNameStart(d.Name) || d.NameTooLong) HeaderCorrupt();
    // Each name is compared with every earlier secondary's after trimming spaces, so any pair of
    // matching names fails.
    for (std::uint32_t other = 1; other < slot; ++other) {
      if (platform::SameText1256(Trim(descriptors_[other].Name), Trim(d.Name))) HeaderCorrupt();
    }
  }
  // A key may take at most a third of a page's space after its header, and never more than
  // kMaxKeySize.
  const std::uint32_t size_limit = std::min<std::uint32_t>(kMaxKeySize, (page_size_ - kPageHeaderSize) / 3);
  for (std::uint32_t slot = 0; slot <= header_.SecondaryCount; ++slot) {
    const TIndexDescriptor& d = descriptors_[slot];
    if (d.FieldCount == 0 || d.FieldCount > kMaxKeyFields || d.FieldCount != d.ListLength()) HeaderCorrupt();
    std::vector<std::int16_t> keys = d.KeyFields();
    for (std::int16_t number : keys) {
      if (!IsKeyField(fields.FieldByNumber(number))) HeaderCorrupt();
    }
    std::uint32_t sum = SummedKeySize(keys, fields);
    if (sum < 1 || sum > size_limit) HeaderCorrupt();
    // The trees are unpacked with the stored key length, so it has to be
    // the one the fields give.
    if (static_cast<std::uint32_t>(d.KeyLength) != sum + (d.Unique ? 0 : 4)) HeaderCorrupt();
  }
  // All kIndexSlotCount slots are checked, whether or not an index uses them.
  for (std::size_t slot = 0; slot < kIndexSlotCount; ++slot) {
    if (!valid_page(header_.Roots[slot]) || !valid_page(header_.DataRoots[slot])) HeaderCorrupt();
  }
  const TIndexDescriptor& text = descriptors_[kTextSlot];
  // The text index is checked apart from the secondary loop, against its fixed definition and with
  // text-only fields.
  if (!TextDescriptorValid(text) || text.FieldCount > kMaxKeyFields || text.FieldCount != text.ListLength()) {
    HeaderCorrupt();
  }
  for (std::int16_t number : text.KeyFields()) {
    if (!IsTextField(fields.FieldByNumber(number))) HeaderCorrupt();
  }
}

// Runs QuickCheck's tests without stopping, adding one message per fault; with repair set it also
// changes the descriptors and header so they pass and marks both dirty.
std::vector<std::string> TIndexFile::VerifyHeader(bool repair) {
  std::vector<std::string> messages;
  const TFieldList& fields = schema_.FieldList();
  const std::uint32_t pages = UnitCount();
  auto valid_page = [pages](std::int32_t p) { return p == 0 || (p > 0 && static_cast<std::uint32_t>(p) <= pages); };
  auto fixed = [repair](std::string message) { return repair ? message + ", error fixed" : message; };

  if (!valid_page(header_.FreePage)) {
    messages.push_back(fixed("Invalid free index page pointer"));
    if (repair) header_.FreePage = 0;
  }

  TIndexDescriptor& primary = descriptors_[kPrimarySlot];
  if (!primary.Name.empty() || !primary.Unique || primary.FieldCount == 0 || primary.FieldNumbers[0] == 0) {
    messages.push_back(fixed("Invalid primary index definition"));
    if (repair) {
      // With no usable key field nothing can be kept, so the whole descriptor becomes the default;
      // otherwise only the name and uniqueness are reset.
      if (primary.FieldCount == 0 || primary.FieldNumbers[0] == 0) {
        primary = DefaultPrimaryDescriptor();
      } else {
        primary.Name.clear();
        primary.NameTooLong = false;
        primary.Unique = true;
      }
    }
  }

  // Clamped where QuickCheck fails, so a stored count above the limit still lets the pass check
  // the slots up to it.
  const std::uint32_t secondary_count = std::min<std::uint32_t>(header_.SecondaryCount, kMaxSecondaryIndexes);
  auto cut = [](std::string name) {
    if (name.size() > kIndexNameCapacity) name.resize(kIndexNameCapacity);
    return name;
  };
  for (std::uint32_t slot = 1; slot <= secondary_count; ++slot) {
    TIndexDescriptor& d = descriptors_[slot];
    if (!IsValidIndexNameStart(d.Name)) {
      messages.push_back(fixed("Invalid index name for index " + d.Name));
      // The underscore goes in front and cut trims from the end, so a name already at
      // kIndexNameCapacity loses its last character.
      if (repair) d.Name = cut("_" + d.Name);
      }
    if (d.NameTooLong) {
      messages.push_back(fixed("Invalid index name (too long) for index " + d.Name));
      if (repair) {
        d.Name = cut(d.Name);
        d.NameTooLong = false;
      }
      }
    for (std::uint32_t other = 1; other < slot; ++other) {
      if (platform::SameText1256(Trim(descriptors_[other].Name), Trim(d.Name))) {
        messages.push_back(fixed("Duplicate index name for index " + d.Name));
        // A slot stops comparing at its first duplicate; later slots are compared against its new
        // name.
        if (repair) d.Name = cut("_" + d.Name);
            break;
      }
    }
  }

  const std::uint32_t size_limit = std::min<std::uint32_t>(kMaxKeySize, (page_size_ - kPageHeaderSize) / 3);
  // The field tests shared by the ordinary indexes and the text index.
  // Returns the fields that are valid (in repair mode the new list).
  auto check_fields = [&](TIndexDescriptor& d, bool text) {
    // Walks the stored list rather than FieldCount, so a disagreeing count is reported below
    // instead of deciding which entries are read.
    const std::size_t stored_length = d.ListLength();
    std::vector<std::int16_t> valid;
    std::vector<std::uint8_t> descending;
    for (std::size_t i = 0; i < stored_length; ++i) {
      const TFieldDescriptor* field = fields.FieldByNumber(d.FieldNumbers[i]);
      // Kept fields stay in order with their descending flags: a list 3, 99, 5 where 99 names no
      // field gives 3, 5.
      if (text ? IsTextField(field) : IsKeyField(field)) {
        valid.push_back(d.FieldNumbers[i]);
        descending.push_back(d.FieldDescending[i]);
        continue;
      }
      std::string message = "Invalid field number " + std::to_string(d.FieldNumbers[i]) + " in index " + d.Name;
      messages.push_back(repair ? message + ", error fixed and field removed from index" : message);
    }
    if (d.FieldCount != stored_length) {
      messages.push_back(fixed("Invalid key field count of " + std::to_string(d.FieldCount) + " for index " + d.Name));
    }
    // Repair rewrites both arrays, zeroing their tails, and derives FieldCount and Descending from
    // the kept fields, which also settles a count mismatch reported above.
    if (repair) {
      d.FieldNumbers.fill(0);
      d.FieldDescending.fill(0);
      std::copy(valid.begin(), valid.end(), d.FieldNumbers.begin());
      std::copy(descending.begin(), descending.end(), d.FieldDescending.begin());
      d.FieldCount = static_cast<std::uint8_t>(valid.size());
      d.Descending = std::any_of(descending.begin(), descending.end(), [](std::uint8_t b) { return b != 0; });
    }
    return valid;
  };
  auto check_roots = [&](std::size_t slot, const std::string& name) {
    // Root pointers are reported only, also in repair mode, so these messages never end with ",
    // error fixed".
    if (!valid_page(header_.Roots[slot])) messages.push_back("Invalid root page pointer for index " + name);
    if (!valid_page(header_.DataRoots[slot])) messages.push_back("Invalid data root page pointer for index " + name);
  };

  std::vector<int> removals;
  for (std::uint32_t slot = 0; slot <= secondary_count; ++slot) {
    TIndexDescriptor& d = descriptors_[slot];
    std::vector<std::int16_t> list = check_fields(d, false);
    std::uint32_t sum = SummedKeySize(list, fields);
    // A size out of range cannot be fixed in place, so the slot, the primary included, is queued
    // and removed at the end under repair.
    if (sum < 1 || sum > size_limit) {
      std::string message = "Invalid key size of " + std::to_string(sum) + " for index " + d.Name;
      messages.push_back(repair ? message + ", error fixed and index removed" : message);
      removals.push_back(static_cast<int>(slot));
      } else if (static_cast<std::uint32_t>(d.KeyLength) != sum + (d.Unique ? 0 : 4)) {
      messages.push_back(fixed("Invalid key size of " + std::to_string(d.KeyLength) + " for index " + d.Name));
      if (repair) d.KeyLength = static_cast<std::int16_t>(sum + (d.Unique ? 0 : 4));
      }
    check_roots(slot, d.Name);
  }

  TIndexDescriptor& text = descriptors_[kTextSlot];
  if (!TextDescriptorValid(text)) {
    messages.push_back(fixed("Invalid index definition for index " + std::string(kTextIndexName)));
    if (repair) {
      text.Name = std::string(kTextIndexName);
      text.NameTooLong = false;
      text.KeyLength = kTextKeyLength;
      text.Compression = static_cast<std::uint8_t>(KeyCompression::Both);
      text.NoRecordCounts = true;
    }
  }
  // The text fields are checked after the fixed values are repaired; the text index gets no
  // key-size test.
  check_fields(text, true);
  check_roots(kTextSlot, std::string(kTextIndexName));

  if (repair) {
    // Removal goes from the highest slot down, so a removal that moves later descriptors cannot
    // change the slot of one still waiting.
    std::sort(removals.rbegin(), removals.rend());
    for (int slot : removals) RemoveIndex(slot);
    // Under repair the version is set and the header marked dirty even when no fault was found.
    header_.Version = kIndexFileVersion;
    descriptors_dirty_ = true;
    MarkHeaderDirty();
  }
  return messages;
}

}  // namespace koralt
