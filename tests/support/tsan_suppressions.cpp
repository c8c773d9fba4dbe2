// Linked into every test and helper program of the ThreadSanitizer build
// only (see tests/CMakeLists.txt).
//
// ThreadSanitizer sees no lock inside the C library: glibc's tzset guards its
// time-zone state with an internal lock, so two threads formatting local
// times (libzip stamping archive members, for instance) are reported as a
// race. Nothing else is suppressed.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
