// The forms engine on a screen buffer: loading forms files (sound and
// damaged), field navigation, TAB through fields, clearing, release, and
// the stored form of screen lines read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "edit.h"
#include "errcodes.h"
#include "forms.h"
#include "formutil.h"
#include "line.h"
#include "screen.h"

namespace fs = std::filesystem;

namespace {

// Builds forms files byte by byte, writes them to a temporary directory and loads them into the
// screen buffer curbp, then checks the lines, the cursor and the global form record. A file has
// three sections, each padded to 256-byte blocks: an array with sizes and field positions, a line
// table, and the encoded lines. Helpers compose these from text runs and marker bytes, so a test
// can state a form in one expression or damage one chosen byte. The fixture makes a new buffer for
// each test and releases the form before freeing it. The last tests skip the file and call the
// line encoder and decoder directly.
typedef std::vector<uint8_t> bytes;

// A text run of stored characters.
bytes run(const std::string& t)
{
    // 0xFD opens a run of plain characters and 0xFC closes it. Marker bytes such as 0x86 stand
    // between runs, which is why callers pass them as separate parts.
    bytes b{0xFD};
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0xFC);
    return b;
}

bytes line_of(std::initializer_list<bytes> parts)
{
    // A stored line begins with 0xFC 0xFE and ends with 0xFF; the decoder refuses a line with a
    // wrong first byte.
    bytes b{0xFC, 0xFE};
    for (const bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    b.push_back(0xFF);
    return b;
}

void put_words(bytes& out, const std::vector<unsigned>& w)
{
    size_t at = out.size();
    for (unsigned x : w) {
        // Words are stored high byte first, whatever the host's byte order.
        out.push_back((uint8_t)(x >> 8));
        out.push_back((uint8_t)x);
    }
    // Pads to a full block. The second condition makes an empty section still take one block of
    // zeros, so the sections after it stay where the loader looks.
    while ((out.size() - at) % 256 || out.size() == at)
        out.push_back(0);
}

// A forms file of the given lines and field positions.
bytes form_bytes(const std::vector<bytes>& lines, const std::vector<unsigned>& ifs,
                 const std::vector<unsigned>& cfs, const std::vector<unsigned>& ofs)
{
    unsigned ni = (unsigned)ifs.size(), no = (unsigned)ofs.size();
    bytes enc;
    std::vector<unsigned> ltab;
    for (const bytes& l : lines) {
        // A table entry is the line's start in words, the index of its 0xFF byte and 0x8001. The
        // start is in words, so lines of odd length are padded below to keep the division by 2
        // exact.
        ltab.insert(ltab.end(), {(unsigned)enc.size() / 2, (unsigned)l.size() - 1, 0x8001u});
        enc.insert(enc.end(), l.begin(), l.end());
        if (enc.size() % 2)
            enc.push_back(0);
    }
    // Seven header words, then the input, tab-order and output lists. The last three header words
    // are the index of each list's final entry: with 3 input fields and 1 output field they are 9,
    // 12 and 13, for lists at 7 to 9, 10 to 12 and 13. The tab-order list must be as long as the
    // input list, since ni counts both.
    std::vector<unsigned> arr{3 * (unsigned)lines.size(), (unsigned)enc.size() / 2, 7 + 2 * ni + no, 0,
                              6 + ni, 6 + 2 * ni, 6 + 2 * ni + no};
    arr.insert(arr.end(), ifs.begin(), ifs.end());
    arr.insert(arr.end(), cfs.begin(), cfs.end());
    arr.insert(arr.end(), ofs.begin(), ofs.end());
    bytes out;
    put_words(out, arr);
    put_words(out, ltab);
    size_t at = out.size();
    out.insert(out.end(), enc.begin(), enc.end());
    while ((out.size() - at) % 256 || out.size() == at)
        out.push_back(0);
    return out;
}

struct Forms : ::testing::Test {
    fs::path dir;
    void SetUp() override
    {
        scr_cols = 80;
        scr_lines = 24;
        curbp = buf_create();
        ASSERT_NE(curbp, nullptr);
        curbp->w_nrows = 24;
        // The process id keeps test processes running at the same time out of each other's files.
        dir = fs::temp_directory_path() / ("formutil." + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        // Must come before the buffer is cleared, because releasing a form resets the flags of its
        // lines.
        form_release();
        buf_clear(curbp);
        // buf_clear leaves the list head in place, so it is freed separately, and before the
        // buffer that points to it.
        std::free(curbp->b_linep);
        std::free(curbp);
        curbp = nullptr;
        fs::remove_all(dir);
    }
    std::string write(const std::string& name, const bytes& b)
    {
        std::string p = (dir / name).string();
        FILE* fp = std::fopen(p.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), fp);
        std::fclose(fp);
        return p;
    }
    static scr_line* line_no(int n)
    {
        // Lines count from 1, starting after the list head. The walk has no end check, so n must
        // name an existing line.
        scr_line* lp = curbp->b_linep->l_fp;
        while (--n > 0)
            lp = lp->l_fp;
        return lp;
    }
    static std::string text(const scr_line* lp)
    {
        std::string s;
        // Masks off attribute and field bits, so comparisons see characters only.
        for (int i = 0; i < lp->l_used; i++)
            s += (char)(lp->l_text[i] & CELL_CHAR);
        return s;
    }
    // Two plain lines, then the form: "Name: [in 5]" and "Qty: [in 3] Sum:
    // [both 4]" with tab order second field first.
    std::string standard()
    {
        return write("STD.FORM",
                     form_bytes({line_of({run("Name: "), {0x86}, run("Alice"), {0x84}}),
                                 line_of({run("Qty: "), {0x86}, run("12 "), {0x84}, run(" Sum:"), {0x87},
                                          run("    "), {0x84}})},
                                {0x107, 0x206, 0x20E}, {0x206, 0x20E, 0x107}, {0x20E}));
    }
    void plain_lines(int n)
    {
        // Leaves the cursor on the line below the last one written, which is where form_load puts
        // the form.
        for (int i = 0; i < n; i++) {
            ln_put_text("plain");
            mv_bol();
            mv_next_line();
        }
    }
};

TEST_F(Forms, LoadMarksFieldsAndProtectsLines)
{
    plain_lines(2);
    ASSERT_EQ(form_load(standard().c_str()), 0);
    EXPECT_EQ(form.first_line, 3);
    EXPECT_EQ(form.line_count, 2);
    EXPECT_EQ(edit_dot_line_no(), 3);
    EXPECT_EQ(curbp->b_doto, 0);
    scr_line* l1 = line_no(3);
    scr_line* l2 = line_no(4);
    EXPECT_EQ(text(l1), "Name: Alice");
    EXPECT_EQ(l1->l_flags, (uint32_t)LF_PROTECTED);
    EXPECT_EQ(l2->l_flags, (uint32_t)LF_PROTECTED);
    EXPECT_EQ(line_no(2)->l_flags, 0u);
    EXPECT_EQ(l1->l_text[5] & CF_MASK, 0);
    // Cells count from 0, so column 7 of the file is cell 6.
    EXPECT_EQ(l1->l_text[6] & CF_MASK, CF_INPUT);
    // One field listed as input and as output: one entry, flags 3.
    EXPECT_EQ(form.nfields, 3);
    EXPECT_EQ(l2->l_text[13] & CF_MASK, CF_INPUT | CF_OUTPUT);
    // List entries are field numbers counted from 1, hence the subtraction before indexing
    // form.fields.
    EXPECT_EQ(form.fields[form.of_list[0] - 1].flags, FLD_INPUT | FLD_OUTPUT);
    EXPECT_EQ(form.of_list[0], form.if_list[2]);
    EXPECT_EQ(form.fields[form.if_list[0] - 1].len, 5);
    EXPECT_EQ(form.fields[form.if_list[2] - 1].len, 4);
    EXPECT_EQ(formutil(0, 0, 0, 0), 1);
    mv_goto_line(1);
    EXPECT_EQ(formutil(0, 0, 0, 0), 0);  // the dot is not on a form line
}

TEST_F(Forms, Navigation)
{
    EXPECT_EQ(formutil(FU_NEXT, FU_IF, FU_CSR, 0), ERR_FORM_NOT_ACTIVE);
    EXPECT_EQ(form_set_ifld(1), ERR_FORM_NOT_ACTIVE);
    plain_lines(1);
    ASSERT_EQ(form_load(standard().c_str()), 0);
    struct {
        int action, kind, mode, n;
        int rc, line, col, ptr;
    } steps[] = {
        {FU_NEXT, FU_IF, FU_CSR | FU_FPTR, 0, 0, 2, 7, 1},
        {FU_NEXT, FU_IF, FU_CSR | FU_FPTR, 0, 0, 3, 6, 2},
        {FU_LAST, FU_IF, FU_CSR | FU_FPTR, 0, 0, 3, 14, 3},
        {FU_NEXT, FU_IF, FU_CSR | FU_FPTR, 0, ERR_FORM_INPUT_END, 3, 14, 3},  // pointer unchanged
        {FU_PREV, FU_IF, FU_FPTR, 0, 0, 3, 14, 2},                      // no cursor move
        {FU_FIRST, FU_IF, FU_CSR | FU_FPTR, 0, 0, 2, 7, 1},
        {FU_PREV, FU_IF, FU_CSR | FU_FPTR, 0, ERR_FORM_INPUT_END, 2, 7, 1},
        {FU_GIVEN, FU_IF, FU_CSR | FU_FPTR, 4, ERR_FORM_INPUT_END, 2, 7, 1},
        {FU_GIVEN, FU_IF, FU_CSR | FU_FPTR, 0, 0, 2, 7, 0},  // 0: pointer reset, cursor to the first
        {FU_CUR, FU_IF, FU_CSR | FU_FPTR, 0, 0, 2, 7, 1},
        {FU_NEXT, FU_OF, FU_CSR | FU_FPTR, 0, 0, 3, 14, 1},
        {FU_NEXT, FU_OF, FU_CSR | FU_FPTR, 0, ERR_FORM_OUTPUT_END, 3, 14, 1},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(formutil(s.action, s.kind, s.mode, s.n), s.rc) << s.action << "," << s.kind;
        EXPECT_EQ(edit_dot_line_no(), s.line) << s.action << "," << s.kind;
        EXPECT_EQ(curbp->b_doto + 1, s.col) << s.action << "," << s.kind;
        EXPECT_EQ(s.kind == FU_OF ? form.of_ptr : form.if_ptr, s.ptr) << s.action << "," << s.kind;
    }
    // At the cursor: the position before the field there, so that next
    // yields it.
    mv_goto_line(3);
    // The Qty field starts at column 6 and is input field 2, so the pointer becomes 1. One column
    // further no field starts, and the call reports the end of the input fields.
    mv_column(6);
    EXPECT_EQ(formutil(FU_ATCSR, FU_IF, FU_FPTR, 0), 0);
    EXPECT_EQ(form.if_ptr, 1);
    mv_column(7);
    EXPECT_EQ(formutil(FU_ATCSR, FU_IF, FU_FPTR, 0), ERR_FORM_INPUT_END);
}

TEST_F(Forms, CurrentFieldFollowsTabOrder)
{
    ASSERT_EQ(form_load(standard().c_str()), 0);
    // form_set_ifld takes the number in the input list, form_goto_ifld below takes the position in
    // tab order, so the same argument 1 leads to Name here and to Qty there.
    EXPECT_EQ(form_set_ifld(1), 0);  // input field 1 is third in tab order
    EXPECT_EQ(form.if_ptr, 1);
    EXPECT_EQ(form.cur_field, 3);
    EXPECT_EQ(form.cf_ptr, 3);
    EXPECT_EQ(form_set_ifld(4), ERR_FORM_INPUT_END);
    EXPECT_EQ(form_goto_ifld(1), 0);  // the first in tab order: line 2, column 6
    EXPECT_EQ(form.if_ptr, 1);
    EXPECT_EQ(form.cur_field, 1);
    EXPECT_EQ(edit_dot_line_no(), 2);
    EXPECT_EQ(curbp->b_doto, 5);
    EXPECT_EQ(form_set_ofld(1), 0);
    EXPECT_EQ(curbp->b_doto, 13);
    EXPECT_EQ(form_set_ofld(2), ERR_FORM_OUTPUT_END);

    // TAB through the fields in tab order, wrapping; back tab from none
    // goes to the last.
    form.cur_field = form.cf_ptr = 0;
    // Qty, Sum and Name, then Qty again after the wrap.
    int cols[] = {6, 14, 7, 6};
    for (int c : cols) {
        EXPECT_EQ(form_tab(FU_IF, 1), 1);
        EXPECT_EQ(curbp->b_doto + 1, c);
    }
    form.cur_field = form.cf_ptr = 0;
    EXPECT_EQ(form_tab(FU_IF, 0), 1);
    EXPECT_EQ(form.cur_field, 3);
    EXPECT_EQ(form_tab(FU_IF, 0), 1);
    EXPECT_EQ(form.cur_field, 2);
}

TEST_F(Forms, InputFieldAtTheCursor)
{
    ASSERT_EQ(form_load(standard().c_str()), 0);
    // line, column: tab-order position of the input field there
    struct { int line, col, cf; } cases[] = {
        {1, 6, 0}, {1, 7, 3}, {1, 11, 3}, {1, 12, 3},  // just after a full field
        {1, 13, 0}, {2, 6, 1}, {2, 9, 1}, {2, 10, 0}, {2, 14, 2}, {2, 18, 2},
    };
    // The Name field covers columns 7 to 11. Column 12 still counts as inside, since the cursor
    // rests there after the last character is typed; column 13 does not.
    for (const auto& c : cases) {
        mv_goto_line(c.line);
        mv_column(c.col);
        EXPECT_EQ(form_input_at_cursor(), c.cf) << c.line << "," << c.col;
    }
    form_release();
    EXPECT_EQ(form_input_at_cursor(), 0);
}

TEST_F(Forms, NoInputFieldsLeavesTabToTabStops)
{
    std::string p = write("OUT.FORM", form_bytes({line_of({run("Total "), {0x85}, run("    "), {0x84}})}, {}, {}, {0x107}));
    ASSERT_EQ(form_load(p.c_str()), 0);
    EXPECT_EQ(form.in_count, 0);
    // A result of 0 tells the caller that TAB was not used for a field.
    EXPECT_EQ(form_tab(FU_IF, 1), 0);
    EXPECT_EQ(formutil(FU_FIRST, FU_IF, FU_CSR, 0), ERR_FORM_INPUT_END);
    EXPECT_EQ(form_tab(FU_OF, 1), 1);
    EXPECT_EQ(curbp->b_doto, 6);
}

TEST_F(Forms, FieldsTheTableDoesNotKnow)
{
    // A stored field start where the table has none: cells without bits.
    std::string p = write("U.FORM", form_bytes({line_of({run("ab"), {0x86}, run("cd"), {0x84}})}, {0x105}, {0x105}, {}));
    // The table places its field at column 5, past the end of the text, while the marker stands at
    // column 3. The load still succeeds, and the marker is ignored.
    ASSERT_EQ(form_load(p.c_str()), 0);
    scr_line* lp = line_no(1);
    EXPECT_EQ(text(lp), "abcd");
    EXPECT_EQ(lp->l_text[2] & CF_MASK, 0);
    form_release();
    // Releasing keeps the text, so the buffer is emptied to give the next file a clean screen.
    buf_clear(curbp);
    // A kind that disagrees with the table: 999, no form, text plain.
    p = write("K.FORM", form_bytes({line_of({run("ab"), {0x85}, run("cd"), {0x84}})}, {0x103}, {0x103}, {}));
    EXPECT_EQ(form_load(p.c_str()), ERR_PROGRAM_FORMAT);
    EXPECT_EQ(form.active, 0);
    EXPECT_EQ(formutil(FU_FIRST, FU_IF, FU_CSR, 0), ERR_FORM_NOT_ACTIVE);
}

TEST_F(Forms, DamagedFiles)
{
    // The array takes bytes 0 to 255, the line table 256 to 511 and the single line starts at 512,
    // which is how the offsets below are chosen. Byte 9, for example, is the low half of the word
    // holding the last input index, normally 7; setting it to 2 makes the input count 2 - 6 = -4.
    // The cut at 600 keeps the whole 12-byte line but not its full block, and that is refused too.
    bytes good = form_bytes({line_of({run("x"), {0x86}, run("yy"), {0x84}})}, {0x102}, {0x102}, {});
    struct {
        const char* what;
        size_t at;  // byte to change, or npos to cut the file at `cut`
        int value;
        size_t cut;
    } cases[] = {
        {"empty", std::string::npos, 0, 0},
        {"short header", std::string::npos, 0, 10},
        {"short array block", std::string::npos, 0, 100},
        {"short line table", std::string::npos, 0, 300},
        {"short lines", std::string::npos, 0, 600},
        {"bad line header", 512, 0x00, 0},
        {"line offset past the block", 256, 0x7F, 0},
        {"line count beyond the table", 1, 0xF3, 0},
        {"field lists past the array", 13, 0x60, 0},
        {"input count negative", 9, 0x02, 0},
        {"no end byte", 512 + 10, 0xFD, 0},
        {"text byte outside a run", 512 + 2, 0x41, 0},
        {"plain character above 0x7F", 512 + 3, 0x90, 0},
    };
    for (const auto& c : cases) {
        // Each case damages a new copy, so one fault is tested at a time.
        bytes b = good;
        if (c.at == std::string::npos)
            b.resize(c.cut);
        else
            b[c.at] = (uint8_t)c.value;
        std::string p = write("BAD.FORM", b);
        EXPECT_EQ(form_load(p.c_str()), ERR_PROGRAM_FORMAT) << c.what;
        EXPECT_EQ(form.active, 0) << c.what;
    }
    // A missing file has its own error, distinct from a damaged one.
    EXPECT_EQ(form_load((dir / "NONE.FORM").string().c_str()), ERR_FILE_UNDEFINED);
}

TEST_F(Forms, LinesInsertedAboveMoveTheForm)
{
    plain_lines(1);
    ASSERT_EQ(form_load(standard().c_str()), 0);
    mv_goto_line(1);
    ASSERT_EQ(edit_ins_line(), 1);
    EXPECT_EQ(form_first_line(), 3);
    EXPECT_EQ(form_set_ifld(1), 0);
    EXPECT_EQ(edit_dot_line_no(), 3);
    EXPECT_EQ(curbp->b_doto, 6);
}

TEST_F(Forms, ClearAndRelease)
{
    ASSERT_EQ(form_load(standard().c_str()), 0);
    form_set_ifld(2);
    scr_line* l2 = line_no(2);
    // Gives a field cell an attribute, to show that clearing replaces the character but keeps
    // attribute and field bits.
    l2->l_text[13] |= CA_INVERSE;
    form_clear_fields();
    EXPECT_EQ(text(line_no(1)), "Name:      ");
    EXPECT_EQ(text(l2), "Qty:     Sum:    ");
    EXPECT_EQ(l2->l_text[13], (scr_cell)(CA_INVERSE | CF_INPUT | CF_OUTPUT | ' '));
    // One sum checks that all four position counters went back to 0.
    EXPECT_EQ(form.if_ptr + form.cf_ptr + form.of_ptr + form.cur_field, 0);
    EXPECT_EQ(edit_dot_line_no(), 1);
    form_release();
    EXPECT_EQ(form.active, 0);
    EXPECT_EQ(line_no(1)->l_flags, 0u);
    EXPECT_EQ(l2->l_flags, 0u);
    EXPECT_EQ(text(l2), "Qty:     Sum:    ");  // the text stays
    EXPECT_EQ(curbp->b_dotp, curbp->b_linep);   // below the form
    // A screen reset releases a form and keeps the cursor.
    ASSERT_EQ(form_load(standard().c_str()), 0);
    mv_goto_line(2);
    EXPECT_EQ(formutil(-1, 0, 0, 0), 0);
    EXPECT_EQ(form.active, 0);
    EXPECT_EQ(edit_dot_line_no(), 2);
}

TEST_F(Forms, StoredLinesReadBack)
{
    ln_put_text("A");
    scr_line* lp = curbp->b_dotp;
    std::vector<scr_cell> cells = {
        'A',
        0xE9,                                      // base set, above 0xBF
        0xA5,                                      // base set, 0xA0 to 0xBF
        (scr_cell)(CS_LDRAW | 0xC1),               // line-draw
        (scr_cell)(CS_FNCS | 0xA5),                // display functions
        (scr_cell)(CA_INVERSE | CF_INPUT | 'b'),   // inverse input field
        (scr_cell)(CA_INVERSE | CF_INPUT | 'c'),
        (scr_cell)(CF_OUTPUT | 'd'),
        ' ',
    };
    scr_line* old = lp;
    lp = ln_realloc(lp, (int)cells.size());
    ASSERT_NE(lp, nullptr);
    // ln_realloc returns a new line and leaves the old one to the caller.
    std::free(old);
    std::memcpy(lp->l_text, cells.data(), cells.size() * sizeof(scr_cell));
    lp->l_used = (uint16_t)cells.size();
    std::vector<uint8_t> enc;
    // The length returned is the index of the 0xFF byte, not a byte count; the vector may hold one
    // more byte to make it even. Here len is 30 and the vector has 32 bytes.
    int len = form_encode_line(lp, enc);
    ASSERT_GT(len, 0);
    EXPECT_EQ(enc.size() % 2, 0u);
    EXPECT_EQ(enc[(size_t)len], 0xFF);
    // After the set byte 0x82, 0xE9 is stored as 0x89 and 0xA5 as 0x05. The line-draw 0xC1 follows
    // 0x81 as 0x41, and the display-functions 0xA5 after it needs no new set byte. The two inverse
    // input cells share one run because their bits are equal.
    const uint8_t want[] = {0xFC, 0xFE, 0xFD, 'A', 0xFC, 0x82, 0xFD, 0x89, 0x05, 0xFC, 0x81, 0xFD, 0x41, 0x05, 0xFC,
                            0x86, 0x88, 0xFD, 'b', 'c', 0xFC, 0x85, 0x80, 0xFD, 'd', 0xFC, 0x84, 0xFD, ' ', 0xFC, 0xFF};
    ASSERT_EQ((size_t)len + 1, sizeof want);
    EXPECT_EQ(std::memcmp(enc.data(), want, sizeof want), 0);

    // Read back (markers give the field bits) below the line.
    form_file ff{};
    // Same entry layout as in the file: start word, index of the end byte, 0x8001.
    uint16_t ltab[3] = {0, (uint16_t)len, 0x8001};
    ff.ltab = ltab;
    ff.ltab_words = 3;
    ff.enc = enc.data();
    ff.enc_bytes = (int32_t)enc.size();
    ff.nlines = 1;
    // Puts the cursor below the last line, so the decoded line becomes the last in the list, where
    // it is looked up afterwards.
    curbp->b_dotp = curbp->b_linep;
    curbp->b_doto = 0;
    ASSERT_EQ(form_decode(&ff, 0, 1, 0), 0);
    scr_line* back = curbp->b_linep->l_bp;
    ASSERT_NE(back, lp);
    ASSERT_EQ(back->l_used, cells.size());
    // Whole cells are compared, so character set, attributes and field bits must all survive the
    // round trip.
    for (size_t i = 0; i < cells.size(); i++)
        EXPECT_EQ(back->l_text[i], cells[i]) << i;
    EXPECT_EQ(back->l_flags, (uint32_t)LF_PROTECTED);
    EXPECT_EQ(form_decode(&ff, 1, 1, 0), ERR_PROGRAM_FORMAT);  // no such line
}

TEST_F(Forms, UnstorableCellsKeepWhatTheyCan)
{
    ln_put_text("xyz");
    scr_line* lp = curbp->b_dotp;
    lp->l_text[0] = (scr_cell)(CS_FNCS | 0xC1);             // typed in display-functions mode
    lp->l_text[1] = 0x85;                                  // no base-set character
    lp->l_text[2] = (scr_cell)(CS_FNCS | CS_LDRAW | 0xC1);  // both sets: line-draw
    std::vector<uint8_t> enc;
    int len = form_encode_line(lp, enc);
    // The first cell loses its display-functions bit and is stored as 0x61 after 0x82, the set
    // byte of base-set characters. The second becomes a space, 0x20. The third gives 0x81 and
    // 0x41, the same bytes as line-draw alone.
    const uint8_t want[] = {0xFC, 0xFE, 0x82, 0xFD, 0x61, 0xFC, 0x83, 0xFD, 0x20, 0xFC,
                            0x81, 0xFD, 0x41, 0xFC, 0x80, 0xFF};
    ASSERT_EQ((size_t)len + 1, sizeof want);
    EXPECT_EQ(std::memcmp(enc.data(), want, sizeof want), 0);
}

TEST_F(Forms, LongLineOverflowsTheWorkBuffer)
{
    // Alternating attributes make each cell cost five bytes.
    std::vector<scr_cell> cells(4000);
    for (size_t i = 0; i < cells.size(); i++)
        cells[i] = (scr_cell)('a' | (i % 2 ? CA_BLINK : 0));
    ln_put_text("x");
    scr_line* old = curbp->b_dotp;
    scr_line* lp = ln_realloc(old, (int)cells.size());
    std::free(old);
    std::memcpy(lp->l_text, cells.data(), cells.size() * sizeof(scr_cell));
    lp->l_used = (uint16_t)cells.size();
    std::vector<uint8_t> enc;
    // On overflow the result is -1 and the output stays empty, so a caller does not get a partly
    // encoded line.
    EXPECT_EQ(form_encode_line(lp, enc), -1);
    EXPECT_TRUE(enc.empty());
}

}  // namespace
