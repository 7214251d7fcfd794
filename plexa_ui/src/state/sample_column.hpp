#pragma once
// One column of a live signal buffer: a sequence of doubles that grows at the back and is cut at
// the front, stored in fixed blocks. Cutting the front only moves block pointers and keeps the
// freed blocks for later appends, so neither an append nor a trim of a full 64-channel 2 kHz buffer
// frees or moves hundreds of megabytes while the state's write lock is held.
//
// The interface is the subset of std::deque<double> the program uses: size, indexing, front/back,
// random-access iteration, push_back, insert at end(), erase from begin(), clear, equality.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

namespace plexa::state {

class SampleColumn {
 public:
  static constexpr std::size_t kBlock = 512;  // values per block (4 KiB)
  using value_type = double;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = double&;
  using const_reference = const double&;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const double*, double*>;
    using reference = std::conditional_t<Const, const double&, double&>;
    using Owner = std::conditional_t<Const, const SampleColumn, SampleColumn>;

    Iter() = default;
    Iter(Owner* c, std::size_t i) : c_(c), i_(i) {}
    operator Iter<true>() const { return {c_, i_}; }  // NOLINT: iterator to const_iterator
    reference operator*() const { return (*c_)[i_]; }
    pointer operator->() const { return &(*c_)[i_]; }
    reference operator[](difference_type n) const { return (*c_)[i_ + n]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++i_;
      return t;
    }
    Iter& operator--() {
      --i_;
      return *this;
    }
    Iter operator--(int) {
      Iter t = *this;
      --i_;
      return t;
    }
    Iter& operator+=(difference_type n) {
      i_ += n;
      return *this;
    }
    Iter& operator-=(difference_type n) {
      i_ -= n;
      return *this;
    }
    friend Iter operator+(Iter a, difference_type n) { return a += n; }
    friend Iter operator+(difference_type n, Iter a) { return a += n; }
    friend Iter operator-(Iter a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }
    std::size_t index() const { return i_; }

   private:
    Owner* c_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  SampleColumn() = default;
  SampleColumn(std::size_t n, double v) {
    for (std::size_t i = 0; i < n; ++i) push_back(v);
  }
  SampleColumn(std::initializer_list<double> v) { append(v.begin(), v.size()); }
  SampleColumn(const SampleColumn& o) { copy_from(o); }
  SampleColumn& operator=(const SampleColumn& o) {
    if (this != &o) {
      clear();
      copy_from(o);
    }
    return *this;
  }
  SampleColumn(SampleColumn&&) noexcept = default;
  SampleColumn& operator=(SampleColumn&&) noexcept = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  double& operator[](std::size_t i) {
    std::size_t p = head_ + i;
    return blocks_[p / kBlock][p % kBlock];
  }
  const double& operator[](std::size_t i) const {
    std::size_t p = head_ + i;
    return blocks_[p / kBlock][p % kBlock];
  }
  double& at(std::size_t i) { return i < size_ ? (*this)[i] : throw std::out_of_range("SampleColumn::at"); }
  const double& at(std::size_t i) const { return i < size_ ? (*this)[i] : throw std::out_of_range("SampleColumn::at"); }
  double& front() { return (*this)[0]; }
  const double& front() const { return (*this)[0]; }
  double& back() { return (*this)[size_ - 1]; }
  const double& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  void push_back(double v) {
    reserve_back(1);
    std::size_t p = head_ + size_;
    blocks_[p / kBlock][p % kBlock] = v;
    ++size_;
  }
  void append(const double* src, std::size_t n) {
    reserve_back(n);
    while (n > 0) {
      std::size_t p = head_ + size_;
      std::size_t off = p % kBlock;
      std::size_t take = std::min(n, kBlock - off);
      std::copy(src, src + take, blocks_[p / kBlock].get() + off);
      src += take;
      n -= take;
      size_ += take;
    }
  }
  // Calls f(pointer, count) for each contiguous run of the elements [from, from + n).
  template <class F>
  void for_each_run(std::size_t from, std::size_t n, F&& f) const {
    assert(from + n <= size_);
    for (std::size_t i = 0; i < n;) {
      std::size_t p = head_ + from + i;
      std::size_t take = std::min(n - i, kBlock - p % kBlock);
      f(static_cast<const double*>(blocks_[p / kBlock].get() + p % kBlock), take);
      i += take;
    }
  }
  // Copies [from, to) into dst block by block.
  void copy_out(std::size_t from, std::size_t to, double* dst) const {
    assert(from <= to && to <= size_);
    for_each_run(from, to - from, [&](const double* src, std::size_t take) { dst = std::copy(src, src + take, dst); });
  }
  // Only at the end.
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    assert(pos.index() == size_);
    (void)pos;
    std::size_t at = size_;
    if constexpr (std::is_pointer_v<It> || std::contiguous_iterator<It>) {
      append(std::to_address(first), static_cast<std::size_t>(std::distance(first, last)));
    } else {
      for (; first != last; ++first) push_back(*first);
    }
    return {this, at};
  }
  // Only from the front.
  iterator erase(const_iterator first, const_iterator last) {
    assert(first.index() == 0 && last.index() <= size_);
    (void)first;
    drop_front(last.index());
    return begin();
  }
  void pop_front() { drop_front(1); }
  void drop_front(std::size_t n) {
    if (n >= size_) {
      clear();
      return;
    }
    head_ += n;
    size_ -= n;
    std::size_t whole = head_ / kBlock;
    if (whole == 0) return;
    for (std::size_t i = 0; i < whole; ++i) spare_.push_back(std::move(blocks_[i]));
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(whole));
    head_ -= whole * kBlock;
  }
  // Keeps the blocks for reuse.
  void clear() {
    for (auto& b : blocks_) spare_.push_back(std::move(b));
    blocks_.clear();
    head_ = size_ = 0;
  }
  // Bytes of the blocks in use and kept for reuse.
  std::size_t held_bytes() const { return (blocks_.size() + spare_.size()) * kBlock * sizeof(double); }
  // Gives the kept blocks back to the allocator.
  void shrink_to_fit() {
    spare_.clear();
    spare_.shrink_to_fit();
  }

  friend bool operator==(const SampleColumn& a, const SampleColumn& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  void reserve_back(std::size_t n) {
    std::size_t need = (head_ + size_ + n + kBlock - 1) / kBlock;
    while (blocks_.size() < need) {
      if (!spare_.empty()) {
        blocks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      } else {
        blocks_.push_back(std::make_unique_for_overwrite<double[]>(kBlock));
      }
    }
  }
  void copy_from(const SampleColumn& o) {
    for (std::size_t i = 0; i < o.size_;) {
      std::size_t p = o.head_ + i;
      std::size_t take = std::min(o.size_ - i, kBlock - p % kBlock);
      append(o.blocks_[p / kBlock].get() + p % kBlock, take);
      i += take;
    }
  }

  std::vector<std::unique_ptr<double[]>> blocks_;
  std::vector<std::unique_ptr<double[]>> spare_;
  std::size_t head_ = 0;  // offset of element 0 in blocks_[0]
  std::size_t size_ = 0;
};

}  // namespace plexa::state
