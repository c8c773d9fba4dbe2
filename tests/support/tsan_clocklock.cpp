// Linked into every program of the ThreadSanitizer build only (see
// tests/CMakeLists.txt), the service binary too.
//
// The sanitizer of this compiler does not intercept pthread_mutex_clocklock,
// which std::timed_mutex::try_lock_for calls (a wait on the steady clock). It
// would miss every such lock, report the unlock as "unlock of an unlocked
// mutex" and lose the ordering the lock gives. This definition takes the C
// library's place for the programs' libraries and tells the sanitizer about
// the lock the way its own interceptor of pthread_mutex_timedlock does: as a
// try-lock that may fail.
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <time.h>

#include <cerrno>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) {
  using Real = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
  if (real == nullptr) return ENOSYS;
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  const int res = real(mutex, clock, abstime);
  __tsan_mutex_post_lock(mutex,
                         __tsan_mutex_try_lock | (res == 0 ? 0 : __tsan_mutex_try_lock_failed), 0);
  return res;
}
