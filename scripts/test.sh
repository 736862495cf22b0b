#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# process-level tests in a normal build and under ASan+UBSan, and the
# end-to-end lab tests against real WireGuard tunnels (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "scripts/test.sh: needs root (it installs packages and creates network" \
       "namespaces): run it as root, or as sudo $0" >&2
  exit 1
fi
. scripts/deps.sh
ensure_packages "${LANEFOLD_BUILD_PACKAGES[@]}" \
                "${LANEFOLD_TEST_BUILD_PACKAGES[@]}" \
                "${LANEFOLD_TEST_PACKAGES[@]}" "${LANEFOLD_HOST_PACKAGES[@]}" \
                "${LANEFOLD_LAB_PACKAGES[@]}" \
                "${LANEFOLD_PACKAGING_PACKAGES[@]}"

jobs=$(nproc)
# BUILD_TESTING is set, not left to the cache: a build tree configured
# without the tests would otherwise pass with no test run.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DLANEFOLD_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLANEFOLD_SANITIZE=ON \
  -DBUILD_TESTING=ON -DLANEFOLD_WERROR=ON
cmake --build build-asan -j "$jobs" --target lanefold_tests lanefold
ctest --test-dir build-asan --output-on-failure -L 'unit|process'
