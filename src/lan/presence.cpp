// Presence datagrams to bytes and back. Every multi-byte field is
// little-endian and moved byte by byte, so the host's byte order never shows.
#include "tarn/lan/presence.h"

namespace tarn::net::presence {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'N', 'L', 'N'};
constexpr std::uint8_t kVersion = 1;

class Writer {
 public:
  void byte(std::uint8_t v) { out_.push_back(v); }
  void bytes(const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void le(std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Every read checks what remains first; a failed read leaves the cursor as it was.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t left() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  bool byte(std::uint8_t* v) {
    if (left() < 1) return false;
    *v = data_[pos_++];
    return true;
  }
  template <typename T>
  bool le(T* v) {
    if (left() < sizeof(T)) return false;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    *v = static_cast<T>(x);
    return true;
  }
  bool bytes(std::uint8_t* dst, std::size_t n) {
    if (left() < n) return false;
    for (std::size_t i = 0; i < n; ++i) dst[i] = data_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool text(std::string* s, std::size_t n) {
    if (left() < n) return false;
    s->assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

bool continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// The longest prefix of at most 32 bytes that does not end inside a character.
std::size_t sent_name_length(const std::string& name) {
  if (name.size() <= kNameMax) return name.size();
  for (std::size_t n = kNameMax; n >= 1; --n) {
    if (!continuation(static_cast<std::uint8_t>(name[n]))) return n;
  }
  return 0;
}

void write_body(Writer& w, const Announce& a) {
  std::size_t n = sent_name_length(a.name);
  w.byte(a.phase);
  w.byte(a.players);
  w.byte(static_cast<std::uint8_t>(n));
  w.bytes(a.name.data(), n);
}
void write_body(Writer& w, const JoinRequest& j) { w.le(j.target, 8); }
void write_body(Writer& w, const Rendezvous& r) {
  w.le(r.cookie, 4);
  w.byte(r.side);
  w.bytes(r.endpoint.address.data(), 4);
  w.le(r.endpoint.port, 2);
  w.byte(r.heard ? 1 : 0);
}

bool valid_phase(std::uint8_t p) { return p >= kPhasePlaying && p <= kPhaseNetworkGame; }

bool read_body(Cursor& c, Announce* a) {
  std::uint8_t length = 0;
  if (!c.byte(&a->phase) || !c.byte(&a->players) || !c.byte(&length)) return false;
  if (length > kNameMax || !c.text(&a->name, length)) return false;
  return valid_phase(a->phase);
}
bool read_body(Cursor& c, JoinRequest* j) { return c.le(&j->target); }
bool read_body(Cursor& c, Rendezvous* r) {
  std::uint8_t heard = 0;
  if (!c.le(&r->cookie) || !c.byte(&r->side) || !c.bytes(r->endpoint.address.data(), 4) || !c.le(&r->endpoint.port) ||
      !c.byte(&heard))
    return false;
  if (heard > 1) return false;
  r->heard = heard == 1;
  return true;
}

template <std::size_t I = 0>
bool read_kind(Cursor& c, std::uint8_t kind, Body* body) {
  if constexpr (I == std::variant_size_v<Body>) {
    return false;
  } else {
    if (kind != I + 1) return read_kind<I + 1>(c, kind, body);
    std::variant_alternative_t<I, Body> alt;
    if (!read_body(c, &alt)) return false;
    *body = std::move(alt);
    return true;
  }
}

}  // namespace

const char* phase_name(std::uint8_t phase) {
#define TARN_PRESENCE_PHASE_NAME(name, value, text) \
  if (phase == value) return text;
  TARN_PRESENCE_PHASES(TARN_PRESENCE_PHASE_NAME)
#undef TARN_PRESENCE_PHASE_NAME
  return "unknown";
}

std::vector<std::uint8_t> encode(const Message& message) {
  Writer w;
  w.bytes(kMagic, sizeof kMagic);
  w.byte(kVersion);
  w.byte(static_cast<std::uint8_t>(message.body.index() + 1));
  w.le(message.sender, 8);
  std::visit([&w](const auto& body) { write_body(w, body); }, message.body);
  return w.take();
}

std::optional<Message> decode(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  std::uint8_t magic[4] = {};
  std::uint8_t version = 0, kind = 0;
  Message m;
  if (!c.bytes(magic, 4)) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (magic[i] != kMagic[i]) return std::nullopt;
  }
  if (!c.byte(&version) || version != kVersion) return std::nullopt;
  if (!c.byte(&kind) || !c.le(&m.sender)) return std::nullopt;
  if (!read_kind(c, kind, &m.body) || !c.at_end()) return std::nullopt;
  return m;
}

}  // namespace tarn::net::presence
