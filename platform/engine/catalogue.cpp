/*
 * Holds the attribute catalogue. A single table built when the library loads gives each attribute
 * an id equal to its position and, for every stored attribute, a slot in its owner kind's column
 * layout of that type. The per-kind layouts collect the default value of each double, int and char
 * column and count the string columns, so new rows can be filled with defaults. Names are looked
 * up by a linear, case-insensitive scan. attr_named is for names the engine itself uses and aborts
 * when one is missing.
 */
#include "catalogue.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/tarnex_engine.h"

namespace tnx_engine {

namespace {

// One- and two-letter aliases keep each table row on a single line.
constexpr int C = TNX_TYPE_CHAR, I = TNX_TYPE_INT, D = TNX_TYPE_DOUBLE,
              S = TNX_TYPE_STRING;
constexpr int M = TNX_OWNER_MODEL, V = TNX_OWNER_VAR, R = TNX_OWNER_CONSTR,
              Q = TNX_OWNER_QCONSTR, G = TNX_OWNER_GENCONSTR;
using A = Access;

// clang-format off
const AttrDef kDefs[] = {
    {.name = "VarCount", .type = I, .owner = M, .access = A::Count, .counted_owner = V},
    {.name = "NumConstrs", .type = I, .owner = M, .access = A::Count, .counted_owner = R},
    {.name = "NumQConstrs", .type = I, .owner = M, .access = A::Count, .counted_owner = Q},
    {.name = "GenCount", .type = I, .owner = M, .access = A::Count, .counted_owner = G},
    {.name = "Status", .type = I, .owner = M, .access = A::State, .async = true, .default_num = 1},
    {.name = "BarIterCount", .type = I, .owner = M, .access = A::Solution, .async = true},
    {.name = "ObjVal", .type = D, .owner = M, .access = A::Solution, .async = true},
    {.name = "ObjBound", .type = D, .owner = M, .access = A::Solution, .async = true},
    {.name = "ObjBoundC", .type = D, .owner = M, .access = A::Solution, .async = true},
    {.name = "IterCount", .type = D, .owner = M, .access = A::Solution, .async = true},
    {.name = "NodeCount", .type = D, .owner = M, .access = A::Solution, .async = true},
    {.name = "OpenNodeCount", .type = D, .owner = M, .access = A::Solution, .async = true},
    {.name = "Direction", .type = I, .owner = M, .access = A::Settable, .default_num = 1},
    {.name = "Offset", .type = D, .owner = M, .access = A::Settable},
    {.name = "Title", .type = S, .owner = M, .access = A::Settable},
    {.name = "Family", .type = C, .owner = M, .access = A::Settable, .default_char = 'L'},

    {.name = "LB", .type = D, .owner = V, .access = A::Settable},
    {.name = "UB", .type = D, .owner = V, .access = A::Settable, .default_num = TNX_INFINITY},
    {.name = "Cost", .type = D, .owner = V, .access = A::Settable},
    {.name = "Kind",
     .type = C, .owner = V, .access = A::Settable, .check = Check::Kind, .default_char = 'C'},
    {.name = "Tag", .type = S, .owner = V, .access = A::Settable},
    {.name = "Rank", .type = I, .owner = V, .access = A::Settable},
    {.name = "Guess", .type = D, .owner = V, .access = A::Settable, .default_num = TNX_UNDEFINED},
    {.name = "X", .type = D, .owner = V, .access = A::Solution},
    {.name = "Reduced", .type = D, .owner = V, .access = A::Solution},
    {.name = "Tier", .type = I, .owner = V, .access = A::Solution},

    {.name = "Relation",
     .type = C, .owner = R, .access = A::Settable, .check = Check::Relation, .default_char = '<'},
    {.name = "RHS", .type = D, .owner = R, .access = A::Settable},
    {.name = "Caption", .type = S, .owner = R, .access = A::Settable},
    {.name = "Weight", .type = I, .owner = R, .access = A::Settable},
    {.name = "Pi", .type = D, .owner = R, .access = A::Solution},
    {.name = "Surplus", .type = D, .owner = R, .access = A::Solution},
    {.name = "Phase", .type = I, .owner = R, .access = A::Solution},

    {.name = "QRelation",
     .type = C, .owner = Q, .access = A::Settable, .check = Check::Relation, .default_char = '<'},
    {.name = "QCRHS", .type = D, .owner = Q, .access = A::Settable},
    {.name = "QCaption", .type = S, .owner = Q, .access = A::Settable},
    {.name = "QWeight", .type = I, .owner = Q, .access = A::Settable},
    {.name = "QDual", .type = D, .owner = Q, .access = A::Solution},
    {.name = "QSurplus", .type = D, .owner = Q, .access = A::Solution},

    {.name = "GCaption", .type = S, .owner = G, .access = A::Settable},
    {.name = "GMode", .type = C, .owner = G, .access = A::Settable, .default_char = 'N'},
    {.name = "GKind",
     .type = I, .owner = G, .access = A::Fixed, .default_num = TNX_GENERAL_NONLINEAR},
    {.name = "GTolerance", .type = D, .owner = G, .access = A::Settable, .default_num = 1e-3},
    {.name = "IISGenConstr", .type = I, .owner = G, .access = A::Solution},
    {.name = "IISGenConstrForce", .type = I, .owner = G, .access = A::Settable, .default_num = -1},
};
// clang-format on

struct Catalogue {
  // Kept in table order, so attrs[i].id is i and attribute numbers follow kDefs.
  std::vector<AttrInfo> attrs;
  // Indexed by owner_index: 0 for the model, then variables, linear, quadratic and general
  // constraints.
  Layout layouts[kNumOwners];

  Catalogue() {
    int id = 0;
    for (const AttrDef &d : kDefs) {
      Layout &lay = layouts[owner_index(d.owner)];
      int slot = -1;
      // Count attributes get slot -1 and no column. Their value is derived from counted_owner.
      if (d.access != Access::Count) {
        switch (d.type) {
        case TNX_TYPE_DOUBLE:
          // A slot is the position within its own kind and type. For variables, LB, UB, Cost,
          // Guess, X and Reduced get double slots 0 to 5, while Rank and Tier get int slots 0 and
          // 1.
          slot = static_cast<int>(lay.dbl_defaults.size());
          lay.dbl_defaults.push_back(d.default_num);
          break;
        case TNX_TYPE_INT:
          slot = static_cast<int>(lay.int_defaults.size());
          // Int defaults are stored in the double default_num field and truncated here, for
          // example -1 for "IISGenConstrForce".
          lay.int_defaults.push_back(static_cast<int>(d.default_num));
          break;
        case TNX_TYPE_CHAR:
          slot = static_cast<int>(lay.char_defaults.size());
          lay.char_defaults.push_back(d.default_char);
          break;
        default:
          // String columns have no defaults, only a count that also serves as the next slot.
          slot = static_cast<int>(lay.num_str++);
        }
      }
      attrs.push_back(AttrInfo{d, id++, slot});
    }
  }
};

// Built when the library loads, so no call ever pays for or fails in it.
const Catalogue kCatalogue;

const Catalogue &catalogue() noexcept { return kCatalogue; }

bool equal_ignoring_case(const char *a, const char *b) noexcept {
  auto lower = [](unsigned char c) {
    // Folds only ASCII letters. Other bytes must match exactly.
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  };
  for (; *a && *b; ++a, ++b)
    if (lower(static_cast<unsigned char>(*a)) !=
        lower(static_cast<unsigned char>(*b)))
      return false;
  // The strings match only if both end together, so "lb" matches "LB" but "LBX" does not.
  return *a == *b;
}

} // namespace

// Turns an owner code into a row of the layout table, or -1 for an unknown code. Callers such as
// erase_elements reject that -1 before indexing.
int owner_index(int owner) noexcept {
  switch (owner) {
  case TNX_OWNER_MODEL:
    return 0;
  case TNX_OWNER_VAR:
    return 1;
  case TNX_OWNER_CONSTR:
    return 2;
  case TNX_OWNER_QCONSTR:
    return 3;
  case TNX_OWNER_GENCONSTR:
    return 4;
  default:
    return -1;
  }
}

int attr_count() noexcept {
  return static_cast<int>(catalogue().attrs.size());
}

// No range check is made here. Callers keep i within [0, attr_count()).
const AttrInfo &attr_at(int i) noexcept { return catalogue().attrs[i]; }

const AttrInfo *find_attr(const char *name) noexcept {
  // Returns the first entry whose name matches, ignoring case. `name` must not be null, which
  // resolve ensures before calling.
  for (const AttrInfo &a : catalogue().attrs)
    if (equal_ignoring_case(a.name, name))
      return &a;
  return nullptr;
}

const AttrInfo &attr_named(const char *canonical) noexcept {
  const AttrInfo *a = find_attr(canonical);
  // Only engine-supplied names reach here, so a miss ends the process instead of returning an
  // error.
  if (a == nullptr)
    std::abort(); // a misspelt name inside the engine itself
  return *a;
}

const Layout &layout_of(int owner) noexcept {
  // The owner must be one of the five known kinds, because owner_index gives -1 for anything else.
  return catalogue().layouts[owner_index(owner)];
}

} // namespace tnx_engine
