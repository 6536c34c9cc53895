// The variable objects: three value slots and the published text.
#include <utility>

#include "pellum/cvar.hpp"

namespace pellum::cvar {

VarBase::VarBase(std::string name) : name_(std::move(name)) {}

VarBase::~VarBase() = default;

// Earlier texts stay in texts_, so a reader still holding an older pointer can go on using it. The
// list grows with each change; publishing an equal text adds nothing.
void VarBase::publish(std::string text) {
  const std::string* now = current_.load(std::memory_order_relaxed);
  if (now && *now == text) return;
  texts_.push_back(std::make_unique<const std::string>(std::move(text)));
  // The release order makes the finished string visible to a reader that loads the pointer with
  // acquire.
  current_.store(texts_.back().get(), std::memory_order_release);
}

template <typename T>
Var<T>::Var(std::string name, T default_value)
    : VarBase(std::move(name)), default_value_(default_value), configured_value_(default_value),
      override_value_(std::move(default_value)) {
  // Formats the member, since the parameter has been moved from.
  publish(detail::format(default_value_));
}

template <typename T>
const T& Var<T>::in_force() const {
  if (state_ == kOverride) return override_value_;
  if (state_ == kConfigured) return configured_value_;
  return default_value_;
}

template <typename T>
void Var<T>::apply(std::string_view text, Layer layer) {
  T value{};
  if (!detail::parse(text, value)) {
    detail::report_parse_failure(name(), text);
    return;
  }
  if (layer == Layer::override) {
    override_value_ = std::move(value);
    state_ = kOverride;
  } else {
    configured_value_ = std::move(value);
    // A file value under an override is stored but not shown: with override 5 and then file 7, "5"
    // stays published while dump_persistable gives "7".
    if (state_ != kOverride) state_ = kConfigured;
  }
  publish(detail::format(in_force()));
}

template <typename T>
std::string Var<T>::dump_persistable() const {
  return detail::format(state_ != kDefault ? configured_value_ : default_value_);
}

// The template bodies live in this source file, so another value type needs its own line here,
// besides parse and format.
template class Var<bool>;
template class Var<long>;
template class Var<std::string>;

}  // namespace pellum::cvar
