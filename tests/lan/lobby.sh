# Sourced by netns.sh: the lobby scripts under the whole host on A and B
# (lan-lobby, presence on, --control=8422). Both load "act1_test"; B's /lan
# offers A's game; B's console runs "port_lan_join", so B asks A to open
# its lobby and A re-forms its game as one (refusing a second request with
# 409 and one without the token); both scripts walk the stand-in's menus to
# "director: started" within 60 s, the game sockets pair and swap 1000
# datagrams each way, B's session empties and B follows A, and both exit 0.
# Again with B leaving through the main menu first: B does not follow.
# Then A with presence off (lan-lobby-alone): it says so, B hears no game
# and shows no row, join requests flooded at A's port leave its director
# idle, and /lan?host= with the token still acts. Last, A alone with presence on gets 1000 join requests for
# its own id from forged ids: it re-forms once for four, logs the cap once
# and runs on.
#   netns.sh lobby.sh <zizivorazu> <installations directory> <flood>
host=$1
installations=$2
flood=$3
out=$(mktemp -d)
port=8422
failed=0
complain() {
  echo "lobby: $1"
  failed=1
}
expect() {  # host, fixed text
  grep -qF -- "$2" "$out/$1" || complain "$1 did not print: $2"
}
run_host() {  # host, installation, presence
  mkdir -p "$out/live-$1"
  on_host "$1" env -i HOME="$out/home-$1" XDG_CONFIG_HOME="$out/home-$1/cfg" PATH=/usr/bin:/bin \
    TARN_LAN_PRESENCE="$3" TARN_LIVE_DIRECTORY="$out/live-$1" SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy \
    timeout 90 "$host" --run --no-window --control=$port "$installations/$2" >"$out/$1" 2>&1
  echo $? >"$out/$1.code"
}
lan() {  # host, query (acting when not empty)
  local token=""
  [ -n "$2" ] && token="X-Tarn-Token: $(cat "$out/live-$1/control.token" 2>/dev/null)"
  on_host "$1" curl -s -m 5 -H "$token" "127.0.0.1:$port/lan$2"
}
wait_for() {  # host, text, seconds: the host's /lan shows the text
  local i
  for i in $(seq $(($3 * 5))); do
    lan "$1" "" | grep -qF -- "$2" && return 0
    sleep 0.2
  done
  complain "$1's /lan never showed: $2 (it shows: $(lan "$1" "" | tr '\n' '|'))"
  return 1
}

console() {  # host, command
  on_host "$1" curl -s -m 5 -H "X-Tarn-Token: $(cat "$out/live-$1/control.token" 2>/dev/null)" \
    "127.0.0.1:$port/console?command=$2"
}

# A plays and B joins it through the main menu's LAN row command; B's
# installation decides how its network game ends.
join_run() {  # B's installation
  run_host a lan-lobby 1 &
  pids=$!
  run_host b "$1" 1 &
  pids="$pids $!"
  if wait_for b 'presence: playing; 1 LAN game(s) heard; row "Join zzv-a"' 20; then
    wait_for a 'facts: map "act1_test", client 0, session players 0' 5
    console b port_lan_join >/dev/null
    if wait_for a '(step ' 10; then
      lan a '?join=1' | grep -qF 'a lobby script is already running: ' || complain "a took join= while hosting"
      on_host a curl -s -m 5 -o /dev/null -w '%{http_code}' "127.0.0.1:$port/lan?host=1" | grep -qx 403 ||
        complain "a acted on host= without the token"
    fi
    wait_for a 'director: started' 60
    wait_for b 'director: started' 60
  fi
  wait $pids
  for h in a b; do
    [ "$(cat "$out/$h.code")" = 0 ] || complain "$h exited $(cat "$out/$h.code")"
    expect "$h" 'lan: presence on UDP 5166 as "zzv-'"$h"'"'
    expect "$h" 'lan: the lobby started the game'
    expect "$h" 'lan natneg: cookie 5a5a0001 paired with'
  done
  expect b 'lan: joining "zzv-a" (playing)'
  expect a 'lan: 1 player(s) asked to join; re-forming this playing as a LAN lobby for 2'
  expect b 'lan: "zzv-a" has its lobby open; joining'
  expect a 'lan: re-forming this game as a LAN lobby (11 steps)'
  expect a 'lan: the captured campaign is the hosted save (mode 5)'
  expect a 'lan: all 2 players are Ready; starting'
  expect b 'lan: joining the LAN game this machine finds (10 steps)'
  expect b 'lan: front end menu "join" -> "loading"'
}
join_run lan-lobby
expect b 'lan: lost "zzv-a" mid-game; rejoining when its lobby opens'
join_run lan-lobby-leave
expect b 'lan: left "zzv-a" by choice; not rejoining'
grep -qF 'mid-game' "$out/b" && complain "b followed the host it left"

# A with presence off.
run_host a lan-lobby-alone 0 &
pids=$!
run_host b lan-lobby-alone 1 &
pids="$pids $!"
if wait_for b 'facts: map "act1_test"' 20; then
  sleep 2  # more than two announce intervals
  lan b '' | grep -qF 'presence: playing; 0 LAN game(s) heard' || complain "b heard a game: $(lan b '' | tr '\n' '|')"
  lan b '' | grep -qF 'row' && complain "b shows a row"
  on_host c "$flood" --rate 2000 --seconds 1 --target 10.77.0.1 --ours 10.77.0.1 --absent 10.77.0.9 >"$out/flood" 2>&1
  lan a '' | grep -qF 'director: idle' || complain "a's director is not idle: $(lan a '' | tr '\n' '|')"
  # /lan still acts with the token.
  lan a '?host=' | grep -qF 'requested: this game re-forms as a LAN lobby' || complain "a did not take host="
  wait_for a '(step ' 3
fi
wait $pids
for h in a b; do
  [ "$(cat "$out/$h.code")" = 0 ] || complain "alone, $h exited $(cat "$out/$h.code")"
done
expect a 'lan: presence is off: lan.presence=0'
grep -qF 'asked to join' "$out/a" && complain "a heard a join request with presence off"

# A alone with presence on: 1000 join requests for its id from forged ids.
run_host a lan-lobby-alone 1 &
pids=$!
if wait_for a 'presence: playing' 20; then
  on_host c "$flood" --rate 5000 --join-for 10.77.0.1 1000 >"$out/flood" 2>&1
  grep -q '^flood: 1000 join request(s) for ' "$out/flood" || complain "the join flood: $(cat "$out/flood")"
  lan a '' | grep -qF 'director: ' || complain "a stopped answering under the join flood"
fi
wait $pids
[ "$(cat "$out/a.code")" = 0 ] || complain "flooded, a exited $(cat "$out/a.code")"
expect a 'lan: 3 player(s) asked to join; re-forming this playing as a LAN lobby for 4'
[ "$(grep -cF 'lan: more players asked to join than the lobby holds (4); the rest are ignored' "$out/a")" = 1 ] ||
  complain "a did not log the lobby's cap exactly once"
grep -qF 'the lobby now waits for' "$out/a" && complain "a's lobby grew past four"

if [ "$failed" != 0 ]; then
  for h in a b; do echo "--- $h ---"; grep -v 'pe_map\|^\[.*\] \[engine\] \[HB\]' "$out/$h" | tail -60; done
fi
rm -rf "$out"
[ "$failed" = 0 ] && echo "lobby: passed"
exit "$failed"
