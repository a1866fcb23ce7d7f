// Environments, models and model changes.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "model.h"

using namespace tnx_engine;

namespace {

// Gives the plural used in messages. Every owner not listed, the model included, reads as "general
// constraints".
const char *kind_noun(int owner) noexcept {
  switch (owner) {
  case TNX_OWNER_VAR:
    return "variables";
  case TNX_OWNER_CONSTR:
    return "linear constraints";
  case TNX_OWNER_QCONSTR:
    return "quadratic constraints";
  default:
    return "general constraints";
  }
}

// Counts arrive as 64-bit values; the engine numbers elements with int.
int check_count(TNXmodel &m, int owner, int64_t n, const char *what) {
  if (n < 0)
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Negative number of %s: %lld", what,
                         static_cast<long long>(n)));
  const ElementKind &k = m.kind(owner);
  // `held` counts committed rows plus rows still pending, since both will receive element numbers.
  const std::size_t held = k.rows.size() + k.pending.size();
  // Keeps the total at or below INT_MAX. With 10 elements held, any n up to INT_MAX - 10 passes
  // and INT_MAX - 9 fails. Comparing in unsigned 64-bit avoids overflow in the sum.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(INT_MAX) - held)
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Too many %s", kind_noun(owner)));
  return TNX_OK;
}

int check_var_indices(TNXmodel &m, int64_t n, const int *ind) {
  // Indices are checked against the variable count as it stands when called.
  const int var_count = m.kind(TNX_OWNER_VAR).count();
  for (int64_t k = 0; k < n; ++k)
    if (ind[k] < 0 || ind[k] >= var_count)
      return m.fail(TNX_ERROR_BAD_INDEX,
                    format("Variable index %d out of range", ind[k]));
  return TNX_OK;
}

int missing_argument(TNXmodel &m, const char *what) {
  return m.fail(TNX_ERROR_MISSING_ARGUMENT, format("NULL %s", what));
}

// Offsets of compressed rows: they start at 0 and never fall. Returns the
// number of terms through `nnz`.
int check_row_offsets(TNXmodel &m, const tnx_row_block &rows, int64_t &nnz) {
  // Zeroed first, so every early return leaves the caller with no terms.
  nnz = 0;
  // An empty block needs no offset array at all.
  if (rows.count == 0)
    return TNX_OK;
  if (rows.indptr == nullptr)
    return missing_argument(m, "row offsets");
  if (rows.indptr[0] != 0)
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Row offsets must start at 0, not %lld",
                         static_cast<long long>(rows.indptr[0])));
  // The array holds count + 1 offsets. For example, {0, 3, 5} for two rows gives 3 and 2 terms and
  // nnz = 5, while {0, 3, 2} fails at row 1.
  for (int64_t r = 0; r < rows.count; ++r)
    if (rows.indptr[r + 1] < rows.indptr[r])
      return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                    format("Offset %lld of row %lld is below the row's start",
                           static_cast<long long>(rows.indptr[r + 1]),
                           static_cast<long long>(r)));
  nnz = rows.indptr[rows.count];
  return TNX_OK;
}

int check_terms(TNXmodel &m, int64_t count, const char *what,
                std::initializer_list<const void *> arrays) {
  // The arrays are demanded only when there is at least one term, so an empty term list may come
  // with null pointers.
  if (count < 0)
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Negative number of %s: %lld", what,
                         static_cast<long long>(count)));
  if (count > 0)
    for (const void *a : arrays)
      if (a == nullptr)
        return missing_argument(m, format("%s array", what).c_str());
  return TNX_OK;
}

int erase_elements(TNXmodel &m, int owner, int64_t len, const int *ind) {
  if (int rc = m.refuse_change_while_busy())
    return rc;
  // Index 0 is the model and -1 is unknown, so only the four element kinds can be erased.
  if (owner_index(owner) <= 0)
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Unknown element kind %d", owner));
  if (len < 0)
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Negative length %lld for erasing %s",
                         static_cast<long long>(len), kind_noun(owner)));
  if (len > 0 && ind == nullptr)
    return missing_argument(m, "index array");
  ElementKind &k = m.kind(owner);
  // Every index is validated before any is marked, so one bad index leaves nothing marked.
  for (int64_t i = 0; i < len; ++i)
    if (ind[i] < 0 || ind[i] >= k.count())
      return m.fail(TNX_ERROR_BAD_INDEX,
                    format("Index %d out of range for %s", ind[i],
                           kind_noun(owner)));
  // Rows are only marked here. A repeated index is counted once, so {3, 3, 5} adds 2 to
  // num_removed.
  for (int64_t i = 0; i < len; ++i) {
    char &mark = k.removed[static_cast<std::size_t>(ind[i])];
    if (!mark) {
      mark = 1;
      ++k.num_removed;
    }
  }
  return TNX_OK;
}

// The checks that open every call adding `n` elements of a kind.
int check_addition(TNXmodel &m, int owner, int64_t n, const char *what) {
  // A busy model is reported before a bad count.
  if (int rc = m.refuse_change_while_busy())
    return rc;
  return check_count(m, owner, n, what);
}

// Copies the captions, if given, into the caption column of new rows.
void copy_captions(ElementTable &rows, const char *caption_attr,
                   const char *const *captions, std::size_t n) {
  if (captions == nullptr)
    return;
  // The caption column is found by its catalogue name. attr_named aborts if that name is missing.
  StrColumn &col = rows.strs[attr_named(caption_attr).slot];
  for (std::size_t i = 0; i < n; ++i)
    col[i] = owned_str(captions[i]);
}

// Appends fully built rows to the pending ones, or leaves them unchanged.
void add_pending(ElementKind &k, ElementTable &&rows) {
  // When nothing is pending, the new rows are taken over whole by swapping, with no copy.
  if (k.pending.size() == 0) {
    std::swap(k.pending, rows);
    return;
  }
  // Reserving first lets the append grow the pending columns once.
  k.pending.reserve(k.pending.size() + rows.size());
  k.pending.append(std::move(rows));
}

} // namespace

extern "C" {

TNX_API int tnx_env_create(TNXenv **env_out) {
  // No environment exists yet to hold a message, so failures here return bare codes.
  if (env_out == nullptr)
    return TNX_ERROR_MISSING_ARGUMENT;
  // The nothrow form turns an allocation failure into TNX_ERROR_NO_MEMORY instead of an exception.
  TNXenv *env = new (std::nothrow) TNXenv;
  if (env == nullptr)
    return TNX_ERROR_NO_MEMORY;
  *env_out = env;
  return TNX_OK;
}

TNX_API void tnx_env_release(TNXenv *env) {
  if (is_handle(env))
    env->release();
}

TNX_API const char *tnx_env_last_error(const TNXenv *env) {
  // Returns a message even for a bad handle. A null pointer gives the empty string.
  if (!is_handle(env))
    return env != nullptr ? "Not an environment handle" : "";
  return env->error.c_str();
}

TNX_API int tnx_model_create(TNXenv *env, const char *title,
                             TNXmodel **model_out) {
  return guarded(env, [&](TNXenv &e) {
    // The error is recorded on the environment, since no model exists yet.
    if (model_out == nullptr)
      return e.fail(TNX_ERROR_MISSING_ARGUMENT, "NULL model output");
    *model_out = new TNXmodel(&e, title);
    return TNX_OK;
  });
}

TNX_API int tnx_model_destroy(TNXmodel *model) {
  // The model is deleted only after the handle has been recognised. Anything else is turned away
  // by refused_handle.
  if (!is_handle(model))
    return refused_handle(model);
  delete model;
  return TNX_OK;
}

TNX_API TNXenv *tnx_model_env(const TNXmodel *model) {
  return is_handle(model) ? model->env : nullptr;
}

TNX_API const char *tnx_model_last_error(const TNXmodel *model) {
  if (!is_handle(model))
    return model != nullptr ? "Not a model handle" : "";
  return model->error.c_str();
}

TNX_API int tnx_model_commit(TNXmodel *model) {
  // Delegates to TNXmodel::update, the step where added and erased elements are applied.
  return guarded(model, [](TNXmodel &m) { return m.update(); });
}

TNX_API int tnx_model_add_columns(TNXmodel *model, const tnx_columns *columns) {
  return guarded(model, [&](TNXmodel &m) {
    if (columns == nullptr)
      return missing_argument(m, "column data");
    const tnx_columns &c = *columns;
    if (int rc = check_addition(m, TNX_OWNER_VAR, c.count, "variables"))
      return rc;
    const std::size_t n = static_cast<std::size_t>(c.count);
    const AttrInfo &kind_attr = attr_named("Kind");
    // Only the first kind of each run of equal values is checked, so "CCIB" checks positions 0, 2
    // and 3. Any rejected kind fails the call before rows are built.
    if (c.kinds != nullptr)
      for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || c.kinds[i] != c.kinds[i - 1])
          if (int rc = check_char_value(m, kind_attr, c.kinds[i]))
            return rc;
    // The rows are built apart from the model from the catalogue defaults and handed over only at
    // the end. A null lower, upper or cost array keeps the default, for example infinity for "UB".
    ElementTable rows(layout_of(TNX_OWNER_VAR));
    rows.append_defaults(n);
    auto copy = [n](std::vector<double> &col, const double *src) {
      if (src != nullptr)
        std::copy(src, src + n, col.begin());
    };
    copy(rows.dbl[attr_named("LB").slot], c.lower);
    copy(rows.dbl[attr_named("UB").slot], c.upper);
    copy(rows.dbl[attr_named("Cost").slot], c.cost);
    if (c.kinds != nullptr)
      std::copy(c.kinds, c.kinds + n, rows.chars[kind_attr.slot].begin());
    copy_captions(rows, "Tag", c.tags, n);
    add_pending(m.kind(TNX_OWNER_VAR), std::move(rows));
    return TNX_OK;
  });
}

TNX_API int tnx_model_add_rows(TNXmodel *model, const tnx_row_block *rows,
                               const char *relations, const double *rhs,
                               const char *const *captions) {
  return guarded(model, [&](TNXmodel &m) {
    if (rows == nullptr)
      return missing_argument(m, "row block");
    if (int rc = check_addition(m, TNX_OWNER_CONSTR, rows->count, "constraints"))
      return rc;
    // The relation and right-hand-side arrays are required only when at least one row is added.
    if (rows->count > 0 && (relations == nullptr || rhs == nullptr))
      return missing_argument(m, "relation or right-hand side array");
    int64_t nnz = 0;
    // nnz comes from the last offset and sizes the term checks that follow.
    if (int rc = check_row_offsets(m, *rows, nnz))
      return rc;
    if (int rc = check_terms(m, nnz, "constraint matrix",
                             {rows->indices, rows->values}))
      return rc;
    if (int rc = check_var_indices(m, nnz, rows->indices))
      return rc;
    const AttrInfo &relation_attr = attr_named("Relation");
    const std::size_t n = static_cast<std::size_t>(rows->count);
    // As with variable kinds, only the first relation of each run of equal values is checked.
    for (std::size_t r = 0; r < n; ++r)
      if (r == 0 || relations[r] != relations[r - 1])
        if (int rc = check_char_value(m, relation_attr, relations[r]))
          return rc;
    ElementTable added(layout_of(TNX_OWNER_CONSTR));
    added.append_defaults(n);
    // Skipped for an empty block, where relations and rhs may be null.
    if (n > 0) {
      std::copy(relations, relations + n, added.chars[relation_attr.slot].begin());
      std::copy(rhs, rhs + n, added.dbl[attr_named("RHS").slot].begin());
    }
    copy_captions(added, "Caption", captions, n);
    add_pending(m.kind(TNX_OWNER_CONSTR), std::move(added));
    return TNX_OK;
  });
}

TNX_API int tnx_model_add_quadratic_row(TNXmodel *model,
                                        const tnx_linear_terms *linear,
                                        const tnx_quadratic_terms *quadratic,
                                        char relation, double rhs,
                                        const char *caption) {
  return guarded(model, [&](TNXmodel &m) {
    // A quadratic row always adds exactly one element.
    if (int rc = check_addition(m, TNX_OWNER_QCONSTR, 1, "constraints"))
      return rc;
    // A missing term struct is treated as an empty one, with count 0 and null arrays, so it passes
    // the term checks.
    const tnx_linear_terms lin = linear ? *linear : tnx_linear_terms{};
    const tnx_quadratic_terms quad = quadratic ? *quadratic : tnx_quadratic_terms{};
    if (int rc = check_terms(m, lin.count, "linear term",
                             {lin.indices, lin.values}))
      return rc;
    if (int rc = check_terms(m, quad.count, "quadratic term",
                             {quad.first, quad.second, quad.values}))
      return rc;
    if (int rc = check_var_indices(m, lin.count, lin.indices))
      return rc;
    // Both variable indices of every quadratic term must be in range.
    if (int rc = check_var_indices(m, quad.count, quad.first))
      return rc;
    if (int rc = check_var_indices(m, quad.count, quad.second))
      return rc;
    const AttrInfo &relation_attr = attr_named("QRelation");
    if (int rc = check_char_value(m, relation_attr, relation))
      return rc;
    ElementTable rows(layout_of(TNX_OWNER_QCONSTR));
    rows.append_defaults(1);
    rows.chars[relation_attr.slot][0] = relation;
    rows.dbl[attr_named("QCRHS").slot][0] = rhs;
    rows.strs[attr_named("QCaption").slot][0] = owned_str(caption);
    add_pending(m.kind(TNX_OWNER_QCONSTR), std::move(rows));
    return TNX_OK;
  });
}

TNX_API int tnx_model_add_general(TNXmodel *model, int kind, int64_t count,
                                  const int *result_columns,
                                  const char *const *captions) {
  return guarded(model, [&](TNXmodel &m) {
    if (int rc = check_addition(m, TNX_OWNER_GENCONSTR, count, "constraints"))
      return rc;
    // The kind is checked after the busy and count checks. TNX_GENERAL_NONLINEAR is the only kind
    // accepted.
    if (kind != TNX_GENERAL_NONLINEAR)
      return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                    format("Unknown general constraint kind %d", kind));
    if (count > 0 && result_columns == nullptr)
      return missing_argument(m, "result variable array");
    if (int rc = check_var_indices(m, count, result_columns))
      return rc;
    const std::size_t n = static_cast<std::size_t>(count);
    ElementTable rows(layout_of(TNX_OWNER_GENCONSTR));
    rows.append_defaults(n);
    std::vector<int> &kinds = rows.ints[attr_named("GKind").slot];
    // Every new row gets the accepted kind in the read-only "GKind" column.
    std::fill(kinds.begin(), kinds.end(), kind);
    copy_captions(rows, "GCaption", captions, n);
    add_pending(m.kind(TNX_OWNER_GENCONSTR), std::move(rows));
    return TNX_OK;
  });
}

TNX_API int tnx_model_erase(TNXmodel *model, int owner, int64_t count,
                            const int *indices) {
  return guarded(model, [&](TNXmodel &m) {
    return erase_elements(m, owner, count, indices);
  });
}

TNX_API int tnx_model_test_busy(TNXmodel *model, int flag) {
  return guarded(model, [&](TNXmodel &m) {
    // A test switch: resolve reads `busy` to refuse attribute access, and additions and erasures
    // read it through refuse_change_while_busy.
    m.busy = flag != 0;
    return TNX_OK;
  });
}

TNX_API int tnx_model_test_writable(TNXmodel *model, int flag) {
  return guarded(model, [&](TNXmodel &m) {
    // A test switch that check_writable reads to let non-count attributes be written.
    m.test_writable = flag != 0;
    return TNX_OK;
  });
}

} // extern "C"
