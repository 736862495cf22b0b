# shellcheck shell=bash disable=SC2034
# The harness of the shell tests (lab/ and packaging/), sourced by each: one
# record of the checks, one rule for a test that cannot run here, and the
# closing lines.
#
# Cannot run here (skip, need_tools): under CI=true that is a failure
# (exit 1); elsewhere the test skips with exit 77, which ctest reports as
# skipped.
#
# The record is a file with a line per outcome, so checks made in a subshell
# count too. A script that sets its own EXIT trap removes "$T_RESULTS" in it.
# Two ways to report into it:
#   t_pass NAME, t_fail NAME DETAIL..., t_check NAME CMD...: every check by
#     name ("ok - NAME", "not ok - NAME"); t_summary closes with
#     "N passed, N failed" (the lab's tests);
#   fail MESSAGE: only what fails ("FAIL: MESSAGE"); exit_if_failed closes
#     with "N check(s) failed" and exit 1 (the packaging tests).
# `failures` counts the failures reported in this shell; the closing
# functions count the record, subshells included.

T_NAME=${0##*/}
T_RESULTS=$(mktemp /tmp/lanefold-test-results.XXXXXX) || exit 1
failures=0
trap 'rm -f "$T_RESULTS"' EXIT

# The number of OUTCOME (pass or fail) lines in the record; 0 once it is
# gone. Never fails, so that it serves under set -e.
t__count() {
  if [[ -f $T_RESULTS ]]; then grep -c "^$1\$" "$T_RESULTS" || true; else echo 0; fi
}

t_pass() {
  echo "pass" >>"$T_RESULTS"
  printf 'ok - %s\n' "$1"
}

# t_fail NAME DETAIL...
t_fail() {
  local name=$1
  shift
  echo "fail" >>"$T_RESULTS"
  failures=$((failures + 1))
  printf 'not ok - %s\n' "$name"
  local line
  for line in "$@"; do printf '    %s\n' "$line"; done
}

# t_check NAME CMD...: passes when CMD succeeds; its stdout is dropped.
t_check() {
  local name=$1
  shift
  if "$@" >/dev/null; then t_pass "$name"; else t_fail "$name" "failed: $*"; fi
}

# fail MESSAGE: a failed check, counted, not fatal, so that one run reports
# every check that fails.
fail() {
  echo "fail" >>"$T_RESULTS"
  failures=$((failures + 1))
  echo "FAIL: $*"
}

# skip REASON: ends the test as skipped (as failed under CI=true).
skip() {
  rm -f "$T_RESULTS"
  if [[ ${CI:-} == true ]]; then
    echo "$T_NAME: cannot run under CI: $*"
    exit 1
  fi
  echo "$T_NAME: skipped: $*"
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

# Prints the closing line and returns the script's exit status; leaves the
# number of failures in T_FAILED. A script in which no check ran fails.
t_summary() {
  local passed failed
  passed=$(t__count pass)
  failed=$(t__count fail)
  rm -f "$T_RESULTS"
  T_FAILED=$failed
  if ((passed + failed == 0)); then
    echo "$T_NAME: no check ran"
    echo "0 passed, 1 failed"
    return 1
  fi
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

# Ends the test with status 1 and the count when a check has failed.
exit_if_failed() {
  failures=$(t__count fail)
  if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
  fi
}
