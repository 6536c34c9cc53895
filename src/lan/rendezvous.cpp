// The rendezvous table: both ends send until each has heard the other and
// been heard, a success is reported once, a silent partner fails at the
// deadline.
#include "rendezvous.hpp"

#include <algorithm>

namespace tarn::net::presence {

// Pairings are keyed by cookie and driven by the caller's clock: begin opens one, heard records
// what the partner's messages show, due yields the messages to send now, and take_outcomes hands
// over results and removes finished entries. Beginning a cookie again restarts its pairing from
// nothing, with a new deadline.
void RendezvousTable::begin(std::uint32_t cookie, std::uint8_t side, const Endpoint& local, double now,
                            LanCounts* counts) {
  std::erase(evicted_, cookie);
  if (!pairings_.contains(cookie) && pairings_.size() >= kPairingMax) {
    auto earliest = std::min_element(pairings_.begin(), pairings_.end(),
                                     [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    evicted_.push_back(earliest->first);
    pairings_.erase(earliest);
    if (counts) ++counts->evicted_pairings;
  }
  Pairing& p = pairings_[cookie];
  p = Pairing{};
  p.side = side;
  p.local = local;
  p.deadline = now + kPairingLifetime;
  p.next_send = now;
  p.order = ++begins_;
}

void RendezvousTable::cancel(std::uint32_t cookie) {
  pairings_.erase(cookie);
  std::erase(evicted_, cookie);
}

void RendezvousTable::heard(const Rendezvous& r) {
  auto it = pairings_.find(r.cookie);
  // A message with our own side number is not from the partner; it may be our own.
  if (it == pairings_.end() || it->second.side == r.side) return;
  Pairing& p = it->second;
  if (!p.partner_known) {
    p.partner = r.endpoint;
    p.partner_known = true;
    // Makes the answer due at the next call of due instead of up to 0.25 s later.
    p.next_send = 0;
  }
  if (r.heard) p.partner_heard_us = true;
}

std::vector<Rendezvous> RendezvousTable::due(double now) {
  std::vector<Rendezvous> out;
  for (auto& [cookie, p] : pairings_) {
    if ((p.partner_heard_us && p.acknowledged) || now < p.next_send) continue;
    p.next_send = now + kRendezvousInterval;
    // Set only when the outgoing message says heard, since that is what lets the partner finish.
    if (p.partner_known) p.acknowledged = true;
    out.push_back(Rendezvous{cookie, p.side, p.local, p.partner_known});
  }
  return out;
}

std::vector<RendezvousTable::Outcome> RendezvousTable::take_outcomes(double now) {
  std::vector<Outcome> out;
  // Evicted cookies have left the map, so their failure is reported from this list.
  for (std::uint32_t cookie : evicted_) out.push_back(Outcome{cookie, {}, false});
  evicted_.clear();
  for (auto it = pairings_.begin(); it != pairings_.end();) {
    Pairing& p = it->second;
    bool expired = now >= p.deadline;
    // Tested before expiry matters, so a partner heard just before the deadline still counts as a
    // success.
    if (p.partner_known && !p.reported) {
      p.reported = true;
      out.push_back(Outcome{it->first, p.partner, true});
    } else if (!p.partner_known && expired) {
      out.push_back(Outcome{it->first, {}, false});
    }
    // A reported pairing stays until the partner has been answered too, or until the deadline.
    if (expired || (p.reported && p.partner_heard_us && p.acknowledged)) {
      it = pairings_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace tarn::net::presence
