// The tests' shared helpers, both halves: the in-process fakes, which report
// through GoogleTest (fakes.h), and the helpers that do not, which the soak
// shares (process_helpers.h). A test includes this; the soak includes
// process_helpers.h alone.
#ifndef LANEFOLD_TESTS_TEST_UTIL_H_
#define LANEFOLD_TESTS_TEST_UTIL_H_

#include "fakes.h"
#include "process_helpers.h"

#endif  // LANEFOLD_TESTS_TEST_UTIL_H_
