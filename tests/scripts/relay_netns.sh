# The test build's relay as the end-to-end tests use it: tarnix-relay on the
# namespace "internet" at 10.200.0.1:9443 with the certificate of
# build/test-pki, reached from a host behind a NAT by the program's own
# relay client with its built-in test settings.
set -euo pipefail
: "${TARNIX_BUILD:?}" "${TARNIX_SOURCE:?}"
source "$TARNIX_SOURCE/tests/support/netns.sh"
work=$(mktemp -d /tmp/tarnix-relay-netns.XXXXXX)
cleanup() {
  ns_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

bash "$TARNIX_SOURCE/tests/support/pki.sh" "$TARNIX_BUILD/test-pki"
ns_setup_wan
ns_add_nat_host client 1
ip netns exec "$(ns_name wan)" "$TARNIX_BUILD/src/tarnix-relay" --listen "$NS_WAN_ADDR:9443" \
  --cert "$TARNIX_BUILD/test-pki/server.pem" --key "$TARNIX_BUILD/test-pki/server.key" \
  >"$work/relay.out" 2>"$work/relay.log" &
relay_pid=$!
ns_wait_port wan 9443

status=0
ns_exec client env TARNIX_TEST_RELAY_UP=1 "$TARNIX_BUILD/tests/rendezvous_test" \
  --gtest_filter='RendezvousBuiltInRelayTest.*' --gtest_brief=1 || status=$?
if ((status == 0)) && ! grep -q "listening on https://10.200.0.1:9443/" "$work/relay.out"; then
  echo "relay start line missing" >&2
  status=1
fi

kill -TERM "$relay_pid"
relay_status=0
wait "$relay_pid" || relay_status=$?
if ((relay_status != 0)); then
  echo "relay exited with $relay_status on SIGTERM" >&2
  cat "$work/relay.log" >&2
  status=1
fi
if grep -q "the offer blob" "$work/relay.log"; then
  echo "the relay logged a blob" >&2
  status=1
fi
exit "$status"
