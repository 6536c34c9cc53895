// Native bodies of the game's IMA ADPCM nibble decoders and of its poll over
// the sound channels, each with a verify mode that runs the guest's own body
// as well and compares.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

inline constexpr std::uint32_t kAdpcmMonoVa = 0x00616770;
inline constexpr std::uint32_t kAdpcmStereoVa = 0x00616880;
inline constexpr std::uint32_t kChannelPollVa = 0x00594500;

// One IMA ADPCM nibble: the new sample, which is also the new predictor.
std::int32_t ima_adpcm_step(std::uint32_t nibble, std::int32_t* predictor, std::int32_t* index);

// cdecl (output, input, n, predictor pointer, index pointer).
void override_00616770(VexmCpu* cpu);
void override_00616880(VexmCpu* cpu);
// cdecl, no arguments.
void override_00594500(VexmCpu* cpu);

// Reruns the decode of module address va with the guest's body and stops
// the run on any difference. entry_pred/entry_index are the state words as
// read at entry (channels of them); input the bytes read.
void audio_adpcm_verify_or_abort(const VexmCpu* cpu, std::uint32_t va, int channels, const std::int32_t* entry_pred,
                                 const std::int32_t* entry_index, const std::uint8_t* input, std::uint32_t input_bytes,
                                 std::uint32_t output_bytes);

// Addresses of a release the poll made or would make.
struct ChannelReleases {
  std::uint32_t object[24];
  int count;
};

// The native poll; with `noted` set it records the releases instead of
// making them.
void audio_channel_poll_run(ChannelReleases* noted = nullptr);
void audio_channel_poll_verify(VexmCpu* cpu);

int audio_adpcm_register_overrides();
int register_audio_channel_poll();

}  // namespace tarn::native
