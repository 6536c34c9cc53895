// The selector probe's inner pieces, shared by its files and the tests.
#pragma once

#include <cstdint>

#include "tarn/d3d8/d3d8_selector_probe.h"

namespace tarn::d3d8::detail {

// Fills the evidence of one draw from the state, the request and the
// engine half's module state.
void selector_evidence_build(const D3D8State* state, const D3D8DrawRequest* request, std::uint64_t frame,
                             D3D8SelectorDrawEvidence* out);
// The host bytes of element e's position, or null when the vertex cannot be
// read (no layout or vertex view, an index or vertex out of range).
const std::uint8_t* selector_element_position(const D3D8SelectorDrawEvidence* evidence, std::uint64_t element);
// Closes the evidence file and forgets the class, so the next draw opens
// it again.
void selector_probe_reset();
// The engine half's records of one call, read from the guest CPU at the
// call's entry; the world evidence after a world set-matrix call.
void selector_note_attr_set(const VexmCpu* cpu);
void selector_note_multiply(const VexmCpu* cpu);
void selector_note_copy(const VexmCpu* cpu);
void selector_note_node_set(const VexmCpu* cpu);
void selector_note_world(std::uint32_t caller, std::uint32_t matrix);
// Empties the engine rings, the world-matrix evidence and the snapshot.
void selector_rings_reset();

}  // namespace tarn::d3d8::detail
