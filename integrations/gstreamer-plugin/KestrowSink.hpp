#pragma once

// kestrowsink: publishes a pipeline's video as a frame-sharing server.
//
// The server appears in the directory when the element starts (READY to PAUSED), named by the
// server-name property (by default the element's own name) with the application-name property
// (by default the program's name), and goes when it stops. Its uuid property then tells the
// server's UUID. It takes BGRA and BGRx from 1x1 to 8192x8192.
//
// Each buffer becomes one frame (rendered at its time, as any video sink does), once: the buffer
// shown at preroll is not published again when it is rendered. The server publishes a ring of
// surfaces at the negotiated size (FrameServer::makeRing), and each frame is copied once,
// straight into the ring surface that the server gives to draw into: one that no client holds,
// so clients only ever see whole frames. When clients hold every other surface the server gives
// none, and that buffer is skipped, as a sink that is late skips one. BGRx becomes opaque BGRA
// as it is copied: its fourth byte is undefined, and clients never see what upstream left there.
// Any stride upstream gives is copied from (video meta is welcome).
//
// The frame's time is when it is rendered, on CLOCK_MONOTONIC, as clients expect a frame's time.

#include <gst/video/gstvideosink.h>

G_BEGIN_DECLS

#define GST_TYPE_KESTROW_SINK (gst_kestrow_sink_get_type())
G_DECLARE_FINAL_TYPE(GstKestrowSink, gst_kestrow_sink, GST, KESTROW_SINK, GstVideoSink)

G_END_DECLS
