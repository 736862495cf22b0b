# shellcheck shell=bash disable=SC2034
# Small harness shared by the lab's test scripts: pass/fail records that
# survive subshells (kept in a file), the prerequisite gate, and the closing
# "N passed, N failed" line. Sourced after lab/lib.sh.
#
# Gate: under CI=true a missing prerequisite is a failure (exit 1); elsewhere
# the script skips with exit 77, which ctest reports as skipped.

T_RESULTS=""
T_NAME=${0##*/}

t_pass() {
  echo "pass" >>"$T_RESULTS"
  printf 'ok - %s\n' "$1"
}

# t_fail NAME DETAIL...
t_fail() {
  local name=$1
  shift
  echo "fail" >>"$T_RESULTS"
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

# cmp_ok NAME EXPRESSION DETAIL: passes when the awk EXPRESSION is true.
cmp_ok() {
  if awk "BEGIN { exit !($2) }"; then t_pass "$1"; else t_fail "$1" "$3"; fi
}

# t_daemon_args "$@": reads the arguments of a test that runs the daemon in
# the lab, --relay PATH/lanefold_relay --daemon PATH/lanefold, into RELAY
# and DAEMON; exits with status 2 on a usage error and fails the script
# when a binary is missing.
t_daemon_args() {
  RELAY="" DAEMON=""
  while (($#)); do
    case $1 in
      --relay) RELAY=$2; shift 2 ;;
      --daemon) DAEMON=$2; shift 2 ;;
      *) echo "usage: $0 --relay PATH --daemon PATH" >&2; exit 2 ;;
    esac
  done
  local bin
  for bin in "$RELAY" "$DAEMON"; do
    [[ -x $bin ]] || { echo "binary not found: $bin"; echo "0 passed, 1 failed"; exit 1; }
  done
}

# Call once, before the first check: skips or fails the script when the lab
# cannot run here.
t_gate() {
  if lab_check_prereqs; then
    T_RESULTS=$(mktemp /tmp/lanefold-lab-results.XXXXXX)
    return 0
  fi
  if [[ ${CI:-} == true ]]; then
    echo "$T_NAME: cannot run under CI: $LAB_PREREQ_ERROR"
    echo "0 passed, 1 failed"
    exit 1
  fi
  echo "$T_NAME: skipped: $LAB_PREREQ_ERROR"
  exit 77
}

# Prints the closing line and returns the script's exit status; leaves the
# number of failures in T_FAILED.
t_summary() {
  local passed failed
  passed=$(grep -c '^pass$' "$T_RESULTS")
  failed=$(grep -c '^fail$' "$T_RESULTS")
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
