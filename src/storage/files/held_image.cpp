#include "storage/files/held_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace koralt {
namespace {

// Memory is counted in steps of this many bytes, so that the shared count
// is touched once per step rather than once per write.
constexpr std::uint64_t kStep = 64 * 1024;

// Bytes of the images and of the spare regions, together within kBudget.
std::atomic<std::uint64_t> g_in_use{0};

// Regions of images that ended, kept with their pages (at most kSpares,
// one per file of a table):
// the next image takes one over instead of having the system find, clear
// and map each of its pages again, which costs more than the bytes'
// copying itself. A spare is given back when an image needs its room.
constexpr std::size_t kSpares = 3;
std::mutex g_spares_lock;
std::vector<std::pair<std::uint8_t*, std::uint64_t>> g_spares;

// Gives a spare region back to the system; false when there is none.
bool DropSpare() {
  std::pair<std::uint8_t*, std::uint64_t> spare;
  {
    std::lock_guard guard(g_spares_lock);
    if (g_spares.empty()) return false;
    spare = g_spares.back();
    g_spares.pop_back();
  }
  ::munmap(spare.first, THeldImage::kBudget);
  g_in_use.fetch_sub(spare.second, std::memory_order_relaxed);
  return true;
}

// Copies a large write into the image. The image's pages are written far
// more than read soon after (a result of tens of megabytes is read back
// once it is whole, long out of the processor's cache): the bytes go
// straight to memory rather than through the cache, which would first
// read every line they replace.
void CopyIn(std::uint8_t* to, const std::uint8_t* from, std::uint64_t count) {
#if defined(__SSE2__)
  constexpr std::uint64_t kStreamFrom = 256 * 1024;
  if (count >= kStreamFrom) {
    const std::uint64_t head = (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15;
    std::memcpy(to, from, head);
    to += head;
    from += head;
    count -= head;
    auto* out = reinterpret_cast<__m128i*>(to);
    const std::uint64_t lines = count / 64;
    for (std::uint64_t i = 0; i < lines; ++i, from += 64, out += 4) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
      _mm_stream_si128(out, a);
      _mm_stream_si128(out + 1, b);
      _mm_stream_si128(out + 2, c);
      _mm_stream_si128(out + 3, d);
    }
    _mm_sfence();
    std::memcpy(out, from, count % 64);
    return;
  }
#endif
  std::memcpy(to, from, count);
}

}  // namespace

std::uint64_t THeldImage::InUse() { return g_in_use.load(std::memory_order_relaxed); }

void THeldImage::DropSpares() noexcept {
  while (DropSpare()) {
  }
}

bool THeldImage::Start() {
  Release();
  {
    std::lock_guard guard(g_spares_lock);
    if (!g_spares.empty()) {
      // The smallest: a table's files are kept in the same order every
      // time (data, index, BLOB), and the BLOB file tends to be the
      // largest, so each file takes over a region of about its size.
      auto best = std::min_element(g_spares.begin(), g_spares.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      base_ = best->first;
      counted_ = best->second;
      size_ = 0;
      g_spares.erase(best);
      return true;
    }
  }
  // The whole budget is reserved as addresses only: pages are given when
  // first written (in large pages where the system has them), and the
  // image never has to move to grow.
  void* base = ::mmap(nullptr, kBudget, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  ::madvise(base, kBudget, MADV_HUGEPAGE);
#endif
  base_ = static_cast<std::uint8_t*>(base);
  size_ = 0;
  counted_ = 0;
  return true;
}

bool THeldImage::Reach(std::uint64_t end) {
  if (end > kBudget) return false;
  if (end <= counted_) return true;
  const std::uint64_t target = std::min(kBudget, (end + kStep - 1) / kStep * kStep);
  const std::uint64_t more = target - counted_;
  while (g_in_use.fetch_add(more, std::memory_order_relaxed) + more > kBudget) {
    g_in_use.fetch_sub(more, std::memory_order_relaxed);
    if (!DropSpare()) return false;
  }
  counted_ = target;
  return true;
}

std::uint64_t THeldImage::Read(std::uint64_t position, void* buffer, std::uint64_t count) const {
  if (base_ == nullptr || position >= size_) return 0;
  const std::uint64_t done = std::min(count, size_ - position);
  std::memcpy(buffer, base_ + position, done);
  return done;
}

std::uint8_t* THeldImage::Room(std::uint64_t position, std::uint64_t count) {
  if (base_ == nullptr || position > kBudget || count > kBudget - position || !Reach(position + count)) return nullptr;
  return base_ + position;
}

bool THeldImage::Write(std::uint64_t position, const void* buffer, std::uint64_t count) {
  if (base_ == nullptr || position > kBudget || count > kBudget - position || !Reach(position + count)) return false;
  // Bytes between the end and the write may hold what a truncation cut off.
  if (position > size_) std::memset(base_ + size_, 0, position - size_);
  // Bytes built in place (see Room) are where they belong already.
  if (buffer != base_ + position) CopyIn(base_ + position, static_cast<const std::uint8_t*>(buffer), count);
  size_ = std::max(size_, position + count);
  return true;
}

bool THeldImage::Truncate(std::uint64_t size) {
  if (base_ == nullptr) return false;
  if (size > size_) {
    if (!Reach(size)) return false;
    std::memset(base_ + size_, 0, size - size_);
  }
  size_ = size;
  return true;
}

void THeldImage::Release() noexcept {
  if (base_ == nullptr) return;
  bool kept = false;
  if (counted_ > 0) {
    std::lock_guard guard(g_spares_lock);
    if (g_spares.size() < kSpares) {
      g_spares.emplace_back(base_, counted_);
      kept = true;
    }
  }
  if (!kept) {
    ::munmap(base_, kBudget);
    g_in_use.fetch_sub(counted_, std::memory_order_relaxed);
  }
  base_ = nullptr;
  size_ = 0;
  counted_ = 0;
}

}  // namespace koralt
