# Installs the Debian packages named as arguments that are not installed yet:
# one `apt-get update`, then one `apt-get install -y` of only what is missing.
# Sourced by the set-up scripts; needs root when something is missing.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null |
        grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]} > 0)); then
    echo "Installing missing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  fi
}

# What building and testing the daemon needs.
LANEFOLD_BUILD_PACKAGES=(cmake g++ make pkg-config libxxhash-dev libgtest-dev nlohmann-json3-dev
                         libgmock-dev libbenchmark-dev)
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
