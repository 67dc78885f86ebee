#!/usr/bin/env bash
# The receiving user's answer, end to end through two NATs: a refusal, a
# ctrl+c at the prompt, an acceptance in a real terminal (tmux), and a
# destination that does not exist.
set -euo pipefail
source "$TARNIX_SOURCE/tests/support/netns.sh"
source "$TARNIX_SOURCE/tests/support/e2e.sh"
work=$(mktemp -d /tmp/tarnix-e2e.XXXXXX)
tmux_socket="tarnix-e2e-$$"
trap 'tmux -L "$tmux_socket" kill-server 2>/dev/null || true; ns_cleanup; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A missing destination fails before anything is fetched: no namespace, no
# relay is reachable here, so a fetch would fail with a transport error.
out=$("$E2E_TARNIX" receive "https://10.200.0.1:9443/link/01ARZ3NDEKTSV4RRFFQ69G5FAV" "$work/missing" 2>&1) && fail "missing destination accepted"
[[ "$out" == "stat $work/missing: no such file or directory" ]] || fail "unexpected: $out"

e2e_setup "$work"
mkdir -p "$work/src" "$work/dst"
head -c 100000 /dev/urandom >"$work/src/data.bin"

# Refusal: the receiver ends without error, the sender with "transfer rejected".
e2e_start_send "$work/refuse.out" "$work/src/data.bin"
link=$(e2e_wait_link "$work/refuse.out")
printf 'n\n' | e2e_receive "$link" "$work/dst" >"$work/refuse.recv" 2>&1 || fail "refusing receiver failed: $(cat "$work/refuse.recv")"
status=0
wait "$E2E_SEND_PID" || status=$?
((status == 1)) || fail "sender exit $status after a refusal"
grep -qx 'transfer rejected' "$work/refuse.out" || fail "sender said: $(cat "$work/refuse.out")"
[[ ! -e "$work/dst/data.bin" ]] || fail "a refused file was written"

# The prompt in a real terminal. Waits for text on the pane.
wait_pane() {
  local text=$1 i
  for i in $(seq 1 300); do
    tmux -L "$tmux_socket" capture-pane -p -t e2e | grep -qF -- "$text" && return 0
    sleep 0.1
  done
  # The whole scrollback: a crash report is longer than the pane.
  tmux -L "$tmux_socket" capture-pane -p -S -5000 -t e2e
  fail "no '$text' on the terminal"
}
run_in_tmux() {
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  tmux -L "$tmux_socket" new-session -d -s e2e -x 200 -y 50 \
    "ip netns exec $(ns_name bob) env TERM=xterm-256color $E2E_TARNIX receive $1 $work/dst; echo EXIT:\$?; sleep 60"
}

# ctrl+c at the prompt: "user aborted", exit 1; the sender sees no consent.
e2e_start_send "$work/abort.out" "$work/src/data.bin"
link=$(e2e_wait_link "$work/abort.out")
run_in_tmux "$link"
wait_pane "Accept files?"
wait_pane "No."
tmux -L "$tmux_socket" send-keys -t e2e C-c
wait_pane "EXIT:1"
wait_pane "user aborted"
wait "$E2E_SEND_PID" && fail "sender succeeded after an aborted prompt"
grep -qx 'transfer rejected' "$work/abort.out" || fail "sender said: $(cat "$work/abort.out")"
[[ ! -e "$work/dst/data.bin" ]] || fail "an aborted transfer wrote a file"

# Accepting by moving the highlight to "Yes!" and pressing enter.
e2e_start_send "$work/accept.out" "$work/src/data.bin"
link=$(e2e_wait_link "$work/accept.out")
run_in_tmux "$link"
wait_pane "Accept files?"
tmux -L "$tmux_socket" send-keys -t e2e Left
sleep 0.3
tmux -L "$tmux_socket" send-keys -t e2e Enter
wait_pane "EXIT:0"
if tmux -L "$tmux_socket" capture-pane -p -t e2e | grep -q "Accept files?"; then
  fail "the prompt stayed on the screen"
fi
wait "$E2E_SEND_PID" || fail "sender failed: $(cat "$work/accept.out")"
cmp "$work/src/data.bin" "$work/dst/data.bin" || fail "accepted file differs"
echo "refusal, abort, acceptance and a missing destination behave"
