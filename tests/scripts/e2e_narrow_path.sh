#!/usr/bin/env bash
# A path narrower than Ethernet that drops what does not fit without a word
# (the sender's router has an uplink of MTU 1400 and sends no ICMP): the
# transfer still arrives whole and in good time, in smaller packets.
set -euo pipefail
source "$TARNIX_SOURCE/tests/support/netns.sh"
source "$TARNIX_SOURCE/tests/support/e2e.sh"
work=$(mktemp -d /tmp/tarnix-e2e.XXXXXX)
trap 'ns_cleanup; rm -rf "$work"' EXIT
e2e_setup "$work"

router=$(ns_name alice-nat)
uplink_peer="w${router: -6}"
ip -n "$router" link set wan0 mtu 1400
ip -n "$(ns_name wan)" link set "$uplink_peer" mtu 1400
for ns in alice-nat bob-nat; do
  ns_exec "$ns" iptables -A OUTPUT -p icmp --icmp-type fragmentation-needed -j DROP
done

src=$work/src dst=$work/dst
mkdir -p "$src" "$dst"
head -c 20000000 /dev/urandom >"$src/random.bin"

e2e_start_send "$work/send.out" "$src/random.bin"
link=$(e2e_wait_link "$work/send.out")
start=$(date +%s)
status=0
printf 'y\n' | timeout 120 ip netns exec "$(ns_name bob)" "$E2E_TARNIX" receive "$link" "$dst" \
  >"$work/recv.out" 2>"$work/recv.err" || status=$?
e2e_expect_success "$work" "$status"
took=$(($(date +%s) - start))
cmp "$src/random.bin" "$dst/random.bin"
# The rendezvous alone may take up to its 15 s poll; a stalled association
# would hit the receiver's 35 s block limit instead of finishing.
((took < 45)) || { echo "took $took s"; exit 1; }
echo "arrived whole through the narrow path in $took s"
