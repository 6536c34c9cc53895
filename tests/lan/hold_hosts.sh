# Sourced by netns.sh for netns_checks.sh: each host answers, two seconds
# later still answers, and holds its own address.
i=1
for h in a b c; do
  on_host "$h" true || { echo "hold-hosts: zzv-$h cannot be entered"; exit 1; }
done
sleep 2
for h in a b c; do
  on_host "$h" ip -4 addr show eth0 | grep -q "10.77.0.$i/24" || { echo "hold-hosts: zzv-$h is gone"; exit 1; }
  i=$((i + 1))
done
echo "hold-hosts: passed"
