#!/usr/bin/env bash
# Installs the build tree into a scratch prefix with `cmake --install` and
# checks the installed systemd unit:
#   - ExecStart= and EnvironmentFile= name the binary and the environment
#     file this install put in place (the install rewrites the package's
#     /usr/sbin and /etc/default paths for other prefixes);
#   - `systemd-analyze verify` accepts it without a single message (verify
#     exits 0 on unknown keys and bad values and only prints them, so any
#     output fails); it checks the unit offline and needs ExecStart= to
#     exist, which is why it runs on the installed copy and not on
#     packaging/lanefold.service, whose /usr/sbin/lanefold is not here;
#   - `systemd-analyze security --offline` keeps the exposure at or below
#     3.0, so dropping the hardening does not pass unnoticed;
#   - the template lanefold@.service verifies as an instance, differs from
#     the unit only where it names the instance, and is as hardened;
#   - installing again keeps an environment file the operator has edited;
#   - the manual page is installed where man finds it for that prefix.
#
# Usage: unit_test.sh --build-dir DIR --cmake PATH
# Exit 77 (skip) when systemd-analyze is missing, except under CI=true.
set -euo pipefail

build_dir="" cmake=""
while (($#)); do
  case $1 in
    --build-dir) build_dir=$2 ;;
    --cmake) cmake=$2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

# shellcheck source=scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/testlib.sh"
need_tools systemd-analyze:systemd

tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$T_RESULTS"' EXIT
prefix=$tmp/usr

install_tree() {
  if ! "$cmake" --install "$build_dir" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    echo "FAIL: cmake --install"
    exit 1
  fi
}
install_tree

unit=$prefix/lib/systemd/system/lanefold.service
[[ -f $unit ]] || { echo "FAIL: no unit at $unit"; exit 1; }
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=//p' "$unit")
[[ $exec_start == "$prefix/sbin/lanefold" && -x $exec_start ]] ||
  fail "ExecStart=$exec_start, expected the installed $prefix/sbin/lanefold"
[[ $env_file == "$prefix/etc/default/lanefold" && -f $env_file ]] ||
  fail "EnvironmentFile=$env_file, expected the installed $prefix/etc/default/lanefold"

if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1) || [[ -n $out ]]; then
  fail "systemd-analyze verify:"
  printf '%s\n' "$out" | sed 's/^/  /'
fi

# The template: verify takes an instance, so check one through a link; it
# must differ from the plain unit only in the lines that name the instance.
template=$prefix/lib/systemd/system/lanefold@.service
if [[ ! -f $template ]]; then
  fail "no template unit at $template"
else
  mkdir -p "$tmp/inst"
  ln -s "$template" "$tmp/inst/lanefold@office.service"
  [[ $(sed -n 's/^EnvironmentFile=//p' "$template") == "$prefix/etc/default/lanefold-%i" ]] ||
    fail "template: EnvironmentFile= is not $prefix/etc/default/lanefold-%i"
  if ! out=$(systemd-analyze verify --man=no "$tmp/inst/lanefold@office.service" 2>&1) ||
      [[ -n $out ]]; then
    fail "systemd-analyze verify lanefold@office.service:"
    printf '%s\n' "$out" | sed 's/^/  /'
  fi
  changed=$(diff <(grep -v '^#' "$unit") <(grep -v '^#' "$template") | grep -c '^>' || true)
  ((changed == 3)) ||
    fail "template differs from the unit in $changed lines, expected 3 (Description, EnvironmentFile, SyslogIdentifier)"
  if ! systemd-analyze security --offline=true --threshold=30 \
      "$tmp/inst/lanefold@office.service" >"$tmp/security-template.log" 2>&1; then
    fail "systemd-analyze security lanefold@office.service: exposure above 3.0"
  fi
fi

# The threshold is on systemd's 0-100 scale: 30 is an exposure of 3.0.
if ! systemd-analyze security --offline=true --threshold=30 "$unit" \
    >"$tmp/security.log" 2>&1; then
  fail "systemd-analyze security: exposure above 3.0"
  grep -E 'Overall|✗' "$tmp/security.log" | sed 's/^/  /' || cat "$tmp/security.log"
fi

man_page=$prefix/share/man/man8/lanefold.8.gz
[[ -f $man_page ]] || fail "no manual page at $man_page"
[[ $(MANPATH=$prefix/share/man man -w lanefold 2>/dev/null) == "$man_page" ]] ||
  fail "man -w lanefold does not find $man_page"

echo 'WIREGUARD_SUBNET=10.99.0.0/16' >>"$env_file"
install_tree
grep -qx 'WIREGUARD_SUBNET=10.99.0.0/16' "$env_file" ||
  fail "installing again replaced the edited environment file"

exit_if_failed
echo "ok: $unit"
grep Overall "$tmp/security.log" || true
