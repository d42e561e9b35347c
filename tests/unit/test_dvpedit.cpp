// The editing, listing and storing commands and the loaders, run as
// statements typed at the keyboard against a program stored line by line.
#include "basic.h"
#include "block.h"
#include "codegen.h"
#include "device.h"
#include "dvpedit.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "list.h"
#include "load.h"
#include "path.h"
#include "pkeywd.h"
#include "progread.h"
#include "progseg.h"
#include "screen.h"
#include "segment.h"
#include "skeywd.h"
#include "uconfig.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs f under a frame of its own and gives 0, or the number of the error f raised. The frame is
// declared before the two jmp_save objects, so it outlives them and is still there when they are
// destroyed.
template <class F>
int trap(F&& f)
{
    // Run control makes the top frame current again after a reset.
    jmp_frame fr("test");
    jmp_save keep(cur_jmp, &fr);
    jmp_save keep_top(top_jmp, &fr);
    return frame_run(fr, f);
}

std::string dir;
scratch_dir* scratch;  // the suite's directory, dir

// Binary mode keeps zero bytes and line ends as they are, which the byte comparisons of stored
// programs need. A file that cannot be opened gives an empty string, so a test that must tell the
// two apart uses exists().
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Shares one interpreter and one scratch directory among the tests of the suite. The program in
// memory is wiped before and after each test, but files stay until the suite ends, so tests use
// file names of their own.
class Dvp : public ::testing::Test {
protected:
    // Sets up the interpreter once, then writes a configuration that names the scratch directory
    // as volume HERE and makes it the default. That is why a plain name such as "T" in a command
    // ends up below dir. Listings go to the capture sink, where list() reads them.
    static void SetUpTestSuite()
    {
        heap_init();
        skeywd_init();
        pkeywd_init();
        init_msg_defaults();
        curbp = buf_create();
        curbp->w_nrows = 24;
        reset_printers();
        scratch = new scratch_dir("dvptest");
        dir = scratch->path();
        std::string cfg = dir + "/corv.rc";
        FILE* fp = fopen(cfg.c_str(), "w");
        fprintf(fp, "VOLUME HERE %s\nMSI HERE\n", dir.c_str());
        fclose(fp);
        cfg_reset();
        ASSERT_EQ(cfg_read_file(cfg.c_str(), 0), 1);
        msi_reset();
        list_set_sink(list_capture_sink);
    }
    // The sink is taken away first, then deleting scratch ends the use of the directory.
    static void TearDownTestSuite()
    {
        list_set_sink(nullptr);
        delete scratch;
        scratch = nullptr;
    }
    void SetUp() override
    {
        clear();
        line_no = 0;
        nextline = nullptr;
        opt_progfmtrev = 2;
    }
    void TearDown() override { clear(); }
    // Leaves no current segment before the segments are deleted, so nothing current points at
    // freed code. The loop relies on the delete call moving root_segment on. Tests also call this
    // between STORE and LOAD, to be sure that the lines they see come from the file.
    static void clear()
    {
        seg_make_current(nullptr);
        while (root_segment)
            kv__del_segment(root_segment);
        list_capture_clear();
    }
    // Stores numbered lines; the result 1 is required for each one. A failed ASSERT here leaves
    // this helper, not the test that called it, so the test goes on with a shorter program.
    void program(std::initializer_list<const char*> lines)
    {
        for (const char* l : lines) {
            int r = -1;
            ASSERT_EQ(trap([&] { r = enter_line(l, (int)strlen(l), 0); }), 0) << l;
            ASSERT_EQ(r, 1) << l << ": " << cg_errmsg;
        }
    }
    // A command typed at the keyboard: 0 or its error number.
    int cmd(const std::string& text)
    {
        // Starts at 0 so that a raised error, which leaves r unset, does not count as a failed
        // compile. A negative result is a statement that did not compile and fails the test,
        // whatever error number was expected.
        int r = 0;
        int e = trap([&] { r = enter_line(text.c_str(), (int)text.size(), 0); });
        // Many tests provoke errors on purpose; the pending mark must not reach the next command.
        err_pending = 0;
        EXPECT_GE(r, 0) << text << ": " << cg_errmsg;
        return e;
    }
    // ld_prog under a frame: its result or the error it raised.
    static int load(const char* name, const char* key)
    {
        int r = -1;
        int e = trap([&] { r = ld_prog(name, strlen(name), key); });
        // A raised error wins over r, which is still -1 when ld_prog did not return.
        return e ? e : r;
    }
    // The output of LIST.
    std::string list(const std::string& args = "")
    {
        // Cleared before and after, so output of earlier commands does not mix in and a test can
        // read the capture itself later.
        list_capture_clear();
        EXPECT_EQ(cmd("LIST" + args), 0);
        std::string s = list_captured();
        list_capture_clear();
        return s;
    }
    static std::string path(const char* name) { return dir + "/" + name; }
};

TEST_F(Dvp, ListRangesCountsAndLiterals)
{
    program({"10 A=1", "20 PRINT A", "30 B=2", "40 PRINT B", "50 END"});
    EXPECT_EQ(list(), "10 A=1\n20 PRINT A\n30 B=2\n40 PRINT B\n50 END\n");
    // A start line that does not exist means the next one that does: 25 begins at 30.
    EXPECT_EQ(list(" 25"), "30 B=2\n40 PRINT B\n50 END\n");
    // After a comma comes the last line, after a semicolon the number of lines: 20,40 gives three
    // lines and 20;2 gives two.
    EXPECT_EQ(list(" 20,40"), "20 PRINT A\n30 B=2\n40 PRINT B\n");
    EXPECT_EQ(list(" 20;2"), "20 PRINT A\n30 B=2\n");
    EXPECT_EQ(list(" \"PRINT\""), "20 PRINT A\n40 PRINT B\n");
    // the count still counts the lines that do not match
    EXPECT_EQ(list(" \"PRINT\";10;2"), "20 PRINT A\n");
    EXPECT_EQ(list(" 60"), "");
}

TEST_F(Dvp, ListGoesIntoSubprograms)
{
    program({"10 CALL X", "20 END", "100 SUB X", "110 PRINT 1", "120 SUBEND"});
    // The range starts in the main program and ends inside X, so the listing has to cross from one
    // segment into the next.
    EXPECT_EQ(list(" 20,110"), "20 END\n100 SUB X\n110 PRINT 1\n");
    list_capture_clear();
    EXPECT_EQ(cmd("LIST SUB X"), 0);
    EXPECT_EQ(list_captured(), "100 SUB X\n110 PRINT 1\n120 SUBEND\n");
    list_capture_clear();
    // An unknown name lists nothing and is no error, unlike DEL SUB, which gives 7.
    EXPECT_EQ(cmd("LIST SUB Y"), 0);
    EXPECT_EQ(list_captured(), "");
}

TEST_F(Dvp, FetchAndLastline)
{
    // With no program there is nothing to fetch, and that is no error.
    EXPECT_EQ(cmd("FETCH"), 0);
    program({"10 A=1", "20 B=2", "30 C=3"});
    list_capture_clear();
    EXPECT_EQ(cmd("FETCH 25"), 0);
    EXPECT_EQ(cmd("FETCH 99"), 0);
    EXPECT_EQ(cmd("FETCH"), 0);
    EXPECT_EQ(list_captured(), "30 C=3\n30 C=3\n10 A=1\n");
    EXPECT_EQ(last_line_no(), 30);
    EXPECT_EQ(cmd("X=LASTLINE"), 0);
}

TEST_F(Dvp, IndentPlacesBlocks)
{
    program({"10 FOR I=1 TO 2", "20 PRINT I", "30 ! note", "40 NEXT I", "50 END"});
    ASSERT_EQ(cmd("INDENT 0,2"), 0);
    // Column of a line, given by its index from 0 and not its number. It steps over the earlier
    // lines by their lengths and checks no end, so the index must be below the line count.
    auto col = [](int ofs_line) {
        const uint16_t* p = root_segment->code;
        for (int i = 0; i < ofs_line; i++)
            p += ln_length(p);
        return ln_column(p);
    };
    // Taken after the first INDENT as the value that the second one must leave alone.
    int bang = col(2);
    EXPECT_EQ(col(0), 0);
    EXPECT_EQ(col(1), 2);
    EXPECT_EQ(col(3), 0);
    EXPECT_EQ(col(4), 0);
    ASSERT_EQ(cmd("INDENT 6,5"), 0);
    // Start column 6 and step 5: FOR, NEXT and END stand at 6, the line inside the loop at 6 + 5 =
    // 11.
    EXPECT_EQ(col(0), 6);
    EXPECT_EQ(col(1), 11);
    EXPECT_EQ(col(2), bang);  // "! " lines keep their column
    // Start 21 and step 6 are out of range; step 5 was accepted above.
    EXPECT_EQ(cmd("INDENT 21,1"), 19);
    EXPECT_EQ(cmd("INDENT 0,6"), 19);
}

TEST_F(Dvp, DeleteLines)
{
    program({"10 A=1", "20 B=2", "30 C=3", "40 CALL X", "100 SUB X", "110 PRINT 1", "120 SUBEND"});
    // The first line of the range is behind the last.
    EXPECT_EQ(cmd("DEL 100,50"), 41);
    // a range with the SUB line but not the whole subprogram
    EXPECT_EQ(cmd("DEL 30,110"), 40);
    EXPECT_EQ(list(), "10 A=1\n20 B=2\n30 C=3\n40 CALL X\n100 SUB X\n110 PRINT 1\n120 SUBEND\n");
    EXPECT_EQ(cmd("DEL 20"), 0);
    EXPECT_EQ(cmd("DEL 15,35"), 0);
    EXPECT_EQ(list(), "10 A=1\n40 CALL X\n100 SUB X\n110 PRINT 1\n120 SUBEND\n");
    // the whole subprogram goes with its SUB line
    EXPECT_EQ(cmd("DEL 40,120"), 0);
    EXPECT_EQ(list(), "10 A=1\n");
    // The segment of X is unlinked as well, not just emptied.
    EXPECT_EQ(root_segment->link, nullptr);
}

TEST_F(Dvp, DeleteBusyLinesAndSubprograms)
{
    program({"10 CALL X", "100 SUB X", "110 PRINT 1", "120 SUBEND", "200 SUB Y", "210 SUBEND"});
    SEGMENT* x = root_segment->link;
    // Set by hand to look like a running subprogram. By name, by line range or with TO END,
    // deleting it must give 42.
    x->active = 1;
    EXPECT_EQ(cmd("DEL SUB X"), 42);
    EXPECT_EQ(cmd("DEL 100,120"), 42);
    EXPECT_EQ(cmd("DEL SUB X TO END"), 42);
    // From here x may be deleted; the pointer is not used again after DEL SUB X TO END.
    x->active = 0;
    EXPECT_EQ(cmd("DEL SUB Z"), 7);
    EXPECT_EQ(cmd("DEL SUB Y"), 0);
    EXPECT_EQ(list(), "10 CALL X\n100 SUB X\n110 PRINT 1\n120 SUBEND\n");
    // Y is typed again so that TO END has a second subprogram to take along.
    program({"200 SUB Y", "210 SUBEND"});
    EXPECT_EQ(cmd("DEL SUB X TO END"), 0);
    EXPECT_EQ(list(), "10 CALL X\n");
}

TEST_F(Dvp, RenumberLinesAndReferences)
{
    program({"5 GOTO 30", "7 GOSUB 100", "30 END", "100 SUB X", "110 GOTO 100", "120 SUBEND"});
    EXPECT_EQ(cmd("REN"), 0);
    // the listing columns stay as they were typed
    EXPECT_EQ(list(), "10 GOTO 30\n20 GOSUB 40\n30 END\n40  SUB X\n50  GOTO 40\n60  SUBEND\n");
    EXPECT_EQ(cmd("REN 1000,5"), 0);
    // From 1000 in steps of 5 the third line is 1010 and the fourth 1015.
    EXPECT_EQ(list(" 1000;2"), "1000 GOTO 1010\n1005 GOSUB 1015\n");
    EXPECT_EQ(cmd("REN 0"), 40);
    EXPECT_EQ(cmd("REN 10,0"), 40);
    // Six lines from 32760 in steps of 10 would end at 32810, above 32767.
    EXPECT_EQ(cmd("REN 32760,10"), 40);
    // The refused commands changed neither numbers nor references.
    EXPECT_EQ(list(" 1000;1"), "1000 GOTO 1010\n");
}

TEST_F(Dvp, RenumberLimit)
{
    // 3275 lines end at 32750; one more line would pass 32767 on the way.
    for (int i = 1; i <= 3276; i++) {
        std::string l = std::to_string(i) + " A=1";
        int r = 0;
        ASSERT_EQ(trap([&] { r = enter_line(l.c_str(), (int)l.size(), 0); }), 0);
        if (i == 3275) {
            EXPECT_EQ(cmd("REN 10,10"), 0);
            EXPECT_EQ(last_line_no(), 32750);
            // Back to 1, 2, 3 and so on, so that the line typed next, 3276, goes behind the others
            // and not between 3270 and 3280.
            ASSERT_EQ(cmd("REN 1,1"), 0);
        }
    }
    // The last line would get 32760, which still fits, but the number after it, 10 + 3276 * 10 =
    // 32770, does not. With 3275 lines that number was 32760.
    EXPECT_EQ(cmd("REN 10,10"), 40);
    EXPECT_EQ(last_line_no(), 3276);
}

TEST_F(Dvp, SaveWritesTextOnce)
{
    program({"10 A=1", "20 PRINT A", "30 END"});
    ASSERT_EQ(cmd("SAVE \"T\""), 0);
    std::string t = path("T.DATA");
    EXPECT_EQ(slurp(t), "10 A=1\n20 PRINT A\n30 END\n");
    ASSERT_EQ(cmd("DEL 30"), 0);
    // SAVE does not replace a file: the changed program gives 54 and the old text stays. RE-SAVE
    // does replace it.
    EXPECT_EQ(cmd("SAVE \"T\""), 54);
    EXPECT_EQ(slurp(t), "10 A=1\n20 PRINT A\n30 END\n");
    EXPECT_EQ(cmd("RE-SAVE \"T\",20"), 0);
    EXPECT_EQ(slurp(t), "20 PRINT A\n");
    EXPECT_EQ(cmd("RE-SAVE \"T\",\"x\",10,10"), 0);
    EXPECT_EQ(slurp(t), "10 A=1\n");
    // No line lies in the range, so the command fails and leaves no empty file behind.
    EXPECT_EQ(cmd("SAVE \"U\",50"), 46);
    EXPECT_FALSE(exists(path("U.DATA")));
}

TEST_F(Dvp, StoreFormatsAndLoadBack)
{
    program({"10 PRINT 1"});
    ASSERT_EQ(cmd("STORE \"K\";\"fmt=0\""), 0);
    std::string k = slurp(path("K.PROG"));
    const unsigned char want[] = {0x00, 0x0F, 0x00, 0x0F, 0x00, 0x06, 0x00, 0x06, 0x00, 0x0A, 0x04, 0x06, 0x05, 0x1D, 0x08, 0xE9,
                                  0x80, 0x00, 0x08, 0xC0, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The whole file must match byte for byte. The size is passed because the image contains zero
    // bytes.
    EXPECT_EQ(k, std::string((const char*)want, sizeof want));
    ASSERT_EQ(cmd("STORE \"D\""), 0);
    // Without options the file starts with this 10-byte mark. The length is passed because a zero
    // byte is part of it.
    EXPECT_EQ(slurp(path("D.PROG")).substr(0, 10), std::string("KV.PROG\0\r\n", 10));
    EXPECT_EQ(cmd("STORE \"D\""), 54);
    // A real constant and a subprogram are added, so the round trips below cover more than one
    // plain line.
    program({"20 A=2.5", "100 SUB X", "110 SUBEND"});
    std::string want_list = list();
    // Each option must load back to the same listing. The load replaces the program in memory, so
    // the next round stores what the last one loaded and a loss would carry on.
    for (const char* o : {"fmt=hp260", "fmt=ext", "fmt=tag", "border=le", "cs=1", " FMT = 1 , border=hl", "B.01.00", "rev=C.01.00"}) {
        ASSERT_EQ(cmd(std::string("RE-STORE \"R\";\"") + o + "\""), 0) << o;
        ASSERT_EQ(load("R", nullptr), 0) << o;
        EXPECT_EQ(list(), want_list) << o;
    }
    ASSERT_EQ(cmd("RE-STORE \"R\";\"fmt=ext\""), 0);
    EXPECT_EQ(slurp(path("R.PROG")).substr(0, 2), std::string("\0\0", 2));
    ASSERT_EQ(cmd("RE-STORE \"R\";\"rev=A.01.00\""), 0);
    EXPECT_NE(slurp(path("R.PROG")).substr(0, 2), std::string("\0\0", 2));
    // no temporary files are left behind
    int n = 0;
    for (const char* f : {"K.PROG", "D.PROG", "R.PROG"})
        n += exists(path(f));
    EXPECT_EQ(n, 3);
    std::string ls = "ls " + dir + " | grep -c XXXX\\|PROG\\.  > /dev/null";
    // grep ends with a nonzero status when it finds no match, so this passes if no name in the
    // directory goes on after "PROG.".
    EXPECT_NE(system(("ls " + dir + " | grep -q 'PROG\\.'").c_str()), 0);
}

TEST_F(Dvp, StoreNewerFeatures)
{
    program({"10 PATH \"x\"", "20 END"});
    // Without the flag the program has nothing the older format would refuse, and the test has no
    // subject.
    if (!(root_segment->flags & SEG_NEWER))
        GTEST_SKIP() << "no newer features";
    // The ext format cannot hold such a program: the command gives 999 and creates no file. The
    // default format takes it.
    EXPECT_EQ(cmd("STORE \"W\";\"fmt=ext\""), 999);
    EXPECT_FALSE(exists(path("W.PROG")));
    EXPECT_EQ(cmd("STORE \"W\""), 0);
}

TEST_F(Dvp, SecuredPrograms)
{
    program({"10 PRINT 1", "20 END"});
    ASSERT_EQ(cmd("STORE \"S\",\"abc\""), 0);
    std::string s = slurp(path("S.PROG"));
    const unsigned char digest[] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    // Looks for the 16 bytes anywhere in the file, so the test does not depend on their position.
    EXPECT_NE(s.find(std::string((const char*)digest, 16)), std::string::npos);
    // without the key: protected, cannot be stored again
    ASSERT_EQ(load("S", nullptr), 0);
    EXPECT_EQ(list(), "10* PROTECTED\n20* PROTECTED\n");
    EXPECT_EQ(cmd("STORE \"S2\""), 66);
    EXPECT_EQ(cmd("STORE \"S2\";\"fmt=0\""), 66);
    EXPECT_FALSE(exists(path("S2.PROG")));
    // with the key
    ASSERT_EQ(load("S", "abc"), 0);
    EXPECT_EQ(list(), "10 PRINT 1\n20 END\n");
    EXPECT_EQ(cmd("STORE \"S2\""), 0);
    // wrong key: the program in memory stays
    EXPECT_EQ(cmd("LOAD \"S\",\"bad\""), 62);
    EXPECT_EQ(list(), "10 PRINT 1\n20 END\n");
}

TEST_F(Dvp, LoadSubSegments)
{
    program({"10 CALL A", "20 CALL B", "30 END", "100 SUB A", "110 PRINT 1", "120 SUBEND", "200 SUB B", "210 PRINT 2",
             "220 SUBEND"});
    ASSERT_EQ(cmd("STORE \"L3\""), 0);
    clear();
    program({"10 PRINT 0", "500 END"});
    // The file has two subprograms, counted from 1, so 3 and 0 are both out of range.
    EXPECT_EQ(cmd("LOAD SUB \"L3\";3"), 79);
    EXPECT_EQ(cmd("LOAD SUB \"L3\";0"), 79);
    EXPECT_EQ(cmd("LOAD SUB \"L3\",400"), 40);
    // Starts with the second subprogram. Without a start line the numbers go on behind 500 in
    // steps of 10, so 200 to 220 become 510 to 530.
    EXPECT_EQ(cmd("LOAD SUB \"L3\";2"), 0);
    EXPECT_EQ(list(), "10 PRINT 0\n500 END\n510 SUB B\n520 PRINT 2\n530 SUBEND\n");
    SEGMENT* b = root_segment->link;
    ASSERT_NE(b, nullptr);
    // The segment remembers its place in the file, not its place in memory, and the file's path
    // without the suffix.
    EXPECT_EQ(b->segno, 2);
    EXPECT_STREQ(b->fname, path("L3").c_str());
    // Start 1000 and step 5, then the first and last subprogram to load: 1,1 takes A alone.
    EXPECT_EQ(cmd("LOAD SUB \"L3\",1000,5;1,1"), 0);
    EXPECT_EQ(list(" 1000"), "1000 SUB A\n1005 PRINT 1\n1010 SUBEND\n");
    EXPECT_EQ(cmd("LOAD SUB \"NOFILE\""), 56);
}

TEST_F(Dvp, LoadErrors)
{
    program({"10 PRINT 1"});
    EXPECT_EQ(cmd("LOAD \"NOFILE\""), 56);
    EXPECT_EQ(list(), "10 PRINT 1\n");  // the program stays
    // a file that is no program file
    std::ofstream(path("JUNK.PROG")) << "this is not a program";
    EXPECT_EQ(cmd("LOAD \"JUNK\""), 999);
    EXPECT_EQ(list(), "10 PRINT 1\n");  // refused before it is deleted
}

TEST_F(Dvp, AutoLoadOfSubprograms)
{
    program({"10 END"});
    ASSERT_EQ(cmd("STORE \"ONLY\""), 0);
    clear();
    program({"10 CALL A", "100 SUB A", "110 SUBEND"});
    ASSERT_EQ(cmd("STORE \"LIBA\""), 0);
    clear();
    program({"10 CALL A"});
    // A file without subprograms is no error and adds no segment.
    EXPECT_EQ(trap([] { EXPECT_EQ(ld_sub_auto("ONLY"), 0); }), 0);
    EXPECT_EQ(root_segment->link, nullptr);
    EXPECT_EQ(ld_sub_auto("LIBA"), 0);
    SEGMENT* a = root_segment->link;
    ASSERT_NE(a, nullptr);
    // Type 1 marks a segment loaded on its own. The newest one stands at the head of the LRU list.
    EXPECT_EQ(a->type, 1);
    EXPECT_EQ(a->segno, 1);
    EXPECT_EQ(segment_lru_head, a);
    // The missing file comes back as a result. There is no frame here to catch a raised error.
    EXPECT_EQ(ld_sub_auto("NONE"), 56);
}

}  // namespace

namespace {

// A separately loaded segment that is current is edited on its own: LIST,
// REN and DEL see only its lines, LASTLINE is 0.
TEST_F(Dvp, EditedLoadedSegment)
{
    program({"10 CALL A", "20 END"});
    clear();
    program({"10 CALL A", "100 SUB A", "110 PRINT 1", "120 PRINT 2", "130 SUBEND"});
    ASSERT_EQ(cmd("STORE \"LIBE\""), 0);
    clear();
    program({"10 CALL A", "20 END"});
    ASSERT_EQ(trap([] { EXPECT_EQ(ld_sub_auto("LIBE"), 0); }), 0);
    SEGMENT* a = root_segment->link;
    ASSERT_NE(a, nullptr);
    // From here the commands work on A instead of the main program.
    seg_make_current(a);
    EXPECT_EQ(list(), "100 SUB A\n110 PRINT 1\n120 PRINT 2\n130 SUBEND\n");
    // last_line_no() follows the current segment: 130 here, and 20 once the main program is
    // current again.
    EXPECT_EQ(last_line_no(), 130);
    EXPECT_EQ(cmd("REN 1,1"), 0);
    // The text keeps its column, so the shorter numbers are filled up with blanks.
    EXPECT_EQ(list(), "1   SUB A\n2   PRINT 1\n3   PRINT 2\n4   SUBEND\n");
    EXPECT_EQ(cmd("DEL 3"), 0);
    EXPECT_EQ(list(), "1   SUB A\n2   PRINT 1\n4   SUBEND\n");
    seg_make_current(root_segment);
    EXPECT_EQ(list(), "10 CALL A\n20 END\n");
    EXPECT_EQ(last_line_no(), 20);
}

// LOAD SUB while a subprogram runs adds separately loaded segments.
TEST_F(Dvp, LoadSubFromASubprogram)
{
    program({"10 CALL A", "100 SUB A", "110 SUBEND", "200 SUB B", "210 SUBEND"});
    ASSERT_EQ(cmd("STORE \"LAB\""), 0);
    clear();
    program({"10 CALL X", "100 SUB X", "110 SUBEND"});
    SEGMENT* x = root_segment->link;
    // Together with the current segment this looks like a run that has stopped inside X.
    x->active = 1;
    seg_make_current(x);
    EXPECT_EQ(cmd("LOAD SUB \"LAB\";2"), 0);
    x->active = 0;
    // The new segment hangs directly behind the running one.
    SEGMENT* b = x->link;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, 1);
    EXPECT_EQ(segment_lru_head, b);
    seg_make_current(root_segment);
    // not part of the main program's lines
    EXPECT_EQ(list(), "10 CALL X\n100 SUB X\n110 SUBEND\n");
}

}  // namespace

namespace {

// Lines that the block stack of the run names are busy: DEL and a typed
// replacement both give 42 until the block is gone.
TEST_F(Dvp, BlockStackLinesAreBusy)
{
    program({"10 FOR I=1 TO 3", "20 PRINT I", "30 NEXT I", "40 END"});
    seg_make_current(root_segment);
    BLOCK* b = nullptr;
    // The push runs under a frame because it can raise an error.
    ASSERT_EQ(trap([&] { b = block_push(BLK_FOR); }), 0);
    b->saveline = root_segment->code;
    EXPECT_EQ(cmd("DEL 10"), 42);
    EXPECT_EQ(cmd("DEL 5,20"), 42);
    int r = 0;
    // Called directly because program() accepts no error; 15 is the length of the text.
    EXPECT_EQ(trap([&] { r = enter_line("10 FOR I=1 TO 4", 15, 0); }), 42);
    // Lines of the loop body are free, since the block names its FOR line alone.
    EXPECT_EQ(cmd("DEL 20,40"), 0);
    EXPECT_EQ(list(), "10 FOR I=1 TO 3\n");
    block_pop(b, 0);
    EXPECT_EQ(cmd("DEL 10"), 0);
    EXPECT_EQ(list(), "");
}

}  // namespace

namespace {

// Files that need features this system does not have are refused by every
// loader; the program stays as it was.
TEST_F(Dvp, UnsupportedFeaturesRefused)
{
    program({"10 PRINT 1", "100 SUB A", "110 SUBEND"});
    PROG_STORE_OPTS o;
    prog_store_defaults(&o);
    o.fmt = PROG_FMT_TAG;
    // The image is built here by hand, with a requirement of 2 in its header, and written without
    // going through STORE.
    o.req = 2;
    PROG_HDR h;
    ASSERT_EQ(prog_store_init(&h, &o), 0);
    FILE* fp = fopen(path("REQ2.PROG").c_str(), "wb");
    ASSERT_EQ(kv__prog_build_image(&h, fp), 0);
    // Closing writes out the buffered bytes; the loaders open the file by name.
    fclose(fp);
    EXPECT_EQ(cmd("LOAD SUB \"REQ2\""), 999);
    // ld_sub_auto gives 999 as its result, so the frame around it reports 0.
    EXPECT_EQ(trap([] { EXPECT_EQ(ld_sub_auto("REQ2"), 999); }), 0);
    EXPECT_EQ(list(), "10 PRINT 1\n100 SUB A\n110 SUBEND\n");
    EXPECT_EQ(load("REQ2", nullptr), 999);
    EXPECT_EQ(list(), "10 PRINT 1\n100 SUB A\n110 SUBEND\n");
}

}  // namespace

namespace {

// Store options: each item selects a format, byte order or character set;
// values that are not understood are ignored; a key keeps the tagged format.
TEST_F(Dvp, StoreOptions)
{
    program({"10 PRINT 1"});
    struct {
        const char* stmt;
        int err;
        const char* head;  // first bytes of the file, hex
    } cases[] = {
        {"STORE \"O\";\"fmt=bogus\"", 0, "4B562E50"},
        {"STORE \"O\";\"nonsense=1\"", 0, "4B562E50"},
        {"STORE \"O\";\"cs=2\"", 0, "4B562E50"},
        {"STORE \"O\";\"rev=A.01.00\"", 0, "000F000F"},
        {"STORE \"O\";\"B.50.00\"", 0, "00000000000F"},
        {"STORE \"O\";\"rev=c.02.00\"", 0, "4B562E50"},
        {"STORE \"O\";\"rev=C01.00\"", 0, "4B562E50"},
        {"STORE \"O\";\" Fmt = Ext \"", 0, "00000000000F"},
        {"STORE \"O\";\"fmt=0,border=le\"", 999, ""},
        {"STORE \"O\";\"fmt=1,cs=1\"", 999, ""},
        {"STORE \"O\",\"k\";\"fmt=0\"", 0, "4B562E50"},
        {"STORE \"O\";\"fmt=tag,border=lh,cs=1\"", 0, "4B562E50524F47000D0A01020000000804D20001"},
    };
    for (auto& c : cases) {
        // STORE gives 54 if the file exists, so each case needs a free name.
        unlink(path("O.PROG").c_str());
        EXPECT_EQ(cmd(c.stmt), c.err) << c.stmt;
        if (c.err) {
            EXPECT_FALSE(exists(path("O.PROG"))) << c.stmt;
            continue;
        }
        std::string b = slurp(path("O.PROG")), h;
        char t[4];
        // Turns as many bytes into hex as head has digits for. A file that is too short gives a
        // shorter string and fails the comparison.
        for (size_t i = 0; i < b.size() && h.size() < strlen(c.head); i++) {
            // Without the cast a byte of 0x80 or more could be negative and print as more than two
            // digits.
            std::snprintf(t, sizeof t, "%02X", (unsigned char)b[i]);
            h += t;
        }
        EXPECT_EQ(h, c.head) << c.stmt;
    }
}

}  // namespace

namespace {

// Evaluates LASTLINE as an expression, as a program would see it. A result that is no integer
// gives -1, which no test expects.
int lastline()
{
    RES r{};
    int ok = 0;
    EXPECT_EQ(trap([&] { ok = eval_text_expr("LASTLINE", 8, 0, &r); }), 0);
    EXPECT_EQ(ok, 1);
    return r.type == VT_INTEGER ? r.v.i : -1;
}

// Without line numbers LOAD SUB keeps the loaded lines as they are and
// marks the segments; LASTLINE is then 0.
TEST_F(Dvp, WithoutLineNumbers)
{
    EXPECT_EQ(lastline(), 0);
    program({"10 CALL A", "100 SUB A", "110 SUBEND"});
    ASSERT_EQ(cmd("STORE \"NLN\""), 0);
    clear();
    program({"10 CALL A", "900 END"});
    EXPECT_EQ(lastline(), 900);
    opt_nln = 1;
    EXPECT_EQ(cmd("LOAD SUB \"NLN\""), 0);
    // The main program still ends at 900, but one segment without line numbers is enough to make
    // this 0.
    EXPECT_EQ(lastline(), 0);
    // SetUp does not reset this option, so it must be put back for the tests that follow.
    opt_nln = 0;
    SEGMENT* a = root_segment->link;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nln, 1);
    EXPECT_EQ(ln_number(a->code), 100);
    EXPECT_EQ(list(), "10 CALL A\n900 END\n");
}

}  // namespace
