// Converting a voice note of any format GStreamer reads into a 16 kHz mono WAV file of 16-bit samples,
// in this process (no other program runs).
#pragma once

#include <QString>

namespace audio_wav16k {

// Writes the WAV file at `out` from the audio at `in`; false when the input could not be read or the
// output not written (a partly written output is removed). Blocks: call it from a worker thread.
bool convert(const QString& in, const QString& out);

}  // namespace audio_wav16k
