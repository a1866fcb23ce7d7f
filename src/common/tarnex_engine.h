/*
 * C interface of the optimizer engine library libtarnex120.
 *
 * The library owns environments and models. Every function that takes a
 * model returns an int status, 0 for success (TNXgetnumattributes returns a
 * count instead). After a failure no output has been written and the model's
 * last error text (TNXgeterrormsg) says what went wrong.
 *
 * Models are changed lazily: elements added with TNXadd* are pending until
 * TNXupdatemodel, and elements removed with TNXdel* stay where they are until
 * then. Element indices in attribute calls always refer to the model as of
 * the last update: 0 .. count-1 of that kind.
 *
 * This build of the engine stores models and attributes; it does not solve.
 * Solution attributes (X, Pi, ObjVal, ...) can be written for testing while
 * TNXtestsetwritable is switched on.
 */
#ifndef TARNEX_ENGINE_H
#define TARNEX_ENGINE_H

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
#define TNX_ERROR_OUT_OF_MEMORY 3001
#define TNX_ERROR_NULL_ARGUMENT 3002
#define TNX_ERROR_INVALID_ARGUMENT 3003
#define TNX_ERROR_UNKNOWN_ATTRIBUTE 3004
#define TNX_ERROR_DATA_NOT_AVAILABLE 3005
#define TNX_ERROR_INDEX_OUT_OF_RANGE 3006
#define TNX_ERROR_ATTRIBUTE_NOT_SETTABLE 3007
#define TNX_ERROR_TYPE_MISMATCH 3008
#define TNX_ERROR_NOT_IN_MODEL 3009
#define TNX_ERROR_OPTIMIZATION_IN_PROGRESS 3010

/* Attribute data types and owner kinds. */
#define TNX_CHAR_ATTR 0
#define TNX_INT_ATTR 1
#define TNX_DBL_ATTR 2
#define TNX_STR_ATTR 3

#define TNX_OWNER_MODEL 0
#define TNX_OWNER_VAR 1
#define TNX_OWNER_CONSTR 2
#define TNX_OWNER_QCONSTR 4
#define TNX_OWNER_GENCONSTR 5

/* Values. */
#define TNX_INFINITY 1e100
#define TNX_UNDEFINED 1e101

/* Constraint senses. */
#define TNX_LESS_EQUAL '<'
#define TNX_GREATER_EQUAL '>'
#define TNX_EQUAL '='

/* General constraint types. */
#define TNX_GENCONSTR_NL 1

/* ---- environments and models ------------------------------------------ */

TNX_API int TNXloadenv(TNXenv **envP);
TNX_API void TNXfreeenv(TNXenv *env);
/* Last error text of the environment; never NULL, owned by the engine. */
TNX_API const char *TNXgetenverrormsg(TNXenv *env);

TNX_API int TNXnewmodel(TNXenv *env, TNXmodel **modelP, const char *name);
TNX_API int TNXfreemodel(TNXmodel *model);
TNX_API TNXenv *TNXgetenv(TNXmodel *model);
/* Last error text of the model; never NULL, owned by the engine. */
TNX_API const char *TNXgeterrormsg(TNXmodel *model);

/* Pending changes take effect: removed elements go, added ones get indices
   after the kept ones, in the order they were added. */
TNX_API int TNXupdatemodel(TNXmodel *model);

/* Any of the arrays may be NULL: defaults lb 0, ub TNX_INFINITY, obj 0,
   vtype 'C', name "". */
TNX_API int TNXaddvars(TNXmodel *model, int numvars, const double *lb,
                       const double *ub, const double *obj, const char *vtype,
                       const char *const *names);
/* Linear constraints in compressed rows: row r has the terms
   beg[r] .. beg[r+1]-1 (the last row ends at numnz) of ind/val. Variable
   indices refer to the updated model. names may be NULL. */
TNX_API int TNXaddconstrs(TNXmodel *model, int numconstrs, int numnz,
                          const int *beg, const int *ind, const double *val,
                          const char *sense, const double *rhs,
                          const char *const *names);
/* One quadratic constraint: linear terms lind/lval, quadratic terms
   qval[k] * x[qrow[k]] * x[qcol[k]]. */
TNX_API int TNXaddqconstr(TNXmodel *model, int numlnz, const int *lind,
                          const double *lval, int numqnz, const int *qrow,
                          const int *qcol, const double *qval, char sense,
                          double rhs, const char *name);
/* One general constraint of the given type with a result variable
   (the expression itself is kept by the caller). */
TNX_API int TNXaddgenconstr(TNXmodel *model, int type, int resvar,
                            const char *name);

TNX_API int TNXdelvars(TNXmodel *model, int len, const int *ind);
TNX_API int TNXdelconstrs(TNXmodel *model, int len, const int *ind);
TNX_API int TNXdelqconstrs(TNXmodel *model, int len, const int *ind);
TNX_API int TNXdelgenconstrs(TNXmodel *model, int len, const int *ind);

/* ---- test support -------------------------------------------------------- */

/* Simulates an optimization in progress (flag 1) or its end (flag 0). */
TNX_API int TNXsetbusy(TNXmodel *model, int flag);
/* While on, read-only attributes (solution values, counts excepted) accept
   writes through the ordinary set functions; written values are then
   available for reading until the next structural change. */
TNX_API int TNXtestsetwritable(TNXmodel *model, int flag);

/* ---- attributes ------------------------------------------------------------ */

TNX_API int TNXgetattrinfo(TNXmodel *model, const char *attrname,
                           int *datatypeP, int *ownerkindP, int *settableP);
TNX_API int TNXgetnumattributes(TNXmodel *model);
TNX_API int TNXgetattrname(TNXmodel *model, int i, char **attrnameP);
TNX_API int TNXprefetchattr(TNXmodel *model, const char *attrname);

TNX_API int TNXgetintattr(TNXmodel *model, const char *attrname, int *valueP);
TNX_API int TNXgetdblattr(TNXmodel *model, const char *attrname,
                          double *valueP);
TNX_API int TNXgetstrattr(TNXmodel *model, const char *attrname,
                          char **valueP);
TNX_API int TNXsetintattr(TNXmodel *model, const char *attrname, int value);
TNX_API int TNXsetdblattr(TNXmodel *model, const char *attrname, double value);
TNX_API int TNXsetstrattr(TNXmodel *model, const char *attrname,
                          const char *value);

TNX_API int TNXgetcharattrelement(TNXmodel *model, const char *attrname,
                                  int element, char *valueP);
TNX_API int TNXgetintattrelement(TNXmodel *model, const char *attrname,
                                 int element, int *valueP);
TNX_API int TNXgetdblattrelement(TNXmodel *model, const char *attrname,
                                 int element, double *valueP);
TNX_API int TNXgetstrattrelement(TNXmodel *model, const char *attrname,
                                 int element, char **valueP);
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
