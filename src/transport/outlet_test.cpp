/*
 * Checks the bounded queue of a single outlet, then the set that broadcasts to several. The
 * outlets are built directly, with no sockets or threads, so each outcome is fixed: TrySend fills
 * the queue, Next empties it and Close ends it.
 */
#include <gtest/gtest.h>

#include "transport/http.h"
#include "transport/outlet_set.h"

namespace transport {
namespace {

// Stops at the first answer that is not a payload, be it kWait or kClosed; a test that must tell
// them apart calls Next once more.
std::vector<std::string> DrainAll(Outlet& o) {
  std::vector<std::string> out;
  Payload p;
  while (o.Next(p) == Outlet::Take::kPayload) out.emplace_back(p.View());
  return out;
}

TEST(Outlet, HoldsExactlyItsCapacityInOrder) {
  Outlet o(256, "127.0.0.1:1");
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(o.TrySend(Payload(std::to_string(i)))) << i;
  EXPECT_FALSE(o.TrySend(Payload("257th")));
  EXPECT_EQ(o.Queued(), 256u);
  auto got = DrainAll(o);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "255");
  // The ring wraps: room again, order kept.
  for (int i = 0; i < 300; ++i) {
    // 300 send-and-take pairs run past the 256 slots while at most one payload is queued.
    ASSERT_TRUE(o.TrySend(Payload("w" + std::to_string(i))));
    Payload p;
    ASSERT_EQ(o.Next(p), Outlet::Take::kPayload);
    EXPECT_EQ(p.View(), "w" + std::to_string(i));
  }
}

TEST(Outlet, CloseLetsTheQueuedPayloadsOutThenEnds) {
  Outlet o(4, "x");
  int wakes = 0;
  o.SetWaker([&] { ++wakes; });
  Payload p;
  // The empty queue must answer kWait first: that marks the writer as waiting, so the next TrySend
  // wakes it.
  EXPECT_EQ(o.Next(p), Outlet::Take::kWait);
  ASSERT_TRUE(o.TrySend(Payload("a")));
  ASSERT_TRUE(o.TrySend(Payload("b")));
  EXPECT_EQ(wakes, 1) << "one wake for a waiting writer, not one per payload";
  o.Close();
  EXPECT_FALSE(o.TrySend(Payload("late")));
  EXPECT_EQ(DrainAll(o), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.Next(p), Outlet::Take::kClosed);
  Outlet idle(4, "y");
  int idle_wakes = 0;
  idle.SetWaker([&] { ++idle_wakes; });
  EXPECT_EQ(idle.Next(p), Outlet::Take::kWait);
  idle.Close();
  idle.Close();
  EXPECT_EQ(idle_wakes, 1) << "closing wakes a waiting writer once";
}

TEST(OutletSet, BroadcastSkipsFullOutletsAndRemoveClosesOnce) {
  OutletSet set;
  auto roomy = std::make_shared<Outlet>(10, "a");
  auto tight = std::make_shared<Outlet>(1, "b");
  EXPECT_EQ(set.Add(roomy), 1);
  EXPECT_EQ(set.Add(tight), 2);
  int full = 0;
  EXPECT_EQ(set.Broadcast(Payload("1"), [&](const Outlet&) { ++full; }), 2);
  // The first payload still fills the only slot of "b", so here "a" alone takes the second one:
  // one taken, one full.
  EXPECT_EQ(set.Broadcast(Payload("2"), [&](const Outlet& o) {
              EXPECT_EQ(o.RemoteAddr(), "b");
              ++full;
            }),
            1);
  EXPECT_EQ(full, 1);
  int left = -1;
  EXPECT_TRUE(set.Remove(tight, &left));
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(tight->Closed());
  EXPECT_FALSE(set.Remove(tight, &left)) << "only the first remover closes";
  set.CloseAll();
  EXPECT_TRUE(roomy->Closed());
  EXPECT_EQ(set.Count(), 0);
}

}  // namespace
}  // namespace transport
