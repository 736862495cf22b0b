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
    bail "cmake --install" "$(cat "$tmp/install.log")"
  fi
}
install_tree

unit=$prefix/lib/systemd/system/lanefold.service
[[ -f $unit ]] || bail "the unit is installed" "no unit at $unit"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=//p' "$unit")
t_is "ExecStart= is the installed binary" "$exec_start" "$prefix/sbin/lanefold"
t_check "the installed binary is executable" test -x "$exec_start"
t_is "EnvironmentFile= is the installed file" "$env_file" "$prefix/etc/default/lanefold"
t_check "the environment file is installed" test -f "$env_file"

# verify_quiet NAME UNIT: systemd-analyze verify has not a word to say.
verify_quiet() {
  local out
  if ! out=$(systemd-analyze verify --man=no "$2" 2>&1) || [[ -n $out ]]; then
    t_fail "$1" "$out"
  else
    t_pass "$1"
  fi
}
verify_quiet "systemd-analyze verify" "$unit"

# security_ok NAME UNIT LOG: systemd-analyze security rates UNIT's exposure
# at most 3.0 (the threshold is on systemd's 0-100 scale: 30 is 3.0); its
# report goes to LOG.
security_ok() {
  if systemd-analyze security --offline=true --threshold=30 "$2" >"$3" 2>&1; then
    t_pass "$1"
  else
    t_fail "$1" "$(grep -E 'Overall|✗' "$3" || cat "$3")"
  fi
}

# The template: verify takes an instance, so check one through a link; it
# must differ from the plain unit only in the lines that name the instance.
template=$prefix/lib/systemd/system/lanefold@.service
if [[ ! -f $template ]]; then
  t_fail "the template unit is installed" "no template unit at $template"
else
  mkdir -p "$tmp/inst"
  ln -s "$template" "$tmp/inst/lanefold@office.service"
  t_is "template: EnvironmentFile=" \
    "$(sed -n 's/^EnvironmentFile=//p' "$template")" "$prefix/etc/default/lanefold-%i"
  verify_quiet "systemd-analyze verify lanefold@office.service" \
    "$tmp/inst/lanefold@office.service"
  t_is "template: RuntimeDirectory=" \
    "$(sed -n 's/^RuntimeDirectory=//p' "$template")" "lanefold-%i"
  t_is "template: the control socket in its runtime directory" \
    "$(sed -n 's/^Environment=LANEFOLD_CONTROL_SOCKET=//p' "$template")" \
    "/run/lanefold-%i/control"
  changed=$(diff <(grep -v '^#' "$unit") <(grep -v '^#' "$template") | grep -c '^>' || true)
  t_is "template differs from the unit in 5 lines (Description, EnvironmentFile, RuntimeDirectory, the control socket, SyslogIdentifier)" \
    "$changed" 5
  security_ok "systemd-analyze security lanefold@office.service: exposure at most 3.0" \
    "$tmp/inst/lanefold@office.service" "$tmp/security-template.log"
fi
security_ok "systemd-analyze security: exposure at most 3.0" "$unit" "$tmp/security.log"

man_page=$prefix/share/man/man8/lanefold.8.gz
t_check "the manual page is installed" test -f "$man_page"
t_is "man -w lanefold finds it" \
  "$(MANPATH=$prefix/share/man man -w lanefold 2>/dev/null)" "$man_page"

echo 'WIREGUARD_SUBNET=10.99.0.0/16' >>"$env_file"
install_tree
t_check "installing again keeps the edited environment file" \
  grep -qx 'WIREGUARD_SUBNET=10.99.0.0/16' "$env_file"

echo "unit: $unit"
grep Overall "$tmp/security.log" || true
t_summary
