# Sourced by netns.sh: the whole host on A and B (lan-pair0, lan-pair1,
# presence on) pairs its game sockets through the LAN negotiation and swaps
# 1000 numbered datagrams; both exit 0 within 5 s; C's driver lists both.
#   netns.sh three_hosts.sh <zizivorazu> <installations directory> <tarn_lan_drive> [<flood> <flood table>]
host=$1
installations=$2
drive=$3
out=$(mktemp -d)
run_host() {  # host, installation
  local t0 t1 code
  t0=$(date +%s%N)
  on_host "$1" env -i HOME="$out/home-$1" XDG_CONFIG_HOME="$out/home-$1/cfg" PATH=/usr/bin:/bin \
    TARN_LAN_PRESENCE=1 SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy ${HOST_ENV:-} \
    timeout 30 "$host" --run --no-window "$installations/$2" >"$out/$1" 2>&1
  code=$?
  t1=$(date +%s%N)
  echo "$code $(((t1 - t0) / 1000000))" >"$out/$1.result"
}
if [ -n "${FLOOD_FROM_C:-}" ]; then
  on_host c $FLOOD_FROM_C >"$out/flood" 2>&1 &
  flood_pid=$!
  # The hosts start once the flood is on them, however long a loaded machine
  # takes to start it.
  for _ in $(seq 100); do
    grep -q '^flood: sending' "$out/flood" && break
    sleep 0.1
  done
fi
on_host c "$drive" --name zzv-c --seconds 4 >"$out/c" 2>&1 &
pids=$!
sleep 0.2
run_host a lan-pair0 &
pids="$pids $!"
run_host b lan-pair1 &
pids="$pids $!"
wait $pids

failed=0
complain() {
  echo "three-hosts: $1"
  failed=1
}
expect() {  # host, fixed text
  grep -qF -- "$2" "$out/$1" || complain "$1 did not print: $2"
}
for h in a b; do
  read -r code ms <"$out/$h.result"
  [ "$code" = 0 ] || complain "$h exited $code"
  [ "$ms" -le "${HOST_MS_LIMIT:-5000}" ] || complain "$h took $ms ms"
done
expect a 'lan: presence on UDP 5166 as "zzv-a"'
expect a 'lan natneg: cookie 5a5a0001, side 0, offering 10.77.0.1:6500'
expect a 'lan natneg: cookie 5a5a0001 paired with 10.77.0.2:6500'
expect b 'lan: presence on UDP 5166 as "zzv-b"'
expect b 'lan natneg: cookie 5a5a0001, side 1, offering 10.77.0.2:6500'
expect b 'lan natneg: cookie 5a5a0001 paired with 10.77.0.1:6500'
expect c 'peer "zzv-a" playing, 1 player(s), from 10.77.0.1'
expect c 'peer "zzv-b" playing, 1 player(s), from 10.77.0.2'
[ -n "${THREE_HOSTS_CHECK:-}" ] && . "$THREE_HOSTS_CHECK"
if [ "$failed" != 0 ]; then
  for h in a b c; do echo "--- $h ---"; grep -v 'pe_map\|^\[.*\] \[engine\] \[HB\]' "$out/$h" | tail -60; done
fi
rm -rf "$out"
[ "$failed" = 0 ] && echo "three-hosts: passed"
exit "$failed"
