// The engine's attribute catalogue.
#ifndef TNX_ENGINE_CATALOGUE_H
#define TNX_ENGINE_CATALOGUE_H

#include "columns.h"

namespace tnx_engine {

enum class Access : unsigned char {
  Settable,
  Solution, // read-only result, unavailable until written in test mode
  State,    // read-only, always available, reset by a structural change
  Fixed,    // read-only structure (set when the element is added)
  Count,    // computed element count, never writable
};

enum class Check : unsigned char { None, Relation, Kind };

struct AttrDef {
  const char *name;
  int type;
  int owner;
  Access access;
  Check check = Check::None;
  bool async = false; // answers while an optimization is in progress
  double default_num = 0.0;
  char default_char = '\0';
  int counted_owner = 0; // Count attributes: the owner kind counted
};

struct AttrInfo : AttrDef {
  int id;   // position in the catalogue
  int slot; // column of its data type within its owner's table; -1 if none
};

constexpr int kNumOwners = 5;

// Owner kind code (0, 1, 2, 4, 5) to a dense index, -1 if unknown.
int owner_index(int owner) noexcept;

int attr_count() noexcept;
const AttrInfo &attr_at(int i) noexcept;
// Case-insensitive; nullptr for an unknown name.
const AttrInfo *find_attr(const char *name) noexcept;
const AttrInfo &attr_named(const char *canonical) noexcept;
const Layout &layout_of(int owner) noexcept;

} // namespace tnx_engine

#endif
