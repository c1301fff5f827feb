# A cluster of H hosts on this machine, for MPI jobs over real TCP links:
# network namespaces play the hosts, one more runs mpirun, all on a bridge on
# a private /24 that exists only inside them. Sourced by the scripts beside
# it and by tests/programs/mpi_hosts.sh; needs root, ip (iproute2) and
# unshare, and for delayed links vde_switch and wirefilter (Debian's vde2).
#
#   CLUSTER_TAG=psmpi CLUSTER_NET=10.77.0   namespace prefix, the /24's octets;
#                                  clusters of other tags are left alone
#   cluster_check                  status 77 and why, where it cannot run
#   cluster_up H [DELAY_MS [JITTER_MS]]
#                                  hosts TAG-h1..TAG-hH at NET.11.., named
#                                  host-1..; with DELAY_MS, each host's link
#                                  is delayed that much in both directions, so
#                                  one hop between hosts crosses two delays.
#                                  Each host runs on CPUs of its own, an even
#                                  slice of those allowed here (a CPU each in
#                                  turn when hosts outnumber them), as hosts
#                                  of a real cluster would; the links' hubs
#                                  and filters run on any
#   cluster_hosts SLOTS            "NET.11:SLOTS,NET.12:SLOTS,..." for --host
#   cluster_mpirun MPIRUN ARGS...  mpirun in the launcher namespace, its
#                                  daemons started on the hosts, TCP only;
#                                  ended after CLUSTER_TIMEOUT s (600)
#   cluster_cpus H                 the CPUs host H runs on
#   cluster_launcher MPIRUN SLOTS  writes CLUSTER_DIR/mpirun, which runs
#                                  cluster_mpirun MPIRUN with every host at
#                                  SLOTS slots and its own arguments (for
#                                  tools that take a launcher command), and
#                                  prints its path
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
  for _cc in ip unshare taskset; do
    command -v $_cc >/dev/null 2>&1 || { echo "no $_cc command"; return 77; }
  done
  ip netns add "$CLUSTER_TAG-probe" 2>/dev/null || {
    echo "cannot make network namespaces here"
    return 77
  }
  ip netns del "$CLUSTER_TAG-probe"
}

cluster_down() {
  for _cns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$CLUSTER_TAG-"); do
    for _cpid in $(ip netns pids "$_cns" 2>/dev/null); do kill -KILL "$_cpid" 2>/dev/null; done
    ip netns del "$_cns" 2>/dev/null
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
  _ch=$1 _cdelay=$2 _cjitter=$3
  _cl=$CLUSTER_LAUNCHER
  ip -n "$_cl" link add "b-$_ch" type bridge || return 1
  ip -n "$_cl" link set "b-$_ch" up
  ip -n "$_cl" link set "port-$_ch" nomaster
  ip -n "$_cl" link set "port-$_ch" master "b-$_ch"
  ip -n "$_cl" tuntap add dev "a-$_ch" mode tap || return 1
  ip -n "$_cl" tuntap add dev "z-$_ch" mode tap || return 1
  ip -n "$_cl" link set "a-$_ch" master "b-$_ch" up
  ip -n "$_cl" link set "z-$_ch" master br0 up
  _csock=$CLUSTER_DIR/vde-$_ch
  _cspec=$_cdelay
  [ -n "$_cjitter" ] && _cspec=$_cdelay+$_cjitter
  _cluster_in "$_cl" vde_switch --daemon --hub --tap "a-$_ch" --sock "$_csock" \
    </dev/null >"$CLUSTER_DIR/vde-$_ch.log" 2>&1 || return 1
  # wirefilter ends when its standard input does: sleep keeps it open
  _cluster_in "$_cl" setsid -f sh -c "sleep infinity | wirefilter -v $_csock:tap://z-$_ch -d $_cspec" \
    </dev/null >"$CLUSTER_DIR/wirefilter-$_ch.log" 2>&1
}

cluster_up() {
  CLUSTER_H=$1
  _cdelay=${2:-}
  _cjitter=${3:-}
  if [ -n "$_cdelay" ]; then
    for _cc in vde_switch wirefilter; do
      command -v $_cc >/dev/null 2>&1 || { echo "cluster: no $_cc (Debian's vde2)" >&2; return 1; }
    done
  fi
  cluster_down
  CLUSTER_DIR=$(mktemp -d "/tmp/$CLUSTER_TAG-XXXXXX")
  trap 'cluster_down' EXIT
  trap 'exit 1' INT TERM HUP
  _cl=$CLUSTER_LAUNCHER
  _cluster_ns "$_cl" || return 1
  ip -n "$_cl" link add br0 type bridge
  ip -n "$_cl" link set br0 address "$(_cluster_mac 0)"
  ip -n "$_cl" addr add "$CLUSTER_NET.1/24" dev br0
  ip -n "$_cl" link set br0 up
  _cneighbours=$CLUSTER_DIR/neighbours
  echo "neigh replace $CLUSTER_NET.1 lladdr $(_cluster_mac 0) dev eth0 nud permanent" >"$_cneighbours"
  _ch=1
  while [ $_ch -le "$CLUSTER_H" ]; do
    echo "neigh replace $CLUSTER_NET.$((10 + _ch)) lladdr $(_cluster_mac $_ch) dev eth0 nud permanent"
    _ch=$((_ch + 1))
  done >>"$_cneighbours"
  _ch=1
  while [ $_ch -le "$CLUSTER_H" ]; do
    _cns=$CLUSTER_TAG-h$_ch
    _cluster_ns "$_cns" || return 1
    ip -n "$_cl" link add "port-$_ch" type veth peer name eth0 netns "$_cns" || return 1
    ip -n "$_cl" link set "port-$_ch" master br0 up
    ip -n "$_cns" link set eth0 address "$(_cluster_mac $_ch)"
    ip -n "$_cns" addr add "$CLUSTER_NET.$((10 + _ch))/24" dev eth0
    ip -n "$_cns" link set eth0 up
    # static neighbours: no ARP over the delayed hubs
    grep -v " $CLUSTER_NET.$((10 + _ch)) " "$_cneighbours" | ip -n "$_cns" -batch - || return 1
    if [ -n "$_cdelay" ]; then
      _cluster_delay $_ch "$_cdelay" "$_cjitter" || return 1
    fi
    _ch=$((_ch + 1))
  done
  sed 's/dev eth0/dev br0/' "$_cneighbours" | grep -v " $CLUSTER_NET.1 " | ip -n "$_cl" -batch - || return 1
  # "h cpulist" for each host
  awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status | awk -v H="$CLUSTER_H" -F, '{
    n = 0
    for (i = 1; i <= NF; i++) {
      k = split($i, r, "-"); lo = r[1]; hi = k > 1 ? r[2] : r[1]
      for (c = lo; c <= hi; c++) cpu[n++] = c
    }
    for (h = 1; h <= H; h++) {
      if (H <= n) { lo = int((h - 1) * n / H); hi = int(h * n / H) - 1 }
      else { lo = (h - 1) % n; hi = lo }
      list = cpu[lo]
      for (c = lo + 1; c <= hi; c++) list = list "," cpu[c]
      print h, list
    }
  }' >"$CLUSTER_DIR/cpus"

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
cpus=\$(awk -v h=\$h '\$1 == h { print \$2 }' "$CLUSTER_DIR/cpus")
[ -n "\$cpus" ] || { echo "agent: unknown host \$host" >&2; exit 1; }
exec ip netns exec $CLUSTER_TAG-h\$h taskset -c \$cpus unshare --uts sh -c "hostname host-\$h; \$*"
AGENT
  chmod +x "$CLUSTER_DIR/agent"
}

cluster_cpus() {
  awk -v h="$1" '$1 == h { print $2 }' "$CLUSTER_DIR/cpus"
}

cluster_hosts() {
  _clist=
  _ch=1
  while [ $_ch -le "$CLUSTER_H" ]; do
    _clist=$_clist${_clist:+,}$CLUSTER_NET.$((10 + _ch)):$1
    _ch=$((_ch + 1))
  done
  echo "$_clist"
}

cluster_mpirun() {
  _cmpirun=$1
  shift
  OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 HWLOC_COMPONENTS=-gl \
    timeout "${CLUSTER_TIMEOUT:-600}" ip netns exec "$CLUSTER_LAUNCHER" \
    unshare --uts sh -c 'hostname launcher; exec "$@"' sh \
    "$_cmpirun" --mca plm_rsh_agent "$CLUSTER_DIR/agent" --mca plm_rsh_no_tree_spawn 1 \
    --mca pml ob1 --mca btl tcp,self \
    --mca btl_tcp_if_include "$CLUSTER_NET.0/24" --mca oob_tcp_if_include "$CLUSTER_NET.0/24" \
    -x HWLOC_COMPONENTS "$@"
}

cluster_launcher() {
  {
    echo "#!/bin/sh"
    echo "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 HWLOC_COMPONENTS=-gl \\"
    echo "  exec timeout ${CLUSTER_TIMEOUT:-600} ip netns exec $CLUSTER_LAUNCHER \\"
    echo "  unshare --uts sh -c 'hostname launcher; exec \"\$@\"' sh \\"
    echo "  $1 --mca plm_rsh_agent $CLUSTER_DIR/agent --mca plm_rsh_no_tree_spawn 1 \\"
    echo "  --mca pml ob1 --mca btl tcp,self \\"
    echo "  --mca btl_tcp_if_include $CLUSTER_NET.0/24 --mca oob_tcp_if_include $CLUSTER_NET.0/24 \\"
    echo "  -x HWLOC_COMPONENTS --host $(cluster_hosts "$2") \"\$@\""
  } >"$CLUSTER_DIR/mpirun"
  chmod +x "$CLUSTER_DIR/mpirun"
  echo "$CLUSTER_DIR/mpirun"
}
