#!/bin/bash
# netns_checks.sh: what netns.sh promises its scenarios. On a machine whose
# ip cannot make a veth link it exits 77 with its one SKIP line. Two runs at
# once, as two checkouts' suites on one machine start them, each hold their
# three hosts for two seconds and then find every one of them still there.
# Exits 77 when no namespace can be made here at all.
here=$(dirname "${BASH_SOURCE[0]}")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0

mkdir "$out/bin"
cat >"$out/bin/ip" <<'SHIM'
#!/bin/bash
for a in "$@"; do [ "$a" = veth ] && { echo "ip: veth: unknown link kind" >&2; exit 2; }; done
exec "$REAL_IP" "$@"
SHIM
chmod +x "$out/bin/ip"
REAL_IP=$(command -v ip) PATH="$out/bin:$PATH" bash "$here/netns.sh" "$here/hold_hosts.sh" >"$out/noveth" 2>&1
code=$?
if [ "$code" != 77 ] || ! grep -q '^netns: SKIP -- no network namespace can be made here (.*)\.$' "$out/noveth"; then
  echo "netns-checks: without veth it exited $code, not 77 with its SKIP line:"
  cat "$out/noveth"
  failed=1
fi

for run in 1 2; do
  bash "$here/netns.sh" "$here/hold_hosts.sh" >"$out/$run" 2>&1 &
  eval "pid$run=$!"
  sleep 0.5
done
wait "$pid1"
code1=$?
wait "$pid2"
code2=$?
[ "$code1" = 77 ] && [ "$code2" = 77 ] && { cat "$out/1"; exit 77; }
if [ "$code1" != 0 ] || [ "$code2" != 0 ]; then
  for run in 1 2; do sed "s/^/run $run: /" "$out/$run"; done
  failed=1
fi
[ "$failed" = 0 ] && echo "netns-checks: passed"
exit "$failed"
