// Event dispatch: which pending slot the end-of-line service picks, the
// level its handler runs at, CURKEY and LASTKEY, DISABLE and ENABLE.
#include <gtest/gtest.h>

#include <vector>

#include "control.h"
#include "eol.h"
#include "exec.h"

namespace {

struct branch_rec {
    int token, target, level;
};
std::vector<branch_rec> branches;

// Stands in for GOSUB/GOTO/CALL of the handler: records it and, like an
// event GOSUB, enters the handler's level.
int record_branch(int token, int target, SEGMENT*, int level)
{
    branches.push_back({token, target, level});
    if (level)
        intr_level = level;
    return 0;
}

class Eol : public ::testing::Test {
protected:
    void SetUp() override
    {
        intr_reset();
        intr_level = 0;
        branches.clear();
        keep_hook = on_intr_hook;
        on_intr_hook = record_branch;
    }
    void TearDown() override
    {
        on_intr_hook = keep_hook;
        intr_reset();
        intr_level = 0;
    }
    static void arm(int slot, int priority, int token = HND_GOSUB)
    {
        intr.slots[slot].token = (int16_t)token;
        intr.slots[slot].priority = (int16_t)priority;
        intr.slots[slot].target = (uint16_t)(0x8000 | slot);
        intr.slots[slot].seg = nullptr;
    }
    int (*keep_hook)(int, int, SEGMENT*, int) = nullptr;
};

// The slots dispatched by successive end-of-line services.
std::vector<int> run_eol(int times)
{
    std::vector<int> order;
    for (int i = 0; i < times; i++) {
        size_t n = branches.size();
        eol();
        if (branches.size() > n)
            order.push_back(branches.back().target & 0x7fff);
    }
    return order;
}

TEST_F(Eol, EqualPrioritiesGoHigherSlotFirst)
{
    int kb = INTR_KEYBD + 5;
    arm(kb, 1);
    arm(INTR_DELAY, 1);
    arm(2, 1);
    intr.keybd[5] = 300;
    intr_set_pending(2);
    intr_set_pending(INTR_DELAY);
    intr_set_pending(kb);
    EXPECT_EQ(intr_pending(), 2);
    std::vector<int> order;
    std::vector<int> keys;
    for (int i = 0; i < 4; i++) {
        size_t n = branches.size();
        eol();
        if (branches.size() > n) {
            order.push_back(branches.back().target & 0x7fff);
            keys.push_back(intr.curkey);
        }
    }
    EXPECT_EQ(order, (std::vector<int>{kb, INTR_DELAY, 2}));
    // A KEYBD key and ON DELAY both give 55; LASTKEY tells the key.
    EXPECT_EQ(keys, (std::vector<int>{55, 55, 3}));
    EXPECT_EQ(intr.lastkey, 300);
    EXPECT_EQ(intr_pending(), 0);
}

TEST_F(Eol, HigherPriorityFirst)
{
    arm(3, 5);
    arm(INTR_KEYBD, 1);
    intr.keybd[0] = 65;
    arm(INTR_DELAY, 3);
    intr_set_pending(INTR_KEYBD);
    intr_set_pending(INTR_DELAY);
    intr_set_pending(3);
    EXPECT_EQ(run_eol(4), (std::vector<int>{3, INTR_DELAY, INTR_KEYBD}));
}

struct level_case {
    int running, priority, expect;
};

TEST_F(Eol, HandlerLevel)
{
    // A pending event below the running level is still dispatched; its
    // handler runs one level above the running one.
    const level_case cases[] = {
        {0, 1, 1}, {0, 16, 16}, {5, 2, 6}, {5, 5, 6}, {5, 9, 9}, {16, 3, 17},
    };
    for (const level_case& c : cases) {
        SetUp();
        intr_level = c.running;
        arm(10, c.priority);
        intr_set_pending(10);
        eol();
        ASSERT_EQ(branches.size(), 1u) << c.running << " " << c.priority;
        EXPECT_EQ(branches[0].level, c.expect) << c.running << " " << c.priority;
        EXPECT_EQ(intr.curkey, 11);
    }
}

TEST_F(Eol, UnarmedOrDisarmedSlotsAreNotDispatched)
{
    arm(7, 1);
    intr_set_pending(7);
    intr.slots[7].token = 0;   // OFF KEY before the line ended
    eol();
    EXPECT_TRUE(branches.empty());
    EXPECT_EQ(intr_count, 0);
    EXPECT_EQ(intr_pending(), 0);
}

TEST_F(Eol, DisableHoldsSlotEventsUntilEnable)
{
    arm(4, 1);
    arm(INTR_DELAY, 2, HND_GOTO);
    xdisable(0);
    intr_set_pending(4);
    intr_set_pending(INTR_DELAY);
    EXPECT_EQ(intr_count, 0);
    EXPECT_EQ(intr_pending(), 0);
    eol();
    EXPECT_TRUE(branches.empty());
    xenable(0);
    EXPECT_EQ(intr_count, 2);
    // The GOTO handler of the delay first (result 1), then the GOSUB.
    EXPECT_EQ(intr_pending(), 1);
    EXPECT_EQ(run_eol(3), (std::vector<int>{INTR_DELAY, 4}));
    EXPECT_EQ(branches[0].token, HND_GOTO);
}

TEST_F(Eol, HaltWithHandlerRunsAtLevelZero)
{
    intr.on_halt.token = HND_GOSUB;
    intr.on_halt.target = (uint16_t)0x8123;
    arm(5, 3);
    intr_set_pending(5);
    xdisable(0);          // HALT is not held by DISABLE
    halt_int();
    EXPECT_EQ(intr_pending(), 2);
    eol();
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0].target, 0x8123);
    EXPECT_EQ(branches[0].level, 0);
    EXPECT_EQ(halt_pending, 0);
}

TEST_F(Eol, SoftkeyAndSpecialKeyEntries)
{
    // A softkey without handler and label is no event.
    EXPECT_EQ(sfk_int(0), 0);
    arm(0, 1);
    EXPECT_EQ(sfk_int(0), 1);
    EXPECT_EQ(intr.slots[0].pending, 1);
    arm(INTR_KEYBD + 31, 1);
    intr.keybd[31] = 511;
    EXPECT_EQ(special_key_int(511, 32), 1);
    EXPECT_EQ(run_eol(3), (std::vector<int>{INTR_KEYBD + 31, 0}));
    EXPECT_EQ(intr.curkey, 1);
    EXPECT_EQ(intr.lastkey, 511);
}

TEST_F(Eol, PortSlots)
{
    EXPECT_EQ(port_slot(11), 24);
    EXPECT_EQ(port_slot(20), 51);
}

}  // namespace
