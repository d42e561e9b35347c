// Class records: the member-name hash, member definitions along a base
// chain, the member table and offsets, and the lifetime of records that a
// derived class still references.
#include "class.h"
#include "heap.h"
#include "jmpframe.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

template <class F>
int catch_error(F&& f)
{
    jmp_frame fr("test");
    jmp_save keep(cur_jmp, &fr);
    return frame_run(fr, f);
}

class Classes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { heap_init(); }
    void SetUp() override { reset_heap(4); }
    void TearDown() override { cls_free_list(&l_class_def); }

    CLS* define(const char* name, CLS* base, std::initializer_list<std::pair<const char*, int>> members)
    {
        CLS* c = cls_new(name, nullptr, 0, 0);
        c->base = base;
        for (auto& m : members) {
            int err = 0;
            CLS_MEMBER* d = cls_add_member(c, m.first, &err);
            EXPECT_NE(d, nullptr) << m.first << " " << err;
            d->type = m.second;
            d->maxlen = m.second == VT_STRING ? 10 : 0;
        }
        cls_referenced(c);
        c->next = l_class_def;
        l_class_def = c;
        return c;
    }
};

TEST_F(Classes, NameHash)
{
    struct {
        const char* name;
        int bucket;
    } cases[] = {
        {"", 0},
        {"A", 1},             // 'A' = 0x41
        {"AB", (1 * 2) ^ 2},  // then 'B' = 0x42
        {"ABC", ((1 * 2 ^ 2) * 2 ^ 3) & 15},
    };
    for (auto& c : cases)
        EXPECT_EQ(cls_name_hash(c.name), c.bucket) << c.name;
}

TEST_F(Classes, DuplicateMemberAlongTheBaseChain)
{
    CLS* b = define("B", nullptr, {{"X", VT_INTEGER}});
    CLS* d = define("D", b, {{"Y", VT_REAL}});
    int err = 0;
    EXPECT_EQ(cls_add_member(d, "X", &err), nullptr);
    EXPECT_EQ(err, 904);
    EXPECT_EQ(cls_add_member(d, "Y", &err), nullptr);
    EXPECT_EQ(err, 904);
    EXPECT_NE(cls_add_member(d, "Z", &err), nullptr);
    EXPECT_EQ(cls_find_member_def(d, "X"), &b->d_member[0]);
}

TEST_F(Classes, MemberTableBaseFirstWithOffsets)
{
    CLS* b = define("B", nullptr, {{"X", VT_INTEGER}, {"S$", VT_STRING}});
    CLS* d = define("D", b, {{"R", VT_REAL}});
    int32_t hdr = allocate_class(d, 0, nullptr);
    ASSERT_EQ(d->i_member_cnt, 3);
    EXPECT_STREQ(d->i_member[0].def.name, "X");
    EXPECT_STREQ(d->i_member[2].def.name, "R");
    // INTEGER: header and a cell; STRING of 10: header, length, count, 3 cells.
    EXPECT_EQ(d->i_member[0].ofs, 0);
    EXPECT_EQ(d->i_member[1].ofs, 2);
    EXPECT_EQ(d->i_member[2].ofs, 2 + 6);
    EXPECT_EQ(d->value_sz, 2 + 6 + 4);
    EXPECT_EQ((int)memory[hdr + 1], 3 + 12);
    EXPECT_EQ(instance_class(hdr), d);
    EXPECT_EQ(cls_find_member(d, "S$")->ofs, 2);
    EXPECT_EQ(cls_find_member(d, "Q"), nullptr);
    EXPECT_EQ(cls_obj_bytes(d), 2 + 10 + 8);
    // The base learns the offsets of its own members from the derived layout.
    EXPECT_EQ(b->i_member[1].ofs, 2);
    EXPECT_EQ(b->value_sz, 8);
    // A second instance must agree.
    allocate_class(d, 0, nullptr);
    EXPECT_EQ(d->value_sz, 12);
}

TEST_F(Classes, ObjectArrayAndEmptyClass)
{
    CLS* e = define("E", nullptr, {});
    int32_t hdr = allocate_class(e, 0, nullptr);
    EXPECT_EQ(memory[hdr] & 1u, 1u);
    EXPECT_EQ((int)memory[hdr + 1], 3);
    CLS* p = define("P", nullptr, {{"X", VT_INTEGER}});
    int32_t pairs[2] = {1, 4};
    hdr = allocate_class(p, 1, pairs);
    EXPECT_EQ((int)memory[hdr + 1], 5 + 4 * 2);
    int32_t none[2] = {0, 0};
    // An element count of 0 gets only the header.
    hdr = allocate_class(p, 1, none);
    EXPECT_EQ((int)memory[hdr + 1], 5);
}

TEST_F(Classes, BaseOutlivesItsListWhileReferenced)
{
    CLS* b = define("B", nullptr, {{"X", VT_INTEGER}});
    CLS* d = cls_new("D", nullptr, 0, 0);
    d->base = b;
    cls_referenced(d);  // the derived class holds its base
    EXPECT_EQ(b->ref_cnt, 2);
    uint32_t bh = b->handle;
    cls_free_list(&l_class_def);  // only B was on it
    EXPECT_EQ(hnd_get(bh, HND_CLASS), b);
    EXPECT_EQ(l_class_pending, b);
    cls_unreferenced(d);
    cls_delete(d);
    cls_purge();
    EXPECT_EQ(l_class_pending, nullptr);
    EXPECT_EQ(hnd_get(bh, HND_CLASS), nullptr);
}

TEST_F(Classes, AllocationWithoutRoomRaises2)
{
    CLS* p = define("P", nullptr, {{"X", VT_REAL}});
    int32_t pairs[2] = {0, heap.avail};
    int32_t used = heap.used;
    EXPECT_EQ(catch_error([&] { allocate_class(p, 1, pairs); }), 2);
    EXPECT_EQ(heap.used, used);
}

}  // namespace
