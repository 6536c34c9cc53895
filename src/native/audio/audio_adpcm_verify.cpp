// The ADPCM decoders' verify mode: the guest's own body decodes the same
// call again from the same state and input, and any difference stops the run.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarn/log.h"
#include "tarn/native/audio_overrides.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"

namespace tarn::native {

void audio_adpcm_verify_or_abort(const VexmCpu* cpu, std::uint32_t va, int channels, const std::int32_t* entry_pred,
                                 const std::int32_t* entry_index, const std::uint8_t* input, std::uint32_t input_bytes,
                                 std::uint32_t output_bytes) {
  std::uint32_t esp = cpu->gpr[VEXM_ESP];
  std::uint32_t out = guest_read32(esp + 4), in = guest_read32(esp + 8);
  std::uint32_t pred_at = guest_read32(esp + 16), index_at = guest_read32(esp + 20);
  const auto* produced = static_cast<const std::uint8_t*>(guest_host_ptr(out));
  std::vector<std::uint8_t> native(produced, produced + output_bytes);
  std::uint32_t native_state[4];
  for (int c = 0; c < channels; ++c) {
    native_state[2 * c] = guest_read32(pred_at + 4u * c);
    native_state[2 * c + 1] = guest_read32(index_at + 4u * c);
    guest_write32(pred_at + 4u * c, static_cast<std::uint32_t>(entry_pred[c]));
    guest_write32(index_at + 4u * c, static_cast<std::uint32_t>(entry_index[c]));
  }
  // An output that overlaps its input has overwritten it; the guest decodes
  // what the native decoder read.
  guest_write_bytes(in, input, input_bytes);
  VexmCpu copy = *cpu;
  x86_guest_body(&copy, "Brum2.exe", va);
  bool same = std::memcmp(guest_host_ptr(out), native.data(), output_bytes) == 0;
  for (int c = 0; c < channels; ++c) {
    same = same && guest_read32(pred_at + 4u * c) == native_state[2 * c] &&
           guest_read32(index_at + 4u * c) == native_state[2 * c + 1];
  }
  if (!same) {
    tarn_log_error("audio.adpcm_verify: native decode of Brum2.exe 0x%08x disagrees with the guest body (%u output "
                   "byte(s), %d channel(s)). The native ADPCM decoder is wrong; not continuing.\n",
                   va, output_bytes, channels);
    std::abort();
  }
}

}  // namespace tarn::native
