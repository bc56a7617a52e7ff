// The plugin's entry: registers kestrowsrc and kestrowsink.

#include "KestrowSink.hpp"
#include "KestrowSrc.hpp"

#include <gst/gst.h>

namespace {

gboolean registerElements(GstPlugin* plugin)
{
    return gst_element_register(plugin, "kestrowsrc", GST_RANK_NONE, GST_TYPE_KESTROW_SRC)
        && gst_element_register(plugin, "kestrowsink", GST_RANK_NONE, GST_TYPE_KESTROW_SINK);
}

} // namespace

#define PACKAGE "kestrow"
// "MIT/X11" is the name GStreamer knows the MIT licence by (gst-inspect-1.0 shows it).
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kestrow, "Frame sharing with Kestrow: receive and publish frame servers",
    registerElements, KESTROW_VERSION, "MIT/X11", "Kestrow", "Kestrow")
