// What the movie player's sources share.
#pragma once

struct AVCodecContext;
struct AVPacket;

namespace tarn::media {

// Sends a packet (null: the flush) and receives with `receive` until the
// decoder wants input: output waiting before the send is received first.
// 0, or an FFmpeg error (EAGAIN when the waiting output could not be taken
// now); a receive failure answers *stored_error.
int fmv_send_and_receive(AVCodecContext* ctx, const AVPacket* packet, int (*receive)(void*), void* user,
                         const int* stored_error);

}  // namespace tarn::media
