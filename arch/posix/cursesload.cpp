// Loading of the system's screen library on first use, and the stand-ins
// of its functions.
#define CURSES_LOAD_OWN_NAMES
#include "cursesload.h"

#include "platform.h"

#include <term.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

// Every function of the library the interpreter calls: its name, result
// type, parameter list and the arguments handed on.
#define CURSES_FUNCTIONS(F)                                                                        \
    F(clearok, int, (WINDOW * w, bool b), (w, b))                                                  \
    F(delscreen, void, (SCREEN * s), (s))                                                          \
    F(delwin, int, (WINDOW * w), (w))                                                              \
    F(doupdate, int, (void), ())                                                                   \
    F(endwin, int, (void), ())                                                                     \
    F(getcchar, int, (const cchar_t* c, wchar_t* s, attr_t* a, NCURSES_PAIRS_T* p, void* o),       \
      (c, s, a, p, o))                                                                             \
    F(move, int, (int y, int x), (y, x))                                                           \
    F(newterm, SCREEN*, (const char* t, FILE* o, FILE* i), (t, o, i))                              \
    F(newwin, WINDOW*, (int l, int c, int y, int x), (l, c, y, x))                                 \
    F(noecho, int, (void), ())                                                                     \
    F(refresh, int, (void), ())                                                                    \
    F(resizeterm, int, (int l, int c), (l, c))                                                     \
    F(setcchar, int, (cchar_t * c, const wchar_t* s, const attr_t a, NCURSES_PAIRS_T p, const void* o), \
      (c, s, a, p, o))                                                                             \
    F(wadd_wch, int, (WINDOW * w, const cchar_t* c), (w, c))                                       \
    F(waddch, int, (WINDOW * w, const chtype c), (w, c))                                           \
    F(waddnstr, int, (WINDOW * w, const char* s, int n), (w, s, n))                                \
    F(wattrset, int, (WINDOW * w, int a), (w, a))                                                  \
    F(wclrtobot, int, (WINDOW * w), (w))                                                           \
    F(wclrtoeol, int, (WINDOW * w), (w))                                                           \
    F(werase, int, (WINDOW * w), (w))                                                              \
    F(win_wchnstr, int, (WINDOW * w, cchar_t * c, int n), (w, c, n))                               \
    F(winch, chtype, (WINDOW * w), (w))                                                            \
    F(winsdelln, int, (WINDOW * w, int n), (w, n))                                                 \
    F(wmove, int, (WINDOW * w, int y, int x), (w, y, x))                                           \
    F(wnoutrefresh, int, (WINDOW * w), (w))                                                        \
    F(wrefresh, int, (WINDOW * w), (w))                                                            \
    F(wtouchln, int, (WINDOW * w, int y, int n, int c), (w, y, n, c))                              \
    F(curs_set, int, (int v), (v))                                                                 \
    F(def_prog_mode, int, (void), ())                                                              \
    F(del_curterm, int, (TERMINAL * t), (t))                                                       \
    F(keypad, int, (WINDOW * w, bool b), (w, b))                                                   \
    F(meta, int, (WINDOW * w, bool b), (w, b))                                                     \
    F(raw, int, (void), ())                                                                        \
    F(setupterm, int, (const char* t, int fd, int* e), (t, fd, e))                                 \
    F(tigetflag, int, (const char* c), (c))                                                        \
    F(tigetstr, char*, (const char* c), (c))                                                       \
    F(tputs, int, (const char* s, int n, int (*put)(int)), (s, n, put))                            \
    F(typeahead, int, (int fd), (fd))

namespace {

struct curses_fns {
#define CURSES_SLOT(name, ret, params, args) ret(*name) params;
    CURSES_FUNCTIONS(CURSES_SLOT)
#undef CURSES_SLOT
    char* (*tiparm)(const char*, ...);
};

// In the order of curses_var_id, because load() puts the address of name i into curses_var_at[i]:
// index 2 is CURSES_COLS and must be "COLS".
const char* const var_names[CURSES_VARS] = {"stdscr", "curscr", "COLS", "LINES", "cur_term"};

// State of the one load. tried goes from false to true once and is not set back; lib stays null
// until fns is complete, so a non-null lib is the sign that the table may be used.
struct loader {
    std::mutex lock;
    bool tried = false;                         // under lock
    const char* soname = "libncursesw.so.6";    // under lock
    curses_fns fns{};
    // Points at fns above once that is filled. It is atomic so that fns() can test it without
    // taking the lock.
    std::atomic<const curses_fns*> lib{nullptr};
};

// A static inside the function is built on first use, so a screen call made while other files'
// static objects are being set up still finds a working lock.
loader& the_loader()
{
    static loader l;
    return l;
}

// Stops the process: the library cannot serve. A second stop while the
// first one's clean-up still calls the library ends the process at once.
[[noreturn]] void cannot_load(const std::string& why)
{
    // fetch_add gives the value before the addition: the first caller sees 0 and goes on to
    // platform_fatal, a later one sees 1 and leaves through _exit, which runs no exit handlers.
    static std::atomic<int> stopping{0};
    if (stopping.fetch_add(1))
        _exit(1);
    platform_fatal(1, why.c_str());
}

// Loads the library, resolving every function and variable; on any
// failure the process stops with the reason.
void load(loader& l)
{
    // Set before the attempt, so a load that fails counts as tried too and the file name is fixed
    // from here on.
    l.tried = true;
    // Kept loaded for the life of the process: the pointers stay valid.
    void* h = dlopen(l.soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror clears its message when it is read, so it is called once and the result kept. It
        // may be null, which must not reach std::string.
        const char* why = dlerror();
        cannot_load(std::string("cannot load the screen library ") + l.soname + ": " +
                    (why ? why : "unknown reason"));
    }
    // Returns the address of a symbol and never null: a missing one stops the process here with
    // its name, so the assignments below need no checks. dlsym also searches the libraries that h
    // depends on, which finds terminfo symbols living in a library of their own.
    auto need = [&](const char* name) {
        void* p = dlsym(h, name);
        if (!p)
            cannot_load(std::string("the screen library ") + l.soname + " has no symbol " + name);
        return p;
    };
    // Filled as a local and copied in one go, so l.fns holds nothing until every function and
    // variable has been found.
    curses_fns f{};
#define CURSES_RESOLVE(name, ret, params, args) f.name = reinterpret_cast<ret(*) params>(need(#name));
    CURSES_FUNCTIONS(CURSES_RESOLVE)
#undef CURSES_RESOLVE
    f.tiparm = reinterpret_cast<char* (*)(const char*, ...)>(need("tiparm"));
    // These are the addresses of the variables, not their values, since the library changes them
    // later (stdscr is set by newterm). That is why the macros in the header dereference once
    // more.
    for (int i = 0; i < CURSES_VARS; i++)
        curses_var_at[i] = need(var_names[i]);
    l.fns = f;
    // Must come last: the release store pairs with the acquire load in fns(), so a thread that
    // sees the pointer also sees the filled table.
    l.lib.store(&l.fns, std::memory_order_release);
}

// Gives the filled table, loading it if needed. After the first load a call costs one atomic read;
// before it, threads queue on the lock, one of them loads, and the others find tried set and use
// its result.
const curses_fns& fns()
{
    loader& l = the_loader();
    if (const curses_fns* c = l.lib.load(std::memory_order_acquire))
        return *c;
    std::lock_guard<std::mutex> g(l.lock);
    if (!l.tried)
        load(l);
    // Relaxed is enough here because the lock already orders this read after the store made by
    // whichever thread loaded.
    if (const curses_fns* c = l.lib.load(std::memory_order_relaxed))
        return *c;
    cannot_load(std::string("the screen library ") + l.soname + " could not be loaded");
}

} // namespace

// All null until load() fills it; curses_var() takes a null entry as the sign to call
// curses_var_load().
void* curses_var_at[CURSES_VARS];

// The call to fns() is made for its effect only: when it returns, the array is filled. id must be
// below CURSES_VARS, as it is not checked.
void* curses_var_load(int id)
{
    fns();
    return curses_var_at[id];
}

char* curses_tiparm1(const char* cap, long p1) { return fns().tiparm(cap, p1); }

// Reads the name without loading anything. The lock keeps it apart from a change of name or a load
// under way.
const char* curses_lib_soname()
{
    loader& l = the_loader();
    std::lock_guard<std::mutex> g(l.lock);
    return l.soname;
}

// Keeps the pointer and not a copy, so the string must live as long as the name may be read. Once
// a load has been tried the call does nothing.
void curses_lib_use_file_for_test(const char* soname)
{
    loader& l = the_loader();
    std::lock_guard<std::mutex> g(l.lock);
    if (!l.tried)
        l.soname = soname;
}

// The stand-ins, with the library's own names and types (as <curses.h> and
// <term.h> declare them, which keeps them in step).
#define CURSES_STANDIN(name, ret, params, args) \
    ret name params { return fns().name args; }
#undef clearok
#undef delscreen
#undef delwin
#undef doupdate
#undef endwin
#undef getcchar
#undef move
#undef newterm
#undef newwin
#undef noecho
#undef refresh
#undef resizeterm
#undef setcchar
#undef wadd_wch
#undef waddch
#undef waddnstr
#undef wattrset
#undef wclrtobot
#undef wclrtoeol
#undef werase
#undef win_wchnstr
#undef winch
#undef winsdelln
#undef wmove
#undef wnoutrefresh
#undef wrefresh
#undef wtouchln
#undef curs_set
#undef def_prog_mode
#undef del_curterm
#undef keypad
#undef meta
#undef raw
#undef setupterm
#undef tigetflag
#undef tigetstr
#undef tputs
#undef typeahead
// <curses.h> may define these names as macros with parameters, which would expand where a name is
// followed by a parenthesis; hence the #undef lines. For move the result is int move(int y, int x)
// { return fns().move(y, x); }.
CURSES_FUNCTIONS(CURSES_STANDIN)
#undef CURSES_STANDIN
