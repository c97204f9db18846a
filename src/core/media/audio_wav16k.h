// Converting a voice note of any format GStreamer reads into a 16 kHz mono WAV file of 16-bit samples,
// in this process (no other program runs).
#pragma once

#include <QString>

namespace audio_wav16k {

// Writes the WAV file at `out` from the audio at `in`; false when the input could not be read or the
// output not written (a partly written output is removed). Blocks: call it from a worker thread.
bool convert(const QString& in, const QString& out);

// Whether `convert` reads a file with this extension here (lower case, no dot): the container's reader
// and one decoder of its audio are installed. Voice notes come as "wav", "m4a"/"aac"/"mp4", "ogg"/"oga"/
// "opus", "webm", "mp3" and "flac"; anything else is not a voice note to read.
bool canRead(const QString& extension);

}  // namespace audio_wav16k
