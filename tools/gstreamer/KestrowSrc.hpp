#pragma once

// kestrowsrc: receives one frame-sharing source into a pipeline.
//
// The source is the first server of the directory that matches the server-name,
// application-name and uuid properties that are set (any server when none is). Each new frame of
// the source becomes one buffer, time-stamped with the pipeline's running time when it arrived;
// a frame that is not new is never pushed again. Caps are BGRA at the source's size with a
// variable frame rate (0/1), renegotiated whenever the source's size changes.
//
// No copy: a buffer's memory is the source's shared surface (an fd memory over its memfd,
// read-only), with video meta giving the surface's row stride. Downstream that cannot read video
// meta gets a copy in the default layout instead, when the surface's stride is not the default
// one. As the memory is shared, a buffer held downstream shows what the server draws next: hold
// frames with a copy (e.g. videoconvert into another format) if they must stay as received.
//
// Until a matching source appears, and after it went away, the element waits for one (with
// eos-on-disconnect, the loss ends the stream instead). It is a live source.

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_KESTROW_SRC (gst_kestrow_src_get_type())
G_DECLARE_FINAL_TYPE(GstKestrowSrc, gst_kestrow_src, GST, KESTROW_SRC, GstPushSrc)

G_END_DECLS
