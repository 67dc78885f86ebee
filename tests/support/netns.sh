# Network namespaces that stand in for machines on the internet, for tests,
# benchmarks and scripts/try. Source this file; every name it makes starts
# with $NS_PREFIX, and ns_cleanup removes them all.
#
#   "wan"  : the internet: a bridge holding 10.200.0.1/24, where the STUN
#            server and the signaling relay of the test build listen.
#   ns_add_nat_host NAME N : a router namespace "${NAME}-nat" joined to the wan
#            as 10.200.0.(10+N), masquerading a private 192.168.N.0/24, and a
#            host namespace "${NAME}" at 192.168.N.2 behind it.
#   ns_add_public_host NAME N : a host directly on the wan at 10.200.0.(10+N).
#
# Commands run inside with: ip netns exec "$(ns_name NAME)" CMD...

NS_PREFIX=${NS_PREFIX:-tx$$}
NS_WAN_ADDR=10.200.0.1

ns_name() { echo "${NS_PREFIX}-$1"; }

ns_exec() {
  local name=$1
  shift
  ip netns exec "$(ns_name "$name")" "$@"
}

ns_setup_wan() {
  local wan
  wan=$(ns_name wan)
  ip netns add "$wan"
  ip -n "$wan" link set lo up
  ip -n "$wan" link add br0 type bridge
  ip -n "$wan" addr add "$NS_WAN_ADDR/24" dev br0
  ip -n "$wan" link set br0 up
}

# Joins namespace $1 to the wan bridge with address $2 on its interface $3.
ns_join_wan() {
  local ns=$1 addr=$2 ifname=$3 wan
  wan=$(ns_name wan)
  local peer="w${ns: -6}"
  ip link add "$ifname" netns "$ns" type veth peer name "$peer" netns "$wan"
  ip -n "$wan" link set "$peer" master br0 up
  ip -n "$ns" addr add "$addr/24" dev "$ifname"
  ip -n "$ns" link set "$ifname" up
}

ns_add_public_host() {
  local name=$1 n=$2 ns
  ns=$(ns_name "$name")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ns_join_wan "$ns" "10.200.0.$((10 + n))" eth0
}

ns_add_nat_host() {
  local name=$1 n=$2 host router
  host=$(ns_name "$name")
  router=$(ns_name "$name-nat")
  ip netns add "$router"
  ip netns add "$host"
  ip -n "$router" link set lo up
  ip -n "$host" link set lo up
  ns_join_wan "$router" "10.200.0.$((10 + n))" wan0
  ip link add lan0 netns "$router" type veth peer name eth0 netns "$host"
  ip -n "$router" addr add "192.168.$n.1/24" dev lan0
  ip -n "$router" link set lan0 up
  ip -n "$host" addr add "192.168.$n.2/24" dev eth0
  ip -n "$host" link set eth0 up
  ip -n "$host" route add default via "192.168.$n.1"
  ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$router" iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE
  # Like a home router's firewall: unsolicited packets from the internet are
  # dropped before conntrack confirms them. Otherwise their entries would
  # take the very ports that the host's outgoing packets are mapped to, and
  # the NAT would pick other ports (behaving like a symmetric NAT).
  ip netns exec "$router" iptables -A INPUT -i wan0 -m conntrack --ctstate NEW,INVALID -j DROP
}

# The public address a NATed host is seen under.
ns_public_addr() { echo "10.200.0.$((10 + $1))"; }

ns_cleanup() {
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep "^${NS_PREFIX}-" || true); do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Starts coturn as a plain STUN server on the wan address, ports 19302 and
# 3478 (the test build's ICE server list), logging into $1.
ns_start_stun() {
  local log=$1 port
  for port in 19302 3478; do
    ns_exec wan turnserver --stun-only --no-cli --no-tls --no-dtls -n \
      --listening-ip "$NS_WAN_ADDR" --listening-port "$port" --log-file stdout \
      --simple-log >>"$log" 2>&1 &
  done
}

# Waits until something in namespace $1 listens on UDP or TCP port $2.
ns_wait_port() {
  local name=$1 port=$2 i
  for i in $(seq 1 100); do
    if ns_exec "$name" ss -Hlnu "sport = :$port" | grep -q . ||
      ns_exec "$name" ss -Hlnt "sport = :$port" | grep -q .; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing listens on port $port in $name" >&2
  return 1
}
