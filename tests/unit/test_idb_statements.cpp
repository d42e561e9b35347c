// The database statements against a scripted stand-in server, for what a
// real server never sends: a record length word larger than the record,
// and a schema whose records do not fit the statements' record buffer.
#include "dbstandin.h"
#include "exec.h"
#include "image.h"
#include "idbapi.h"
#include "nutil.h"
#include "rootimg.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>

using namespace standin;

namespace {

int code_of(const Frame& f)
{
    Dec d(f.payload, false);
    d.i16();
    d.i16();
    return d.i16();
}

int seq_of(const Frame& f)
{
    Dec d(f.payload, false);
    return d.i16();
}

Bytes with_root(int seq, const root_img& root)
{
    Enc e(false);
    e.i16(seq).i16(0).i16(0x3ff);
    for (int i = 0; i < 10; i++)
        e.i32(i == 9 ? 1 : 0);
    size_t pad = 4 - e.b.size() % 4;
    for (size_t i = 0; i < pad; i++)
        e.u8(0);
    e.i32((int64_t)root.b.size()).raw(root.b);
    return e.b;
}

class Statements : public ::testing::Test {
protected:
    Server srv;
    root_img root = demo_root(10);
    int32_t length_word = 30;
    static void SetUpTestSuite()
    {
        init_engine();
        db_setup();
    }
    void fresh()
    {
        db_reset(-1);
        clear_program();
        line_no = 0;
        err_no = err_line = 0;
        err_pending = 0;
    }
    void SetUp() override
    {
        fresh();
        srv.handler = [this](const Frame& f) -> std::vector<Out> {
            if (f.index == 0)
                return srv.answer(f);
            int code = code_of(f);
            if (code == 1)
                return {Out::payload(with_root(seq_of(f), root))};
            if (code == 8) {
                // a CUSTOMERS record of 30 bytes behind a length word
                Enc e(false);
                e.i16(seq_of(f)).i16(0).i16(0x3ff);
                int32_t w[10] = {0, length_word, 0, 1, 0, 1, 0, 0, 0, 0};
                for (int32_t x : w)
                    e.i32(x);
                size_t pad = 4 - e.b.size() % 4;
                for (size_t i = 0; i < pad; i++)
                    e.u8(0);
                e.raw("C00001").raw(std::string(20, 'n')).i32(5);
                return {Out::payload(e.b)};
            }
            return srv.answer(f);
        };
        srv.start();
    }
    void TearDown() override
    {
        db_reset(-1);
        srv.stop();
    }
    void program(const std::string& open_line, std::initializer_list<const char*> rest)
    {
        std::string l30 = "30 B$=\"  127.0.0.1:" + srv.service() + "/DEMO\"";
        store_lines({"10 INTEGER S(9)", "20 DIM B$[40],R$[100]", l30.c_str(), open_line.c_str()});
        store_lines(rest);
    }
    double num(const std::string& text)
    {
        RES r{};
        int ok = 0;
        line_no = 0;
        int e = catch_error([&] { ok = eval_text_expr(text.data(), (int)text.size(), 0, &r); });
        EXPECT_EQ(e, 0) << text;
        EXPECT_EQ(ok, 1) << text;
        return mkint(&r);
    }
    int requests(int code)
    {
        int n = 0;
        for (const Frame& f : srv.frames())
            if (f.index > 0 && code_of(f) == code)
                n++;
        return n;
    }
};

}  // namespace

// The record length word comes from the server: buffer$ never takes more
// than the record, whatever the word says.
TEST_F(Statements, RecordLengthWordIsBounded)
{
    struct {
        int32_t word;
        int len;
    } cases[] = {{30, 30}, {9999, 30}, {-5, 30}, {12, 12}};
    for (auto& c : cases) {
        fresh();
        length_word = c.word;
        program("40 DBOPEN (B$,\"\",1,S(*))", {"50 DBGET (B$,\"CUSTOMERS\",2,S(*),\"@\",R$,0)"});
        run_main();
        EXPECT_EQ(num("S(0)"), 0) << c.word;
        EXPECT_EQ(num("LEN(R$)"), c.len) << c.word;
    }
}

// A set whose record is longer than the 5,120-byte record buffer makes the
// open fail with status 50 and the length needed; the database is closed
// again and base$ keeps its blanks.
TEST_F(Statements, RecordLargerThanTheBufferIsRefusedAtOpen)
{
    root_img r;
    r.w(10 * 256);
    r.w(2); r.w(0); r.w(1); r.w(0); r.w(0); r.w(0);
    r.name("KEY"); r.w('X'); r.w(1); r.w(8); r.w(0);
    r.name("BIG"); r.w('X'); r.w(2); r.w(3000); r.w(0);
    r.name("HUGE"); r.w('M'); r.w(2); r.w(0); r.w(0); r.w(3); r.w(0); r.w(0);
    r.w(0); r.w(0); r.w(1); r.w(0);
    root = r;
    program("40 DBOPEN (B$,\"\",1,S(*))", {"50 REM"});
    run_main();
    EXPECT_EQ(num("S(0)"), 50);
    EXPECT_EQ(num("S(1)"), 6008);
    EXPECT_EQ(num("S(5)"), 401);
    EXPECT_EQ(num("POS(B$,\"  \")"), 1) << "base$ keeps its two blanks";
    EXPECT_EQ(requests(2), 1) << "the database is closed again";
}
