# Sourced by netns.sh: tarn_lan_drive on all three hosts. Each lists the
# other two as playing; B turns lobby at 2 s and A and C print it; C stops
# at 4 s and is gone from A and B within 4.5 s.
#   netns.sh three_drives.sh <tarn_lan_drive>
drive=$1
out=$(mktemp -d)
on_host a "$drive" --name zzv-a --seconds 10 >"$out/a" 2>&1 &
on_host b "$drive" --name zzv-b --seconds 10 --phase-at 2 lobby >"$out/b" 2>&1 &
on_host c "$drive" --name zzv-c --seconds 4 >"$out/c" 2>&1 &
wait

failed=0
expect() {  # host, pattern
  if ! grep -q -- "$2" "$out/$1"; then
    echo "three-drives: $1 did not print: $2"
    failed=1
  fi
}
for h in a b c; do
  for o in a b c; do
    [ "$h" = "$o" ] || expect "$h" "peer \"zzv-$o\" playing, 1 player(s), from 10.77.0."
  done
done
expect a 'peer "zzv-b" now lobby'
expect c 'peer "zzv-b" now lobby'
for h in a b; do
  gone=$(sed -n 's/^t=\([0-9.]*\) peer "zzv-c" gone$/\1/p' "$out/$h")
  if [ -z "$gone" ] || ! awk -v t="$gone" 'BEGIN { exit !(t <= 4 + 4.5) }'; then
    echo "three-drives: $h did not see zzv-c go within 4.5 s of its stop (${gone:-never})"
    failed=1
  fi
done
if [ "$failed" != 0 ]; then
  for h in a b c; do echo "--- $h ---"; cat "$out/$h"; done
fi
rm -rf "$out"
[ "$failed" = 0 ] && echo "three-drives: passed"
exit "$failed"
