// Bytes: an immutable, reference-counted byte buffer.
//
// A view (pointer + size) plus a type-erased owner that keeps the memory
// alive. The owner may be anything (a std::string, a vector, a Python bytes
// object held by a custom deleter), so buffers move between layers without a
// copy. Copies of a Bytes share the owner; the content is never modified.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zelk_storage {

class Bytes {
 public:
  Bytes() noexcept = default;

  // Takes the string's buffer over; no copy of the content.
  explicit Bytes(std::string s) {
    if (s.empty()) return;
    auto owner = std::make_shared<const std::string>(std::move(s));
    data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
    size_ = owner->size();
    owner_ = std::move(owner);
  }

  // Copies the content.
  static Bytes copy_of(std::span<const std::uint8_t> data) {
    return Bytes(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  static Bytes copy_of(std::string_view data) { return Bytes(std::string(data)); }

  // Wraps memory that `owner` keeps alive and unchanged for as long as any
  // copy of the result lives.
  static Bytes adopt(std::shared_ptr<const void> owner, const void* data, std::size_t size) {
    Bytes b;
    if (size == 0) return b;
    b.owner_ = std::move(owner);
    b.data_ = static_cast<const std::uint8_t*>(data);
    b.size_ = size;
    return b;
  }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::string to_string() const { return std::string(view()); }

  // A sub-range sharing this buffer's owner; clamped to the buffer.
  Bytes slice(std::size_t offset, std::size_t length) const {
    if (offset >= size_) return Bytes();
    Bytes b(*this);
    b.data_ = data_ + offset;
    b.size_ = std::min(length, size_ - offset);
    return b;
  }

  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where a reader that knows a payload's size before reading puts it: a
// writable buffer of exactly that size and the owner that keeps it alive.
// Filled once by the reader and never written again, then handed on as a
// `Bytes` (`Bytes::adopt(owner, data, size)`). An empty answer (null `data`)
// means "use a buffer of your own".
struct ReadBuffer {
  std::uint8_t* data = nullptr;
  std::shared_ptr<const void> owner;
};

// Makes a `ReadBuffer` of `size` bytes, or declines. Called on whatever thread
// does the read; must not block for long.
using ReadBufferFn = ReadBuffer (*)(std::size_t size);

}  // namespace zelk_storage
