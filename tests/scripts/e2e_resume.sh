#!/usr/bin/env bash
# The sender dies in the middle of a file: the receiver fails with an error
# and keeps what arrived; a second run resumes to a byte-identical file.
set -euo pipefail
source "$TARNIX_SOURCE/tests/support/netns.sh"
source "$TARNIX_SOURCE/tests/support/e2e.sh"
work=$(mktemp -d /tmp/tarnix-e2e.XXXXXX)
trap 'ns_cleanup; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
e2e_setup "$work"
mkdir -p "$work/src" "$work/dst"
head -c 300000000 /dev/urandom >"$work/src/big.bin"

e2e_start_send "$work/send1.out" "$work/src/big.bin"
link=$(e2e_wait_link "$work/send1.out")
printf 'y\n' | e2e_receive "$link" "$work/dst" >"$work/recv1.out" 2>"$work/recv1.err" &
recv_pid=$!
# Kill the sender once part of the file has arrived.
for i in $(seq 1 2400); do
  size=$(stat -c %s "$work/dst/big.bin" 2>/dev/null || echo 0)
  ((size > 20000000)) && break
  sleep 0.05
done
echo "killing the sender at $size bytes received"
kill -9 "$E2E_SEND_PID"
status=0
wait "$recv_pid" || status=$?
((status == 1)) || fail "receiver exit $status after losing its sender: $(cat "$work/recv1.out") size $(stat -c %s "$work/dst/big.bin")"
echo "receiver reported: $(tail -n1 "$work/recv1.out")"
[[ -s "$work/recv1.out" ]] || fail "no error shown"
partial=$(stat -c %s "$work/dst/big.bin")
((partial > 0 && partial < 300000000)) || fail "partial size $partial"
cmp -n "$partial" "$work/src/big.bin" "$work/dst/big.bin" || fail "the partial file is not a prefix"

e2e_start_send "$work/send2.out" "$work/src/big.bin"
link=$(e2e_wait_link "$work/send2.out")
printf 'y\n' | e2e_receive "$link" "$work/dst" >"$work/recv2.out" 2>"$work/recv2.err" || fail "second run: $(cat "$work/recv2.out")"
wait "$E2E_SEND_PID" || fail "second sender: $(cat "$work/send2.out")"
cmp "$work/src/big.bin" "$work/dst/big.bin" || fail "resumed file differs"
echo "resumed from $partial bytes to an identical file"
