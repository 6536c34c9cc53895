# Sourced by three_hosts.sh for flood_hosts.sh, with the runs' output in $out.
# Four lines name LAN play: presence, the offer, the pairing and the report.
lan_lines_max=4
for h in a b; do
  report=$(grep -F '  lan: presence open; datagrams:' "$out/$h")
  [ -n "$report" ] || { complain "$h printed no LAN report"; continue; }
  n() { echo "$report" | sed -n "s/.* \([0-9][0-9]*\) $1.*/\1/p"; }
  received=$(n received)
  dropped=$(($(n malformed) + $(n oversized) + $(n self-sent) + $(n 'for another target') + $(n 'from a wrong address')))
  held=$(echo "$report" | sed -n 's/.*; \([0-9][0-9]*\) peer(s) held.*/\1/p')
  [ "${received:-0}" -ge 20 ] || complain "$h received only ${received:-0} datagram(s) under the flood"
  [ "$dropped" -le "$received" ] || complain "$h dropped $dropped of $received"
  for c in malformed oversized 'from a wrong address'; do
    [ "$(n "$c")" -gt 0 ] || complain "$h counted no datagram $c"
  done
  [ "${held:-99}" -le 64 ] || complain "$h held ${held:-?} peers"
  lines=$(grep -cE '\] +lan( natneg)?:' "$out/$h")
  [ "$lines" -le "$lan_lines_max" ] || complain "$h printed $lines LAN line(s) under the flood"
done

# Under what is left of the flood, on A and B: the sanitized driver pairs
# and swaps its pings; the plain one, on a cookie of its own, shows how much
# the resident set grows (the sanitizer's quarantine would hide that).
drive_pids=
for side in 0 1; do
  h=$([ $side = 0 ] && echo a || echo b)
  address=10.77.0.$((side + 1))
  on_host "$h" "$FLOOD_DRIVE_ASAN" --name "asan-$h" --seconds 5 --pair 0x5A5A0001 $side "$address:6501" \
    --pings 1000 --report >"$out/asan-$h" 2>&1 &
  drive_pids="$drive_pids $!"
  on_host "$h" "$drive" --name "plain-$h" --seconds 5 --pair 0x5A5A0002 $side "$address:6502" \
    --pings 1000 --report >"$out/plain-$h" 2>&1 &
  drive_pids="$drive_pids $!"
done
wait $drive_pids
wait "$flood_pid"
grep -q 'sent in' "$out/flood" || complain "the flood did not finish its count"
for d in asan-a asan-b plain-a plain-b; do
  grep -q 'paired with 10.77.0.' "$out/$d" || complain "$d did not pair"
  grep -q '1000 ping(s) sent, 1000 heard' "$out/$d" || complain "$d did not swap its pings"
  grep -q 'ERROR: AddressSanitizer\|runtime error' "$out/$d" && complain "$d: a sanitizer report"
  held=$(sed -n 's/.*; at most \([0-9]*\) peer(s) held.*/\1/p' "$out/$d")
  [ "${held:-99}" -le 64 ] || complain "$d held ${held:-?} peers"
  evicted=$(sed -n 's/.* \([0-9]*\) peer(s) evicted.*/\1/p' "$out/$d")
  [ "${evicted:-0}" -gt 0 ] || complain "$d evicted no peer under 10,000 announcing ids"
done
for d in a b; do
  grep -F '  lan: presence open;' "$out/$d" | sed "s/^.*\]   /$d: /"
done
for d in asan-a asan-b plain-a plain-b; do
  grep 'drive: counted' "$out/$d" | sed "s/^/$d: /"
done
for d in plain-a plain-b; do
  grew=$(sed -n 's/.*resident set grew \(-*[0-9]*\) KiB.*/\1/p' "$out/$d")
  [ "${grew:-9999}" -lt 1024 ] || complain "$d grew its resident set by ${grew:-?} KiB"
done
if [ "$failed" != 0 ]; then
  for f in flood asan-a asan-b plain-a plain-b; do echo "--- $f ---"; tail -20 "$out/$f"; done
fi
