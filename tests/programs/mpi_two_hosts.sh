#!/bin/sh
# A job across two hosts: two network namespaces of this machine play the
# hosts, a third runs mpirun, all joined by a bridge on a /24 that exists only
# inside them. The ranks talk TCP over the virtual links.
#   mpi_two_hosts.sh PREFIXSUM_MPI MPIRUN
# Exit status 77 (skipped) where namespaces cannot be made.
set -u
exe=$1
mpirun=$2
tag=psmpi
net=10.77.0
launcher=$tag-launcher

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
command -v ip >/dev/null 2>&1 || skip "no ip command (iproute2)"
command -v unshare >/dev/null 2>&1 || skip "no unshare command"

# Ends every process in our namespaces and removes them, also those an
# earlier run left behind when it crashed.
teardown() {
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$tag-"); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}
teardown
work=$(mktemp -d /tmp/$tag-XXXXXX)
trap 'teardown; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

ip netns add "$launcher" 2>/dev/null || skip "cannot make network namespaces here"
in_ns() { ns=$1; shift; ip netns exec "$ns" "$@"; }
in_ns "$launcher" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
in_ns "$launcher" ip link set lo up
in_ns "$launcher" ip link add br0 type bridge
in_ns "$launcher" ip addr add $net.10/24 dev br0
in_ns "$launcher" ip link set br0 up
for h in a b; do
  ns=$tag-$h
  ip netns add "$ns" || exit 1
  in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  in_ns "$ns" ip link set lo up
  ip -n "$launcher" link add "port-$h" type veth peer name eth0 netns "$ns" || exit 1
  ip -n "$launcher" link set "port-$h" master br0 up
  addr=$net.$([ $h = a ] && echo 11 || echo 12)
  in_ns "$ns" ip addr add "$addr/24" dev eth0
  in_ns "$ns" ip link set eth0 up
done

# mpirun's remote shell: skips its options, maps the host to its namespace
# and runs the command there under a hostname of its own
agent=$work/agent
cat > "$agent" <<AGENT
#!/bin/sh
while [ \$# -gt 0 ]; do case \$1 in -*) shift ;; *) break ;; esac; done
host=\$1
shift
case \$host in
  $net.11) ns=$tag-a name=host-a ;;
  $net.12) ns=$tag-b name=host-b ;;
  *) echo "agent: unknown host \$host" >&2; exit 1 ;;
esac
exec ip netns exec \$ns unshare --uts sh -c "hostname \$name; \$*"
AGENT
chmod +x "$agent"

# the answer one rank gives, for comparison
expected=$(OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 timeout 60 \
  "$mpirun" --bind-to none -np 1 "$exe" 100003 2 | grep '^Last prefix sum:')

out=$work/out
OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 HWLOC_COMPONENTS=-gl \
  timeout 120 ip netns exec "$launcher" unshare --uts sh -c "hostname launcher; exec \"\$@\"" sh \
  "$mpirun" --host $net.11:2,$net.12:2 -np 4 \
  --mca plm_rsh_agent "$agent" --mca plm_rsh_no_tree_spawn 1 \
  --mca btl tcp,self --mca btl_tcp_if_include $net.0/24 --mca oob_tcp_if_include $net.0/24 \
  --bind-to none -x HWLOC_COMPONENTS \
  "$exe" 100003 2 >"$out" 2>"$work/err"
status=$?
cat "$out"
if [ $status -ne 0 ]; then
  echo "mpirun across the namespaces ended with status $status"
  cat "$work/err"
  exit 1
fi
grep -qx "will use 4 ranks x 2 threads to calculate prefix-sum of 100003 total elements" "$out" &&
  grep -qx "$expected" "$out" && [ "$(tail -n 1 "$out")" = "Prefix Sum verified correctly." ] || {
  echo "expected 4 ranks on two hosts to verify with '$expected'"
  cat "$work/err"
  exit 1
}
echo "verified across two hosts"
