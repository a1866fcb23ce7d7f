#include "coretest.h"

namespace coretest {

void register_sparse(pybind11::module_ &) {}

}  // namespace coretest
