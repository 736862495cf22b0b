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
  bail "cpack -G DEB" "$(cat "$tmp/cpack.log")"
fi
debs=("$tmp"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  bail "cpack makes one .deb" "got: ${debs[*]}"
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
t_is "file name" "$(basename "$deb")" "lanefold_${version}-1_${arch}.deb"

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
-rw-r--r-- root/root ./usr/share/doc/lanefold/pair.md
-rw-r--r-- root/root ./usr/share/lintian/overrides/lanefold
-rw-r--r-- root/root ./usr/share/man/man1/lanefoldctl.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/lanefold.8.gz
-rwxr-xr-x root/root ./usr/bin/lanefoldctl
-rwxr-xr-x root/root ./usr/sbin/lanefold
EOF
# The whole folder doc/examples ships, whatever it holds.
for f in "$source_dir"/doc/examples/*; do
  echo "-rw-r--r-- root/root ./usr/share/doc/lanefold/examples/${f##*/}"
done
)
expected=$(sort <<<"$expected")
if [[ $actual == "$expected" ]]; then
  t_pass "file list with modes and owners"
else
  t_fail "file list with modes and owners" \
    "$(diff <(echo "$expected") <(echo "$actual") || true)"
fi

# --- control fields ---
field() { dpkg-deb -f "$deb" "$1"; }
t_is "Package" "$(field Package)" lanefold
t_is "Version" "$(field Version)" "${version}-1"
t_is "Architecture" "$(field Architecture)" "$arch"
t_is "Section" "$(field Section)" net
if [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]]; then
  t_pass "Maintainer is 'Name <address>'"
else
  t_fail "Maintainer is 'Name <address>'" "got: $(field Maintainer)"
fi
t_check "Description" test -n "$(field Description)"

# Each Depends entry, versions dropped: "gawk | mawk", "libc6", ...
# (bash and sed are Essential: lintian rejects them unversioned.)
mapfile -t depends < <(field Depends | tr ',' '\n' |
  sed -E 's/\([^)]*\)//g; s/[[:space:]]+/ /g; s/^ //; s/ $//')
for want in iproute2 wireguard-tools iputils-ping "gawk | mawk" \
            libxxhash0 libmnl0 libstdc++6 libc6; do
  found=0
  for dep in "${depends[@]}"; do [[ $dep == "$want" ]] && found=1; done
  if ((found)); then t_pass "Depends has '$want'"
  else t_fail "Depends has '$want'" "Depends: $(field Depends)"; fi
done
for forbidden in Pre-Depends Recommends; do
  t_is "no $forbidden" "$(field "$forbidden")" ""
done

# --- control archive: conffiles and maintainer scripts ---
dpkg-deb -e "$deb" "$tmp/control"
t_is "conffiles" "$(cat "$tmp/control/conffiles")" /etc/default/lanefold
for script in postinst prerm postrm; do
  f=$tmp/control/$script
  if [[ ! -f $f ]]; then t_fail "$script is there"; continue; fi
  t_is "$script mode" "$(stat -c %a "$f")" 755
  t_check "$script: sh syntax" sh -n "$f"
  # Code lines only: comments may say what the script does not do. Stopping
  # on removal is the one service action; the enabling is checked below.
  if sed 's/#.*//' "$f" | grep -Eq \
      '(systemctl .*(start|stop|enable|restart)|deb-systemd-invoke +[a-z-]*(start|reload)|invoke-rc\.d|update-rc\.d)'; then
    t_fail "$script never starts the service" \
      "$(sed 's/#.*//' "$f" | grep -E '(start|stop|enable|rc\.d)')"
  else
    t_pass "$script never starts the service"
  fi
done
t_check "prerm stops the service through deb-systemd-invoke" \
  grep -Eq "^[[:space:]]*deb-systemd-invoke stop 'lanefold.service'" "$tmp/control/prerm"
t_check "prerm stops the template's instances through deb-systemd-invoke" \
  grep -Eq "^[[:space:]]*deb-systemd-invoke stop 'lanefold@\*.service'" "$tmp/control/prerm"
t_check "no preinst" test ! -e "$tmp/control/preinst"

# --- contents: the unit points into the package ---
dpkg-deb -x "$deb" "$tmp/root"
unit=$tmp/root/lib/systemd/system/lanefold.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=//p' "$unit")
if [[ -n $exec_start && -x $tmp/root${exec_start%% *} ]]; then
  t_pass "ExecStart= is a program of the package"
else
  t_fail "ExecStart= is a program of the package" "ExecStart=$exec_start"
fi
t_is "EnvironmentFile= is the conffile" "$env_file" /etc/default/lanefold
t_check "the conffile is packaged" test -f "$tmp/root$env_file"
t_check "the packaged unit is packaging/lanefold.service" \
  cmp -s "$unit" "$source_dir/packaging/lanefold.service"

# --- the example environment file ---
env_example=$tmp/root/etc/default/lanefold
# An unedited file must not configure a route: the required variables are
# only shown, commented out.
for var in WIREGUARD_SUBNET WIREGUARD_PRIVATE_IP; do
  t_check "a commented example of $var" grep -q "^#$var=." "$env_example"
  t_is "$var is not set in the example file" \
    "$(grep -E "^[[:space:]]*$var=" "$env_example" || true)" ""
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
  if [[ -z $var ]]; then t_fail "env.h default $key has a variable here"; continue; fi
  t_check "the example file shows $var at its default '$value'" \
    grep -qxF "#$var=$value" "$env_example"
  checked=$((checked + 1))
done <<<"$defaults"
t_is "defaults found in src/host/env.h" "$checked" 4

# --- the packaged (stripped) binary runs and finds its libraries ---
status=0
out=$(env -i "$tmp/root/usr/sbin/lanefold" 2>&1) || status=$?
if [[ $status == 1 && $out == *"Mising environment variable 'WIREGUARD_SUBNET'"* ]]; then
  t_pass "the packaged binary runs and asks for WIREGUARD_SUBNET"
else
  t_fail "the packaged binary runs and asks for WIREGUARD_SUBNET" \
    "status $status, output: $out"
fi
# It says its version, the package's, and starts nothing for it.
status=0
out=$(env -i "$tmp/root/usr/sbin/lanefold" --version 2>&1) || status=$?
t_is "the packaged binary's --version" "status $status: $out" \
  "status 0: lanefold $version"

# --- the example alerting rules: the source's, where doc/monitoring.md says ---
t_check "the packaged alerting rules are monitoring/lanefold.rules.yml" \
  cmp -s "$tmp/root/usr/share/doc/lanefold/examples/lanefold.rules.yml" \
  "$source_dir/monitoring/lanefold.rules.yml"

# --- the examples: the source's files, as they are, and small ---
for f in "$source_dir"/doc/examples/*; do
  t_check "the packaged example ${f##*/} is doc/examples/${f##*/}" \
    cmp -s "$tmp/root/usr/share/doc/lanefold/examples/${f##*/}" "$f"
  # Left uncompressed to be copied as they are: Debian compresses documents
  # from 4 KiB on.
  cmp_ok "the example ${f##*/} is under 4 KiB" "$(stat -c %s "$f") < 4096"
done

# --- lintian: no error, no warning; each override with its reason ---
# (As root lintian warns on standard error that it runs as root. With
# --show-overrides an overridden warning would fail --fail-on.)
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" >"$tmp/lintian.log" 2>&1 ||
  lintian_status=$?
if ((lintian_status != 0)) || grep -Eq '^[EW]: ' "$tmp/lintian.log"; then
  t_fail "lintian: no error, no warning" "status $lintian_status" \
    "$(grep -Ev '^running with root' "$tmp/lintian.log")"
else
  t_pass "lintian: no error, no warning"
fi
overrides=$tmp/root/usr/share/lintian/overrides/lanefold
awk '/^#/ { reason = 1; next }
     NF   { if (!reason) print "  no reason for: " $0; reason = 0 }' \
  "$overrides" >"$tmp/overrides.txt"
t_is "every lintian override has a comment line above it" \
  "$(cat "$tmp/overrides.txt")" ""

# --- the manual page ---
man_gz=$tmp/root/usr/share/man/man8/lanefold.8.gz
zcat "$man_gz" >"$tmp/lanefold.8"
t_check "the packaged manual page is doc/lanefold.8" \
  cmp -s "$tmp/lanefold.8" "$source_dir/doc/lanefold.8"
# Warnings of three renderers: mandoc's lint, groff's own (-ww), and man
# the way lintian runs it. Any message fails.
check_render() {
  local what=$1 out
  shift
  if ! out=$("$@" 2>&1 >/dev/null) || [[ -n $out ]]; then
    t_fail "manual page, $what: no message" "$out"
  else
    t_pass "manual page, $what: no message"
  fi
}
check_render "mandoc -Tlint" sh -c 'mandoc -Tlint -Wwarning "$1" >&2' _ "$tmp/lanefold.8"
check_render "groff -ww" groff -ww -man -z "$tmp/lanefold.8"
check_render "man --warnings" env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z "$man_gz"
# lanefoldctl's page, the same way.
ctl_man_gz=$tmp/root/usr/share/man/man1/lanefoldctl.1.gz
zcat "$ctl_man_gz" >"$tmp/lanefoldctl.1"
t_check "the packaged lanefoldctl page is doc/lanefoldctl.1" \
  cmp -s "$tmp/lanefoldctl.1" "$source_dir/doc/lanefoldctl.1"
check_render "lanefoldctl, mandoc -Tlint" sh -c 'mandoc -Tlint -Wwarning "$1" >&2' _ "$tmp/lanefoldctl.1"
check_render "lanefoldctl, groff -ww" groff -ww -man -z "$tmp/lanefoldctl.1"
check_render "lanefoldctl, man --warnings" env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z "$ctl_man_gz"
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
  t_check "manual page: $var is in ENVIRONMENT" test -n "$(env_entry "$var")"
done
while read -r key value; do
  var=${var_of[$key]:-}
  [[ -n $var ]] || continue
  if [[ $(env_entry "$var") == *"Default: $value."* ]]; then
    t_pass "manual page: $var has 'Default: $value.'"
  else
    t_fail "manual page: $var has 'Default: $value.'" "entry: $(env_entry "$var")"
  fi
done <<<"$defaults"
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT SIGNALS FILES \
               "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO"; do
  t_check "manual page: $section" grep -qx "$section" "$tmp/lanefold.txt"
done

# --- copyright and changelog ---
copyright=$tmp/root/usr/share/doc/lanefold/copyright
t_is "copyright is in the machine-readable format" "$(head -1 "$copyright")" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
# MIT, for every file, with the text of LICENSE (from "Permission" on; each
# line led by a space, empty lines as " .").
t_check "copyright: 'License: MIT'" grep -qx 'License: MIT' "$copyright"
t_is "copyright: Files: * under License: MIT" \
  "$(awk '/^Files:/ {f = $2} /^License:/ && f {print f, $2; f = ""}' "$copyright")" "* MIT"
licence_text=$(sed -n '/^Permission/,$p' "$source_dir/LICENSE" |
  sed -e 's/^$/./' -e 's/^/ /')
copyright_text=$(awk '/^License: MIT$/ {n++; next} n == 2' "$copyright" |
  sed -n '/^ Permission/,$p')
t_check "LICENSE has the MIT text" test -n "$licence_text"
t_is "copyright: the MIT text is LICENSE's" "$copyright_text" "$licence_text"
t_check "LICENSE: a copyright line for The lanefold developers" \
  grep -q '^Copyright (c) 2026 The lanefold developers$' "$source_dir/LICENSE"
zcat "$tmp/root/usr/share/doc/lanefold/changelog.Debian.gz" >"$tmp/changelog"
changelog_version=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)
t_is "changelog.Debian.gz is at the package's version (else add an entry to packaging/debian/changelog)" \
  "$changelog_version" "$(field Version)"

# --- maintainer scripts on a scratch root ---
# DPKG_ROOT makes deb-systemd-helper work below the scratch root and the
# scripts leave the running systemd alone (each systemctl and
# deb-systemd-invoke call is guarded by it), so nothing here touches the
# host. The operator's "systemctl enable" is systemctl --root on that tree.
sys=$tmp/sys
mkdir -p "$sys"
dpkg-deb -x "$deb" "$sys"
script() {  # runs a maintainer script with the environment dpkg gives it
  if DPKG_ROOT=$sys DPKG_MAINTSCRIPT_PACKAGE=lanefold DPKG_MAINTSCRIPT_NAME=$1 \
      sh "$tmp/control/$1" "${@:2}"; then
    t_pass "$* runs"
  else
    t_fail "$* runs" "exit status $?"
  fi
}
unit_links() {  # every lanefold unit link under the scratch /etc/systemd
  find "$sys/etc/systemd" \( -name lanefold.service -o -name 'lanefold@*.service' \) \
    -type l 2>/dev/null | sed "s|^$sys||" | sort | tr '\n' ' '
}
wants=/etc/systemd/system/multi-user.target.wants
enabled_link="$wants/lanefold.service $wants/lanefold@office.service "
script postinst configure
t_is "installing does not enable the service" "$(unit_links)" ""
# The plain service, and one instance of the template.
t_check "systemctl --root enable lanefold.service" \
  systemctl --root="$sys" --quiet enable lanefold.service 2>/dev/null
t_check "systemctl --root enable lanefold@office.service" \
  systemctl --root="$sys" --quiet enable lanefold@office.service 2>/dev/null
t_is "systemctl enable links both" "$(unit_links)" "$enabled_link"
script postinst configure "$(field Version)"
t_is "an upgrade keeps the enabling" "$(unit_links)" "$enabled_link"
script prerm remove
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | grep -vxF ./etc/default/lanefold |
  while read -r f; do rm -f "$sys/${f#./}"; done
script postrm remove
t_is "removal (not purge) keeps the enabling" "$(unit_links)" "$enabled_link"
rm -f "$sys/etc/default/lanefold"
script postrm purge
t_is "purge drops the links" "$(unit_links)" ""
t_is "purge drops deb-systemd-helper's state" \
  "$(find "$sys/var/lib/systemd" -name '*lanefold*' 2>/dev/null)" ""

echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Depends
t_summary
