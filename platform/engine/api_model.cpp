// Environments, models and model changes.
#include <algorithm>
#include <climits>
#include <memory>

#include "model.h"

using namespace tnx_engine;

namespace {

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

int check_count(TNXmodel &m, int owner, int n, const char *what) {
  if (n < 0)
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Negative number of %s: %d", what, n));
  const ElementKind &k = m.kind(owner);
  if (k.rows.size() + k.pending.size() + static_cast<std::size_t>(n) >
      static_cast<std::size_t>(INT_MAX))
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Too many %s", kind_noun(owner)));
  return TNX_OK;
}

int check_var_indices(TNXmodel &m, int n, const int *ind) {
  const int numvars = m.kind(TNX_OWNER_VAR).count();
  for (int k = 0; k < n; ++k)
    if (ind[k] < 0 || ind[k] >= numvars)
      return m.fail(TNX_ERROR_INDEX_OUT_OF_RANGE,
                    format("Variable index %d out of range", ind[k]));
  return TNX_OK;
}

int null_argument(TNXmodel &m, const char *what) {
  return m.fail(TNX_ERROR_NULL_ARGUMENT, format("NULL %s", what));
}

// Rows of compressed storage: beg must rise within 0 .. numnz.
int check_row_starts(TNXmodel &m, int numconstrs, int numnz, const int *beg) {
  int previous = 0;
  for (int r = 0; r < numconstrs; ++r) {
    if (beg[r] < previous || beg[r] > numnz)
      return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                    format("Invalid start %d of constraint row %d", beg[r], r));
    previous = beg[r];
  }
  return TNX_OK;
}

int delete_elements(TNXmodel *model, int owner, int len, const int *ind) {
  return guarded(model, [&](TNXmodel &m) {
    if (int rc = m.refuse_change_while_busy())
      return rc;
    if (len < 0)
      return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                    format("Negative length %d for deleting %s", len,
                           kind_noun(owner)));
    if (len > 0 && ind == nullptr)
      return null_argument(m, "index array");
    ElementKind &k = m.kind(owner);
    for (int i = 0; i < len; ++i)
      if (ind[i] < 0 || ind[i] >= k.count())
        return m.fail(TNX_ERROR_INDEX_OUT_OF_RANGE,
                      format("Index %d out of range for %s", ind[i],
                             kind_noun(owner)));
    for (int i = 0; i < len; ++i) {
      char &mark = k.removed[static_cast<std::size_t>(ind[i])];
      if (!mark) {
        mark = 1;
        ++k.num_removed;
      }
    }
    return TNX_OK;
  });
}

// The checks that open every call adding `n` elements of a kind.
int check_addition(TNXmodel &m, int owner, int n, const char *what) {
  if (int rc = m.refuse_change_while_busy())
    return rc;
  return check_count(m, owner, n, what);
}

// Copies the names, if given, into the name column of new rows.
void copy_names(ElementTable &rows, const char *name_attr,
                const char *const *names, std::size_t n) {
  if (names == nullptr)
    return;
  StrColumn &col = rows.strs[attr_named(name_attr).slot];
  for (std::size_t i = 0; i < n; ++i)
    col[i] = owned_str(names[i]);
}

// Appends fully built rows to the pending ones, or leaves them unchanged.
void add_pending(ElementKind &k, ElementTable &&rows) {
  k.pending.reserve(k.pending.size() + rows.size());
  k.pending.append(std::move(rows));
}

} // namespace

extern "C" {

TNX_API int TNXloadenv(TNXenv **envP) {
  if (envP == nullptr)
    return TNX_ERROR_NULL_ARGUMENT;
  TNXenv *env = new (std::nothrow) TNXenv;
  if (env == nullptr)
    return TNX_ERROR_OUT_OF_MEMORY;
  *envP = env;
  return TNX_OK;
}

TNX_API void TNXfreeenv(TNXenv *env) {
  // Models made in it keep it alive until they are freed.
  if (env != nullptr)
    env->release();
}

TNX_API const char *TNXgetenverrormsg(TNXenv *env) {
  return env != nullptr ? env->error.c_str() : "";
}

TNX_API int TNXnewmodel(TNXenv *env, TNXmodel **modelP, const char *name) {
  return guarded(env, [&](TNXenv &e) {
    if (modelP == nullptr)
      return e.fail(TNX_ERROR_NULL_ARGUMENT, "NULL model output");
    *modelP = new TNXmodel(&e, name);
    return TNX_OK;
  });
}

TNX_API int TNXfreemodel(TNXmodel *model) {
  if (model == nullptr)
    return TNX_ERROR_NULL_ARGUMENT;
  delete model;
  return TNX_OK;
}

TNX_API TNXenv *TNXgetenv(TNXmodel *model) {
  return model != nullptr ? model->env : nullptr;
}

TNX_API const char *TNXgeterrormsg(TNXmodel *model) {
  return model != nullptr ? model->error.c_str() : "";
}

TNX_API int TNXupdatemodel(TNXmodel *model) {
  return guarded(model, [](TNXmodel &m) { return m.update(); });
}

TNX_API int TNXaddvars(TNXmodel *model, int numvars, const double *lb,
                       const double *ub, const double *obj, const char *vtype,
                       const char *const *names) {
  return guarded(model, [&](TNXmodel &m) {
    if (int rc = check_addition(m, TNX_OWNER_VAR, numvars, "variables"))
      return rc;
    const AttrInfo &vtype_attr = attr_named("VType");
    if (vtype != nullptr)
      for (int i = 0; i < numvars; ++i)
        if (int rc = check_char_value(m, vtype_attr, vtype[i]))
          return rc;
    const std::size_t n = static_cast<std::size_t>(numvars);
    ElementTable rows(layout_of(TNX_OWNER_VAR));
    rows.append_defaults(n);
    auto copy = [n](std::vector<double> &col, const double *src) {
      if (src != nullptr)
        std::copy(src, src + n, col.begin());
    };
    copy(rows.dbl[attr_named("LB").slot], lb);
    copy(rows.dbl[attr_named("UB").slot], ub);
    copy(rows.dbl[attr_named("Obj").slot], obj);
    if (vtype != nullptr)
      std::copy(vtype, vtype + n, rows.chars[vtype_attr.slot].begin());
    copy_names(rows, "VarName", names, n);
    add_pending(m.kind(TNX_OWNER_VAR), std::move(rows));
    return TNX_OK;
  });
}

TNX_API int TNXaddconstrs(TNXmodel *model, int numconstrs, int numnz,
                          const int *beg, const int *ind, const double *val,
                          const char *sense, const double *rhs,
                          const char *const *names) {
  return guarded(model, [&](TNXmodel &m) {
    if (int rc = check_addition(m, TNX_OWNER_CONSTR, numconstrs, "constraints"))
      return rc;
    if (numnz < 0)
      return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                    format("Negative number of nonzeros: %d", numnz));
    if (numnz > 0 && (beg == nullptr || ind == nullptr || val == nullptr))
      return null_argument(m, "constraint matrix array");
    if (numconstrs > 0 && (sense == nullptr || rhs == nullptr))
      return null_argument(m, "sense or right-hand side array");
    if (beg != nullptr)
      if (int rc = check_row_starts(m, numconstrs, numnz, beg))
        return rc;
    if (int rc = check_var_indices(m, numnz, ind))
      return rc;
    const AttrInfo &sense_attr = attr_named("Sense");
    for (int r = 0; r < numconstrs; ++r)
      if (int rc = check_char_value(m, sense_attr, sense[r]))
        return rc;
    const std::size_t n = static_cast<std::size_t>(numconstrs);
    ElementTable rows(layout_of(TNX_OWNER_CONSTR));
    rows.append_defaults(n);
    std::copy(sense, sense + n, rows.chars[sense_attr.slot].begin());
    std::copy(rhs, rhs + n, rows.dbl[attr_named("RHS").slot].begin());
    copy_names(rows, "ConstrName", names, n);
    add_pending(m.kind(TNX_OWNER_CONSTR), std::move(rows));
    return TNX_OK;
  });
}

TNX_API int TNXaddqconstr(TNXmodel *model, int numlnz, const int *lind,
                          const double *lval, int numqnz, const int *qrow,
                          const int *qcol, const double *qval, char sense,
                          double rhs, const char *name) {
  return guarded(model, [&](TNXmodel &m) {
    if (int rc = check_addition(m, TNX_OWNER_QCONSTR, 1, "constraints"))
      return rc;
    if (numlnz < 0 || numqnz < 0)
      return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                    format("Negative number of terms: %d linear, %d quadratic",
                           numlnz, numqnz));
    if (numlnz > 0 && (lind == nullptr || lval == nullptr))
      return null_argument(m, "linear term array");
    if (numqnz > 0 && (qrow == nullptr || qcol == nullptr || qval == nullptr))
      return null_argument(m, "quadratic term array");
    if (int rc = check_var_indices(m, numlnz, lind))
      return rc;
    if (int rc = check_var_indices(m, numqnz, qrow))
      return rc;
    if (int rc = check_var_indices(m, numqnz, qcol))
      return rc;
    if (int rc = check_char_value(m, attr_named("QCSense"), sense))
      return rc;
    ElementTable rows(layout_of(TNX_OWNER_QCONSTR));
    rows.append_defaults(1);
    rows.chars[attr_named("QCSense").slot][0] = sense;
    rows.dbl[attr_named("QCRHS").slot][0] = rhs;
    rows.strs[attr_named("QCName").slot][0] = owned_str(name);
    add_pending(m.kind(TNX_OWNER_QCONSTR), std::move(rows));
    return TNX_OK;
  });
}

TNX_API int TNXaddgenconstr(TNXmodel *model, int type, int resvar,
                            const char *name) {
  return guarded(model, [&](TNXmodel &m) {
    if (int rc = check_addition(m, TNX_OWNER_GENCONSTR, 1, "constraints"))
      return rc;
    if (type != TNX_GENCONSTR_NL)
      return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                    format("Unknown general constraint type %d", type));
    if (int rc = check_var_indices(m, 1, &resvar))
      return rc;
    ElementTable rows(layout_of(TNX_OWNER_GENCONSTR));
    rows.append_defaults(1);
    rows.ints[attr_named("GenConstrType").slot][0] = type;
    rows.strs[attr_named("GenConstrName").slot][0] = owned_str(name);
    add_pending(m.kind(TNX_OWNER_GENCONSTR), std::move(rows));
    return TNX_OK;
  });
}

TNX_API int TNXdelvars(TNXmodel *model, int len, const int *ind) {
  return delete_elements(model, TNX_OWNER_VAR, len, ind);
}

TNX_API int TNXdelconstrs(TNXmodel *model, int len, const int *ind) {
  return delete_elements(model, TNX_OWNER_CONSTR, len, ind);
}

TNX_API int TNXdelqconstrs(TNXmodel *model, int len, const int *ind) {
  return delete_elements(model, TNX_OWNER_QCONSTR, len, ind);
}

TNX_API int TNXdelgenconstrs(TNXmodel *model, int len, const int *ind) {
  return delete_elements(model, TNX_OWNER_GENCONSTR, len, ind);
}

TNX_API int TNXsetbusy(TNXmodel *model, int flag) {
  if (model == nullptr)
    return TNX_ERROR_NULL_ARGUMENT;
  model->busy = flag != 0;
  return TNX_OK;
}

TNX_API int TNXtestsetwritable(TNXmodel *model, int flag) {
  if (model == nullptr)
    return TNX_ERROR_NULL_ARGUMENT;
  model->test_writable = flag != 0;
  return TNX_OK;
}

} // extern "C"
