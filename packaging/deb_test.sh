#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks what
# an operator gets: the file list with modes and owners, the control fields
# (Depends above all), the conffile, a unit whose ExecStart= and
# EnvironmentFile= name files of the package, an example environment file
# that sets no required variable and shows the daemon's real defaults, and a
# packaged binary that runs. Then:
#   - lintian passes with no error and no warning, and every override carries
#     its reason;
#   - the manual page renders without a warning (mandoc, groff, man), is the
#     one in doc/, and lists every variable with the daemon's own default;
#   - the changelog's entry is this package's version, and the binary says
#     the same with --version;
#   - the example alerting rules are shipped as they are in monitoring/;
#   - the copyright file gives every file the MIT licence, with the text of
#     LICENSE;
#   - the maintainer scripts, run for real on a scratch root (DPKG_ROOT),
#     never enable the service on install, keep an operator's enabling over
#     an upgrade and a removal, and drop its links on purge, those of the
#     template's instances too.
#
# Usage: deb_test.sh --build-dir DIR --source-dir DIR --cpack PATH
#                    --version X.Y.Z
# Exit 77 (skip) when a tool is missing, except under CI=true.
set -euo pipefail

build_dir="" source_dir="" cpack="" version=""
while (($#)); do
  case $1 in
    --build-dir) build_dir=$2 ;;
    --source-dir) source_dir=$2 ;;
    --cpack) cpack=$2 ;;
    --version) version=$2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

# shellcheck source=scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/testlib.sh"
need_tools dpkg-deb:dpkg dpkg:dpkg dpkg-parsechangelog:dpkg-dev \
           lintian:lintian mandoc:mandoc groff:groff man:man-db \
           systemctl:systemd deb-systemd-helper:init-system-helpers

tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$T_RESULTS"' EXIT

if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$tmp/out" \
    >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
debs=("$tmp"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "FAIL: expected one .deb, got: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "lanefold_${version}-1_${arch}.deb" ]] ||
  fail "file name $(basename "$deb")"

# --- files: everything that is not a directory, with mode and owner ---
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expected=$(sort <<'EOF'
-rw-r--r-- root/root ./etc/default/lanefold
-rw-r--r-- root/root ./lib/systemd/system/lanefold.service
-rw-r--r-- root/root ./lib/systemd/system/lanefold@.service
-rw-r--r-- root/root ./usr/share/doc/lanefold/README.md
-rw-r--r-- root/root ./usr/share/doc/lanefold/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/lanefold/copyright
-rw-r--r-- root/root ./usr/share/doc/lanefold/examples/lanefold.rules.yml
-rw-r--r-- root/root ./usr/share/lintian/overrides/lanefold
-rw-r--r-- root/root ./usr/share/man/man8/lanefold.8.gz
-rwxr-xr-x root/root ./usr/sbin/lanefold
EOF
)
if [[ $actual != "$expected" ]]; then
  fail "file list"
  diff <(echo "$expected") <(echo "$actual") | sed 's/^/  /' || true
fi

# --- control fields ---
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == lanefold ]] || fail "Package: $(field Package)"
[[ $(field Version) == "${version}-1" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] ||
  fail "Architecture: $(field Architecture)"
[[ $(field Section) == net ]] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer: $(field Maintainer)"
[[ -n $(field Description) ]] || fail "no Description"

# Each Depends entry, versions dropped: "gawk | mawk", "libc6", ...
# (bash and sed are Essential: lintian rejects them unversioned.)
mapfile -t depends < <(field Depends | tr ',' '\n' |
  sed -E 's/\([^)]*\)//g; s/[[:space:]]+/ /g; s/^ //; s/ $//')
for want in iproute2 wireguard-tools iputils-ping "gawk | mawk" \
            libxxhash0 libmnl0 libstdc++6 libc6; do
  found=0
  for dep in "${depends[@]}"; do [[ $dep == "$want" ]] && found=1; done
  ((found)) || fail "Depends lacks '$want': $(field Depends)"
done
for forbidden in Pre-Depends Recommends; do
  [[ -z $(field "$forbidden") ]] || fail "unexpected $forbidden"
done

# --- control archive: conffiles and maintainer scripts ---
dpkg-deb -e "$deb" "$tmp/control"
[[ $(cat "$tmp/control/conffiles") == /etc/default/lanefold ]] ||
  fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  f=$tmp/control/$script
  if [[ ! -f $f ]]; then fail "no $script"; continue; fi
  [[ $(stat -c %a "$f") == 755 ]] || fail "$script mode $(stat -c %a "$f")"
  sh -n "$f" || fail "$script: sh syntax"
  # Code lines only: comments may say what the script does not do. Stopping
  # on removal is the one service action; the enabling is checked below.
  if sed 's/#.*//' "$f" | grep -Eq \
      '(systemctl .*(start|stop|enable|restart)|deb-systemd-invoke +[a-z-]*(start|reload)|invoke-rc\.d|update-rc\.d)'; then
    fail "$script may start the service:"
    sed 's/#.*//' "$f" | grep -E '(start|stop|enable|rc\.d)' | sed 's/^/  /'
  fi
done
grep -Eq "^[[:space:]]*deb-systemd-invoke stop 'lanefold.service'" "$tmp/control/prerm" ||
  fail "prerm does not stop the service through deb-systemd-invoke"
grep -Eq "^[[:space:]]*deb-systemd-invoke stop 'lanefold@\*.service'" "$tmp/control/prerm" ||
  fail "prerm does not stop the template's instances through deb-systemd-invoke"
[[ ! -e $tmp/control/preinst ]] || fail "unexpected preinst"

# --- contents: the unit points into the package ---
dpkg-deb -x "$deb" "$tmp/root"
unit=$tmp/root/lib/systemd/system/lanefold.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=//p' "$unit")
[[ -n $exec_start && -x $tmp/root${exec_start%% *} ]] ||
  fail "ExecStart=$exec_start is not a program of the package"
[[ $env_file == /etc/default/lanefold && -f $tmp/root$env_file ]] ||
  fail "EnvironmentFile=$env_file is not the packaged conffile"
cmp -s "$unit" "$source_dir/packaging/lanefold.service" ||
  fail "the packaged unit differs from packaging/lanefold.service"

# --- the example environment file ---
env_example=$tmp/root/etc/default/lanefold
# An unedited file must not configure a route: the required variables are
# only shown, commented out.
for var in WIREGUARD_SUBNET WIREGUARD_PRIVATE_IP; do
  grep -q "^#$var=." "$env_example" || fail "no commented example of $var"
  ! grep -Eq "^[[:space:]]*$var=" "$env_example" ||
    fail "$var is set in the example file"
done
# The optional ones are shown, commented, at the daemon's own defaults.
defaults=$(tr -d '\n' <"$source_dir/src/host/env.h" |
  grep -oE 'kDefault[A-Za-z]+\[\] =[[:space:]]*"[^"]*"' |
  sed -E 's/kDefault([A-Za-z]+)\[\] =[[:space:]]*"([^"]*)"/\1 \2/')
declare -A var_of=([EtcDir]=WIREGUARD_ETC_DIR
                   [QuickReloadPath]=WIREGUARD_QUICK_RELOAD_PATH
                   [RoutesMtu]=WIREGUARD_ROUTES_MTU [ShellCmd]=SHELL_CMD)
checked=0
while read -r key value; do
  var=${var_of[$key]:-}
  if [[ -z $var ]]; then fail "env.h default $key has no variable here"; continue; fi
  grep -qxF "#$var=$value" "$env_example" ||
    fail "example file does not show $var at its default '$value'"
  checked=$((checked + 1))
done <<<"$defaults"
((checked == 4)) || fail "found $checked of 4 defaults in src/host/env.h"

# --- the packaged (stripped) binary runs and finds its libraries ---
status=0
out=$(env -i "$tmp/root/usr/sbin/lanefold" 2>&1) || status=$?
[[ $status == 1 && $out == *"Mising environment variable 'WIREGUARD_SUBNET'"* ]] ||
  fail "packaged binary: status $status, output: $out"
# It says its version, the package's, and starts nothing for it.
status=0
out=$(env -i "$tmp/root/usr/sbin/lanefold" --version 2>&1) || status=$?
[[ $status == 0 && $out == "lanefold $version" ]] ||
  fail "packaged binary --version: status $status, output: $out"

# --- the example alerting rules: the source's, where the README says ---
cmp -s "$tmp/root/usr/share/doc/lanefold/examples/lanefold.rules.yml" \
  "$source_dir/monitoring/lanefold.rules.yml" ||
  fail "the packaged alerting rules differ from monitoring/lanefold.rules.yml"

# --- lintian: no error, no warning; each override with its reason ---
# (As root lintian warns on standard error that it runs as root. With
# --show-overrides an overridden warning would fail --fail-on.)
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" >"$tmp/lintian.log" 2>&1 ||
  lintian_status=$?
if ((lintian_status != 0)) || grep -Eq '^[EW]: ' "$tmp/lintian.log"; then
  fail "lintian (status $lintian_status):"
  grep -Ev '^running with root' "$tmp/lintian.log" | sed 's/^/  /'
fi
overrides=$tmp/root/usr/share/lintian/overrides/lanefold
awk '/^#/ { reason = 1; next }
     NF   { if (!reason) print "  no reason for: " $0; reason = 0 }' \
  "$overrides" >"$tmp/overrides.txt"
[[ ! -s $tmp/overrides.txt ]] ||
  fail "lintian override without a comment line above it:$(printf '\n%s' "$(cat "$tmp/overrides.txt")")"

# --- the manual page ---
man_gz=$tmp/root/usr/share/man/man8/lanefold.8.gz
zcat "$man_gz" >"$tmp/lanefold.8"
cmp -s "$tmp/lanefold.8" "$source_dir/doc/lanefold.8" ||
  fail "the packaged manual page differs from doc/lanefold.8"
# Warnings of three renderers: mandoc's lint, groff's own (-ww), and man
# the way lintian runs it. Any message fails.
check_render() {
  local what=$1 out
  shift
  if ! out=$("$@" 2>&1 >/dev/null) || [[ -n $out ]]; then
    fail "manual page, $what:"
    printf '%s\n' "$out" | sed 's/^/  /'
  fi
}
check_render "mandoc -Tlint" sh -c 'mandoc -Tlint -Wwarning "$1" >&2' _ "$tmp/lanefold.8"
check_render "groff -ww" groff -ww -man -z "$tmp/lanefold.8"
check_render "man --warnings" env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z "$man_gz"
# Every variable of the daemon, each optional one with its real default, in
# the ENVIRONMENT section as rendered (one ".TP" entry per variable).
# (sed drops the overstrikes of bold and underlined text.)
mandoc -Tascii -O width=200 "$tmp/lanefold.8" | sed 's/.\x08//g' >"$tmp/lanefold.txt"
env_entry() {  # the rendered entry of variable $1, on one line
  awk -v v="$1" '
    /^[A-Z]/ { in_env = ($0 == "ENVIRONMENT"); next }
    !in_env { next }
    /^       [A-Z][A-Z_, ]*$/ {  # an entry: one or more names
      on = 0; n = split($0, names, /[ ,]+/)
      for (i = 1; i <= n; i++) if (names[i] == v) on = 1
      next
    }
    !NF { on = 0 }
    on { $1 = $1; printf "%s ", $0 }' "$tmp/lanefold.txt"
}
for var in $(grep -oE 'kEnv[A-Za-z]+\[\] = "[A-Z_]+"' "$source_dir/src/host/env.h" |
             sed -E 's/.*"([A-Z_]+)"/\1/') NOTIFY_SOCKET WATCHDOG_USEC; do
  [[ -n $(env_entry "$var") ]] || fail "manual page: $var is not in ENVIRONMENT"
done
while read -r key value; do
  var=${var_of[$key]:-}
  [[ -n $var ]] || continue
  [[ $(env_entry "$var") == *"Default: $value."* ]] ||
    fail "manual page: $var lacks 'Default: $value.': $(env_entry "$var")"
done <<<"$defaults"
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT SIGNALS FILES \
               "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO"; do
  grep -qx "$section" "$tmp/lanefold.txt" || fail "manual page: no $section"
done

# --- copyright and changelog ---
copyright=$tmp/root/usr/share/doc/lanefold/copyright
[[ $(head -1 "$copyright") == \
   "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "copyright is not in the machine-readable format"
# MIT, for every file, with the text of LICENSE (from "Permission" on; each
# line led by a space, empty lines as " .").
grep -qx 'License: MIT' "$copyright" || fail "copyright: no 'License: MIT'"
[[ $(awk '/^Files:/ {f = $2} /^License:/ && f {print f, $2; f = ""}' "$copyright") == "* MIT" ]] ||
  fail "copyright: Files: * is not under License: MIT"
licence_text=$(sed -n '/^Permission/,$p' "$source_dir/LICENSE" |
  sed -e 's/^$/./' -e 's/^/ /')
copyright_text=$(awk '/^License: MIT$/ {n++; next} n == 2' "$copyright" |
  sed -n '/^ Permission/,$p')
[[ -n $licence_text && $licence_text == "$copyright_text" ]] ||
  fail "copyright: the MIT text differs from LICENSE"
grep -q '^Copyright (c) 2026 The lanefold developers$' "$source_dir/LICENSE" ||
  fail "LICENSE: no copyright line for The lanefold developers"
zcat "$tmp/root/usr/share/doc/lanefold/changelog.Debian.gz" >"$tmp/changelog"
changelog_version=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)
[[ $changelog_version == "$(field Version)" ]] ||
  fail "changelog.Debian.gz is at $changelog_version, the package at $(field Version): add an entry to packaging/debian/changelog"

# --- maintainer scripts on a scratch root ---
# DPKG_ROOT makes deb-systemd-helper work below the scratch root and the
# scripts leave the running systemd alone (each systemctl and
# deb-systemd-invoke call is guarded by it), so nothing here touches the
# host. The operator's "systemctl enable" is systemctl --root on that tree.
sys=$tmp/sys
mkdir -p "$sys"
dpkg-deb -x "$deb" "$sys"
script() {  # runs a maintainer script with the environment dpkg gives it
  DPKG_ROOT=$sys DPKG_MAINTSCRIPT_PACKAGE=lanefold DPKG_MAINTSCRIPT_NAME=$1 \
    sh "$tmp/control/$1" "${@:2}" || fail "$* failed"
}
unit_links() {  # every lanefold unit link under the scratch /etc/systemd
  find "$sys/etc/systemd" \( -name lanefold.service -o -name 'lanefold@*.service' \) \
    -type l 2>/dev/null | sed "s|^$sys||" | sort | tr '\n' ' '
}
wants=/etc/systemd/system/multi-user.target.wants
enabled_link="$wants/lanefold.service $wants/lanefold@office.service "
script postinst configure
[[ -z $(unit_links) ]] || fail "installing enabled the service: $(unit_links)"
# The plain service, and one instance of the template.
systemctl --root="$sys" --quiet enable lanefold.service 2>/dev/null ||
  fail "systemctl --root enable lanefold.service"
systemctl --root="$sys" --quiet enable lanefold@office.service 2>/dev/null ||
  fail "systemctl --root enable lanefold@office.service"
[[ $(unit_links) == "$enabled_link" ]] ||
  fail "after systemctl enable: links '$(unit_links)'"
script postinst configure "$(field Version)"
[[ $(unit_links) == "$enabled_link" ]] ||
  fail "an upgrade changed the enabling: links '$(unit_links)'"
script prerm remove
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | grep -vxF ./etc/default/lanefold |
  while read -r f; do rm -f "$sys/${f#./}"; done
script postrm remove
[[ $(unit_links) == "$enabled_link" ]] ||
  fail "removal (not purge) dropped the enabling: links '$(unit_links)'"
rm -f "$sys/etc/default/lanefold"
script postrm purge
[[ -z $(unit_links) ]] || fail "purge left links behind: $(unit_links)"
leftovers=$(find "$sys/var/lib/systemd" -name '*lanefold*' 2>/dev/null)
[[ -z $leftovers ]] || fail "purge left deb-systemd-helper state: $leftovers"

exit_if_failed
echo "ok: $(basename "$deb")"
dpkg-deb -f "$deb" Depends
