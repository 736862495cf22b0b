// The least any command runner has to do for one command line: two pipes,
// /usr/bin/bash -c <line> spawned with stdin from /dev/null and both streams
// on the pipes, both pipes read to end of file (the bytes are dropped), the
// child reaped. The benchmark and the soak measure the daemon against it.
#ifndef LANEFOLD_BENCH_SPAWN_FLOOR_H_
#define LANEFOLD_BENCH_SPAWN_FLOOR_H_

namespace lanefold::bench {

// Runs `line` with the environment `envp`. Returns the number of bytes read
// from both streams, or -1 when a step failed.
long SpawnFloor(const char* line, char* const* envp);

}  // namespace lanefold::bench

#endif  // LANEFOLD_BENCH_SPAWN_FLOOR_H_
