// Column storage of element attributes: one vector per attribute, indexed
// by element.
#ifndef TNX_ENGINE_COLUMNS_H
#define TNX_ENGINE_COLUMNS_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tnx_engine {

// Each string lives in its own heap block so that the pointer handed to a
// caller stays put while the column grows or is compacted; empty values
// hold no block at all.
using StrColumn = std::vector<std::unique_ptr<std::string>>;

inline const char *str_at(const StrColumn &col, std::size_t i) noexcept {
  const auto &p = col[i];
  return p ? p->c_str() : "";
}

inline std::unique_ptr<std::string> owned_str(const char *s) {
  if (s == nullptr || *s == '\0')
    return nullptr;
  return std::make_unique<std::string>(s);
}

// Default value of every column slot of one owner kind.
struct Layout {
  std::vector<double> dbl_defaults;
  std::vector<int> int_defaults;
  std::vector<char> char_defaults;
  std::size_t num_str = 0;
};

class ElementTable {
public:
  explicit ElementTable(const Layout &layout);

  std::size_t size() const noexcept { return size_; }

  // Strong guarantee: on failure the table is unchanged.
  void append_defaults(std::size_t n);
  // Capacity for n rows in every column.
  void reserve(std::size_t n);
  // Requires capacity for size() + rows.size() in every column (reserve).
  void append(ElementTable &&rows) noexcept;
  void compact(const std::vector<char> &removed) noexcept;
  void clear() noexcept;

  std::vector<std::vector<double>> dbl;
  std::vector<std::vector<int>> ints;
  std::vector<std::vector<char>> chars;
  std::vector<StrColumn> strs;

private:
  const Layout *layout_;
  std::size_t size_ = 0;
};

} // namespace tnx_engine

#endif
