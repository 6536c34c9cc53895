// A movie's sound: decoder frames converted to interleaved float stereo at
// the decoder's own rate and handed to the sink as they come.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <vector>

#include "fmv_internal.hpp"
#include "tarn/native/fmv_player.h"

namespace tarn::media {

// Turns ADX or other decoder packets into float stereo and passes it to a sink. Packets enter
// through fmv_audio_decode_send_packet, which trims them to whole blocks; receive_step then pulls
// frames until the decoder wants more, and convert_and_queue resamples and queues each one. At the
// end of the movie the drain operations flush the decoder and then the resampler. The step
// functions talk in small codes: 0 progress, 1 try later, 2 input wanted, 3 finished, 4 failed
// with the FFmpeg error stored.
struct FmvAudioDecode {
  // Owned from creation on and freed by fmv_audio_decode_close.
  AVCodecContext* ctx;
  SwrContext* swr;
  AVFrame* frame;
  // A copy of the caller's sink. Without a queue function the sound is still decoded and counted,
  // but goes nowhere.
  TarnFmvAudioSink sink;
  int rate;
  // Stereo frames accepted so far; a block the sink refuses is not counted.
  std::uint64_t samples;
  // The FFmpeg error behind the last answer 4, which the code itself cannot carry.
  int error;
  std::vector<float> out;
};

namespace {

// Converts what the resampler gives for `in` (null: its delay) and queues it;
// the number of frames queued, or a negative FFmpeg error.
int convert_and_queue(FmvAudioDecode* d, const AVFrame* in) {
  std::int64_t delay = swr_get_delay(d->swr, d->rate);
  // Room for what the resampler holds back plus the new input. Both rates are equal, so the
  // rescaling leaves the number as it is.
  std::int64_t want = av_rescale_rnd(delay + (in ? in->nb_samples : 0), d->rate, d->rate, AV_ROUND_UP);
  if (want <= 0) return 0;
  // 1 << 24 frames would already be 128 MiB of float stereo; a larger count is refused before the
  // buffer is resized.
  if (want > (1 << 24)) return AVERROR(ENOMEM);
  try {
    d->out.resize(static_cast<std::size_t>(want) * 2);
  } catch (...) {
    return AVERROR(ENOMEM);
  }
  auto* out = reinterpret_cast<std::uint8_t*>(d->out.data());
  int got = swr_convert(d->swr, &out, static_cast<int>(want),
                        in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr, in ? in->nb_samples : 0);
  if (got < 0) return got;
  if (got == 0) return 0;
  // A sink that refuses the block turns into an error, which stops decoding instead of leaving a
  // gap in the sound.
  if (d->sink.queue && !d->sink.queue(d->sink.user, d->out.data(), got, d->rate)) return AVERROR(ENOMEM);
  d->samples += static_cast<std::uint64_t>(got);
  return got;
}

int fail(FmvAudioDecode* d, int err) {
  d->error = err;
  return 4;
}

// Has no answer 1: sound goes straight to the sink, so there is no full ring to wait for as with
// pictures.
int receive_step(void* user) {
  auto* d = static_cast<FmvAudioDecode*>(user);
  int r = avcodec_receive_frame(d->ctx, d->frame);
  if (r == AVERROR(EAGAIN)) return 2;
  if (r == AVERROR_EOF) return 3;
  if (r < 0) return fail(d, r);
  r = convert_and_queue(d, d->frame);
  av_frame_unref(d->frame);
  return r < 0 ? fail(d, r) : 0;
}

int send_flush(void* user) {
  auto* d = static_cast<FmvAudioDecode*>(user);
  return fmv_send_flush(d->ctx, &d->error);
}

int flush_tail(void* user) {
  auto* d = static_cast<FmvAudioDecode*>(user);
  int r = convert_and_queue(d, nullptr);
  if (r < 0) return fail(d, r);
  // Answer 0 makes the drain call again, until the resampler has nothing left.
  return r > 0 ? 0 : 3;
}

const FmvDecoderDrainOps kOps = {send_flush, receive_step, flush_tail};

// Smallest unit the decoder can take, in bytes: its own block_align if set, else 18 per channel
// for ADX, so 36 for stereo. 0 means packets are passed uncut.
int block_of(const AVCodecContext* ctx) {
  if (ctx->block_align > 0) return ctx->block_align;
  if (ctx->codec_id == AV_CODEC_ID_ADPCM_ADX)
    return 18 * (ctx->ch_layout.nb_channels > 0 ? ctx->ch_layout.nb_channels : 1);
  return 0;
}

}  // namespace

int fmv_send_and_receive(AVCodecContext* ctx, const AVPacket* packet, int (*receive)(void*), void* user,
                         const int* stored_error) {
  int r = avcodec_send_packet(ctx, packet);
  if (r == AVERROR(EAGAIN)) {
    int s;
    while ((s = receive(user)) == 0) {
    }
    if (s == 4) return *stored_error;
    // The packet has not been taken here, so the caller must keep it and send it again later.
    if (s == 1) return AVERROR(EAGAIN);
    r = avcodec_send_packet(ctx, packet);
  }
  if (r < 0 && r != AVERROR_EOF) return r;
  for (;;) {
    int s = receive(user);
    if (s == 0) continue;
    if (s == 4) return *stored_error;
    // Answers 1, 2 and 3 all end in success, because the packet is already inside the decoder.
    // With 1, its output simply waits there for the next call.
    return 0;
  }
}

int fmv_send_flush(AVCodecContext* ctx, int* error) {
  int r = avcodec_send_packet(ctx, nullptr);
  // AVERROR_EOF means an earlier flush was accepted, so repeating the call does no harm.
  if (r == 0 || r == AVERROR_EOF) return 0;
  if (r == AVERROR(EAGAIN)) return 1;
  *error = r;
  return 2;
}

// Takes over ctx unless it is null: every later failure frees it too, so the caller must not free
// it after this call.
FmvAudioDecode* fmv_audio_decode_create(AVCodecContext* ctx, const TarnFmvAudioSink* sink, int* err) {
  if (err) *err = 0;
  if (!ctx) {
    if (err) *err = AVERROR(EINVAL);
    return nullptr;
  }
  auto* d = new (std::nothrow) FmvAudioDecode{};
  if (!d) {
    avcodec_free_context(&ctx);
    if (err) *err = AVERROR(ENOMEM);
    return nullptr;
  }
  d->ctx = ctx;
  d->rate = ctx->sample_rate;
  if (sink) d->sink = *sink;
  AVChannelLayout in_layout{}, stereo{};
  av_channel_layout_default(&stereo, 2);
  // The resampler needs a definite layout. An unspecified or invalid one is replaced by the
  // default for the channel count, with one channel assumed when the count is missing.
  if (ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&ctx->ch_layout) == 0) {
    av_channel_layout_default(&in_layout, ctx->ch_layout.nb_channels > 0 ? ctx->ch_layout.nb_channels : 1);
  } else {
    av_channel_layout_copy(&in_layout, &ctx->ch_layout);
  }
  int r = d->rate > 0 ? swr_alloc_set_opts2(&d->swr, &stereo, AV_SAMPLE_FMT_FLT, d->rate, &in_layout, ctx->sample_fmt,
                                            d->rate, 0, nullptr)
                      : AVERROR(EINVAL);
  av_channel_layout_uninit(&in_layout);
  if (r >= 0) r = swr_init(d->swr);
  if (r >= 0 && !(d->frame = av_frame_alloc())) r = AVERROR(ENOMEM);
  if (r < 0) {
    if (err) *err = r;
    // Close accepts the half-built object, since each member is either set or still null.
    fmv_audio_decode_close(d);
    return nullptr;
  }
  return d;
}

void fmv_audio_decode_close(FmvAudioDecode* d) {
  if (!d) return;
  av_frame_free(&d->frame);
  swr_free(&d->swr);
  avcodec_free_context(&d->ctx);
  delete d;
}

int fmv_audio_decode_send_packet(FmvAudioDecode* d, const AVPacket* packet) {
  if (!d || !packet) return AVERROR(EINVAL);
  int block = block_of(d->ctx);
  AVPacket* cut = nullptr;
  if (block > 0) {
    if (packet->size < block) return 0;
    // With blocks of 36 bytes, a packet of 100 is cut to 72 and the last 28 are dropped. One
    // shorter than a block is skipped as a success.
    int whole = packet->size - packet->size % block;
    if (whole != packet->size) {
      // The clone has its own size field, so the caller's packet keeps its full length.
      if (!(cut = av_packet_clone(packet))) return AVERROR(ENOMEM);
      cut->size = whole;
    }
  }
  int r = fmv_send_and_receive(d->ctx, cut ? cut : packet, receive_step, d, &d->error);
  av_packet_free(&cut);
  return r;
}

const FmvDecoderDrainOps* fmv_audio_decode_drain_ops() { return &kOps; }
int fmv_audio_decode_sample_rate(const FmvAudioDecode* d) { return d ? d->rate : 0; }
std::uint64_t fmv_audio_decode_samples(const FmvAudioDecode* d) { return d ? d->samples : 0; }
int fmv_audio_decode_error(const FmvAudioDecode* d) { return d ? d->error : AVERROR(EINVAL); }

}  // namespace tarn::media
