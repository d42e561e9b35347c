// Keyboard command loop and run control.
//
// The command loop reads a line with the line editor and hands it to the
// code generator, which stores a numbered line and executes any other line
// at once. Every change of the run state goes through sys_call.
//
// Frames of the command loop, outermost first (a jump unwinds to the frame
// it names, so each must enclose the places that jump to it):
//   idle_jmp   I  re-enters the command loop
//   fatal      F  an error with no other frame: sys_call TC_ERROR
//   run_jmp    R  starts the statement loop at nextline
//   immediate  E  (inside idle) an error of a typed statement
#include "idle.h"
#include "errcodes.h"
#include "kwcodes.h"
#include "msgbox.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "basic.h"
#include "codegen.h"
#include "control.h"
#include "console.h"
#include "dll.h"
#include "device.h"
#include "dvp.h"
#include "edit.h"
#include "eol.h"
#include "exec.h"
#include "heap.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "line.h"
#include "list.h"
#include "nutil.h"
#include "output.h"
#include "msgcat.h"
#include "path.h"
#include "prerun.h"
#include "report.h"
#include "progseg.h"
#include "screen.h"
#include "scrinit.h"
#include "segment.h"
#include "sfk.h"
#include "sutil.h"
#include "sfk.h"
#include "termio.h"
#include "timer.h"
#include "trig.h"
#include "trig.h"
#include "update.h"
#include "formutil.h"
#include "crthnd.h"

int idle_mode = 0;
int prog_running = 0;
int sdsi_flag = 0;
void (*reset_calls_hook)(void) = nullptr;
void (*mark_unwound_calls_hook)(void) = nullptr;
void (*drop_unwound_calls_hook)(void) = nullptr;



// Resets of the database and dialog services. Their modules register them
// from their *_init() (see modinit.cpp); a service that is not set up holds
// no state, so there is nothing to reset.
void (*db_reset_hook)(int mode) = nullptr;
void (*dlg_stop_prog_hook)(int keep) = nullptr;

static void db_reset(int mode)
{
    if (db_reset_hook)
        db_reset_hook(mode);
}

static void dlg_stop_prog(int keep)
{
    if (dlg_stop_prog_hook)
        dlg_stop_prog_hook(keep);
}

// ---- termination codes ---------------------------------------------------------

static const struct {
    int code;
    const char* name;
} tc_names[] = {
    {TC_STOP, "TC_STOP"},
    {TC_ERROR, "TC_ERROR"},
    {TC_HALT, "TC_HALT"},
    {TC_INPUT, "TC_INPUT"},
    {TC_UNUSED, "TC_UNUSED"},
    {TC_PRERUN, "TC_PRERUN"},
    {TC_PRERUN_LOAD, "TC_PRERUN_LOAD"},
    {TC_SCRATCHV, "TC_SCRATCHV"},
    {TC_SCRATCHV_GET, "TC_SCRATCHV_GET"},
    {TC_SCRATCHC, "TC_SCRATCHC"},
    {TC_SCRATCHC_RUN, "TC_SCRATCHC_RUN"},
    {TC_SCRATCH, "TC_SCRATCH"},
    {TC_SCRATCHP, "TC_SCRATCHP"},
    {TC_SCRATCHP_LOAD, "TC_SCRATCHP_LOAD"},
    {TC_SCRATCHA, "TC_SCRATCHA"},
};

const char* termcode_name(int tc)
{
    for (const auto& t : tc_names)
        if (t.code == tc)
            return t.name;
    return "TC_UNDEFINED";
}

static void show_message(const char* text)
{
    out_message(text, (int)std::strlen(text));
}

// ---- error reports -------------------------------------------------------------
//
// Without a terminal on standard output an error report also goes to the
// standard error stream, where a shell user looks for it. A session whose
// commands come from a file or a pipe ends with exit status 1 when its last
// command (the typed line before QUIT) ended on an error, as a shell script
// ends with the status of its last command.

static int session_failed;   // the last command reported an error
static int line_failed;      // the command being run reported one

bool stderr_is_stdout()
{
    static const bool same = [] {
        struct stat o, e;
        return fstat(1, &o) == 0 && fstat(2, &e) == 0 && o.st_dev == e.st_dev &&
               o.st_ino == e.st_ino;
    }();
    return same;
}

static void note_error(const char* line, const char* text)
{
    if (!stdout_is_tty && !stderr_is_stdout()) {
        std::fflush(stdout);
        if (line)
            std::fprintf(stderr, "%s\n", crthnd_plain(line, (int)std::strlen(line)).c_str());
        std::fprintf(stderr, "%s\n", crthnd_plain(text, (int)std::strlen(text)).c_str());
        std::fflush(stderr);
    }
    if (!stdin_is_tty)
        session_failed = line_failed = 1;
}

// An error report of the command loop: a message on the screen.
static void report_error(const char* text)
{
    show_message(text);
    note_error(nullptr, text);
}

int idle_report(const char* text, int len)
{
    std::string t(text, (size_t)(len < 0 ? -len : len));
    int r = out_message(text, len);
    note_error(nullptr, t.c_str());
    return r;
}

void print_termcode(int tc)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "** TERMCODE = %s (%d)", termcode_name(tc), tc);
    show_message(buf);
    scr_update();
}

// A trace line of the command loop: the text framed by inverse video.
static void status_note(const char* what)
{
    if (!status_trace)
        return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "\x81%s\x80", what);
    show_message(buf);
}

// ---- resets --------------------------------------------------------------------

void prog_delete()
{
    // From the last segment back, each step in constant time.
    while (root_segment)
        KV_ASSERT(kv__del_segment(seg_last()) == 0);
    KV_ASSERT(segment_lru_head == nullptr && segment_lru_tail == nullptr);
    cur_segment = nullptr;
    cur_code = nullptr;
    cur_symtab = nullptr;
}

void reset_run_state(int flag)
{
    hop_reset();
    if (reset_calls_hook)
        reset_calls_hook();
    slfn_reset();
    // The event record (with the ON DELAY timer, the special-key table and
    // the softkey labels) and the ON ERROR handler.
    intr_reset();
    on_error_rec.token = 0;
    on_error_rec.target = 0;
    on_error_rec.seg = nullptr;
    if (flag) {
        if (root_segment)
            seg_make_current(root_segment);
        else {
            cur_segment = nullptr;
            cur_code = nullptr;
            cur_symtab = nullptr;
        }
        line_no = 0;
        thisline = nullptr;
        nextline = nullptr;
        for (SEGMENT* s = root_segment; s; s = s->link)
            s->active = 0;
        seg_del_loaded();
    }
    data_line = nullptr;
    dataptr = -1;
    datacnt = 0;
}

// Database, report writer, forms, ON DELAY, catalogues, DLL hosts and the
// dialog service, in this order.
static void stop_subsystems(int db_mode, int dlg_keep)
{
    db_reset(db_mode);
    rw_reset();
    form_release();
    timer_callback(1);
    msgcat_close_all();
    dll_unload_all();
    dlg_stop_prog(dlg_keep);
}

static void standard_formats()
{
    num_format = NF_STANDARD;
    trig_reset();
    default_on = 0;
}

// The pool, run state, files and subsystems as a fresh run of the program
// in memory finds them.
static void reset_for_run(int dlg_keep)
{
    reset_heap(4);
    reset_run_state(1);
    reset_files(1);
    stop_subsystems(-1, dlg_keep);
    standard_formats();
}

// After the variables went: files closed, the report writer and ON DELAY
// stopped, no error left.
static void reset_after_vars()
{
    reset_files(0);
    rw_reset();
    timer_callback(1);
    clear_error();
}

// The variables and the run state go, the program stays (SCRATCHV before
// a GET).
static void scratch_vars_get()
{
    reset_heap(1);
    reset_run_state(0);
    reset_after_vars();
}

[[noreturn]] static void to_idle()
{
    KV_ASSERT(idle_jmp != nullptr);
    jump_to(idle_jmp, 1);
}

[[noreturn]] static void orderly_stop()
{
    prog_delete();
    scr_set_update(1);
    scr_update();
    terminate(0, nullptr);
}

static void scratch_all(int dlg_keep)
{
    prog_running = 0;
    prog_delete();
    reset_for_run(dlg_keep);
    auto_line = 0;
    prog_modified = 0;
    clear_error();
}

// Set by a STOP of the program for the TC_STOP it asks for.
static bool stop_statement = false;

static bool in_current_code(const uint16_t* p)
{
    return cur_segment && cur_code && p >= cur_code && p < cur_code + cur_segment->codesz;
}

static void list_at_nextline()
{
    idle_list_line(nextline);
}

void sys_call(int tc)
{
    if (status_trace)
        print_termcode(tc);
    switch (tc) {
    case TC_STOP: {
        prog_running = 0;
        // A STOP of a program run from the command loop stops it as PAUSE
        // does: the run stays as it was (loops, GOSUBs, calls, the DATA
        // pointer, the handlers, open files and the subsystems), so CONT
        // goes on after the STOP line; RUN, SCRATCH and loading reset it
        // all as after a pause. END, a STOP with no line left to run and a
        // STOP typed at the keyboard end the run.
        bool resume = stop_statement && idle_mode && in_current_code(nextline);
        stop_statement = false;
        if (resume) {
            hop_reset();
            to_idle();
        }
        reset_run_state(1);
        reset_files(1);
        stop_subsystems(-1, idle_mode);
        if (idle_mode)
            to_idle();
        orderly_stop();
    }
    case TC_ERROR:
        prog_running = 0;
        hop_reset();
        if (!idle_mode) {
            scr_set_update(1);
            scr_update();
            run_error_stop();
        }
        report_error(err_text);
        tt_beep();
        scr_update();
        err_pending = 0;
        halt_pending = 0;
        to_idle();
    case TC_HALT:
        prog_running = 0;
        hop_reset();
        if (!idle_mode) {
            scr_set_update(1);
            scr_update();
            std::snprintf(err_text, sizeof err_text, "--- User break ---");
            startup_fatal("Program terminated");
        }
        if (halt_pending && !user_break)
            stop_request = 1;
        if (stop_request || user_break)
            list_at_nextline();
        halt_pending = 0;
        user_break = 0;
        to_idle();
    case TC_PRERUN:
    case TC_PRERUN_LOAD:
        KV_ASSERT(root_segment != nullptr);
        enter_segment(root_segment, nullptr, 0);
        if (tc == TC_PRERUN_LOAD)
            for (SEGMENT* s = root_segment->link; s; s = s->link)
                resolve_lrefs(s);
        data_line = nullptr;
        nextline = cur_segment && cur_segment->code && cur_segment->codesz ? cur_code : nullptr;
        return;
    case TC_SCRATCHV:
        reset_heap(1);
        if (cur_segment != root_segment)
            sys_call(TC_STOP);
        reset_after_vars();
        return;
    case TC_SCRATCHV_GET:
        scratch_vars_get();
        return;
    case TC_SCRATCHC:
        reset_heap(4);
        if (cur_segment != root_segment)
            sys_call(TC_STOP);
        reset_files(1);
        clear_error();
        stop_subsystems(-1, 1);
        standard_formats();
        clear_error();
        return;
    case TC_SCRATCHC_RUN:
        reset_for_run(1);
        clear_error();
        stop_request = 0;
        return;
    case TC_SCRATCH:
    case TC_SCRATCHP:
        scratch_all(idle_mode);
        if (!idle_mode)
            orderly_stop();
        to_idle();
    case TC_SCRATCHP_LOAD:
        prog_delete();
        reset_heap(3);
        reset_run_state(1);
        reset_files(0);
        db_reset(0);
        rw_reset();
        timer_callback(1);
        standard_formats();
        auto_line = 0;
        prog_modified = 0;
        clear_error();
        return;
    case TC_SCRATCHA:
        scratch_all(idle_mode);
        reset_device();
        sdsi_flag = 0;
        scr_reset();
        if (!idle_mode)
            orderly_stop();
        to_idle();
    case TC_INPUT:
        KV_ASSERT(!"TC_INPUT");
    default:
        KV_ASSERT(!"sys_call: illegal termcode");
    }
    std::abort();
}

// ---- listing -----------------------------------------------------------------------

void idle_list_line(const uint16_t* p)
{
    if (cur_segment && p && cur_code && p >= cur_code && p < cur_code + cur_segment->codesz)
        list_output(list_line(cur_segment, p, 0));
    else
        list_output("");
}

// ---- the break signal handler ----------------------------------------------------------

// Runs on the signal thread: only flags and a wake-up.
static void sigint_handler(int)
{
    user_break = 1;
    line_attention();
    edit_interrupt();
    con_notify_set();
}

// After every line of the statement loop: the HOP check (the loop itself
// then ends the run on a break or a stop request).
static void after_line()
{
    hop_check();
}

// ---- the command loop ---------------------------------------------------------------------

static void make_main_segment()
{
    if (!root_segment && !seg_new(nullptr))
        startup_fatal("unable to allocate main segment");
    if (!cur_segment)
        seg_make_current(root_segment);
}

// STEP: the HALT key in the command loop executes the next line.
static void step()
{
    status_note("STEP");
    halt_pending = 0;
    stop_request = 1;
    line_attention();
    if (!cur_segment)
        raise_error(ERR_ABNORMAL_END);
    if (!nextline) {
        sys_call(TC_SCRATCHC_RUN);
        stop_request = 1;
        if (!root_segment->code || root_segment->codesz == 0)
            raise_error(ERR_ABNORMAL_END);
        sys_call(TC_PRERUN);
        nextline = cur_code;
        idle_list_line(nextline);
        restart_jmp = run_jmp;
        return;
    }
    if (nextline >= cur_code + cur_segment->codesz)
        raise_error(ERR_ABNORMAL_END);
    prog_running = 1;
    jump_to(restart_jmp, 1);
}

// An event woke the editor.
static void event_woke()
{
    status_note("INTR");
    if (trace_level >= 4)
        std::fputs("idle()\n", stderr);
    int p = intr_pending();
    if (p == 0)
        return;
    // A GOSUB or CALL handler returns into the command loop.
    if (p == 2)
        restart_flag = RF_IDLE;
    eol();
    prog_running = 1;
    if (nextline)
        jump_to(restart_jmp, 1);
}

// A line that starts with a number joined directly to an operator.
static bool bare_number_expr(const char* text, int len)
{
    int i = 0;
    while (i < len && std::isdigit((unsigned char)text[i]))
        i++;
    return i > 0 && i < len && std::strchr("+-*/^<>=&.", text[i]) != nullptr;
}

// The line offered by AUTO taken back unchanged: only the number.
static bool auto_offer_only(const char* text, int len)
{
    if (!auto_line)
        return false;
    int i = 0, n = 0;
    while (i < len && text[i] == ' ')
        i++;
    int d = i;
    while (i < len && std::isdigit((unsigned char)text[i]) && n <= 32767)
        n = n * 10 + (text[i++] - '0');
    if (i == d)
        return false;
    while (i < len && text[i] == ' ')
        i++;
    return i == len && n == auto_line;
}

static void typed_line(char* text, int len)
{
    line_failed = 0;
    err_pending = 0;
    user_break = 0;
    // Return on the offered number ends AUTO; a line of that number that
    // exists stays (a bare number would delete it).
    if (auto_offer_only(text, len)) {
        auto_line = 0;
        return;
    }
    uint16_t* before = nextline;
    int r = enter_line(text, len, sdsi_flag);
    int errcol = cg_errcol;
    if (r == -1 && bare_number_expr(text, len)) {
        // "2+3": the scanner reads the leading digits as a line number, but
        // a number joined to an operator is an expression to display.
        std::string msg = cg_errmsg;
        std::string ld = "LDISP ";
        ld.append(text, (size_t)len);
        int e = exec_text_stmt(ld.c_str(), len + 6, sdsi_flag, nullptr);
        if (e == 155) {
            std::snprintf(cg_errmsg, sizeof cg_errmsg, "%s", msg.c_str());
        } else {
            if (e)
                raise_error(e);
            r = 1;
        }
    }
    if (r == -2) {
        std::string ld = "LDISP ";
        ld.append(text, (size_t)len);
        int e = exec_text_stmt(ld.c_str(), len + 6, sdsi_flag, nullptr);
        if (e != 0 && e != 155)
            raise_error(e);
        errcol = cg_errcol - 6 < 0 ? 0 : cg_errcol - 6;
        r = e == 155 ? -1 : 1;
    }
    if (r < 0) {
        tt_beep();
        scr_update();
        // Back onto the faulty line, the cursor at the error, unless keys
        // come from a file or a pipe (from no one who sees the cursor) or
        // were typed or pasted ahead (meant for the lines after this one):
        // then the faulty line stays on the screen with its error for the
        // user to mend, and the next line is a new one. Keys that follow
        // within a moment were typed ahead too, so that is decided before
        // the error shows.
        bool back = stdin_is_tty && !tt_input_follows(TT_TYPED_AHEAD_MS);
        // The screen shows the refused line above its error; so does the
        // copy on standard output.
        crthnd_mirror_line(text, len);
        show_message(cg_errmsg);
        {
            std::string refused(text, (size_t)len);
            note_error(refused.c_str(), cg_errmsg);
        }
        if (back) {
            mv_prev_line();
            mv_prev_line();
            mv_column(errcol + 1);
        }
        return;
    }
    if (err_pending) {
        report_error(err_text);
        tt_beep();
        err_pending = 0;
    }
    if (stop_request && !std::isdigit((unsigned char)text[0]) && nextline != before && nextline && cur_segment &&
        nextline >= cur_code && nextline < cur_code + cur_segment->codesz)
        idle_list_line(nextline);
    if (auto_line > 32767)
        auto_line = 0;
    if (auto_line) {
        char num[16];
        edit_ins_line();
        int n = std::snprintf(num, sizeof num, "%-5d ", auto_line);
        out_crt_plain(num, -n);
    }
}

// A line of text from a file or pipe is a command of its own: the shell
// user who wrote it sees no cursor, so it must not join what a program left
// on the screen line under the cursor. It goes on a fresh empty line. Keys
// sent by name (cursor keys, Return) still act where the cursor stands.
static void fresh_line_for_piped_text()
{
    // The line number AUTO offers is the loop's own: piped text follows it.
    if (stdin_is_tty || playback_fp || auto_line)
        return;
    // Looking at the next line waits for it: a terminal shows the screen
    // as it is meanwhile.
    if (stdout_is_tty) {
        scr_set_update(1);
        scr_update();
    }
    if (!tt_redirected_text_next())
        return;
    auto blank = [](const scr_line* lp) {
        for (int i = 0; i < lp->l_used; i++)
            if (lp->l_text[i] != ' ')
                return false;
        return true;
    };
    scr_line* lp = curbp->b_dotp;
    if (curbp->b_doto == 0 && (lp == curbp->b_linep || blank(lp)))
        return;
    mv_bol();
    if (lp == curbp->b_linep)
        return;
    mv_next_line();
    lp = curbp->b_dotp;
    if (lp != curbp->b_linep && !blank(lp))
        edit_ins_line();
}

void idle()
{
    jmp_frame E("immediate");
    for (;;) {
        int e = frame_run(E, [&] { catch_no_memory(E, [&] {
            for (;;) {
                cur_jmp = &E;
                line_no = 0;
                command_depth = 0;
                if (mark_unwound_calls_hook)
                    mark_unwound_calls_hook();
                char* text = nullptr;
                int n;
                {
                    // The program's KEYBD keys are events while it runs;
                    // here every key edits the command line.
                    struct hold {
                        hold() { tt_special_hold(1); edit_leave_refused = 1; }
                        ~hold() { tt_special_hold(0); edit_leave_refused = 0; }
                    } h;
                    fresh_line_for_piped_text();
                    n = edit_input_line(&text, EDIT_LINE_MAX);
                }
                if (n == 0)
                    continue;
                if (n > 0) {
                    typed_line(text, n);
                    session_failed = line_failed;
                    continue;
                }
                if (n == -1) {
                    if (halt_pending)
                        step();
                    else
                        event_woke();
                    continue;
                }
                if (n == -2) {
                    status_note("ADV STEP");
                    {
                        int e2 = hop_prepare(cur_segment, hop_default_target());
                        if (e2)
                            raise_error(e2);
                    }
                    continue;
                }
                tt_beep();
            }
        }); });
        if (e) {
            report_error(err_text);
            tt_beep();
            err_pending = 0;
            halt_pending = 0;
        }
    }
}

// Lines typed or loaded while a run is stopped move the code under the run
// position that CONT, STEP and HOP go on from.
static void run_position_moved(const CODE_MOVE& mv)
{
    reloc_ptr(mv, &nextline);
    // The current line is named (an event handler that returns to the
    // command loop goes on after it).
    reloc_line(mv, &thisline);
    reloc_ptr(mv, &line);
    data_pos_moved(mv, &data_line, &dataptr, &datacnt);
}

void run_control_hooks()
{
    static bool registered;
    if (!registered) {
        seg_on_code_moved(run_position_moved);
        registered = true;
    }
    sys_call_hook = sys_call;
    eol_hook = eol;
    after_line_hook = after_line;
}

void idle_main()
{
    auto_step = 10;
    auto_line = 0;
    if (stdin_is_tty && stdout_is_tty)
        tt_set_break_handler(sigint_handler);
    user_break = 0;
    stop_request = 0;
    run_control_hooks();

    jmp_frame I("idle"), F("fatal"), R("run");
    idle_jmp = &I;
    for (;;) {
        frame_run(I, [&] {
            int err = frame_run(F, [&] {
                top_jmp = cur_jmp = &F;
                run_jmp = restart_jmp = &R;
                make_main_segment();
                bool run = false;
                for (;;) {
                    frame_run(R, [&] {
                        if (run) {
                            if (drop_unwound_calls_hook)
                                drop_unwound_calls_hook();
                            cur_jmp = top_jmp;
                            run_loop();
                        }
                        idle();
                    });
                    run = true;
                }
            });
            (void)err;
            sys_call(TC_ERROR);
        });
        // A jump to idle_jmp: the command loop starts again.
    }
}

// ---- statements --------------------------------------------------------------------------

int stop(int)
{
    // STOP typed at the keyboard ends the stopped run.
    stop_statement = line_no != 0;
    sys_call(TC_STOP);
    return 0;
}

int end(int)
{
    sys_call(TC_STOP);
    return 0;
}

int scratchp(int)
{
    sys_call(TC_SCRATCHP);
    return 0;
}

int scratcha(int)
{
    sys_call(TC_SCRATCHA);
    return 0;
}

int xscratchc(int)
{
    sys_call(TC_SCRATCHC);
    return 0;
}

int xscratchv(int)
{
    sys_call(TC_SCRATCHV);
    return 0;
}

int xqquit(int)
{
    sfk_select_set(1);
    idle_mode = 0;
    if (status_trace)
        print_termcode(TC_SCRATCHP);
    // The process ends: a program's segments end with it, and are only
    // destroyed one by one where that writes their profiles.
    seg_leave_all();
    scratch_all(0);
    scr_set_update(1);
    scr_update();
    terminate(session_failed ? 1 : 0, nullptr);
}


static const char quit_box[] =
    "[WARNING][Program changed !|You are about to \x84leave\x80|Corvanta without saving|"
    "your current program.||Select QUIT to terminate|Corvanta.][QUIT|CANCEL]";

int xquit(int code)
{
    // An unsaved program typed in the command loop: ask first. Without a
    // terminal the box asks no one and answers QUIT.
    if (!prog_running && prog_modified) {
        tt_beep();
        int button = 0;
        // ESC and a break leave the box like CANCEL.
        int r = scr_msgbox(0, 0, quit_box, 0, &button, MB_BREAK | MB_ESC);
        if (r != 0 || button != 1)
            return 0;
    }
    return xqquit(code);
}

int xauto(int)
{
    int count = *line++;
    int start = count >= 1 ? *line++ : 0;
    int stepw = count >= 2 ? *line++ : 10;
    if (count == 0) {
        int last = 0;
        for (SEGMENT* s = root_segment; s; s = s->link) {
            if (s->type != 0 || seg_is_nln(s) || !s->code)
                continue;
            for (uint16_t* p = s->code; p < s->code + s->codesz; p += ln_length(p)) {
                if (ln_length(p) < 3)
                    break;
                if (ln_number(p) > last)
                    last = ln_number(p);
            }
        }
        start = last + 10;
    }
    auto_step = stepw;
    auto_line = start;
    return 0;
}

int xsd(int)
{
    sdsi_flag = 1;
    return 0;
}

int xsi(int)
{
    sdsi_flag = 0;
    return 0;
}

// ---- GET, LINK and MERGE ------------------------------------------------------------------

#define GLM_LINE_MAX 512

// Line references of every segment found again: those to deleted lines
// become unresolved.
static void resolve_all_lrefs()
{
    for (SEGMENT* s = root_segment; s; s = s->link)
        resolve_lrefs(s);
}

// Raises the error of the first program line numbered from ln on that may
// not be deleted now, before any of them is.
static void check_lines_from(int ln)
{
    if (!cg_busy_hook)
        return;
    for (SEGMENT* s = root_segment; s; s = s->link) {
        if (s->type != 0 || seg_is_nln(s) || !s->code)
            continue;
        for (uint16_t* p = s->code; p < s->code + s->codesz; p += ln_length(p)) {
            if (ln_number(p) < ln)
                continue;
            int e = cg_busy_hook(s, (int32_t)(p - s->code));
            if (e)
                raise_error(e);
        }
    }
}

// Deletes the program lines numbered from ln on.
static void del_lines_from(int ln)
{
    struct resolver {
        ~resolver() { resolve_all_lrefs(); }
    } resolve_after;
    for (;;) {
        SEGMENT* s;
        uint16_t* p;
        prog_find_line(ln, &s, &p, 1);
        if (!s || !p || !s->code || p >= s->code + s->codesz)
            return;
        int e = cg_busy_hook ? cg_busy_hook(s, (int32_t)(p - s->code)) : 0;
        if (e)
            raise_error(e);
        del_codeln(s, (int32_t)(p - s->code), 1);
        prog_modified = 1;
    }
}

// The line reference operand (0x907 and a symbol): its line number, or -1
// for an unresolved label.
static int lref_operand(uint16_t** target)
{
    KV_ASSERT(*line == KW_LINEREF);
    line++;
    uint16_t id = *line++;
    SYMTAB_ENTRY* e = sym_entry(cur_segment, id);
    *target = nullptr;
    if (sym_lref_type(e->info) == LREF) {
        int ln = e->data[0];
        uint16_t* p = nullptr;
        SEGMENT* s = cur_segment;
        if (seg_is_nln(cur_segment))
            seg_find_line(cur_segment, ln, &p);
        else
            prog_find_line(ln, &s, &p, 1);
        *target = p;
        return ln;
    }
    if (e->value == 0xffff)
        return -1;
    *target = cur_code + e->value;
    return ln_number(*target);
}

// The lines of a GET, LINK or MERGE file: a text file line by line, or the
// string items of a data file with a header.
struct glm_source {
    FILE* fp;
    bool data;                 // a data file with records
    std::string bytes;         // its contents
    size_t pos;                // next item
    size_t recl;               // record length
    size_t end;                // end of the records in use
    char buf[GLM_LINE_MAX + 2];
};

static int be16(const std::string& b, size_t at)
{
    return at + 1 < b.size() ? ((unsigned char)b[at] << 8) | (unsigned char)b[at + 1] : 0x3E;
}

static void glm_open_data(glm_source* src)
{
    char head[33] = {0};
    size_t n = std::fread(head, 1, 32, src->fp);
    int recl = 0, inuse = 0, created = 0;
    src->data = false;
    if (n == 32 && std::sscanf(head, "$$HP250$$\n%d\n%d\n%d\n", &recl, &inuse, &created) >= 2 && recl >= 6 &&
        inuse >= 0) {
        src->data = true;
        src->recl = (size_t)recl;
        char chunk[4096];
        size_t k;
        while ((k = std::fread(chunk, 1, sizeof chunk, src->fp)) > 0)
            src->bytes.append(chunk, k);
        src->pos = 0;
        src->end = std::min(src->bytes.size(), (size_t)inuse * src->recl);
        return;
    }
    std::rewind(src->fp);
}

// Next string item of a data file: its length, -1 at the end; an item that
// is no string, or a string too long for a line, raises its error once it
// has been passed.
static int glm_next_item(glm_source* src)
{
    const std::string& b = src->bytes;
    size_t recl = src->recl;
    for (;;) {
        if (src->pos + 2 > src->end)
            return -1;
        size_t inrec = src->pos % recl;
        if (recl - inrec < 2) {
            src->pos += recl - inrec;
            continue;
        }
        int w = be16(b, src->pos);
        switch (w & 0x3E) {
        case 0x3E:
            return -1;
        case 0x1E:
            src->pos += recl - inrec;
            continue;
        case 0x3C: {
            size_t n = (size_t)be16(b, src->pos + 2);
            size_t at = src->pos + 4;
            src->pos = at + n + (n & 1);
            if (at + n > b.size())
                return -1;
            if (n > GLM_LINE_MAX)
                raise_error(ERR_SUBSTRING);
            std::memcpy(src->buf, b.data() + at, n);
            src->buf[n] = 0;
            return (int)n;
        }
        case 0x1C: {
            // A string split over records: the first part fills its record,
            // the others follow at the start of the next records.
            size_t total = (size_t)be16(b, src->pos + 2);
            std::string text;
            size_t at = src->pos + 4;
            size_t k = std::min(recl - (at % recl), total);
            text.append(b, std::min(at, b.size()), k);
            src->pos = at + k;
            while (text.size() < total) {
                src->pos += (recl - src->pos % recl) % recl;
                int pw = be16(b, src->pos) & 0x3E;
                if (src->pos + 4 > src->end || (pw != 0x0C && pw != 0x2C))
                    raise_error(ERR_STRING_NOT_INTACT);
                size_t rest = (size_t)be16(b, src->pos + 2);
                size_t part = std::min(rest, recl - 4);
                text.append(b, std::min(src->pos + 4, b.size()), part);
                src->pos += 4 + part + ((pw == 0x2C) ? (part & 1) : 0);
                if (pw == 0x2C)
                    break;
            }
            if (text.size() > GLM_LINE_MAX)
                raise_error(ERR_SUBSTRING);
            std::memcpy(src->buf, text.data(), text.size());
            src->buf[text.size()] = 0;
            return (int)text.size();
        }
        case 0x0A:
            src->pos += 4;
            raise_error(ERR_DATA_TYPE);
        case 0x2A:
            src->pos += 6;
            raise_error(ERR_DATA_TYPE);
        case 0x1A:
            src->pos += 8;
            raise_error(ERR_DATA_TYPE);
        default:
            src->pos += 4;
            raise_error(ERR_DATA_TYPE);
        }
    }
}

// Next line of the file without its line end: its length, -1 at the end.
static int glm_next(glm_source* src)
{
    if (src->data)
        return glm_next_item(src);
    if (!std::fgets(src->buf, sizeof src->buf, src->fp))
        return -1;
    size_t n = std::strlen(src->buf);
    if (n > 0 && src->buf[n - 1] == '\n')
        src->buf[--n] = 0;
    else if (n >= GLM_LINE_MAX) {
        // A longer line is cut: its rest is read and dropped.
        int c;
        while ((c = std::fgetc(src->fp)) != EOF && c != '\n')
            ;
    }
    if (n > 0 && src->buf[n - 1] == '\r')
        src->buf[--n] = 0;
    return (int)n;
}

static void glm_trace_segments(const char* title)
{
    dump_segments(title);
}

int get_link_merge(int mode)
{
    RES r;
    int d = xpxa_eval(&r);
    if (r.type != VT_STRING && r.type != RSTRING)
        return ERR_BAD_NUMBER;
    std::string name(res_chars(&r), (size_t)r.v.s.len);
    int target_no = 0;
    bool has_target = false;
    bool has_start = false;
    uint16_t start_id = 0;
    int start_no = 0;
    if (d == KW_COMMA) {
        uint16_t* p;
        int ln = lref_operand(&p);
        if (ln < 0)
            return ERR_LINE_NOT_FOUND;
        target_no = ln;
        has_target = true;
        if (*line == KW_COMMA)
            line++;
        if (*line == KW_LINEREF) {
            // Resolved after the text is stored: a label may name a line
            // of the text itself.
            start_id = line[1];
            SYMTAB_ENTRY* e = sym_entry(cur_segment, start_id);
            start_no = sym_lref_type(e->info) == LREF ? e->data[0] : -1;
            line += 2;
            has_start = true;
        }
    }

    char path[FNAME_SZ];
    map_fname(path, name.c_str(), name.size());
    std::string fname = std::string(path) + ".DATA";

    // The whole file is read and its line numbers checked before the
    // program is touched: a missing or damaged file, or one with a bad line
    // number, leaves the program and its variables as they were.
    glm_source src{};
    src.fp = std::fopen(fname.c_str(), "r");
    if (!src.fp)
        return ERR_FILE_UNDEFINED;
    struct glm_line {
        std::string text;  // the line as read
        int number;        // its new line number
        int width;         // the field of its number and blanks, minus one
        size_t rest;       // where the statement starts
    };
    std::vector<glm_line> lines;
    {
        struct closer {
            FILE* fp;
            ~closer() { std::fclose(fp); }
        } close_it{src.fp};
        glm_open_data(&src);
        int offset = 0;
        bool first = true;
        for (;;) {
            // A damaged item raises its error here; the file is closed.
            int len = glm_next(&src);
            if (len < 0)
                break;
            if (len == 0)
                continue;
            const char* t = src.buf;
            // Blanks and digits at the start form the line number.
            int i = 0, num = 0, digits = 0;
            while (i < len && (t[i] == ' ' || std::isdigit((unsigned char)t[i]))) {
                if (t[i] != ' ') {
                    if (num <= 32767)
                        num = num * 10 + (t[i] - '0');
                    digits++;
                }
                i++;
            }
            if (digits == 0 || num > 32767)
                return 68;
            if (has_target && first)
                offset = target_no - num;
            first = false;
            int newno = num + offset;
            if (newno < 1 || newno > 32767)
                return 68;
            lines.push_back(glm_line{std::string(t, (size_t)len), newno, std::max(i - 1, 1), (size_t)i});
        }
    }

    if (mode != 2)
        check_lines_from(has_target ? target_no : 0);
    if (mode == 0) {
        if (cur_segment != root_segment)
            prog_running = 0;
        if (status_trace)
            print_termcode(TC_SCRATCHV_GET);
        scratch_vars_get();
    }
    if (mode != 2)
        del_lines_from(has_target ? target_no : 0);

    // A statement given as text (COMMAND) that runs GET keeps the symbols
    // the loaded lines use; exec_text_stmt puts the flag back.
    cg_text_loaded = 1;
    int nln = seg_is_nln(cur_segment);
    for (const glm_line& gl : lines) {
        int width = gl.width;
        int newno = gl.number;
        const char* rest = gl.text.c_str() + gl.rest;
        char rebuilt[2 * GLM_LINE_MAX + 64];  // the number's field and the rest
        int n = std::snprintf(rebuilt, sizeof rebuilt, "%-*d %s", width, newno, rest);
        if (n >= (int)sizeof rebuilt)
            n = (int)sizeof rebuilt - 1;
        jmp_frame L("get line");
        int e = frame_run(L, [&] {
            jmp_save keep(cur_jmp, &L);
            int s = syntax_and_store(rebuilt, n, 0, nln);
            if (s >= 0)
                return;
            show_message(rebuilt);
            show_message(cg_errmsg);
            note_error(rebuilt, cg_errmsg);
            if (trace_level >= 9) {
                std::fprintf(stderr, "%s\n", rebuilt);
                std::fprintf(stderr, "^^ %s\n", cg_errmsg);
            }
            char comment[2 * GLM_LINE_MAX + 64];
            int m = std::snprintf(comment, sizeof comment, "%-*d ! %s", width, newno, rest);
            if (m >= (int)sizeof comment)
                m = (int)sizeof comment - 1;
            if (syntax_and_store(comment, m, 0, nln) < 0) {
                show_message("** WARNING: LINE IGNORED");
                m = std::snprintf(comment, sizeof comment, "%d ! %s", newno, "** WARNING: LINE IGNORED");
                syntax_and_store(comment, m, 0, nln);
            }
        });
        if (e) {
            show_message(rebuilt);
            show_message(err_text);
            note_error(rebuilt, err_text);
            scr_update();
            err_pending = 0;
        }
        if (trace_level >= 10) {
            std::fprintf(stderr, "nextline = 0x%p, *nextline = %d\n", (void*)nextline, nextline ? *nextline : 0);
            std::fprintf(stderr, "thisline = 0x%p, *thisline = %d\n", (void*)thisline, thisline ? *thisline : 0);
            glm_trace_segments("get_link_merge()");
        }
    }
    if (trace_level >= 9)
        glm_trace_segments("past get_link_merge()");

    if (mode == 0) {
        if (status_trace)
            print_termcode(TC_PRERUN_LOAD);
        enter_segment(root_segment, nullptr, 0);
        for (SEGMENT* s = root_segment->link; s; s = s->link)
            resolve_lrefs(s);
        nextline = root_segment->code && root_segment->codesz ? cur_code : nullptr;
        data_line = nullptr;
    }
    if (has_start) {
        uint16_t* p = nullptr;
        if (start_no < 0) {
            SYMTAB_ENTRY* e = sym_entry(cur_segment, start_id);
            if (e->value == 0xffff || !cur_code || e->value >= cur_segment->codesz)
                return ERR_LINE_NOT_FOUND;
            p = cur_code + e->value;
        } else if (!cur_segment->code || !seg_find_line(cur_segment, start_no, &p) || !p) {
            return ERR_LINE_NOT_FOUND;
        }
        nextline = p;
        prog_running = 1;
        // Typed at the keyboard, no statement loop runs yet: start one.
        if (line_no == 0)
            jump_to(run_jmp, 1);
        return 0;
    }
    if (!prog_running)
        sys_call(TC_STOP);
    return 0;
}

int xget(int) { return get_link_merge(0); }
int xlink(int) { return get_link_merge(1); }
int xmerge(int) { return get_link_merge(2); }
