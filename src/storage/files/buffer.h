#pragma once

// One cached unit of a table file (a record, an index page or a BLOB block)
// and the pool of spare ones. Record, page and block buffers derive from
// TBuffer and decrypt on load and encrypt on store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace koralt {

class TBufferedFile;

class TBuffer {
public:
  explicit TBuffer(TBufferedFile& file);
  virtual ~TBuffer() = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  virtual void SetNumber(std::uint32_t number) { Number = number; }
  // Takes number, dirty flag and bytes of another buffer.
  virtual void CopyFrom(const TBuffer& other);
  // Copies bytes in at `offset` and marks the buffer dirty.
  virtual void Put(const std::uint8_t* bytes, std::size_t count, std::size_t offset = 0);
  virtual void Get(std::uint8_t* out, std::size_t count, std::size_t offset = 0) const;
  // Zeroes the bytes and clears the dirty flag.
  virtual void Clear();
  // From the file's raw bytes (clears the dirty flag).
  virtual void Load(const std::uint8_t* raw);
  // From bytes the file has already decoded as Load would (clears the
  // dirty flag).
  void LoadDecoded(const std::uint8_t* bytes) { TBuffer::Load(bytes); }
  // To the file's raw bytes (clears the dirty flag).
  virtual void Store(std::uint8_t* raw);
  virtual int Compare(const TBuffer& other) const;
  virtual int Compare(const std::uint8_t* bytes, std::size_t count) const;

  // Capacity grows in the file's granularity and never shrinks, except that
  // a size of 0 releases it. Growing keeps the bytes and zero-fills the rest.
  void Resize(std::size_t size);
  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return capacity_; }
  TBufferedFile& File() const { return file_; }

  bool Dirty = false;
  std::uint16_t PinCount = 0;
  std::uint32_t Number = 0;

  // Links of the file's most-recently-used list.
  TBuffer* NextUsed = nullptr;
  TBuffer* PriorUsed = nullptr;

protected:
  // A buffer whose bytes live in `storage` (`capacity` bytes allocated
  // together with the object, see TRecord::Make) until it grows past it.
  TBuffer(TBufferedFile& file, std::uint8_t* storage, std::size_t capacity);

private:
  TBufferedFile& file_;
  std::uint8_t* data_ = nullptr;
  std::unique_ptr<std::uint8_t[]> heap_;  // the bytes when not in the storage
  std::uint8_t* storage_ = nullptr;
  std::size_t storage_capacity_ = 0;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Spare buffers of one file, reused instead of reallocated.
class TBufferStack {
public:
  // Room for every spare buffer is made at once, so that Give never
  // allocates and cannot fail.
  TBufferStack(TBufferedFile& file, std::size_t capacity) : file_(file), capacity_(capacity) {
    spare_.reserve(capacity);
  }

  // An unpinned buffer: the last spare one, or a new one. It is cleared
  // unless `clear` is false, for a caller that loads every byte of it from
  // the file at once.
  std::unique_ptr<TBuffer> Take(bool clear = true);
  // Keeps the buffer, or destroys it when the pool is full.
  void Give(std::unique_ptr<TBuffer> buffer) noexcept;
  std::size_t SpareCount() const { return spare_.size(); }

private:
  TBufferedFile& file_;
  std::size_t capacity_;
  std::vector<std::unique_ptr<TBuffer>> spare_;
};

}  // namespace koralt
