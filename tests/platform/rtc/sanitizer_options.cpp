// Leak reports of this test program need whole allocation stacks: GLib is built without frame pointers,
// so the fast unwinder stops inside it and the load-time suppression in the test main (which names
// _dl_init) could not see what allocated a block. GStreamer's start-up grows GLib's quark table past
// its first block, which GLib then keeps unreferenced on purpose.
// Like every test program it does not follow __tls_get_addr (see the test main).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:intercept_tls_get_addr=0"; }
