#pragma once

// kestrowsink: publishes a pipeline's video as a frame-sharing server.
//
// The server appears in the directory when the element starts (READY to PAUSED), named by the
// server-name property (by default the element's own name) with the application-name property
// (by default the program's name), and goes when it stops. Its uuid property then tells the
// server's UUID. It takes BGRA and BGRx from 1x1 to 8192x8192.
//
// Each buffer becomes one frame (rendered at its time, as any video sink does). The server has one
// surface, allocated at the negotiated size:
// - BGRA upstream that takes the buffer pool the sink proposes (one buffer whose memory is that
//   surface; see SurfacePool.hpp) draws straight into the surface and nothing is copied;
// - any other buffer is copied into the surface, one copy per frame. BGRx always is: its fourth
//   byte is undefined, and the copy makes it opaque alpha as it writes each pixel, so clients
//   never see what upstream left there.
// Clients read the surface while the next frame is drawn or copied into it, so a client that reads
// at that moment may see parts of two frames, either way. With the pool the window is longer:
// upstream draws frame n + 1 as soon as frame n is published, and the sink publishes it when its
// time comes, so the surface may show frame n + 1, or part of it, for up to a frame's time before
// clients are told of it.
//
// The pool holds the pipeline's one buffer, so the element keeps no last sample (enable-last-sample
// is off by default; turning it on keeps the pool out and every frame is copied).

#include <gst/video/gstvideosink.h>

G_BEGIN_DECLS

#define GST_TYPE_KESTROW_SINK (gst_kestrow_sink_get_type())
G_DECLARE_FINAL_TYPE(GstKestrowSink, gst_kestrow_sink, GST, KESTROW_SINK, GstVideoSink)

G_END_DECLS
