# shellcheck shell=bash disable=SC2034
# Installs the Debian packages named as arguments that are not installed yet:
# one `apt-get update`, then one `apt-get install -y` of only what is missing.
# Leading arguments that start with "-" are options for that install (e.g.
# --no-install-recommends). Returns non-zero when the install fails.
# Sourced by the set-up scripts; needs root when something is missing.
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
  apt-get update -qq || return
  apt-get install -y -qq "${options[@]}" "${missing[@]}"
}

# What building the daemon needs (cmake -DBUILD_TESTING=OFF).
LANEFOLD_BUILD_PACKAGES=(cmake g++ make pkg-config libxxhash-dev libmnl-dev)
# What building the tests and benchmarks adds (BUILD_TESTING, on by default).
LANEFOLD_TEST_BUILD_PACKAGES=(libgtest-dev nlohmann-json3-dev libbenchmark-dev)
# What the tests add: promtool checks the metrics file and the example
# alerting rules.
LANEFOLD_TEST_PACKAGES=(prometheus)
# What the daemon runs on the host, and what the lab adds.
LANEFOLD_HOST_PACKAGES=(bash iproute2 wireguard-tools iputils-ping mawk sed
                        procps)
LANEFOLD_LAB_PACKAGES=(wireguard-go)
# What the packaging tests add: library dependencies of the package and
# dpkg-parsechangelog, a systemd to verify and run the unit, lintian, and
# the renderers that check the manual page.
LANEFOLD_PACKAGING_PACKAGES=(dpkg-dev systemd lintian groff mandoc man-db)
