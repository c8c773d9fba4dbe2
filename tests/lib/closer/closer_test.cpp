#include "lib/closer/closer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/closer/closeable_base.h"

namespace tavix::closer {
namespace TAVIX_TEST_UNIT {

TEST(CloseableBase, ClosesAndReportsOnce) {
  CloseableBase base;
  std::atomic<int> closes = 0;
  std::vector<std::string> errors;
  base.SetCloseCallback([&] { ++closes; });
  base.SetErrorCallback([&](const Error& e) { errors.push_back(e.Text()); });

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { base.Close(); });
  for (auto& t : threads) t.join();
  base.Close();
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(base.IsClosed());

  // Report counts once, closed or not.
  base.Report(Error::New("first"));
  base.Report(Error::New("second"));
  EXPECT_EQ(errors, std::vector<std::string>{"first"});
}

TEST(CloseableBase, MissingCallbacksGoToTheStandardErrorLog) {
  CloseableBase base;
  testing::internal::CaptureStderr();
  base.Close();
  base.Report(Error::New("boom"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(base.IsClosed());
  EXPECT_NE(err.find("did not SetCloseCallback,  CloseableBase\n"), std::string::npos) << err;
  EXPECT_NE(err.find("did not SetErrorCallback,  CloseableBase \n----------\n boom"),
            std::string::npos)
      << err;
}

TEST(CloserImpl, FailingHandlerStillRunsCallbackAndPublishesClose) {
  CloserImpl c;
  int handled = 0, callbacks = 0;
  std::atomic<int> subscribers = 0;
  c.SetCloseHandler([&]() -> Status {
    ++handled;
    return Fail("handler failed");
  });
  c.SetCloseCallback([&] { ++callbacks; });
  c.OnClose([&] { ++subscribers; });
  c.OnClose([&] { ++subscribers; });
  Remover removed = c.OnClose([&] { subscribers += 100; });
  removed();

  auto first = c.Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "handler failed");
  EXPECT_TRUE(c.Close());  // later calls succeed and do nothing
  c.Bus()->WaitAsync();
  EXPECT_TRUE(c.IsClosed());
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(subscribers.load(), 2);
}

TEST(CloserImpl, WithoutHandlerLogsAndStillCloses) {
  CloserImpl c;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(c.Close());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("did not SetCloseHandler, CloserImpl \n"), std::string::npos) << err;
  EXPECT_TRUE(c.IsClosed());
}

TEST(CloserImpl, ReportsTheFirstErrorOnlyAndNothingAfterClose) {
  CloserImpl open;
  std::vector<std::string> seen;
  std::string published;
  open.SetErrorCallback([&](const Error& e) { seen.push_back(e.Text()); });
  open.OnError([&](const Error& e) { published = e.Text(); });
  open.Report(Error::New("a"));
  open.Report(Error::New("b"));
  open.Bus()->WaitAsync();
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(published, "a");

  CloserImpl closed;
  closed.SetCloseHandler([] { return Ok(); });
  int after = 0;
  closed.SetErrorCallback([&](const Error&) { ++after; });
  ASSERT_TRUE(closed.Close());
  closed.Report(Error::New("late"));
  closed.Report(Error::New("later"));
  EXPECT_EQ(after, 0);
}

class Conn : public CloserImpl {
 public:
  Conn() {
    SetCloseHandler([this] {
      ++handled;
      return Ok();
    });
  }
  std::atomic<int> handled = 0;
};

TEST(CloserImpl, BindPassesErrorsUpAndClosesDown) {
  auto parent = std::make_shared<Conn>();
  auto child = std::make_shared<Conn>();
  auto not_a_closer = std::make_shared<int>(3);
  std::string got;
  parent->SetErrorCallback([&](const Error& e) { got = e.Text(); });
  parent->Bind(child, not_a_closer);

  child->Report(Error::New("child broke"));
  child->Bus()->WaitAsync();
  EXPECT_EQ(got, "child broke");

  ASSERT_TRUE(parent->Close());
  parent->Bus()->WaitAsync();
  child->Bus()->WaitAsync();
  EXPECT_TRUE(child->IsClosed());
  EXPECT_EQ(child->handled.load(), 1);
}

TEST(CloserImpl, BoundCloserMayGoFirst) {
  auto parent = std::make_shared<Conn>();
  {
    auto child = std::make_shared<Conn>();
    parent->BindClose(child);
    ASSERT_TRUE(child->Close());
    child->Bus()->WaitAsync();
  }  // the child is gone; closing the parent must not reach it
  ASSERT_TRUE(parent->Close());
  parent->Bus()->WaitAsync();
  EXPECT_EQ(parent->handled.load(), 1);
}

TEST(CloserImpl, SubscribeAsyncEndsWithTheCloser) {
  auto bus = std::make_shared<EventBus>();
  CloserImpl c;
  c.SetCloseHandler([] { return Ok(); });
  std::atomic<int> deliveries = 0;
  c.SubscribeAsync(bus, "directory.setuped", [&](const std::any&) { ++deliveries; });
  bus->Publish("directory.setuped");
  bus->Publish("directory.setuped");
  bus->WaitAsync();
  EXPECT_EQ(deliveries.load(), 2);

  ASSERT_TRUE(c.Close());
  c.Bus()->WaitAsync();
  EXPECT_FALSE(bus->HasSubscribers("directory.setuped"));
  bus->Publish("directory.setuped");
  bus->WaitAsync();
  EXPECT_EQ(deliveries.load(), 2);
}

TEST(EventBus, AFailingSubscriberDoesNotStopTheOthers) {
  EventBus bus;
  std::atomic<int> ok = 0;
  bus.Subscribe("t", [](const std::any&) { throw std::runtime_error("sync boom"); });
  bus.SubscribeAsync("t", [](const std::any&) { throw 42; });
  bus.SubscribeAsync("t", [&](const std::any& arg) { ok += std::any_cast<int>(arg); });
  testing::internal::CaptureStderr();
  bus.Publish("t", 5);
  bus.WaitAsync();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_NE(err.find("sync boom"), std::string::npos);
}

}  // namespace
}  // namespace tavix::closer
