// Touch zone router: capture on begin, follow to the end.
#include <algorithm>

#include "pellum/touch.hpp"

namespace pellum::touch {

void Router::set_zones(std::span<const Zone> zones) {
  zones_.assign(zones.begin(), zones.end());
  // The stable sort keeps the caller's order among zones of equal priority, so the earlier one
  // wins in hit().
  std::stable_sort(zones_.begin(), zones_.end(), [](const Zone& a, const Zone& b) { return a.priority > b.priority; });
}

const Zone* Router::hit(Point p) const {
  for (const Zone& z : zones_) {
    // Id 0 never matches. The upper edges are exclusive, so neighbours sharing an edge do not both
    // claim it: x0 = 0, x1 = 10 takes 9 but not 10.
    if (z.id != 0 && z.x0 <= p.x && p.x < z.x1 && z.y0 <= p.y && p.y < z.y1) return &z;
  }
  return nullptr;
}

std::vector<Event> Router::route(std::span<const Contact> contacts) {
  std::vector<Event> out;
  for (const Contact& c : contacts) {
    auto it = std::find_if(captures_.begin(), captures_.end(), [&](const Capture& k) { return k.contact == c.id; });
    if (c.phase == Phase::began) {
      // A repeated begin replaces the old capture without a word.
      if (it != captures_.end()) captures_.erase(it);
      if (const Zone* z = hit(c.position)) {
        captures_.push_back({c.id, z->id, c.position, c.position});
        out.push_back({c.id, z->id, c.position, c.position, Phase::began});
      }
      continue;
    }
    // A contact that began outside every zone has no capture, so its later phases are dropped even
    // when it moves onto a zone.
    if (it == captures_.end()) continue;
    out.push_back({c.id, it->zone, c.position, it->start, c.phase});
    it->last = c.position;
    // Erasing comes last because the event and the update above still use the iterator.
    if (c.phase == Phase::ended || c.phase == Phase::cancelled) captures_.erase(it);
  }
  return out;
}

std::vector<Event> Router::cancel() {
  std::vector<Event> out;
  out.reserve(captures_.size());
  for (const Capture& k : captures_) out.push_back({k.contact, k.zone, k.last, k.start, Phase::cancelled});
  captures_.clear();
  return out;
}

}  // namespace pellum::touch
