// The runtime-variable file: every variable ends with the last value the
// file gives it that its parser accepts (a refused value leaves it as it
// was), an environment value keeps winning, and the environment itself is
// never touched. The expectation is worked out from the file's lines here.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "cvar_internal.hpp"
#include "runtime_table.hpp"
#include "ziz_fuzz/harness.hpp"

namespace {

using pellum::cvar::detail::trim;

// Name to the text of the last line that gives it an accepted value.
std::map<std::string, std::string> accepted_values(const tarn_fuzz::RuntimeTable& table, ziz::fuzz::Input data) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : ziz::fuzz::split(data, '\n', data.size() + 1)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, eq)));
    if (auto text = table.parsed(name, trim(line.substr(eq + 1)))) out[name] = *text;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ziz::fuzz::Input input(data, size);
  tarn_fuzz::RuntimeTable table;
  std::string path = ziz::fuzz::write_scratch("zizivorazu-runtime.conf", input);
  ziz::fuzz::Environment env = ziz::fuzz::environment();
  tarn_fuzz::VarViews before = table.views();

  pellum::cvar::load_file(path.c_str());

  ziz::fuzz::Environment env_after = ziz::fuzz::environment();
  ziz::fuzz::check(env_after == env, "the runtime file leaves the environment alone",
                   ziz::fuzz::changed_names(env, env_after));
  tarn_fuzz::VarViews want = before;
  for (const auto& [name, text] : accepted_values(table, input)) {
    tarn_fuzz::VarView* v = tarn_fuzz::RuntimeTable::find(want, name);
    if (v->state == pellum::cvar::kOverride) continue;
    v->state = pellum::cvar::kConfigured;
    v->text = text;
  }
  tarn_fuzz::VarViews after = table.views();
  ziz::fuzz::check(after == want, "each variable holds the last value of the file that it accepts",
                   "unexpected: " + tarn_fuzz::describe(want, after));
  return 0;
}
