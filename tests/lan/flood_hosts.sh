# Sourced by netns.sh: three_hosts.sh while C floods A and B (unicast and
# broadcast, 10,000 datagrams/s for 10 s, tests/lan/flood.cpp's table).
# The whole host on A and B still pairs and exits 0 within 5 s, logs no
# more than without the flood, holds at most 64 peers, and its counters
# tally. Then, under the same flood, on A and B, the driver built with the
# sanitizers and the plain one each pair and swap 1000 pings, hold at most
# 64 peers, and the plain one grows its resident set by less than 1 MiB
# (flood_check.sh).
#   netns.sh flood_hosts.sh <zizivorazu> <installations> <tarn_lan_drive> <flood> <tarn_lan_drive_asan>
flood=$4
drive_asan=$5
FLOOD_FROM_C="$flood --rate 10000 --seconds 10 --target 10.77.0.1 --target 10.77.0.2 --ours 10.77.0.1 --absent 10.77.0.9"
THREE_HOSTS_CHECK=$(dirname "${BASH_SOURCE[0]}")/flood_check.sh
FLOOD_DRIVE_ASAN=$drive_asan
. "$(dirname "${BASH_SOURCE[0]}")/three_hosts.sh"
