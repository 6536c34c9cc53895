// pellum::touch: routes touch contacts to prioritised screen zones. A contact
// belongs to the zone it began in until it ends, wherever it moves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pellum::touch {

struct Point {
  float x = 0, y = 0;
};

enum class Phase : std::int32_t { began = 0, moved = 1, ended = 2, cancelled = 3 };

// Inside when x0 <= x < x1 and y0 <= y < y1. Id 0 takes no contacts.
struct Zone {
  std::int32_t id = 0;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::int32_t priority = 0;  // higher wins
};

struct Contact {
  std::int64_t id = 0;
  Point position;
  Phase phase = Phase::began;
};

struct Event {
  std::int64_t contact = 0;
  std::int32_t zone = 0;
  Point position;  // where the contact is now
  Point start;     // where it began
  Phase phase = Phase::began;
};

class Router {
 public:
  // Highest priority first; equal priorities keep the given order. Live
  // captures keep their zones.
  void set_zones(std::span<const Zone> zones);
  // At most one event per contact, in the contacts' order.
  std::vector<Event> route(std::span<const Contact> contacts);
  // A cancelled event for every live capture, which are then forgotten.
  std::vector<Event> cancel();

 private:
  struct Capture {
    std::int64_t contact;
    std::int32_t zone;
    Point start;
    Point last;
  };
  const Zone* hit(Point p) const;
  std::vector<Zone> zones_;
  std::vector<Capture> captures_;
};

}  // namespace pellum::touch
