// Writes the test movies: MPEG-1 video and ADX sound from libavcodec's own
// encoders, wrapped here in an MPEG program stream the way SFD files are
// (video in PES 0xE0, sound in PES 0xC0, a private-stream-2 packet naming
// the stream so the demuxer types 0xC0 as ADX). Nothing here comes from a
// game file.
//
//   ziz_sfd_writer OUT_DIR
//
// writes t.sfd (320x240, 30 fps, 4 s, 440 Hz at 44100 Hz), m640.sfd
// (640x480, 10 s) and the damaged variants the player tests refuse.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MovieSpec {
  int width, height, fps, seconds, rate;
  bool marker, audio;
  AVCodecID sound = AV_CODEC_ID_ADPCM_ADX;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ziz_sfd_writer: %s\n", what);
  std::exit(1);
}

void put_timestamp(Bytes& b, std::uint8_t prefix, std::uint64_t t) {
  b.push_back(static_cast<std::uint8_t>(prefix | ((t >> 29) & 0x0E) | 1));
  b.push_back(static_cast<std::uint8_t>(t >> 22));
  b.push_back(static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1));
  b.push_back(static_cast<std::uint8_t>(t >> 7));
  b.push_back(static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1));
}

// MPEG-1 pack header: system clock reference and mux rate.
void pack_header(Bytes& out, std::uint64_t scr) {
  out.insert(out.end(), {0x00, 0x00, 0x01, 0xBA});
  put_timestamp(out, 0x20, scr);
  const std::uint32_t mux_rate = 2500;  // 50-byte units per second
  out.push_back(static_cast<std::uint8_t>(0x80 | (mux_rate >> 15)));
  out.push_back(static_cast<std::uint8_t>(mux_rate >> 7));
  out.push_back(static_cast<std::uint8_t>((mux_rate << 1) | 1));
}

// MPEG-1 PES packets of at most 2016 payload bytes; the PTS (90 kHz) on the
// first one only.
void pes(Bytes& out, std::uint8_t id, const std::uint8_t* data, std::size_t size, std::int64_t pts) {
  bool first = true;
  do {
    std::size_t n = size > 2016 ? 2016 : size;
    Bytes head;
    if (first && pts >= 0) {
      put_timestamp(head, 0x20, static_cast<std::uint64_t>(pts));
    } else {
      head.push_back(0x0F);
    }
    pack_header(out, pts >= 0 ? static_cast<std::uint64_t>(pts) : 0);
    std::size_t len = head.size() + n;
    out.insert(out.end(), {0x00, 0x00, 0x01, id, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data, data + n);
    data += n;
    size -= n;
    first = false;
  } while (size > 0);
}

void private_stream_2(Bytes& out) {
  const char text[] = "SofdecStream        ziz test movie";
  std::size_t len = sizeof text - 1;
  out.insert(out.end(), {0x00, 0x00, 0x01, 0xBF, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  out.insert(out.end(), text, text + len);
}

AVCodecContext* open_encoder(AVCodecID id, void (*setup)(AVCodecContext*, const MovieSpec&), const MovieSpec& m) {
  const AVCodec* codec = avcodec_find_encoder(id);
  if (!codec) die("an encoder is missing from libavcodec");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) die("no encoder context");
  setup(c, m);
  if (avcodec_open2(c, codec, nullptr) < 0) die("an encoder did not open");
  return c;
}

void video_setup(AVCodecContext* c, const MovieSpec& m) {
  c->width = m.width;
  c->height = m.height;
  c->time_base = {1, m.fps};
  c->framerate = {m.fps, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = 12;
  c->max_b_frames = 0;
  c->bit_rate = 400000LL * m.width / 320;
}

void audio_setup(AVCodecContext* c, const MovieSpec& m) {
  c->sample_rate = m.rate;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  c->bit_rate = 128000;
  av_channel_layout_default(&c->ch_layout, 2);
  c->time_base = {1, m.rate};
}

// Sends one frame (or the flush) and appends every packet that comes out.
void encode(AVCodecContext* c, const AVFrame* frame, std::vector<std::pair<Bytes, std::int64_t>>* packets) {
  if (avcodec_send_frame(c, frame) < 0) die("an encoder refused a frame");
  AVPacket* p = av_packet_alloc();
  while (avcodec_receive_packet(c, p) == 0) {
    packets->emplace_back(Bytes(p->data, p->data + p->size), p->pts);
    av_packet_unref(p);
  }
  av_packet_free(&p);
}

// A moving gradient; every picture differs from the one before.
void paint(AVFrame* f, int n) {
  av_frame_make_writable(f);
  for (int y = 0; y < f->height; ++y) {
    for (int x = 0; x < f->width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>(x + y + 3 * n);
  }
  for (int y = 0; y < f->height / 2; ++y) {
    for (int x = 0; x < f->width / 2; ++x) {
      f->data[1][y * f->linesize[1] + x] = static_cast<std::uint8_t>(128 + y + n);
      f->data[2][y * f->linesize[2] + x] = static_cast<std::uint8_t>(64 + x - n);
    }
  }
}

Bytes movie(const MovieSpec& m) {
  AVCodecContext* v = open_encoder(AV_CODEC_ID_MPEG1VIDEO, video_setup, m);
  std::vector<std::pair<Bytes, std::int64_t>> video, audio;
  AVFrame* f = av_frame_alloc();
  f->format = v->pix_fmt;
  f->width = m.width;
  f->height = m.height;
  if (av_frame_get_buffer(f, 0) < 0) die("no picture buffer");
  int frames = m.fps * m.seconds;
  for (int n = 0; n < frames; ++n) {
    paint(f, n);
    f->pts = n;
    encode(v, f, &video);
  }
  encode(v, nullptr, &video);
  av_frame_free(&f);
  avcodec_free_context(&v);

  if (m.audio) {
    AVCodecContext* a = open_encoder(m.sound, audio_setup, m);
    AVFrame* s = av_frame_alloc();
    s->format = AV_SAMPLE_FMT_S16;
    s->nb_samples = a->frame_size;
    s->sample_rate = m.rate;
    av_channel_layout_copy(&s->ch_layout, &a->ch_layout);
    if (av_frame_get_buffer(s, 0) < 0) die("no sample buffer");
    std::int64_t total = static_cast<std::int64_t>(m.rate) * m.seconds;
    for (std::int64_t at = 0; at < total; at += a->frame_size) {
      av_frame_make_writable(s);
      auto* pcm = reinterpret_cast<std::int16_t*>(s->data[0]);
      for (int i = 0; i < a->frame_size; ++i) {
        double t = static_cast<double>(at + i) / m.rate;
        auto v16 =
            static_cast<std::int16_t>(at + i < total ? std::lround(12000.0 * std::sin(2 * M_PI * 440.0 * t)) : 0);
        pcm[2 * i] = pcm[2 * i + 1] = v16;
      }
      s->pts = at;
      encode(a, s, &audio);
    }
    encode(a, nullptr, &audio);
    av_frame_free(&s);
    avcodec_free_context(&a);
  }

  // One picture, then the sound up to the next picture's time, in order;
  // the ADX header goes with the first sound packet.
  Bytes out;
  pack_header(out, 0);
  if (m.marker) private_stream_2(out);
  std::size_t next_audio = 0;
  for (std::size_t i = 0; i <= video.size(); ++i) {
    if (i < video.size()) pes(out, 0xE0, video[i].first.data(), video[i].first.size(), video[i].second * 90000 / m.fps);
    std::int64_t until = i + 1 < video.size() ? static_cast<std::int64_t>(i + 1) * m.rate / m.fps : INT64_MAX;
    Bytes chunk;
    std::int64_t chunk_pts = -1;
    while (next_audio < audio.size()) {
      std::int64_t at = audio[next_audio].second > 0 ? audio[next_audio].second : 0;  // the header has none
      if (at >= until) break;
      if (chunk_pts < 0) chunk_pts = at * 90000 / m.rate;
      const Bytes& p = audio[next_audio].first;
      chunk.insert(chunk.end(), p.begin(), p.end());
      ++next_audio;
    }
    if (!chunk.empty()) pes(out, 0xC0, chunk.data(), chunk.size(), chunk_pts);
  }
  out.insert(out.end(), {0x00, 0x00, 0x01, 0xB9});
  return out;
}

void write(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) die("cannot write a movie");
}

// Every MPEG-1 sequence header's width set to 0.
Bytes width_zero(Bytes b) {
  int found = 0;
  for (std::size_t i = 0; i + 7 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB3) {
      b[i + 4] = 0;
      b[i + 5] &= 0x0F;
      ++found;
    }
  }
  if (!found) die("no sequence header");
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: ziz_sfd_writer OUT_DIR");
  std::string dir = argv[1];
  const MovieSpec t{320, 240, 30, 4, 44100, true, true};
  Bytes full = movie(t);
  write(dir + "/t.sfd", full);
  // Without the marker 0xC0 is MPEG audio, as this file's sound really is.
  write(dir + "/no-marker.sfd", movie({320, 240, 30, 4, 44100, false, true, AV_CODEC_ID_MP2}));
  write(dir + "/video-only.sfd", movie({320, 240, 30, 1, 44100, true, false}));
  for (int percent : {10, 50, 90}) {
    write(dir + "/cut" + std::to_string(percent) + ".sfd",
          Bytes(full.begin(), full.begin() + full.size() * percent / 100));
  }
  write(dir + "/empty.sfd", {});
  std::mt19937 rng(20261219);
  Bytes noise(64 * 1024);
  for (auto& x : noise) x = static_cast<std::uint8_t>(rng());
  write(dir + "/random.sfd", noise);
  write(dir + "/width0.sfd", width_zero(full));
  const char concat[] = "ffconcat version 1.0\nfile 't.sfd'\nfile 'm640.sfd'\n";
  write(dir + "/concat.sfd", Bytes(concat, concat + sizeof concat - 1));
  write(dir + "/m640.sfd", movie({640, 480, 30, 10, 44100, true, true}));
  return 0;
}
