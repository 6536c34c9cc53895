// The runtime-variable registry, the runtime file and the plain readers.
#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>

#include "cvar_internal.hpp"
#include "pellum/atomic_file.hpp"
#include "pellum/config.hpp"
#include "pellum/cvar.hpp"

namespace pellum::cvar {

struct RegistryAccess {
  static void set_registered(VarBase& v, bool on) { v.registered_ = on ? 1 : 0; }
};

namespace {

// Holds plain pointers to the registered variables, which it does not own, and the values that
// came before their variable. Those wait by name in pending_file and pending_args until
// register_var takes them.
struct Registry {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::string prefix;
  std::unordered_map<std::string, VarBase*> vars;
  std::unordered_map<std::string, std::string> pending_file;
  std::unordered_map<std::string, std::string> pending_args;
  // File values nobody claimed, kept so a rewritten file does not lose them.
  std::map<std::string, std::string> file_extras;
};

// Never destroyed, so a variable unregistered during static destruction still finds the map and
// the mutex.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The mutex is not recursive: code that runs while a Locked lives must not call find, set_arg or
// anything else that makes another.
class Locked {
 public:
  Locked() : r_(registry()) { pthread_mutex_lock(&r_.mutex); }
  ~Locked() { pthread_mutex_unlock(&r_.mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Registry* operator->() const { return &r_; }

 private:
  Registry& r_;
};

VarBase* find_locked(Registry* r, std::string_view name) {
  auto it = r->vars.find(std::string(name));
  return it == r->vars.end() ? nullptr : it->second;
}

// Takes the waiting value of name out of map, if there is one.
bool take(std::unordered_map<std::string, std::string>& map, const std::string& name, std::string& out) {
  auto it = map.find(name);
  if (it == map.end()) return false;
  out = std::move(it->second);
  map.erase(it);
  return true;
}

// An unknown name ends the process, so the fallback of the C readers covers only text that does
// not parse.
VarBase& registered_or_abort(const char* name) {
  VarBase* v = find(name ? name : "");
  if (!v) {
    std::fprintf(stderr, "pellum_cvar: '%s' is not a registered CVar\n", name ? name : "(null)");
    std::abort();
  }
  return *v;
}

}  // namespace

// With prefix "APP_", "net.max-size" becomes "APP_NET_MAX_SIZE".
std::string environment_name(std::string_view prefix, std::string_view name) {
  std::string env(prefix);
  for (char c : name) {
    env.push_back(c == '.' || c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c))));
  }
  return env;
}

void register_var(VarBase& var) {
  Locked r;
  auto [it, inserted] = r->vars.emplace(var.name(), &var);
  // emplace leaves an existing entry alone, so registering the same object again passes and only a
  // second object under the name aborts.
  if (!inserted && it->second != &var) {
    std::fprintf(stderr, "pellum::cvar: two CVars are both named '%s'\n", var.name().c_str());
    std::abort();
  }
  RegistryAccess::set_registered(var, true);
  std::string text;
  // The order sets the precedence. With 1 in the file, 2 in the environment and 3 as argument, the
  // last two both fill the override slot, so 3 is in force and 1 stays the configured value.
  if (take(r->pending_file, var.name(), text)) var.apply(text, Layer::file);
  // From now on save_file gets this line from the variable itself.
  r->file_extras.erase(var.name());
  std::string env = environment_name(r->prefix, var.name());
  // config puts its own prefix before this name and takes its own mutex while the registry's is
  // held.
  if (pellum::config::present(env)) var.apply(pellum::config::text(env), Layer::override);
  if (take(r->pending_args, var.name(), text)) var.apply(text, Layer::override);
}

void unregister_var(VarBase& var) {
  Locked r;
  // Kept so that a variable registered later under this name starts from the configured value. If
  // only an override was set, the text kept is the default.
  if (var.state() != kDefault) r->pending_file[var.name()] = var.dump_persistable();
  auto it = r->vars.find(var.name());
  if (it != r->vars.end() && it->second == &var) r->vars.erase(it);
  RegistryAccess::set_registered(var, false);
}

VarBase* find(std::string_view name) {
  Locked r;
  return find_locked(r.operator->(), name);
}

// fn runs with the registry locked, so it must not call back into functions that lock it. The
// order of the variables is unspecified.
void enumerate(const std::function<void(VarBase&)>& fn) {
  Locked r;
  for (auto& [name, var] : r->vars) fn(*var);
}

void set_prefix(std::string_view prefix) {
  Locked r;
  r->prefix.assign(prefix);
}

std::string prefix() {
  Locked r;
  return r->prefix;
}

void load_file(const char* path) {
  FILE* f = std::fopen(path, "r");
  // A file that can't be opened changes nothing and is not reported.
  if (!f) return;
  Locked r;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t len;
  // getline reuses and grows buf, so line and value are valid only until the next read; what must
  // last is copied.
  while ((len = getline(&buf, &cap, f)) >= 0) {
    std::string_view line = detail::trim(std::string_view(buf, size_t(len)));
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so "a = b=c" sets a to "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "pellum::cvar: %s: ignoring line without '=': %.*s\n", path, int(line.size()),
                   line.data());
      continue;
    }
    std::string name(detail::trim(line.substr(0, eq)));
    std::string_view value = detail::trim(line.substr(eq + 1));
    if (name.empty()) continue;
    if (VarBase* v = find_locked(r.operator->(), name)) {
      v->apply(value, Layer::file);
    } else {
      // Two copies with different ends: register_var consumes the pending one, while save_file
      // writes the extra one as long as no variable claims it.
      r->pending_file[name].assign(value);
      r->file_extras[name].assign(value);
    }
  }
  std::free(buf);
  std::fclose(f);
}

bool save_file(const char* path) {
  AtomicFile file;
  if (!file.create(path, std::string(path) + ".tmp")) return false;
  FILE* f = file.stream();
  if (!f) return false;
  // Gathered under the lock and written after it is released, so file output does not hold up
  // other threads. The map sorts by name, and emplace keeps the first entry, so a registered
  // variable wins over an extra.
  std::map<std::string, std::string> lines;
  {
    Locked r;
    for (auto& [name, var] : r->vars) lines.emplace(name, var->dump_persistable());
    for (auto& [name, text] : r->file_extras) lines.emplace(name, text);
  }
  // The results of the stdio calls need no check here, because commit looks at the stream's error
  // flag before renaming.
  std::fputs("# pellum::cvar runtime configuration. Layers: default < this file < environment < --set.\n", f);
  for (auto& [name, text] : lines) std::fprintf(f, "%s = %s\n", name.c_str(), text.c_str());
  return file.commit();
}

void set_arg(std::string_view name, std::string_view value) {
  Locked r;
  if (VarBase* v = find_locked(r.operator->(), name)) {
    v->apply(value, Layer::override);
  } else {
    // Waits for register_var; a later value for the same name replaces this one.
    r->pending_args[std::string(name)].assign(value);
  }
}

// Only forgets the pointers; the variable objects keep their values.
void reset_for_test() {
  Locked r;
  r->prefix.clear();
  r->vars.clear();
  r->pending_file.clear();
  r->pending_args.clear();
  r->file_extras.clear();
}

}  // namespace pellum::cvar

using pellum::cvar::registered_or_abort;

// Parses the text form, whatever the variable's type: a number with text "1" reads as true, while
// "5" is no flag and gives the fallback.
extern "C" int pellum_cvar_flag(const char* name, int fallback) {
  bool value = false;
  if (!pellum::cvar::detail::parse(registered_or_abort(name).effective_string(), value)) return fallback ? 1 : 0;
  return value ? 1 : 0;
}

extern "C" long pellum_cvar_number(const char* name, long fallback) {
  long value = 0;
  if (!pellum::cvar::detail::parse(registered_or_abort(name).effective_string(), value)) return fallback;
  return value;
}

extern "C" const char* pellum_cvar_text(const char* name) {
  return registered_or_abort(name).effective_string().c_str();
}
