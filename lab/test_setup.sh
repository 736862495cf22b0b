# shellcheck shell=bash
# A lab test's set-up and tear-down: the prerequisite gate, the arguments of
# a test that runs the daemon, and its EXIT trap (log tails, teardown). The
# checks and the closing line are the harness all shell tests share
# (scripts/testlib.sh: t_pass, t_fail, t_check, t_is, cmp_ok, bail,
# t_summary, skip and the rest), sourced from here. Sourced after lab/lib.sh.

# shellcheck source=scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/testlib.sh"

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
    [[ -x $bin ]] || bail "the binary is there" "not found: $bin"
  done
}

# t_daemon_test "$@": the start of a test that runs the daemon in the lab:
# its arguments read (t_daemon_args), the gate passed (t_gate), and the
# lab's own progress lines kept quiet.
t_daemon_test() {
  t_daemon_args "$@"
  t_gate
  export LAB_QUIET=1
}

# t_finish LINES LOG...: what a daemon test's EXIT trap does: after a
# failure the last LINES lines of each LOG that exists, then the lab torn
# down and the record removed.
t_finish() {
  local lines=$1 log
  shift
  if [[ ${T_FAILED:-1} != 0 ]]; then
    for log in "$@"; do
      [[ -n $log && -f $log ]] || continue
      echo "---- $log (last $lines lines) ----"
      tail -n "$lines" "$log"
      echo "---- end of $log ----"
    done
  fi
  lab_teardown
  rm -f "$T_RESULTS"
}

# Call once, before the first check: skips the script (fails it under CI)
# when the lab cannot run here.
t_gate() {
  lab_check_prereqs || skip "$LAB_PREREQ_ERROR"
}
