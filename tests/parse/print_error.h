// print_error.h — gtest prints a RequestError by its name ("BareLf"), so a
// failed row says which reason it got instead of a number.
#pragma once

#include <ostream>

#include "httpapi/codec/errors.h"

namespace httpapi {

inline void PrintTo(RequestError error, std::ostream* os) { *os << ErrorName(error); }

}  // namespace httpapi
