/*
 * Sleeps for one period before each run of the task, and ends the loop when a sleep returns false.
 */
#include "http/guard/sweeper.h"

namespace tavix::guard {

Sweeper::Sweeper(clock::ClockPtr clock, clock::Duration period, std::function<void()> task)
    : period_(period), task_(std::move(task)), loop_(nullptr, std::move(clock)) {
  loop_.Start([this] {
    while (loop_.SleepFor(period_)) task_();
  });
}

Sweeper::~Sweeper() = default;

}  // namespace tavix::guard
