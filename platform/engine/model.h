// Environments and models of the engine.
#ifndef TNX_ENGINE_MODEL_H
#define TNX_ENGINE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/tarnex_engine.h"
#include "catalogue.h"
#include "columns.h"

namespace tnx_engine {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The elements of one kind: the updated ones, those added since the last
// update, and the marks of those to remove at the next update.
struct ElementKind {
  explicit ElementKind(const Layout &layout);

  int count() const noexcept { return static_cast<int>(rows.size()); }
  bool has_changes() const noexcept {
    return pending.size() > 0 || num_removed > 0;
  }
  // Elements there will be after the next update.
  std::size_t count_after_update() const noexcept {
    return rows.size() - num_removed + pending.size();
  }
  // prepare_update may fail; once it succeeded, commit_update cannot.
  void prepare_update();
  void commit_update() noexcept;

  ElementTable rows;
  ElementTable pending;
  std::vector<char> removed;
  std::size_t num_removed = 0;
};

// Callers hold environments and models as opaque pointers, so one kind can
// arrive where the other is expected. Every handle begins with its kind
// (the header is the first and only base, at offset 0), which each entry
// point checks before it reads anything else.
enum class HandleKind : std::uint32_t {
  None = 0,
  Environment = 0x54454e56,
  Model = 0x544d444c,
};

struct HandleHeader {
  HandleKind handle_kind;
};

// Whether `p` is a handle of the kind that T stands for.
template <class T> bool is_handle(const T *p) noexcept {
  if (p == nullptr)
    return false;
  HandleKind kind;
  std::memcpy(&kind, static_cast<const void *>(p), sizeof kind);
  return kind == T::kKind;
}

// The status of a call given a NULL handle or one of the other kind.
template <class T> int refused_handle(const T *p) noexcept {
  return p == nullptr ? TNX_ERROR_MISSING_ARGUMENT : TNX_ERROR_WRONG_TYPE;
}

// Runs the body with exceptions kept inside the engine.
template <class Target, class F> int guarded(Target *target, F &&body) noexcept {
  if (!is_handle(target))
    return refused_handle(target);
  try {
    return body(*target);
  } catch (...) {
    // Only allocations throw in here.
    target->set_no_memory();
    return TNX_ERROR_NO_MEMORY;
  }
}

} // namespace tnx_engine

struct TNXenv : tnx_engine::HandleHeader {
  static constexpr tnx_engine::HandleKind kKind =
      tnx_engine::HandleKind::Environment;
  TNXenv() noexcept : HandleHeader{kKind} {}
  ~TNXenv() { handle_kind = tnx_engine::HandleKind::None; }
  TNXenv(const TNXenv &) = delete;
  TNXenv &operator=(const TNXenv &) = delete;

  std::string error;
  int refs = 1; // the caller's, plus one per model

  int fail(int code, std::string text);
  void set_no_memory() noexcept;
  void release() noexcept;
};

struct TNXmodel : tnx_engine::HandleHeader {
  static constexpr tnx_engine::HandleKind kKind = tnx_engine::HandleKind::Model;
  TNXmodel(TNXenv *env, const char *title);
  ~TNXmodel();
  TNXmodel(const TNXmodel &) = delete;
  TNXmodel &operator=(const TNXmodel &) = delete;

  tnx_engine::ElementKind &kind(int owner) noexcept;
  int fail(int code, std::string text);
  void set_no_memory() noexcept;
  int refuse_change_while_busy();
  int update();

  TNXenv *env;
  std::string error;
  bool busy = false;
  bool test_writable = false;
  tnx_engine::ElementTable attrs; // model attributes: a single row
  std::vector<tnx_engine::ElementKind> kinds; // by owner_index, 0 unused
  std::vector<char> available; // per catalogue id, for Solution attributes
  // Per catalogue id: Solution or State values written since the last
  // structural change (the others still hold their defaults).
  std::vector<char> written;

private:
  void invalidate_solution() noexcept;
};

namespace tnx_engine {

// A char as it reads in a message, also when it is not printable.
std::string char_text(char c);
// Refuses a value outside the attribute's set (relations, variable kinds).
int check_char_value(TNXmodel &m, const AttrInfo &a, char value);

} // namespace tnx_engine

#endif
