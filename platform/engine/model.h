// Environments and models of the engine.
#ifndef TNX_ENGINE_MODEL_H
#define TNX_ENGINE_MODEL_H

#include <cstddef>
#include <string>
#include <vector>

#include "catalogue.h"
#include "columns.h"
#include "tarnex_engine.h"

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

// Runs the body with exceptions kept inside the engine.
template <class Target, class F> int guarded(Target *target, F &&body) noexcept {
  if (target == nullptr)
    return TNX_ERROR_MISSING_ARGUMENT;
  try {
    return body(*target);
  } catch (...) {
    // Only allocations throw in here.
    target->set_no_memory();
    return TNX_ERROR_NO_MEMORY;
  }
}

} // namespace tnx_engine

struct TNXenv {
  std::string error;
  int refs = 1; // the caller's, plus one per model

  int fail(int code, std::string text);
  void set_no_memory() noexcept;
  void release() noexcept;
};

struct TNXmodel {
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
