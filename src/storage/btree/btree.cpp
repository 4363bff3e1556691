#include "storage/btree/btree.h"

#include <algorithm>
#include <functional>
#include <set>

#include "platform/error_codes.h"

namespace koralt {
namespace {

constexpr int kRestartLimit = 16;

bool IsRootType(PageType type) { return type == PageType::InternalRoot || type == PageType::LeafRoot; }

}  // namespace

TBTree::TBTree(TIndexFile& file, int slot, std::uint32_t locale_id)
    : file_(file),
      slot_(slot),
      comparer_(file.Descriptor(slot), file.Schema().FieldList(), locale_id, slot == kTextSlot, file.TableName()),
      counts_(!file.Descriptor(slot).NoRecordCounts),
      unique_(file.Descriptor(slot).Unique) {}

void TBTree::Corrupt() const { RaiseTableError(KORALT_INDEXCORRUPT, file_.TableName()); }

TPageRef TBTree::Page(std::int32_t number) {
  if (number <= 0) Corrupt();
  TPageRef ref = file_.GetPage(static_cast<std::uint32_t>(number), slot_);
  if (!ref) throw Restart{};
  if (ref->RawType() > static_cast<std::uint8_t>(PageType::LeafRoot)) Corrupt();
  return ref;
}

// A page met at `level` of a walk from the root: the root must be of a root
// type, every page below of a non-root type, and tree pages hold entries.
TPageRef TBTree::PageAt(std::int32_t number, std::size_t level) {
  if (level >= kMaxLevelCount) Corrupt();
  TPageRef ref = Page(number);
  if (IsRootType(ref->Type()) != (level == 0)) Corrupt();
  if (ref->EntryCount() == 0) Corrupt();
  return ref;
}

template <typename Fn>
auto TBTree::Retrying(Fn&& fn) -> decltype(fn()) {
  for (int attempt = 1;; ++attempt) {
    try {
      return fn();
    } catch (const Restart&) {
      // The table changed under the walk and the cache was refreshed:
      // start again from the (possibly new) root.
      if (attempt >= kRestartLimit) Corrupt();
    }
  }
}

std::int64_t TBTree::EntryCount() {
  return Retrying([&]() -> std::int64_t {
    std::int32_t root = file_.RootPage(slot_);
    if (root == 0) return 0;
    TPageRef page = PageAt(root, 0);
    if (page->IsLeaf()) return page->EntryCount();
    if (counts_) return page->Total();
    std::int64_t total = 0;
    TTreeWalk walk(*this);
    for (bool more = walk.First(); more; more = walk.Next()) ++total;
    return total;
  });
}

TFindResult TBTree::Find(std::span<const std::uint8_t> key, FindMode mode) {
  return Find(key, mode, comparer_.KeyLength());
}

TFindResult TBTree::Find(std::span<const std::uint8_t> key, FindMode mode, std::uint32_t limit) {
  limit = std::min<std::uint32_t>({limit, comparer_.KeyLength(), static_cast<std::uint32_t>(key.size())});
  return Retrying([&] { return FindOnce(key, mode, limit); });
}

TFindResult TBTree::FindOnce(std::span<const std::uint8_t> key, FindMode mode, std::uint32_t limit) {
  TFindResult result;
  std::int32_t number = file_.RootPage(slot_);
  if (number == 0) return result;
  // One allocation for the path whatever the depth of the tree.
  result.Path.reserve(8);
  // A full key is unique in its index, so an exact search may enter the
  // child whose first key equals it; a prefix may begin in an earlier child.
  const bool strictly_less = mode == FindMode::FirstGreaterOrEqual ||
                             (mode == FindMode::Exact && limit < comparer_.KeyLength());
  auto before = [&](const std::uint8_t* entry, bool leaf) {
    int c = comparer_.Compare(entry, key.data(), limit);
    bool strict = leaf ? mode != FindMode::LastLessOrEqual : strictly_less;
    return strict ? c < 0 : c <= 0;
  };
  std::int64_t position = 0;
  for (std::size_t level = 0;; ++level) {
    TPageRef page = PageAt(number, level);
    const std::uint32_t count = page->EntryCount();
    // Entries [0, split) come before the key in the sense of the mode.
    std::uint32_t low = 0, high = count;
    while (low < high) {
      std::uint32_t mid = low + (high - low) / 2;
      if (before(page->KeyAt(mid), page->IsLeaf())) low = mid + 1;
      else high = mid;
    }
    std::uint32_t split = low;
    if (page->IsInternal()) {
      std::uint32_t chosen = split == 0 ? 0 : split - 1;
      if (counts_) position += page->CountsBefore(chosen);
      result.Path.push_back({number, chosen});
      number = page->RefAt(chosen);
      continue;
    }
    if (mode == FindMode::LastLessOrEqual) {
      if (split == 0) {
        result.Path.push_back({number, 0});
        result.Position = position;
        return result;
      }
      result.Path.push_back({number, split - 1});
      result.Found = true;
      result.Position = position + split;
    } else if (split < count) {
      result.Path.push_back({number, split});
      result.Found = true;
      result.Position = position + split + 1;
    } else {
      // Every entry of this leaf is smaller: the answer is the first entry
      // of the next leaf, if any.
      result.Path.push_back({number, count - 1});
      result.Position = position + count + 1;
      page.Reset();
      result.Found = Next(result.Path);
    }
    break;
  }
  if (result.Found) {
    // The entry's key is compared where it lies in its page.
    TPageRef page = PageAt(result.Path.back().Page, result.Path.size() - 1);
    if (!page->IsLeaf() || result.Path.back().Index >= page->EntryCount()) Corrupt();
    result.Equal = comparer_.Compare(page->KeyAt(result.Path.back().Index), key.data(), limit) == 0;
    if (mode == FindMode::Exact && !result.Equal) result.Found = false;
  }
  return result;
}

TFindResult TBTree::FindByPosition(std::int64_t position) {
  if (!counts_) {
    return Retrying([&] {
      TFindResult result;
      if (position < 1) return result;
      std::int64_t n = 1;
      TTreeWalk walk(*this);
      for (bool more = walk.First(); more; more = walk.Next(), ++n) {
        if (n == position) {
          result.Path = walk.Path();
          result.Found = true;
          result.Position = position;
          return result;
        }
      }
      return result;
    });
  }
  return Retrying([&] {
    TFindResult result;
    std::int32_t number = file_.RootPage(slot_);
    if (number == 0 || position < 1) return result;
    std::int64_t remaining = position;
    for (std::size_t level = 0;; ++level) {
      TPageRef page = PageAt(number, level);
      if (page->IsLeaf()) {
        if (remaining > page->EntryCount()) return TFindResult{};
        result.Path.push_back({number, static_cast<std::uint32_t>(remaining - 1)});
        result.Found = true;
        result.Position = position;
        return result;
      }
      std::uint32_t i = 0;
      while (i < page->EntryCount() && remaining > page->CountAt(i)) remaining -= page->CountAt(i++);
      if (i == page->EntryCount()) return TFindResult{};
      result.Path.push_back({number, i});
      number = page->RefAt(i);
    }
  });
}

std::int64_t TBTree::PositionOf(const TTreePath& path) {
  if (path.empty()) return 0;
  if (!counts_) {
    TTreeWalk walk(*this);
    std::int64_t n = 1;
    for (bool more = walk.First(); more; more = walk.Next(), ++n) {
      const TTreeLevel& at = walk.Path().back();
      if (at.Page == path.back().Page && at.Index == path.back().Index) return n;
    }
    return 0;
  }
  std::int64_t position = 0;
  for (std::size_t level = 0; level < path.size(); ++level) {
    TPageRef page = Page(path[level].Page);
    if (path[level].Index >= page->EntryCount()) Corrupt();
    if (page->IsLeaf()) return position + path[level].Index + 1;
    for (std::uint32_t i = 0; i < path[level].Index; ++i) position += page->CountAt(i);
  }
  return position;
}

void TBTree::CheckDuplicate(std::span<const std::uint8_t> key) {
  if (!unique_) return;
  TFindResult found = Find(key, FindMode::Exact);
  if (found.Found) {
    ErrorArgs args;
    args.IndexName = file_.IndexDisplayName(slot_);
    args.TableName = file_.TableName();
    RaiseError(KORALT_KEYVIOL, args);
  }
}

// ----- path lists -----

TBTree::TSparePath::TSparePath(TBTree& owner)
    : tree(owner), pages(std::move(owner.spare_pages_)), index(std::move(owner.spare_index_)) {
  pages.clear();
  index.clear();
  // Room for any realistic depth: one allocation each, not one per level.
  pages.reserve(16);
  index.reserve(16);
}

TBTree::TSparePath::~TSparePath() {
  pages.clear();
  index.clear();
  tree.spare_pages_ = std::move(pages);
  tree.spare_index_ = std::move(index);
}

// ----- insert -----

void TBTree::Insert(std::span<const std::uint8_t> key, std::int32_t record, bool searched) {
  if (key.size() != comparer_.KeyLength()) Corrupt();
  // The descent to the leaf that takes the key is the duplicate search of
  // a unique index too: it takes the same children as an exact search, so
  // an equal entry is the one just before the insert position or, when
  // the key goes after every entry of its leaf, the first of the next
  // leaf. Nothing is changed before the whole path is read and checked, so
  // a walk restarted because the table changed under it starts clean.
  const bool check = unique_ && !searched;
  TSparePath spare(*this);
  PathPages& pages = spare.pages;
  std::vector<std::uint32_t>& index = spare.index;
  bool duplicate = false;
  auto descend = [&] {
    pages.clear();
    index.clear();
    duplicate = false;
    std::int32_t number = file_.RootPage(slot_);
    if (number == 0) return;
    for (std::size_t level = 0;; ++level) {
      TPageRef page = PageAt(number, level);
      std::uint32_t low = 0, high = page->EntryCount();
      while (low < high) {
        std::uint32_t mid = low + (high - low) / 2;
        if (comparer_.Compare(page->KeyAt(mid), key.data()) <= 0) low = mid + 1;
        else high = mid;
      }
      if (page->IsLeaf()) {
        const std::uint32_t count = page->EntryCount();
        index.push_back(low);
        pages.push_back(std::move(page));
        if (!check) return;
        if (low > 0 && comparer_.Compare(pages.back()->KeyAt(low - 1), key.data()) == 0) {
          duplicate = true;
        } else if (low == count) {
          // The next leaf begins below the nearest level whose entry has a
          // right neighbour; on the rightmost path (a growing counter's
          // keys) there is none and nothing more is read.
          for (std::size_t level = pages.size() - 1; level-- > 0;) {
            if (index[level] + 1 >= pages[level]->EntryCount()) continue;
            TTreePath path;
            for (std::size_t i = 0; i <= level; ++i) path.push_back({pages[i].Number(), index[i]});
            ++path.back().Index;
            Descend(path, true);
            duplicate = comparer_.Compare(EntryAt(path).Key.data(), key.data()) == 0;
            break;
          }
        }
        return;
      }
      std::uint32_t chosen = low == 0 ? 0 : low - 1;
      number = page->RefAt(chosen);
      index.push_back(chosen);
      pages.push_back(std::move(page));
    }
  };
  if (searched) {
    // The caller's search under the same write lock brought the path into
    // the cache: a descent asked to start over means the tree is damaged.
    try {
      descend();
    } catch (const Restart&) {
      Corrupt();
    }
  } else {
    Retrying(descend);
  }
  if (duplicate) {
    pages.clear();
    ErrorArgs args;
    args.IndexName = file_.IndexDisplayName(slot_);
    args.TableName = file_.TableName();
    RaiseError(KORALT_KEYVIOL, args);
  }
  // Other processes notice index changes only through the header's change
  // counter, so every change of a tree counts as a header change.
  file_.MarkHeaderDirty();
  if (pages.empty()) {
    TPageRef page = file_.AllocatePage(slot_);
    page->SetType(PageType::LeafRoot);
    page->InsertEntry(0, key.data(), record);
    file_.SetRootPage(slot_, page.Number());
    return;
  }
  const std::size_t leaf = pages.size() - 1;
  pages[leaf]->InsertEntry(index[leaf], key.data(), record);
  if (counts_) {
    for (std::size_t level = 0; level < leaf; ++level) {
      pages[level]->SetCountAt(index[level], pages[level]->CountAt(index[level]) + 1);
    }
  }
  if (index[leaf] == 0) FixKeysUp(pages, index, leaf, key.data());
  SplitUp(pages, index, leaf);
}

// Replaces the parent keys of a page whose first key changed, as far up as
// the changed entry is the first of its page.
void TBTree::FixKeysUp(PathPages& pages, const std::vector<std::uint32_t>& index, std::size_t level,
                       const std::uint8_t* key) {
  // The key may lie in a page of the path: copied first, into a buffer
  // kept for the next change.
  fix_key_.assign(key, key + comparer_.KeyLength());
  while (level > 0) {
    --level;
    pages[level]->SetKeyAt(index[level], fix_key_.data());
    if (index[level] != 0) break;
  }
}

void TBTree::SplitUp(PathPages& pages, std::vector<std::uint32_t>& index, std::size_t level) {
  for (;; --level) {
    TPage& old = *pages[level];
    if (!old.Overflows()) return;
    const bool leaf = old.IsLeaf();
    const bool was_root = old.IsRoot();
    TPageRef fresh = file_.AllocatePage(slot_);
    fresh->SetType(leaf ? PageType::Leaf : PageType::Internal);
    old.SetType(leaf ? PageType::Leaf : PageType::Internal);
    const std::uint32_t count = old.EntryCount();
    old.MoveTailTo(*fresh, count - count / 2);
    if (old.Compressed()) {
      // Packed sizes differ per entry: even out by bytes, not by count.
      if (old.Overflows()) {
        while (old.Overflows() && old.EntryCount() > 1) old.MoveTailTo(*fresh, old.EntryCount() - 1);
      } else {
        while (fresh->Overflows() && fresh->EntryCount() > 1) fresh->MoveHeadTo(old, 1);
      }
    }
    if (old.Overflows() || fresh->Overflows() || old.EntryCount() == 0 || fresh->EntryCount() == 0) Corrupt();
    // Link the new page in right after the old one.
    fresh->SetPrior(static_cast<std::int32_t>(old.Number));
    fresh->SetNext(old.Next());
    if (old.Next() != 0) {
      TPageRef after = Page(old.Next());
      after->SetPrior(fresh.Number());
    }
    old.SetNext(fresh.Number());
    if (was_root) {
      TPageRef root = file_.AllocatePage(slot_);
      root->SetType(PageType::InternalRoot);
      root->InsertEntry(0, old.KeyAt(0), static_cast<std::int32_t>(old.Number), CountFor(old));
      root->InsertEntry(1, fresh->KeyAt(0), fresh.Number(), CountFor(*fresh));
      file_.SetRootPage(slot_, root.Number());
      return;
    }
    TPage& parent = *pages[level - 1];
    const std::uint32_t at = index[level - 1];
    parent.SetCountAt(at, CountFor(old));
    parent.InsertEntry(at + 1, fresh->KeyAt(0), fresh.Number(), CountFor(*fresh));
  }
}

// ----- delete -----

bool TBTree::Delete(std::span<const std::uint8_t> key) {
  if (key.size() != comparer_.KeyLength()) Corrupt();
  TSparePath spare(*this);
  PathPages& pages = spare.pages;
  std::vector<std::uint32_t>& index = spare.index;
  const std::uint32_t length = comparer_.KeyLength();
  // One descent finds the entry and keeps the pages of its path for the
  // change: the children taken are those of an exact search (a full key is
  // unique, so it lies under the last entry not above it). An entry beyond
  // the last of its leaf would be the first of the next one, which only a
  // parent key out of step could cause: that rare case takes the general
  // search below. Nothing is changed before the path is complete, so a
  // walk restarted because the table changed under it starts clean.
  enum class TOutcome { Missing, Found, Beyond };
  auto descend = [&] {
    pages.clear();
    index.clear();
    std::int32_t number = file_.RootPage(slot_);
    if (number == 0) return TOutcome::Missing;
    for (std::size_t level = 0;; ++level) {
      TPageRef page = PageAt(number, level);
      const bool leaf = page->IsLeaf();
      const std::uint32_t count = page->EntryCount();
      std::uint32_t low = 0, high = count;
      while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        const int c = comparer_.Compare(page->KeyAt(mid), key.data(), length);
        if (leaf ? c < 0 : c <= 0) {
          low = mid + 1;
        } else {
          high = mid;
        }
      }
      if (!leaf) {
        const std::uint32_t chosen = low == 0 ? 0 : low - 1;
        number = page->RefAt(chosen);
        pages.push_back(std::move(page));
        index.push_back(chosen);
        continue;
      }
      if (low == count) return TOutcome::Beyond;
      if (comparer_.Compare(page->KeyAt(low), key.data(), length) != 0) return TOutcome::Missing;
      pages.push_back(std::move(page));
      index.push_back(low);
      return TOutcome::Found;
    }
  };
  TOutcome outcome = TOutcome::Beyond;
  switch (FindOnKeptPath(key, pages, index)) {
    case TKeptFind::Found:
      outcome = TOutcome::Found;
      break;
    case TKeptFind::Missing:
      outcome = TOutcome::Missing;
      break;
    case TKeptFind::Unusable:
      outcome = Retrying(descend);
      break;
  }
  kept_path_.clear();
  if (outcome == TOutcome::Missing) return false;
  if (outcome == TOutcome::Beyond) {
    pages.clear();
    index.clear();
    TFindResult found = Find(key, FindMode::Exact);
    if (!found.Found) return false;
    for (std::size_t level = 0; level < found.Path.size(); ++level) {
      try {
        pages.push_back(PageAt(found.Path[level].Page, level));
      } catch (const Restart&) {
        Corrupt();
      }
      index.push_back(found.Path[level].Index);
    }
  }
  file_.MarkHeaderDirty();
  const std::size_t leaf = pages.size() - 1;
  pages[leaf]->RemoveEntry(index[leaf]);
  if (counts_) {
    for (std::size_t level = 0; level < leaf; ++level) {
      pages[level]->SetCountAt(index[level], pages[level]->CountAt(index[level]) - 1);
    }
  }
  if (pages[leaf]->EntryCount() > 0) {
    if (index[leaf] == 0) FixKeysUp(pages, index, leaf, pages[leaf]->KeyAt(0));
    for (std::size_t level = 0; level < pages.size(); ++level) kept_path_.push_back({pages[level].Number(), index[level]});
    return true;
  }
  RemovePage(pages, index, leaf);
  return true;
}

// A statement that deletes the rows of a key range deletes neighbouring
// keys one after the other, most of them in the leaf of the one before.
// The path of the last delete serves the next one when it is still a path
// from the root (each page names the next at the kept entry) and the key
// lies within its leaf's first and last keys, the only leaf that can hold
// it: the pages are fetched for the counts anyway, and the searches of the
// internal pages are saved. Anything else (the tree changed shape, another
// leaf, the table changed under the walk) leaves it to the descent.
TBTree::TKeptFind TBTree::FindOnKeptPath(std::span<const std::uint8_t> key, PathPages& pages,
                                          std::vector<std::uint32_t>& index) {
  if (kept_path_.empty()) return TKeptFind::Unusable;
  const std::uint32_t length = comparer_.KeyLength();
  pages.clear();
  index.clear();
  try {
    std::int32_t number = file_.RootPage(slot_);
    for (std::size_t level = 0; level < kept_path_.size(); ++level) {
      const TTreeLevel& kept = kept_path_[level];
      if (number != kept.Page) break;
      TPageRef page = PageAt(number, level);
      const std::uint32_t count = page->EntryCount();
      const bool leaf = level + 1 == kept_path_.size();
      if (page->IsLeaf() != leaf) break;
      if (!leaf) {
        if (kept.Index >= count) break;
        number = page->RefAt(kept.Index);
        pages.push_back(std::move(page));
        index.push_back(kept.Index);
        continue;
      }
      if (comparer_.Compare(page->KeyAt(0), key.data(), length) > 0 ||
          comparer_.Compare(page->KeyAt(count - 1), key.data(), length) < 0) {
        break;
      }
      // The neighbour of a deleted key has moved into its place.
      std::uint32_t at = kept.Index;
      const int at_kept = at < count ? comparer_.Compare(page->KeyAt(at), key.data(), length) : 1;
      if (at_kept != 0) {
        // Otherwise the key mostly lies a few entries further on (a range
        // walked in another index's order): the search gallops from the
        // kept entry before it halves.
        std::uint32_t low = 0, high = count;
        if (at_kept < 0) {
          low = at + 1;
          for (std::uint32_t step = 1; low + step - 1 < count; step *= 2) {
            const std::uint32_t probe = low + step - 1;
            if (comparer_.Compare(page->KeyAt(probe), key.data(), length) >= 0) {
              high = probe + 1;
              break;
            }
            low = probe + 1;
          }
        } else if (at < count) {
          high = at + 1;
        }
        while (low < high) {
          const std::uint32_t mid = low + (high - low) / 2;
          if (comparer_.Compare(page->KeyAt(mid), key.data(), length) < 0) {
            low = mid + 1;
          } else {
            high = mid;
          }
        }
        if (low == count || comparer_.Compare(page->KeyAt(low), key.data(), length) != 0) {
          pages.clear();
          index.clear();
          return TKeptFind::Missing;
        }
        at = low;
      }
      pages.push_back(std::move(page));
      index.push_back(at);
      return TKeptFind::Found;
    }
  } catch (const Restart&) {
  }
  pages.clear();
  index.clear();
  return TKeptFind::Unusable;
}

void TBTree::Unlink(TPage& page) {
  if (page.Prior() != 0) {
    TPageRef before = Page(page.Prior());
    before->SetNext(page.Next());
  }
  if (page.Next() != 0) {
    TPageRef after = Page(page.Next());
    after->SetPrior(page.Prior());
  }
}

// The page at `level` has no entries left: it leaves its level and its
// parent entry goes.
void TBTree::RemovePage(PathPages& pages, std::vector<std::uint32_t>& index, std::size_t level) {
  TPage& page = *pages[level];
  if (level == 0) {
    file_.ReleasePage(page);
    file_.SetRootPage(slot_, 0);
    return;
  }
  Unlink(page);
  file_.ReleasePage(page);
  DeleteParentEntry(pages, index, level - 1);
}

void TBTree::DeleteParentEntry(PathPages& pages, std::vector<std::uint32_t>& index, std::size_t level) {
  TPage& page = *pages[level];
  const std::uint32_t at = index[level];
  page.RemoveEntry(at);
  if (page.EntryCount() == 0) {
    RemovePage(pages, index, level);
    return;
  }
  if (at == 0) FixKeysUp(pages, index, level, page.KeyAt(0));
  if (level == 0) {
    CollapseRoot();
  } else if (page.EntryCount() < page.Capacity() / 2) {
    Rebalance(pages, index, level);
  }
}

void TBTree::Rebalance(PathPages& pages, std::vector<std::uint32_t>& index, std::size_t level) {
  TPage& page = *pages[level];
  TPage& parent = *pages[level - 1];
  const std::uint32_t at = index[level - 1];
  // An only child has no neighbour under the same parent; it stays as it is
  // until its parent is rebalanced itself.
  if (parent.EntryCount() < 2) return;
  const std::uint32_t capacity = page.Capacity();
  const std::int32_t self = static_cast<std::int32_t>(page.Number);
  if (at > 0) {
    TPageRef left = Page(parent.RefAt(at - 1));
    if (left->Next() != self || page.Prior() != left.Number() || left->Type() != page.Type()) Corrupt();
    const std::uint32_t total = left->EntryCount() + page.EntryCount();
    if (total < capacity) {
      page.MoveHeadTo(*left, page.EntryCount());
      parent.SetCountAt(at - 1, CountFor(*left));
      left->SetNext(page.Next());
      if (page.Next() != 0) {
        TPageRef after = Page(page.Next());
        after->SetPrior(left.Number());
      }
      file_.ReleasePage(page);
      DeleteParentEntry(pages, index, level - 1);
      return;
    }
    const std::uint32_t left_target = (total + 1) / 2;
    if (left->EntryCount() > left_target) {
      left->MoveTailTo(page, left_target);
    } else if (left->EntryCount() < left_target) {
      page.MoveHeadTo(*left, left_target - left->EntryCount());
    }
    parent.SetCountAt(at - 1, CountFor(*left));
    parent.SetCountAt(at, CountFor(page));
    parent.SetKeyAt(at, page.KeyAt(0));
    return;
  }
  TPageRef right = Page(parent.RefAt(1));
  if (right->Prior() != self || page.Next() != right.Number() || right->Type() != page.Type()) Corrupt();
  const std::uint32_t total = right->EntryCount() + page.EntryCount();
  if (total < capacity) {
    page.MoveTailTo(*right, 0);
    parent.SetCountAt(1, CountFor(*right));
    parent.SetKeyAt(1, right->KeyAt(0));
    right->SetPrior(page.Prior());
    if (page.Prior() != 0) {
      TPageRef before = Page(page.Prior());
      before->SetNext(right.Number());
    }
    file_.ReleasePage(page);
    DeleteParentEntry(pages, index, level - 1);
    return;
  }
  const std::uint32_t page_target = total / 2;
  if (page.EntryCount() > page_target) {
    page.MoveTailTo(*right, page_target);
  } else if (page.EntryCount() < page_target) {
    right->MoveHeadTo(page, page_target - page.EntryCount());
  }
  parent.SetCountAt(0, CountFor(page));
  parent.SetCountAt(1, CountFor(*right));
  parent.SetKeyAt(1, right->KeyAt(0));
}

void TBTree::CollapseRoot() {
  for (std::size_t guard = 0; guard < kMaxLevelCount; ++guard) {
    TPageRef root = Page(file_.RootPage(slot_));
    if (!root->IsInternal() || root->EntryCount() != 1) return;
    TPageRef child = Page(root->RefAt(0));
    if (IsRootType(child->Type())) Corrupt();
    child->SetType(child->IsLeaf() ? PageType::LeafRoot : PageType::InternalRoot);
    child->SetPrior(0);
    child->SetNext(0);
    file_.ReleasePage(*root);
    file_.SetRootPage(slot_, child.Number());
  }
  Corrupt();
}

// ----- walking -----

// Completes `path` from its last (internal) level down to a leaf, taking the
// first or the last entry of every page on the way.
bool TBTree::Descend(TTreePath& path, bool leftmost) {
  for (;;) {
    TTreeLevel& last = path.back();
    TPageRef page = PageAt(last.Page, path.size() - 1);
    if (page->IsLeaf()) return true;
    std::int32_t child = page->RefAt(last.Index);
    TPageRef below = PageAt(child, path.size());
    path.push_back({child, leftmost ? 0u : below->EntryCount() - 1});
  }
}

bool TBTree::First(TTreePath& path) {
  return Retrying([&] {
    path.clear();
    std::int32_t root = file_.RootPage(slot_);
    if (root == 0) return false;
    PageAt(root, 0);
    path.push_back({root, 0});
    return Descend(path, true);
  });
}

bool TBTree::Last(TTreePath& path) {
  return Retrying([&] {
    path.clear();
    std::int32_t root = file_.RootPage(slot_);
    if (root == 0) return false;
    TPageRef page = PageAt(root, 0);
    path.push_back({root, page->EntryCount() - 1});
    return Descend(path, false);
  });
}

bool TBTree::Next(TTreePath& path) {
  if (path.empty()) return false;
  {
    // Most steps stay in their leaf: taken in place, without copying the
    // path or reading its pages again.
    TTreeLevel& last = path.back();
    TPageRef page = PageAt(last.Page, path.size() - 1);
    if (page->IsLeaf() && last.Index + 1 < page->EntryCount()) {
      ++last.Index;
      return true;
    }
  }
  TTreePath moved = path;
  for (std::size_t level = moved.size(); level-- > 0;) {
    TPageRef page = PageAt(moved[level].Page, level);
    if (moved[level].Index + 1 < page->EntryCount()) {
      ++moved[level].Index;
      moved.resize(level + 1);
      Descend(moved, true);
      path = std::move(moved);
      return true;
    }
  }
  return false;
}

bool TBTree::Prior(TTreePath& path) {
  if (path.empty()) return false;
  TTreePath moved = path;
  for (std::size_t level = moved.size(); level-- > 0;) {
    if (moved[level].Index > 0) {
      --moved[level].Index;
      moved.resize(level + 1);
      Descend(moved, false);
      path = std::move(moved);
      return true;
    }
  }
  return false;
}

TTreeEntry TBTree::EntryAt(const TTreePath& path) {
  if (path.empty()) Corrupt();
  TPageRef page = PageAt(path.back().Page, path.size() - 1);
  if (!page->IsLeaf() || path.back().Index >= page->EntryCount()) Corrupt();
  TTreeEntry entry;
  auto key = page->KeySpan(path.back().Index);
  entry.Key.assign(key.begin(), key.end());
  entry.Record = page->RefAt(path.back().Index);
  return entry;
}

// ----- whole walks -----

bool TTreeWalk::First() {
  leaves_.clear();
  if (!tree_.First(path_)) return false;
  EnterLeaf();
  return true;
}

bool TTreeWalk::Next() {
  if (path_.empty()) return false;
  // A step within a leaf moves only its entry on by one; a step that goes
  // up comes down into a leaf at its first entry, even into the same page.
  const TTreeLevel before = path_.back();
  if (!tree_.Next(path_)) return false;
  if (path_.back().Page != before.Page || path_.back().Index != before.Index + 1) EnterLeaf();
  return true;
}

void TTreeWalk::EnterLeaf() {
  if (!leaves_.insert(path_.back().Page).second) tree_.Corrupt();
}

// ----- structure check -----

std::vector<std::string> TBTree::Check() {
  std::vector<std::string> problems;
  std::int32_t root = file_.RootPage(slot_);
  if (root == 0) return problems;
  std::set<std::int32_t> seen;
  std::vector<std::vector<std::int32_t>> levels;
  int leaf_depth = -1;
  TKey previous;
  auto problem = [&](std::int32_t page, const std::string& text) {
    problems.push_back("page " + std::to_string(page) + ": " + text);
  };
  // Returns the subtree's entry count and its first key.
  std::function<std::int64_t(std::int32_t, std::size_t, TKey&)> walk = [&](std::int32_t number, std::size_t level,
                                                                            TKey& first) -> std::int64_t {
    if (level >= kMaxLevelCount) {
      problem(number, "too deep");
      return 0;
    }
    if (!seen.insert(number).second) {
      problem(number, "reached twice");
      return 0;
    }
    TPageRef page;
    try {
      page = PageAt(number, level);
    } catch (const EKORALTEngineError&) {
      problem(number, "unreadable, wrong type or empty");
      return 0;
    }
    if (levels.size() <= level) levels.resize(level + 1);
    levels[level].push_back(number);
    if (page->Overflows()) problem(number, "overflows");
    auto first_key = page->KeySpan(0);
    first.assign(first_key.begin(), first_key.end());
    if (page->IsLeaf()) {
      if (leaf_depth < 0) leaf_depth = static_cast<int>(level);
      if (leaf_depth != static_cast<int>(level)) problem(number, "leaf at another depth");
      for (std::uint32_t i = 0; i < page->EntryCount(); ++i) {
        if (!previous.empty() && comparer_.Compare(previous.data(), page->KeyAt(i)) >= 0) {
          problem(number, "keys out of order at entry " + std::to_string(i));
        }
        auto key = page->KeySpan(i);
        previous.assign(key.begin(), key.end());
      }
      return page->EntryCount();
    }
    std::int64_t total = 0;
    const std::uint32_t count = page->EntryCount();
    for (std::uint32_t i = 0; i < count; ++i) {
      TKey child_first;
      TKey entry_key(page->KeyAt(i), page->KeyAt(i) + comparer_.KeyLength());
      std::int32_t child = page->RefAt(i);
      std::int32_t stored = counts_ ? page->CountAt(i) : 0;
      std::int64_t below = walk(child, level + 1, child_first);
      if (child_first != entry_key) problem(number, "parent key differs at entry " + std::to_string(i));
      if (counts_ && stored != below) problem(number, "count differs at entry " + std::to_string(i));
      total += below;
    }
    return total;
  };
  TKey first;
  std::int64_t total = walk(root, 0, first);
  for (std::size_t level = 0; level < levels.size(); ++level) {
    const auto& pages = levels[level];
    for (std::size_t i = 0; i < pages.size(); ++i) {
      TPageRef page = Page(pages[i]);
      std::int32_t prior = i == 0 ? 0 : pages[i - 1];
      std::int32_t next = i + 1 == pages.size() ? 0 : pages[i + 1];
      if (page->Prior() != prior || page->Next() != next) problem(pages[i], "level links broken");
    }
  }
  if (counts_ && problems.empty()) {
    TPageRef page = Page(root);
    if (page->IsInternal() && page->Total() != total) problems.push_back("root total differs");
  }
  return problems;
}

}  // namespace koralt
