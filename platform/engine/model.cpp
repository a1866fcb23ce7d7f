/*
 * Implements environment and model handles and the two-phase update of element kinds. update asks
 * every kind to prepare, which is where all allocation happens, before any kind commits, so a
 * memory failure leaves every kind as it was. Each commit compacts the removed rows, appends the
 * pending ones and clears the removal marks. A structural change clears availability of Solution
 * and State attributes and puts their written columns back to defaults. fail stores a message in
 * the handle and returns the given status.
 */
#include "model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tnx_engine {

std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  // A first pass with a null buffer measures the text. The second pass needs its own va_list copy,
  // because the first pass consumed args.
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // Passing size()+1 lets vsnprintf put its terminator in the string's own trailing null slot. A
  // negative length, meaning an encoding error, gives an empty string.
  if (n > 0)
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

ElementKind::ElementKind(const Layout &layout)
    : rows(layout), pending(layout) {}

void ElementKind::prepare_update() {
  if (!has_changes())
    return;
  const std::size_t capacity = rows.size() + pending.size();
  // A kind without elements takes the pending table whole.
  if (rows.size() > 0)
    rows.reserve(capacity);
  // Capacity here is an upper bound on the row count after the update, so the assign in
  // commit_update never allocates.
  if (removed.capacity() < capacity)
    removed.reserve(std::max(capacity, 2 * removed.capacity()));
}

void ElementKind::commit_update() noexcept {
  if (!has_changes())
    return;
  // removed marks only the updated rows, so they must be compacted before the pending rows join
  // the end.
  if (num_removed > 0)
    rows.compact(removed);
  // This branch is also taken when every row was removed. Swapping needs no reserved capacity, and
  // pending is left holding the empty table.
  if (rows.size() == 0)
    std::swap(rows, pending);
  else
    rows.append(std::move(pending));
  removed.assign(rows.size(), 0); // within the reserved capacity
  num_removed = 0;
}

std::string char_text(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Printable ASCII is shown quoted; any other char shows as its unsigned code. For example, a
  // newline reads 10 and byte 0xFF reads 255.
  if (u >= 0x20 && u < 0x7f)
    return format("'%c'", c);
  return format("%d", static_cast<int>(u));
}

int check_char_value(TNXmodel &m, const AttrInfo &a, char value) {
  const char *allowed = nullptr;
  switch (a.check) {
  case Check::None:
    return TNX_OK;
  case Check::Relation:
    allowed = "<>=";
    break;
  case Check::Kind:
    allowed = "CIB";
    break;
  }
  // The '\0' test is needed because strchr matches the terminator, so '\0' would otherwise pass.
  if (value != '\0' && std::strchr(allowed, value) != nullptr)
    return TNX_OK;
  return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                format("Invalid value %s for attribute '%s'",
                       char_text(value).c_str(), a.name));
}

} // namespace tnx_engine

using namespace tnx_engine;

namespace {

void set_literal(std::string &s, const char *text) noexcept {
  try {
    // If the assignment fails, the text is left empty instead of letting an exception leave a
    // noexcept function.
    s = text;
  } catch (...) {
    s.clear();
  }
}

} // namespace

int TNXenv::fail(int code, std::string text) {
  error = std::move(text);
  return code;
}

void TNXenv::set_no_memory() noexcept {
  // Short enough for the string's inline buffer: no allocation.
  set_literal(error, "Out of memory");
}

void TNXenv::release() noexcept {
  // Each model holds one reference, taken in its constructor. The last release deletes the
  // environment.
  if (--refs == 0)
    delete this;
}

TNXmodel::TNXmodel(TNXenv *env_, const char *title)
    : HandleHeader{kKind}, env(env_), attrs(layout_of(TNX_OWNER_MODEL)),
      available(static_cast<std::size_t>(attr_count()), 0),
      written(static_cast<std::size_t>(attr_count()), 0) {
  // The model table always has exactly one row, and it must exist before Title is stored in it. A
  // null or empty title stores no block and reads as "".
  attrs.append_defaults(1);
  attrs.strs[attr_named("Title").slot][0] = owned_str(title);
  // Reserving kNumOwners first means the five emplace_back calls never move the ElementKind
  // objects that are already in place.
  kinds.reserve(kNumOwners);
  kinds.emplace_back(layout_of(TNX_OWNER_MODEL));
  for (int owner : {TNX_OWNER_VAR, TNX_OWNER_CONSTR, TNX_OWNER_QCONSTR,
                    TNX_OWNER_GENCONSTR})
    kinds.emplace_back(layout_of(owner));
  ++env->refs;
}

TNXmodel::~TNXmodel() {
  // The tag is cleared before the environment reference is dropped.
  handle_kind = HandleKind::None;
  env->release();
}

ElementKind &TNXmodel::kind(int owner) noexcept {
  return kinds[owner_index(owner)];
}

int TNXmodel::fail(int code, std::string text) {
  error = std::move(text);
  return code;
}

void TNXmodel::set_no_memory() noexcept {
  set_literal(error, "Out of memory");
}

int TNXmodel::refuse_change_while_busy() {
  if (!busy)
    return TNX_OK;
  return fail(TNX_ERROR_OPTIMIZATION_IN_PROGRESS,
              "Unable to change the model while optimization is in progress");
}

int TNXmodel::update() {
  if (int rc = refuse_change_while_busy())
    return rc;
  bool structural = false;
  // Every kind is prepared before any kind commits. structural is read here because commit_update
  // clears the pending rows and the removal marks.
  for (ElementKind &k : kinds) {
    k.prepare_update();
    structural = structural || k.has_changes();
  }
  for (ElementKind &k : kinds)
    k.commit_update();
  if (structural)
    invalidate_solution();
  return TNX_OK;
}

void TNXmodel::invalidate_solution() noexcept {
  for (int id = 0; id < attr_count(); ++id) {
    const AttrInfo &a = attr_at(id);
    if (a.access != Access::Solution && a.access != Access::State)
      continue;
    available[id] = 0;
    // Only written values need resetting; new elements start at defaults.
    if (!written[id])
      continue;
    written[id] = 0;
    // Model attributes live in the single-row attrs table. Element attributes live in that kind's
    // updated rows, which already include the newly added elements.
    ElementTable &table =
        a.owner == TNX_OWNER_MODEL ? attrs : kind(a.owner).rows;
    // Test values written to the old elements mean nothing now.
    if (a.type == TNX_TYPE_DOUBLE)
      std::fill(table.dbl[a.slot].begin(), table.dbl[a.slot].end(),
                a.default_num);
    else if (a.type == TNX_TYPE_INT)
      std::fill(table.ints[a.slot].begin(), table.ints[a.slot].end(),
                static_cast<int>(a.default_num));
  }
}
