// A plain decode of a test movie with libavformat, libavcodec, swscale and
// swresample, written here without the player: the pictures as bilinear
// BGRA and the sound as interleaved float stereo at the decoder's rate.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace ziz::movie {

// Decodes a movie straight through the FFmpeg libraries to give tests something to compare with.
// decode_reference opens a decoder for the best video and audio stream, sends it each packet of
// its stream and takes the finished frames at once. Pictures go through swscale and sound through
// swresample into a Reference. At the end the decoders are flushed first and the resampler last.
struct Reference {
  int width = 0, height = 0, rate = 0;
  std::vector<std::vector<std::uint8_t>> pictures;
  std::vector<float> sound;
};

// The caller owns the context; null means no decoder was found or it did not open. ADX packets may
// end in the middle of a block, which the chunks flag tells the decoder to expect.
inline AVCodecContext* open_stream_decoder(const AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!c) return nullptr;
  if (st->codecpar->codec_id == AV_CODEC_ID_ADPCM_ADX) c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  if (avcodec_parameters_to_context(c, st->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
    // Also sets c to null, so the return below reports the failure.
    avcodec_free_context(&c);
  }
  return c;
}

// The whole file; pictures only when `pictures` is set.
inline Reference decode_reference(const std::string& path, bool pictures = true, bool sound = true) {
  Reference ref;
  AVFormatContext* fmt = nullptr;
  // An unreadable file gives an empty Reference, not an error.
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return ref;
  avformat_find_stream_info(fmt, nullptr);
  int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVCodecContext* v = vi >= 0 ? open_stream_decoder(fmt->streams[vi]) : nullptr;
  AVCodecContext* a = ai >= 0 ? open_stream_decoder(fmt->streams[ai]) : nullptr;
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  if (v) {
    ref.width = v->width;
    ref.height = v->height;
    sws = sws_getContext(v->width, v->height, v->pix_fmt, v->width, v->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
  }
  if (a) {
    ref.rate = a->sample_rate;
    AVChannelLayout stereo{};
    av_channel_layout_default(&stereo, 2);
    // Input and output rate are equal, so only the sample format and channel layout change.
    swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, a->sample_rate, &a->ch_layout, a->sample_fmt, a->sample_rate,
                        0, nullptr);
    swr_init(swr);
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  auto take_pictures = [&] {
    while (avcodec_receive_frame(v, f) == 0) {
      std::vector<std::uint8_t> bgra(static_cast<std::size_t>(ref.width) * ref.height * 4);
      std::uint8_t* dst[4] = {bgra.data()};
      int stride[4] = {ref.width * 4};
      sws_scale(sws, f->data, f->linesize, 0, ref.height, dst, stride);
      // Without pixels an empty entry is still added, so pictures.size() remains the picture
      // count.
      if (pictures)
        ref.pictures.push_back(std::move(bgra));
      else
        ref.pictures.emplace_back();
      av_frame_unref(f);
    }
  };
  auto take_sound = [&](const AVFrame* in) {
    // Room for what the resampler holds, the new samples and 32 spare frames: with no delay, 32
    // new samples give 64 frames, or 128 floats.
    int want = static_cast<int>(swr_get_delay(swr, ref.rate)) + (in ? in->nb_samples : 0) + 32;
    std::vector<float> out(static_cast<std::size_t>(want) * 2);
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    int got = swr_convert(swr, &o, want, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                          in ? in->nb_samples : 0);
    if (got > 0) ref.sound.insert(ref.sound.end(), out.begin(), out.begin() + 2 * got);
  };
  auto take_frames = [&] {
    while (avcodec_receive_frame(a, f) == 0) {
      take_sound(f);
      av_frame_unref(f);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (v && pkt->stream_index == vi) {
      avcodec_send_packet(v, pkt);
      take_pictures();
    } else if (a && sound && pkt->stream_index == ai) {
      avcodec_send_packet(a, pkt);
      take_frames();
    }
    av_packet_unref(pkt);
  }
  if (v) {
    // A null packet makes the decoder give up the pictures it still holds back.
    avcodec_send_packet(v, nullptr);
    take_pictures();
  }
  if (a && sound) {
    avcodec_send_packet(a, nullptr);
    take_frames();
    // Null input empties the resampler, so it must follow the decoder's last frames.
    take_sound(nullptr);
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  swr_free(&swr);
  sws_freeContext(sws);
  avcodec_free_context(&v);
  avcodec_free_context(&a);
  avformat_close_input(&fmt);
  return ref;
}

}  // namespace ziz::movie
