#pragma once

// kestrowsrc: receives one frame-sharing source into a pipeline.
//
// The source is the first server of the directory that matches the server-name,
// application-name and uuid properties that are set (any server when none is). Each new frame of
// the source becomes one buffer; a frame that is not new is never pushed again. Caps are BGRA at
// the source's size with a variable frame rate (0/1), renegotiated whenever the source's size
// changes.
//
// Whole frames. A buffer never shows downstream memory that the server may draw into: either it
// holds its frame, or it holds a copy of it.
// - Held: the buffer's memory is the frame's surface itself (an fd memory over its memfd,
//   read-only, see SurfaceMemory.hpp), with video meta giving the surface's row stride, and the
//   frame stays held until the buffer is freed. No pixel is copied.
// - Copied: the frame is copied into a buffer of the element's own pool (default layout), held only
//   while it is copied.
// A receiver should hold one frame at a time (the frames it holds are surfaces its server cannot
// draw into; with three, holding two can stall the server), so a frame is held only while no
// earlier held buffer is alive: when downstream still has the last held buffer as the next
// frame is due (a queue, a sink's last sample), the next one is copied, and holding resumes once
// the held buffer is freed. Downstream that cannot read video meta gets copies whenever the
// surface's stride is not the default one.
//
// Numbers and times. GST_BUFFER_OFFSET is the frame's number, numbered on across the source's
// rings (a resize makes another) and across sources (see FrameSequence.hpp); OFFSET_END is one
// more. A gap in numbers is frames the element never received: the buffer after it is marked
// DISCONT and a QoS message tells how many were dropped. So is the first buffer of each source.
// The PTS is the frame's own time (CLOCK_MONOTONIC, when it was published) on the pipeline's
// clock: the clock's time now, less the frame's age, in running time; never earlier than the PTS
// before it.
//
// Until a matching source appears, and after it went away, the element waits for one (with
// eos-on-disconnect, the loss ends the stream instead), told by the directory itself
// (SourceWatcher.hpp), with no polling. It is a live source.

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_KESTROW_SRC (gst_kestrow_src_get_type())
G_DECLARE_FINAL_TYPE(GstKestrowSrc, gst_kestrow_src, GST, KESTROW_SRC, GstPushSrc)

G_END_DECLS
