// The selector probe's draw half. Until its evidence is gathered, a ticket
// is never marked, so no result is written.
#include "tarn/d3d8/d3d8_draw.h"

namespace tarn::d3d8 {

void d3d8_selector_probe_build_request(const D3D8State*, const D3D8DrawRequest*, std::uint64_t,
                                       D3D8SelectorTicket* ticket) {
  *ticket = {};
}

void d3d8_selector_probe_result(const D3D8SelectorTicket*, int) {}

}  // namespace tarn::d3d8
