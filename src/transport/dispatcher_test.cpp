/*
 * Feeds payloads through a dispatcher and checks what each subscriber's queue holds, what was
 * dropped and logged, and which queues end up closed; two more tests cover a one-time ready flag.
 * Some tests fill and close the source first, so that Run drains it on the test's own thread and
 * returns. The others run it on a second thread and use a blocking Pop on a subscriber as proof
 * that a payload has been delivered before they take the next step. The thread is joined before
 * final counts or log lines are read.
 */
#include "transport/dispatcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "transport/ready.h"
#include "transport/testing/log_capture.h"

namespace transport {
namespace {

using testing::LogCapture;

// Empties the queue without blocking, so it also works on a queue that is still open. The text is
// copied out because each payload is gone at the end of its pass.
std::vector<std::string> Drain(Queue<Payload>& q) {
  std::vector<std::string> out;
  while (auto p = q.TryPop()) out.emplace_back(p->View());
  return out;
}

TEST(Dispatcher, StalledSubscriberGetsTheFirstBufferAndLosesTheRest) {
  LogCapture log;
  Queue<Payload> source(100);
  Dispatcher d(source, 3);
  auto slow = d.Subscribe();
  // Five payloads meet a buffer of three: 0, 1 and 2 fit, 3 and 4 are dropped, which gives a total
  // of 2 and two log lines.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(source.TryPush(Payload(std::to_string(i))));
  source.Close();
  // An empty stop token never fires, so Run ends only because the source is closed and drained.
  d.Run({});

  EXPECT_EQ(Drain(*slow), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(d.DroppedTotal(), 2);
  // One line per payload that somebody missed.
  EXPECT_EQ(log.Count("Dispatcher: dropped packet for 1 subscriber(s) (buffer full)"), 2);
  EXPECT_TRUE(slow->Closed());
}

TEST(Dispatcher, TwoSubscribersMissingOnePayloadGiveOneLineWithCountTwo) {
  LogCapture log;
  Queue<Payload> source(10);
  Dispatcher d(source, 1);
  auto a = d.Subscribe();
  auto b = d.Subscribe();
  // The reader subscribes last, and Deliver pushes in list order, so once the reader has a
  // payload, a and b have already been offered it.
  auto reader = d.Subscribe();
  std::thread run([&] { d.Run({}); });
  ASSERT_TRUE(source.TryPush(Payload("first")));
  ASSERT_TRUE(reader->Pop());  // the reader keeps up; a and b are now full
  ASSERT_TRUE(source.TryPush(Payload("second")));
  auto second = reader->Pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->View(), "second");
  source.Close();
  // The log line is written after the last push, so the reader may hold "second" before the line
  // exists. Joining makes the log and the total final.
  run.join();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Dispatcher: dropped packet for 2 subscriber(s) (buffer full)"}));
  EXPECT_EQ(d.DroppedTotal(), 2);
  EXPECT_EQ(Drain(*a), std::vector<std::string>{"first"});
  EXPECT_EQ(Drain(*b), std::vector<std::string>{"first"});
}

TEST(Dispatcher, EverySubscriberGetsTheSameBytesInOrder) {
  Queue<Payload> source(10);
  Dispatcher d(source, 10);
  auto a = d.Subscribe();
  auto b = d.Subscribe();
  Payload p("{\"n\":1}");
  ASSERT_TRUE(source.TryPush(p));
  ASSERT_TRUE(source.TryPush(Payload("{\"n\":2}")));
  source.Close();
  d.Run({});
  auto pa = a->TryPop();
  auto pb = b->TryPop();
  ASSERT_TRUE(pa && pb);
  // SameBytes compares against the payload pushed at the source, so both queues must hold that
  // same buffer and not merely equal text.
  EXPECT_TRUE(pa->SameBytes(p));
  EXPECT_TRUE(pb->SameBytes(p)) << "the payload is shared, not copied";
  EXPECT_EQ(b->TryPop()->View(), "{\"n\":2}");
}

TEST(Dispatcher, ClosingTheSourceClosesSubscribedQueuesButNotUnsubscribedOnes) {
  Queue<Payload> source(10);
  Dispatcher d(source, 4);
  auto kept = d.Subscribe();
  auto gone = d.Subscribe();
  d.Unsubscribe(gone);
  // A queue that is not in the list, and a second unsubscribe, change nothing.
  d.Unsubscribe(std::make_shared<Queue<Payload>>(1));
  d.Unsubscribe(gone);
  EXPECT_EQ(d.SubscriberCount(), 1u);
  ASSERT_TRUE(source.TryPush(Payload("x")));
  source.Close();
  d.Run({});
  EXPECT_TRUE(kept->Closed());
  EXPECT_FALSE(gone->Closed());
  EXPECT_EQ(gone->Size(), 0u) << "an unsubscribed queue gets nothing more";
  EXPECT_EQ(kept->Size(), 1u);
}

TEST(Dispatcher, StopEndsRunWhileTheSourceIsStillOpen) {
  Queue<Payload> source(10);
  Dispatcher d(source, 4);
  auto q = d.Subscribe();
  std::stop_source stop;
  std::thread run([&] { d.Run(stop.get_token()); });
  ASSERT_TRUE(source.TryPush(Payload("a")));
  // Waiting for "a" proves Run is inside its loop before the stop. A stop fired earlier could end
  // Run with nothing delivered.
  auto got = q->Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->View(), "a");
  stop.request_stop();
  run.join();
  EXPECT_TRUE(q->Closed());
  EXPECT_FALSE(q->Pop()) << "closed and empty";
}

TEST(Dispatcher, SubscribingDuringRunTakesEffectForTheNextPayload) {
  Queue<Payload> source(10);
  Dispatcher d(source, 4);
  auto first = d.Subscribe();
  std::thread run([&] { d.Run({}); });
  ASSERT_TRUE(source.TryPush(Payload("one")));
  // Deliver copies the subscriber list before it pushes, so once "one" has arrived its list is
  // fixed, and a queue added now sees "two" first.
  ASSERT_TRUE(first->Pop());
  auto late = d.Subscribe();
  ASSERT_TRUE(source.TryPush(Payload("two")));
  auto got = late->Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->View(), "two");
  source.Close();
  run.join();
  // Subscribing after the end gives a queue that is already over.
  auto after = d.Subscribe();
  EXPECT_TRUE(after->Closed());
}

TEST(Ready, WaitersSeeOneSetAndLaterSetsDoNothing) {
  Ready r;
  EXPECT_FALSE(r.IsSet());
  EXPECT_FALSE(r.Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(r.Wait(std::chrono::milliseconds(20)));
  std::thread waiter([&] { EXPECT_TRUE(r.Wait(std::chrono::seconds(5))); });
  // Gives the waiter time to block, so that Set has to wake it; the checks hold even if it starts
  // late.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.Set();
  waiter.join();
  r.Set();
  EXPECT_TRUE(r.IsSet());
  EXPECT_TRUE(r.Wait(std::chrono::milliseconds(0)));
}

TEST(Ready, AStopEndsTheWait) {
  Ready r;
  std::stop_source stop;
  std::thread waiter([&] { EXPECT_FALSE(r.Wait(stop.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(r.IsSet());
}

}  // namespace
}  // namespace transport
