# shellcheck shell=bash
# Shared by the packaging tests (sourced). A failed check is counted, not
# fatal, so that one run reports every check that fails; a test that cannot
# run here skips with exit 77, which ctest reports as skipped, except under
# CI=true, where it fails.

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# skip REASON: ends the test as skipped (as failed under CI=true).
skip() {
  echo "cannot run here: $*"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
}

# need_tools TOOL:PACKAGE...: skips unless every TOOL, a command or a path,
# is there; PACKAGE is the Debian package that has it (scripts/deps.sh
# installs them).
need_tools() {
  local need
  for need in "$@"; do
    command -v "${need%%:*}" >/dev/null ||
      skip "${need%%:*} is missing (Debian package ${need#*:})"
  done
}

# Ends the test with status 1 and the count when a check has failed.
exit_if_failed() {
  if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
  fi
}
