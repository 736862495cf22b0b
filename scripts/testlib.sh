# shellcheck shell=bash disable=SC2034
# The harness of the shell tests (lab/ and packaging/), sourced by each: one
# record of the checks, one rule for a test that cannot run here, and the
# closing line.
#
# Cannot run here (skip, need_tools): under CI=true that is a failure
# (exit 1); elsewhere the test skips with exit 77, which ctest reports as
# skipped.
#
# Every check has a name and reports once: "ok - NAME" or "not ok - NAME"
# with its detail lines below, indented. The checks:
#   t_pass NAME, t_fail NAME DETAIL...: the outcome decided by the caller;
#   t_check NAME CMD...: passes when CMD succeeds (its stdout is dropped);
#   t_is NAME GOT WANT: passes when the two strings are equal;
#   cmp_ok NAME EXPRESSION DETAIL: passes when the awk EXPRESSION is true;
#   bail NAME DETAIL...: a failure that ends the script, with the closing
#     line.
# t_summary closes with "N passed, N failed" and returns the script's exit
# status: 0 when at least one check ran and none failed.
#
# The record is a file with a line per outcome, so checks made in a subshell
# count too. A script that sets its own EXIT trap removes "$T_RESULTS" in it.
# `failures` counts the failures reported in this shell; t_summary counts
# the record, subshells included, and leaves that count in T_FAILED.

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

# t_fail NAME DETAIL...: a failed check, counted, not fatal, so that one run
# reports every check that fails. Each DETAIL may span several lines.
t_fail() {
  local name=$1
  shift
  echo "fail" >>"$T_RESULTS"
  failures=$((failures + 1))
  printf 'not ok - %s\n' "$name"
  local detail line
  for detail in "$@"; do
    while IFS= read -r line; do printf '    %s\n' "$line"; done <<<"$detail"
  done
}

# t_check NAME CMD...
t_check() {
  local name=$1
  shift
  if "$@" >/dev/null; then t_pass "$name"; else t_fail "$name" "failed: $*"; fi
}

# t_is NAME GOT WANT
t_is() {
  if [[ $2 == "$3" ]]; then
    t_pass "$1"
  else
    t_fail "$1" "got:  $2" "want: $3"
  fi
}

# cmp_ok NAME EXPRESSION DETAIL
cmp_ok() {
  if awk "BEGIN { exit !($2) }"; then t_pass "$1"; else t_fail "$1" "$3"; fi
}

# bail NAME DETAIL...
bail() {
  t_fail "$@"
  t_summary
  exit 1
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
    T_FAILED=1
    return 1
  fi
  echo "$passed passed, $failed failed"
  ((failed == 0))
}
