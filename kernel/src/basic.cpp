// Process start-up.
//
// basic_main reads the command line, sets every subsystem up in a fixed
// order and then enters the keyboard command loop or loads and runs the
// program named on the command line. Usage errors end with status 2 after
// one line on the standard error stream; failed set-up steps with status 1.
#include "basic.h"
#include "errcodes.h"

#include "class.h"
#include "console.h"
#include "control.h"
#include "crthnd.h"
#include "device.h"
#include "dlg.h"
#include "dll.h"
#include "eol.h"
#include "exec.h"
#include "file.h"
#include "gdebug.h"
#include "heap.h"
#include "idle.h"
#include "image.h"
#include "jmpframe.h"
#include "kvassert.h"
#include "load.h"
#include "output.h"
#include "path.h"
#include "pkeywd.h"
#include "prerun.h"
#include "progseg.h"
#include "rdebug.h"
#include "scrinit.h"
#include "registry.h"
#include "segment.h"
#include "sfa.h"
#include "termio.h"
#include "update.h"
#include "skeywd.h"
#include "uconfig.h"
#include "modinit.h"
#include "stackroom.h"

#include <arpa/inet.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <string>
#include <unistd.h>

static const char banner_notice[] = "Business Language Run-Time";
static const char banner_release[] = "Release " CORV_RELEASE;
static const char patch_id[] = "Patch level 0";

enum {
    OPT_RECORD = 1, OPT_PLAY = 2, OPT_BACKGROUND = 3, OPT_FOREGROUND = 4, OPT_DEBUG = 5,
    OPT_ANALYSE = 6, OPT_PAUSE = 7, OPT_STATUS = 8, OPT_TRACE = 9, OPT_OWNID = 10,
    OPT_TASKID = 11, OPT_SFA = 12, OPT_MEMORY = 13, OPT_WZ3 = 14, OPT_RDEBUG = 15,
    OPT_RCONNECT = 16, OPT_RFD = 17, OPT_LOG = 18, OPT_NOASYNC = 19, OPT_QUIET = 20,
    OPT_CORV = 21, OPT_DLG = 22, OPT_RDLG = 23, OPT_NLN = 24
};

// Matched in this order: the first row whose first `min` characters agree
// with the argument wins, so "-rdl" is "-rdebug" and "-p" is "-play".
const CMD_OPTION cmd_options[] = {
    {"-pause", 3, OPT_PAUSE},
    {"-rconnect", 4, OPT_RCONNECT},
    {"-rfd", 4, OPT_RFD},
    {"-rdlg", 5, OPT_RDLG},
    {"-rdebug", 3, OPT_RDEBUG},
    {"-record", 2, OPT_RECORD},
    {"-play", 2, OPT_PLAY},
    {"-background", 2, OPT_BACKGROUND},
    {"-foreground", 2, OPT_FOREGROUND},
    {"-dlg", 4, OPT_DLG},
    {"-debug", 2, OPT_DEBUG},
    {"-analyse", 2, OPT_ANALYSE},
    {"-status", 3, OPT_STATUS},
    {"-ownid", 6, OPT_OWNID},
    {"-taskid", 7, OPT_TASKID},
    {"-trace", 2, OPT_TRACE},
    {"-sfa", 4, OPT_SFA},
    {"-memory", 4, OPT_MEMORY},
    {"-wz3", 4, OPT_WZ3},
    {"-log", 4, OPT_LOG},
    {"-noasync", 8, OPT_NOASYNC},
    {"-quiet", 2, OPT_QUIET},
    {"-nb", 3, OPT_QUIET},
    {"-corv", 5, OPT_CORV},
    {"-nln", 4, OPT_NLN},
    {nullptr, 0, 0},
};

// ---------------------------------------------------------------------------

// Run state: the segments, the run position, the call environment, the
// class list and the streams of the system file slots.
static void clear_run_state()
{
    root_segment = nullptr;
    cur_segment = nullptr;
    cur_code = nullptr;
    cur_symtab = nullptr;
    env = nullptr;
    line_no = 0;
    nextline = nullptr;
    l_class_def = nullptr;
    for (SYSFT& f : sysft) {
        f.fp = nullptr;
        f.reserved = 0;
    }
}

// ---------------------------------------------------------------------------

// The banner's text, without the blank line before it.
static std::string banner_text(const char* name)
{
    char buf[256];
    if (name)
        snprintf(buf, sizeof buf, "%s %s %s (%s)", CORV_PRODUCT, name, banner_notice, banner_release);
    else
        snprintf(buf, sizeof buf, "%s %s (%s)", CORV_PRODUCT, banner_notice, banner_release);
    return buf;
}

void print_banner(const char* name)
{
    if (name && !*name)
        return;
    fprintf(stderr, "\n%s\n", banner_text(name).c_str());
}

// The banner of a command loop on a terminal: the standard error stream
// would write it under the screen, where nobody sees it until the screen
// ends, so it heads the first screen instead.
static bool banner_on_screen;

static void show_banner()
{
    if (!banner_on_screen)
        return;
    if (!stdout_is_tty) {   // the terminal set-up found no screen after all
        print_banner(CORV_PROGNAME);
        return;
    }
    std::string t = banner_text(CORV_PROGNAME);
    out_crt_plain(t.c_str(), (int)t.size());
    scr_update();
}

void usage_print()
{
    static const char* const lines[] = {
        "usage: corvcore [options] [program]",
        "options:",
        " -help           = Show usage (this list)",
        " -r[ecord] file  = record user action",
        " -p[lay] file    = playback recorded user action",
        " -b[ackground]   = force background processing",
        " -t[race][level] = trace execution on stderr",
        "              0  = trace lines (default)",
        "              1  = trace explicit assignments",
        "              2  = trace all assignments",
        " -taskid taskid  = set taskid",
        " -sfa            = activate SFA processing",
        " -rdebug         = activate remote debugging support",
        " -nb|-q[uiet]    = suppress banner",
    };
    print_banner(CORV_PROGNAME);
    for (const char* l : lines)
        fprintf(stderr, "%s\n", l);
    fprintf(stderr, "\n");
}

// "--help": the whole usage, every option with its value, on the standard
// output stream, as a shell user expects of --help.
static void print_long_usage()
{
    static const char* const lines[] = {
        "usage: corvcore [options] [program]",
        "",
        "Without a program corvcore starts its command loop: type program lines,",
        "LIST, RUN, STORE \"name\", GET \"name\", QUIT. With a program (a stored",
        "program file; a trailing .PROG may be given) it runs that program and ends.",
        "Options are recognised by the shortest abbreviation shown in brackets;",
        "a value is attached (-t2) or, where 'file' or another word is shown,",
        "may also be the next argument.",
        "",
        "Screen and keyboard:",
        "  -b[ackground]          no terminal: plain lines on standard output, keys",
        "                         from standard input",
        "  -f[oreground]          use the terminal even when standard input or output",
        "                         is redirected",
        "  -noasync               no asynchronous keyboard input",
        "  -r[ecord] file         record the keys typed to file",
        "  -p[lay] file           play recorded keys back from file",
        "  -nb, -q[uiet]          no banner",
        "",
        "Running programs:",
        "  -nln                   programs without line numbers",
        "  -pa[use] line          pause once when that line is reached",
        "  -taskid id             the task id (TASKID, USRID; default the process id)",
        "  -sfa[N]                statement-frequency analysis, mode N 0, 1 (default), 2",
        "",
        "Tracing and logs:",
        "  -t[race][N]            trace execution on standard error: N 0 lines",
        "                         (default), 1 explicit assignments, 2 all assignments",
        "  -st[atus]              show every run-state transition on the screen",
        "  -d[ebug] flags         debug log: class letters with levels, e.g. K2",
        "  -log file              standard error (and the debug log) appended to file",
        "",
        "Debugger and dialogs:",
        "  -rd[ebug]              remote debugger: listen for a front end",
        "  -rco[nnect] a.b.c.d:port  remote debugger: connect to a front end",
        "  -rfd fd                remote debugger on an inherited socket",
        "  -dlg server            start and use a dialog driver",
        "  -rdlg fd               dialog driver on an inherited connection",
        "",
        "Accepted for compatibility, without effect:",
        "  -a[nalyse][N], -ownid id, -wz3, -corv fd",
        "Not in this build (refused): -mem[ory]",
        "",
        "  --help                 this text;  -help  the short list (standard error)",
        "  --version              release and build on standard output",
        "",
        "Exit status: 0 after a clean end, 1 when the program or the session ended",
        "on an error (a session fed from a pipe: its last command before QUIT),",
        "2 for a usage error.",
    };
    for (const char* l : lines)
        fprintf(stdout, "%s\n", l);
}

static void version_lines(FILE* fp)
{
    fprintf(fp, "%s %s %s %s %s\n", CORV_PRODUCT, CORV_RELEASE, "Linux x86-64", __DATE__, __TIME__);
    fprintf(fp, "%s\n", patch_id);
}

static void print_version()
{
    print_banner(CORV_PROGNAME);
    version_lines(stderr);
}

int match_option(const char* arg, const char** attached)
{
    for (const CMD_OPTION* o = cmd_options; o->name; o++) {
        if (strncmp(o->name, arg, o->min) != 0)
            continue;
        size_t n = 0;
        while (o->name[n] && o->name[n] == arg[n])
            n++;
        if (attached)
            *attached = arg + n;
        return o->code;
    }
    return 0;
}

[[noreturn]] static void usage_fail(const char* fmt, const char* arg = nullptr)
{
    char text[512];
    snprintf(text, sizeof text, fmt, arg ? arg : progname);
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n')
        text[n - 1] = 0;
    fatal_stop(2, text);
}

// A whole decimal number in lo..hi.
static int parse_num(const char* s, long lo, long hi, long* out)
{
    if (!s || !*s)
        return 0;
    errno = 0;
    char* end;
    long v = strtol(s, &end, 10);
    if (errno || *end || end == s || (*s != '-' && *s != '+' && (*s < '0' || *s > '9')))
        return 0;
    if (v < lo || v > hi)
        return 0;
    *out = v;
    return 1;
}

// "a.b.c.d:port" with a port 1..65535.
static int parse_addr(const char* s)
{
    const char* colon = strrchr(s, ':');
    if (!colon || colon == s || colon - s > 15)
        return 0;
    char host[16];
    memcpy(host, s, colon - s);
    host[colon - s] = '\0';
    struct in_addr a;
    long port;
    return inet_pton(AF_INET, host, &a) == 1 && parse_num(colon + 1, 1, 65535, &port);
}

// Settings gathered from the command line before they take effect.
struct startup_args {
    const char* program = nullptr;
    const char* record = nullptr;
    const char* play = nullptr;
    const char* debug = nullptr;
    const char* log = nullptr;
    const char* dlg = nullptr;
    const char* rconnect = nullptr;
    int rfd = 0;
    int rdlg = 0;
    int taskid_given = 0;
    int background = -1;  // -1 not given, 0 "-background", 1 "-foreground"
};

static void parse_args(int argc, char** argv, startup_args& a)
{
    int i = 1;
    for (; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-')
            break;
        const char* att = "";
        int code = match_option(arg, &att);
        // A value attached, else the next argument, which must not be an option.
        auto next_value = [&](bool use_attached) -> const char* {
            if (use_attached && *att)
                return att;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                return argv[++i];
            return nullptr;
        };
        long v;
        const char* val;
        switch (code) {
        case OPT_PAUSE:
            if (!(val = next_value(true)))
                usage_fail("%s: pause: bad or missing line number\n");
            if (!parse_num(val, 1, 32767, &v))
                usage_fail("%s: pause: bad line number\n");
            pause_line = (int)v;
            break;
        case OPT_RCONNECT:
            if (!(val = next_value(false)))
                usage_fail("%s: bad or missing rdebug addr\n");
            if (!parse_addr(val))
                usage_fail("%s: bad rdebug addr\n");
            a.rconnect = val;
            rdebug_mode = 3;
            break;
        case OPT_RFD:
            if (!(val = next_value(false)))
                usage_fail("%s: bad or missing rdebug fd\n");
            if (!parse_num(val, 1, 1 << 20, &v))
                usage_fail("%s: bad rdebug fd\n");
            a.rfd = (int)v;
            rdebug_mode = 2;
            break;
        case OPT_RDLG:
            if (!(val = next_value(false)))
                usage_fail("%s: bad or missing rdlg fd\n");
            if (!parse_num(val, 1, 1 << 20, &v))
                usage_fail("%s: bad rdlg fd\n");
            a.rdlg = (int)v;
            break;
        case OPT_RDEBUG:
            rdebug_mode = 1;
            break;
        case OPT_RECORD:
            if (!(val = next_value(true)))
                usage_fail("%s: bad or missing record filename\n");
            a.record = val;
            break;
        case OPT_PLAY:
            if (!(val = next_value(true)))
                usage_fail("%s: bad or missing playback filename\n");
            a.play = val;
            stdin_is_tty = 0;
            break;
        case OPT_BACKGROUND:
            stdin_is_tty = stdout_is_tty = 0;
            a.background = 0;
            break;
        case OPT_FOREGROUND:
            stdin_is_tty = stdout_is_tty = 1;
            a.background = 1;
            break;
        case OPT_DLG:
            if (!(val = next_value(false)))
                usage_fail("%s: bad or missing dialog server\n");
            if (strlen(val) > 1023)
                usage_fail("%s: bad dialog server\n");
            a.dlg = val;
            break;
        case OPT_DEBUG:
            if (!(val = next_value(true)))
                usage_fail("%s: bad or missing debug flags\n");
            a.debug = val;
            break;
        case OPT_ANALYSE:
            if (*att && !parse_num(att, 0, 1000000, &v))
                usage_fail("%s: bad analyse level\n");
            break;
        case OPT_STATUS:
            status_trace = 1;
            break;
        case OPT_OWNID:
            if (!(val = next_value(true)))
                usage_fail("%s: bad or missing ownid\n");
            if (!parse_num(val, -2147483647L, 2147483647L, &v) || v == 0)
                usage_fail("%s: bad ownid\n");
            break;
        case OPT_TASKID:
            if (!(val = next_value(true)))
                usage_fail("%s: bad or missing taskid\n");
            if (!parse_num(val, 1, 2147483647L, &v))
                usage_fail("%s: bad taskid\n");
            task_id = (int)v;
            a.taskid_given = 1;
            break;
        case OPT_TRACE:
            if (!*att)
                trace_level = 1;
            else if (parse_num(att, 0, 1000, &v))
                trace_level = (int)v + 1;
            else
                usage_fail("%s: bad trace level\n");
            break;
        case OPT_SFA:
            if (!*att)
                sfa_mode = 1;
            else if (parse_num(att, 0, 2, &v))
                sfa_mode = (int)v;
            else
                usage_fail("%s: bad SFA mode\n");
            break;
        case OPT_WZ3:
            break;
        case OPT_LOG:
            if (!(val = next_value(false)))
                usage_fail("%s: bad or missing logfile\n");
            if (!*val || strlen(val) > 1023)
                usage_fail("%s: bad logfile\n");
            a.log = val;
            break;
        case OPT_NOASYNC:
            no_async = 1;
            break;
        case OPT_QUIET:
            no_banner = 1;
            break;
        case OPT_CORV:
            if (!(val = next_value(false)))
                usage_fail("%s: bad or missing corv fd\n");
            if (!parse_num(val, 0, 255, &v))
                usage_fail("%s: bad corv fd\n");
            break;
        case OPT_NLN:
            nln_option = 1;
            break;
        case OPT_MEMORY:  // no meaning: refused like an unknown option
        default:
            usage_fail("unknown option: %s\n", arg);
        }
    }
    if (i < argc) {
        a.program = argv[i++];
        if (i < argc)
            usage_fail("%s: unexpected arguments\n");
    }
}

// A file the process writes for logs or key recordings: it can hold typed
// passwords, so it is created readable by its owner only.
static int open_private(const char* path, int flags)
{
    return open(path, flags | O_CREAT | O_CLOEXEC, 0600);
}

// The OPTION values of the configuration files, each logged.
static void read_config_options()
{
    opt_nln = nln_option ? 1 : atoi(cfg_get_option("NLN", "0"));
    gdebug_printf('K', 2, "option nln = %d", opt_nln);
    opt_progfmtrev = atoi(cfg_get_option("PROGFMTREV", "2"));
    if (opt_progfmtrev < 0 || opt_progfmtrev > 2)
        opt_progfmtrev = 2;
    gdebug_printf('K', 2, "option fmtrev = %d", opt_progfmtrev);
    opt_autoload = atoi(cfg_get_option("AUTOLOAD", "1"));
    gdebug_printf('K', 2, "option autoload = %d", opt_autoload);
    opt_clsload = atoi(cfg_get_option("CLSLOAD", "1"));
    gdebug_printf('K', 2, "option clsload = %d", opt_clsload);
    opt_popupbox = atoi(cfg_get_option("POPUPBOX", "0"));
    gdebug_printf('K', 2, "option popupbox = %d", opt_popupbox);
    def_str_sz = atoi(cfg_get_option("DEFSTRSZ", "18"));
    if (def_str_sz < 18 || def_str_sz > 248) {
        fprintf(stderr, "bad def_str_sz option ignored\n");
        def_str_sz = 18;
    }
    gdebug_printf('K', 2, "option def_str_sz = %d", def_str_sz);
    auto_str_sz = atoi(cfg_get_option("AUTOSTRSZ", "18"));
    if (auto_str_sz < 18 || auto_str_sz > 248) {
        fprintf(stderr, "bad auto_str_sz option ignored\n");
        auto_str_sz = def_str_sz;
    }
    gdebug_printf('K', 2, "option auto_str_sz = %d", auto_str_sz);
}

// The locale name the environment gives a category, as setlocale(cat, "")
// finds it: LC_ALL, else the category's own variable, else LANG, else "C".
static const char* env_locale_name(const char* category)
{
    for (const char* var : {"LC_ALL", category, "LANG"}) {
        const char* v = getenv(var);
        if (v && *v)
            return v;
    }
    return "C";
}

// The categories of the process locale that anything in the interpreter
// reads: character handling (strings, the screen, the C library's
// multibyte routines), the local time's formats and the C library's
// messages. Collation and numbers stay "C" (set after this); nothing reads
// the others (money, paper, names, addresses, telephones, measurements).
static const int read_categories[] = {LC_CTYPE, LC_TIME, LC_MESSAGES};

// The process locale as the environment names it; false when a locale it
// names is not available (the caller then sets "C"). setlocale(LC_ALL, "")
// loads every category's file. When the environment gives every category
// the same name (LANG or LC_ALL alone, the usual case) the categories no
// one reads would load the same locale and fare as the others do, so only
// the categories read are taken; an environment that names several
// locales takes them all, so that one not installed fails the whole as it
// always did.
static bool take_env_locale()
{
    static const char* const category_vars[] = {
        "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES",
        "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT",
        "LC_IDENTIFICATION"};
    const char* name = env_locale_name(category_vars[0]);
    for (const char* var : category_vars)
        if (strcmp(env_locale_name(var), name) != 0)
            return setlocale(LC_ALL, "") != nullptr;
    for (int c : read_categories)
        if (!setlocale(c, name))
            return false;
    return true;
}

// TERMINFO, LANG and the locale around the screen start-up.
static void screen_start()
{
    const char* ti = getenv("TERMINFO");
    if (!ti || !*ti) {
        if (setenv("TERMINFO", get_terminfo_dir(), 1) != 0)
            KV_ASSERT(!"setenv TERMINFO");
    }
    const char* l = getenv("LANG");
    std::string lang = l ? l : "C";
    if (setenv("LANG", "C", 1) != 0)
        KV_ASSERT(!"setenv LANG");
    scr_init();
    gdebug_printf('K', 2, "code page: %u", console_param.codepage);
    gdebug_printf('K', 2, "map file : %s/cp%u.map%s", get_etc_dir(), console_param.codepage,
                  access(scr_map_path(), R_OK) == 0 ? "" : " (failed to load)");
    if (setenv("LANG", lang.c_str(), 1) != 0)
        KV_ASSERT(!"setenv LANG");
    // An environment naming a locale that is not installed must not stop
    // the program: it runs in the "C" locale instead, with one warning.
    if (!take_env_locale()) {
        fprintf(stderr, "%s: warning: locale not available, using \"C\"\n", progname);
        KV_ASSERT(setlocale(LC_ALL, "C") != nullptr);
    }
    KV_ASSERT(setlocale(LC_COLLATE, "C") != nullptr);
    // Numbers are formatted and read by the interpreter itself; the C
    // library's number conversions must not see a locale's decimal comma.
    KV_ASSERT(setlocale(LC_NUMERIC, "C") != nullptr);
}

// The end of a run of the program named on the command line: the statement
// loop jumps here with the termination code. An error or a break ends the
// process with status 1, anything else with status 0.
[[noreturn]] static void run_ended(int tc)
{
    prog_running = 0;
    if (tc == TC_ERROR)
        run_error_stop();
    if (tc == TC_HALT) {
        snprintf(err_text, sizeof err_text, "--- User break ---");
        startup_fatal("Program terminated");
    }
    terminate(0, nullptr);
}

[[noreturn]] static void run_program(const char* name)
{
    idle_mode = 0;
    run_control_hooks();
    std::string prog(name);
    if (prog.size() >= 5 && strcasecmp(prog.c_str() + prog.size() - 5, ".PROG") == 0)
        prog.resize(prog.size() - 5);

    jmp_frame ended("run ended"), fatal("initial program"), run("run");
    jmp_save keep_idle(idle_jmp, &ended);
    jmp_save keep_run(run_jmp, &run);
    jmp_save keep_top(top_jmp, &fatal);
    jmp_save keep_cur(cur_jmp, &fatal);
    prog_running = 1;
    int tc = frame_run(ended, [&] {
        int err = frame_run(fatal, [&] { catch_no_memory(fatal, [&] {
            if (prog.size() > 1024)
                raise_error(ERR_FILE_NAME);
            int rc = ld_prog(prog.c_str(), prog.size(), nullptr);
            if (rc)
                raise_error(rc);
            line_no = 0;
            nextline = nullptr;
            enter_segment(root_segment, nullptr, 0);
        }); });
        if (err)
            startup_fatal("Unable to load initial program");
        nextline = cur_code;
        data_line = nullptr;
        // A jump to run_jmp starts the statement loop again at nextline.
        for (;;)
            frame_run(run, [] { run_loop(); });
    });
    run_ended(tc);
}

// The whole start-up, in the order it runs. The command line is read before
// the configuration (options like "-trace" and "-log" shape what follows);
// the screen comes after the paths, the heap and the keyword indexes, since
// its set-up may already stop with a message; the program named on the
// command line runs last. Returns the process status when the command loop
// or the program ends.
int basic_main(int argc, char** argv)
{
    // The modules install their hooks into one another.
    modules_init();
    // The interpreter runs on this thread: its stack bounds the nesting.
    stack_limit_init();
    // The install directories are asked for several times while starting:
    // each is read from the settings files once until the start is done.
    reg_startup_begin();

    // The debug log goes to the standard error stream until "-log" says otherwise.
    gdebug_set_file(stderr);

    // "-help" and "-version" count only as the first argument.
    if (argc > 1 && strcmp(argv[1], "-help") == 0) {
        usage_print();
        return 2;
    }
    if (argc > 1 && strcmp(argv[1], "-version") == 0) {
        print_version();
        return 2;
    }
    // "--help" and "--version" among the options (before a program name):
    // on the standard output stream, exit status 0.
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            print_long_usage();
            return fflush(stdout) == 0 ? 0 : 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            fprintf(stdout, "%s\n", banner_text(CORV_PROGNAME).c_str());
            version_lines(stdout);
            return fflush(stdout) == 0 ? 0 : 1;
        }
    }

    // The message formats, the terminal flags, and a clean run state for the
    // options to change.
    init_msg_defaults();
    stdin_is_tty = isatty(0);
    stdout_is_tty = isatty(1);
    trace_level = 0;
    pause_line = -1;
    task_id = 0;
    sfa_mode = 0;
    rdebug_mode = 0;

    // The options, then at most one program argument.
    startup_args a;
    parse_args(argc, argv, a);
    if (a.background == 0)
        con_devices_off();
    else if (a.background == 1)
        con_devices_on();

    // "-log" replaces the standard error stream; "-debug" sets the log levels.
    if (a.log) {
        int fd = open_private(a.log, O_WRONLY | O_APPEND);
        if (fd < 0) {
            fprintf(stderr, "%s: %s\n", a.log, strerror(errno));
            fprintf(stderr, "%s: unable to open logfile\n", progname);
            return 1;
        }
        fflush(stderr);
        if (dup2(fd, 2) < 0) {
            fprintf(stderr, "%s: %s\n", a.log, strerror(errno));
            return 1;
        }
        close(fd);
        setvbuf(stderr, nullptr, _IONBF, 0);
        gdebug_set_stream(stderr, 0);
    }
    if (a.debug)
        gdebug_init_flags(a.debug);
    gdebug_printf('K', 1, "options: trace %d, pause %d, taskid %d, sfa %d, rdebug %d, nln %d",
                  trace_level, pause_line, task_id, sfa_mode, rdebug_mode, nln_option);

    // Key recording (only on a terminal) and playback files.
    if (a.record && stdin_is_tty && stdout_is_tty) {
        int fd = open_private(a.record, O_WRONLY | O_TRUNC);
        record_fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (!record_fp) {
            fprintf(stderr, "%s: %s\n", a.record, strerror(errno));
            fprintf(stderr, "%s: unable to open record file\n", progname);
            return 1;
        }
    }
    if (a.play) {
        playback_fp = fopen(a.play, "rbe");
        if (!playback_fp) {
            fprintf(stderr, "%s: %s\n", a.play, strerror(errno));
            fprintf(stderr, "%s: unable to open playback file\n", progname);
            return 1;
        }
    }

    // The banner; for a command loop on a terminal it waits for the screen.
    if (!no_banner &&
        (!stdout_is_tty || trace_level || (!a.taskid_given && !playback_fp && stdin_is_tty))) {
        if (stdout_is_tty && !a.program)
            banner_on_screen = true;
        else
            print_banner(CORV_PROGNAME);
    }

    // The configuration files.
    if (cfg_read() < 0) {
        fprintf(stderr, "%s: Unable to read configuration\n", progname);
        return 1;
    }

    // The task id.
    if (task_id == 0)
        task_id = (int)getpid();

    // The program and class search paths.
    if (path_init(cfg_path()) < 0) {
        fprintf(stderr, "Unable to setup PATH\n");
        return 1;
    }
    if (clspath_init(cfg_clspath()) < 0) {
        fprintf(stderr, "Unable to setup CLSPATH\n");
        return 1;
    }

    // The OPTION values of the configuration.
    read_config_options();

    // The remote debugger.
    if (rdebug_mode) {
        if (rdebug_setup() < 0) {
            fprintf(stderr, "Unable to initialize remote debug support\n");
            return 1;
        }
        int ok = 1;
        if (rdebug_mode == 1) {
            if (rdebug_setup_listen() < 0) {
                fprintf(stderr, "Unable to create remote debug socket\n");
                return 1;
            }
        } else if (rdebug_mode == 2) {
            ok = rdebug_setup_fd(a.rfd) >= 0;
        } else {
            ok = rdebug_setup_addr(a.rconnect) >= 0;
        }
        if (!ok) {
            fprintf(stderr, "Unable to attach debugger\n");
            return 1;
        }
    }

    // The run state.
    clear_run_state();

    // The database client, the devices, the heap, the keyword indexes and the
    // event record.
    db_setup();
    setup_dev(stdout_is_tty);
    heap_init(cfg_memsize());
    skeywd_init();
    pkeywd_init();
    intr_clear();

    // Statement-frequency analysis.
    if (sfa_mode && sfa_init() < 0) {
        fprintf(stderr, "memory allocation failed: %s\n", strerror(errno ? errno : ENOMEM));
        fprintf(stderr, "Unable to allocate SFA globals\n");
        return 1;
    }

    // The screen, with TERMINFO and LANG prepared, then the locale.
    screen_start();

    // The terminal, asynchronous input, signals, DLL hosts and dialogs.
    tt_init();
    if (!no_async)
        tt_set_async(1);
    if (!signal_setup())
        startup_fatal("Unable to setup SIGNAL subsystem");
    if (!dll_setup())
        startup_fatal("Unable to setup DLL subsystem");
    if (!dlg_init())
        startup_fatal("Unable to setup DIALOG subsystem");
    if (a.rdlg) {
        if (!dlg_attach(a.rdlg))
            startup_fatal("Unable to attach dialog server");
    } else if (a.dlg) {
        if (!dlg_connect(a.dlg))
            startup_fatal("Unable to connect to dialog server");
    }

    // From here on every lookup of a setting reads the files again.
    reg_startup_end();

    // Without a program: the keyboard command loop.
    if (!a.program) {
        idle_mode = 1;
        sfa_mode = 0;
        show_banner();
        idle_main();
    }

    // The program named on the command line.
    run_program(a.program);
}

void fatal_stop(int status, const char* text)
{
    if (tt_is_setup())
        tt_reset();
    fflush(stdout);
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    exit(status);
}

// The fatal stop; with on_stdout the error text is also a plain line on
// standard output, after what the program wrote there (when that is no
// terminal), and shown once when standard error goes to the same place.
[[noreturn]] static void fatal_report(const char* msg, bool on_stdout)
{
    if (tt_is_setup())
        tt_reset();
    bool shown = on_stdout && !stdout_is_tty && err_text[0] &&
                 crthnd_mirror_line(err_text, (int)strlen(err_text));
    crthnd_mirror_flush();
    fflush(stdout);
    if (!shown || !stderr_is_stdout())
        fprintf(stderr, "\n%s\n", err_text);
    fprintf(stderr, "%s: %s\n", progname, msg);
    fflush(stderr);
    terminate(1, nullptr);
}

void startup_fatal(const char* msg) { fatal_report(msg, false); }

void run_error_stop() { fatal_report("Fatal execution error", true); }

// The orderly stop: the debugger's files, DLL host processes, the printer
// selections (a spool file is a slot of the file table that its printer
// record owns), then every open system file slot (so that a data file's
// header records what was written, also when a signal ends a running
// program), then the database client.
void exit_cleanup()
{
    rdebug_exit();
    dll_unload_all();
    dev_exit();
    for (int s = 0; s < SYSFT_SLOTS; s++)
        if (sysft[s].fp)
            sysft_close(s);
    db_exit();
}

void sys_beep()
{
    fputc('\a', stdout);
    fflush(stdout);
}
