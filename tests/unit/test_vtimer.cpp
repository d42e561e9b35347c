// Background timers: ids, expiry order, periodic timers, cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "vtimer.h"

namespace {

// Shared by every test here: note appends to it in callback order, and cancel_all empties it, so a
// test that counts entries has to call cancel_all first.
std::vector<int> fired;

// The tag is carried in the pointer value itself, so (void*)3 is recorded as 3 and no storage has
// to outlive the timer.
void note(void* arg) { fired.push_back((int)(intptr_t)arg); }

// Serves expired timers, as the interpreter does between lines, until want
// callbacks have run or a generous time has passed.
void serve_until(size_t want, int limit_ms = 5000)
{
    // A timeout just ends the loop without failing, so callers must check fired themselves.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (fired.size() < want && std::chrono::steady_clock::now() < end) {
        vt_service();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void cancel_all()
{
    for (int i = 0; i < VT_MAX; i++)
        vt_cancel(i);
    fired.clear();
}

TEST(VTimer, CancelOfUnknownIdsIsRefused)
{
    cancel_all();
    EXPECT_EQ(vt_cancel(-1), -1);
    EXPECT_EQ(vt_cancel(VT_MAX), -1);
    EXPECT_EQ(vt_cancel(3), -1);   // not active
}

TEST(VTimer, TenTimersAtMost)
{
    cancel_all();
    std::vector<int> ids;
    for (int i = 0; i < VT_MAX; i++) {
        // A minute is far longer than the test takes, so no timer expires while the table is being
        // filled.
        int id = vt_start(60000, 0, nullptr, nullptr, nullptr);
        ASSERT_GE(id, 0);
        ASSERT_LT(id, VT_MAX);
        ids.push_back(id);
    }
    EXPECT_EQ(vt_start(60000, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(vt_active_count(), VT_MAX);
    // Cancel gives the time that was left and frees the node.
    int left = vt_cancel(ids[4]);
    // The bounds leave almost ten seconds for a slow machine.
    EXPECT_GT(left, 50000);
    EXPECT_LE(left, 60000);
    EXPECT_EQ(vt_cancel(ids[4]), -1);
    EXPECT_GE(vt_start(60000, 0, nullptr, nullptr, nullptr), 0);
    cancel_all();
    EXPECT_EQ(vt_active_count(), 0);
}

TEST(VTimer, ExpireInDueOrderOneAtATime)
{
    cancel_all();
    // Tags follow due time, not start order: firing in start order would give 3, 1, 2.
    vt_start(90, 0, nullptr, note, (void*)3);
    vt_start(30, 0, nullptr, note, (void*)1);
    vt_start(60, 0, nullptr, note, (void*)2);
    serve_until(3);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(vt_active_count(), 0);
}

TEST(VTimer, DoneFlagOfOneShot)
{
    cancel_all();
    // Neither 0 nor 1, so the 0 seen below must come from vt_start.
    int done = 7;
    int id = vt_start(20, 0, &done, note, (void*)9);
    ASSERT_GE(id, 0);
    EXPECT_EQ(done, 0);
    serve_until(1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(vt_cancel(id), -1);   // a one-shot timer is gone
}

TEST(VTimer, PeriodicTimerRepeatsUntilCancelled)
{
    cancel_all();
    int id = vt_start(20, 1, nullptr, note, (void*)5);
    ASSERT_GE(id, 0);
    serve_until(3);
    EXPECT_GE(fired.size(), 3u);
    EXPECT_EQ(vt_active_count(), 1);
    EXPECT_GE(vt_cancel(id), 0);
    size_t n = fired.size();
    // Three periods of 20 ms, so a timer still active would be due when vt_service runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    vt_service();
    EXPECT_EQ(fired.size(), n);
}

TEST(VTimer, CancelledFirstTimerDoesNotFire)
{
    cancel_all();
    int a = vt_start(20, 0, nullptr, note, (void*)1);
    vt_start(80, 0, nullptr, note, (void*)2);
    vt_cancel(a);
    // Had the cancelled timer fired at 20 ms, the wait would end with 1 in the list.
    serve_until(1);
    EXPECT_EQ(fired, (std::vector<int>{2}));
}

}  // namespace
