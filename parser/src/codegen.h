// Code generator and parse entry points.
//
// The code generator builds the token code of one line while the parser runs:
// it keeps the pending operands of the current expression on a small stack,
// emits each operation with its operands when the parser reduces it, records
// every symbol the line uses in a list of temporary symbols and at the end
// turns those into symbol ids of the target segment.
//
// Syntax errors: syntax_error() stores the message and the column and throws
// cg_syntax_error, a C++ exception that never leaves the compiler: every
// parse entry point catches it and returns its failure value. Errors of the
// interpreter (an executed statement, a segment overflow) travel the usual
// way through raise_error and the error frames.
#pragma once

#include <cstdint>

struct SEGMENT;
struct RES;

// Limits of one line.
#define CG_MAX_WORDS 255   // words of one compiled line
#define CG_MAX_SYMS 84     // symbol references of one line
#define CG_MAX_ESTACK 60   // pending operands of one expression
#define CG_MAX_COUNTS 20   // open argument / subscript / item lists
// Operations of one expression. Every operation leaves one temporary, so the
// evaluator's stack of temporaries and the lister's operand stack must hold
// at least this many entries: an expression that compiles must also run and
// list.
#define CG_MAX_OPS 160
#define CG_TEMP_BASE 0x79ed  // operand word of temporary i: CG_TEMP_BASE + 4 * i

// Thrown by syntax_error; caught only by the entry points of this module.
struct cg_syntax_error {};

// Message and 0-based column of the last syntax error.
extern char cg_errmsg[128];
extern int cg_errcol;

[[noreturn]] void syntax_error(int col, const char* msg);

// ---------------------------------------------------------------------------
// Emission (used by the scanner and the parser).

void cg_reset_line();                     // start a new line: clears all state
void cg_emit(uint32_t w);                 // one intermediate word
int cg_pos();                             // number of words emitted so far
void cg_patch(int pos, uint32_t w);       // rewrite an emitted word
uint32_t cg_word(int pos);
void cg_stmt_code(uint32_t code);         // PDROM before an extended code
void cg_sec_code(uint32_t code);          // SDROM before an extended code
void cg_patch_stmt(uint32_t code);        // replace the line's statement code
void cg_text(const char* text, int len);  // text block (string literal)
void cg_comment(int col, const char* text, int len);  // text block + column
void cg_set_stmt_pos(int pos);            // where the statement code stands
// A trailing comment: kept until the statement's code is complete.
void cg_pending_comment(int col, int pos, int len);

// Temporary symbols; each returns 0x10000 | index.
uint32_t cg_sym_const(const uint8_t packed[8]);
uint32_t cg_sym_lineno(int n);
uint32_t cg_sym_ref(int kind, const char* name);   // LLABEL, LNFUN, LSFUN, LSUB
uint32_t cg_sym_var(int cls, int dims, const char* name);  // classes 3..8

// Expression stack entry kinds.
enum {
    CGE_RESULT = 0, CGE_CONST = 1, CGE_NNAME = 3, CGE_SNAME = 4,
    CGE_UNAME = 7, CGE_REF = 8
};

struct cg_entry {
    int kind;
    int opnum;          // result: operation number
    int codepos;        // result: position of the operation's code word
    int dims;           // names: dimension count (0 scalar)
    int refkind;        // reference names: LLABEL ... LSUB
    int cls;            // numeric names: class for a new entry (5 REAL)
    uint8_t packed[8];  // constants
    char name[27];
};

void cg_push_name(int kind, int dims, const char* name, int cls = 5);
void cg_push_ref(int refkind, const char* name);
void cg_push_const(const uint8_t packed[8]);
void cg_push_int(int v);                  // an integer constant, as REAL
const cg_entry* cg_top(int depth = 0);    // 0 the top entry; null if none
int cg_depth();
void cg_pop_discard();

// Emits one operation: the code (SDROM before an extended code), the fixed
// words, then one operand word for each of the top n stack entries (deepest
// first). Pushes the result.
void cg_dump(int n, uint32_t code, const uint32_t* fixed = nullptr, int nfixed = 0);
// Emits an operation on an array or a procedure: the code, the operand
// word of the entry below the top n (the array, the function or the
// subprogram), the fixed words (a count), then the n top entries.
void cg_dump_array(uint32_t code, int n, const uint32_t* fixed, int nfixed);
void cg_mark_newer();                     // the line uses newer features
// Emits the operand word of the top entry without an operation and pops it
// (raw symbol operands of statements).
void cg_operand();
void cg_new_expr();                       // restart the operation count

// Count words: a placeholder whose value later actions set.
int cg_count_start();                     // emits 0, returns its position
void cg_count_set(int pos, uint32_t v);
void cg_count_open();                     // open argument/subscript list
void cg_count_close();

// Newer-features flag and target segment of the line.
extern int cg_newer;
extern int cg_new_segment;                // the line starts a new segment

// Resolution: turns the temporary references into symbol ids against the
// symbol table given (may be empty). The compiled line and the new symbol
// words are left in cg_line / cg_newsyms. With setlen the number of words
// is stored in the header's length byte.
void cg_addsymbol(const uint16_t* symtab, int symsz, bool setlen, int lnoffset);
extern uint16_t cg_line[CG_MAX_WORDS + 1];
extern int cg_nline;
extern uint16_t cg_newsyms[CG_MAX_SYMS * 15];
extern int cg_nnewsyms;

// ---------------------------------------------------------------------------
// Compiling without a segment (tests, tools): compiles one line against the
// symbol table given and leaves the result in cg_line / cg_newsyms.
// mode as for scan_line_start. Returns the scanner's start result (0 empty,
// 1 line number only, 2 numbered, 3 not numbered) or -1 after a syntax error
// (message in cg_errmsg, column in cg_errcol).
int cg_compile(int mode, const char* text, int len, int syntax,
               const uint16_t* symtab = nullptr, int symsz = 0);

// ---------------------------------------------------------------------------
// Code read from outside (program files): a line is sound when it is a line
// this code generator writes. It is listed and compiled again against its
// segment's own symbol table, and must give the same words with no new
// symbol; only the listing columns (the high byte of the length word and
// the column words of comments, DATA and IMAGE text) may differ, and a
// symbol id may name another entry with the same contents. A line that
// starts a segment (SUB, multi-line DEF FN) is refused in the main program.
// The segment's structure (line chain, symbol entries) must have been
// checked before (seg_verify). 1 when sound, else 0.
int cg_verify_line(const SEGMENT* seg, const uint16_t* line);
// Every line of a segment; 1 when all are sound. Lines of a shape already
// proven sound are decided without compiling them again (codecheck.h).
int cg_verify_code(const SEGMENT* seg);
// Word i of the line compiled last: 1 when the compiler wrote a symbol
// there, with the kind of symbol it looked up (0 constant, 1 reference,
// 3 to 8 variable) and its sub-kind (reference kind or dimensions).
int cg_last_symbol(int i, int* kind, int* sub);
// Word i of the line compiled last: 1 when the text block of a string
// literal starts there, 2 when that of the trailing comment, 3 when that of
// a REM or "!" statement, else 0.
int cg_last_text(int i);
// The scanner tells that the text block it writes next is the rest of a
// REM or "!" line.
void cg_note_rest_text(int col, int len);
// Do the entries at word offsets oa and ob of seg's symbol table name the
// same thing? (The value word is run-time state and does not count.)
bool cg_same_entry(const SEGMENT* seg, int oa, int ob);
// The offset of the entry the compiler finds in a symbol table for a symbol
// of that kind whose words (packed constant, line number or name) are
// given: the first entry that matches, or -1.
int cg_find_symbol(int kind, int sub, const uint16_t* words, int nwords, const uint16_t* symtab, int symsz);
// While one lives, the checks above remember what each listed text compiled
// to, so that a text met again, in any segment, is not compiled again (the
// line number apart, which only gives the line's first word). A loader
// keeps one for the time of a load, during which nothing changes how a
// text compiles.
struct cg_verify_memo {
    cg_verify_memo();
    ~cg_verify_memo();
    cg_verify_memo(const cg_verify_memo&) = delete;
    cg_verify_memo& operator=(const cg_verify_memo&) = delete;

private:
    bool owner;  // the outermost of nested ones holds the memo
};

// ---------------------------------------------------------------------------
// Parse entry points.
//
// Services of the interpreter that the entry points use; the kernel installs
// them at start-up. While one is missing, running a statement or an
// expression reports 1004 ("Keyword not recognized").
//   cg_exec_hook      runs the compiled statement: buf is the line (header
//                     included), stmt its statement code word; returns 0 or
//                     an error number
//   cg_eval_hook      evaluates the compiled expression at `expr` into res
//   cg_prerun_hook    prepares the symbols appended to seg from word `from`
//   cg_busy_hook      0, or the error number (42) when the line at ofs of
//                     seg may not be replaced or deleted
extern int (*cg_exec_hook)(uint16_t* buf, uint16_t* stmt);
extern void (*cg_eval_hook)(uint16_t* expr, RES* res);
extern void (*cg_prerun_hook)(SEGMENT* seg, int32_t from);
extern int (*cg_busy_hook)(SEGMENT* seg, int32_t ofs);

// State the entry points keep for the command loop.
extern int prog_modified;      // the program changed since it was stored
extern int auto_line;          // next automatic line number, 0 when off
extern int auto_step;
// Set by GET, LINK and MERGE while they load program text (the symbol
// table of a COMMAND statement is then left as it is).
extern int cg_text_loaded;

int enter_line(const char* text, int len, int nln);
int syntax_and_store(const char* text, int len, int lnoffset, int nln);
int exec_text_stmt(const char* text, int len, int flag, uint16_t* buf);
int eval_text_expr(const char* text, int len, int flag, RES* res);
int compile_text_line(const char* text, int len);
