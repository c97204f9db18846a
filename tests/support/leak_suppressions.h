// Allocations that system libraries keep for the life of the process, left out of the leak check of
// sanitizer builds: the test executables and the program started by the end-to-end tests return this from
// __lsan_default_suppressions.
#pragma once

namespace test {

inline const char* leakSuppressions() {
    return "leak:libfontconfig\n"
           "leak:libdbus\n"
           // Buffers that shared libraries (GLib under GStreamer) allocate in their load-time
           // constructors and keep for the life of the process.
           "leak:_dl_init\n"
           // The same buffers seen through the fast unwinder, which stops at GLib's first frame (GLib
           // is built without frame pointers), so the stack never reaches _dl_init.
           "leak:g_malloc\n"
           // OpenSSL's per-thread state (error queue, random generator) made on GStreamer's DTLS
           // streaming threads; OpenSSL frees it when such a thread ends, and some are still parked
           // in GStreamer's thread pool when the process exits.
           "leak:libgstdtls.so\n"
           // The device monitor of Qt Multimedia's GStreamer backend, made with the first media player and
           // kept for the life of the process: its sound server context (libpulse, built without frame
           // pointers) and an error text of the Vulkan device provider, formatted by libc's vasprintf
           // whose callers the fast unwinder cannot see.
           "leak:libpulse.so\n"
           "leak:__vasprintf_internal\n";
}

}  // namespace test
