// Compiling single lines: the token words after the line header, compared
// with layouts written out by hand, and the error texts with their columns.
#include "codegen.h"
#include "parser.h"
#include "scanner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Compiles one program line (mode 3) and returns the words after the
// two-word header as hex, blank-separated; or "ERR <col> <message>".
std::string words(const char* text, int syntax = 0, int mode = 3)
{
    int r = cg_compile(mode, text, (int)std::strlen(text), syntax);
    char buf[32];
    if (r < 0) {
        std::snprintf(buf, sizeof buf, "ERR %d ", cg_errcol);
        return buf + std::string(cg_errmsg);
    }
    std::string s;
    int from = (mode >= 1 && r >= 2) ? 2 : 0;
    for (int i = from; i < cg_nline; i++) {
        std::snprintf(buf, sizeof buf, "%s%04X", s.empty() ? "" : " ", cg_line[i]);
        s += buf;
    }
    return s;
}

struct layout_case {
    const char* text;
    const char* want;
};

// Symbol ids follow from the order in which the line's symbols are first
// used: a one-letter variable takes 3 words, a line reference 3, a REAL
// constant 6.
const layout_case k_layouts[] = {
    {"10 ON X GOTO 100,200,300", "04CB 08E9 8000 09E9 0003 8003 8006 8009"},
    {"10 GOTO 100", "03B3 8000"},
    {"10 GOSUB Here", "03A5 8000"},
    {"10 A=B+1", "06B4 0872 8000 8003 0896 8009 79ED 08C0"},
    {"10 LET A=1", "03EA 0896 8000 8003 08C0"},
    {"10 X=Y=0", "06B4 0896 8000 8003 0896 8009 79ED 08C0"},
    {"10 PRINT A;B", "051D 08E6 8000 08C8 08E6 8003 08C0"},
    {"10 PRINT", "051D 08C0"},
    {"10 PRINT 1,,2", "051D 08E9 8000 08D0 0968 08E9 8006 08C0"},
    {"10 PRINT \"AB\"", "051D 08BD FF02 4142 08C0"},
    {"10 PRINT A(1)", "051D 08DA 8000 0001 8003 08C0"},
    {"10 PRINT TAB(5);X", "051D 0941 08E9 8000 08C8 08E6 8006 08C0"},
    {"10 IF A THEN 100", "03C0 08E9 8000 081E 8003"},
    {"10 IF A THEN", "0ABF 08E9 8000 081E"},
    {"10 IF A THEN STOP", "03C0 08E9 8000 081E 065C"},
    {"10 IF A THEN B=1", "03C0 08E9 8000 081E 06B4 0896 8003 8006 08C0"},
    {"10 FOR I=1 TO 10", "0397 0005 0896 8000 8003 0825 08E9 8009 08C0"},
    {"10 FOR I=1 TO 10 STEP 2", "0397 0005 0896 8000 8003 0825 08E9 8009 0816 08E9 800F 08C0"},
    {"10 NEXT I", "0466 8000"},
    {"10 STOP", "065C"},
    {"10 END", "035F"},
    {"10 RETURN", "05D3 08C0"},
    {"10 REM hi", "059F FF02 6869 0008"},
    {"10 PRINT ! c", "051D 08C0 FF03 2120 6300 000A"},
    {"10 DATA 1,\"A\"", "02D0 FF05 312C 2241 2200 0009"},
    {"10 READ A,B$", "057E 08E6 8000 08D0 08E3 8003 08C0"},
    {"10 RESTORE", "05CA 08C0"},
    {"10 RESTORE 100", "05CA 8000"},
    {"10 DIM A(10),B$[20]", "030C 8000 0916 000A 0922 0925 8003 0919 0014 08C0"},
    {"10 DIM A(-5:5)", "030C 8000 0916 0000 0005 091C 0005 0922 08C0"},
    {"10 INTEGER I,J(0:3)", "03D9 8000 0925 8003 0916 0000 0000 091C 0003 0922 08C0"},
    {"10 CALL Sub1(A,(B),1)", "0258 08EC 8000 06D1 8003 0003 8007 79ED 800A 08C0"},
    {"10 SUB Sub1(X,Y$)", "0690 8000 0002 8004 8007 08C0"},
    {"10 DEF FNA(X)=X*2", "02ED 8000 0001 8003 0876 8003 8006 09FC 79ED 08C0"},
    {"10 X=2^3^2", "06B4 089A 8000 8006 089A 8006 79ED 0896 800C 79F1 08C0"},
    {"10 X=-2^2", "06B4 089A 8000 8000 086A 79ED 0896 8006 79F1 08C0"},
    {"10 X=NOT A=B", "06B4 078C 8000 088E 79ED 8003 0896 8006 79F1 08C0"},
    {"10 A$=B$&\"X\"", "06B4 08BD FF01 5800 08BA 8000 79ED 08B6 8003 79F1 08C0"},
    {"10 A$=B$[2,3]", "06B4 08F2 8000 8006 08F8 800C 79ED 08B6 800F 79F1 08C0"},
    {"10 STORE \"P\"", "0678 08BD FF01 5000 08C0"},
    {"10 STORE \"P\",\"x\"", "0679 08BD FF01 5000 08D0 08BD FF01 7800 08C0"},
    {"10 ON ERROR GOTO 100", "04A9 0737 8000"},
    {"10 X=MAX(A,B,C)", "06B4 0776 0003 8000 8003 8006 0896 8009 79ED 08C0"},
    {"10 X=LEN(A$)", "06B4 075A 8000 0896 8003 79ED 08C0"},
    {"10 A$=CHR$(65)", "06B4 06D8 8000 08B6 8006 79ED 08C0"},
    {"10 X=FNF(1)+PI", "06B4 071A 8000 0001 8003 07AE 0872 79ED 79F1 0896 8009 79F5 08C0"},
    {"10 X=SUM(A)", "06B4 093A B482 8000 0896 8003 79ED 08C0"},
};

// The other statement classes.
const layout_case k_more_layouts[] = {
    {"10 DEL 10,20", "0305 0002 8000 8003"},
    {"10 SECURE", "0628 0000"},
    {"10 OPTION BASE 1", "04D6 0001"},
    {"10 TRACE VARIABLES A,B$", "0932 A84F 0002 8000 8003"},
    {"10 SELECT X", "0B13 08E9 8000 08C0"},
    {"10 CASE 1,-2,>3,4 TO 5", "0B25 0B44 0001 08D0 0B44 FFFE 08D0 0B40 0B44 0003 08D0 0B44 0004 0825 0B44 0005 08C0"},
    {"10 WHILE X", "0AD6 08E9 8000 08C0"},
    {"10 ON KEY #1:\"L\" GOSUB 100", "04C4 08E9 8000 08C4 08BD FF01 4C00 072A 8006"},
    {"10 ON END #1 GOTO 100", "04A0 08E9 8000 0737 8006"},
    {"10 PRINT USING 100;A", "0515 8000 08C8 08E6 8003 08C0"},
    {"10 INPUT \"N\",A", "03D0 08BD FF01 4E00 08D0 08E6 8000 08C0"},
    {"10 LINPUT A$", "03FB 08E3 8000 08C0"},
    {"10 PRINT #1;A,B", "04E8 08E9 8000 08C8 08E9 8006 08D0 08E9 8009 08C0"},
    {"10 READ #1,2;A", "056B 08E9 8000 08D0 08E9 8006 08C8 08E6 800C 08C0"},
    {"10 ASSIGN #1 TO \"F\";UPDATE", "0230 08E9 8000 0825 08BD FF01 4600 08C8 0A91 08C0"},
    {"10 ASSIGN #1 TO *", "0230 08E9 8000 0825 002A 08C0"},
    {"10 CREATE \"F\",10;DATA", "02BF 08BD FF01 4600 08D0 08E9 8000 08C8 0A2C 08C0"},
    {"10 GET \"F\",100", "039E 08BD FF01 4600 08D0 0907 8000 08C0"},
    {"10 PRINTER IS 8,WIDTH(80)", "04FF 08E9 8000 08D0 095E 08E9 8006 08C0"},
    {"10 CURSOR (1,2),IV(1)", "02C8 09DC 08E9 8000 08D0 08E9 8006 08CC 08D0 096E 08E9 8000 08C0"},
    {"10 REDIM A(5)", "058F 8000 090A 08E9 8003 08CC 08C0"},
    {"10 MAT A=B", "0932 B444 0000 8000 8003 08C0"},
    {"10 MAT A=B+C", "0932 B444 0003 8000 8003 0872 8006 08C0"},
    {"10 MAT A=ZER", "0932 B444 0005 8000 093A B46D 08C0"},
    {"10 TYPE Pt", "2000 8000 08C0"},
    {"10 MAT PRINT A;B$", "0932 B41F 0901 8000 08C8 0904 8003 08C0"},
    {"10 MAT READ A(2)", "0932 B433 0901 8000 090A 08E9 8003 08CC 08C0"},
    {"10 DBOPEN (B$,\"S\",1,S(*))", "0932 880C 08E3 8000 08D0 08BD FF01 5300 08D0 08E9 8003 08D0 0901 8009 08CC 08C0"},
    {"10 SORT BY A DES,B", "0932 8C1B 08E6 8000 093A 8C32 08D0 08E6 8003 08C0"},
    {"10 TOTALS ON A,B", "0932 90A2 8002 08E9 8000 08D0 08E9 8003 08C0"},
    {"10 XPACK A$ USING \"F\"", "0932 9F44 08E3 8000 093A 9FE7 08BD FF01 4600 08C0"},
    {"10 COMMAND \"X\",A$", "04BB 08BD FF01 5800 08D0 08E3 8000 08C0"},
    {"10 WAIT 5", "06AF 08E9 8000 08C0"},
    {"10 TRACE PAUSE 100,2", "0932 A829 8000 08E9 8003 08C0"},
    {"10 RE-SAVE \"F\",10,20", "0541 08BD FF01 4600 08D0 0907 8000 08D0 0907 8003 08C0"},
    {"10 RE-SAVE \"F\",K$,Here", "0541 08BD FF01 4600 08D0 08E3 8000 08D0 0907 8003 08C0"},
    {"10 BEEP", "0247"},
    // ";" separates file items and printer options as "," does
    {"10 PRINT #1;A;B END", "04E8 08E9 8000 08C8 08E9 8006 08C8 08E9 8009 06EF 08C0"},
    {"10 PRINT #1;A;END", "04E8 08E9 8000 08C8 08E9 8006 08C8 06EF 08C0"},
    {"10 READ #1;A;B$", "056B 08E9 8000 08C8 08E6 8006 08C8 08E3 8009 08C0"},
    {"10 PRINTER IS 8;WIDTH(80)", "04FF 08E9 8000 08C8 095E 08E9 8006 08C0"},
    // a label after LOAD stands as its symbol, a line number as a plain word
    {"10 LOAD \"F\",Start", "0432 08BD FF01 4600 08D0 0907 8000 08C0"},
    {"10 LOAD \"F\",\"K\",Start", "0433 08BD FF01 4600 08D0 08BD FF01 4B00 08D0 0907 8000 08C0"},
    {"10 LOAD \"F\",K$", "0433 08BD FF01 4600 08D0 08E3 8000 08C0"},
};

TEST(Compile, MoreLayouts)
{
    for (const auto& c : k_more_layouts)
        EXPECT_EQ(words(c.text), c.want) << c.text;
}

TEST(Compile, Layouts)
{
    for (const auto& c : k_layouts)
        EXPECT_EQ(words(c.text), c.want) << c.text;
}

struct error_case {
    const char* text;
    const char* want;
    int syntax;
};

const error_case k_errors[] = {
    {"32768 PRINT", "ERR 0 IMPROPER LINE NUMBER", 0},
    {"0 PRINT", "ERR 0 IMPROPER LINE NUMBER", 0},
    {"10 IF A", "ERR 7 IMPROPER DELIMITER: 'THEN' EXPECTED", 0},
    {"10 X=A(1,2,3,4,5,6,7)", "ERR 19 TOO MANY DIMENSIONS", 0},
    {"10 Start:", "ERR 9 IMPROPER STATEMENT", 0},
    {"10 print x", "ERR 3 IMPROPER CHARACTER", 0},
    {"10 PRINT \"AB", "ERR 9 MISSING QUOTE", 0},
    {"10 LIST", "ERR 3 LIST NOT ALLOWED HERE", 0},
    {"10 X=Abcdefghijklmnopqrstuvwxyz1", "ERR 5 SYMBOL TOO LONG", 0},
        {"10 FOR I=1", "ERR 10 IMPROPER DELIMITER: 'TO' EXPECTED", 0},
    {"10 PRINT A B", "ERR 11 IMPROPER EXPRESSION", 0},
    {"10 X=1)", "ERR 6 '!' OR EOL EXPECTED", 0},
    {"10 OPTION BASE 2", "ERR 15 IMPROPER STATEMENT", 0},
    {"10 COM A(*)", "ERR 11 IMPROPER STATEMENT", 0},
    {"10 SORT BY A,B,C,D,E,F,G,H,I,J,K", "ERR 31 TOO MANY ITEMS", 0},
    {"10 TRACE VARIABLES A,B,C,D,E,F", "ERR 29 TOO MANY VARIABLES", 0},
    {"10 PRINTER IS 8,SIZE(3)", "ERR 16 IMPROPER OR CONFLICTING SPECIFICATION", 0},
    {"10 MAT A$=CON", "ERR 10 NOT ALLOWED WITH STRING ARRAYS", 0},
    {"10 COM #11", "ERR 8 IMPROPER FILE NUMBER", 0},
    {"10 CURSOR X", "ERR 10 IMPROPER CURSOR ITEM", 0},
    {"10 X=SUM(A(*))", "ERR 10 IMPROPER EXPRESSION", 0},
    {"10 IMAGE SDDM", "ERR 12 DUPLICATE SIGN", 0},
    {"10 IMAGE 5A,\"X", "ERR 12 MISSING QUOTE", 0},
    {"10 DATA", "ERR 3 IMPROPER STATEMENT", 0},
    {"10 PACKFMT 40000 X", "ERR 11 ILLEGAL X VALUE", 0},
    {"10 DLG CALL FUNCTION \"F\"(1,2,3,4,5,6,7,8,9)", "ERR 41 TOO MANY ARGUMENTS", 0},
    {"10 SUB S(#0)", "ERR 10 IMPROPER FILE NUMBER", 0},
    {"10 CALL DLL L(#1)", "ERR 14 CANT PASS FILE TO DLL", 0},
    {"10 TOTALS ON " "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1",
     "ERR 113 TOO MANY EXPRESSIONS", 0},
    // a type word names a number's type: no string, no AS TYPE after it
    {"10 DEF FNT(INTEGER A AS Customer)", "ERR 21 IMPROPER EXPRESSION", 0},
    {"10 SUB S(REAL A:Customer)", "ERR 15 IMPROPER DELIMITER: ')' EXPECTED", 0},
    {"10 SUB S(REAL A$)", "ERR 15 IMPROPER VARIABLE", 0},
    {"10 COM INTEGER A AS Customer", "ERR 17 IMPROPER EXPRESSION", 0},
    {"10 COM SHORT A$", "ERR 14 IMPROPER VARIABLE", 0},
    {"10 COM INTEGER #1", "ERR 15 IMPROPER VARIABLE", 0},
    // a keyword spread by blanks must not run into the next word
    {"10 X=T AN(1)", "ERR 7 IMPROPER STATEMENT", 0},
};

TEST(Compile, Errors)
{
    for (const auto& c : k_errors)
        EXPECT_EQ(words(c.text, c.syntax), c.want) << c.text;
}

TEST(Compile, Scanning)
{
    // blanks inside keywords and line numbers in the classic syntax
    EXPECT_EQ(words("1 0 P R I N T"), "051D 08C0");
    // PRINTX is PRINT followed by X
    EXPECT_EQ(words("10 PRINTX"), "051D 08E6 8000 08C0");
    // free case: print x is PRINT X; printer = 1 is an assignment
    EXPECT_EQ(words("10 print x", 2), "051D 08E6 8000 08C0");
    EXPECT_EQ(words("10 printer = 1", 2), "06B4 0896 8000 8006 08C0");
    // free case: TOTAL is the function, TOTALS a name
    EXPECT_EQ(words("10 x=total(a)", 2), words("10 X=TOTAL(A)"));
    EXPECT_EQ(words("10 x=totals", 2), "06B4 0896 8000 8003 08C0");
    EXPECT_EQ(words("10 for i=1 to n", 2), words("10 FOR I=1 TO N"));
    // free case, words of the statement's word table: a word that ends
    // inside a longer name is that name; where no table applies it is a name
    EXPECT_EQ(words("10 print page", 2), words("10 PRINT PAGE"));
    EXPECT_EQ(words("10 print pages;tab1", 2), words("10 PRINT Pages;Tab1"));
    EXPECT_EQ(words("10 x = page", 2), words("10 X=Page"));
    EXPECT_EQ(words("10 sort by a$ des,b", 2), words("10 SORT BY A$ DES,B"));
    // a delimiter word ended by a blank is not read as a function: X AS N...
    // is no ASN, so a line written in free case compiles again as listed
    EXPECT_EQ(words("10 DIM X AS Nobody"), words("10 dim x as nobody", 2));
    EXPECT_EQ(words("10 X=ASN(A)"), words("10 x=asn(a)", 2));
    // blank-separated names: a blank ends a name, keywords may be spread
    // (a blank after a one-letter name is checked in the table below)
    EXPECT_EQ(words("10 PRINT Ab c", 1), "ERR 12 IMPROPER CHARACTER");
    EXPECT_EQ(words("10 PRINT Ab c", 0), "051D 08E6 8000 08C0");
    // 32767 is an integer, 32768 a real constant
    EXPECT_EQ(words("10 GOTO 32767"), "03B3 8000");
    // LIST typed without a line number: a literal must not be empty
    EXPECT_EQ(words("LIST \"\"", 0, 2), "ERR 5 EMPTY STRING");
    EXPECT_EQ(words("LIST 10,20", 0, 2), "040C 0002 000A 0014");
    // INPUT typed without a line number is refused, as a text statement
    // allowed; LIST the other way round
    EXPECT_EQ(words("INPUT A", 0, 2), "ERR 0 INPUT  NOT ALLOWED HERE");
    EXPECT_EQ(words("INPUT A", 0, 1), "03D0 08E6 8000 08C0");
    EXPECT_EQ(words("LIST", 0, 1), "ERR 0 LIST NOT ALLOWED HERE");
    // an unsupported keyword
    EXPECT_EQ(words("10 XCOPY A"), "ERR 3 XCOPY: UNSUPPORTED KEYWORD");
    // numbers: 1.5E at the end is 1.5 followed by the name E; overflow
    EXPECT_EQ(words("10 X=1.5E"), "ERR 8 IMPROPER STATEMENT");
    EXPECT_EQ(words("10 X=1E999"), "ERR 5 IMPROPER NUMBER");
    EXPECT_EQ(words("10 X=99999999999999999999999999"), "06B4 0896 8000 8003 08C0");
    // a label: its reference stands before the statement code; the column
    // word holds the keyword's 1-based position and the line length
    EXPECT_EQ(words("10 Start: PRINT"), "8000 051D 08C0");
    EXPECT_EQ(cg_line[0], 10);
    EXPECT_EQ(cg_line[1], 0x0B05);
    EXPECT_EQ(cg_newsyms[1], 0x1200 | 5);
    // a line with only a number
    EXPECT_EQ(words("10"), "000A");
}

// The classic syntaxes skip blanks inside keywords, yet the lister writes a
// blank between words that stand apart, and the free-case syntax reads its
// lines word by word. Each line must read in the classic syntaxes as it
// reads in free case: a one-letter name before a blank stays a name, and a
// keyword does not run across a blank into the next word.
TEST(Compile, WordsApartStayApart)
{
    const struct {
        const char* classic;
        const char* free_case;
    } cases[] = {
        {"10 X=T AND B", "10 x=t and b"},               // no TAN
        {"10 X=NOT T AND B", "10 x=not t and b"},
        {"10 X=T OR B", "10 x=t or b"},                 // no TO
        {"10 X=T EXOR B", "10 x=t exor b"},
        {"10 FOR I=1 TO A STEP 2", "10 for i=1 to a step 2"},  // no AS
        {"10 X=PI DIV 2", "10 x=pi div 2"},             // no PID
        {"10 IF P IS A Cls THEN 10", "10 if p is a cls then 10"},  // no PI
        {"10 IN DATA SET S IN COM USE ALL", "10 in data set s in com use all"},  // no SIN
        {"10 IN DATA SET M IN COM USE ALL", "10 in data set m in com use all"},  // no MIN
        {"10 DIM X AS N", "10 dim x as n"},             // no ASN
        {"10 X=S MOD 2", "10 x=s mod 2"},
        // blanks inside one word are still skipped
        {"10 X=TA N(1)+AB S(2)", "10 x=tan(1)+abs(2)"},
        {"10 IF A< >B THEN 10", "10 if a<>b then 10"},
        {"10 X=A* *2", "10 x=a^2"},
        {"10 ON X GO TO 10,20", "10 on x goto 10,20"},
    };
    for (const auto& c : cases) {
        std::string want = words(c.free_case, 2);
        EXPECT_EQ(want.rfind("ERR", 0), std::string::npos) << c.free_case << ": " << want;
        EXPECT_EQ(words(c.classic, 0), want) << c.classic;
        EXPECT_EQ(words(c.classic, 1), want) << c.classic << " (blank-separated names)";
    }
    // every one-letter name and every function without argument, before
    // every word that the lister sets off by blanks
    std::vector<std::string> lefts;
    for (char c = 'A'; c <= 'Z'; c++)
        lefts.push_back(std::string(1, c));
    for (const char* f : {"PI", "RND", "RES", "ERRN", "ERRL", "CURKEY", "PID", "PPID", "CLOCK",
                          "LASTKEY", "TYPEAHEAD", "HOLE", "XPOS", "DVP", "AVAIL"})
        lefts.push_back(f);
    const char* forms[] = {"10 X=%s AND B", "10 X=%s OR B", "10 X=%s EXOR B", "10 X=%s DIV B",
                           "10 X=%s MOD B", "10 FOR I=%s TO %s STEP %s", "10 IF %s THEN 10",
                           "10 ON %s GOTO 10,20", "10 ON %s GOSUB 10", "10 X=NOT %s AND B"};
    for (const std::string& l : lefts) {
        std::string low = l;
        for (char& ch : low)
            ch = (char)std::tolower((unsigned char)ch);
        for (const char* f : forms) {
            char classic[96], free_case[96];
            std::snprintf(classic, sizeof classic, f, l.c_str(), l.c_str(), l.c_str());
            std::snprintf(free_case, sizeof free_case, f, low.c_str(), low.c_str(), low.c_str());
            std::string want = words(free_case, 2);
            if (want.rfind("ERR", 0) == 0)
                continue;  // not a line of the language (FOR PI=...)
            EXPECT_EQ(words(classic, 0), want) << classic;
            EXPECT_EQ(words(classic, 1), want) << classic << " (blank-separated names)";
        }
    }
}

}  // namespace

namespace {

std::string sub_words(const char* text)
{
    parse_in_sub = 1;
    std::string s = words(text);
    parse_in_sub = 0;
    return s;
}

// Declarations in a subprogram take expressions as bounds and lengths.
// The push-back stack holds ten tokens; the eleventh is an error.
TEST(Compile, PushBackStack)
{
    scan_line_start(0, "A", 1);  // pushes the expression start token
    scan_value v{};
    for (int i = 0; i < 9; i++)
        pb_push(YT_NAME, v);
    bool thrown = false;
    try {
        pb_push(YT_NAME, v);
    } catch (const cg_syntax_error&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_STREQ(cg_errmsg, "PB-Stack overflow");
}

TEST(Compile, DeclarationsInSubprograms)
{
    EXPECT_EQ(sub_words("10 DIM A(N),B$[L]"), "030C 8000 090A 08E9 8003 08CC 0925 8006 0913 08E9 8009 08D4 08C0");
    EXPECT_EQ(sub_words("10 COM A(*),B$"), "029D 8000 090D 0925 8003 0910 08C0");
    EXPECT_EQ(sub_words("10 REAL A(1:N)"), "0586 8000 090A 08E9 8003 08C4 08E9 8009 08CC 08C0");
}

TEST(Compile, ProceduresAndMethods)
{
    EXPECT_EQ(words("10 DEF FNS$(A$)=A$&\"X\""),
              "02ED 8000 0001 8003 08BD FF01 5800 08BA 8003 79ED 09FC 79F1 08C0");
    EXPECT_EQ(words("10 SUB Pt:Move(INTEGER N,#2)"), "2025 8000 8003 0002 0A1B 8007 0A05 0002 08C0");
    EXPECT_TRUE(cg_newer);
    EXPECT_EQ(words("10 CALL P"), "0258 06D1 8000 0000 08C0");
    EXPECT_EQ(words("10 DEL SUB P TO END"), "02FE 8000 0825 06EF 08C0");
}

TEST(Compile, ExpressionLinesAndVariableLists)
{
    EXPECT_EQ(words("A+1", 0, 0), "0872 8000 8003 08C0");
    EXPECT_EQ(words("A$", 0, 0), "08E3 8000 08C0");
    EXPECT_EQ(words("A,B$,C(*)", 0, -1), "08E6 8000 08D0 08E3 8003 08D0 0901 8006 08C0");
}

// The most operations a line of 255 words can hold still compile: the
// evaluator and the lister hold as many temporaries as one expression may
// have operations.
TEST(Compile, LongExpressions)
{
    std::string t = "10 X=";
    for (int i = 0; i < 124; i++)
        t += "-";
    t += "1";
    EXPECT_EQ(words(t.c_str()).substr(0, 4), "06B4");
    EXPECT_LE(cg_nline, CG_MAX_WORDS);
    t = "10 X=";
    for (int i = 0; i < 140; i++)
        t += "-";
    t += "1";
    EXPECT_EQ(words(t.c_str()).substr(0, 3), "ERR");
    EXPECT_STREQ(cg_errmsg, "INTERNAL CODE EXCEEDS MAXIMUM");
    // 84 symbols on one line compile, the 85th is too many
    std::string s = "10 DIM A0";
    for (int i = 1; i < 84; i++)
        s += ",A" + std::to_string(i);
    EXPECT_EQ(words(s.c_str()).substr(0, 4), "030C");
    s += ",B";
    EXPECT_EQ(words(s.c_str()).substr(0, 3), "ERR");
    EXPECT_STREQ(cg_errmsg, "TOO MANY SYMBOLS");
}

}  // namespace

namespace {

// One representative line for every statement class: each must compile
// (the exact words of the common ones are checked above).
TEST(Compile, EveryStatementClass)
{
    const char* const lines[] = {
        "10 PACKFMT A,3 X,SKP 2,B$;\"X\"", "10 PACK USING 100;A$", "10 UNPACK USING 100;A$",
        "10 DBOPEN (B$,\"S\",1,S(*))", "10 DBCLOSE (B$,\"S\",1,S(*))", "10 DBPUT (B$,\"S\",1,S(*),\"L\",R$)",
        "10 DBFIND (B$,\"S\",1,S(*),\"I\",K)", "10 DBGET (B$,\"S\",1,S(*),\"L\",R$,K$)",
        "10 DBINFO (B$,\"S\",1,S(*),R$)", "10 DBCREATE \"X\";\"P\",\"Q\",S",
        "10 IN DATA SET LIST A,B$,3 X", "10 IN DATA SET \"S\" USE A,B$", "10 IN DATA SET \"S\" FREE",
        "10 PREDICATE P$ FROM \"I\",1;\"J\",\"X\"", "10 DBBEGIN (\"S\",1,S(*))", "10 DBCOMMIT (1,S(*))",
        "10 DBROLLBACK (1,2,S(*))", "10 DBLOGON (\"U\",\"P\")", "10 WORKFILE IS #1;THREAD IS \"A\",\"B\":2",
        "10 SORT BY A,B$ DES", "10 REPORT HEADER WITH 2 LINES USING 100;A", "10 HEADER 1 USING \"X\"",
        "10 TRIGGER BREAK 1", "10 TOTALS ON A,B", "10 END REPORT", "10 PAGE LENGTH 60,2;3",
        "10 BREAK 1 WHEN A CHANGES BY 2", "10 BREAK 2 WHEN A$ CHANGES", "10 PAUSE AFTER 3 PAGES",
        "10 BEGIN REPORT 100", "10 DBSTORE \"A\";\"B\" TO \"C\" ON \"D\"", "10 DBPASS \"A\",1,\"B\" TO \"C\"",
        "10 DBMAINT \"A\",\"B\" TO \"C\"", "10 READ DBPASSWORD \"A\",\"B\";C$(*)",
        "10 XASSIGN #1 TO \"F\";DATA,UPDATE", "10 XPURGE \"F\",1;DATA", "10 LOAD FORM \"F\",A(*)",
        "10 CATGETMSG 1,2;M$", "10 POPUP BOX 1,2,\"X\",R", "10 LOAD DLL Lib,\"L\",1", "10 DEL DLL Lib",
        "10 CALL DLL Lib(A,B$)", "10 QFIND \"A\",\"B\",\"C\";1", "10 DLG LOAD \"D\";S", "10 DLG NEW \"D\",\"C\";S",
        "10 DLG SET \"D\",A$(*);S", "10 DLG GET \"D\",A;S", "10 DLG DO \"D\",A,B$;S",
        "10 DLG CALL METHOD \"D\",\"M\"(1,\"X\"),R;S", "10 XPACK A$ FROM A,B$,C(*)", "10 XUNPACK A$",
        "10 ON KEYBD #1,2 GOSUB 100", "10 SETENV \"A\",\"B\"", "10 ON INPUT #1", "10 TRACE PAUSE 100,2",
        "10 TRACE 10,20", "10 TRACE VARIABLES A,B$(*)", "10 MAT PRINT#1;A,B", "10 MAT PRINT A;B",
        "10 MAT READ#1;A(2)", "10 MAT READ A(2,3)", "10 MAT INPUT A$", "10 MAT A=(2)*B", "10 MAT A=B*C",
        "10 MAT A=TRN(B)", "10 MAT A=ABS(B)", "10 MAT A=B*(2)", "10 MAT A=(0)", "10 ON DELAY 5 GOSUB 100",
        "10 IF A=1 THEN PRINT A", "10 LET A=1", "10 A=1", "10 DEL 10", "LIST 10;5", "RUN", "RUN \"P\",10",
        "FETCH 10", "CONT", "HOP", "LIST SUB S", "10 DEL FN F$", "REN 100,10", "AUTO 10", "10 FOR I=1 TO 2",
        "10 NEXT I", "10 DEF FNF(X)=X", "10 SUB S", "10 WAIT", "10 SLEEP 1", "10 CALL S", "10 SECURE 10,20",
        "10 COMMAND \"X\",A$,S", "10 SCRATCH KEY #1,2", "10 ON KEY #1,2,#3:\"L\" GOSUB 100",
        "10 OFF KEY #1", "10 REQUEST 1,S", "10 LOCK #1,S", "10 RELEASE 1", "10 CRTCOLS=80",
        "10 OPTION BASE 0", "10 REDIM A(2),B$(3:4)", "10 STOP", "10 SELECT A$", "10 CASE \"A\" TO \"C\"",
        "10 CASE ELSE", "10 EXIT IF A", "INDENT 0,2", "10 DISC STATUS A(*)", "10 FIXED 2", "10 ON END #1 GOTO 100",
        "10 ON ERROR CALL S", "10 ON UNDEFINED CALL S", "10 GOTO 10", "10 GOSUB 10", "10 ON A GOSUB 10,20", "10 ON A CALL S,T",
        "10 RETURN A$", "10 REM", "10 ! x", "10 RANDOMIZE", "10 CURSOR PALL,IF#1,(,2)", "10 COM REAL A(3),B$[5],#2",
        "10 SHORT A", "10 DIM A AS Pt,STRUCT P", "10 PRINT A,B;", "10 IMAGE 5A,2X,3D.DD", "10 DISP USING \"X\";A",
        "10 LINPUT \"P\";A$", "10 ACCEPT A$", "10 INPUT A,B$", "10 ENTER A,B$", "10 READ A", "10 RESTORE 10",
        "10 DATA 1", "10 PRINTER IS \"F\",SIZE(2),TRANSPARENT", "10 SYSTEM PRINTER IS STDOUT",
        "10 PRINT #1,2;A,B END", "10 READ #1;A,B$", "10 PRINT LABEL \"A\" ON \"B\"", "10 READ LABEL A$ ON \"B\"",
        "10 DBASE IS \"D\"", "10 DOOR UNLOCK", "10 SAVE \"F\",10,20", "10 GET \"F\"", "10 RE-STORE BIN \"F\",\"K\"",
        "10 RESAVE \"F\"", "10 LOAD BIN \"F\"", "10 STORE KEY \"K\"", "10 LOAD SUB \"F\",1,2;3,4",
        "10 LOAD \"F\",\"G\",10", "10 CREATE \"F\",10,2;DATA", "10 PURGE \"F\",\"K\"", "10 PROTECT \"F\",\"K\"",
        "10 MSI \"V\"", "10 ASSIGN #1 TO \"F\",S,\"K\";BUFFERED,CHECKREAD,READONLY,EBCDIC",
        "10 ASSIGN \"F\" TO #1;APPEND", "10 BUFFER #1", "10 RENAME \"A\" TO \"B\",\"K\"", "10 COPY \"A\" TO \"B\",\"K\"",
        "10 CAT \"V\",DATA", "10 RE-STORE \"F\";\"fmt=tag\"", "10 STORE \"F\",\"K\";\"fmt=tag\"",
        "10 TYPE Pt EXTENDS Base", "10 NEW P AS Pt", "10 NEW STRUCT P=Q", "10 DELETE P", "10 DEL CLASS Pt",
        "10 WITH P", "10 DEF FN F", "10 FNEND", "10 PRINT FNF(A,B$,(C),D(*),#1)",
    };
    for (const char* l : lines) {
        int mode = (l[0] >= '0' && l[0] <= '9') ? 3 : 2;
        std::string w = words(l, 0, mode);
        EXPECT_NE(w.substr(0, 3), "ERR") << l << ": " << w;
    }
}

}  // namespace
