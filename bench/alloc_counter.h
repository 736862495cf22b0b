// Counts heap allocations made through operator new in the benchmark
// binary, so a benchmark can report allocations per call beside its time.
// The replacement operators live in alloc_counter.cc and take effect for the
// whole binary once it is linked in. malloc calls made directly by C code
// (glibc, libxxhash) are not counted.
//
// Thread rules: the counter is a relaxed atomic; read it on the thread whose
// work is measured while no other thread allocates.
#ifndef LANEFOLD_BENCH_ALLOC_COUNTER_H_
#define LANEFOLD_BENCH_ALLOC_COUNTER_H_

#include <cstdint>

namespace lanefold::bench {

// Number of operator new calls (all forms) since the program started.
uint64_t AllocationCount();

}  // namespace lanefold::bench

#endif  // LANEFOLD_BENCH_ALLOC_COUNTER_H_
