// A per-node column of a stored tree that most trees leave at its fill value in every
// node (split-kind flags, oblique, categorical and pair-split columns): it holds no
// storage until an entry differs from the fill, so a tree that uses no such split pays
// an 8-byte header for the column instead of its bytes per node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <cstring>
#include <iterator>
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

// The fill of a flag that is set in most nodes.
struct TrueFill {
  template <class T>
  static const T& value() {
    static const T v = true;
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
  // T& for most columns; a bit proxy for a column of flags.
  using reference = typename Storage::reference;
  using const_reference = typename Storage::const_reference;

  NodeColumn() = default;
  NodeColumn(const NodeColumn& o) : bits_(o.bits_) {
    if (const Storage* s = o.stored_vector())
      bits_ = reinterpret_cast<std::uintptr_t>(new Storage(*s));
  }
  NodeColumn(NodeColumn&& o) noexcept : bits_(std::exchange(o.bits_, EMPTY)) {}
  NodeColumn& operator=(const NodeColumn& o) {
    if (this != &o) *this = NodeColumn(o);
    return *this;
  }
  NodeColumn& operator=(NodeColumn&& o) noexcept {
    if (this != &o) {
      drop();
      bits_ = std::exchange(o.bits_, EMPTY);
    }
    return *this;
  }
  ~NodeColumn() { drop(); }
  // Takes the entries of a vector; storage is kept only when some entry differs from
  // the fill.
  NodeColumn(Storage v) { *this = std::move(v); }
  NodeColumn& operator=(Storage v) {
    drop();
    bits_ = reinterpret_cast<std::uintptr_t>(new Storage(std::move(v)));
    compact();
    return *this;
  }

  static const T& fill() { return Fill::template value<T>(); }

  std::size_t size() const {
    const Storage* s = stored_vector();
    return s ? s->size() : static_cast<std::size_t>(bits_ >> 1);
  }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const {
    const Storage* s = stored_vector();
    return s ? s->capacity() : 0;
  }
  // Whether the column holds storage (some entry may differ from the fill).
  bool stored() const { return (bits_ & 1) == 0; }
  const_reference operator[](std::size_t i) const {
    const Storage* s = stored_vector();
    return s ? (*s)[i] : fill();
  }
  const_reference back() const { return (*this)[size() - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = NodeColumn::const_reference;
    const_iterator() = default;
    const_iterator(const NodeColumn* c, std::size_t i) : c_(c), i_(i) {}
    reference operator*() const { return (*c_)[i_]; }
    pointer operator->() const
      requires std::is_same_v<reference, const T&>
    {
      return &(*c_)[i_];
    }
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
  const_iterator end() const { return {this, size()}; }

  // Entry i for writing.
  reference operator[](std::size_t i) { return stored_entries()[i]; }
  reference back() { return stored_entries().back(); }
  typename Storage::iterator begin() { return stored_entries().begin(); }
  typename Storage::iterator end() { return stored_entries().end(); }
  // Every entry for writing (the column is stored from now on).
  Storage& stored_entries() {
    if (!stored()) bits_ = reinterpret_cast<std::uintptr_t>(new Storage(size(), fill()));
    return *reinterpret_cast<Storage*>(bits_);
  }
  // The storage, or nullptr when every entry is the fill.
  const Storage* stored_vector() const {
    return stored() ? reinterpret_cast<const Storage*>(bits_) : nullptr;
  }
  // The entries as a vector.
  Storage to_vector() const {
    const Storage* s = stored_vector();
    return s ? *s : Storage(size(), fill());
  }

  void push_back(const T& v) {
    if (!stored() && same_entry(v, fill()))
      set_unstored_size(size() + 1);
    else
      stored_entries().push_back(v);
  }
  void emplace_back() { push_back(fill()); }
  void pop_back() {
    if (stored())
      stored_entries().pop_back();
    else
      set_unstored_size(size() - 1);
  }
  void resize(std::size_t n) { resize(n, fill()); }
  void resize(std::size_t n, const T& v) {
    if (stored() || (n > size() && !same_entry(v, fill())))
      stored_entries().resize(n, v);
    else
      set_unstored_size(n);
  }
  void assign(std::size_t n, const T& v) {
    clear();
    resize(n, v);
  }
  void clear() {
    drop();
    bits_ = EMPTY;
  }
  void reserve(std::size_t n) {
    if (stored()) stored_entries().reserve(n);
  }

  // Drops the storage when every entry is the fill, and any spare capacity.
  void compact() {
    if (!stored()) return;
    Storage& s = stored_entries();
    for (std::size_t i = 0; i < s.size(); ++i)
      if (!same_entry<T>(std::as_const(s)[i], fill())) {
        s.shrink_to_fit();
        return;
      }
    const std::size_t n = s.size();
    drop();
    set_unstored_size(n);
  }

  friend bool operator==(const NodeColumn& a, const NodeColumn& b)
    requires std::equality_comparable<T>
  {
    return same_entries(a, b);
  }
  friend bool operator==(const NodeColumn& a, const Storage& b)
    requires std::equality_comparable<T>
  {
    return same_entries(a, b);
  }

 private:
  // Entry by entry, so a column at its fill compares equal to stored fill values.
  template <class Other>
  static bool same_entries(const NodeColumn& a, const Other& b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

  // One word: the address of the storage (heap addresses are even), or, for a column
  // at its fill in every entry, its size shifted up one bit with the low bit set.
  static constexpr std::uintptr_t EMPTY = 1;
  std::uintptr_t bits_ = EMPTY;

  void drop() {
    if (stored()) delete reinterpret_cast<Storage*>(bits_);
  }
  void set_unstored_size(std::size_t n) { bits_ = (static_cast<std::uintptr_t>(n) << 1) | 1; }
};

}  // namespace tarvolt
