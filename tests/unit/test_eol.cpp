// Event dispatch: which pending slot the end-of-line service picks, the
// level its handler runs at, CURKEY and LASTKEY, DISABLE and ENABLE.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codegen.h"
#include "kwcodes.h"
#include "control.h"
#include "eol.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"
#include "support.h"
#include "termio.h"
#include "timer.h"

namespace {

// Checks event dispatch from two sides. The first fixture fills the global intr slots by hand,
// marks them pending and calls eol(), with on_intr_hook pointed at a recorder, so a dispatch shows
// up as an entry in branches and no handler code runs. The second fixture enters BASIC lines as a
// real program, runs it and then reads what the ON and OFF statements left in intr and the delay
// timer. Slots, pending marks and the running level are global, so they have to be reset before a
// test, or a case within a test, can trust its counts.
struct branch_rec {
    int token, target, level;
};
std::vector<branch_rec> branches;

// Stands in for GOSUB/GOTO/CALL of the handler: records it and, like an
// event GOSUB, enters the handler's level.
int record_branch(int token, int target, SEGMENT*, int level)
{
    branches.push_back({token, target, level});
    // Level 0, which HALT uses, leaves the running level as it was.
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
    static void arm(int slot, int priority, int token = KW_HND_GOSUB)
    {
        intr.slots[slot].token = (int16_t)token;
        intr.slots[slot].priority = (int16_t)priority;
        // The slot number travels in the low bits of the target, so slot 2 gives 0x8002 and
        // masking with 0x7fff gets the 2 back from a recorded branch.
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
        // A pass that dispatches nothing adds nothing to the order. Callers therefore ask for more
        // passes than there are events, and the spare pass shows that no event is left or
        // repeated.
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
    // The result tells the kind of handler that comes next: 2 for GOSUB, 1 for GOTO, 0 when
    // nothing is waiting.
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
    // The two later dispatches, for the delay and softkey 3, leave LASTKEY at the KEYBD code.
    EXPECT_EQ(intr.lastkey, 300);
    EXPECT_EQ(intr_pending(), 0);
}

TEST_F(Eol, HigherPriorityFirst)
{
    arm(3, 5);
    arm(INTR_KEYBD, 1);
    intr.keybd[0] = 65;
    arm(INTR_DELAY, 3);
    // Marked pending in the reverse of the expected order, so arrival order cannot produce the
    // right answer by chance.
    intr_set_pending(INTR_KEYBD);
    intr_set_pending(INTR_DELAY);
    intr_set_pending(3);
    EXPECT_EQ(run_eol(4), (std::vector<int>{3, INTR_DELAY, INTR_KEYBD}));
}

// The expected level is the larger of the priority and the running level plus one: running 5 with
// priority 2 gives 6, with priority 9 gives 9.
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
        // Empties the recorded branches and the slots of the previous case; the check for exactly
        // one branch depends on it.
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
    // The pass uses up the event although no handler ran, so it does not linger in the count.
    EXPECT_EQ(intr_count, 0);
    EXPECT_EQ(intr_pending(), 0);
}

TEST_F(Eol, DisableHoldsSlotEventsUntilEnable)
{
    arm(4, 1);
    arm(INTR_DELAY, 2, KW_HND_GOTO);
    xdisable(0);
    intr_set_pending(4);
    intr_set_pending(INTR_DELAY);
    // A held event is not counted. ENABLE brings both into intr_count at once, without their being
    // raised again.
    EXPECT_EQ(intr_count, 0);
    EXPECT_EQ(intr_pending(), 0);
    eol();
    EXPECT_TRUE(branches.empty());
    xenable(0);
    EXPECT_EQ(intr_count, 2);
    // The GOTO handler of the delay first (result 1), then the GOSUB.
    EXPECT_EQ(intr_pending(), 1);
    EXPECT_EQ(run_eol(3), (std::vector<int>{INTR_DELAY, 4}));
    EXPECT_EQ(branches[0].token, KW_HND_GOTO);
}

TEST_F(Eol, HaltWithHandlerRunsAtLevelZero)
{
    intr.on_halt.token = KW_HND_GOSUB;
    intr.on_halt.target = (uint16_t)0x8123;
    arm(5, 3);
    intr_set_pending(5);
    xdisable(0);          // HALT is not held by DISABLE
    halt_int();
    EXPECT_EQ(intr_pending(), 2);
    // Slot 5 is armed and marked too but still held by DISABLE, so this pass yields the HALT
    // branch alone.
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
    // The second argument is the table index plus one: 32 stands for keybd[31], the same numbering
    // tt_special_get returns further down.
    EXPECT_EQ(special_key_int(511, 32), 1);
    EXPECT_EQ(run_eol(3), (std::vector<int>{INTR_KEYBD + 31, 0}));
    EXPECT_EQ(intr.curkey, 1);
    EXPECT_EQ(intr.lastkey, 511);
}

TEST_F(Eol, PortSlots)
{
    // Softkeys #1 to #24 occupy slots 0 to 23, so port 11 gets the first slot after them.
    EXPECT_EQ(port_slot(11), 24);
    EXPECT_EQ(port_slot(20), 51);
}

// ---- the arming statements, compiled and run ----------------------------------

class Arming : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        init_engine();
    }
    // Tests also call this between two programs, because lines of the first would otherwise stay
    // stored and run with the second.
    void SetUp() override
    {
        clear_program();
        line_no = 0;
        err_no = err_line = 0;
        err_pending = 0;
        intr_reset();
    }
    void TearDown() override { intr_reset(); }
    // Runs the lines as a program; the error it stopped with (5: it ran
    // past its last line).
    int run(std::initializer_list<const char*> lines)
    {
        for (const char* l : lines) {
            int r = -1;
            // Entering a line can raise an error as well as return a failure code, so both are
            // checked before the program is run.
            int e = catch_error([&] { r = enter_line(l, (int)strlen(l), 0); });
            EXPECT_EQ(e, 0) << l;
            EXPECT_EQ(r, 1) << l << ": " << cg_errmsg;
        }
        return run_main();
    }
    static std::string label(int key)
    {
        // Keys count from 1 and labels from 0. The text is cut by its stored length, not by a
        // terminator.
        const SFK_LABEL& l = intr.labels[key - 1];
        return std::string(l.text, (size_t)l.len);
    }
};

TEST_F(Arming, OnKeyArmsSlotsAndLabels)
{
    EXPECT_EQ(run({"10 ON KEY #1,#2,#24,7:\"A LABEL LONGER THAN EIGHTEEN\" GOSUB 100",
                   "20 ON KEY #3:\"OLD\" GOTO 100", "30 ON KEY #3 GOTO 100", "100 REM"}),
              5);
    for (int k : {1, 2, 24}) {
        EXPECT_EQ(intr.slots[k - 1].token, KW_HND_GOSUB) << k;
        EXPECT_EQ(intr.slots[k - 1].priority, 7) << k;
        // The label keeps its first 18 characters; "N EIGHTEEN" is dropped.
        EXPECT_EQ(label(k), "A LABEL LONGER THA") << k;
    }
    // ON KEY without a label empties the key's label.
    EXPECT_EQ(intr.slots[2].token, KW_HND_GOTO);
    // Priority is 1 when the statement gives none.
    EXPECT_EQ(intr.slots[2].priority, 1);
    EXPECT_EQ(label(3), "");
    EXPECT_EQ(intr.slots[3].token, 0);
}

TEST_F(Arming, OffKeyDisarmsAndEmptiesLabels)
{
    // Key 5 was not armed, yet naming it in OFF KEY raises no error.
    EXPECT_EQ(run({"10 ON KEY #1,#2,#3:\"L\" GOSUB 100", "20 OFF KEY #2,5", "100 REM"}), 5);
    EXPECT_EQ(intr.slots[1].token, 0);
    EXPECT_EQ(label(2), "");
    EXPECT_EQ(label(1), "L");
    SetUp();
    // OFF KEY # without a number disarms the softkeys armed before it.
    EXPECT_EQ(run({"10 ON KEY #1,#2,#3:\"L\" GOSUB 100", "20 OFF KEY #", "100 REM"}), 5);
    for (int k = 1; k <= 3; k++) {
        EXPECT_EQ(intr.slots[k - 1].token, 0);
        EXPECT_EQ(label(k), "");
    }
}

TEST_F(Arming, BadNumbersAreError19)
{
    // Key numbers 0 and 25, priorities 0 and 17 and key codes 0 and 512 lie just outside the
    // accepted ranges. Entering these lines succeeds, so error 19 comes from running them.
    const char* bad[] = {
        "10 ON KEY #0 GOSUB 100", "10 ON KEY #25 GOSUB 100", "10 ON KEY #1,17 GOSUB 100",
        "10 ON KEY #1,0 GOSUB 100", "10 OFF KEY #25", "10 ON KEYBD #512 GOTO 100",
        "10 OFF KEYBD #0",
        // Operands the statements do not take.
        "10 ON KEY #1,2,3 GOSUB 100", "10 ON KEY #1:\"A\",2 GOSUB 100",
        "10 ON KEYBD #65:\"X\" GOSUB 100", "10 ON DELAY 1000,2,3 GOSUB 100",
    };
    for (const char* l : bad) {
        SetUp();
        EXPECT_EQ(run({l, "100 REM"}), 19) << l;
    }
}

TEST_F(Arming, KeybdSlotsAndSpecialKeyTable)
{
    EXPECT_EQ(run({"10 ON KEYBD #300 GOSUB 100", "20 ON KEYBD #65,4 GOTO 100",
                   "30 ON KEYBD #300,2 GOSUB 100", "40 OFF KEYBD #65", "100 REM"}),
              5);
    // The code already held keeps its slot.
    EXPECT_EQ(intr.keybd[0], 300);
    EXPECT_EQ(intr.slots[INTR_KEYBD].priority, 2);
    // The lookup gives the table index plus one, hence 1 for keybd[0], and 0 for a code that is
    // not armed.
    EXPECT_EQ(tt_special_get(300), 1);
    EXPECT_EQ(tt_special_get(65), 0);
    EXPECT_EQ(intr.slots[INTR_KEYBD + 1].token, 0);
    SetUp();
    EXPECT_EQ(run({"10 ON KEYBD #300 GOSUB 100", "20 OFF KEYBD #", "100 REM"}), 5);
    EXPECT_EQ(tt_special_get(300), 0);
    EXPECT_EQ(intr.slots[INTR_KEYBD].token, 0);
}

TEST_F(Arming, DelayArmsSlotAndTimer)
{
    EXPECT_EQ(run({"10 ON DELAY 1000,3 GOSUB 100", "100 REM"}), 5);
    EXPECT_EQ(intr.slots[INTR_DELAY].token, KW_HND_GOSUB);
    EXPECT_EQ(intr.slots[INTR_DELAY].priority, 3);
    EXPECT_NE(delay_timer, 0);
    SetUp();
    EXPECT_EQ(delay_timer, 0);   // a run reset stops the delay timer
    EXPECT_EQ(run({"10 ON DELAY 1000 GOSUB 100", "20 OFF DELAY", "100 REM"}), 5);
    EXPECT_EQ(intr.slots[INTR_DELAY].token, 0);
    EXPECT_EQ(delay_timer, 0);
    SetUp();
    // An interval of 99 is refused with its own error, 303, and the timer is not started.
    EXPECT_EQ(run({"10 ON DELAY 99 GOSUB 100", "100 REM"}), 303);
    EXPECT_EQ(delay_timer, 0);
}

}  // namespace
