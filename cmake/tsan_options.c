/* Linked into every program of a ThreadSanitizer build. libvips and glib are not instrumented
 * and synchronise through futexes the sanitizer cannot see: it reported races inside them and
 * left a thumbnail worker spinning. Our own code stays fully checked. */
const char* __tsan_default_options(void) { return "ignore_noninstrumented_modules=1"; }
