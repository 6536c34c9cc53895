// Condition evaluation over lazy flags or a materialised EFLAGS word.
#include "vexmill/semantics.h"

namespace {

// The 16 conditions from a flag source with cf() zf() sf() of() pf().
template <class Flags>
int evaluate(unsigned cond, const Flags& f) {
  if (cond >= VEXM_COND_COUNT) return 0;
  int v;
  switch (cond >> 1) {
    case 0: v = f.of(); break;
    case 1: v = f.cf(); break;
    case 2: v = f.zf(); break;
    case 3: v = f.cf() || f.zf(); break;
    case 4: v = f.sf(); break;
    case 5: v = f.pf(); break;
    case 6: v = f.sf() != f.of(); break;
    default: v = f.zf() || f.sf() != f.of(); break;
  }
  return (cond & 1) ? !v : v;
}

struct LazySource {
  const VexmFlags* f;
  int cf() const { return vexm_flag_cf(f); }
  int zf() const { return vexm_flag_zf(f); }
  int sf() const { return vexm_flag_sf(f); }
  int of() const { return vexm_flag_of(f); }
  int pf() const { return vexm_flag_pf(f); }
};

struct WordSource {
  uint32_t w;
  int cf() const { return w & 1; }
  int pf() const { return (w >> 2) & 1; }
  int zf() const { return (w >> 6) & 1; }
  int sf() const { return (w >> 7) & 1; }
  int of() const { return (w >> 11) & 1; }
};

}  // namespace

extern "C" {

int vexm_cond(unsigned cond, const VexmFlags* flags) {
  return evaluate(cond, LazySource{flags});
}

int vexm_cond_eflags(unsigned cond, uint32_t eflags) { return evaluate(cond, WordSource{eflags}); }

}  // extern "C"
