/*
 * C interface of the optimizer engine library libtarnex120.
 *
 * The library owns environments and models. Every function that takes a
 * model returns an int status, 0 for success (TNXgetnumattributes returns a
 * count instead). After a failure no output has been written and the model's
 * last error text (tnx_model_last_error) says what went wrong.
 *
 * Models are changed lazily: elements added with tnx_model_add_* are pending
 * until tnx_model_commit, and elements erased with tnx_model_erase stay where
 * they are until then. Element indices in attribute calls always refer to the
 * model as of the last commit: 0 .. count-1 of that kind.
 *
 * This build of the engine stores models and attributes; it does not solve.
 * Solution attributes (X, Pi, ObjVal, ...) can be written for testing while
 * tnx_model_test_writable is switched on.
 */
#ifndef TARNEX_ENGINE_H
#define TARNEX_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TNX_BUILDING_ENGINE)
#define TNX_API __attribute__((visibility("default")))
#else
#define TNX_API
#endif

typedef struct TNXenv TNXenv;
typedef struct TNXmodel TNXmodel;

/* Status codes. */
#define TNX_OK 0
#define TNX_ERROR_NO_MEMORY 3001
#define TNX_ERROR_MISSING_ARGUMENT 3002
#define TNX_ERROR_INVALID_ARGUMENT 3003
#define TNX_ERROR_NO_SUCH_ATTRIBUTE 3004
#define TNX_ERROR_NO_VALUE 3005
#define TNX_ERROR_BAD_INDEX 3006
#define TNX_ERROR_READ_ONLY 3007
#define TNX_ERROR_WRONG_TYPE 3008
#define TNX_ERROR_NOT_IN_MODEL 3009
#define TNX_ERROR_OPTIMIZATION_IN_PROGRESS 3010

/* Attribute data types and owner kinds. */
#define TNX_TYPE_CHAR 0
#define TNX_TYPE_INT 1
#define TNX_TYPE_DOUBLE 2
#define TNX_TYPE_STRING 3

#define TNX_OWNER_MODEL 0
#define TNX_OWNER_VAR 1
#define TNX_OWNER_CONSTR 2
#define TNX_OWNER_QCONSTR 4
#define TNX_OWNER_GENCONSTR 5

/* Values. */
#define TNX_INFINITY 1e30
#define TNX_UNDEFINED 1e31

/* Constraint relations. */
#define TNX_LESS_EQUAL '<'
#define TNX_GREATER_EQUAL '>'
#define TNX_EQUAL '='

/* Kinds of general constraints (their GKind). */
#define TNX_GENERAL_NONLINEAR 1

/* ---- environments ---------------------------------------------------------- */

TNX_API int tnx_env_create(TNXenv **env_out);
/* Gives up the caller's hold: the environment lives on until the last model
   made in it is destroyed. */
TNX_API void tnx_env_release(TNXenv *env);
/* Last error text of the environment; never NULL, owned by the engine. */
TNX_API const char *tnx_env_last_error(const TNXenv *env);

/* ---- models ------------------------------------------------------------------ */

TNX_API int tnx_model_create(TNXenv *env, const char *title,
                             TNXmodel **model_out);
TNX_API int tnx_model_destroy(TNXmodel *model);
TNX_API TNXenv *tnx_model_env(const TNXmodel *model);
/* Last error text of the model; never NULL, owned by the engine. */
TNX_API const char *tnx_model_last_error(const TNXmodel *model);

/* Pending changes take effect: erased elements go, added ones get indices
   after the kept ones, in the order they were added. */
TNX_API int tnx_model_commit(TNXmodel *model);

/* New variables. Any array may be NULL: defaults lower 0, upper
   TNX_INFINITY, cost 0, kind 'C', tag "". */
typedef struct tnx_columns {
  int64_t count;
  const double *lower;
  const double *upper;
  const double *cost;
  const char *kinds;
  const char *const *tags;
} tnx_columns;
TNX_API int tnx_model_add_columns(TNXmodel *model, const tnx_columns *columns);

/* Linear rows in compressed form: row r holds the terms
   values[k] * x[indices[k]] for k in indptr[r] .. indptr[r+1]-1, with
   indptr[0] == 0 and count + 1 offsets in all. Variable indices refer to the
   committed model. */
typedef struct tnx_row_block {
  int64_t count;
  const int64_t *indptr;
  const int *indices;
  const double *values;
} tnx_row_block;
/* One relation ('<', '>', '=') and one right-hand side per row; captions
   may be NULL. */
TNX_API int tnx_model_add_rows(TNXmodel *model, const tnx_row_block *rows,
                               const char *relations, const double *rhs,
                               const char *const *captions);

/* Terms values[k] * x[indices[k]]. */
typedef struct tnx_linear_terms {
  int64_t count;
  const int *indices;
  const double *values;
} tnx_linear_terms;
/* Terms values[k] * x[first[k]] * x[second[k]]. */
typedef struct tnx_quadratic_terms {
  int64_t count;
  const int *first;
  const int *second;
  const double *values;
} tnx_quadratic_terms;
/* One quadratic row: linear + quadratic terms, relation, right-hand side.
   Either set of terms may be NULL (none). */
TNX_API int tnx_model_add_quadratic_row(TNXmodel *model,
                                        const tnx_linear_terms *linear,
                                        const tnx_quadratic_terms *quadratic,
                                        char relation, double rhs,
                                        const char *caption);

/* `count` general constraints of one kind, each with its result variable
   (the expressions themselves are kept by the caller); captions may be
   NULL. */
TNX_API int tnx_model_add_general(TNXmodel *model, int kind, int64_t count,
                                  const int *result_columns,
                                  const char *const *captions);

/* Marks elements of one owner kind (TNX_OWNER_VAR ...) for removal at the
   next commit; an index may be given more than once. */
TNX_API int tnx_model_erase(TNXmodel *model, int owner, int64_t count,
                            const int *indices);

/* ---- test support -------------------------------------------------------- */

/* Simulates an optimization in progress (flag 1) or its end (flag 0). */
TNX_API int tnx_model_test_busy(TNXmodel *model, int flag);
/* While on, read-only attributes (solution values, counts excepted) accept
   writes through the ordinary set functions; written values are then
   available for reading until the next structural change. */
TNX_API int tnx_model_test_writable(TNXmodel *model, int flag);

/* ---- attributes ------------------------------------------------------------ */

TNX_API int TNXgetattrinfo(TNXmodel *model, const char *attrname,
                           int *datatype, int *ownerkind, int *settable);
TNX_API int TNXgetnumattributes(TNXmodel *model);
TNX_API int TNXgetattrname(TNXmodel *model, int i, char **name_out);
TNX_API int TNXprefetchattr(TNXmodel *model, const char *attrname);

TNX_API int TNXgetintattr(TNXmodel *model, const char *attrname, int *value);
TNX_API int TNXgetdblattr(TNXmodel *model, const char *attrname,
                          double *value);
TNX_API int TNXgetstrattr(TNXmodel *model, const char *attrname,
                          char **value);
TNX_API int TNXsetintattr(TNXmodel *model, const char *attrname, int value);
TNX_API int TNXsetdblattr(TNXmodel *model, const char *attrname, double value);
TNX_API int TNXsetstrattr(TNXmodel *model, const char *attrname,
                          const char *value);

TNX_API int TNXgetcharattrelement(TNXmodel *model, const char *attrname,
                                  int element, char *value);
TNX_API int TNXgetintattrelement(TNXmodel *model, const char *attrname,
                                 int element, int *value);
TNX_API int TNXgetdblattrelement(TNXmodel *model, const char *attrname,
                                 int element, double *value);
TNX_API int TNXgetstrattrelement(TNXmodel *model, const char *attrname,
                                 int element, char **value);
TNX_API int TNXsetcharattrelement(TNXmodel *model, const char *attrname,
                                  int element, char value);
TNX_API int TNXsetintattrelement(TNXmodel *model, const char *attrname,
                                 int element, int value);
TNX_API int TNXsetdblattrelement(TNXmodel *model, const char *attrname,
                                 int element, double value);
TNX_API int TNXsetstrattrelement(TNXmodel *model, const char *attrname,
                                 int element, const char *value);

TNX_API int TNXgetcharattrlist(TNXmodel *model, const char *attrname, int len,
                               int *ind, char *values);
TNX_API int TNXgetintattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, int *values);
TNX_API int TNXgetdblattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, double *values);
TNX_API int TNXgetstrattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, char **values);
TNX_API int TNXsetcharattrlist(TNXmodel *model, const char *attrname, int len,
                               int *ind, char *values);
TNX_API int TNXsetintattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, int *values);
TNX_API int TNXsetdblattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, double *values);
TNX_API int TNXsetstrattrlist(TNXmodel *model, const char *attrname, int len,
                              int *ind, char **values);

#ifdef __cplusplus
}
#endif

#endif /* TARNEX_ENGINE_H */
