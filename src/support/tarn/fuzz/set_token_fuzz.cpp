// --set tokens, the input cut at NUL bytes as argv would carry them: a
// refused token leaves the variables and the environment as they were; an
// applied one changes at most the variable it names, to the parsed value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime_table.hpp"
#include "tarn/config.h"
#include "ziz_fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarn_fuzz::RuntimeTable table;
  ziz::fuzz::Environment env = ziz::fuzz::environment();
  tarn_fuzz::VarViews before = table.views();
  for (const std::string& token : ziz::fuzz::split(ziz::fuzz::Input(data, size), '\0', 64)) {
    bool applied = tarn::config::runtime_config_apply_set_token(token.c_str());

    std::size_t eq = token.find('=');
    std::string name = token.substr(0, eq);
    bool well_formed = eq != std::string::npos && eq > 0 && table.has(name);
    ziz::fuzz::check(applied == well_formed, "a --set token is applied exactly when it names a variable", token);
    tarn_fuzz::VarViews want = before;
    if (applied) {
      if (auto text = table.parsed(name, std::string_view(token).substr(eq + 1))) {
        tarn_fuzz::VarView* v = tarn_fuzz::RuntimeTable::find(want, name);
        v->state = pellum::cvar::kOverride;
        v->text = *text;
      }
    }
    tarn_fuzz::VarViews after = table.views();
    ziz::fuzz::check(after == want,
                     applied ? "an applied --set token changes only its variable, to the parsed value"
                             : "a refused --set token leaves the variables as they were",
                     token + " -> unexpected: " + tarn_fuzz::describe(want, after));
    before = std::move(after);
  }
  ziz::fuzz::Environment env_after = ziz::fuzz::environment();
  ziz::fuzz::check(env_after == env, "--set tokens leave the environment alone",
                   ziz::fuzz::changed_names(env, env_after));
  return 0;
}
