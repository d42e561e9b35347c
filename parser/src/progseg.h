// Program segments, symbol tables and the token-code layout.
//
// A program is a list of segments starting at root_segment: the main program
// first, then subprograms, multi-line functions and methods. Each segment owns
// its token code and its symbol table, both arrays of 16-bit words.
//
// Token code of one line:
//   word 0   line number (LN_MASK; 0 in a line compiled for immediate use)
//   word 1   low byte: words of the whole line, header included (<= 255);
//            high byte: listing column of the statement keyword
//   [label]  symbol id of an LLABEL entry (bit 15 set)
//   [PDROM]  escape before an extended statement code (bit 15 set)
//   code     statement code, then its operands
//   EOL      ends the statement (DATA and IMAGE: one text block instead)
//   [text]   optional trailing comment (a text block with its column word)
//
// Text block: 0xFF00 | n, then n bytes two a word, first byte in the high
// byte (an odd last byte leaves the low byte 0); comments, DATA and IMAGE
// text add one word with the 1-based source column.
//
// Symbol table entry: value word, info word, then by class the packed REAL
// constant (4 words), the line number (1 word) or the name (two characters
// a word, first in the high byte, odd last character followed by 0).
// A symbol id in token code is 0x8000 | the entry's word offset.
//
// REAL constants hold their 8-byte packed decimal form in the four words
// after the info word, byte 2i in the high byte of word i, so that the words
// compare in the order of the bytes.
//
// Pointers in 32-bit cells: records that heap cells or saved blocks must
// name (segments, classes) are named by 32-bit handles from the handle
// table of heap.h, never by raw pointers, so every cell count stays as it
// is on a 32-bit machine. Every segment gets its handle when it is created;
// seg_from_handle() gives null once the segment has been destroyed.
#pragma once

#include <cstdint>
#include <cstddef>

#include "dec.h"
#include "kvassert.h"
#include "kwcodes.h"
#include "vartype.h"

// ---- token-code constants -------------------------------------------------

constexpr uint16_t LN_MASK = 0x7fff;       // line number bits of word 0
constexpr uint16_t PDROM = KW_PDROM;          // escape before extended statement codes
constexpr uint16_t SDROM = KW_SDROM;          // escape before extended secondary codes
constexpr uint16_t EOL = KW_EOL;            // end of a statement
constexpr uint16_t IMPLIED_LET = KW_IMPLIED_LET;    // assignment written without LET
constexpr uint16_t TEXT_BLOCK = 0xff00;    // high byte of a text block's length word
constexpr uint16_t TEMP_ID_BASE = 0x79ed;  // temporary i of an expression: base + 4 i
constexpr int MAX_EXPR_TEMPS = 160;        // operations of one expression
constexpr int MAX_LINE_WORDS = 255;
constexpr int MAX_CODE_WORDS = 65279;
constexpr int MAX_SYM_WORDS = 0x7fff;
// A symbol id is 0x8000 | the entry's offset, so an entry at 0x7f00 or
// beyond would get an id of the text-block form 0xff00 | n: where the code
// allows a trailing comment after an optional symbol (a line reference after
// THEN, TRACE PAUSE, ...) such an id cannot be told from the comment. New
// entries therefore start below this offset.
constexpr int SYM_ID_OFS_LIMIT = 0x7f00;
constexpr int MAX_SYMBOL_NAME = 26;
constexpr int MAX_ENTRY_WORDS = 15;

// Line header access.
inline int ln_number(const uint16_t* line) { return line[0] & LN_MASK; }
inline int ln_length(const uint16_t* line) { return line[1] & 0xff; }
inline int ln_column(const uint16_t* line) { return line[1] >> 8; }
inline uint16_t ln_header(int len, int col) { return (uint16_t)((col & 0xff) << 8 | (len & 0xff)); }

inline uint16_t temp_id(int i) { return (uint16_t)(TEMP_ID_BASE + 4 * i); }
inline bool is_temp_id(uint16_t w)
{
    return w >= TEMP_ID_BASE && w < TEMP_ID_BASE + 4 * MAX_EXPR_TEMPS && (w - TEMP_ID_BASE) % 4 == 0;
}
inline int temp_index(uint16_t w) { return (w - TEMP_ID_BASE) / 4; }

// Text blocks.
inline bool is_text_block(uint16_t w) { return (w & 0xff00) == TEXT_BLOCK; }
inline int text_len(uint16_t w) { return w & 0xff; }
inline int text_words(int nbytes) { return (nbytes + 1) / 2; }
// Packs n bytes (0..255) two a word into dst, first in the high byte.
// Returns the words written (text_words(n)); the length word is not written.
int text_pack(uint16_t* dst, const char* src, int n);
// Unpacks n bytes from packed words into dst (no terminator added).
void text_unpack(char* dst, const uint16_t* src, int n);

// ---- symbol table ---------------------------------------------------------

// Classes (info bits 12-15): constants, line references and the variable
// types of vartype.h.
constexpr int SYM_CONST = 0;
constexpr int SYM_LREF = 1;

// Reference kinds of class 1 (the whole top seven bits of info).
constexpr uint16_t LREF = 0x1000;    // class 1 with kind 0: line number
constexpr uint16_t LLABEL = 0x1200;
constexpr uint16_t LNFUN = 0x1800;
constexpr uint16_t LSFUN = 0x1a00;
constexpr uint16_t LSUB = 0x1e00;

constexpr uint16_t INFO_CONST = 0x0006;  // REAL constant entry
constexpr uint16_t INFO_LINEREF = 0x1003; // line-number reference entry

struct SYMTAB_ENTRY {
    uint16_t value;     // slot, code offset; 0xFFFF for an unresolved reference
    uint16_t info;      // class << 12 | dims or kind << 9 | entry words
    uint16_t data[MAX_ENTRY_WORDS - 2];  // constant, line number or name
};

inline int sym_ptype(uint16_t info) { return info >> 12; }
inline int sym_dims(uint16_t info) { return (info >> 9) & 7; }
inline uint16_t sym_lref_type(uint16_t info) { return info & 0xfe00; }
inline int sym_len(uint16_t info) { return info & 0xf; }
inline bool sym_is_utype(uint16_t info) { return sym_ptype(info) == VT_UTYPE; }
inline bool sym_is_var(uint16_t info) { return sym_ptype(info) >= 3 && sym_ptype(info) <= 8; }
inline bool is_symtab_id(uint16_t w) { return (w & 0x8000) != 0; }
inline int symid_offset(uint16_t id) { return id & 0x7fff; }
inline uint16_t make_symid(int ofs) { return (uint16_t)(0x8000 | ofs); }
// Words of the name of an entry (0 for constants and line references).
inline int sym_name_words(uint16_t info)
{
    int c = sym_ptype(info);
    if (c == SYM_CONST || (c == SYM_LREF && sym_lref_type(info) == LREF))
        return 0;
    return sym_len(info) - 2;
}

// ---- segments -------------------------------------------------------------

constexpr uint32_t SEGMENT_MAGIC = 0x5345474d;

// Segment flags.
constexpr uint32_t SEG_SECURED = 1;   // loaded with a key
constexpr uint32_t SEG_KEY_OK = 2;    // the key given at load time matched
constexpr uint32_t SEG_FEATURE = 4;   // program-file feature flag
constexpr uint32_t SEG_NEWER = 8;     // uses newer codes or long names

struct SFA_LINE;   // statement-frequency line record (profiler)

struct SEGMENT {
    uint32_t magic;        // SEGMENT_MAGIC while alive
    uint16_t* code;        // token code, owned; null when empty
    int32_t codesz;        // words in use
    int32_t codemax;       // words allocated
    uint16_t* symtab;      // symbol table words, owned
    int32_t symsz;         // words in use
    SEGMENT* link;         // next segment of the program
    char* fname;           // file it was loaded from, owned; null if typed in
    int32_t charset;       // 0 HP-ROMAN8, 1 ISO 8859-1, -1 no conversion
    uint32_t flags;        // SEG_SECURED ...
    int32_t segno;         // number of the segment in its program file
    SFA_LINE* sfa_linep;   // profiler line table
    void* sfa_hash;        // profiler hash table
    int32_t sfa_nlines;    // profiler line count
    int32_t active;        // activation count
    int32_t type;          // 0 main program file, non-zero separately loaded
    struct { SEGMENT* prev; SEGMENT* next; } lru;
    int32_t nln;           // loaded or edited without line numbers
    uint32_t handle;       // handle of this record (see top of file)
    uint32_t symmax;       // symbol words allocated
    SEGMENT* back;         // previous segment of the program (null: the root)
    uint64_t bind_gen;     // changes whenever one of its symbols is bound again
    uint64_t act_gen;      // changes when a call enters it keeping its bind_gen
};

extern SEGMENT* root_segment;       // main program, head of the list
extern SEGMENT* segment_lru_head;   // separately loaded units, most recent first
extern SEGMENT* segment_lru_tail;

// Called by kv__del_segment for a segment with profiler tables: writes the
// profile and frees the tables (sfa_linep must be null afterwards). Set by
// the profiler; null while profiling is off.
extern void (*seg_sfa_release)(SEGMENT* seg);

// Live segments of the program at most; seg_new refuses one more.
constexpr int32_t MAX_SEGMENTS = 500000;
extern int32_t segment_count;       // live segments

// Advanced whenever the code of any segment may change: a line inserted,
// deleted or moved, a segment created, read or destroyed. A position found
// by scanning code stays right while this is unchanged.
extern uint32_t seg_code_gen;

// The two generations below, and the stamp that holds both. Every change
// of either (a store, a step) renews the stamp.
template <bool SYM>
struct BIND_GEN {
    uint64_t v;
    operator uint64_t() const { return v; }
    inline BIND_GEN& operator=(uint64_t x);
    inline BIND_GEN& operator++();
    inline uint64_t operator++(int);
};
// Advanced whenever what a symbol of any segment stands for may change:
// with seg_code_gen, and whenever a symbol of no known segment is given a
// variable or loses it, a variable slot is emptied, a symbol table grows
// or shrinks, the pool is reset or the trace level changes (filling a slot
// changes nothing found: see add_var and add_tmp_var). A symbol of a known segment bound again changes that segment's
// bind_gen instead. A variable cell found through a symbol of the current
// segment stays right while both are unchanged.
extern BIND_GEN<true> sym_bind_gen;
// The bind_gen of the current segment (0 without one). Every bind_gen is
// taken from one counter, which stops the stamp when it reaches 2^32.
extern BIND_GEN<false> cur_bind_gen;
// sym_bind_gen and a segment's bind_gen in one word, so that what was
// found under them is told to hold still by a single compare: bind_stamp
// is the word of the current segment; what is found is kept with
// bind_stamp_keep, or with bind_stamp_keep_of(bind_gen) for another
// segment. While sym_bind_gen is below 2^31 and every bind_gen below 2^32
// each pair has a word of its own (bit 63, sym_bind_gen, bind_gen) and
// bind_stamp is bind_stamp_keep. From the first that passes its limit on
// (bind_stamp_stop), every word kept is odd and bind_stamp even, so that
// nothing kept is taken as holding again (the finding goes the whole way
// every time).
extern uint64_t bind_stamp;
extern uint64_t bind_stamp_keep;
extern uint64_t bind_stamp_sym;   // bit 63 and sym_bind_gen, or 1 when stopped
extern uint64_t bind_stamp_flip;  // 0, or 1 when stopped
void bind_stamp_stop();
inline uint64_t bind_stamp_keep_of(uint64_t bind) { return bind_stamp_sym | bind; }
inline void bind_stamp_renew_bind()
{
    const uint64_t k = bind_stamp_sym | cur_bind_gen.v;
    bind_stamp_keep = k;
    bind_stamp = k ^ bind_stamp_flip;
}
inline void bind_stamp_renew_sym()
{
    const uint64_t sym = sym_bind_gen.v;
    if (sym >> 31) [[unlikely]]
        bind_stamp_stop();
    else if (!bind_stamp_flip)
        bind_stamp_sym = 1ull << 63 | sym << 32;
    bind_stamp_renew_bind();
}
template <bool SYM>
inline void bind_gen_renew()
{
    if (SYM)
        bind_stamp_renew_sym();
    else
        bind_stamp_renew_bind();
}
template <bool SYM>
inline BIND_GEN<SYM>& BIND_GEN<SYM>::operator=(uint64_t x)
{
    v = x;
    bind_gen_renew<SYM>();
    return *this;
}
template <bool SYM>
inline BIND_GEN<SYM>& BIND_GEN<SYM>::operator++()
{
    ++v;
    bind_gen_renew<SYM>();
    return *this;
}
template <bool SYM>
inline uint64_t BIND_GEN<SYM>::operator++(int)
{
    const uint64_t old = v++;
    bind_gen_renew<SYM>();
    return old;
}

// Allocates a zeroed segment. With no program it becomes root_segment;
// otherwise it goes after `after`, or at the end when `after` is null.
// Returns null when memory is exhausted or MAX_SEGMENTS are alive.
// Constant time.
SEGMENT* seg_new(SEGMENT* after);

// For the end of the process: takes every segment out of the program
// without destroying them one by one, when destroying one would do no more
// than free its memory (no profile to write). Their memory stays reachable
// until the process ends. False (nothing done) while profiling is on.
bool seg_leave_all();

// Destroys a segment: 0, or -1 when it is not in the program's list.
// Constant time.
int kv__del_segment(SEGMENT* seg);

// The last segment of the program, or null without one. Constant time.
SEGMENT* seg_tail();

// Checks the magic word of a live segment (internal check).
inline void seg_check(const SEGMENT* seg)
{
    KV_ASSERT(seg != nullptr && seg->magic == SEGMENT_MAGIC);
}
// The segment named by a handle, or null when it has been destroyed.
SEGMENT* seg_from_handle(uint32_t h);

// The entry of symbol id `id` in the segment's table (internal checks:
// bit 15 set, entry inside the table).
inline SYMTAB_ENTRY* sym_entry(const SEGMENT* seg, uint16_t id)
{
    seg_check(seg);
    KV_ASSERT(is_symtab_id(id));
    int ofs = symid_offset(id);
    KV_ASSERT(ofs + 2 <= seg->symsz);
    SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(seg->symtab + ofs);
    KV_ASSERT(sym_len(e->info) >= 2 && ofs + sym_len(e->info) <= seg->symsz);
    return e;
}

// sym_entry with its checks in fewer compares, for the operand paths.
inline SYMTAB_ENTRY* sym_entry_fast(const SEGMENT* seg, uint16_t id)
{
    seg_check(seg);
    unsigned ofs = symid_offset(id);
    unsigned room = (unsigned)seg->symsz - ofs;  // words from the entry to the end
    KV_ASSERT((id & 0x8000) && (int)ofs + 2 <= seg->symsz);
    SYMTAB_ENTRY* e = (SYMTAB_ENTRY*)(seg->symtab + ofs);
    KV_ASSERT((unsigned)sym_len(e->info) - 2 <= room - 2);
    return e;
}

// The code offset a line or label reference entry holds, or -1 while it
// is unresolved. One bounds check on the id and one on the entry's class
// and kind (a line number or a label), for the jumps.
inline int sym_lref_offset(const SEGMENT* seg, uint16_t id)
{
    unsigned ofs = symid_offset(id);
    KV_ASSERT((id & 0x8000) && ofs + 2 <= (unsigned)seg->symsz);
    const SYMTAB_ENTRY* e = (const SYMTAB_ENTRY*)(seg->symtab + ofs);
    KV_ASSERT((e->info & 0xfc00) == LREF);  // class 1, kind LREF or LLABEL
    return e->value == 0xffff ? -1 : e->value;
}

// REAL constants.
// The value of the packed words of a constant entry, into target or, when
// target is null, into one static result.
DEC* seg_const_value(const uint16_t* packed, DEC* target);
// The decoded constant behind a constant entry's packed words, from a small
// table of constants decoded before: the value, and the INTEGER it rounds
// to when it is a whole number of at most eight digits (flag SEG_CONST_INT).
// The table is keyed by the packed words themselves, so an entry can never
// stand for other words: edits, immediate statements that reuse a cut
// symbol entry, loaded and deleted segments need no invalidation.
constexpr uint32_t SEG_CONST_OK = 1;
constexpr uint32_t SEG_CONST_INT = 2;
struct SEG_CONST {
    uint64_t key;    // the four packed words as they lie in the table
    DEC d;
    uint32_t flags;  // SEG_CONST_OK once filled
    int32_t i;       // with SEG_CONST_INT: the value as an INTEGER
    uint32_t pad;
};
constexpr int SEG_CONST_BITS = 9;
extern SEG_CONST seg_const_tab[1 << SEG_CONST_BITS];
const SEG_CONST* seg_const_fill(uint64_t key, SEG_CONST* c);
inline const SEG_CONST* seg_const_entry(const uint16_t* packed)
{
    uint64_t k;
    __builtin_memcpy(&k, packed, 8);
    SEG_CONST* c = &seg_const_tab[(k * 0x9e3779b97f4a7c15ull) >> (64 - SEG_CONST_BITS)];
    if (c->key == k && c->flags)
        return c;
    return seg_const_fill(k, c);
}
// The 8-byte packed form of a value into target (8 bytes).
void seg_const_pack(const DEC* value, uint8_t* target);
// The four constant words of a value (byte 2i in the high byte of word i).
void seg_const_words(const DEC* value, uint16_t* words);
// The source text of a constant entry into buf (at least 24 bytes).
// Returns buf.
char* seg_const_text(const SYMTAB_ENTRY* e, char* buf);

// The name of `nwords` name words as a terminated text (buf of at least
// 2 * nwords + 1 bytes). Returns buf.
char* wordname_to_str(char* buf, const uint16_t* words, int nwords);
// Packs a name into words; returns the words used. Names longer than
// MAX_SYMBOL_NAME are an internal error.
int str_to_wordname(uint16_t* words, const char* name);

// Source text of a symbol id of seg into buf (at least 32 bytes).
// Returns 1 when it names an array, else 0.
int symid_to_text(const SEGMENT* seg, uint16_t id, char* buf);

// Printable name of a segment: "main", "SUB Name", "FN  Name", "FN$ Name",
// "SUB Type:Method" ... One static buffer, valid until the next call.
const char* segname(const SEGMENT* seg);

// Checks the structure of a segment read from outside (a program file):
// every line header inside the code, every symbol entry of a known class
// and length inside the table, labels and the name symbols of a SUB, FN or
// method header naming entries of the right kind. 0 when sound, SEG_BAD_CODE
// or SEG_BAD_SYMTAB. The routines above rely on these properties.
constexpr int SEG_BAD_CODE = 1;
constexpr int SEG_BAD_SYMTAB = 2;
int seg_verify(const SEGMENT* seg);

// The first statement of a segment: pointer to its statement code word
// (after header, label and PDROM escape), or null without code.
const uint16_t* seg_first_stmt(const SEGMENT* seg);
