#!/bin/bash
# netns.sh SCENARIO [ARGS...]
# Runs the bash SCENARIO with three hosts on one private LAN: network
# namespaces zzv-a, zzv-b and zzv-c, each with lo up, eth0 holding
# 10.77.0.1, .2 or .3/24 and a default route (broadcasts need one), joined
# by veth pairs to a bridge in a fourth namespace, zzv-sw. As root through
# ip netns, else inside unshare -rmn; exits 77 with one line when neither
# works. The namespaces are removed on exit. The scenario is sourced with
# its ARGS and runs commands on a host with `on_host a|b|c CMD...`, under
# the host name zzv-a, zzv-b or zzv-c (unshare --uts).
set -u

if [ "${ZZV_NETNS_INNER:-0}" = 1 ]; then
  # A mount namespace of our own: ip netns keeps its files under /run/netns.
  mount -t tmpfs tmpfs /run || { echo "netns: /run cannot be mounted in the namespace"; exit 1; }
elif ! { [ "$(id -u)" = 0 ] && ip netns add "zzv-probe-$$" 2>/dev/null && ip netns del "zzv-probe-$$"; }; then
  if unshare -rmn true 2>/dev/null; then
    ZZV_NETNS_INNER=1 exec unshare -rmn bash "$0" "$@"
  fi
  echo "netns: SKIP -- no network namespace can be made here (neither ip netns as root nor unshare -rmn)"
  exit 77
fi

hosts="a b c"
remove_all() {
  for n in $hosts sw; do ip netns del "zzv-$n" 2>/dev/null; done
  return 0
}
trap remove_all EXIT
remove_all

fail_setup() {
  echo "netns: the three hosts cannot be set up: $1"
  exit 1
}
ip netns add zzv-sw || fail_setup "ip netns add zzv-sw"
ip -n zzv-sw link set lo up && ip -n zzv-sw link add br0 type bridge && ip -n zzv-sw link set br0 up ||
  fail_setup "the bridge"
i=1
for n in $hosts; do
  ip netns add "zzv-$n" &&
    ip -n zzv-sw link add "veth-$n" type veth peer name eth0 netns "zzv-$n" &&
    ip -n zzv-sw link set "veth-$n" master br0 up &&
    ip -n "zzv-$n" link set lo up &&
    ip -n "zzv-$n" addr add "10.77.0.$i/24" dev eth0 &&
    ip -n "zzv-$n" link set eth0 up &&
    ip -n "zzv-$n" route add default dev eth0 || fail_setup "host zzv-$n"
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
