// The volume and search-path statements and functions in programs:
// MSI, MASS STORAGE IS, READ LABEL, PATH, CLSPATH, MAPFNAME$, MAPVOL$,
// MMSPEC$, LDSPEC$, PATH$ and CLSPATH$.
#include "codegen.h"
#include "kwcodes.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "path.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "segment.h"
#include "skeywd.h"
#include "uconfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void load_config(const char* text)
{
    char t[] = "/tmp/voltest.XXXXXX";
    int fd = mkstemp(t);
    FILE* fp = fdopen(fd, "w");
    fputs(text, fp);
    fclose(fp);
    cfg_reset();
    ASSERT_EQ(cfg_read_file(t, 0), 1);
    remove(t);
    msi_reset();
    path_set(0, "", 0);
    path_set(1, "", 0);
}

struct Volumes : ::testing::Test {
    static void SetUpTestSuite()
    {
        heap_init(0);
        skeywd_init();
        pkeywd_init();
        init_msg_defaults();
    }
    void SetUp() override
    {
        clear();
        load_config("VOLUME WORK /w\nVOLUME VOL1 /v1/\nVOLUME APPS /apps\nMSI WORK\n");
    }
    void TearDown() override { clear(); }
    static void clear()
    {
        seg_make_current(nullptr);
        while (root_segment && root_segment->link)
            kv__del_segment(root_segment->link);
        if (root_segment)
            kv__del_segment(root_segment);
        reset_heap(4);
        err_no = err_line = err_pending = 0;
        err_text[0] = 0;
    }
    // Enters the lines and runs them; the error number that ended the run,
    // 0 when it ran past its last line.
    int run(std::vector<const char*> lines)
    {
        for (const char* l : lines)
            EXPECT_EQ(enter_line(l, (int)strlen(l), 0), 1) << l << ": " << cg_errmsg;
        jmp_frame f("test");
        jmp_save keep(cur_jmp, &f);
        int e = frame_run(f, [&] { enter_segment(root_segment, nullptr, 0); });
        if (e)
            return e;
        jmp_frame idle("idle");
        jmp_save keep_idle(idle_jmp, &idle);
        nextline = cur_code;
        frame_run(idle, [] { run_loop(); });
        int last = err_no;
        return last == 5 ? 0 : last;  // 5: ran past the last line
    }
};

}  // namespace

TEST_F(Volumes, MassStorageIs)
{
    EXPECT_EQ(run({"10 MSI \",VOL1\""}), 0);
    EXPECT_STREQ(get_msi_dir(), "/v1/");
    clear();
    EXPECT_EQ(run({"10 A$=\" AP PS \"", "20 MASS STORAGE IS A$"}), 0);
    EXPECT_STREQ(get_msi_dir(), "/apps/");
    clear();
    EXPECT_EQ(run({"10 MSI \"\""}), 0);  // the configuration's volume
    EXPECT_STREQ(get_msi_dir(), "/w/");
    clear();
    EXPECT_EQ(run({"10 MSI \"NOPE\""}), 77);
    EXPECT_EQ(err_line, 10);
    clear();
    EXPECT_EQ(run({"10 MSI \",\""}), 52);
}

TEST_F(Volumes, PathStatementsAndFunctions)
{
    EXPECT_EQ(run({"10 PATH \"/a;b\"", "20 CLSPATH PATH$"}), 0);
    EXPECT_STREQ(path_text(0), "/a;b");
    EXPECT_STREQ(path_text(1), "/a;b");
    ASSERT_NE(path_list(1), nullptr);
    EXPECT_EQ(path_list(1)->kind, PATH_ABS);
    clear();
    EXPECT_EQ(run({"10 CLSPATH \"/c\"", "20 PATH CLSPATH$"}), 0);
    EXPECT_STREQ(path_text(0), "/c");
    clear();
    EXPECT_EQ(run({"10 PATH \"  \""}), 0);  // blanks remove the path
    EXPECT_STREQ(path_text(0), "");
    EXPECT_EQ(path_list(0), nullptr);
}

TEST_F(Volumes, MappingFunctions)
{
    EXPECT_EQ(run({"10 PATH MAPFNAME$(\" data , VOL 1\")", "20 CLSPATH MAPFNAME$(\",APPS\")"}), 0);
    EXPECT_STREQ(path_text(0), "/v1/data");
    EXPECT_STREQ(path_text(1), "/apps");
    clear();
    EXPECT_EQ(run({"10 PATH MAPVOL$(\"VOL1\")", "20 CLSPATH MAPVOL$(\"\")"}), 0);
    EXPECT_STREQ(path_text(0), "/v1");
    EXPECT_STREQ(path_text(1), "/w");
    clear();
    EXPECT_EQ(run({"10 PATH MAPVOL$(\"X\")"}), 77);
    clear();
    EXPECT_EQ(run({"10 PATH MAPFNAME$(\"a,\")"}), 52);
}

TEST_F(Volumes, SpecFunctions)
{
    EXPECT_EQ(run({"10 MSI \"VOL1\"", "20 PATH MMSPEC$", "30 CLSPATH LDSPEC$"}), 0);
    EXPECT_STREQ(path_text(0), ",VOL1");
    EXPECT_STREQ(path_text(1), ",WORK");  // the load volume stays
}

namespace {

// READ LABEL has the operand layout of READ with one string target, and
// with ON in place of the comma before a second operand: the lines are
// entered as READ and turned into READ LABEL.
void as_read_label(int ln)
{
    uint16_t* l = nullptr;
    ASSERT_EQ(seg_find_line(root_segment, ln, &l), 1);
    ASSERT_EQ(l[2], KW_READ);
    l[2] = KW_READ_LABEL;
    for (int i = 3; i < ln_length(l); i++)
        if (l[i] == KW_COMMA)
            l[i] = KW_ON_WORD;
}

}  // namespace

TEST_F(Volumes, ReadLabel)
{
    auto go = [&](std::vector<const char*> lines, std::vector<int> patch) {
        for (const char* l : lines)
            EXPECT_EQ(enter_line(l, (int)strlen(l), 0), 1) << l << ": " << cg_errmsg;
        for (int ln : patch)
            as_read_label(ln);
        return run({});
    };
    EXPECT_EQ(go({"10 V$=\",APPS\"", "20 READ A$", "30 READ B$,V$", "40 PATH A$", "50 CLSPATH B$"},
                 {20, 30}),
              0);
    EXPECT_STREQ(path_text(0), "WORK");
    EXPECT_STREQ(path_text(1), "APPS");
    clear();
    EXPECT_EQ(go({"10 V$=\"NOPE\"", "20 READ B$,V$"}, {20}), 77);
    clear();
    EXPECT_EQ(go({"10 V$=\"\"", "20 READ B$,V$"}, {20}), 52);
    clear();
    EXPECT_EQ(go({"10 DIM A$[3]", "20 READ A$"}, {20}), 18);
}

TEST_F(Volumes, ReadLabelIntoAnArray)
{
    // Three volumes, five elements: two elements are emptied.
    const char* lines[] = {"10 DIM L$(4)[10]", "20 L$(4)=\"old\"", "30 READ L$(*)"};
    const char* checks[][2] = {{"L$(0)", "WORK*"}, {"L$(1)", "VOL1"}, {"L$(2)", "APPS"},
                               {"L$(3)", ""}, {"L$(4)", ""}};
    for (auto& c : checks) {
        clear();
        for (const char* l : lines)
            ASSERT_EQ(enter_line(l, (int)strlen(l), 0), 1) << l;
        as_read_label(30);
        std::string p = std::string("40 PATH ") + c[0];
        EXPECT_EQ(run({p.c_str()}), 0) << c[0];
        EXPECT_STREQ(path_text(0), c[1]) << c[0];
        path_set(0, "", 0);
    }
    // Elements too short for a label: 18.
    clear();
    ASSERT_EQ(enter_line("10 DIM S$(4)[4]", 15, 0), 1);
    ASSERT_EQ(enter_line("20 READ S$(*)", 13, 0), 1);
    as_read_label(20);
    EXPECT_EQ(run({}), 18);
}
