// Whether this build runs under ThreadSanitizer (`./scripts/build tsan`). A
// test that cannot pass there for a reason of the sanitizer's own skips
// itself with that reason:
//   if (kThreadSanitizer) GTEST_SKIP() << "under ThreadSanitizer: <reason>";
#pragma once

namespace tavix::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace tavix::testing
