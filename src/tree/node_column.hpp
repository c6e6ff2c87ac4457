// A per-node column of a stored tree that most trees leave at its fill value in every
// node (oblique, categorical and pair-split columns): it holds no storage until an
// entry differs from the fill, so a tree that uses no such split pays a 16-byte header
// for the column instead of its bytes per node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tree/tree_constants.hpp"

namespace tarvolt {

// The fill of a column: its type's value-initialised entry.
struct ZeroFill {
  template <class T>
  static const T& value() {
    static const T v{};
    return v;
  }
};

// The fill of a feature-id column: NO_FEATURE.
struct NoFeatureFill {
  template <class T>
  static const T& value() {
    static const T v = NO_FEATURE;
    return v;
  }
};

// Whether an entry is its column's fill. A missing lookup table and an empty list are
// told by their emptiness; numbers compare bit for bit, so a -0.0 or a NaN entry keeps
// its storage and reads back exactly as it was written.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool same_entry(const T& a, const T& b) {
  if constexpr (IsOptional<T>::value)
    return !a.has_value() && !b.has_value();
  else if constexpr (IsVector<T>::value)
    return a.empty() && b.empty();
  else if constexpr (std::is_floating_point_v<T>)
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  else
    return a == b;
}

// Reads and writes are those of a std::vector (size, [], back, iteration, push_back,
// resize). A const read never allocates: an unstored column reads its fill
// everywhere, so threads may read one column at once. A non-const [] or iteration
// gives the column its storage first (a write is the caller's to serialise, as for a
// vector); compact() drops storage that holds only the fill.
template <class T, class Fill = ZeroFill>
class NodeColumn {
 public:
  using value_type = T;
  using Storage = std::vector<T>;

  NodeColumn() = default;
  NodeColumn(const NodeColumn& o) : size_(o.size_) {
    if (o.stored_) stored_ = std::make_unique<Storage>(*o.stored_);
  }
  NodeColumn(NodeColumn&& o) noexcept : stored_(std::move(o.stored_)), size_(o.size_) {
    o.size_ = 0;
  }
  NodeColumn& operator=(const NodeColumn& o) {
    if (this != &o) *this = NodeColumn(o);
    return *this;
  }
  NodeColumn& operator=(NodeColumn&& o) noexcept {
    stored_ = std::move(o.stored_);
    size_ = o.size_;
    o.size_ = 0;
    return *this;
  }
  // Takes the entries of a vector; storage is kept only when some entry differs from
  // the fill.
  NodeColumn(Storage v) { *this = std::move(v); }
  NodeColumn& operator=(Storage v) {
    size_ = v.size();
    stored_ = std::make_unique<Storage>(std::move(v));
    compact();
    return *this;
  }

  static const T& fill() { return Fill::template value<T>(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return stored_ ? stored_->capacity() : 0; }
  // Whether the column holds storage (some entry may differ from the fill).
  bool stored() const { return stored_ != nullptr; }
  const T& operator[](std::size_t i) const { return stored_ ? (*stored_)[i] : fill(); }
  const T& back() const { return (*this)[size_ - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const NodeColumn* c, std::size_t i) : c_(c), i_(i) {}
    reference operator*() const { return (*c_)[i_]; }
    pointer operator->() const { return &(*c_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++i_;
      return t;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator& operator+=(difference_type n) {
      i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + n);
      return *this;
    }
    const_iterator operator+(difference_type n) const {
      const_iterator t = *this;
      return t += n;
    }
    difference_type operator-(const const_iterator& o) const {
      return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
    }
    reference operator[](difference_type n) const { return *(*this + n); }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    auto operator<=>(const const_iterator& o) const { return i_ <=> o.i_; }

   private:
    const NodeColumn* c_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // Entry i for writing.
  T& operator[](std::size_t i) { return stored_entries()[i]; }
  T& back() { return stored_entries().back(); }
  typename Storage::iterator begin() { return stored_entries().begin(); }
  typename Storage::iterator end() { return stored_entries().end(); }
  // Every entry for writing (the column is stored from now on).
  Storage& stored_entries() {
    if (!stored_) stored_ = std::make_unique<Storage>(size_, fill());
    return *stored_;
  }
  // The storage, or nullptr when every entry is the fill.
  const Storage* stored_vector() const { return stored_.get(); }
  // The entries as a vector.
  Storage to_vector() const { return stored_ ? *stored_ : Storage(size_, fill()); }

  void push_back(const T& v) {
    if (!stored_ && same_entry(v, fill())) {
      ++size_;
      return;
    }
    stored_entries().push_back(v);
    ++size_;
  }
  void emplace_back() { push_back(fill()); }
  void pop_back() {
    if (stored_) stored_->pop_back();
    --size_;
  }
  void resize(std::size_t n) { resize(n, fill()); }
  void resize(std::size_t n, const T& v) {
    if (n > size_ && !same_entry(v, fill()))
      stored_entries().resize(n, v);
    else if (stored_)
      stored_->resize(n, v);
    size_ = n;
  }
  void assign(std::size_t n, const T& v) {
    stored_.reset();
    size_ = 0;
    resize(n, v);
  }
  void clear() {
    stored_.reset();
    size_ = 0;
  }
  void reserve(std::size_t n) {
    if (stored_) stored_->reserve(n);
  }

  // Drops the storage when every entry is the fill, and any spare capacity.
  void compact() {
    if (!stored_) return;
    for (const T& v : *stored_)
      if (!same_entry(v, fill())) {
        stored_->shrink_to_fit();
        return;
      }
    stored_.reset();
  }

  friend bool operator==(const NodeColumn& a, const NodeColumn& b)
    requires std::equality_comparable<T>
  {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }
  friend bool operator==(const NodeColumn& a, const Storage& b)
    requires std::equality_comparable<T>
  {
    if (a.size_ != b.size()) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  std::unique_ptr<Storage> stored_;
  std::size_t size_ = 0;
};

}  // namespace tarvolt
