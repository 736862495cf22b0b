#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks what
# an operator gets: the file list with modes and owners, the control fields
# (Depends above all), the conffile, maintainer scripts that never enable or
# start the service, a unit whose ExecStart= and EnvironmentFile= name files
# of the package, an example environment file that sets no required variable
# and shows the daemon's real defaults, and a packaged binary that runs.
#
# Usage: deb_test.sh --build-dir DIR --source-dir DIR --cpack PATH
#                    --version X.Y.Z
# Exit 77 (skip) when dpkg-deb is missing, except under CI=true.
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

for tool in dpkg-deb dpkg; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (Debian package dpkg)"
    [[ ${CI:-} == true ]] && exit 1
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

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
-rw-r--r-- root/root ./usr/share/doc/lanefold/README.md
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
mapfile -t depends < <(field Depends | tr ',' '\n' |
  sed -E 's/\([^)]*\)//g; s/[[:space:]]+/ /g; s/^ //; s/ $//')
for want in bash iproute2 wireguard-tools iputils-ping "gawk | mawk" sed \
            libxxhash0 libstdc++6 libc6; do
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
  # Code lines only: comments may say what the script does not do.
  if sed 's/#.*//' "$f" | grep -Eq \
      '(enable|start|restart|reload-or-restart|deb-systemd-invoke|invoke-rc\.d|update-rc\.d)'; then
    fail "$script may enable or start the service:"
    sed 's/#.*//' "$f" | grep -E '(enable|start)' | sed 's/^/  /'
  fi
done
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

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "ok: $(basename "$deb")"
dpkg-deb -f "$deb" Depends
