// The SFD player on the writer's test movies: pictures and sound against a
// plain decode, the refusals, the decode leads and presentation, the
// sequence-header fix-up, and its building blocks as tables.
#include "tarn/native/fmv_player.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fmv_reference.hpp"

namespace {

using namespace tarn::media;

// Checks a movie player and its parts through their C functions, using movies from ZIZ_MOVIE_DIR.
// The player tests open a file with Open, may pass a Keeper as the audio sink, move time on by
// calling fmv_update, and compare pictures, sound and counters with a separate decode held by
// reference(). The later tests drive the timeline, the decoder drain, the sound decoder and the
// probe directly, with tables, scripted answers or raw packets. The sink holds a bare pointer to
// its Keeper, so a Keeper is declared before the Open that uses it and outlives the player.
std::string movie(const char* name) { return std::string(ZIZ_MOVIE_DIR) + "/" + name; }

// A sink that keeps everything and reports as queued what the test has not
// marked played.
struct Keeper {
  // Interleaved stereo, two floats to a frame, so size() / 2 is the number of frames.
  std::vector<float> frames;
  double played = 0;  // seconds
  int rate = 0;
  bool refuse = false;
  // Appends 2 * n floats because n counts stereo frames. Returning 0 tells the player that the
  // sound was not taken, and nothing is stored then.
  static int queue(void* user, const float* f, int n, int rate) {
    auto* k = static_cast<Keeper*>(user);
    if (k->refuse) return 0;
    k->rate = rate;
    k->frames.insert(k->frames.end(), f, f + 2 * n);
    return 1;
  }
  // Seconds received less seconds played, with 0 as the floor. For example 44100 frames at 44100
  // Hz with played = 0.25 give 0.75. Until the first queue call rate is 0, which is answered with
  // 0 instead of a division.
  static double queued(void* user) {
    auto* k = static_cast<Keeper*>(user);
    double q = k->rate ? static_cast<double>(k->frames.size() / 2) / k->rate - k->played : 0;
    return q > 0 ? q : 0;
  }
  TarnFmvAudioSink sink() { return {this, queue, queued}; }
  // Far longer than any test movie, so queued answers 0 from here on.
  void play_all() { played = 1e9; }
};

// Owns the player for one test. p is null after a refusal, which the destructor may pass on
// because fmv_close accepts null. The initializer of err runs before the constructor body, so it
// cannot wipe the message written by fmv_open.
struct Open {
  explicit Open(const std::string& path, const TarnFmvAudioSink* sink = nullptr) {
    p = fmv_open(path.c_str(), sink, err, sizeof err);
  }
  ~Open() { fmv_close(p); }
  FmvPlayer* p;
  char err[256] = "";
};

// A copy of the picture on show as tightly packed rows, so that == compares it with a reference
// picture. It is empty while there is no picture.
std::vector<std::uint8_t> current(const FmvPlayer* p) {
  const std::uint8_t* c = fmv_current_bgra(p);
  return c ? std::vector<std::uint8_t>(c, c + static_cast<std::size_t>(fmv_width(p)) * fmv_height(p) * 4)
           : std::vector<std::uint8_t>();
}

// Decoded at the first call and then shared by the tests, as a full decode is needed only once per
// run.
const ziz::movie::Reference& reference() {
  static ziz::movie::Reference r = ziz::movie::decode_reference(movie("t.sfd"));
  return r;
}

TEST(FmvPlayer, EveryPictureAndSoundFrameMatchesAPlainDecode) {
  const ziz::movie::Reference& ref = reference();
  ASSERT_EQ(ref.pictures.size(), 120u);
  Keeper keep;
  TarnFmvAudioSink sink = keep.sink();
  Open m(movie("t.sfd"), &sink);
  ASSERT_NE(m.p, nullptr) << m.err;
  EXPECT_EQ(fmv_width(m.p), 320);
  EXPECT_EQ(fmv_height(m.p), 240);
  EXPECT_EQ(fmv_sample_rate(m.p), 44100);
  fmv_play(m.p);
  std::size_t shown = 0;
  // The limit of 2000 steps, about 66 s at 30 steps a second, ends the loop if the player does not
  // reach state 3. The 120 pictures need about 4 s.
  for (int n = 0; n < 2000 && fmv_state(m.p) != 3; ++n) {
    double t = n / 30.0;
    // The sink's playback follows the same clock as the pictures. Without this the queue would
    // stay full, and the player does not reach state 3 while sound is queued.
    keep.played = t;
    int r = fmv_update(m.p, t);
    ASSERT_GE(r, 0) << "update " << n;
    if (r == 1) {
      ASSERT_LT(shown, ref.pictures.size());
      // Pictures are compared in order, so a skipped or repeated one fails here and not just in
      // the final count.
      ASSERT_EQ(current(m.p), ref.pictures[shown]) << "picture " << shown;
      ++shown;
    }
  }
  EXPECT_EQ(fmv_state(m.p), 3);
  EXPECT_EQ(shown, 120u);
  EXPECT_EQ(fmv_decoded_frames(m.p), 120u);
  EXPECT_EQ(fmv_counts(m.p).dropped, 0u);
  EXPECT_EQ(keep.rate, 44100);
  EXPECT_EQ(fmv_decoded_audio_frames(m.p), keep.frames.size() / 2);
  ASSERT_EQ(keep.frames.size(), ref.sound.size());
  // The floats must agree to the bit. The sizes are asserted equal first, which keeps memcmp
  // inside both buffers.
  EXPECT_EQ(std::memcmp(keep.frames.data(), ref.sound.data(), ref.sound.size() * sizeof(float)), 0);
}

TEST(FmvPlayer, BadFilesAreRefusedWithTheirSentence) {
  struct Case {
    const char* name;
    const char* says;  // the start of the sentence
  } cases[] = {
      {"no-marker.sfd", "unsupported movie streams: mpeg / mpeg1video / mp2 (need mpeg / mpeg1video / adpcm_adx)"},
      {"video-only.sfd", "SFD requires one video and one audio stream"},
      {"empty.sfd", "cannot open SFD: "},
      {"random.sfd", "cannot open SFD: "},
      {"concat.sfd", "cannot open SFD: "},
      {"width0.sfd", "SFD has invalid video/audio dimensions"},
      {"missing.sfd", "cannot open SFD: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open m(movie(c.name));
    EXPECT_EQ(m.p, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // sentence may vary with the library's error text.
    EXPECT_EQ(std::string(m.err).rfind(c.says, 0), 0u) << m.err;
  }
  // Eight bytes hold seven characters and the terminator, so the sentence is cut to "SFD req" and
  // still ends properly.
  char small[8];
  EXPECT_EQ(fmv_open(movie("video-only.sfd").c_str(), nullptr, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "SFD req");
}

TEST(FmvPlayer, CutFilesEndEndedOrFailed) {
  for (const char* name : {"cut10.sfd", "cut50.sfd", "cut90.sfd"}) {
    SCOPED_TRACE(name);
    Open m(movie(name));
    ASSERT_NE(m.p, nullptr) << m.err;
    fmv_play(m.p);
    for (int n = 0; n < 2000 && fmv_state(m.p) < 3; ++n) fmv_update(m.p, n / 30.0);
    // Both 3, ended, and 4, failed, are accepted for a cut file, but some pictures must have been
    // decoded before the cut.
    EXPECT_GE(fmv_state(m.p), 3);
    EXPECT_GT(fmv_decoded_frames(m.p), 0u);
  }
}

// At t = 0 the update fills the leads: the queue is never drained here, so
// decoding stops at 16 pictures, before 0.75 s of sound.
TEST(FmvPlayer, TheFirstUpdateFillsTheRingAndShowsTheFirstPictureEvenBeforeItsTime) {
  Keeper keep;
  TarnFmvAudioSink sink = keep.sink();
  Open m(movie("t.sfd"), &sink);
  ASSERT_NE(m.p, nullptr) << m.err;
  EXPECT_EQ(fmv_current_bgra(m.p), nullptr);
  // The time is before the first picture is due, yet with nothing on show the update presents it
  // and returns 1.
  EXPECT_EQ(fmv_update(m.p, -5.0), 1);
  EXPECT_EQ(fmv_decoded_frames(m.p), 16u);
  EXPECT_LT(Keeper::queued(&keep), 0.75);
  EXPECT_GT(Keeper::queued(&keep), 0.0);
  EXPECT_EQ(current(m.p), reference().pictures[0]);
  EXPECT_EQ(fmv_counts(m.p).displayed, 0u);  // still in the ring
  // The same early time again brings nothing new, so the answer is 0. At 0.0 the picture comes
  // due, leaves the ring and is counted as displayed.
  EXPECT_EQ(fmv_update(m.p, -5.0), 0);
  EXPECT_EQ(fmv_update(m.p, 0.0), 1);
  EXPECT_EQ(fmv_counts(m.p).displayed, 1u);
}

TEST(FmvPlayer, TwoFramesDueShowTheSecondAndCountOneDropped) {
  Open m(movie("t.sfd"));
  ASSERT_NE(m.p, nullptr) << m.err;
  ASSERT_EQ(fmv_update(m.p, 0.0), 1);
  // At 2/30 s pictures 1 and 2 are both due. Picture 2 is shown and picture 1 counts as dropped,
  // while displayed goes from 1 to 3 because it includes the dropped one.
  ASSERT_EQ(fmv_update(m.p, 2 / 30.0), 1);
  FmvCounts c = fmv_counts(m.p);
  EXPECT_EQ(c.displayed, 3u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(current(m.p), reference().pictures[2]);
}

TEST(FmvPlayer, PausedUpdatesDoNothingAndTheEndWaitsForTheQueue) {
  Keeper keep;
  TarnFmvAudioSink sink = keep.sink();
  Open m(movie("t.sfd"), &sink);
  ASSERT_NE(m.p, nullptr) << m.err;
  // Pausing works before any fmv_play, and lifting the pause below leads to state 1 without one.
  fmv_pause(m.p, 1);
  EXPECT_EQ(fmv_state(m.p), 2);
  EXPECT_EQ(fmv_update(m.p, 0.0), 0);
  EXPECT_EQ(fmv_decoded_frames(m.p), 0u);
  fmv_pause(m.p, 0);
  EXPECT_EQ(fmv_state(m.p), 1);
  // Everything decoded and shown, but the sink still holds sound.
  keep.played = 3.0;
  // At 100 s every picture is due, but one update decodes only as far as its leads, so it takes
  // many calls to get through the file.
  for (int n = 0; n < 400; ++n) fmv_update(m.p, 100.0);
  EXPECT_EQ(fmv_decoded_frames(m.p), 120u);
  EXPECT_EQ(fmv_state(m.p), 1);
  // With the queue empty the next update can move to state 3. That state is final: neither play
  // nor pause changes it.
  keep.play_all();
  fmv_update(m.p, 100.0);
  EXPECT_EQ(fmv_state(m.p), 3);
  fmv_play(m.p);
  fmv_pause(m.p, 1);
  EXPECT_EQ(fmv_state(m.p), 3);
}

TEST(FmvPlayer, ASinkThatRefusesFailsThePlayer) {
  Keeper keep;
  keep.refuse = true;
  TarnFmvAudioSink sink = keep.sink();
  Open m(movie("t.sfd"), &sink);
  ASSERT_NE(m.p, nullptr) << m.err;
  // The first update already hands sound to the sink. Its 0 turns into -1 here and state 4, and
  // the failure stays: later updates answer -1 and fmv_play does not revive the player.
  EXPECT_EQ(fmv_update(m.p, 0.0), -1);
  EXPECT_EQ(fmv_state(m.p), 4);
  EXPECT_EQ(fmv_counts(m.p).failures, 1u);
  EXPECT_EQ(fmv_update(m.p, 1.0), -1);
  fmv_play(m.p);
  EXPECT_EQ(fmv_state(m.p), 4);
}

TEST(FmvPlayer, CopyingIntoAPaddedImageKeepsThePadding) {
  Open m(movie("t.sfd"));
  ASSERT_NE(m.p, nullptr) << m.err;
  // 256 rows of 2048 bytes for a picture of 240 rows of 320 * 4 = 1280 bytes. The filler 0xAB
  // reveals any write to the right of a row or below the last one.
  std::vector<std::uint8_t> image(2048 * 256, 0xAB);
  EXPECT_EQ(fmv_copy_bgra(m.p, image.data(), image.size(), 2048),
            0);  // no picture yet
  ASSERT_EQ(fmv_update(m.p, 0.0), 1);
  // 1276 is one pixel of 4 bytes less than the 1280 a row needs.
  EXPECT_EQ(fmv_copy_bgra(m.p, image.data(), image.size(), 1276),
            0);  // pitch below a row
  // One byte short of 240 whole pitches. The size check therefore counts the full pitch for the
  // last row too, although only 1280 of its bytes are written.
  EXPECT_EQ(fmv_copy_bgra(m.p, image.data(), 2048 * 240 - 1, 2048),
            0);  // too small
  ASSERT_EQ(fmv_copy_bgra(m.p, image.data(), image.size(), 2048), 1);
  const std::vector<std::uint8_t>& pic = reference().pictures[0];
  for (int y = 0; y < 240; ++y) {
    ASSERT_EQ(std::memcmp(image.data() + y * 2048, pic.data() + y * 1280, 1280), 0) << "row " << y;
    for (int x = 1280; x < 2048; ++x) ASSERT_EQ(image[y * 2048 + x], 0xAB) << "row " << y;
  }
  for (std::size_t i = 2048 * 240; i < image.size(); ++i) ASSERT_EQ(image[i], 0xAB);
}

TEST(FmvPlayer, AccessorsAnswerForNoPlayer) {
  // A null player reads as failed: state 4, -1 from update, zero for sizes and counts, and -22,
  // the negated EINVAL, as the sound error. Closing and reporting must accept null as well.
  EXPECT_EQ(fmv_state(nullptr), 4);
  EXPECT_EQ(fmv_update(nullptr, 0), -1);
  EXPECT_EQ(fmv_width(nullptr), 0);
  EXPECT_EQ(fmv_sample_rate(nullptr), 0);
  EXPECT_EQ(fmv_decoded_audio_frames(nullptr), 0u);
  EXPECT_EQ(fmv_audio_decode_sample_rate(nullptr), 0);
  EXPECT_EQ(fmv_audio_decode_samples(nullptr), 0u);
  EXPECT_EQ(fmv_audio_decode_error(nullptr), -22);
  fmv_close(nullptr);
  fmv_report(nullptr);
}

TEST(FmvPlayer, CodecPolicyAcceptsOnlyTheSfdTriple) {
  struct Case {
    const char* name;
    const char *demuxer, *video, *audio;
    int ok;
  } cases[] = {
      {"sfd", "mpeg", "mpeg1video", "adpcm_adx", 1},
      {"mpeg audio", "mpeg", "mpeg1video", "mp2", 0},
      {"mpeg-2 video", "mpeg", "mpeg2video", "adpcm_adx", 0},
      {"other demuxer", "mpegvideo", "mpeg1video", "adpcm_adx", 0},
      {"missing audio", "mpeg", "mpeg1video", nullptr, 0},
      {"missing demuxer", nullptr, "mpeg1video", "adpcm_adx", 0},
  };
  // Each refused row differs from the accepted one in a single name, so a failure points at the
  // name that was not checked. A null name is refused.
  for (const Case& c : cases) EXPECT_EQ(fmv_codec_policy(c.demuxer, c.video, c.audio), c.ok) << c.name;
}

TEST(FmvPlayer, SequenceHeaderSizeOnlyFromAWholeHeader) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Width and height are 12 bits each, packed in the three bytes after the start code. 14 00 F0
    // gives 0x140 = 320 and 0x0F0 = 240; 28 01 E0 gives 0x280 = 640 and 0x1E0 = 480. Start code
    // and size together make seven bytes, the shortest input that can be found.
    int found, width, height;
  } cases[] = {
      {"320 x 240", {0x00, 0x00, 0x01, 0xB3, 0x14, 0x00, 0xF0, 0x13}, 1, 320, 240},
      {"after other bytes", {0x47, 0x00, 0x00, 0x01, 0xB3, 0x28, 0x01, 0xE0}, 1, 640, 480},
      {"exactly seven bytes", {0x00, 0x00, 0x01, 0xB3, 0x14, 0x00, 0xF0}, 1, 320, 240},
      {"split: the last size byte is past the end", {0x00, 0x00, 0x01, 0xB3, 0x14, 0x00}, 0, 0, 0},
      {"another start code", {0x00, 0x00, 0x01, 0xB8, 0x14, 0x00, 0xF0, 0x00}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    EXPECT_EQ(fmv_sfd_sequence_size(c.bytes.data(), static_cast<int>(c.bytes.size()), &w, &h), c.found) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }
}

// The callback that fmv_sfd_send_video gives each cut-out picture to. user points to the decoder
// and a running picture count. It receives until the decoder has no more frames, so output does
// not pile up between packets, and it maps AVERROR(EAGAIN) to success.
int decode_payload(void* user, AVPacket* packet) {
  auto* v = static_cast<std::pair<AVCodecContext*, int>*>(user);
  int r = avcodec_send_packet(v->first, packet);
  AVFrame* f = av_frame_alloc();
  while (avcodec_receive_frame(v->first, f) == 0) {
    ++v->second;
    av_frame_unref(f);
  }
  av_frame_free(&f);
  return r == AVERROR(EAGAIN) ? 0 : r;
}

// A demuxer that left both streams untyped: the ids give the codecs, the
// first sequence header the size, and the parser cuts the pictures.
TEST(FmvPlayer, TheFixUpTypesUntypedStreamsAndFeedsThePictures) {
  AVFormatContext* fmt = nullptr;
  ASSERT_EQ(avformat_open_input(&fmt, movie("t.sfd").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
  FmvSfd sfd{};
  EXPECT_EQ(fmv_sfd_prepare(fmt, &sfd), 0);  // already typed: nothing to do
  int vi = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    // Wipes what libavformat found, to imitate a demuxer that could not type the streams. The ids
    // stay, and the fix-up works from them: 0x1E0 is the first MPEG video stream and 0x1C0 the
    // first audio stream.
    fmt->streams[i]->codecpar->codec_id = AV_CODEC_ID_NONE;
    fmt->streams[i]->codecpar->width = fmt->streams[i]->codecpar->height = 0;
    if (fmt->streams[i]->id == 0x1E0) vi = static_cast<int>(i);
  }
  ASSERT_GE(vi, 0);
  ASSERT_EQ(fmv_sfd_prepare(fmt, &sfd), 1);
  AVStream* vs = fmt->streams[vi];
  EXPECT_EQ(vs->codecpar->codec_id, AV_CODEC_ID_MPEG1VIDEO);
  EXPECT_EQ(vs->codecpar->width, 320);
  EXPECT_EQ(vs->codecpar->height, 240);
  EXPECT_EQ(sfd.parser_needed, 1);
  ASSERT_NE(sfd.first_video, nullptr);
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->id == 0x1C0) {
      EXPECT_EQ(fmt->streams[i]->codecpar->codec_id, AV_CODEC_ID_ADPCM_ADX);
    }
  }
  sfd.parser = av_parser_init(AV_CODEC_ID_MPEG1VIDEO);
  ASSERT_NE(sfd.parser, nullptr);
  // Must follow the fix-up, as the decoder is looked up by the codec id that was AV_CODEC_ID_NONE
  // before it.
  AVCodecContext* v = ziz::movie::open_stream_decoder(vs);
  ASSERT_NE(v, nullptr);
  std::pair<AVCodecContext*, int> state{v, 0};
  // The packet kept by fmv_sfd_prepare was already read from the file, so the loop below will not
  // see it again. It has to go first, or its pictures would be missing from the 120.
  EXPECT_EQ(fmv_sfd_send_video(&sfd, v, sfd.first_video, decode_payload, &state), 0);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi) {
      EXPECT_EQ(fmv_sfd_send_video(&sfd, v, pkt, decode_payload, &state), 0);
    }
    av_packet_unref(pkt);
  }
  // The parser may still hold the last picture, since it finds a picture's end by what follows. It
  // is emptied before the decoder gets its null packet, after which the decoder takes no more
  // input.
  EXPECT_EQ(fmv_sfd_flush_video(&sfd, v, decode_payload, &state), 0);
  avcodec_send_packet(v, nullptr);
  // Called to collect and count the pictures the decoder still held; its answer does not matter
  // here.
  decode_payload(&state, nullptr);
  EXPECT_EQ(state.second, 120);
  av_packet_free(&pkt);
  avcodec_free_context(&v);
  fmv_sfd_close(&sfd);
  EXPECT_EQ(sfd.parser, nullptr);
  avformat_close_input(&fmt);
}

// --- timestamps ------------------------------------------------------------

TEST(FmvTimeline, TimestampsFallBackAndClampToTheNextTime) {
  // Passed to fmv_timestamp as the value that means no timestamp.
  constexpr std::int64_t kNone = INT64_MIN;
  struct Step {
    std::int64_t ts;
    int num, den;
    std::int64_t duration;
    double time;
  };
  struct Case {
    const char* name;
    double fps;
    std::vector<Step> steps;
    std::uint32_t fallbacks, clamps;
  } cases[] = {
      {"90 kHz times", 30, {{0, 1, 90000, 3000, 0.0}, {3000, 1, 90000, 3000, 3000 / 90000.0}}, 0, 0},
      {"no timestamp takes the next time", 30, {{0, 1, 90000, 0, 0.0}, {kNone, 1, 90000, 0, 1 / 30.0}}, 1, 0},
      {"a repeated timestamp is clamped",
       30,
       {{3000, 1, 90000, 0, 3000 / 90000.0}, {3000, 1, 90000, 0, 6000 / 90000.0}},
       0,
       1},
      {"a negative time falls back", 25, {{-90, 1, 90000, 0, 0.0}}, 1, 0},
      {"a time base that is not positive", 25, {{100, 0, 90000, 0, 0.0}, {100, 1, -5, 0, 0.04}}, 2, 0},
      {"no frame rate times 1/30 s apart", 0, {{kNone, 1, 90000, 0, 0.0}, {kNone, 1, 90000, 0, 1 / 30.0}}, 2, 0},
      {"the frame's own duration", 30, {{0, 1, 1000, 100, 0.0}, {kNone, 1, 1000, 100, 0.1}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FmvTimeline t;
    // One timeline serves all steps of a case, because each time depends on the one before.
    fmv_timeline_init(&t, c.fps);
    // For the repeated timestamp, 3000 / 90000 s plus one frame of 1/30 s makes 6000 / 90000 s the
    // next time. The second 3000 lies before it, so it is moved up and counted as a clamp. With a
    // frame duration of 100 at 1/1000 s the next time is 0.1 instead of 1/30.
    for (const Step& s : c.steps) EXPECT_DOUBLE_EQ(fmv_timestamp(&t, s.ts, kNone, s.num, s.den, s.duration), s.time);
    EXPECT_EQ(t.fallbacks, c.fallbacks);
    EXPECT_EQ(t.clamps, c.clamps);
  }
  FmvTimeline t;
  fmv_timeline_init(&t, 0);
  EXPECT_DOUBLE_EQ(t.frame_duration, 1 / 30.0);
  fmv_timeline_init(&t, 25);
  EXPECT_DOUBLE_EQ(t.frame_duration, 0.04);
  EXPECT_EQ(t.has_last, 0);
}

// --- the decoder drain ------------------------------------------------------

struct Script {
  std::vector<int> send, receive, tail;
  std::size_t s = 0, r = 0, t = 0;
  // Past the end of a list the answer is 4, which the drain treats as failure. One call more than
  // the script expects thus fails the case instead of passing or looping.
  static int next(std::vector<int>& v, std::size_t& i) { return i < v.size() ? v[i++] : 4; }
  static int send_flush(void* u) {
    auto* x = static_cast<Script*>(u);
    return next(x->send, x->s);
  }
  static int receive_step(void* u) {
    auto* x = static_cast<Script*>(u);
    return next(x->receive, x->r);
  }
  static int flush_tail(void* u) {
    auto* x = static_cast<Script*>(u);
    return next(x->tail, x->t);
  }
};

TEST(FmvDrain, ScriptedStatusesDriveTheDrain) {
  struct Case {
    const char* name;
    bool tail_op;
    std::vector<int> send, receive, tail;
    // The wanted results of successive calls on the same drain: 1 done, 0 call again, -1 failed.
    // In "come back later, then done" the first call sends the flush, receives 0 and then 1, and
    // answers 0. The second receives 3 and answers 1; it must not flush again, as the send list is
    // used up.
    std::vector<int> answers;  // one call each
    FmvDecoderDrain after;
  } cases[] = {
      {"flush, frames, end, no tail", false, {0}, {0, 0, 3}, {}, {1}, {1, 1, 1}},
      {"output first, then the flush", false, {1, 0}, {0, 3}, {}, {1}, {1, 1, 1}},
      {"the decoder ends before the flush goes", false, {1}, {3}, {}, {1}, {1, 1, 1}},
      {"come back later, then done", false, {0}, {0, 1, 3}, {}, {0, 1}, {1, 1, 1}},
      {"later while the flush waits", false, {1, 0}, {1, 3}, {}, {0, 1}, {1, 1, 1}},
      {"a flush that fails", false, {2}, {}, {}, {-1}, {0, 0, 0}},
      {"a receive that fails", false, {0}, {0, 4}, {}, {-1}, {1, 0, 0}},
      {"needs input counts as failure", false, {0}, {2}, {}, {-1}, {1, 0, 0}},
      {"the tail in steps", true, {0}, {3}, {0, 0, 3}, {1}, {1, 1, 1}},
      {"the tail later", true, {0}, {3}, {1, 3}, {0, 1}, {1, 1, 0 + 1}},
      {"a tail that fails", true, {0}, {3}, {4}, {-1}, {1, 1, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.send, c.receive, c.tail};
    // A null flush_tail means there is no tail to fetch, and tail_done still ends up 1.
    FmvDecoderDrainOps ops{Script::send_flush, Script::receive_step, c.tail_op ? Script::flush_tail : nullptr};
    FmvDecoderDrain d{};
    for (int want : c.answers) EXPECT_EQ(fmv_decoder_drain(&d, &ops, &script), want);
    EXPECT_EQ(d.flush_sent, c.after.flush_sent);
    EXPECT_EQ(d.all_received, c.after.all_received);
    EXPECT_EQ(d.tail_done, c.after.tail_done);
  }
  FmvDecoderDrain d{};
  Script s;
  FmvDecoderDrainOps no_receive{Script::send_flush, nullptr, nullptr};
  EXPECT_EQ(fmv_decoder_drain(&d, &no_receive, &s), -1);
  EXPECT_EQ(fmv_decoder_drain(nullptr, &no_receive, &s), -1);
  EXPECT_EQ(fmv_decoder_drain(&d, nullptr, &s), -1);
}

// --- sound -----------------------------------------------------------------

struct AdxStream {
  AVFormatContext* fmt = nullptr;
  // Stays -1 if the movie cannot be opened or has no sound. Tests check it before decoder(), which
  // indexes the streams with it.
  int index = -1;
  AdxStream() {
    if (avformat_open_input(&fmt, movie("t.sfd").c_str(), nullptr, nullptr) == 0 &&
        avformat_find_stream_info(fmt, nullptr) >= 0) {
      index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    }
  }
  ~AdxStream() { avformat_close_input(&fmt); }
  AVCodecContext* decoder() { return ziz::movie::open_stream_decoder(fmt->streams[index]); }
  // The next packet of the sound stream; false at the end.
  bool next(AVPacket* p) {
    // Packets of other streams are released here. The one returned belongs to the caller, who
    // releases it before asking for the next.
    while (av_read_frame(fmt, p) >= 0) {
      if (p->stream_index == index) return true;
      av_packet_unref(p);
    }
    return false;
  }
};

TEST(FmvAudio, ShortPacketsAreSkippedAndARefusingSinkIsAnError) {
  AdxStream adx;
  ASSERT_GE(adx.index, 0);
  Keeper keep;
  TarnFmvAudioSink sink = keep.sink();
  // Starts at a value other than 0 to show that a successful create writes it.
  int err = 1;
  FmvAudioDecode* d = fmv_audio_decode_create(adx.decoder(), &sink, &err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(fmv_audio_decode_sample_rate(d), 44100);
  AVPacket* p = av_packet_alloc();
  ASSERT_TRUE(adx.next(p));
  // The clone shares the data but has its own size field, so shortening it leaves p whole for the
  // real send below.
  AVPacket* part = av_packet_clone(p);
  part->size = 35;  // under one stereo block of 36 bytes
  EXPECT_EQ(fmv_audio_decode_send_packet(d, part), 0);
  EXPECT_EQ(fmv_audio_decode_samples(d), 0u);
  av_packet_free(&part);
  EXPECT_EQ(fmv_audio_decode_send_packet(d, p), 0);  // the header: no sound yet
  av_packet_unref(p);
  while (fmv_audio_decode_samples(d) == 0 && adx.next(p)) {
    EXPECT_EQ(fmv_audio_decode_send_packet(d, p), 0);
    av_packet_unref(p);
  }
  EXPECT_EQ(fmv_audio_decode_samples(d), keep.frames.size() / 2);
  EXPECT_GT(keep.frames.size(), 0u);
  keep.refuse = true;
  ASSERT_TRUE(adx.next(p));
  // The sink now refuses in the middle of the stream. The send reports this as AVERROR(ENOMEM),
  // and fmv_audio_decode_error keeps the code afterwards.
  EXPECT_EQ(fmv_audio_decode_send_packet(d, p), AVERROR(ENOMEM));
  EXPECT_EQ(fmv_audio_decode_error(d), AVERROR(ENOMEM));
  av_packet_free(&p);
  fmv_audio_decode_close(d);
  EXPECT_EQ(fmv_audio_decode_create(nullptr, &sink, &err), nullptr);
  EXPECT_EQ(err, AVERROR(EINVAL));
}

TEST(FmvAudio, TheDrainDeliversEverySampleOnce) {
  AdxStream adx;
  ASSERT_GE(adx.index, 0);
  Keeper keep;
  TarnFmvAudioSink sink = keep.sink();
  FmvAudioDecode* d = fmv_audio_decode_create(adx.decoder(), &sink, nullptr);
  ASSERT_NE(d, nullptr);
  AVPacket* p = av_packet_alloc();
  while (adx.next(p)) {
    ASSERT_EQ(fmv_audio_decode_send_packet(d, p), 0);
    av_packet_unref(p);
  }
  av_packet_free(&p);
  FmvDecoderDrain drain{};
  EXPECT_EQ(fmv_decoder_drain(&drain, fmv_audio_decode_drain_ops(), d), 1);
  // Draining a finished decoder again answers 1 and must add no sound; anything delivered twice
  // would make the comparison below fail.
  EXPECT_EQ(fmv_decoder_drain(&drain, fmv_audio_decode_drain_ops(), d), 1);
  ziz::movie::Reference ref = ziz::movie::decode_reference(movie("t.sfd"), false);
  EXPECT_EQ(keep.frames, ref.sound);
  EXPECT_EQ(fmv_audio_decode_samples(d), ref.sound.size() / 2);
  fmv_audio_decode_close(d);
}

// --- the probe ---------------------------------------------------------------

TEST(FmvProbe, FollowsAPictureIntoThePaddedImageAndTheUpload) {
  // Set before fmv_probe_begin, which turns the probe on only for the movie named here.
  setenv("TARN_FMV_PROBE", "t.sfd", 1);
  std::vector<std::uint8_t> pic(8 * 6 * 4);
  // 7 is odd and there are only 192 bytes, so i * 7 modulo 256 gives each byte its own value and
  // no two rows are alike.
  for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i * 7);
  // The image: 8 x 8 rows of 32 bytes, the picture in its first 6 rows.
  std::vector<std::uint8_t> image(32 * 8, 0);
  for (int y = 0; y < 6; ++y) std::memcpy(image.data() + 32 * y, pic.data() + 32 * y, 32);
  FmvProbeStats s;

  fmv_probe_begin("movies/other.sfd");
  fmv_probe_decoded(pic.data(), 8, 6, 32);
  fmv_probe_get_stats(&s);
  EXPECT_EQ(s.enabled, 0u);
  EXPECT_EQ(s.decoded, 0u);

  // The directory part, with both kinds of separator, does not stop the name from matching.
  fmv_probe_begin("C:\\game\\movies/t.sfd");
  fmv_probe_decoded(pic.data(), 8, 6, 32);
  fmv_probe_upload(image.data(), image.size(), 8, 8,
                   32);  // before the padded check: ignored
  fmv_probe_get_stats(&s);
  EXPECT_EQ(s.upload_candidates, 0u);
  fmv_probe_padded(image.data(), image.size(), 32);
  fmv_probe_upload(image.data(), image.size(), 8, 8, 32);
  fmv_probe_upload(image.data(), image.size(), 8, 8,
                   32);  // the same picture: one chain
  fmv_probe_upload(image.data(), image.size(), 8, 6,
                   32);  // not power-of-two rows: not a candidate
  fmv_probe_upload(image.data(), image.size(), 8, 8,
                   64);  // another pitch: not a candidate
  std::vector<std::uint8_t> off = image;
  // One flipped bit in row 2 and one in row 5 make two mismatched rows, in the upload and again in
  // the padded check.
  off[32 * 2] ^= 1;
  off[32 * 5] ^= 1;
  fmv_probe_upload(off.data(), off.size(), 8, 8, 32);
  fmv_probe_padded(off.data(), off.size(),
                   32);  // a failed check keeps the earlier pass
  fmv_probe_upload(image.data(), image.size(), 8, 8, 32);
  fmv_probe_get_stats(&s);
  EXPECT_EQ(s.enabled, 1u);
  EXPECT_EQ(s.decoded, 1u);
  EXPECT_EQ(s.padded_checks, 2u);
  EXPECT_EQ(s.padded_mismatched_rows, 2u);
  // The four are the two equal uploads, the altered one and the last one. All but the altered one
  // are exact, yet they make one chain because they belong to the same decoded picture.
  EXPECT_EQ(s.upload_candidates, 4u);
  EXPECT_EQ(s.exact_uploads, 3u);
  EXPECT_EQ(s.upload_mismatched_rows, 2u);
  EXPECT_EQ(s.complete_chains, 1u);
  // A newly decoded picture opens a new chain, which needs its own padded check and upload to
  // complete.
  fmv_probe_decoded(pic.data(), 8, 6, 32);
  fmv_probe_padded(image.data(), image.size(), 32);
  fmv_probe_upload(image.data(), image.size(), 8, 8, 32);
  fmv_probe_get_stats(&s);
  EXPECT_EQ(s.complete_chains, 2u);
  fmv_probe_padded(image.data(), 32 * 6 - 1,
                   32);  // too small to hold the picture: not checked
  fmv_probe_get_stats(&s);
  EXPECT_EQ(s.padded_checks, 3u);
  fmv_probe_end();
  fmv_probe_get_stats(&s);
  EXPECT_EQ(s.enabled, 0u);
  // Keeps the setting from reaching tests that run later in the same process.
  unsetenv("TARN_FMV_PROBE");
}

}  // namespace
