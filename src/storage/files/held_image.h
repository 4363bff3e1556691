#pragma once

// The bytes of a file kept in this process's memory instead of on disk: a
// statement's private result is written, read back and deleted without
// its bytes ever reaching the file system, which costs far less than
// writing them there (the system copies them and allocates its cache).
//
// The image is the file as it would be on disk; the file on disk keeps
// what it held when the image started (a valid, empty table), until the
// image grows past the process's budget and is written out whole
// (spilled). The images of all files of the process together stay within
// kBudget bytes. An image never moves in memory while it lasts, so a view
// of its bytes stays good until the image ends.

#include <cstddef>
#include <cstdint>

namespace koralt {

class THeldImage {
public:
  // All images of the process together.
  static constexpr std::uint64_t kBudget = 64ULL * 1024 * 1024;

  THeldImage() = default;
  ~THeldImage() { Release(); }
  THeldImage(const THeldImage&) = delete;
  THeldImage& operator=(const THeldImage&) = delete;

  bool Active() const { return base_ != nullptr; }
  std::uint64_t Size() const { return size_; }
  const std::uint8_t* Data() const { return base_; }

  // Starts an empty image; false when no memory can be had for it.
  bool Start();
  // Bytes read at `position` (fewer at the end, 0 past it).
  std::uint64_t Read(std::uint64_t position, void* buffer, std::uint64_t count) const;
  // False (nothing written) when the image would pass the budget: the
  // caller then writes the image out and goes on with the file.
  bool Write(std::uint64_t position, const void* buffer, std::uint64_t count);
  // Room for `count` bytes at `position`, counted against the budget as a
  // write there would be, for the caller to build bytes in place; they
  // become the file's with a Write of exactly those bytes from there,
  // which then copies nothing. Null when the budget has no room.
  std::uint8_t* Room(std::uint64_t position, std::uint64_t count);
  // The image ends at `size` (a longer image reads as zeros past its old
  // end, as a file does); false as Write.
  bool Truncate(std::uint64_t size);
  // Ends the image and gives its memory back.
  void Release() noexcept;

  // Bytes of all images of the process now (for tests and figures).
  static std::uint64_t InUse();
  // Gives the pages kept from ended images back to the system: an engine
  // that stops leaves no memory behind it.
  static void DropSpares() noexcept;

private:
  // Makes [0, end) usable, counted against the budget.
  bool Reach(std::uint64_t end);

  std::uint8_t* base_ = nullptr;
  std::uint64_t size_ = 0;
  // Bytes counted against the budget: the pages written so far.
  std::uint64_t counted_ = 0;
};

}  // namespace koralt
