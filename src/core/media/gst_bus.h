#pragma once

// GStreamer comes first: GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <gst/gst.h>

#include <QString>

// The text of the first error waiting on the pipeline's bus (taken off the bus), or the fallback when
// there is none.
QString firstBusError(GstElement* pipeline, const QString& fallback);
