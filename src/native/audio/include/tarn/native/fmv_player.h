// The SFD movie player on FFmpeg: one MPEG program stream with MPEG-1
// video and ADX sound, decoded on the caller's thread into a ring of BGRA
// pictures timed by their presentation times, its sound handed to a sink as
// float stereo. Also its building blocks and the decoded-frame probe.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFormatContext;
struct AVPacket;

// Where a movie's sound goes; either callback may be absent.
struct TarnFmvAudioSink {
  void* user;
  // Interleaved float stereo; nonzero when accepted.
  int (*queue)(void* user, const float* frames, int count, int rate);
  // The sink's sound not yet played.
  double (*queued_seconds)(void* user);
};

namespace tarn::media {

struct FmvPlayer;
struct FmvAudioDecode;

// Sequence-header fix-up of a demuxer that left the streams untyped. The
// audio packets read before the header are kept, in order.
struct FmvSfd {
  AVCodecParserContext* parser;
  AVPacket** audio;  // kept audio packets, first to send at `audio_next`
  int audio_count, audio_next;
  AVPacket* first_video;
  int parser_needed;
};

struct FmvDecoderDrain {
  int flush_sent, all_received, tail_done;
};
// send_flush: 0 sent, 1 output first, 2 failure; receive_step and
// flush_tail: 0 progress, 1 later, 2 needs input, 3 done, 4 failure.
struct FmvDecoderDrainOps {
  int (*send_flush)(void* user);
  int (*receive_step)(void* user);
  int (*flush_tail)(void* user);
};

struct FmvTimeline {
  double next, frame_duration, last;
  std::uint32_t fallbacks, clamps;
  int has_last;
};

struct FmvCounts {
  std::uint64_t decoded, displayed, dropped, failures;
};

struct FmvProbeStats {
  std::uint64_t enabled, decoded, padded_checks, padded_mismatched_rows, upload_candidates, exact_uploads,
      upload_mismatched_rows, complete_chains;
};

// The player. fmv_open answers null with a sentence in err.
FmvPlayer* fmv_open(const char* path, const TarnFmvAudioSink* sink, char* err, std::size_t errlen);
void fmv_close(FmvPlayer* p);
void fmv_play(FmvPlayer* p);
void fmv_pause(FmvPlayer* p, int flag);
// -1 failure, 0 no new picture, 1 a new picture in the current frame.
int fmv_update(FmvPlayer* p, double t);
int fmv_copy_bgra(const FmvPlayer* p, void* dst, std::size_t bytes, std::size_t pitch);
int fmv_width(const FmvPlayer* p);
int fmv_height(const FmvPlayer* p);
int fmv_sample_rate(const FmvPlayer* p);
int fmv_state(const FmvPlayer* p);  // 0 loaded, 1 playing, 2 paused, 3 ended, 4 failed
std::uint64_t fmv_decoded_frames(const FmvPlayer* p);
std::uint64_t fmv_decoded_audio_frames(const FmvPlayer* p);
FmvCounts fmv_counts(const FmvPlayer* p);
// The current frame, rows of width x 4 bytes; null before the first picture.
const std::uint8_t* fmv_current_bgra(const FmvPlayer* p);
void fmv_report(const FmvPlayer* p);

// The least power of two at or above v (v up to 2^31).
inline std::uint32_t fmv_pow2_at_least(std::uint32_t v) {
  std::uint32_t p = 1;
  while (p < v && p < 0x80000000u) p <<= 1;
  return p;
}

// Building blocks.
int fmv_codec_policy(const char* demuxer, const char* video, const char* audio);
void fmv_sfd_configure_probe(AVFormatContext* fmt);
int fmv_sfd_prepare(AVFormatContext* fmt, FmvSfd* sfd);
void fmv_sfd_close(FmvSfd* sfd);
// 1 with the size from the first MPEG-1 sequence header wholly inside data.
int fmv_sfd_sequence_size(const std::uint8_t* data, int size, int* width, int* height);
using FmvPayloadFn = int (*)(void* user, AVPacket* packet);
int fmv_sfd_send_video(FmvSfd* sfd, AVCodecContext* video, const AVPacket* packet, FmvPayloadFn payload, void* user);
int fmv_sfd_flush_video(FmvSfd* sfd, AVCodecContext* video, FmvPayloadFn payload, void* user);
void fmv_timeline_init(FmvTimeline* t, double fps);
double fmv_timestamp(FmvTimeline* t, std::int64_t ts, std::int64_t no_ts, int num, int den, std::int64_t duration);
int fmv_decoder_drain(FmvDecoderDrain* d, const FmvDecoderDrainOps* ops, void* user);

// Audio decoding; create owns ctx from the call on, also when it fails.
FmvAudioDecode* fmv_audio_decode_create(AVCodecContext* ctx, const TarnFmvAudioSink* sink, int* err);
void fmv_audio_decode_close(FmvAudioDecode* d);
int fmv_audio_decode_send_packet(FmvAudioDecode* d, const AVPacket* packet);
const FmvDecoderDrainOps* fmv_audio_decode_drain_ops();
int fmv_audio_decode_sample_rate(const FmvAudioDecode* d);
std::uint64_t fmv_audio_decode_samples(const FmvAudioDecode* d);
int fmv_audio_decode_error(const FmvAudioDecode* d);

// The probe that follows a decoded picture into the game's image and on
// to the texture upload (TARN_FMV_PROBE names a substring of the path).
void fmv_probe_begin(const char* path);
void fmv_probe_decoded(const std::uint8_t* pixels, int width, int height, std::size_t pitch);
void fmv_probe_padded(const std::uint8_t* pixels, std::size_t bytes, std::size_t pitch);
void fmv_probe_upload(const std::uint8_t* pixels, std::size_t bytes, int width, int height, std::size_t pitch);
void fmv_probe_get_stats(FmvProbeStats* out);
void fmv_probe_report();
void fmv_probe_end();

}  // namespace tarn::media
