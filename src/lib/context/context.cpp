/*
 * Carries values, cancellation and deadlines through a tree of immutable nodes linked from child
 * to parent. Lookups walk upwards: the nearest node with a matching key gives the value, and the
 * nearest cancellable node gives the error, deadline and clock. Cancelling travels the other way,
 * through weak links from a state to the states derived from it. No timer runs for a deadline; it
 * is noticed when a caller asks for the error or waits.
 */
#include "lib/context/context.h"

namespace tavix {

// Cancellation state shared by a cancellable context and its descendants.
struct Context::State {
  std::mutex mu;  // guards err and children
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<clock::SteadyTime> deadline;
  clock::ClockPtr clock;  // never null
  std::vector<std::weak_ptr<State>> children;

  void Cancel(const Error& why) {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      for (auto& w : children) {
        if (auto c = w.lock()) kids.push_back(c);
      }
      children.clear();
    }
    cv.notify_all();
    // Children are cancelled after mu is released, so no two state locks are held at once; the
    // strong pointers in kids keep them alive meanwhile.
    for (auto& c : kids) c->Cancel(why);
  }
  std::optional<Error> Current() {
    std::lock_guard lock(mu);
    // Recording the expiry leaves children untouched: WithState gave them a deadline no later than
    // this one, so they find their own expiry.
    if (!err && deadline && clock->Steady() >= *deadline) err = DeadlineExceeded();
    return err;
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;  // value nodes
  std::any value;
  std::shared_ptr<State> state;  // cancellable nodes
  bool detached = false;         // WithoutCancel: no state above it counts
};

namespace {
// The state test comes first, so a cancellable node made below a detached one still counts, while
// a walk that meets the detached node stops before the states above it.
std::shared_ptr<Context::State> NearestState(const Context::Node* n) {
  for (; n != nullptr; n = n->parent.get()) {
    if (n->state) return n->state;
    if (n->detached) return nullptr;
  }
  return nullptr;
}
}  // namespace

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::WithAny(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

const std::any* Context::Find(const void* key) const {
  // The nearest node wins, so a value set again under the same key hides the older one.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

clock::ClockPtr Context::ClockOf(clock::ClockPtr given) const {
  if (given) return given;
  auto parent = NearestState(node_.get());
  return parent ? parent->clock : clock::SystemClock();
}

std::pair<Context, Context::CancelFunc> Context::WithState(
    std::optional<clock::SteadyTime> deadline, clock::ClockPtr clock) const {
  auto state = std::make_shared<State>();
  state->clock = ClockOf(std::move(clock));
  auto parent = NearestState(node_.get());
  if (parent) {
    auto parent_deadline = parent->deadline;
    // A child can shorten the deadline but not extend it: with a parent due at 10 s, asking for 30
    // s yields 10 s, and asking for 5 s keeps 5 s.
    if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  }
  state->deadline = deadline;
  if (parent) {
    std::optional<Error> parent_err;
    {
      // The check and the registration share one lock: either the parent's Cancel finds this child
      // in its list, or the child sees the error here and is cancelled below.
      std::lock_guard lock(parent->mu);
      parent_err = parent->err;
      if (!parent_err) parent->children.push_back(state);
    }
    if (parent_err) state->Cancel(*parent_err);
  }
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->state = state;
  // A weak pointer keeps the cancel function from prolonging the state's life; once the state is
  // gone, calling it does nothing.
  std::weak_ptr<State> weak = state;
  return {Context(n), [weak] {
            if (auto s = weak.lock()) s->Cancel(Cancelled());
          }};
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->detached = true;
  return Context(n);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  return WithState(std::nullopt, nullptr);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(clock::SteadyTime deadline,
                                                              clock::ClockPtr clock) const {
  return WithState(deadline, std::move(clock));
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(clock::Duration timeout,
                                                             clock::ClockPtr clock) const {
  clock = ClockOf(std::move(clock));
  auto deadline = clock->Steady() + timeout;
  return WithState(deadline, std::move(clock));
}

std::optional<clock::SteadyTime> Context::Deadline() const {
  auto s = NearestState(node_.get());
  if (!s) return std::nullopt;
  return s->deadline;
}

std::optional<clock::Duration> Context::Remaining() const {
  auto s = NearestState(node_.get());
  if (!s || !s->deadline) return std::nullopt;
  return *s->deadline - s->clock->Steady();
}

std::optional<Error> Context::Err() const {
  auto s = NearestState(node_.get());
  if (!s) return std::nullopt;
  return s->Current();
}

bool Context::WaitFor(clock::Duration timeout) const {
  auto s = NearestState(node_.get());
  if (!s) return false;
  auto until = s->clock->Steady() + timeout;
  std::unique_lock lock(s->mu);
  auto has_err = [&] { return s->err.has_value(); };
  if (s->deadline && *s->deadline < until) {
    s->clock->WaitUntil(lock, s->cv, *s->deadline, has_err);
    // Set directly because the lock is already held; Current would lock mu a second time.
    if (!s->err && s->clock->Steady() >= *s->deadline) s->err = DeadlineExceeded();
    return s->err.has_value();
  }
  return s->clock->WaitUntil(lock, s->cv, until, has_err);
}

void Context::Wait() const {
  auto s = NearestState(node_.get());
  if (!s) {
    // Never done: block forever.
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable().wait(lock, [] { return false; });
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

}  // namespace tavix
