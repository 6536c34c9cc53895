/*
 * Builds a private set of runtime variables for a fuzzing run and reports their state. The
 * program's table is read once into prototypes of name, kind and default text, and each
 * RuntimeTable makes fresh variables from them and registers those in the process-wide registry.
 * Only one RuntimeTable may therefore live at a time, since both its constructor and destructor
 * reset that registry.
 */
#include "runtime_table.hpp"

#include "runtime_cvars.hpp"
#include "ziz_fuzz/harness.hpp"

namespace tarn_fuzz {
namespace {

using pellum::cvar::Var;
using pellum::cvar::VarBase;

enum class Kind { flag, number, text };

struct Prototype {
  std::string name;
  Kind kind;
  std::string default_text;
};

// The program's own variables are never registered in a fuzzing process,
// so their texts are still the defaults.
const std::vector<Prototype>& prototypes() {
  // Built on first use and never changed afterwards, so pointers into it stay valid.
  static const std::vector<Prototype> table = [] {
    std::vector<Prototype> out;
    for (const VarBase* v : tarn::config::detail::runtime_variables()) {
      // Whatever is neither bool nor long is taken for text. A new type needs its own Kind here,
      // in the constructor and in parsed.
      Kind kind = dynamic_cast<const Var<bool>*>(v)   ? Kind::flag
                  : dynamic_cast<const Var<long>*>(v) ? Kind::number
                                                      : Kind::text;
      ziz::fuzz::check(v->state() == pellum::cvar::kDefault && !v->registered(),
                       "the program's variables are untouched in a fuzzing process", v->name());
      out.push_back({v->name(), kind, v->effective_string()});
    }
    return out;
  }();
  return table;
}

const Prototype* prototype(const std::string& name) {
  for (const Prototype& p : prototypes()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Parsing and formatting again gives the text in the form the variable itself would report, so it
// can be compared with effective_string.
template <typename T>
std::optional<std::string> parse_as(std::string_view value) {
  T parsed{};
  if (!pellum::cvar::detail::parse(value, parsed)) return std::nullopt;
  return pellum::cvar::detail::format(parsed);
}

template <typename T>
std::unique_ptr<VarBase> make(const Prototype& p) {
  T value{};
  pellum::cvar::detail::parse(p.default_text, value);
  return std::make_unique<Var<T>>(p.name, value);
}

}  // namespace

RuntimeTable::RuntimeTable() {
  pellum::cvar::reset_for_test();
  // The prefix has to be in place before the first variable is registered.
  pellum::cvar::set_prefix("TARN_");
  for (const Prototype& p : prototypes()) {
    vars_.push_back(p.kind == Kind::flag     ? make<bool>(p)
                    : p.kind == Kind::number ? make<long>(p)
                                             : make<std::string>(p));
    pellum::cvar::register_var(*vars_.back());
  }
}

// The reset runs while the variables still exist, because vars_ is destroyed after this body.
RuntimeTable::~RuntimeTable() { pellum::cvar::reset_for_test(); }

VarViews RuntimeTable::views() const {
  VarViews out;
  out.reserve(vars_.size());
  for (const auto& v : vars_) out.push_back({v->name(), v->state(), v->effective_string()});
  return out;
}

VarView* RuntimeTable::find(VarViews& views, const std::string& name) {
  for (VarView& v : views) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

bool RuntimeTable::has(const std::string& name) const { return prototype(name) != nullptr; }

// An unknown name and a refused value both give nothing; has tells them apart.
std::optional<std::string> RuntimeTable::parsed(const std::string& name, std::string_view value) const {
  const Prototype* p = prototype(name);
  if (!p) return std::nullopt;
  switch (p->kind) {
    case Kind::flag:
      return parse_as<bool>(value);
    case Kind::number:
      return parse_as<long>(value);
    case Kind::text:
      return parse_as<std::string>(value);
  }
  return std::nullopt;
}

// Entries are paired by index, so both lists must be in table order. A change of x from state 0,
// text 7 to state 1, text 9 reads "x: 0 '7' -> 1 '9'; ".
std::string describe(const VarViews& before, const VarViews& after) {
  std::string out;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i < before.size() && before[i] == after[i]) continue;
    const VarView& v = after[i];
    out += v.name + ": ";
    if (i < before.size()) out += std::to_string(before[i].state) + " '" + before[i].text + "'";
    out += " -> " + std::to_string(v.state) + " '" + v.text + "'; ";
  }
  return out;
}

}  // namespace tarn_fuzz
