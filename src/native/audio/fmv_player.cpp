// The SFD movie player: the program stream opened with FFmpeg's own probing
// limited to the MPEG program-stream demuxer and plain files, MPEG-1
// pictures scaled to BGRA into a ring of 16 timed frames, ADX sound to the
// sink. Each update decodes only as far as the sound and picture leads
// ask, then presents the frame due at the movie time.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "fmv_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/fmv_player.h"

namespace tarn::media {

namespace {

// Plays a movie by pulling packets on demand and showing pictures by time. fmv_open probes the
// file, opens both decoders and builds the scaler; fmv_update then runs decode_step while sound or
// pictures are short, and present copies the due frame out of the ring. Pictures pass through the
// optional parser, the decoder and the scaler into the ring, whose fullness holds the decoder
// back: a refused packet waits in pending and goes out before newer ones. After the last packet,
// drain empties parser and decoders over as many updates as the ring needs.
constexpr int kRing = 16;
// Both leads are in seconds: how much sound the sink should hold, and how far the newest picture
// should be ahead of the movie time.
constexpr double kAudioLead = 0.75, kVideoLead = 0.2;
// Upper bound on the packets read in search of the first sequence header.
constexpr int kPrepareReads = 256;

struct Slot {
  // Allocated when the slot is first filled and then reused each time the ring comes round.
  std::uint8_t* pixels;
  double time;
};

}  // namespace

struct FmvPlayer {
  AVFormatContext* fmt;
  AVCodecContext* video;
  FmvSfd sfd;
  FmvAudioDecode* audio;
  SwsContext* sws;
  AVFrame* frame;
  AVPacket* packet;
  int video_stream, audio_stream;
  int width, height;
  // Set when the demuxer reports the end. From then on fmv_update drains instead of reading.
  int end_of_input;
  FmvDecoderDrain video_drain, audio_drain;
  int video_error;
  // 0 opened, 1 playing, 2 paused, 3 finished, 4 failed. Play and pause leave 3 and 4 alone.
  int state;
  TarnFmvAudioSink sink;
  FmvTimeline timeline;
  Slot ring[kRing];
  // ring_head is the oldest frame and the next to be shown; the ring_count frames from there,
  // modulo kRing, are valid.
  int ring_head, ring_count;
  // Own copy of the last picture shown, so its ring slot can be refilled while callers still read
  // the picture.
  std::uint8_t* current;
  int has_frame;
  FmvCounts counts;
  // Picture packets the decoder refused while the ring was full, in order.
  std::deque<AVPacket*> pending;
  int parser_flushed;
  AVPixelFormat scaler_format;
};

namespace {

void put_error(char* err, std::size_t errlen, const char* text) {
  if (err && errlen) std::snprintf(err, errlen, "%s", text);
}

void put_av_error(char* err, std::size_t errlen, const char* what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(code, text, sizeof text);
  if (err && errlen) std::snprintf(err, errlen, "%s: %s", what, text);
}

// Untyped SFD streams get their codecs; the number changed.
int sfd_fixups(AVFormatContext* fmt) {
  int fixed = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVCodecParameters* par = fmt->streams[i]->codecpar;
    // A codec the demuxer has already named is kept, so a second run over the same streams changes
    // nothing and returns 0.
    if (par->codec_id != AV_CODEC_ID_NONE) continue;
    if (fmt->streams[i]->id == 0x1C0 && par->codec_type == AVMEDIA_TYPE_AUDIO) {
      par->codec_id = AV_CODEC_ID_ADPCM_ADX;
      ++fixed;
    } else if (fmt->streams[i]->id == 0x1E0 && par->codec_type == AVMEDIA_TYPE_VIDEO) {
      par->codec_id = AV_CODEC_ID_MPEG1VIDEO;
      ++fixed;
    }
  }
  return fixed;
}

bool is_mpeg_demuxer(const AVFormatContext* fmt) {
  return fmt && fmt->iformat && fmt->iformat->name && std::strcmp(fmt->iformat->name, "mpeg") == 0;
}

void fail(FmvPlayer* p) {
  p->state = 4;
  ++p->counts.failures;
}

int receive_video_step(void* user) {
  auto* p = static_cast<FmvPlayer*>(user);
  // Checked before asking the decoder: a picture received with no slot free would be lost, while
  // one left inside can be fetched later.
  if (p->ring_count >= kRing) return 1;
  int r = avcodec_receive_frame(p->video, p->frame);
  if (r == AVERROR(EAGAIN)) return 2;
  if (r == AVERROR_EOF) return 3;
  if (r < 0) {
    p->video_error = r;
    return 4;
  }
  // A damaged stream may change the picture's size or layout midway: the
  // scaler was built for one, so anything else is refused, never scaled.
  if (p->frame->width != p->width || p->frame->height != p->height || p->frame->format != p->scaler_format) {
    av_frame_unref(p->frame);
    p->video_error = AVERROR_INVALIDDATA;
    return 4;
  }
  // With the head at 14 and 5 frames held, the next free slot is 19 % 16 = 3.
  Slot& slot = p->ring[(p->ring_head + p->ring_count) % kRing];
  std::size_t bytes = static_cast<std::size_t>(p->width) * p->height * 4;
  if (!slot.pixels) slot.pixels = static_cast<std::uint8_t*>(av_malloc(bytes));
  if (!slot.pixels) {
    av_frame_unref(p->frame);
    p->video_error = AVERROR(ENOMEM);
    return 4;
  }
  std::uint8_t* dst[4] = {slot.pixels, nullptr, nullptr, nullptr};
  int stride[4] = {p->width * 4, 0, 0, 0};
  sws_scale(p->sws, p->frame->data, p->frame->linesize, 0, p->height, dst, stride);
  // Timestamps count in the stream's time base, so it goes to the timeline along with the frame's
  // own values.
  AVRational tb = p->fmt->streams[p->video_stream]->time_base;
  slot.time = fmv_timestamp(&p->timeline, p->frame->best_effort_timestamp, AV_NOPTS_VALUE, tb.num, tb.den,
                            p->frame->pkt_duration);
  av_frame_unref(p->frame);
  // The slot becomes valid here, after its pixels and time are set; the error returns above leave
  // the ring as it was.
  ++p->ring_count;
  ++p->counts.decoded;
  return 0;
}

int send_video_flush(void* user) {
  auto* p = static_cast<FmvPlayer*>(user);
  return fmv_send_flush(p->video, &p->video_error);
}

// Pictures have no stage after the decoder, so there is no tail step and fmv_decoder_drain marks
// that part done.
const FmvDecoderDrainOps g_video_drain_ops = {send_video_flush, receive_video_step, nullptr};

int send_pending_front(FmvPlayer* p) {
  int r = fmv_send_and_receive(p->video, p->pending.front(), receive_video_step, p, &p->video_error);
  // The ring is still full and the decoder did not take the packet. It stays at the front, and the
  // unchanged queue length tells drain to stop for now.
  if (r == AVERROR(EAGAIN)) return 0;
  // Taken or failed, the packet is finished with, so a broken one is not sent twice.
  av_packet_free(&p->pending.front());
  p->pending.pop_front();
  return r;
}

int keep_pending(FmvPlayer* p, const AVPacket* packet) {
  // A picture cut by the parser lies in memory the packet does not own. Cloning such a packet
  // copies its bytes, so the kept one stays valid after the parser moves on.
  AVPacket* copy = av_packet_clone(packet);
  if (!copy) return AVERROR(ENOMEM);
  p->pending.push_back(copy);
  return 0;
}

int send_video_payload(void* user, AVPacket* packet) {
  auto* p = static_cast<FmvPlayer*>(user);
  // Once something waits, newer packets must queue behind it, or the decoder would get pictures
  // out of order.
  if (!p->pending.empty()) return keep_pending(p, packet);
  int r = fmv_send_and_receive(p->video, packet, receive_video_step, p, &p->video_error);
  return r == AVERROR(EAGAIN) ? keep_pending(p, packet) : r;
}

// Returns 1 with an open decoder that the caller must free, or 0 with the reason in err and *out
// untouched.
int open_decoder(const AVStream* st, int flags2, AVCodecContext** out, char* err, std::size_t errlen) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    if (err && errlen)
      std::snprintf(err, errlen, "no decoder for codec id %d", static_cast<int>(st->codecpar->codec_id));
    return 0;
  }
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) {
    put_error(err, errlen, "cannot allocate decoder context");
    return 0;
  }
  int r = avcodec_parameters_to_context(c, st->codecpar);
  // Set after the stream parameters are copied and before opening, so that the decoder sees it
  // from the start.
  c->flags2 |= flags2;
  if (r >= 0) r = avcodec_open2(c, codec, nullptr);
  if (r < 0) {
    put_av_error(err, errlen, "cannot open decoder", r);
    avcodec_free_context(&c);
    return 0;
  }
  *out = c;
  return 1;
}

// One decoding step: kept packets first, then the next packet read.
int decode_step(FmvPlayer* p) {
  if (!p->pending.empty()) return send_pending_front(p);
  FmvSfd& sfd = p->sfd;
  // Sound that fmv_sfd_prepare read past on its way to the first picture is replayed first, since
  // the demuxer will not deliver it again.
  if (sfd.audio_next < sfd.audio_count) {
    // Held by reference, so freeing also clears the array entry and fmv_sfd_close finds null
    // there.
    AVPacket*& kept = sfd.audio[sfd.audio_next++];
    int r = fmv_audio_decode_send_packet(p->audio, kept);
    av_packet_free(&kept);
    return r;
  }
  if (sfd.first_video) {
    int r = fmv_sfd_send_video(&sfd, p->video, sfd.first_video, send_video_payload, p);
    av_packet_free(&sfd.first_video);
    return r;
  }
  int r = av_read_frame(p->fmt, p->packet);
  // The end of the file is a normal result: the flag stops the loop in fmv_update and starts the
  // drain.
  if (r == AVERROR_EOF) {
    p->end_of_input = 1;
    return 0;
  }
  if (r < 0) return r;
  if (p->packet->stream_index == p->video_stream) {
    r = fmv_sfd_send_video(&sfd, p->video, p->packet, send_video_payload, p);
  } else if (p->packet->stream_index == p->audio_stream) {
    r = fmv_audio_decode_send_packet(p->audio, p->packet);
  }
  // Packets of other streams reach this point undecoded and are dropped.
  av_packet_unref(p->packet);
  return r;
}

double newest_time(const FmvPlayer* p) {
  // With the ring empty, -1 lies below any lead from time 0 on, so a picture is asked for.
  return p->ring_count ? p->ring[(p->ring_head + p->ring_count - 1) % kRing].time : -1.0;
}

bool sink_has_queued(const FmvPlayer* p) { return p->sink.queued_seconds && p->sink.queued_seconds(p->sink.user) > 0; }

// Either shortage is enough. At t = 2.0 a newest picture at 2.1 is below 2.2, so decoding goes on
// even with plenty of sound queued. A sink that cannot report its queue leaves the choice to the
// pictures.
bool wants_step(const FmvPlayer* p, double t) {
  if (p->sink.queued_seconds && p->sink.queued_seconds(p->sink.user) < kAudioLead) return true;
  return newest_time(p) < t + kVideoLead;
}

// After the end of input: what is pending, the parser's tail, then both
// decoders drained. 0 on the way, -1 failure.
int drain(FmvPlayer* p) {
  while (!p->pending.empty()) {
    std::size_t before = p->pending.size();
    if (send_pending_front(p) < 0) return -1;
    if (p->pending.size() == before) return 0;  // the ring is full: later
  }
  if (!p->parser_flushed) {
    // Set before the flush, because the parser gives its last picture just once. If the decoder
    // refuses that picture, it waits in pending and this block is not entered again.
    p->parser_flushed = 1;
    if (fmv_sfd_flush_video(&p->sfd, p->video, send_video_payload, p) < 0) return -1;
    if (!p->pending.empty()) return 0;
  }
  // A full ring gives 0 here, not an error, so the sound below is still drained while the pictures
  // wait.
  if (fmv_decoder_drain(&p->video_drain, &g_video_drain_ops, p) < 0) return -1;
  if (fmv_decoder_drain(&p->audio_drain, fmv_audio_decode_drain_ops(), p->audio) < 0) {
    // A stored FFmpeg error is a real decoding failure and stops the movie.
    if (fmv_audio_decode_error(p->audio) != 0) return -1;
    // A decoder that cannot be drained has nothing more to give.
    p->audio_drain = {1, 1, 1};
  }
  // Also the answer when all is drained; fmv_update reads completion from the drain flags.
  return 0;
}

void show(FmvPlayer* p, int index) {
  std::memcpy(p->current, p->ring[index].pixels, static_cast<std::size_t>(p->width) * p->height * 4);
  p->has_frame = 1;
  fmv_probe_decoded(p->current, p->width, p->height, static_cast<std::size_t>(p->width) * 4);
}

// Returns 1 when the current picture was replaced, otherwise 0.
int present(FmvPlayer* p, double t) {
  if (!p->ring_count) return 0;
  // A frame is due from half its duration before its time, which picks the nearest one: at 30 fps
  // a picture at 1.000 s shows from about 0.983 s.
  double half = p->timeline.frame_duration / 2;
  if (p->ring[p->ring_head].time > t + half) {
    if (p->has_frame) return 0;
    // Before the first frame is due it is shown early, so the screen is not empty. It stays in the
    // ring uncounted and is shown again at its own time.
    show(p, p->ring_head);
    return 1;
  }
  bool first = true;
  // A late update walks through all due frames and ends on the newest. With three due, displayed
  // rises by 3 and dropped by 2.
  while (p->ring_count && p->ring[p->ring_head].time <= t + half) {
    show(p, p->ring_head);
    p->ring_head = (p->ring_head + 1) % kRing;
    --p->ring_count;
    ++p->counts.displayed;
    if (!first) ++p->counts.dropped;
    first = false;
  }
  return 1;
}

}  // namespace

int fmv_codec_policy(const char* demuxer, const char* video, const char* audio) {
  if (!demuxer || !video || !audio) return 0;
  return std::strcmp(demuxer, "mpeg") == 0 && std::strcmp(video, "mpeg1video") == 0 &&
         std::strcmp(audio, "adpcm_adx") == 0;
}

// Must run before avformat_find_stream_info, which obeys these limits: 1 MiB of input and 2000000
// microseconds, or 2 s, of content.
void fmv_sfd_configure_probe(AVFormatContext* fmt) {
  if (!is_mpeg_demuxer(fmt)) return;
  fmt->probesize = 1048576;
  fmt->max_analyze_duration = 2000000;
  sfd_fixups(fmt);
}

// Finds the first MPEG sequence header and reads the two 12-bit sizes after its start code. Bytes
// 16 01 20 in hex give 0x160 by 0x120, that is 352 by 288. Seven bytes must be present from the
// start code on; without a match width and height are not written.
int fmv_sfd_sequence_size(const std::uint8_t* data, int size, int* width, int* height) {
  for (int i = 0; data && i + 7 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3) {
      *width = (data[i + 4] << 4) | (data[i + 5] >> 4);
      *height = ((data[i + 5] & 0x0F) << 8) | data[i + 6];
      return 1;
    }
  }
  return 0;
}

// Frees the kept packets and the parser and leaves the structure empty, so closing it again does
// nothing.
void fmv_sfd_close(FmvSfd* sfd) {
  if (!sfd) return;
  for (int i = 0; i < sfd->audio_count; ++i) av_packet_free(&sfd->audio[i]);
  av_freep(&sfd->audio);
  av_packet_free(&sfd->first_video);
  if (sfd->parser) av_parser_close(sfd->parser);
  *sfd = FmvSfd{};
}

// Finds the picture size by reading from the start of the file to the first sequence header. The
// sound packets passed on the way and that first picture packet are kept for decode_step. Returns
// 1 when they are ready, or 0 with nothing kept. If no stream lacks a codec, it returns before
// moving the file position.
int fmv_sfd_prepare(AVFormatContext* fmt, FmvSfd* sfd) {
  if (!is_mpeg_demuxer(fmt) || !sfd || sfd_fixups(fmt) == 0) return 0;
  AVPacket* pkt = av_packet_alloc();
  // Probing has already consumed packets, so the file goes back to byte 0 and the demuxer's
  // buffered data is discarded.
  bool ok = pkt && avformat_seek_file(fmt, -1, 0, 0, 0, AVSEEK_FLAG_BYTE) >= 0 && avformat_flush(fmt) >= 0;
  for (int n = 0; ok && n < kPrepareReads && av_read_frame(fmt, pkt) >= 0; ++n) {
    AVStream* st = fmt->streams[pkt->stream_index];
    if (st->id == 0x1C0 && pkt->size > 0) {
      AVPacket** grown = static_cast<AVPacket**>(
          av_realloc_array(sfd->audio, static_cast<std::size_t>(sfd->audio_count) + 1, sizeof *grown));
      AVPacket* copy = grown ? av_packet_clone(pkt) : nullptr;
      // realloc may have moved the array, so the new address is stored even if the clone failed;
      // the cleanup below needs it.
      if (grown) sfd->audio = grown;
      if (!copy)
        ok = false;
      else
        sfd->audio[sfd->audio_count++] = copy;
    } else if (st->id == 0x1E0 && pkt->size >= 7) {
      int w = 0, h = 0;
      if (fmv_sfd_sequence_size(pkt->data, pkt->size, &w, &h)) {
        st->codecpar->width = w;
        st->codecpar->height = h;
        if (st->codecpar->format < 0) st->codecpar->format = AV_PIX_FMT_YUV420P;
        // A header with a zero size is passed over and the search goes on with the next packet.
        if (w && h) {
          sfd->first_video = av_packet_clone(pkt);
          av_packet_free(&pkt);
          if (!sfd->first_video) break;
          // Tells fmv_open to create the parser, as the packets need not match picture boundaries.
          sfd->parser_needed = 1;
          return 1;
        }
      }
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  fmv_sfd_close(sfd);
  return 0;
}

// Without a parser the packet goes through whole. With one, its bytes are cut into pictures, and
// payload is called once for each picture completed. Bytes of an unfinished picture stay in the
// parser until the next packet.
int fmv_sfd_send_video(FmvSfd* sfd, AVCodecContext* video, const AVPacket* packet, FmvPayloadFn payload, void* user) {
  if (!sfd->parser) return payload(user, const_cast<AVPacket*>(packet));
  AVPacket* out = av_packet_alloc();
  if (!out) return AVERROR(ENOMEM);
  const std::uint8_t* data = packet->data;
  int size = packet->size, r = 0;
  while (size > 0) {
    std::uint8_t* picture = nullptr;
    int picture_size = 0;
    int used = av_parser_parse2(sfd->parser, video, &picture, &picture_size, data, size, packet->pts, packet->dts,
                                packet->pos);
    if (used < 0) {
      r = used;
      break;
    }
    data += used;
    size -= used;
    if (picture_size > 0) {
      // Each picture cut from this packet gets the packet's timestamps. The data pointer is set
      // afterwards and belongs to the parser, so payload has to copy whatever it wants to keep.
      av_packet_copy_props(out, packet);
      out->data = picture;
      out->size = picture_size;
      r = payload(user, out);
      av_packet_unref(out);
      if (r < 0) break;
    }
    // A picture ending right at the start of this input comes out with
    // nothing consumed: only a call that neither takes nor gives ends it.
    if (used == 0 && picture_size <= 0) break;
  }
  av_packet_free(&out);
  return r;
}

// The parser recognises the end of a picture by what follows it, so the last one is still inside.
// Empty input makes it come out, without a timestamp.
int fmv_sfd_flush_video(FmvSfd* sfd, AVCodecContext* video, FmvPayloadFn payload, void* user) {
  if (!sfd->parser) return 0;
  std::uint8_t* picture = nullptr;
  int picture_size = 0;
  int used =
      av_parser_parse2(sfd->parser, video, &picture, &picture_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (used < 0) return used;
  if (picture_size <= 0) return 0;
  AVPacket* out = av_packet_alloc();
  if (!out) return AVERROR(ENOMEM);
  out->data = picture;
  out->size = picture_size;
  int r = payload(user, out);
  av_packet_free(&out);
  return r;
}

void fmv_timeline_init(FmvTimeline* t, double fps) {
  *t = FmvTimeline{};
  t->frame_duration = fps > 0 && std::isfinite(fps) ? 1.0 / fps : 1.0 / 30;
}

// Converts a timestamp to seconds and keeps the results rising. In a 1/90000 time base, 180000
// gives 2.0 s, and a duration of 3000 puts the next expected time at 2.033 s. A missing, negative
// or unusable timestamp takes that expected time and counts as a fallback.
double fmv_timestamp(FmvTimeline* t, std::int64_t ts, std::int64_t no_ts, int num, int den, std::int64_t duration) {
  double d = num > 0 && den > 0 && duration > 0 ? static_cast<double>(duration) * num / den : t->frame_duration;
  double time = num > 0 && den > 0 ? static_cast<double>(ts) * num / den : 0;
  if (num <= 0 || den <= 0 || ts == no_ts || time < 0 || !std::isfinite(time)) {
    time = t->next;
    ++t->fallbacks;
  }
  // A time that repeats or goes back would make the ring run backwards. It is replaced by the
  // expected time: a second 2.0 after the one above becomes 2.033.
  if (t->has_last && time <= t->last) {
    time = t->next;
    ++t->clamps;
  }
  if (!(d > 0) || !std::isfinite(d)) d = 1.0 / 30;
  // Also the fallback for the next frame without a duration, and the source of the half-frame
  // tolerance in present.
  t->frame_duration = d;
  t->last = time;
  t->next = time + d;
  t->has_last = 1;
  return time;
}

// Runs flush, receive and tail in that order, with progress kept in d so that a later call resumes
// where this one stopped. Returns 1 when all is done, 0 when output has no room now, -1 on
// failure.
int fmv_decoder_drain(FmvDecoderDrain* d, const FmvDecoderDrainOps* ops, void* user) {
  if (!d || !ops || !user || !ops->send_flush || !ops->receive_step) return -1;
  while (!d->flush_sent) {
    int s = ops->send_flush(user);
    if (s == 2) return -1;
    if (s == 0) {
      d->flush_sent = 1;
      break;
    }
    // The decoder refuses the flush while output waits, so one piece is taken and the flush tried
    // again. If it wants input instead, the two answers contradict each other and the drain fails.
    int r = ops->receive_step(user);
    if (r == 0) continue;
    if (r == 1) return 0;
    // The decoder has already reached its end, which makes both the flush and the receiving stage
    // complete.
    if (r == 3) {
      d->flush_sent = d->all_received = 1;
      break;
    }
    return -1;
  }
  while (!d->all_received) {
    int r = ops->receive_step(user);
    if (r == 0) continue;
    if (r == 1) return 0;
    if (r == 3) {
      d->all_received = 1;
      break;
    }
    // After the flush no more input can come, so a request for it fails as well.
    return -1;
  }
  if (!ops->flush_tail) d->tail_done = 1;
  while (!d->tail_done) {
    int r = ops->flush_tail(user);
    if (r == 0) continue;
    if (r == 1) return 0;
    if (r == 3) {
      d->tail_done = 1;
      break;
    }
    return -1;
  }
  return 1;
}

// Builds a player in state 0, or returns null with a reason in err. Each failure after allocation
// goes through fmv_close, which copes with whatever has been set up so far. The sink is copied,
// but what its user pointer refers to must outlive the player.
FmvPlayer* fmv_open(const char* path, const TarnFmvAudioSink* sink, char* err, std::size_t errlen) {
  put_error(err, errlen, "");
  auto* p = new (std::nothrow) FmvPlayer{};
  if (!p || !path) {
    delete p;
    put_error(err, errlen, "cannot allocate decoder buffers");
    return nullptr;
  }
  p->video_stream = p->audio_stream = -1;
  if (sink) p->sink = *sink;
  // Only the program-stream demuxer over a plain file: a path probed as a
  // playlist or concatenation would open other files or URLs first.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", "mpeg", 0);
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // The prefix keeps a file name containing a colon from being taken for a protocol name.
  std::string url = std::string("file:") + path;
  int r = avformat_open_input(&p->fmt, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    put_av_error(err, errlen, "cannot open SFD", r);
    fmv_close(p);
    return nullptr;
  }
  fmv_sfd_configure_probe(p->fmt);
  r = avformat_find_stream_info(p->fmt, nullptr);
  if (r < 0) {
    put_av_error(err, errlen, "cannot open SFD", r);
    fmv_close(p);
    return nullptr;
  }
  // The result may be ignored: on 0 the structure is empty, and decode_step goes straight to the
  // demuxer.
  fmv_sfd_prepare(p->fmt, &p->sfd);
  p->video_stream = av_find_best_stream(p->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  p->audio_stream = av_find_best_stream(p->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (p->video_stream < 0 || p->audio_stream < 0) {
    put_error(err, errlen, "SFD requires one video and one audio stream");
    fmv_close(p);
    return nullptr;
  }
  AVStream* vs = p->fmt->streams[p->video_stream];
  AVStream* as = p->fmt->streams[p->audio_stream];
  const char* vname = avcodec_get_name(vs->codecpar->codec_id);
  const char* aname = avcodec_get_name(as->codecpar->codec_id);
  if (!fmv_codec_policy(p->fmt->iformat->name, vname, aname)) {
    if (err && errlen) {
      std::snprintf(err, errlen, "unsupported movie streams: %s / %s / %s (need mpeg / mpeg1video / adpcm_adx)",
                    p->fmt->iformat->name, vname, aname);
    }
    fmv_close(p);
    return nullptr;
  }
  AVCodecContext* actx = nullptr;
  if (!open_decoder(vs, 0, &p->video, err, errlen)) {
    fmv_close(p);
    return nullptr;
  }
  if (p->sfd.parser_needed && !(p->sfd.parser = av_parser_init(AV_CODEC_ID_MPEG1VIDEO))) {
    put_error(err, errlen, "cannot allocate MPEG-1 packet parser");
    fmv_close(p);
    return nullptr;
  }
  // The flag tells the decoder that packets may end anywhere, not just at frame boundaries.
  if (!open_decoder(as, AV_CODEC_FLAG2_CHUNKS, &actx, err, errlen)) {
    fmv_close(p);
    return nullptr;
  }
  p->width = p->video->width;
  p->height = p->video->height;
  if (p->width < 1 || p->height < 1 || actx->sample_rate < 1) {
    put_error(err, errlen, "SFD has invalid video/audio dimensions");
    // The audio context is not yet part of the player, so fmv_close would miss it. From
    // fmv_audio_decode_create on, the audio decoder owns it.
    avcodec_free_context(&actx);
    fmv_close(p);
    return nullptr;
  }
  p->scaler_format = p->video->pix_fmt;
  p->sws = sws_getContext(p->width, p->height, p->video->pix_fmt, p->width, p->height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                          nullptr, nullptr, nullptr);
  int audio_error = 0;
  p->audio = fmv_audio_decode_create(actx, &p->sink, &audio_error);
  p->frame = av_frame_alloc();
  p->packet = av_packet_alloc();
  // Zeroed, though readers get no picture from it until has_frame is set.
  p->current = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(p->width) * p->height * 4));
  if (!p->sws || !p->audio || !p->frame || !p->packet || !p->current) {
    if (!p->audio && audio_error)
      put_av_error(err, errlen, "audio conversion", audio_error);
    else
      put_error(err, errlen, "cannot allocate decoder buffers");
    fmv_close(p);
    return nullptr;
  }
  AVRational rate = vs->avg_frame_rate;
  if (rate.num < 1 || rate.den < 1) rate = av_guess_frame_rate(p->fmt, vs, nullptr);
  fmv_timeline_init(&p->timeline, rate.num >= 1 && rate.den >= 1 ? av_q2d(rate) : 30.0);
  p->state = 0;
  return p;
}

// Frees everything a player may hold, including packets and pictures not yet shown. Each release
// accepts null, which lets fmv_open use it on a half-built player.
void fmv_close(FmvPlayer* p) {
  if (!p) return;
  for (Slot& s : p->ring) av_freep(&s.pixels);
  av_freep(&p->current);
  for (AVPacket*& k : p->pending) av_packet_free(&k);
  av_packet_free(&p->packet);
  fmv_sfd_close(&p->sfd);
  av_frame_free(&p->frame);
  fmv_audio_decode_close(p->audio);
  sws_freeContext(p->sws);
  avcodec_free_context(&p->video);
  avformat_close_input(&p->fmt);
  delete p;
}

void fmv_play(FmvPlayer* p) {
  if (p && p->state != 3 && p->state != 4) p->state = 1;
}

void fmv_pause(FmvPlayer* p, int flag) {
  // A zero flag starts playback even if fmv_play was not called before.
  if (p && p->state != 3 && p->state != 4) p->state = flag ? 2 : 1;
}

// One step at movie time t: 1 when a new picture is current, 0 when nothing changed, -1 after a
// failure, which is final. A paused movie neither decodes nor presents.
int fmv_update(FmvPlayer* p, double t) {
  if (!p || p->state == 4) return -1;
  if (p->state == 2) return 0;
  // The full ring ends the loop even if the sink still wants sound, so one update cannot decode
  // without limit.
  while (!p->end_of_input && p->ring_count < kRing && wants_step(p, t)) {
    if (decode_step(p) < 0) {
      fail(p);
      return -1;
    }
  }
  if (p->end_of_input && drain(p) < 0) {
    fail(p);
    return -1;
  }
  int answer = present(p, t);
  // The movie is finished only when both decoders are drained, the last picture has left the ring
  // and the sink has played out its sound. Until then further updates are needed.
  if (p->end_of_input && p->pending.empty() && p->video_drain.all_received && p->audio_drain.tail_done &&
      !p->ring_count && !sink_has_queued(p)) {
    p->state = 3;
  }
  return answer;
}

int fmv_copy_bgra(const FmvPlayer* p, void* dst, std::size_t bytes, std::size_t pitch) {
  if (!p || !p->has_frame || !dst) return 0;
  std::size_t row = static_cast<std::size_t>(p->width) * 4;
  // Dividing instead of multiplying avoids overflow with a huge pitch. For 320 by 240 the row is
  // 1280 bytes, so a 307200-byte target takes exactly that pitch. Padding after each row is left
  // untouched.
  if (pitch < row || pitch > bytes / static_cast<std::size_t>(p->height)) return 0;
  auto* out = static_cast<std::uint8_t*>(dst);
  for (int y = 0; y < p->height; ++y) std::memcpy(out + y * pitch, p->current + y * row, row);
  return 1;
}

int fmv_width(const FmvPlayer* p) { return p ? p->width : 0; }
int fmv_height(const FmvPlayer* p) { return p ? p->height : 0; }
int fmv_sample_rate(const FmvPlayer* p) { return p ? fmv_audio_decode_sample_rate(p->audio) : 0; }
int fmv_state(const FmvPlayer* p) { return p ? p->state : 4; }
std::uint64_t fmv_decoded_frames(const FmvPlayer* p) { return p ? p->counts.decoded : 0; }
std::uint64_t fmv_decoded_audio_frames(const FmvPlayer* p) { return p ? fmv_audio_decode_samples(p->audio) : 0; }
FmvCounts fmv_counts(const FmvPlayer* p) { return p ? p->counts : FmvCounts{}; }
// Points into the player: the next frame shown overwrites it and fmv_close frees it.
const std::uint8_t* fmv_current_bgra(const FmvPlayer* p) { return p && p->has_frame ? p->current : nullptr; }

void fmv_report(const FmvPlayer* p) {
  if (!p) return;
  tarn_log_info(
      "  native FMV: %lu video decoded / %lu displayed / %lu dropped, %lu audio samples, %lu failure(s); "
      "timestamps %u fallback / %u clamped\n",
      static_cast<unsigned long>(p->counts.decoded), static_cast<unsigned long>(p->counts.displayed),
      static_cast<unsigned long>(p->counts.dropped), static_cast<unsigned long>(fmv_audio_decode_samples(p->audio)),
      static_cast<unsigned long>(p->counts.failures), p->timeline.fallbacks, p->timeline.clamps);
}

}  // namespace tarn::media
