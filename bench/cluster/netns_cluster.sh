# A cluster of H hosts on this machine, for MPI jobs over real TCP links:
# network namespaces play the hosts, one more runs mpirun, all on a bridge on
# a private /24 that exists only inside them. Sourced by the scripts beside
# it and by tests/programs/mpi_hosts.sh; needs root, ip (iproute2) and
# unshare, and for delayed links vde_switch and wirefilter (Debian's vde2).
#
#   CLUSTER_TAG=psmpi CLUSTER_NET=10.77.0   namespace prefix, the /24's octets
#   cluster_check                  status 77 and why, where it cannot run
#   cluster_up H [DELAY_MS [JITTER_MS]]
#                                  hosts TAG-h1..TAG-hH at NET.11.., named
#                                  host-1..; with DELAY_MS, each host's link
#                                  is delayed that much in both directions, so
#                                  one hop between hosts crosses two delays
#   cluster_hosts SLOTS            "NET.11:SLOTS,NET.12:SLOTS,..." for --host
#   cluster_mpirun MPIRUN ARGS...  mpirun in the launcher namespace, its
#                                  daemons started on the hosts, TCP only;
#                                  ended after CLUSTER_TIMEOUT s (600)
#   cluster_down                   every TAG- namespace and its processes gone,
#                                  also those a crashed run left behind
# cluster_up installs an EXIT trap that calls cluster_down and removes its
# folder (CLUSTER_DIR); a caller with its own EXIT trap calls cluster_down.

CLUSTER_TAG=${CLUSTER_TAG:-psmpi}
CLUSTER_NET=${CLUSTER_NET:-10.77.0}
CLUSTER_LAUNCHER=$CLUSTER_TAG-launcher
CLUSTER_H=0
CLUSTER_DIR=

cluster_check() {
  [ "$(id -u)" = 0 ] || { echo "needs root to make network namespaces"; return 77; }
  for c in ip unshare; do
    command -v $c >/dev/null 2>&1 || { echo "no $c command"; return 77; }
  done
  ip netns add "$CLUSTER_TAG-probe" 2>/dev/null || {
    echo "cannot make network namespaces here"
    return 77
  }
  ip netns del "$CLUSTER_TAG-probe"
}

cluster_down() {
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$CLUSTER_TAG-"); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$CLUSTER_DIR" ] && rm -rf "$CLUSTER_DIR"
  CLUSTER_DIR=
  return 0
}

_cluster_in() { _ns=$1; shift; ip netns exec "$_ns" "$@"; }

# the MAC of host h's link (0: the launcher's bridge)
_cluster_mac() { printf '02:77:00:00:%02x:%02x' $(($1 / 256)) $(($1 % 256)); }

_cluster_ns() {
  ip netns add "$1" || return 1
  _cluster_in "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  _cluster_in "$1" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  _cluster_in "$1" ip link set lo up
}

# host h's link through a hub and a wirefilter: port-h and tap a-h on bridge
# b-h, tap z-h on the network's bridge, the wirefilter between the two taps
_cluster_delay() {
  h=$1 delay=$2 jitter=$3
  l=$CLUSTER_LAUNCHER
  ip -n "$l" link add "b-$h" type bridge || return 1
  ip -n "$l" link set "b-$h" up
  ip -n "$l" link set "port-$h" nomaster
  ip -n "$l" link set "port-$h" master "b-$h"
  ip -n "$l" tuntap add dev "a-$h" mode tap || return 1
  ip -n "$l" tuntap add dev "z-$h" mode tap || return 1
  ip -n "$l" link set "a-$h" master "b-$h" up
  ip -n "$l" link set "z-$h" master br0 up
  sock=$CLUSTER_DIR/vde-$h
  spec=$delay
  [ -n "$jitter" ] && spec=$delay+$jitter
  _cluster_in "$l" vde_switch --daemon --hub --tap "a-$h" --sock "$sock" \
    </dev/null >"$CLUSTER_DIR/vde-$h.log" 2>&1 || return 1
  # wirefilter ends when its standard input does: sleep keeps it open
  _cluster_in "$l" setsid -f sh -c "sleep infinity | wirefilter -v $sock:tap://z-$h -d $spec" \
    </dev/null >"$CLUSTER_DIR/wirefilter-$h.log" 2>&1
}

cluster_up() {
  CLUSTER_H=$1
  delay=${2:-}
  jitter=${3:-}
  if [ -n "$delay" ]; then
    for c in vde_switch wirefilter; do
      command -v $c >/dev/null 2>&1 || { echo "cluster: no $c (Debian's vde2)" >&2; return 1; }
    done
  fi
  cluster_down
  CLUSTER_DIR=$(mktemp -d "/tmp/$CLUSTER_TAG-XXXXXX")
  trap 'cluster_down' EXIT
  trap 'exit 1' INT TERM HUP
  l=$CLUSTER_LAUNCHER
  _cluster_ns "$l" || return 1
  ip -n "$l" link add br0 type bridge
  ip -n "$l" link set br0 address "$(_cluster_mac 0)"
  ip -n "$l" addr add "$CLUSTER_NET.1/24" dev br0
  ip -n "$l" link set br0 up
  neighbours=$CLUSTER_DIR/neighbours
  echo "neigh replace $CLUSTER_NET.1 lladdr $(_cluster_mac 0) dev eth0 nud permanent" >"$neighbours"
  h=1
  while [ $h -le "$CLUSTER_H" ]; do
    echo "neigh replace $CLUSTER_NET.$((10 + h)) lladdr $(_cluster_mac $h) dev eth0 nud permanent"
    h=$((h + 1))
  done >>"$neighbours"
  h=1
  while [ $h -le "$CLUSTER_H" ]; do
    ns=$CLUSTER_TAG-h$h
    _cluster_ns "$ns" || return 1
    ip -n "$l" link add "port-$h" type veth peer name eth0 netns "$ns" || return 1
    ip -n "$l" link set "port-$h" master br0 up
    ip -n "$ns" link set eth0 address "$(_cluster_mac $h)"
    ip -n "$ns" addr add "$CLUSTER_NET.$((10 + h))/24" dev eth0
    ip -n "$ns" link set eth0 up
    # static neighbours: no ARP over the delayed hubs
    grep -v " $CLUSTER_NET.$((10 + h)) " "$neighbours" | ip -n "$ns" -batch - || return 1
    if [ -n "$delay" ]; then
      _cluster_delay $h "$delay" "$jitter" || return 1
    fi
    h=$((h + 1))
  done
  sed 's/dev eth0/dev br0/' "$neighbours" | grep -v " $CLUSTER_NET.1 " | ip -n "$l" -batch - || return 1

  # mpirun's remote shell: skips its options, maps the address to its
  # namespace and runs the command there under the host's name
  cat >"$CLUSTER_DIR/agent" <<AGENT
#!/bin/sh
while [ \$# -gt 0 ]; do case \$1 in -*) shift ;; *) break ;; esac; done
host=\$1
shift
case \$host in
  $CLUSTER_NET.*) h=\$((\${host##*.} - 10)) ;;
  *) echo "agent: unknown host \$host" >&2; exit 1 ;;
esac
[ \$h -ge 1 ] && [ \$h -le $CLUSTER_H ] || { echo "agent: unknown host \$host" >&2; exit 1; }
exec ip netns exec $CLUSTER_TAG-h\$h unshare --uts sh -c "hostname host-\$h; \$*"
AGENT
  chmod +x "$CLUSTER_DIR/agent"
}

cluster_hosts() {
  list=
  h=1
  while [ $h -le "$CLUSTER_H" ]; do
    list=$list${list:+,}$CLUSTER_NET.$((10 + h)):$1
    h=$((h + 1))
  done
  echo "$list"
}

cluster_mpirun() {
  mpirun=$1
  shift
  OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 HWLOC_COMPONENTS=-gl \
    timeout "${CLUSTER_TIMEOUT:-600}" ip netns exec "$CLUSTER_LAUNCHER" unshare --uts sh -c 'hostname launcher; exec "$@"' sh \
    "$mpirun" --mca plm_rsh_agent "$CLUSTER_DIR/agent" --mca plm_rsh_no_tree_spawn 1 \
    --mca pml ob1 --mca btl tcp,self \
    --mca btl_tcp_if_include "$CLUSTER_NET.0/24" --mca oob_tcp_if_include "$CLUSTER_NET.0/24" \
    -x HWLOC_COMPONENTS "$@"
}
