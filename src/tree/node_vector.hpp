// A dense per-node column of a stored tree (ids, bins, values, children, node
// statistics): a vector of 16 bytes instead of 24 that keeps up to 8 bytes of entries
// in place of the heap pointer, so a one-leaf tree's columns take no heap at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/errors.hpp"

namespace tarvolt {

// Reads and writes are those of a std::vector of trivially copyable entries (size, [],
// data, iteration over T*, push_back, resize, assign, shrink_to_fit). A node column holds
// fewer than 2^32 entries (node ids are 32-bit).
template <class T>
class NodeVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;
  // Entries kept in place of the heap pointer.
  static constexpr std::size_t INLINE = sizeof(T*) / sizeof(T);

  NodeVector() = default;
  NodeVector(std::initializer_list<T> v) { assign_from(v.begin(), v.size()); }
  NodeVector(const std::vector<T>& v) { assign_from(v.data(), v.size()); }
  NodeVector(std::size_t n, const T& v) { assign(n, v); }
  NodeVector(const NodeVector& o) { assign_from(o.data(), o.size_); }
  NodeVector(NodeVector&& o) noexcept : u_(o.u_), size_(o.size_), cap_(o.cap_) { o.release(); }
  NodeVector& operator=(const NodeVector& o) {
    if (this != &o) assign_from(o.data(), o.size_);
    return *this;
  }
  NodeVector& operator=(NodeVector&& o) noexcept {
    if (this != &o) {
      free_heap();
      u_ = o.u_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.release();
    }
    return *this;
  }
  ~NodeVector() { free_heap(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return on_heap() ? cap_ : INLINE; }
  // Whether the entries live on the heap (false while they fit in place).
  bool on_heap() const { return cap_ != 0; }

  T* data() { return on_heap() ? u_.heap : u_.local; }
  const T* data() const { return on_heap() ? u_.heap : u_.local; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  void reserve(std::size_t n) {
    if (n > capacity()) reallocate(n);
  }
  void shrink_to_fit() {
    if (on_heap() && cap_ != size_) reallocate(size_);
  }
  void push_back(const T& v) {
    if (size_ == capacity()) {
      const T copy = v;  // v may be an entry of this column
      grow(size_ + 1);
      data()[size_++] = copy;
      return;
    }
    data()[size_++] = v;
  }
  T& emplace_back() {
    push_back(T{});
    return back();
  }
  void pop_back() { --size_; }
  void resize(std::size_t n) { resize(n, T{}); }
  void resize(std::size_t n, const T& v) {
    if (n > size_) {
      const T copy = v;
      reserve(n);
      std::fill(data() + size_, data() + n, copy);
    }
    size_ = static_cast<std::uint32_t>(n);
  }
  void assign(std::size_t n, const T& v) {
    const T copy = v;
    clear();
    resize(n, copy);
  }
  template <class It>
    requires(!std::is_integral_v<It>)
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }
  void clear() { size_ = 0; }
  T* insert(const T* pos, const T& v) {
    const std::size_t at = static_cast<std::size_t>(pos - data());
    const T copy = v;
    push_back(copy);
    std::rotate(data() + at, data() + size_ - 1, data() + size_);
    return data() + at;
  }
  T* erase(const T* first, const T* last) {
    const std::size_t a = static_cast<std::size_t>(first - data());
    const std::size_t b = static_cast<std::size_t>(last - data());
    std::copy(data() + b, data() + size_, data() + a);
    size_ -= static_cast<std::uint32_t>(b - a);
    return data() + a;
  }
  T* erase(const T* pos) { return erase(pos, pos + 1); }

  friend bool operator==(const NodeVector& a, const NodeVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const NodeVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  union Slot {
    T* heap;
    T local[INLINE > 0 ? INLINE : 1];
  };
  Slot u_{};
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;  // heap capacity; 0 while the entries are kept in place

  void release() {
    u_ = Slot{};
    size_ = 0;
    cap_ = 0;
  }
  void free_heap() {
    if (on_heap()) delete[] u_.heap;
  }
  void assign_from(const T* src, std::size_t n) {
    clear();
    reserve(n);
    if (n > 0) std::memmove(data(), src, n * sizeof(T));
    size_ = static_cast<std::uint32_t>(n);
  }
  void grow(std::size_t min) { reallocate(std::max(min, 2 * capacity())); }
  // Moves the entries to exactly n slots (in place when they fit; n >= size_).
  void reallocate(std::size_t n) {
    TV_CHECK(n <= std::numeric_limits<std::uint32_t>::max(), "tree column exceeds 2^32 entries");
    Slot next{};
    T* to = next.local;
    if (n > INLINE) {
      next.heap = new T[n];
      to = next.heap;
    }
    if (size_ > 0) std::memcpy(to, data(), size_ * sizeof(T));
    free_heap();
    u_ = next;
    cap_ = n > INLINE ? static_cast<std::uint32_t>(n) : 0;
  }
};

}  // namespace tarvolt
