// pellum::cvar: typed, named runtime variables resolved in layers:
// default < runtime file < environment < command line.
//
// Variables are registered explicitly (register_var) once the environment
// prefix is set; constructing one does not register it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellum/cvar.h"

namespace pellum::cvar {

enum class Layer : std::uint8_t { file = 1, override = 2 };

// Highest layer that has set a variable.
enum VarState : std::uint8_t { kDefault = 0, kConfigured = 1, kOverride = 2 };

class VarBase {
 public:
  explicit VarBase(std::string name);
  virtual ~VarBase();
  VarBase(const VarBase&) = delete;
  VarBase& operator=(const VarBase&) = delete;

  // Parses the text and stores it at the layer; a text that does not parse
  // is reported and changes nothing. Called under the registry mutex.
  virtual void apply(std::string_view text, Layer layer) = 0;
  // The value that belongs in the runtime file (never an override).
  virtual std::string dump_persistable() const = 0;
  // The text of the value in force; safe to call from any thread.
  const std::string& effective_string() const { return *current_.load(std::memory_order_acquire); }

  const std::string& name() const { return name_; }
  std::uint8_t state() const { return state_; }
  bool registered() const { return registered_ != 0; }

 protected:
  // Makes text the value in force. Earlier texts stay alive as long as the
  // variable does, because a reader on another thread may still hold one.
  void publish(std::string text);
  std::uint8_t state_ = kDefault;

 private:
  friend struct RegistryAccess;
  std::string name_;
  std::uint8_t registered_ = 0;
  std::atomic<const std::string*> current_{nullptr};
  std::vector<std::unique_ptr<const std::string>> texts_;
};

// Instantiated for bool, long and std::string.
template <typename T>
class Var final : public VarBase {
 public:
  Var(std::string name, T default_value);
  void apply(std::string_view text, Layer layer) override;
  std::string dump_persistable() const override;

 private:
  const T& in_force() const;
  T default_value_;
  T configured_value_;
  T override_value_;
};

extern template class Var<bool>;
extern template class Var<long>;
extern template class Var<std::string>;

// Adds the variable and applies whatever file, environment and command-line
// values wait for its name. Registering the same object again re-applies
// them; a different object with a taken name is fatal.
void register_var(VarBase& var);
// Keeps a set value for a later registration of the name, then removes it.
void unregister_var(VarBase& var);
VarBase* find(std::string_view name);
// fn runs with the registry mutex held and must not call registry operations.
void enumerate(const std::function<void(VarBase&)>& fn);

// Environment prefix of variables registered afterwards.
void set_prefix(std::string_view prefix);
std::string prefix();

// Runtime file: "name = value" lines, '#' comments. A missing file is ignored.
void load_file(const char* path);
bool save_file(const char* path);

// A command-line value, applied now or at the name's registration.
void set_arg(std::string_view name, std::string_view value);

// Forgets every registration and waiting value; the variables are untouched.
void reset_for_test();

// Environment name of a variable: prefix + name upper-cased, '.' and '-' as '_'.
std::string environment_name(std::string_view prefix, std::string_view name);

namespace detail {
bool parse(std::string_view text, bool& out);
bool parse(std::string_view text, long& out);
bool parse(std::string_view text, double& out);
bool parse(std::string_view text, std::string& out);
std::string format(bool value);
std::string format(long value);
std::string format(double value);
std::string format(const std::string& value);
void report_parse_failure(const std::string& name, std::string_view text);
}  // namespace detail

}  // namespace pellum::cvar
