#!/usr/bin/env bash
# Two machines, each behind its own NAT: several files in one run arrive
# byte-identical, a partial file is resumed, an archive travels as it is,
# and a name with control characters is shown escaped.
set -euo pipefail
source "$TARNIX_SOURCE/tests/support/netns.sh"
source "$TARNIX_SOURCE/tests/support/e2e.sh"
work=$(mktemp -d /tmp/tarnix-e2e.XXXXXX)
trap 'ns_cleanup; rm -rf "$work"' EXIT
e2e_setup "$work"

src=$work/src dst=$work/dst
mkdir -p "$src" "$dst"
: >"$src/empty.txt"
printf x >"$src/one.bin"
head -c 10000000 /dev/urandom >"$src/random.bin"
for i in $(seq 1 200000); do echo "line $i of a compressible text file"; done >"$src/notes.txt"
head -c 3000000 /dev/urandom >"$src/photos.zip"
head -c 5000000 /dev/urandom >"$src/resumed.bin"
head -c 1234567 "$src/resumed.bin" >"$dst/resumed.bin"
esc_name=$'bell\x07esc\x1b[31m.txt'
echo "tricky name" >"$src/$esc_name"

e2e_start_send "$work/send.out" "$src/empty.txt" "$src/one.bin" "$src/random.bin" \
  "$src/notes.txt" "$src/photos.zip" "$src/resumed.bin" "$src/$esc_name"
link=$(e2e_wait_link "$work/send.out")
echo "share link: $link"

status=0
printf 'y\n' | e2e_receive "$link" "$dst" >"$work/recv.out" 2>"$work/recv.err" || status=$?
e2e_expect_success "$work" "$status"

for f in empty.txt one.bin random.bin notes.txt photos.zip resumed.bin "$esc_name"; do
  cmp "$src/$f" "$dst/$f" || { echo "differs: $f"; exit 1; }
done
grep -q 'wait for send file\.\.\.' "$work/recv.out"
grep -qF 'bell\x07esc\x1b[31m.txt' "$work/recv.err" || { echo "name not escaped"; cat -v "$work/recv.err"; exit 1; }
if grep -q $'\x1b\\[31m' "$work/recv.err"; then echo "raw escape reached the terminal"; exit 1; fi
stat -c %a "$dst/random.bin" | grep -qx 644
echo "all files arrived identical"
