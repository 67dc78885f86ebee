#!/bin/bash
# `tarnix stun` on a host behind a masquerading NAT: the server-reflexive
# address is the router's public address, the related address the host's
# private one. With the STUN server gone, the probe gives up on it after
# about 5 s and reports that it found nothing.
set -euo pipefail

BUILD=${TARNIX_BUILD:-$(cd "$(dirname "$0")/../../build" && pwd)}
SOURCE=${TARNIX_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN="$BUILD/src/tarnix-local"

# shellcheck source=../support/netns.sh
source "$SOURCE/tests/support/netns.sh"
work=$(mktemp -d)
cleanup() {
  ns_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

ns_setup_wan
ns_add_nat_host client 1
public=$(ns_public_addr 1)
private=192.168.1.2
ns_start_stun "$work/stun.log"
ns_wait_port wan 19302

# Candidate text form.
out=$(ns_exec client "$BIN" stun) || fail "tarnix stun failed: $out"
echo "$out"
[[ $(wc -l <<<"$out") -eq 1 ]] || fail "expected one candidate line, got: $out"
re="^udp4 srflx ${public//./\\.}:([0-9]+) related ${private//./\\.}:([0-9]+) \(resolved: ${public//./\\.}:([0-9]+)\)$"
[[ $out =~ $re ]] || fail "unexpected candidate line: $out"
[[ ${BASH_REMATCH[1]} == "${BASH_REMATCH[3]}" ]] || fail "resolved port differs: $out"

# Address and port only, with either spelling of the flag.
for flag in --ip -i; do
  out=$(ns_exec client "$BIN" stun "$flag") || fail "tarnix stun $flag failed: $out"
  echo "$out"
  [[ $out =~ ^${public//./\\.}:[0-9]+$ ]] || fail "unexpected output of stun $flag: $out"
done

# No STUN server: nothing found, after the 5 s give-up.
for pid in $(ip netns pids "$(ns_name wan)"); do kill "$pid"; done
sleep 0.5
start=$(date +%s%N)
status=0
out=$(ns_exec client "$BIN" stun) || status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
echo "$out (exit $status after ${elapsed_ms} ms)"
[[ $status -eq 1 ]] || fail "expected exit status 1, got $status"
[[ $out == "no srflx candidates found" ]] || fail "unexpected output: $out"
((elapsed_ms >= 4000 && elapsed_ms <= 10000)) || fail "gave up after ${elapsed_ms} ms, expected about 5 s"
echo "PASS"
