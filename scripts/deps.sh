# shellcheck shell=bash disable=SC2034
# Installs the Debian packages named as arguments that are not installed yet:
# one `apt-get update`, then one `apt-get install -y` of only what is missing.
# Leading arguments that start with "-" are options for that install (e.g.
# --no-install-recommends). Returns non-zero when the install fails.
# Sourced by the set-up scripts; needs root when something is missing.
#
# While another package manager holds apt's or dpkg's lock (a fresh machine
# runs its unattended upgrades right after boot), both commands say so and
# wait, for up to LANEFOLD_APT_LOCK_WAIT seconds (default 600) in all.

# apt_waiting_for_lock CMD...: runs an apt-get command; while it fails only
# because another process holds a lock of apt or dpkg, says so and runs it
# again, until the deadline. (apt-get's own DPkg::Lock::Timeout covers the
# dpkg lock of an install, but not the lists lock of `apt-get update`, and
# with -qq it waits without a word.) A command that found a lock taken has
# done nothing yet, so running it again is safe.
apt_waiting_for_lock() {
  local wait_s=${LANEFOLD_APT_LOCK_WAIT:-600} err rc said=-1
  local deadline=$((SECONDS + wait_s))
  err=$(mktemp) || return 1
  while :; do
    # Its errors are kept to tell a lock from other failures, and shown
    # unless it is tried again.
    "$@" 2>"$err"
    rc=$?
    if ((rc == 0)) || ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock' "$err" ||
        ((SECONDS >= deadline)); then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    if ((said < 0 || SECONDS - said >= 30)); then
      echo "Waiting for another package manager to release its lock" \
        "($(grep -m1 -oE 'held by process [0-9]+( \([^)]*\))?' "$err" || echo 'apt or dpkg')," \
        "at most $((deadline - SECONDS)) s more)"
      said=$SECONDS
    fi
    sleep 5
  done
}

ensure_packages() {
  local options=() missing=() pkg
  while (($#)) && [[ $1 == -* ]]; do
    options+=("$1")
    shift
  done
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null |
        grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  ((${#missing[@]} > 0)) || return 0
  if ! command -v apt-get >/dev/null; then
    echo "Missing Debian packages (${missing[*]}) and no apt-get to install them" >&2
    return 1
  fi
  echo "Installing missing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_waiting_for_lock apt-get update -qq || return
  apt_waiting_for_lock apt-get install -y -qq "${options[@]}" "${missing[@]}"
}

# What building the daemon needs (cmake -DBUILD_TESTING=OFF).
LANEFOLD_BUILD_PACKAGES=(cmake g++ make pkg-config libxxhash-dev libmnl-dev)
# What building the tests and benchmarks adds (BUILD_TESTING, on by default).
LANEFOLD_TEST_BUILD_PACKAGES=(libgtest-dev nlohmann-json3-dev libbenchmark-dev)
# What the tests add: promtool checks the metrics file and the example
# alerting rules; unshare and mount give a process test, as root, a small
# file system of its own to fill up.
LANEFOLD_TEST_PACKAGES=(prometheus util-linux mount)
# What the daemon runs on the host, and what the lab adds.
LANEFOLD_HOST_PACKAGES=(bash iproute2 wireguard-tools iputils-ping mawk sed
                        procps)
# bench/native_lab.sh counts the programs a daemon starts with strace;
# lab/pair_test.sh runs a pair of gateways under keepalived.
LANEFOLD_LAB_PACKAGES=(wireguard-go strace keepalived)
# What the packaging tests add: library dependencies of the package and
# dpkg-parsechangelog, a systemd to verify and run the unit, lintian, and
# the renderers that check the manual page.
LANEFOLD_PACKAGING_PACKAGES=(dpkg-dev systemd lintian groff mandoc man-db)
