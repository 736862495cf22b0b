#include "base/version.h"

// Defined for this file alone by the build, from project(... VERSION).
#ifndef LANEFOLD_VERSION
#error "LANEFOLD_VERSION is not defined: build through CMakeLists.txt"
#endif

namespace lanefold {

const char* LanefoldVersion() { return LANEFOLD_VERSION; }

}  // namespace lanefold
