/*
 * Holds a cached unit's bytes either in storage allocated together with the buffer or, once the
 * unit outgrows that storage, on the heap, where capacity is rounded up to the file's granularity.
 * Put and Get are checked against the buffer's size. Load and Store copy whole units and clear the
 * dirty flag. TBufferStack hands out recycled buffers resized to the file's current unit size, or
 * new ones from the file.
 */
#include "storage/files/buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "storage/files/buffered_file.h"

namespace koralt {

TBuffer::TBuffer(TBufferedFile& file) : file_(file) { Resize(file.UnitSize()); }

TBuffer::TBuffer(TBufferedFile& file, std::uint8_t* storage, std::size_t capacity)
    : file_(file), storage_(storage), storage_capacity_(capacity) {
  Resize(file.UnitSize());
}

void TBuffer::Resize(std::size_t size) {
  if (size == 0) {
    // data_ is cleared so the next growth can take the built-in storage again.
    heap_.reset();
    data_ = nullptr;
    capacity_ = size_ = 0;
    return;
  }
  if (size > capacity_) {
    if (data_ == nullptr && size <= storage_capacity_) {
      // Empty, and the storage that came with the object is large enough.
      std::memset(storage_, 0, storage_capacity_);
      data_ = storage_;
      capacity_ = storage_capacity_;
    } else {
      std::size_t step = std::max<std::size_t>(file_.Granularity(), 1);
      // Rounds up to the granularity, treating 0 as 1: granularity 512 and size 1000 give a
      // capacity of 1024. The old size_ bytes are copied and the rest stay zero.
      std::size_t capacity = (size + step - 1) / step * step;
      auto grown = std::make_unique<std::uint8_t[]>(capacity);  // zero-filled
      if (data_ != nullptr) std::memcpy(grown.get(), data_, size_);
      heap_ = std::move(grown);
      data_ = heap_.get();
      capacity_ = capacity;
    }
  } else if (size > size_) {
    // Capacity is never lowered, so a smaller size keeps stale bytes past it; growing within
    // capacity zeroes them.
    std::memset(data_ + size_, 0, size - size_);
  }
  size_ = size;
}

void TBuffer::CopyFrom(const TBuffer& other) {
  SetNumber(other.Number);
  Dirty = other.Dirty;
  // Resizing first makes the sizes match for the copy; SetNumber is virtual, so a derived buffer
  // sees the new number.
  Resize(other.size_);
  if (size_ != 0) std::memcpy(data_, other.data_, size_);
}

void TBuffer::Put(const std::uint8_t* bytes, std::size_t count, std::size_t offset) {
  // Written without offset + count, so it cannot overflow.
  if (offset > size_ || count > size_ - offset) throw std::out_of_range("buffer put");
  std::memcpy(data_ + offset, bytes, count);
  Dirty = true;
}

void TBuffer::Get(std::uint8_t* out, std::size_t count, std::size_t offset) const {
  if (offset > size_ || count > size_ - offset) throw std::out_of_range("buffer get");
  std::memcpy(out, data_ + offset, count);
}

void TBuffer::Clear() {
  if (size_ != 0) std::memset(data_, 0, size_);
  Dirty = false;
}

void TBuffer::Load(const std::uint8_t* raw) {
  // A unit may be read straight into its buffer.
  if (size_ != 0 && raw != data_) std::memcpy(data_, raw, size_);
  Dirty = false;
}

void TBuffer::Store(std::uint8_t* raw) {
  if (size_ != 0) std::memcpy(raw, data_, size_);
  Dirty = false;
}

int TBuffer::Compare(const TBuffer& other) const { return Compare(other.Data(), other.Size()); }

int TBuffer::Compare(const std::uint8_t* bytes, std::size_t count) const {
  std::size_t n = std::min(size_, count);
  // Compares bytes first, then length: "ab" against "abc" gives -1.
  if (int c = n == 0 ? 0 : std::memcmp(data_, bytes, n); c != 0) return c < 0 ? -1 : 1;
  return size_ == count ? 0 : (size_ < count ? -1 : 1);
}

std::unique_ptr<TBuffer> TBufferStack::Take(bool clear) {
  std::unique_ptr<TBuffer> buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
    // The unit size may have changed since the buffer was given back.
    buffer->Resize(file_.UnitSize());
  } else {
    buffer = file_.NewBuffer();
  }
  if (clear) buffer->Clear();
  // A reused buffer keeps no pins or most-recently-used links from its earlier use.
  buffer->PinCount = 0;
  buffer->NextUsed = buffer->PriorUsed = nullptr;
  return buffer;
}

void TBufferStack::Give(std::unique_ptr<TBuffer> buffer) noexcept {
  // A null buffer is ignored, and a buffer beyond the capacity is destroyed with the unique_ptr on
  // return.
  if (buffer && spare_.size() < capacity_) spare_.push_back(std::move(buffer));
}

}  // namespace koralt
