// Attribute functions: catalogue queries, model attributes, and element
// attributes by element or by list.
#include <memory>
#include <type_traits>
#include <vector>

#include "model.h"

using namespace tnx_engine;

namespace {

// Maps a C++ type to its catalogue type code. Any type other than char, int or double maps to the
// string code, so both char * (reads) and const char * (writes) take the string path.
template <class T> constexpr int type_code() {
  if constexpr (std::is_same_v<T, char>)
    return TNX_TYPE_CHAR;
  else if constexpr (std::is_same_v<T, int>)
    return TNX_TYPE_INT;
  else if constexpr (std::is_same_v<T, double>)
    return TNX_TYPE_DOUBLE;
  else
    return TNX_TYPE_STRING;
}

// True for both char * and const char *, because type_code sends every other type to the string
// code.
template <class T> constexpr bool is_str = type_code<T>() == TNX_TYPE_STRING;

// Gives the type words used in wrong-type error messages. Any code that is not char, int or double
// prints as "string".
const char *type_name(int type) noexcept {
  switch (type) {
  case TNX_TYPE_CHAR:
    return "char";
  case TNX_TYPE_INT:
    return "int";
  case TNX_TYPE_DOUBLE:
    return "double";
  default:
    return "string";
  }
}

// Busy state, name and catalogue entry: the checks every call shares.
// async_read lets the model reads through that answer during an
// optimization.
int resolve(TNXmodel &m, const char *name, bool async_read,
            const AttrInfo *&attr) {
  // The lookup comes before the busy check so that the async flag of the entry can decide it.
  // find_attr ignores case, so "objval" finds "ObjVal".
  const AttrInfo *found = name != nullptr ? find_attr(name) : nullptr;
  // While busy, this error wins over every other, even over a null or unknown name. The one
  // exception is an async read of an attribute marked async. For example, a numeric read of
  // "ObjVal" passes, but any write does not. The message uses the catalogue spelling when the name
  // was found.
  if (m.busy && !(async_read && found != nullptr && found->async))
    return m.fail(TNX_ERROR_OPTIMIZATION_IN_PROGRESS,
                  format("Unable to access attribute '%s' while optimization "
                         "is in progress",
                         found != nullptr ? found->name
                         : name != nullptr ? name
                                           : ""));
  if (name == nullptr)
    return m.fail(TNX_ERROR_MISSING_ARGUMENT, "NULL attribute name");
  if (found == nullptr)
    return m.fail(TNX_ERROR_NO_SUCH_ATTRIBUTE,
                  format("No attribute named '%s'", name));
  // `attr` is written only on success. On any failure it keeps what the caller put there.
  attr = found;
  return TNX_OK;
}

// The level is checked before the type. Values are never converted, so reading the double "ObjVal"
// through the int getter fails with a wrong-type error.
int check_kind(TNXmodel &m, const AttrInfo &a, int type, bool model_level) {
  if (model_level && a.owner != TNX_OWNER_MODEL)
    return m.fail(TNX_ERROR_WRONG_TYPE,
                  format("Attribute '%s' is not a model attribute", a.name));
  if (!model_level && a.owner == TNX_OWNER_MODEL)
    return m.fail(TNX_ERROR_WRONG_TYPE,
                  format("Attribute '%s' is a model attribute, not an "
                         "element attribute",
                         a.name));
  if (a.type != type)
    return m.fail(TNX_ERROR_WRONG_TYPE,
                  format("Attribute '%s' has type %s, not %s", a.name,
                         type_name(a.type), type_name(type)));
  return TNX_OK;
}

int check_readable(TNXmodel &m, const AttrInfo &a) {
  // Only Solution attributes depend on the per-model availability flags. Settable, State, Count
  // and Fixed attributes can always be read.
  if (a.access == Access::Solution && !m.available[a.id])
    return m.fail(TNX_ERROR_NO_VALUE,
                  format("No value of attribute '%s' is available", a.name));
  return TNX_OK;
}

int check_writable(TNXmodel &m, const AttrInfo &a) {
  // The test_writable switch opens every attribute except Count ones to writing, including
  // Solution, State and Fixed. Counts are never writable, because they have no storage slot.
  const bool ok = a.access == Access::Settable ||
                  (a.access != Access::Count && m.test_writable);
  if (ok)
    return TNX_OK;
  return m.fail(TNX_ERROR_READ_ONLY,
                format("Attribute '%s' cannot be set", a.name));
}

void note_written(TNXmodel &m, const AttrInfo &a) noexcept {
  // Writing a Solution value makes it readable from then on through check_readable. Solution and
  // State writes are also recorded in `written`.
  if (a.access == Access::Solution)
    m.available[a.id] = 1;
  if (a.access == Access::Solution || a.access == Access::State)
    m.written[a.id] = 1;
}

int check_list_args(TNXmodel &m, const AttrInfo &a, int len, const void *ind,
                    const void *values) {
  if (len < 0)
    return m.fail(TNX_ERROR_INVALID_ARGUMENT,
                  format("Negative length %d for attribute '%s'", len, a.name));
  // With a length of zero, null arrays are accepted and the call does nothing.
  if (len > 0 && (ind == nullptr || values == nullptr))
    return m.fail(TNX_ERROR_MISSING_ARGUMENT,
                  format("NULL index or value array for attribute '%s'",
                         a.name));
  return TNX_OK;
}

int check_indices(TNXmodel &m, const AttrInfo &a, int len, const int *ind) {
  // Every index must lie in [0, count) of the attribute's owner kind. The first bad index fails
  // the call before any value is read or written.
  const int count = m.kind(a.owner).count();
  for (int k = 0; k < len; ++k)
    if (ind[k] < 0 || ind[k] >= count)
      return m.fail(TNX_ERROR_BAD_INDEX,
                    format("Index %d out of range for attribute '%s'", ind[k],
                           a.name));
  return TNX_OK;
}

// The name and kind checks that come first in every value call.
int open_attr(TNXmodel &m, const char *name, bool async_read, int type,
              bool model_level, const AttrInfo *&attr) {
  // Stops at the first error, so a bad name is reported before a wrong level or type.
  if (int rc = resolve(m, name, async_read, attr))
    return rc;
  return check_kind(m, *attr, type, model_level);
}

// The checks of a list call, in the order their errors take precedence;
// `access` is check_readable or check_writable.
template <class T>
int open_list(TNXmodel &m, const char *name, int len, const int *ind,
              const T *values, int (*access)(TNXmodel &, const AttrInfo &),
              const AttrInfo *&attr) {
  // async_read is false here, so element attributes can never be read or written while an
  // optimization is in progress. Because the argument check precedes the access check, a null
  // value array on a read-only attribute reports a missing argument, not read-only.
  if (int rc = open_attr(m, name, false, type_code<T>(), false, attr))
    return rc;
  if (int rc = check_list_args(m, *attr, len, ind, values))
    return rc;
  if (int rc = access(m, *attr))
    return rc;
  return check_indices(m, *attr, len, ind);
}

// Picks the value column of the attribute's slot by type: double, int, or char for the remaining
// case.
template <class T> std::vector<T> &numeric_column(ElementTable &t, int slot) {
  if constexpr (std::is_same_v<T, double>)
    return t.dbl[slot];
  else if constexpr (std::is_same_v<T, int>)
    return t.ints[slot];
  else
    return t.chars[slot];
}

// T: int, double or char * (model reads).
template <class T> T model_value(TNXmodel &m, const AttrInfo &a) {
  if constexpr (is_str<T>) {
    // Gives back a pointer into the model's own string storage rather than a copy. The const_cast
    // only matches the char * output type of the C API.
    return const_cast<char *>(str_at(m.attrs.strs[a.slot], 0));
  } else {
    // Count attributes have slot -1 and no stored value. Their value is computed as the count of
    // the kind they count, for example variables for "VarCount".
    if (a.access == Access::Count)
      return m.kind(a.counted_owner).count();
    // Model attributes live in a single-row table, so row 0 holds the value.
    return numeric_column<T>(m.attrs, a.slot)[0];
  }
}

template <class T>
int get_model_attr(TNXmodel *model, const char *name, T *value) {
  return guarded(model, [&](TNXmodel &m) {
    const AttrInfo *a = nullptr;
    // Numeric model reads may pass through during an optimization when the attribute is async.
    // String reads never do.
    if (int rc = open_attr(m, name, !is_str<T>, type_code<T>(), true, a))
      return rc;
    // The null output is checked after the name and kind, so those errors take precedence over it.
    if (value == nullptr)
      return m.fail(TNX_ERROR_MISSING_ARGUMENT,
                    format("NULL output for attribute '%s'", a->name));
    if (int rc = check_readable(m, *a))
      return rc;
    *value = model_value<T>(m, *a);
    return TNX_OK;
  });
}

// T: int, double or const char *.
template <class T>
int set_model_attr(TNXmodel *model, const char *name, T value) {
  return guarded(model, [&](TNXmodel &m) {
    const AttrInfo *a = nullptr;
    // No async exception applies to writes, so any set is refused while busy.
    if (int rc = open_attr(m, name, false, type_code<T>(), true, a))
      return rc;
    if (int rc = check_writable(m, *a))
      return rc;
    if constexpr (is_str<T>) {
      // For strings, the null check comes after the writability check, so a read-only attribute
      // reports read-only even when given a null value.
      if (value == nullptr)
        return m.fail(TNX_ERROR_MISSING_ARGUMENT,
                      format("NULL value for attribute '%s'", a->name));
      // The new string replaces row 0 of the model's string column.
      m.attrs.strs[a->slot][0] = owned_str(value);
    } else {
      numeric_column<T>(m.attrs, a->slot)[0] = value;
    }
    // The bookkeeping is done only after a successful store.
    note_written(m, *a);
    return TNX_OK;
  });
}

// T: char, int, double or char *.
template <class T>
int get_attr_list(TNXmodel *model, const char *name, int len, const int *ind,
                  T *values) {
  return guarded(model, [&](TNXmodel &m) {
    const AttrInfo *a = nullptr;
    if (int rc = open_list<T>(m, name, len, ind, values, check_readable, a))
      return rc;
    // All indices were range-checked by open_list, so the loops below index the columns directly.
    ElementTable &rows = m.kind(a->owner).rows;
    if constexpr (is_str<T>) {
      const StrColumn &col = rows.strs[a->slot];
      for (int k = 0; k < len; ++k)
        values[k] = const_cast<char *>(str_at(col, ind[k]));
    } else {
      const std::vector<T> &col = numeric_column<T>(rows, a->slot);
      for (int k = 0; k < len; ++k)
        values[k] = col[ind[k]];
    }
    return TNX_OK;
  });
}

// T: char, int, double or const char *.
template <class T>
int set_attr_list(TNXmodel *model, const char *name, int len, const int *ind,
                  const T *values) {
  return guarded(model, [&](TNXmodel &m) {
    const AttrInfo *a = nullptr;
    if (int rc = open_list<T>(m, name, len, ind, values, check_writable, a))
      return rc;
    ElementTable &rows = m.kind(a->owner).rows;
    if constexpr (is_str<T>) {
      // Every copy is made before the first value is replaced.
      std::vector<std::unique_ptr<std::string>> staged(
          static_cast<std::size_t>(len));
      for (int k = 0; k < len; ++k) {
        // A null entry fails the call while the column is still untouched, because nothing has
        // been moved in yet.
        if (values[k] == nullptr)
          return m.fail(TNX_ERROR_MISSING_ARGUMENT,
                        format("NULL value for attribute '%s'", a->name));
        staged[k] = owned_str(values[k]);
      }
      StrColumn &col = rows.strs[a->slot];
      // Only after every entry is staged are the column entries replaced. Repeated indices leave
      // the last value in place.
      for (int k = 0; k < len; ++k)
        col[ind[k]] = std::move(staged[k]);
    } else {
      // Only char attributes carry a value check, such as Kind or Relation. Every value is checked
      // before any is stored. For example, if the second value of {'C', 'Z'} for "Kind" is
      // rejected, neither value is written.
      if constexpr (std::is_same_v<T, char>)
        if (a->check != Check::None)
          for (int k = 0; k < len; ++k)
            if (int rc = check_char_value(m, *a, values[k]))
              return rc;
      std::vector<T> &col = numeric_column<T>(rows, a->slot);
      for (int k = 0; k < len; ++k)
        col[ind[k]] = values[k];
    }
    // Called once for the whole list, after all values are stored.
    note_written(m, *a);
    return TNX_OK;
  });
}

} // namespace

extern "C" {

// Any null output pointer is simply skipped. `settable` reports only Access::Settable and does not
// reflect the test_writable switch.
TNX_API int TNXgetattrinfo(TNXmodel *model, const char *attrname,
                           int *datatype, int *ownerkind, int *settable) {
  return guarded(model, [&](TNXmodel &m) {
    const AttrInfo *a = nullptr;
    // Passing false for async_read means the call is refused while busy, even for async
    // attributes.
    if (int rc = resolve(m, attrname, false, a))
      return rc;
    if (datatype != nullptr)
      *datatype = a->type;
    if (ownerkind != nullptr)
      *ownerkind = a->owner;
    if (settable != nullptr)
      *settable = a->access == Access::Settable ? 1 : 0;
    return TNX_OK;
  });
}

// Returns 0, not an error code, for a bad handle, so the result can always be used as a loop
// bound.
TNX_API int TNXgetnumattributes(TNXmodel *model) {
  // Nothing is listed while the names cannot be asked for, so a caller
  // that skips the statuses never reads an unset name.
  if (!is_handle(model) || model->busy)
    return 0;
  return attr_count();
}

TNX_API int TNXgetattrname(TNXmodel *model, int i, char **name_out) {
  return guarded(model, [&](TNXmodel &m) {
    if (m.busy)
      return m.fail(TNX_ERROR_OPTIMIZATION_IN_PROGRESS,
                    "Unable to list attributes while optimization is in "
                    "progress");
    if (name_out == nullptr)
      return m.fail(TNX_ERROR_MISSING_ARGUMENT, "NULL attribute name output");
    // Valid numbers run from 0 to attr_count() - 1. They follow the catalogue order.
    if (i < 0 || i >= attr_count())
      return m.fail(TNX_ERROR_BAD_INDEX,
                    format("Attribute number %d out of range", i));
    *name_out = const_cast<char *>(attr_at(i).name);
    return TNX_OK;
  });
}

// Only resolves the name. This reports a busy model or an unknown name without touching any value.
TNX_API int TNXprefetchattr(TNXmodel *model, const char *attrname) {
  return guarded(model, [&](TNXmodel &m) {
    const AttrInfo *a = nullptr;
    return resolve(m, attrname, false, a);
  });
}

TNX_API int TNXgetintattr(TNXmodel *model, const char *attrname, int *value) {
  // The template parameter is deduced from the output pointer type, which picks both the catalogue
  // type to require and the read path.
  return get_model_attr(model, attrname, value);
}

TNX_API int TNXgetdblattr(TNXmodel *model, const char *attrname,
                          double *value) {
  return get_model_attr(model, attrname, value);
}

TNX_API int TNXgetstrattr(TNXmodel *model, const char *attrname,
                          char **value) {
  return get_model_attr(model, attrname, value);
}

TNX_API int TNXsetintattr(TNXmodel *model, const char *attrname, int value) {
  return set_model_attr(model, attrname, value);
}

TNX_API int TNXsetdblattr(TNXmodel *model, const char *attrname,
                          double value) {
  return set_model_attr(model, attrname, value);
}

TNX_API int TNXsetstrattr(TNXmodel *model, const char *attrname,
                          const char *value) {
  return set_model_attr(model, attrname, value);
}

TNX_API int TNXgetcharattrelement(TNXmodel *model, const char *attrname,
                                  int element, char *value) {
  // Each single-element call is a list of length 1 built from the address of its own parameter. It
  // therefore goes through exactly the same checks, in the same order, as the list calls.
  return get_attr_list(model, attrname, 1, &element, value);
}

TNX_API int TNXgetintattrelement(TNXmodel *model, const char *attrname,
                                 int element, int *value) {
  return get_attr_list(model, attrname, 1, &element, value);
}

TNX_API int TNXgetdblattrelement(TNXmodel *model, const char *attrname,
                                 int element, double *value) {
  return get_attr_list(model, attrname, 1, &element, value);
}

TNX_API int TNXgetstrattrelement(TNXmodel *model, const char *attrname,
                                 int element, char **value) {
  return get_attr_list(model, attrname, 1, &element, value);
}

TNX_API int TNXsetcharattrelement(TNXmodel *model, const char *attrname,
                                  int element, char value) {
  // `&value` points at the by-value parameter, which outlives the call into set_attr_list.
  return set_attr_list(model, attrname, 1, &element, &value);
}

TNX_API int TNXsetintattrelement(TNXmodel *model, const char *attrname,
                                 int element, int value) {
  return set_attr_list(model, attrname, 1, &element, &value);
}

TNX_API int TNXsetdblattrelement(TNXmodel *model, const char *attrname,
                                 int element, double value) {
  return set_attr_list(model, attrname, 1, &element, &value);
}

TNX_API int TNXsetstrattrelement(TNXmodel *model, const char *attrname,
                                 int element, const char *value) {
  return set_attr_list(model, attrname, 1, &element, &value);
}

TNX_API int TNXgetcharattrlist(TNXmodel *model, const char *attrname, int len,
                               int *ind, char *values) {
  return get_attr_list(model, attrname, len, ind, values);
}

TNX_API int TNXgetintattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, int *values) {
  return get_attr_list(model, attrname, len, ind, values);
}

TNX_API int TNXgetdblattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, double *values) {
  return get_attr_list(model, attrname, len, ind, values);
}

TNX_API int TNXgetstrattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, char **values) {
  return get_attr_list(model, attrname, len, ind, values);
}

TNX_API int TNXsetcharattrlist(TNXmodel *model, const char *attrname, int len,
                               int *ind, char *values) {
  // The explicit type argument makes T the same as in the single-element setters. For example,
  // const char * for strings, although `values` is char **, so list and element setters share one
  // instantiation.
  return set_attr_list<char>(model, attrname, len, ind, values);
}

TNX_API int TNXsetintattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, int *values) {
  return set_attr_list<int>(model, attrname, len, ind, values);
}

TNX_API int TNXsetdblattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, double *values) {
  return set_attr_list<double>(model, attrname, len, ind, values);
}

TNX_API int TNXsetstrattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, char **values) {
  return set_attr_list<const char *>(model, attrname, len, ind, values);
}

} // extern "C"
