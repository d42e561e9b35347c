// Runs random and mutated programs through the compiler and the statement
// engine, and random DATA lines (whose layout a damaged program file could
// give) through READ. Errors are fine; crashes, hangs and failed internal
// checks are not. Operating-system commands are not run.
#include "codegen.h"
#include "kwcodes.h"
#include "device.h"
#include "exec.h"
#include "heap.h"
#include "idle.h"
#include "jmpframe.h"
#include "nutil.h"
#include "path.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "screen.h"
#include "segment.h"
#include "skeywd.h"
#include "termio.h"
#include "timer.h"
#include "uconfig.h"
#include "modinit.h"
#include "stackroom.h"
#include "../unit/loadrun.h"

#include <cctype>
#include <cstdlib>
#include <unistd.h>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static int lines_run;
static int line_budget;

// Keyboard input (INPUT, LINPUT, KBCODE ...) reads an endless supply of
// lines "1": at the end of redirected input the key layer ends the
// process, as it must for a real run.
static ssize_t endless_ones(void*, char* buf, size_t n)
{
    static bool newline = false;
    for (size_t i = 0; i < n; i++) {
        buf[i] = newline ? '\n' : '1';
        newline = !newline;
    }
    return (ssize_t)n;
}

// Ends a run that goes on too long (an error handler that fails again, a
// loop). The budget lets a loop of a few lines go round dozens of times and
// a long straight program reach its end; more only repeats what was seen
// (it halved the run time of an input when cut from 500 to about 200).
static void count_line()
{
    if (++lines_run > line_budget)
        jump_to(idle_jmp, 1);
}

// A clean pool between inputs, and each input's parts run under a frame of
// their own, as the program-file target does.
using loadrun::clear_program;
using loadrun::guarded;

static void run_main(int program_lines)
{
    line_budget = 200 + 2 * program_lines;
    bool entered = false;
    guarded([&] {
        enter_segment(root_segment, nullptr, 0);
        entered = true;
    });
    if (!entered)
        return;  // a failed preparation starts no run
    // The frames of the command loop: the run ends (STOP, END, errors,
    // SCRATCH) by a jump to idle_jmp; RUN and CONT start again at run_jmp.
    jmp_frame idle("idle"), run("run");
    jmp_save keep(idle_jmp, &idle);
    jmp_save keep_run(run_jmp, &run);
    jmp_save keep_restart(restart_jmp, &run);
    lines_run = 0;
    nextline = cur_code;
    frame_run(idle, [&] {
        for (;;)
            frame_run(run, [] { run_loop(); });
    });
    err_pending = 0;
}

// Set-up of libFuzzer's command line, before libFuzzer reads it.
//
// The engine runs in a scratch directory of its own (file statements), so
// the corpus directories, input files and the artifact prefix given
// relative to the starting directory are made absolute here; otherwise
// libFuzzer would read and write them inside the scratch directory.
//
// libFuzzer's entropic schedule keeps frequencies for every feature an
// input reaches; an input of this target reaches thousands, and that
// bookkeeping took longer than running the input (about 0.8 ms of 1.3 ms
// each). The plain schedule is used unless the command line chooses one.
static std::string absolute_path(const std::string& p, const std::string& cwd)
{
    return p.empty() || p[0] == '/' ? p : cwd + "/" + p;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<std::string> text;
    static std::vector<char*> args;
    char buf[4096];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : ".";
    bool schedule = false, prefix = false;
    text.push_back((*argv)[0]);
    for (int i = 1; i < *argc; i++) {
        std::string a = (*argv)[i];
        if (a.rfind("-entropic=", 0) == 0)
            schedule = true;
        static const char* const path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict="};
        bool done = false;
        for (const char* f : path_flags) {
            size_t n = std::strlen(f);
            if (a.rfind(f, 0) == 0) {
                if (f == path_flags[0])
                    prefix = true;
                a = f + absolute_path(a.substr(n), cwd);
                done = true;
            }
        }
        if (!done && !a.empty() && a[0] != '-')
            a = absolute_path(a, cwd);
        text.push_back(a);
    }
    if (!schedule)
        text.push_back("-entropic=0");
    if (!prefix)
        text.push_back("-artifact_prefix=" + cwd + "/");
    for (std::string& t : text)
        args.push_back(t.data());
    args.push_back(nullptr);
    *argc = (int)text.size();
    *argv = args.data();
    return 0;
}

// The scratch directory of the file statements, removed with what the runs
// left in it when the process ends.
struct scratch_dir {
    std::string path;
    ~scratch_dir()
    {
        if (path.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
static scratch_dir scratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modules_init();
    static bool ready;
    if (!ready) {
        heap_init(0);
        skeywd_init();
        pkeywd_init();
        init_msg_defaults();
        curbp = buf_create();
        curbp->w_nrows = 24;
        reset_printers();
        line_hook = count_line;
        // The termination routine, the end-of-line service and the moving
        // of the run position under edits, as the command loop has them: a
        // program that deletes or inserts its own lines needs the last.
        run_control_hooks();
        // A runaway recursion ends with error 2 at the thread's stack.
        stack_limit_init();
        cookie_io_functions_t io{endless_ones, nullptr, nullptr, nullptr};
        tt_set_redirect_stream(fopencookie(nullptr, "r", io));
        // Runs end in the command loop's way, not by ending the process.
        idle_mode = 1;
        // WAIT and SLEEP would spend real time (WAIT without a time waits
        // for an event that may never come).
        waits_end_at_once = true;
        // File statements (CREATE, PURGE, RENAME ...) work in a directory
        // of their own.
        char dir[] = "/tmp/fuzz_engine.XXXXXX";
        if (!mkdtemp(dir))
            abort();
        scratch.path = dir;
        if (chdir(dir) != 0)
            abort();
        // That directory is the mass storage volume of a configuration, as
        // the binary reads one at start-up (SCRATCH A resets the volumes to
        // it).
        std::string rc = std::string(dir) + "/corv.rc";
        FILE* fp = fopen(rc.c_str(), "w");
        if (!fp)
            abort();
        std::fprintf(fp, "VOLUME HERE %s\nMSI HERE\n", dir);
        std::fclose(fp);
        cfg_reset();
        if (cfg_read_file(rc.c_str(), 0) != 1)
            abort();
        msi_reset();
        ready = true;
    }
    if (size < 1 || size > 4096)
        return 0;

    clear_program();
    if (data[0] & 1) {
        // A DATA line of raw words, then READ into a number and a string.
        std::vector<uint16_t> w{10, 0, KW_DATA};
        for (size_t i = 1; i + 1 < size && w.size() < 200; i += 2)
            w.push_back((uint16_t)(data[i] << 8 | data[i + 1]));
        w[1] = ln_header((int)w.size(), 4);
        uint16_t sym[] = {0, 0x5003, 0x5800, 0, 0x4003, 0x5900};  // X, Y$
        guarded([&] {
            if (!seg_new(nullptr))
                return;
            seg_add_syms(root_segment, sym, 6);
            ins_codeln(root_segment, 0, w.data());
            uint16_t rd[] = {20, 0, KW_READ, KW_VAR_REF, 0x8000, KW_COMMA, KW_SVAR, 0x8003, KW_COMMA, KW_VAR_REF, 0x8000, KW_EOL};
            rd[1] = ln_header(12, 4);
            ins_codeln(root_segment, root_segment->codesz, rd);
        });
        if (root_segment)
            run_main(2);
        return 0;
    }

    // Program text: one line per text line; lines without a number get one.
    std::string text((const char*)data + 1, size - 1);
    if (text.find("COMMAND") != std::string::npos || text.find("command") != std::string::npos)
        return 0;
    // QUIT and QQUIT end the process by design (blanks inside a keyword
    // do not count while the lines are read space-independent).
    std::string lower;
    for (char c : text)
        if (c != ' ')
            lower += (char)std::tolower((unsigned char)c);
    if (lower.find("quit") != std::string::npos)
        return 0;
    size_t pos = 0;
    int no = 10, lines = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos)
            e = text.size();
        std::string l = text.substr(pos, e - pos);
        pos = e + 1;
        if (l.empty())
            continue;
        if (l[0] < '0' || l[0] > '9')
            l = std::to_string(no) + " " + l;
        no += 10;
        guarded([&] { enter_line(l.data(), (int)l.size(), 0); });
        lines++;
    }
    if (root_segment)
        run_main(lines);
    return 0;
}
