// `CloseableBase`: a close-once base with a close callback and an error
// callback, embedded by components that hold resources.
#pragma once

#include <atomic>
#include <functional>

#include "lib/errors/error.h"

namespace tavix::closer {

using HandleErrorFunc = std::function<void(const Error&)>;
using HandleCloseFunc = std::function<void()>;

class CloseableBase {
 public:
  CloseableBase() = default;
  virtual ~CloseableBase() = default;
  CloseableBase(const CloseableBase&) = delete;
  CloseableBase& operator=(const CloseableBase&) = delete;

  // Both set the close callback; the later call wins.
  void SetCloseHandler(HandleCloseFunc f) { close_func_ = std::move(f); }
  void SetCloseCallback(HandleCloseFunc f) { close_func_ = std::move(f); }
  void SetErrorCallback(HandleErrorFunc f) { error_func_ = std::move(f); }

  // The first call marks the base closed and runs the close callback (or
  // notes on the standard error log that none was set); later calls do nothing.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  // Only the first call has an effect: it hands the error to the error
  // callback (or to the standard error log when none was set).
  void Report(const Error& err);

 private:
  HandleErrorFunc error_func_;
  HandleCloseFunc close_func_;
  std::atomic<bool> closed_{false};  // set under the lock shared by all bases
  std::atomic<bool> reported_{false};
};

}  // namespace tavix::closer
