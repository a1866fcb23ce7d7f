/*
 * Implements the element table as one vector per attribute slot, and every operation applies the
 * same step to the double, int, char and string columns so that all of them stay at size_ rows.
 * append_defaults adds rows filled from the Layout defaults. A reserve followed by append moves a
 * pending table's rows onto the end without reallocating. compact drops the rows marked in a
 * removal vector and keeps the others in their order.
 */
#include "columns.h"

#include <algorithm>
#include <iterator>

namespace tnx_engine {

namespace {

// Geometric, so that adding elements one at a time stays linear overall.
template <class T> void grow(std::vector<T> &v, std::size_t n) {
  // Growth doubles the capacity. For example, capacity 4 asked for 5 reserves 8, and asked for 20
  // reserves 20.
  if (v.capacity() < n)
    v.reserve(std::max(n, 2 * v.capacity()));
}

template <class Col> void reserve_all(std::vector<Col> &cols, std::size_t n) {
  for (auto &c : cols)
    grow(c, n);
}

template <class Col>
void append_all(std::vector<Col> &dst, std::vector<Col> &src) noexcept {
  for (std::size_t s = 0; s < dst.size(); ++s)
    dst[s].insert(dst[s].end(), std::make_move_iterator(src[s].begin()),
                  std::make_move_iterator(src[s].end()));
}

template <class Col>
void compact_all(std::vector<Col> &cols,
                 const std::vector<char> &removed) noexcept {
  for (auto &c : cols) {
    // This is a stable compaction in place: a kept row lands at the count of unmarked rows before
    // it. removed needs at least c.size() entries.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < c.size(); ++i)
      if (!removed[i])
        c[kept++] = std::move(c[i]);
    c.resize(kept);
  }
}

} // namespace

ElementTable::ElementTable(const Layout &layout)
    : dbl(layout.dbl_defaults.size()), ints(layout.int_defaults.size()),
      chars(layout.char_defaults.size()), strs(layout.num_str),
      layout_(&layout) {}

void ElementTable::reserve(std::size_t n) {
  reserve_all(dbl, n);
  reserve_all(ints, n);
  reserve_all(chars, n);
  reserve_all(strs, n);
}

void ElementTable::append_defaults(std::size_t n) {
  const std::size_t total = size_ + n;
  // All allocation happens in reserve. If it throws, no column has changed size and size_ is
  // untouched.
  reserve(total);
  // Nothing below reallocates, so nothing throws.
  for (std::size_t s = 0; s < dbl.size(); ++s)
    dbl[s].resize(total, layout_->dbl_defaults[s]);
  for (std::size_t s = 0; s < ints.size(); ++s)
    ints[s].resize(total, layout_->int_defaults[s]);
  for (std::size_t s = 0; s < chars.size(); ++s)
    chars[s].resize(total, layout_->char_defaults[s]);
  // Resizing a string column adds null pointers, which str_at reads as empty text.
  for (auto &c : strs)
    c.resize(total);
  size_ = total;
}

void ElementTable::append(ElementTable &&rows) noexcept {
  append_all(dbl, rows.dbl);
  append_all(ints, rows.ints);
  append_all(chars, rows.chars);
  append_all(strs, rows.strs);
  size_ += rows.size_;
  // The moved-from table ends empty but keeps its column capacity.
  rows.clear();
}

void ElementTable::compact(const std::vector<char> &removed) noexcept {
  compact_all(dbl, removed);
  compact_all(ints, removed);
  compact_all(chars, removed);
  compact_all(strs, removed);
  // size_ still holds the old row count here. Counting the zeros among removed's first size_
  // entries gives the new count: for example, 5 rows with 2 marked leaves 3.
  size_ = static_cast<std::size_t>(
      std::count(removed.begin(), removed.begin() + size_, 0));
}

void ElementTable::clear() noexcept {
  for (auto &c : dbl)
    c.clear();
  for (auto &c : ints)
    c.clear();
  for (auto &c : chars)
    c.clear();
  for (auto &c : strs)
    c.clear();
  size_ = 0;
}

} // namespace tnx_engine
