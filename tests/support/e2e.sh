# Two machines behind their own NATs, a STUN server and a signaling relay
# on the "internet", all in network namespaces, for end-to-end runs of
# tarnix-local. Source after netns.sh; needs TARNIX_BUILD and TARNIX_SOURCE.
#
#   e2e_setup WORKDIR    namespaces alice (behind NAT 1) and bob (behind NAT 2),
#                        coturn and tarnix-relay on the wan
#   e2e_start_send LOG FILE...   starts `tarnix send` on alice; sets E2E_SEND_PID
#   e2e_wait_link LOG    prints the share link once the offer is on the relay
#   e2e_receive ARGS...  runs `tarnix receive` on bob (stdin as given)
#   e2e_expect_success WORKDIR STATUS   waits for the sender; both must have
#                        succeeded (STATUS: the receiver's), else shows their output

E2E_TARNIX="${E2E_TARNIX:-$TARNIX_BUILD/src/tarnix-local}"
E2E_RELAY="$TARNIX_BUILD/src/tarnix-relay"

e2e_setup() {
  local work=$1
  mkdir -p "$work"
  bash "$TARNIX_SOURCE/tests/support/pki.sh" "$TARNIX_BUILD/test-pki"
  ns_setup_wan
  ns_add_nat_host alice 1
  ns_add_nat_host bob 2
  ns_start_stun "$work/stun.log"
  ns_exec wan "$E2E_RELAY" --listen "$NS_WAN_ADDR:9443" \
    --cert "$TARNIX_BUILD/test-pki/server.pem" --key "$TARNIX_BUILD/test-pki/server.key" \
    >"$work/relay.log" 2>&1 &
  ns_wait_port wan 19302
  ns_wait_port wan 3478
  ns_wait_port wan 9443
}

e2e_start_send() {
  local log=$1
  shift
  # exec all the way down, so that E2E_SEND_PID is tarnix itself.
  (exec ip netns exec "$(ns_name alice)" env ${E2E_SEND_ENV:-} "$E2E_TARNIX" send "$@" \
    >"$log" 2>"$log.err" </dev/null) &
  E2E_SEND_PID=$!
}

# The link is printed before the offer is posted; "wait for answer..."
# comes once it is stored, so a receiver started after it finds the offer.
e2e_wait_link() {
  local log=$1 i
  for i in $(seq 1 600); do
    if grep -q '^wait for answer\.\.\.$' "$log" 2>/dev/null; then
      grep -A1 '^You can manually copy the following content:$' "$log" | tail -n1
      return 0
    fi
    if [[ -n "${E2E_SEND_PID:-}" ]] && ! kill -0 "$E2E_SEND_PID" 2>/dev/null; then
      echo "the sender ended before publishing its offer:" >&2
      cat "$log" "$log.err" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "no share link after 60 s" >&2
  return 1
}

e2e_receive() { ns_exec bob env ${E2E_RECV_ENV:-} "$E2E_TARNIX" receive "$@"; }

# The receiver's output is expected in WORKDIR/recv.out and recv.err, the
# sender's where e2e_start_send put it (WORKDIR/send.out).
e2e_expect_success() {
  local work=$1 recv_status=$2 send_status=0
  wait "$E2E_SEND_PID" || send_status=$?
  ((recv_status == 0 && send_status == 0)) && return 0
  echo "sender ($send_status):"
  cat "$work/send.out" "$work/send.out.err"
  echo "receiver ($recv_status):"
  cat "$work/recv.out" "$work/recv.err"
  exit 1
}
