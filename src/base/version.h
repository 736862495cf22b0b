// The daemon's version: the project version of the build (CMakeLists.txt),
// the one place it is set. The package, the start line, --version and the
// metrics all show this text.
#ifndef LANEFOLD_BASE_VERSION_H_
#define LANEFOLD_BASE_VERSION_H_

namespace lanefold {

// "x.y.z".
const char* LanefoldVersion();

}  // namespace lanefold

#endif  // LANEFOLD_BASE_VERSION_H_
