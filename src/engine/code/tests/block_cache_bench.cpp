// Figures of the translated-block cache at the engine's default capacity,
// each beside a std::unordered_map baseline measured in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "vexmill_internal/block_cache.h"

namespace {

constexpr size_t kBlocks = 2097152;  // the engine's default block capacity
constexpr double kMiB = 1024.0 * 1024.0;

// The second field of statm is the resident page count, hence the multiplication by the page size.
// Any read failure yields 0.
double resident_mib() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

// n must equal the number of operations fn performs, since the elapsed time is simply divided by
// it.
template <typename Fn>
double ns_per(size_t n, Fn&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

// Storing each sum in a volatile keeps the compiler from dropping the lookup loops as unused work.
volatile uint64_t g_sink;

}  // namespace

int main() {
  // A fixed seed gives each run the same blocks and the same orders.
  std::mt19937_64 rng(7);
  // Block starts spread over a 64 MiB code image, 4 to 64 bytes apart.
  std::vector<uint64_t> eips(kBlocks);
  uint64_t at = 0x00400000;
  for (uint64_t& e : eips) {
    e = at;
    // The remainder is 0 to 60, so gaps are 4 to 64 bytes and the starts rise strictly, without
    // duplicates.
    at += 4 + rng() % 61;
  }
  std::vector<uint64_t> order(eips);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<uint64_t> absent(kBlocks);
  // The next start is at least 4 bytes on, so one byte past a start cannot be another start.
  for (size_t i = 0; i < kBlocks; i++) absent[i] = eips[i] + 1;  // never a block start
  std::shuffle(absent.begin(), absent.end(), rng);

  // Read after the vectors are filled, so their pages do not count towards the cache.
  double rss0 = resident_mib();
  JcBlockCache* c = jc_block_cache_create(kBlocks);
  if (!c) {
    std::fprintf(stderr, "block cache of %zu entries could not be created\n", kBlocks);
    return 1;
  }
  double rss_created = resident_mib();

  double insert_ns = ns_per(kBlocks, [&] {
    // Entries start at 0x1000 because a lookup returns 0 for an absent block.
    for (size_t i = 0; i < kBlocks; i++) jc_block_insert(c, eips[i], 0x1000 + i, 16);
  });
  // Read before the unordered_map exists, so the growth belongs to the cache alone.
  double rss_full = resident_mib();
  std::unordered_map<uint64_t, uint64_t> baseline;
  double map_insert_ns = ns_per(kBlocks, [&] {
    for (size_t i = 0; i < kBlocks; i++) baseline.emplace(eips[i], 0x1000 + i);
  });

  // Front-cache hits: 8192 EIPs with distinct front slots, looked up again and again.
  constexpr size_t kRounds = 2000;
  std::vector<uint64_t> hot;
  // The slot index drops the low two address bits, so only multiples of 4 are taken. The lookup
  // fills the slot, which makes the loop pass over later EIPs that map to it.
  for (size_t i = 0; i < kBlocks && hot.size() < JC_FRONT_SLOTS; i++)
    if ((eips[i] & 3) == 0 && c->front[(eips[i] >> 2) & JC_FRONT_MASK].eip == JC_BLOCK_EMPTY) {
      hot.push_back(eips[i]);
      jc_block_lookup(c, eips[i], 0);
    }
  // Read after the warming lookups above, so the share covers only the timed rounds.
  uint64_t front_before = c->front_hits;
  double front_ns = ns_per(hot.size() * kRounds, [&] {
    uint64_t sum = 0;
    for (size_t r = 0; r < kRounds; r++)
      for (uint64_t e : hot) sum += jc_block_lookup(c, e, 0);
    g_sink = sum;
  });
  double front_share = static_cast<double>(c->front_hits - front_before) / static_cast<double>(hot.size() * kRounds);

  // Table hits: every block in random order, so the front cache rarely answers.
  uint64_t hits_before = c->hits, front_hits_before = c->front_hits;
  double table_ns = ns_per(kBlocks, [&] {
    uint64_t sum = 0;
    for (uint64_t e : order) sum += jc_block_lookup(c, e, 0);
    g_sink = sum;
  });
  // hits includes the front cache's hits, so these are subtracted: 100 hits with 5 from the front
  // leave 95 from the table.
  double table_share = static_cast<double>(c->hits - hits_before - (c->front_hits - front_hits_before)) /
                       static_cast<double>(kBlocks);
  double map_hit_ns = ns_per(kBlocks, [&] {
    uint64_t sum = 0;
    // order is a shuffled copy of eips, so find cannot return end here.
    for (uint64_t e : order) sum += baseline.find(e)->second;
    g_sink = sum;
  });

  // The difference shows whether each absent EIP really was counted as a miss; it should equal
  // kBlocks.
  uint64_t misses_before = c->misses;
  double miss_ns = ns_per(kBlocks, [&] {
    uint64_t sum = 0;
    for (uint64_t e : absent) sum += jc_block_lookup(c, e, 0);
    g_sink = sum;
  });
  uint64_t missed = c->misses - misses_before;
  double map_miss_ns = ns_per(kBlocks, [&] {
    uint64_t sum = 0;
    for (uint64_t e : absent) sum += baseline.count(e);
    g_sink = sum;
  });

  double table_mib = static_cast<double>(c->capacity * sizeof(JcBlockEntry)) / kMiB;
  std::printf("block cache at %zu blocks\n", kBlocks);
  double created = rss_created - rss0;
  // 8192 is the slot count a large cache starts with, far below max_capacity.
  double first_table = static_cast<double>(8192 * sizeof(JcBlockEntry) + sizeof(JcBlockCache)) / kMiB +
                       static_cast<double>(JC_FRONT_SLOTS * sizeof(JcFrontEntry)) / kMiB;
  // The verdict allows four times the first table's size, leaving slack for allocator and page
  // rounding while still exposing a full 96 MiB table touched at creation.
  std::printf("  creation: resident memory +%.2f MiB for a first table, front cache and record of %.2f MiB; "
              "the full table would be %.0f MiB: %s\n",
              created, first_table, static_cast<double>(c->max_capacity * sizeof(JcBlockEntry)) / kMiB,
              created < 4 * first_table ? "pages untouched until used" : "TOO MUCH TOUCHED AT CREATION");
  // The ratios divide the map's time by the cache's, so a value above 1 means the cache is faster.
  std::printf("  insert %zu EIPs with %llu growth(s) to %llu slots: %.1f ns each; unordered_map %.1f ns (ratio %.2f)\n",
              kBlocks, static_cast<unsigned long long>(c->growths), static_cast<unsigned long long>(c->capacity),
              insert_ns, map_insert_ns, map_insert_ns / insert_ns);
  std::printf("  memory: table %.1f MiB (expected 4194304 x 24 B = 96.0 MiB), front cache %.0f KiB (expected 128), "
              "page bitmap %.0f KiB (expected 8); resident grew %.1f MiB while filling\n",
              table_mib, JC_FRONT_SLOTS * sizeof(JcFrontEntry) / 1024.0, sizeof c->pages / 1024.0,
              rss_full - rss_created);
  std::printf("  front-cache hit: %.2f ns (%.0f%% answered by the front cache)\n", front_ns, front_share * 100);
  std::printf("  table hit: %.2f ns (%.0f%% past the front cache); unordered_map hit %.2f ns (ratio %.2f)\n",
              table_ns, table_share * 100, map_hit_ns, map_hit_ns / table_ns);
  std::printf("  miss: %.2f ns (%llu of %zu counted as misses); unordered_map miss %.2f ns (ratio %.2f)\n", miss_ns,
              static_cast<unsigned long long>(missed), kBlocks, map_miss_ns, map_miss_ns / miss_ns);
  // Lookups answered by the front cache never probe the table, so they are left out of the divisor
  // of the mean.
  std::printf("  table hit / front-cache hit: %.2f; probe mean %.2f, longest %llu\n", table_ns / front_ns,
              static_cast<double>(c->probe_total) / static_cast<double>(c->lookups - c->front_hits),
              static_cast<unsigned long long>(c->probe_max));
  jc_block_cache_destroy(c);
  return 0;
}
