#include "storage/files/buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "storage/files/buffered_file.h"

namespace koralt {

TBuffer::TBuffer(TBufferedFile& file) : file_(file) { Resize(file.UnitSize()); }

void TBuffer::Resize(std::size_t size) {
  if (size == 0) {
    data_.reset();
    capacity_ = size_ = 0;
    return;
  }
  if (size > capacity_) {
    std::size_t step = std::max<std::size_t>(file_.Granularity(), 1);
    std::size_t capacity = (size + step - 1) / step * step;
    auto grown = std::make_unique<std::uint8_t[]>(capacity);  // zero-filled
    if (data_) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  } else if (size > size_) {
    std::memset(data_.get() + size_, 0, size - size_);
  }
  size_ = size;
}

void TBuffer::CopyFrom(const TBuffer& other) {
  SetNumber(other.Number);
  Dirty = other.Dirty;
  Resize(other.size_);
  if (size_ != 0) std::memcpy(data_.get(), other.data_.get(), size_);
}

void TBuffer::Put(const std::uint8_t* bytes, std::size_t count, std::size_t offset) {
  if (offset > size_ || count > size_ - offset) throw std::out_of_range("buffer put");
  std::memcpy(data_.get() + offset, bytes, count);
  Dirty = true;
}

void TBuffer::Get(std::uint8_t* out, std::size_t count, std::size_t offset) const {
  if (offset > size_ || count > size_ - offset) throw std::out_of_range("buffer get");
  std::memcpy(out, data_.get() + offset, count);
}

void TBuffer::Clear() {
  if (size_ != 0) std::memset(data_.get(), 0, size_);
  Dirty = false;
}

void TBuffer::Load(const std::uint8_t* raw) {
  if (size_ != 0) std::memcpy(data_.get(), raw, size_);
  Dirty = false;
}

void TBuffer::Store(std::uint8_t* raw) {
  if (size_ != 0) std::memcpy(raw, data_.get(), size_);
  Dirty = false;
}

int TBuffer::Compare(const TBuffer& other) const { return Compare(other.Data(), other.Size()); }

int TBuffer::Compare(const std::uint8_t* bytes, std::size_t count) const {
  std::size_t n = std::min(size_, count);
  if (int c = n == 0 ? 0 : std::memcmp(data_.get(), bytes, n); c != 0) return c < 0 ? -1 : 1;
  return size_ == count ? 0 : (size_ < count ? -1 : 1);
}

std::unique_ptr<TBuffer> TBufferStack::Take() {
  std::unique_ptr<TBuffer> buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
    buffer->Resize(file_.UnitSize());
  } else {
    buffer = file_.NewBuffer();
  }
  buffer->Clear();
  buffer->PinCount = 0;
  buffer->NextUsed = buffer->PriorUsed = nullptr;
  return buffer;
}

void TBufferStack::Give(std::unique_ptr<TBuffer> buffer) {
  if (buffer && spare_.size() < capacity_) spare_.push_back(std::move(buffer));
}

}  // namespace koralt
