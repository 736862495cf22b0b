#!/usr/bin/env bash
# The README's quick start, followed as a newcomer would, against real
# tunnels: the package built and unpacked as packaging/systemd_lab_test.sh
# does, systemd booted in namespaces inside the lab's gateway network
# namespace (packaging/systemd_container.sh), and then the quick start's
# steps with the lab's values:
#   - two tunnel files made from the packaged example
#     (/usr/share/doc/lanefold/examples/wg.a.conf: keys, addresses and
#     endpoint put in, Table = off kept) in /etc/wireguard as the container
#     sees it, each brought up by wg-quick@.service: both come up, though
#     both peers' AllowedIPs cover the subnet;
#   - the packaged example settings file
#     (/usr/share/doc/lanefold/examples/lanefold.env) as the unit's
#     environment file, with the lab's subnet and source address put in;
#   - lanefold.service started: the weighted route over both tunnels, and
#     `lanefoldctl status` with both tunnels up, and no warning about the
#     tunnel files;
#   - the same with one tunnel file without its Table = off line: the start
#     warns, naming that file and no other.
# The container sees the test's own directory at /etc/wireguard (a bind
# mount in its mount namespace); the host's /etc/wireguard is never written.
# wg-quick@.service gets DefaultDependencies=no, as lanefold.service does:
# the container boots no sysinit.target.
#
# Usage: newcomer_lab_test.sh --cpack PATH --build-dir DIR --relay PATH
# Needs root, the lab's prerequisites, systemd, dpkg-deb and wg-quick; exit
# 77 (skip) when something is missing, except under CI=true, where it fails.
set -uo pipefail

self=$(readlink -f "$0")
# shellcheck source=packaging/systemd_container.sh
source "$(dirname "$self")/systemd_container.sh"

# --- PID 1 of the container -------------------------------------------------
if [[ ${1:-} == --container-init ]]; then
  sdc_container_init "$2"
fi

# --- the test -----------------------------------------------------------------
cpack="" build_dir="" relay=""
while (($#)); do
  case $1 in
    --cpack) cpack=$2 ;;
    --build-dir) build_dir=$2 ;;
    --relay) relay=$2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

# shellcheck source=lab/lib.sh
source "$(dirname "$self")/../lab/lib.sh"
# shellcheck source=lab/test_setup.sh
source "$(dirname "$self")/../lab/test_setup.sh"

t_gate
need_tools dpkg-deb:dpkg nsenter:util-linux unshare:util-linux \
           /lib/systemd/systemd:systemd systemctl:systemd journalctl:systemd \
           wg-quick:wireguard-tools
[[ -f /lib/systemd/system/wg-quick@.service ]] ||
  skip "wg-quick@.service is missing (Debian package wireguard-tools)"
# The mount point the container's /etc/wireguard is bound on; wireguard-tools
# makes it.
[[ -d /etc/wireguard ]] || skip "/etc/wireguard is missing (Debian package wireguard-tools)"

sdc_stage
sdc_unpack_deb "$cpack" "$build_dir"
examples=$stage/root/usr/share/doc/lanefold/examples
for f in wg.a.conf lanefold.env; do
  [[ -f $examples/$f ]] || bail "the package has examples/$f"
done

LAB_QUIET=1
lab_init || bail "the lab starts"
# About 5 and 60 ms: a lead the main tunnel keeps on a loaded machine, so
# the checks can name it.
lab_up "$relay" a:5 b:60 || bail "lab bring-up"
echo "lab up: WireGuard through $([[ $LAB_WG_USE == kernel ]] && echo the kernel module || echo wireguard-go)"

# The tunnel files, from the example as an operator fills it in: this
# gateway's key, its address in the tunnel, its port, the remote end's key
# and endpoint, and the remote end's probe address beside the subnet. The
# lab's own gateway interfaces go: wg-quick makes them again from the files.
mkdir -m 700 "$stage/etc-wireguard"
i=0
for t in a b; do
  i=$((i + 1))
  ifc=${LAB_IFC[$t]}
  peer_pub=$(ip netns exec "$LAB_GW" wg show "$ifc" peers | head -n1)
  [[ -n $peer_pub ]] || bail "the lab's tunnel $t has its peer"
  ip -n "$LAB_GW" link del "$ifc" || bail "the lab's interface $ifc goes"
  (
    umask 077
    sed -e "s|^PrivateKey = .*|PrivateKey = $(cat "$LAB_RUN/keys/$ifc")|" \
        -e "s|^Address = .*|Address = 10.211.$i.1/32|" \
        -e "s|^ListenPort = .*|ListenPort = $((51000 + i))|" \
        -e "s|^PublicKey = .*|PublicKey = $peer_pub|" \
        -e "s|^Endpoint = .*|Endpoint = 127.0.0.1:$((41000 + i))|" \
        -e "s|^AllowedIPs = .*|AllowedIPs = ${LAB_PROBE[$t]}/32, $LAB_SUBNET|" \
        "$examples/wg.a.conf" >"$stage/etc-wireguard/$ifc.conf"
  )
done
t_is "the example filled in: no placeholder left" \
  "$(grep -l '^[^#]*<' "$stage"/etc-wireguard/*.conf)" ""

sdc_units
mkdir -p "$stage/units/wg-quick@.service.d"
cat >"$stage/units/wg-quick@.service.d/lab.conf" <<'EOF'
[Unit]
DefaultDependencies=no
EOF
sdc_cgroups
sdc_boot "$self"

# 1. The tunnels, each brought up by wg-quick from its file. The second
# comes up too: with Table = off neither adds a route for the subnet.
for t in a b; do
  t_check "systemctl start wg-quick@${LAB_IFC[$t]}" \
    ct timeout 60 systemctl start "wg-quick@${LAB_IFC[$t]}.service"
done
for t in a b; do
  if lab_poll 20 0.2 lab__ping "$LAB_GW" "${LAB_IFC[$t]}" "${LAB_PROBE[$t]}" >/dev/null; then
    t_pass "wg-quick's tunnel ${LAB_IFC[$t]} answers through the relay"
  else
    t_fail "wg-quick's tunnel ${LAB_IFC[$t]} answers through the relay" \
      "$(ct systemctl status --no-pager "wg-quick@${LAB_IFC[$t]}.service" 2>&1 | tail -20)"
  fi
done
t_is "wg-quick added no route for the subnet" \
  "$(ip -n "$LAB_GW" route show "$LAB_SUBNET")" ""

# 2. The example settings file with the two values put in, and the start.
sed -e "s|^WIREGUARD_SUBNET=.*|WIREGUARD_SUBNET=$LAB_SUBNET|" \
    -e "s|^WIREGUARD_PRIVATE_IP=.*|WIREGUARD_PRIVATE_IP=$LAB_PRIVATE_IP|" \
    "$examples/lanefold.env" | ct tee /run/lanefold-sd/lanefold.env >/dev/null
t_check "systemctl start lanefold" ct timeout 60 systemctl start lanefold.service

# The route over both tunnels, a the main one. 40 s: three good probes and
# the first programming take a few seconds, a loaded machine more.
if lab_poll 40 0.5 lab_route_is a:256 b:64; then
  t_pass "the route over both tunnels"
else
  t_fail "the route over both tunnels" "route: $(lab_route_text)" \
    "want: $(lab_hops a:256 b:64)"
fi
ctl() { ct /run/lanefold-sd/lanefoldctl "$@"; }
both_up() {
  table=$(ctl status) &&
    grep -Eq "^${LAB_IFC[a]} +up " <<<"$table" &&
    grep -Eq "^${LAB_IFC[b]} +up " <<<"$table" &&
    grep -Eq "^main: +${LAB_IFC[a]} \(" <<<"$table"
}
if lab_poll 20 0.5 both_up; then
  t_pass "lanefoldctl status: both tunnels up, main ${LAB_IFC[a]}"
else
  t_fail "lanefoldctl status: both tunnels up, main ${LAB_IFC[a]}" "${table:-}"
fi
echo "--- lanefoldctl status"
ctl status
t_is "no warning about the tunnel files" \
  "$(journal | grep 'tunnel file ')" ""

# 3. The same without Table = off in b's file: the start names that file.
ct systemctl stop lanefold.service
sed -i '/^Table = off$/d' "$stage/etc-wireguard/${LAB_IFC[b]}.conf"
t_check "systemctl start lanefold again" ct timeout 60 systemctl start lanefold.service
# The warning comes before READY=1; journald may take a moment to have it.
lab_poll 10 0.2 eval 'journal | grep -qF "tunnel file "'
warnings=$(journal | grep -F "tunnel file ")
t_is "without Table = off: one warning, naming the file" \
  "$(sed 's/^\[lanefold\] [0-9-]* [0-9:]* //' <<<"$warnings")" \
  "tunnel file /etc/wireguard/${LAB_IFC[b]}.conf: its peers' AllowedIPs cover $LAB_SUBNET and it has no Table = off: wg-quick adds a route of its own for the subnet, and a second such tunnel fails to come up (RTNETLINK answers: File exists); add the line Table = off to its [Interface] section"
ct systemctl stop lanefold.service
t_is "after stop" "$(ended)" "inactive success 0"

if ((failures)); then
  echo "--- journal of lanefold.service"
  journal
  echo "--- systemd"
  tail -40 "$stage/systemd.log"
fi
t_summary
