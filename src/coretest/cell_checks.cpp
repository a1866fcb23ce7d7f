#include "coretest.h"

namespace coretest {

void register_cells(pybind11::module_ &) {}

}  // namespace coretest
