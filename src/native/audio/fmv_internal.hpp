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
// The drain's flush: 0 sent, 1 output must be received first, 2 failure
// with the error in *error.
int fmv_send_flush(AVCodecContext* ctx, int* error);

}  // namespace tarn::media
