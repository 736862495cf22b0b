#!/usr/bin/env bash
# Builds and runs the benchmarks and the soak, then prints one table of the
# figures, their goals and whether each is met, ready to paste into
# doc/performance.md. Timings depend on the machine and on its load; run it
# on a quiet machine.
#
#   bench/run.sh                 # build in build-bench, 10,000-command soak
#   COMMANDS=20000 bench/run.sh  # a longer soak
#   BUILD_DIR=/tmp/b bench/run.sh
#
# Needs cmake, g++, pkg-config, libxxhash-dev, libmnl-dev, libgtest-dev,
# nlohmann-json3-dev and libbenchmark-dev. Takes about five minutes, mostly
# the soak (every cycle waits one second).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
commands=${COMMANDS:-10000}
work=$(mktemp -d /tmp/lanefold-run.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" \
  --target lanefold lanefold_bench lanefold_soak lanefold_bare >/dev/null

echo "== benchmarks" >&2
"$build/bench/lanefold_bench" --benchmark_color=false \
  --lanefold_table="$work/bench.tsv" >&2
echo "== soak: $commands commands" >&2
"$build/bench/lanefold_soak" --commands="$commands" \
  --table="$work/soak.tsv" >&2

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
echo
echo "$(date +%F), ${cpu:-unknown CPU} × $(nproc), Linux $(uname -r)," \
  "${type:-default} build"
echo
echo "| Figure | Measured | Goal | Result |"
echo "|---|---|---|---|"
cat "$work/bench.tsv" "$work/soak.tsv" |
  awk -F'\t' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }'
