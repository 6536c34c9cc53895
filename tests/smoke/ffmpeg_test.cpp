// FFmpeg has what the game's movies need: the MPEG program-stream demuxer,
// the MPEG-1 video and ADX audio decoders and the MPEG video parser. Streams
// are made here with FFmpeg's own encoders and muxer, then read back.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace ziz::smoke {
namespace {

constexpr const char* kDemuxer = "mpeg";  // not "mpegps" in FFmpeg 5.1
// Both sizes are multiples of 16, so a picture is a whole 4 by 3 macroblocks, and both halve
// evenly for the 4:2:0 chroma planes filled in make_movie.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
// With eight frames, frame_luma runs from 40 to 180, inside the usual 16 to 235 range of video
// luma. Frame 10 would already give 240, and frame 11 would give 260, which memset would store as
// 4.
constexpr int kFrames = 8;

// Mid-grey steps, one per frame, so order and content both show.
int frame_luma(int i) { return 40 + 20 * i; }

struct CodecFree {
  // FFmpeg's free functions take the address of the pointer so that they can null it. Here that
  // nulls only the parameter, which is enough because unique_ptr drops its own copy.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ParserFree {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
// avio_context_free releases the context but not its buffer, so the buffer must go first, while
// the context still holds its address. It is read from io->buffer because FFmpeg may have replaced
// the block that MemoryFile::io allocated.
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Parser = std::unique_ptr<AVCodecParserContext, ParserFree>;
using Io = std::unique_ptr<AVIOContext, IoFree>;

std::string av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// A memory file for AVIOContext: written by the muxer, read by the demuxer.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  // Read position only: write appends at the end and leaves it alone. It never passes
  // bytes.size(), so the subtraction in read cannot wrap.
  std::size_t at = 0;

  static int write(void* opaque, std::uint8_t* buf, int size) {
    auto* f = static_cast<MemoryFile*>(opaque);
    f->bytes.insert(f->bytes.end(), buf, buf + size);
    return size;
  }
  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* f = static_cast<MemoryFile*>(opaque);
    std::size_t n = std::min(static_cast<std::size_t>(size), f->bytes.size() - f->at);
    // A read callback reports the end with AVERROR_EOF; a return of 0 is not a valid end of stream
    // for AVIOContext.
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, f->bytes.data() + f->at, n);
    f->at += n;
    return static_cast<int>(n);
  }
  // The context keeps `this` as its opaque pointer, so the MemoryFile must stay at the same
  // address and outlive the returned Io. No seek callback is given, so muxer and demuxer both work
  // strictly front to back.
  Io io(bool writing) {
    constexpr int kBuffer = 4096;
    auto* buf = static_cast<unsigned char*>(av_malloc(kBuffer));
    return Io(avio_alloc_context(buf, kBuffer, writing ? 1 : 0, this, writing ? nullptr : read,
                                 writing ? write : nullptr, nullptr));
  }
};

// Sends one frame (or the end, for nullptr) and hands every packet out.
template <typename Sink>
bool encode(AVCodecContext* enc, const AVFrame* frame, Sink&& sink) {
  // Because every successful call drains the encoder until it asks for more, the next send does
  // not find its output queue full. After a null frame the encoder is finished and takes no
  // further input.
  if (avcodec_send_frame(enc, frame) < 0) return false;
  Packet pkt(av_packet_alloc());
  for (;;) {
    int r = avcodec_receive_packet(enc, pkt.get());
    // EAGAIN means the encoder wants another frame and EOF means the drain after a null frame is
    // complete, so both are success.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return false;
    // The sink borrows the packet for the length of the call and must copy what it wants to keep.
    // It may also give the reference away, as the muxing sink does; the unref then works on a
    // blank packet.
    sink(pkt.get());
    av_packet_unref(pkt.get());
  }
}

// Sends one packet (or the end, for nullptr) and hands every frame out.
template <typename Sink>
bool decode(AVCodecContext* dec, const AVPacket* pkt, Sink&& sink) {
  // This mirrors encode: one send, then receive until the decoder is empty. Callers finish with a
  // null packet, since a decoder may hold back its last pictures until told that no more input
  // follows.
  if (avcodec_send_packet(dec, pkt) < 0) return false;
  Frame frame(av_frame_alloc());
  for (;;) {
    int r = avcodec_receive_frame(dec, frame.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return false;
    sink(frame.get());
    av_frame_unref(frame.get());
  }
}

// A missing decoder, rejected parameters and a failed open all come back as null, so callers need
// a single check. Without `par` the decoder has to learn the format from headers in the data
// itself, as the parser and ADX tests rely on.
Codec open_decoder(const char* name, const AVCodecParameters* par = nullptr) {
  const AVCodec* codec = avcodec_find_decoder_by_name(name);
  if (!codec) return nullptr;
  Codec ctx(avcodec_alloc_context3(codec));
  // Parameters have to be in the context before avcodec_open2, which sets the decoder up from
  // them.
  if (par && avcodec_parameters_to_context(ctx.get(), par) < 0) return nullptr;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

double mean_luma(const AVFrame* f) {
  double sum = 0;
  for (int y = 0; y < f->height; ++y) {
    // Rows are stepped by linesize, which may be larger than the width because of alignment
    // padding; x stops at the width, so padding never enters the mean.
    for (int x = 0; x < f->width; ++x) sum += f->data[0][y * f->linesize[0] + x];
  }
  return sum / (f->width * f->height);
}

TEST(FfmpegSmoke, FindsMovieDemuxerDecodersAndParser) {
  const AVInputFormat* ps = av_find_input_format(kDemuxer);
  ASSERT_NE(ps, nullptr) << "no MPEG program-stream demuxer";
  EXPECT_STREQ(ps->name, kDemuxer);

  // The lookup goes by name, as in open_decoder, and the id is then compared to prove that the
  // name leads to the expected codec.
  struct Decoder {
    const char* name;
    AVCodecID id;
  };
  for (Decoder d : {Decoder{"mpeg1video", AV_CODEC_ID_MPEG1VIDEO}, Decoder{"adpcm_adx", AV_CODEC_ID_ADPCM_ADX}}) {
    const AVCodec* c = avcodec_find_decoder_by_name(d.name);
    ASSERT_NE(c, nullptr) << "no " << d.name << " decoder";
    EXPECT_EQ(c->id, d.id) << d.name;
    EXPECT_TRUE(av_codec_is_decoder(c)) << d.name;
  }
  Parser parser(av_parser_init(AV_CODEC_ID_MPEG1VIDEO));
  ASSERT_NE(parser, nullptr) << "no mpegvideo parser";
}

// An MPEG-1 program stream of kFrames flat frames, plus the bare video
// elementary stream inside it.
struct Movie {
  MemoryFile file;
  // Collected from the encoder's packets before they are muxed, so the parser test does not depend
  // on the demuxer.
  std::vector<std::uint8_t> elementary;
};

// The ASSERT and SKIP macros return only from this function, which is why it is void and why
// callers must test HasFatalFailure and IsSkipped before using the movie.
void make_movie(Movie* movie) {
  av_log_set_level(AV_LOG_ERROR);  // the muxer warns about the buffer size a player would need
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG1VIDEO);
  if (!codec) GTEST_SKIP() << "FFmpeg was built without the mpeg1video encoder this test writes with";
  Codec enc(avcodec_alloc_context3(codec));
  enc->width = kWidth;
  enc->height = kHeight;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  enc->framerate = {25, 1};
  enc->gop_size = 4;
  // Without B-frames, packets leave the encoder in display order. The group size of 4 is shorter
  // than the movie, so it needs more than one key frame.
  enc->max_b_frames = 0;
  enc->bit_rate = 400000;
  ASSERT_EQ(avcodec_open2(enc.get(), codec, nullptr), 0);

  AVFormatContext* out = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, kDemuxer, nullptr), 0);
  // avformat_free_context does not free pb, so the I/O context has its own owner.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> out_owner(out, avformat_free_context);
  Io io = movie->file.io(true);
  out->pb = io.get();
  AVStream* st = avformat_new_stream(out, nullptr);
  ASSERT_NE(st, nullptr);
  ASSERT_GE(avcodec_parameters_from_context(st->codecpar, enc.get()), 0);
  // This is only a request: avformat_write_header may choose another time base, and the MPEG muxer
  // uses a 90 kHz clock. The sink therefore rescales timestamps, so pts 1 in units of 1/25 becomes
  // 3600.
  st->time_base = enc->time_base;
  int r = avformat_write_header(out, nullptr);
  ASSERT_GE(r, 0) << av_error(r);

  Frame frame(av_frame_alloc());
  frame->format = enc->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  bool muxed = true;
  // The bytes are copied first because av_interleaved_write_frame takes over the packet's
  // reference. An ASSERT here would leave only the lambda, so failures are gathered in `muxed` and
  // checked after the encoder is drained.
  auto mux = [&](AVPacket* pkt) {
    movie->elementary.insert(movie->elementary.end(), pkt->data, pkt->data + pkt->size);
    av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
    pkt->stream_index = st->index;
    muxed = muxed && av_interleaved_write_frame(out, pkt) >= 0;
  };
  for (int i = 0; i < kFrames; ++i) {
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame a private copy in that case, so the new grey level cannot alter a picture already
    // sent.
    ASSERT_GE(av_frame_make_writable(frame.get()), 0);
    for (int p = 0; p < 3; ++p) {
      // Plane 0 is full-size luma. Planes 1 and 2 are chroma at half size both ways, filled with
      // the neutral value 128 so that the picture is grey.
      int rows = p == 0 ? kHeight : kHeight / 2;
      for (int y = 0; y < rows; ++y) {
        std::memset(frame->data[p] + y * frame->linesize[p], p == 0 ? frame_luma(i) : 128,
                    p == 0 ? kWidth : kWidth / 2);
      }
    }
    frame->pts = i;
    ASSERT_TRUE(encode(enc.get(), frame.get(), mux));
  }
  ASSERT_TRUE(encode(enc.get(), nullptr, mux));
  ASSERT_TRUE(muxed);
  // The trailer also writes packets still queued for interleaving, so it must follow the encoder
  // drain. The flush then moves what is left in the 4096-byte buffer into file.bytes before IoFree
  // discards that buffer.
  ASSERT_GE(av_write_trailer(out), 0);
  avio_flush(io.get());
}

TEST(FfmpegSmoke, DemuxesAndDecodesMpeg1ProgramStream) {
  Movie movie;
  make_movie(&movie);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_GT(movie.file.bytes.size(), 4u);
  // A program stream starts with a pack header.
  EXPECT_EQ(std::vector<std::uint8_t>(movie.file.bytes.begin(), movie.file.bytes.begin() + 4),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0xBA}));

  Io io = movie.file.io(false);
  AVFormatContext* in = avformat_alloc_context();
  in->pb = io.get();
  int r = avformat_open_input(&in, nullptr, av_find_input_format(kDemuxer), nullptr);
  ASSERT_EQ(r, 0) << av_error(r);
  // Ownership starts only after a successful open, because avformat_open_input frees the context
  // itself on failure. Being declared after `io`, this owner closes the demuxer before its I/O
  // context goes away.
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> in_owner(&in, avformat_close_input);
  // A program stream has no index of its streams up front, so packets are read ahead to find them.
  // Those packets are kept and still come out of av_read_frame, so no picture is lost.
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  int video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(video, 0) << "no video stream found";
  EXPECT_EQ(in->streams[video]->codecpar->codec_id, AV_CODEC_ID_MPEG1VIDEO);
  Codec dec = open_decoder("mpeg1video", in->streams[video]->codecpar);
  ASSERT_NE(dec, nullptr);

  std::vector<double> lumas;
  auto keep = [&](AVFrame* f) {
    EXPECT_EQ(f->width, kWidth);
    EXPECT_EQ(f->height, kHeight);
    lumas.push_back(mean_luma(f));
  };
  Packet pkt(av_packet_alloc());
  // Any negative result ends the loop, whether end of file or an error. The frame count below
  // exposes a stream that stopped early.
  while (av_read_frame(in, pkt.get()) >= 0) {
    if (pkt->stream_index == video) {
      EXPECT_TRUE(decode(dec.get(), pkt.get(), keep));
    }
    av_packet_unref(pkt.get());
  }
  EXPECT_TRUE(decode(dec.get(), nullptr, keep));
  ASSERT_EQ(lumas.size(), static_cast<std::size_t>(kFrames));
  // The tolerance of 3 absorbs lossy coding yet is far below the step of 20 between neighbours, so
  // a swapped or repeated frame fails.
  for (int i = 0; i < kFrames; ++i) EXPECT_NEAR(lumas[i], frame_luma(i), 3.0) << "frame " << i;
}

TEST(FfmpegSmoke, ParserSplitsMpegVideoIntoFrames) {
  Movie movie;
  make_movie(&movie);
  if (HasFatalFailure() || IsSkipped()) return;
  Parser parser(av_parser_init(AV_CODEC_ID_MPEG1VIDEO));
  ASSERT_NE(parser, nullptr);
  Codec dec = open_decoder("mpeg1video");
  ASSERT_NE(dec, nullptr);

  // Odd-sized pieces, as a demuxer or a file read would deliver them.
  int packets = 0, frames = 0;
  auto count = [&](AVFrame*) { ++frames; };
  Packet pkt(av_packet_alloc());
  const std::vector<std::uint8_t>& es = movie.elementary;
  std::size_t at = 0;
  for (;;) {
    // A 100-byte stream would be offered as 37, 37 and 26 bytes if each piece were fully consumed,
    // then as size 0. That null, empty piece tells the parser the stream has ended, which it needs
    // to release the last picture, as no later start code marks its end.
    int piece = static_cast<int>(std::min<std::size_t>(37, es.size() - at));
    std::uint8_t* out = nullptr;
    int out_size = 0;
    int used = av_parser_parse2(parser.get(), dec.get(), &out, &out_size, piece ? es.data() + at : nullptr,
                                piece, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    ASSERT_GE(used, 0);
    // The parser may stop inside a piece when it completes a picture. Advancing by `used` offers
    // the remainder again in the next round.
    at += used;
    if (out_size > 0) {
      ++packets;
      // The packet only borrows the parser's output and has no buffer reference of its own, so the
      // decoder copies the data and freeing `pkt` does not touch it.
      pkt->data = out;
      pkt->size = out_size;
      EXPECT_TRUE(decode(dec.get(), pkt.get(), count));
    }
    if (piece == 0 && out_size == 0) break;
  }
  EXPECT_TRUE(decode(dec.get(), nullptr, count));
  EXPECT_EQ(packets, kFrames);
  EXPECT_EQ(frames, kFrames);
}

TEST(FfmpegSmoke, AdxDecoderRestoresEncodedTone) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_ADX);
  if (!codec) GTEST_SKIP() << "FFmpeg was built without the adpcm_adx encoder this test writes with";
  Codec enc(avcodec_alloc_context3(codec));
  enc->sample_fmt = AV_SAMPLE_FMT_S16;
  enc->sample_rate = 22050;
  av_channel_layout_default(&enc->ch_layout, 1);
  ASSERT_EQ(avcodec_open2(enc.get(), codec, nullptr), 0);
  // `total` divides by this value and rounds down to whole frames, so no short frame is sent: with
  // 32 samples a frame, 2205 becomes 68 * 32 = 2176.
  ASSERT_GT(enc->frame_size, 0);

  // A 440 Hz tone, a tenth of a second.
  const int total = 2205 / enc->frame_size * enc->frame_size;
  std::vector<std::int16_t> tone(total);
  for (int i = 0; i < total; ++i) tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 22050.0));
  std::vector<std::uint8_t> stream;
  auto append = [&](AVPacket* pkt) { stream.insert(stream.end(), pkt->data, pkt->data + pkt->size); };
  Frame frame(av_frame_alloc());
  frame->format = enc->sample_fmt;
  frame->nb_samples = enc->frame_size;
  ASSERT_GE(av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout), 0);
  ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  for (int at = 0; at < total; at += enc->frame_size) {
    ASSERT_GE(av_frame_make_writable(frame.get()), 0);
    std::memcpy(frame->data[0], tone.data() + at, enc->frame_size * sizeof(std::int16_t));
    frame->pts = at;
    ASSERT_TRUE(encode(enc.get(), frame.get(), append));
  }
  ASSERT_TRUE(encode(enc.get(), nullptr, append));
  // ADX streams open with 0x80 0x00 and a header.
  ASSERT_GT(stream.size(), 2u);
  EXPECT_EQ(stream[0], 0x80);
  EXPECT_EQ(stream[1], 0x00);

  Codec dec = open_decoder("adpcm_adx");
  ASSERT_NE(dec, nullptr);
  std::vector<std::int16_t> decoded;
  auto keep = [&](AVFrame* f) {
    // Planar and packed layouts are the same for one channel, so data[0] holds all samples either
    // way. The assertion leaves only this lambda, so a bad format also shows up as too few
    // samples.
    ASSERT_TRUE(f->format == AV_SAMPLE_FMT_S16P || f->format == AV_SAMPLE_FMT_S16);
    auto* s = reinterpret_cast<const std::int16_t*>(f->data[0]);
    decoded.insert(decoded.end(), s, s + f->nb_samples);
  };
  Packet pkt(av_packet_alloc());
  // av_new_packet adds the zeroed padding that decoders may read past the end, which the vector
  // lacks. Header and audio travel in one packet, and decode keeps receiving until it is used up.
  ASSERT_GE(av_new_packet(pkt.get(), static_cast<int>(stream.size())), 0);
  std::memcpy(pkt->data, stream.data(), stream.size());
  ASSERT_TRUE(decode(dec.get(), pkt.get(), keep));
  ASSERT_TRUE(decode(dec.get(), nullptr, keep));
  EXPECT_EQ(dec->sample_rate, 22050);
  EXPECT_EQ(dec->ch_layout.nb_channels, 1);
  ASSERT_GE(decoded.size(), tone.size());
  double err = 0, power = 0;
  for (std::size_t i = 0; i < tone.size(); ++i) {
    err += std::pow(decoded[i] - tone[i], 2);
    power += std::pow(tone[i], 2);
  }
  // This is the RMS error relative to the tone's own RMS, about 283 against 5657 at the limit.
  // Samples are compared index by index, so even a shift of one sample, about 0.125 relative error
  // at this pitch, fails.
  EXPECT_LT(std::sqrt(err / power), 0.05) << "decoded tone is too far from the original";
}

}  // namespace
}  // namespace ziz::smoke
