#!/bin/bash
# netns.sh SCENARIO [ARGS...]
# Runs the bash SCENARIO with three hosts on one private LAN: network
# namespaces zzv-a, zzv-b and zzv-c, each with lo up, eth0 holding
# 10.77.0.1, .2 or .3/24 and a default route (broadcasts need one), joined
# by veth pairs to a bridge in a fourth namespace, zzv-sw, made with
# ip netns. The namespaces are removed on exit. The scenario is sourced with
# its ARGS and runs commands on a host with `on_host a|b|c CMD...`, under
# the host name zzv-a, zzv-b or zzv-c (unshare --uts).
#
# Each run has a mount namespace of its own with its own /run, so the names
# under /run/netns are its own too: two runs at once (two checkouts' suites
# on one machine) cannot remove each other's hosts. As root that is
# unshare -m, else unshare -rmn. Where neither works, or the hosts cannot be
# set up, it exits 77 with one line, as the other namespace tests do.
set -u

skip() {
  echo "netns: SKIP -- no network namespace can be made here ($1)."
  exit 77
}

if [ "${ZZV_NETNS_INNER:-0}" != 1 ]; then
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    ZZV_NETNS_INNER=1 exec unshare -m bash "$0" "$@"
  elif unshare -rmn true 2>/dev/null; then
    ZZV_NETNS_INNER=1 exec unshare -rmn bash "$0" "$@"
  fi
  skip "neither unshare -m as root nor unshare -rmn works"
fi
mount -t tmpfs tmpfs /run 2>/dev/null || skip "/run cannot be mounted in a mount namespace"

hosts="a b c"
remove_all() {
  for n in $hosts sw; do ip netns del "zzv-$n" 2>/dev/null; done
  return 0
}
trap remove_all EXIT
remove_all

ip netns add zzv-sw 2>/dev/null || skip "ip netns add fails"
ip -n zzv-sw link set lo up && ip -n zzv-sw link add br0 type bridge && ip -n zzv-sw link set br0 up ||
  skip "no bridge can be made"
i=1
for n in $hosts; do
  ip netns add "zzv-$n" &&
    ip -n zzv-sw link add "veth-$n" type veth peer name eth0 netns "zzv-$n" &&
    ip -n zzv-sw link set "veth-$n" master br0 up &&
    ip -n "zzv-$n" link set lo up &&
    ip -n "zzv-$n" addr add "10.77.0.$i/24" dev eth0 &&
    ip -n "zzv-$n" link set eth0 up &&
    ip -n "zzv-$n" route add default dev eth0 || skip "host zzv-$n cannot be joined to the bridge"
  i=$((i + 1))
done

on_host() {
  local n=$1
  shift
  nsenter --net="/run/netns/zzv-$n" unshare --uts sh -c 'hostname "$0" && exec "$@"' "zzv-$n" "$@"
}

scenario=$1
shift
. "$scenario"
