// A vector shared between copies until one of them writes (copy on write), for the
// large arrays that a dataset and the models trained from it hold alike.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tarvolt {

// Reads as a const std::vector<T>; writes go through mut(), which first copies the
// values when another SharedArray still holds them. Copying a SharedArray copies no
// values.
template <class T>
class SharedArray {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedArray() = default;
  SharedArray(std::vector<T> v) { assign(std::move(v)); }  // NOLINT: implicit, as a vector
  SharedArray& operator=(std::vector<T> v) {
    assign(std::move(v));
    return *this;
  }
  SharedArray& operator=(std::initializer_list<T> values) { return *this = std::vector<T>(values); }

  const std::vector<T>& get() const { return v_ ? *v_ : empty_vector(); }
  operator const std::vector<T>&() const { return get(); }  // NOLINT: reads as the vector
  operator std::span<const T>() const { return get(); }     // NOLINT
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const T* data() const { return get().data(); }
  const T& operator[](std::size_t i) const { return (*v_)[i]; }
  const T& front() const { return get().front(); }
  const T& back() const { return get().back(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }

  // The values to write into, this array's own from now on.
  std::vector<T>& mut() {
    if (!v_) v_ = std::make_shared<std::vector<T>>();
    else if (v_.use_count() > 1) v_ = std::make_shared<std::vector<T>>(*v_);
    return *v_;
  }
  void clear() { v_.reset(); }
  // Whether both hold the same values without a copy between them.
  bool shares_with(const SharedArray& o) const { return v_ != nullptr && v_ == o.v_; }

  friend bool operator==(const SharedArray& a, const SharedArray& b) { return a.get() == b.get(); }
  friend bool operator==(const SharedArray& a, const std::vector<T>& b) { return a.get() == b; }

 private:
  static const std::vector<T>& empty_vector() {
    static const std::vector<T> none;
    return none;
  }
  void assign(std::vector<T> v) {
    if (v.empty()) v_.reset();
    else v_ = std::make_shared<std::vector<T>>(std::move(v));
  }
  std::shared_ptr<std::vector<T>> v_;
};

}  // namespace tarvolt
