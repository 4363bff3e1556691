#pragma once

// Search and change of one index's B-tree in the index file. Internal
// entries carry the smallest key of their child's subtree and, unless the
// index has none, the number of leaf entries below it, which gives every
// entry a position (the record number of a cursor in index order).

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "storage/table/index_file.h"
#include "storage/btree/index_keys.h"

namespace koralt {

enum class FindMode {
  LastLessOrEqual,     // the last entry <= key
  FirstGreaterOrEqual, // the first entry >= key
  Exact,               // the first entry equal to key
};

struct TTreeLevel {
  std::int32_t Page = 0;
  std::uint32_t Index = 0;
};

// From the root (front) down to a leaf entry (back).
using TTreePath = std::vector<TTreeLevel>;

struct TFindResult {
  bool Found = false;         // the path points at an entry that satisfies the mode
  bool Equal = false;         // that entry's key equals the search key within the limit
  std::int64_t Position = 0;  // 1-based position of that entry (or where the key would go)
  TTreePath Path;
};

struct TTreeEntry {
  TKey Key;
  std::int32_t Record = 0;
};

class TTreeWalk;

class TBTree {
public:
  // A descriptor whose key length does not fit its fields raises
  // KORALT_INDEXCORRUPT.
  TBTree(TIndexFile& file, int slot, std::uint32_t locale_id);

  const TKeyComparer& Comparer() const { return comparer_; }
  int Slot() const { return slot_; }
  bool HasCounts() const { return counts_; }

  // Leaf entries in the index (from the root's counts when it has them).
  std::int64_t EntryCount();

  TFindResult Find(std::span<const std::uint8_t> key, FindMode mode);
  // Compares only the first `limit` bytes (a partial-key search).
  TFindResult Find(std::span<const std::uint8_t> key, FindMode mode, std::uint32_t limit);
  // The entry at 1-based `position`; Found is false beyond the ends.
  TFindResult FindByPosition(std::int64_t position);
  // 1-based position of the entry a path points at.
  std::int64_t PositionOf(const TTreePath& path);

  // Raises KORALT_KEYVIOL when the index is unique and holds `key`.
  void CheckDuplicate(std::span<const std::uint8_t> key);
  // Adds an entry; a duplicate in a unique index raises KORALT_KEYVIOL
  // before anything changes. `searched`: the caller has just searched the
  // key under the same write lock and found none, so the duplicate search
  // is not repeated (that search also brought the path into the cache).
  void Insert(std::span<const std::uint8_t> key, std::int32_t record, bool searched = false);
  // Removes the entry with `key`; false when there is none.
  bool Delete(std::span<const std::uint8_t> key);

  // ----- walking in key order -----
  // Single steps from a path; a walk over the whole index goes through
  // TTreeWalk, which cannot be led in circles by a damaged tree.
  bool First(TTreePath& path);
  bool Last(TTreePath& path);
  bool Next(TTreePath& path);
  bool Prior(TTreePath& path);
  TTreeEntry EntryAt(const TTreePath& path);

  // Every structural fault of the tree (page types, order, parent keys,
  // counts, level links, depth); empty for a sound tree.
  std::vector<std::string> Check();

private:
  friend class TTreeWalk;
  struct Restart {};
  using PathPages = std::vector<TPageRef>;

  TPageRef Page(std::int32_t number);
  TPageRef PageAt(std::int32_t number, std::size_t level);
  [[noreturn]] void Corrupt() const;
  template <typename Fn>
  auto Retrying(Fn&& fn) -> decltype(fn());

  TFindResult FindOnce(std::span<const std::uint8_t> key, FindMode mode, std::uint32_t limit);
  bool Descend(TTreePath& path, bool leftmost);
  std::int32_t CountFor(const TPage& page) const { return counts_ ? static_cast<std::int32_t>(page.Total()) : 0; }
  void SplitUp(PathPages& pages, std::vector<std::uint32_t>& index, std::size_t level);
  void FixKeysUp(PathPages& pages, const std::vector<std::uint32_t>& index, std::size_t level, const std::uint8_t* key);
  void RemovePage(PathPages& pages, std::vector<std::uint32_t>& index, std::size_t level);
  void DeleteParentEntry(PathPages& pages, std::vector<std::uint32_t>& index, std::size_t level);
  void Rebalance(PathPages& pages, std::vector<std::uint32_t>& index, std::size_t level);
  void CollapseRoot();
  enum class TKeptFind { Unusable, Missing, Found };
  TKeptFind FindOnKeptPath(std::span<const std::uint8_t> key, PathPages& pages, std::vector<std::uint32_t>& index);
  void Unlink(TPage& page);

  TIndexFile& file_;
  int slot_;
  TKeyComparer comparer_;
  bool counts_;
  bool unique_;
  // The path lists of the last Insert or Delete, kept empty for the next
  // one so that a run of changes allocates them once.
  PathPages spare_pages_;
  std::vector<std::uint32_t> spare_index_;
  // The path of the last Delete that left its leaf with entries (page
  // numbers only: nothing stays pinned), tried first by the next Delete.
  TTreePath kept_path_;
  // The first key FixKeysUp carries up, copied out of its page.
  TKey fix_key_;

  // Borrows the spare path lists for one change and gives them back empty
  // (their pages released) however the change ends.
  struct TSparePath {
    explicit TSparePath(TBTree& owner);
    ~TSparePath();
    TSparePath(const TSparePath&) = delete;
    TSparePath& operator=(const TSparePath&) = delete;
    TBTree& tree;
    PathPages pages;
    std::vector<std::uint32_t> index;
  };
};

// A walk over every entry of an index in key order that enters each leaf
// page once. Damage can turn an index into a graph (a page listed by more
// than one parent); walked path by path, such an index would be read once
// per path, which grows with the fan-out to the power of its depth. The
// walk raises KORALT_INDEXCORRUPT when it comes to a leaf a second time, so
// it reads at most every page of the file once.
class TTreeWalk {
public:
  explicit TTreeWalk(TBTree& tree) : tree_(tree) {}
  // False for an empty index.
  bool First();
  // False past the last entry.
  bool Next();
  const TTreePath& Path() const { return path_; }
  TTreeEntry Entry() { return tree_.EntryAt(path_); }

private:
  void EnterLeaf();

  TBTree& tree_;
  TTreePath path_;
  std::set<std::int32_t> leaves_;
};

}  // namespace koralt
