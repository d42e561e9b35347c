// Dialog switch: the local dialog manager or a dialog driver, the
// pseudo-attributes of the driver connection, the screen hook and the
// callback into the running program.
#include "dlg.h"
#include "errcodes.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "basic.h"
#include "codegen.h"
#include "dmdo.h"
#include "dmload.h"
#include "dmwin.h"
#include "idle.h"
#include "nutil.h"
#include "termio.h"
#include "update.h"

// Sends each dialog operation either to the local dialog manager (the dm_ routines) or to the
// driver behind dlg_driver, as driver_on decides anew on every call. The variable state records
// how the driver was reached: by dlg_connect, by dlg_attach or by setting .driver, and this
// decides whether stopping keeps, restarts or drops the connection. The driver's command text is
// split in place, and its words serve both to start the driver and to answer .driver. dlg_init
// must run first for the screen, the dialog manager and the end of a program to reach the routines
// here.
const dlg_driver_ops* dlg_driver = nullptr;

static int state = DS_LOCAL;
#define DLG_DRIVER_TEXT_SZ 1024
#define DLG_MAX_WORDS 99
static char drv_text[DLG_DRIVER_TEXT_SZ];
// The words point into drv_text, so whoever changes that text must split it again before the words
// are used.
static std::vector<const char*> drv_words;
static char driver_type[8];

static bool driver_on() { return state != DS_LOCAL && dlg_driver; }

int dlg_state() { return state; }

// Uses the type stored when the connection was made, so asking costs no request to the driver.
int dlg_is_printer_driver() { return driver_on() && std::strcmp(driver_type, "RIVX") == 0; }

int dlg_screen_ctl(int mode) { return state == DS_LOCAL ? dm_screen_ctl(mode) : 0; }

int dlg_init()
{
    scr_dialog_hook = dlg_screen_ctl;
    dm_callback = dlg_callback_fn;
    dlg_stop_prog_hook = dlg_stop_prog;
    return 1;
}

// Splits the driver text in place into words; words past the table's
// room are dropped.
static void split_driver_text()
{
    drv_words.clear();
    char* p = drv_text;
    while (*p) {
        // Separators become nulls, which ends the word before them: "drv  -x 5" gives "drv", "-x"
        // and "5". Separators at the end of the text add no empty word.
        while (*p == ' ' || *p == '\t' || *p == '\n')
            *p++ = '\0';
        if (!*p)
            break;
        if (drv_words.size() < DLG_MAX_WORDS)
            drv_words.push_back(p);
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
    }
}

static void read_driver_type()
{
    // Emptied first, so a driver that does not answer is left without a type instead of with that
    // of the one before.
    driver_type[0] = '\0';
    dlg_value v;
    if (dlg_driver->get("System.Driver", &v) == 0 && v.type == DV_STRING)
        std::snprintf(driver_type, sizeof driver_type, "%.7s", v.s.c_str());
    if (dlg_driver->setting)
        dlg_driver->setting(".read_keepalive", 1, 0);
}

static dlg_status start_driver()
{
    // The test for no words also protects the call below, which takes the first word as the driver
    // and the other size - 1 as its arguments.
    if (!dlg_driver || drv_words.empty())
        return 31;
    dlg_status st = dlg_driver->start(drv_words[0], (int)drv_words.size() - 1, drv_words.data() + 1);
    if (st)
        return st;
    read_driver_type();
    return 0;
}

// Returns 1 for success and 0 for failure, the reverse of a dlg_status. The state changes only
// once the driver has started; a null fspec counts as empty text and fails.
int dlg_connect(const char* fspec)
{
    std::snprintf(drv_text, sizeof drv_text, "%s", fspec ? fspec : "");
    split_driver_text();
    if (start_driver())
        return 0;
    state = DS_COMMAND_LINE;
    return 1;
}

int dlg_attach(int fd)
{
    // The driver is not started here: attach takes the descriptor and fills drv_text, which is
    // then split as if it had been given by name.
    if (!dlg_driver || !dlg_driver->attach || dlg_driver->attach(fd, drv_text, sizeof drv_text))
        return 0;
    split_driver_text();
    read_driver_type();
    state = DS_ATTACHED;
    return 1;
}

dlg_status dlg_stop()
{
    if (state == DS_LOCAL || !dlg_driver) {
        dm_delete_all();
        return 0;
    }
    dlg_status st = dlg_driver->stop();
    // An attached driver is told to stop its dialogs but stays connected, and the state stays as
    // it is.
    if (state == DS_ATTACHED)
        return st;
    dlg_driver->disconnect();
    // A driver from dlg_connect is started again from the words still held, so later dialogs go to
    // it as before. In the other cases the local manager takes over.
    if (st == 0 && state == DS_COMMAND_LINE) {
        // A fresh connection to the same driver.
        if (start_driver() == 0)
            return 0;
    }
    state = DS_LOCAL;
    return st;
}

void dlg_stop_prog(int keep)
{
    // Recasting the state as DS_DRIVER before dlg_stop takes away the special treatment there: the
    // connection is neither kept nor started again, and the state ends as DS_LOCAL. With keep set,
    // dlg_stop follows the original state.
    if (!keep && (state == DS_COMMAND_LINE || state == DS_ATTACHED))
        state = DS_DRIVER;
    dlg_stop();
    dlg_active = 0;
}

// ---- pseudo-attributes ----------------------------------------------------

// 1 when path is a pseudo-attribute handled here (status in *st).
static int pseudo_get(const char* path, dlg_value* out, dlg_status* st)
{
    *st = 0;
    if (!str_casecmp(path, ".driver")) {
        *out = dlg_value::str(driver_on() && !drv_words.empty() ? drv_words[0] : "");
        return 1;
    }
    if (!str_casecmp(path, ".driver_type")) {
        *out = dlg_value::str(driver_on() ? driver_type : "");
        return 1;
    }
    // A second argument of 0 to setting reads the value and 1 stores the third. Without a driver,
    // or where it has no setting entry, the answer is 0.
    for (const char* n : {".async_status", ".timeout", ".keepalive"}) {
        if (!str_casecmp(path, n)) {
            int v = driver_on() && dlg_driver->setting ? dlg_driver->setting(n, 0, 0) : 0;
            *out = dlg_value::num(v);
            return 1;
        }
    }
    return 0;
}

static int pseudo_set(const char* path, const dlg_value& v, dlg_status* st)
{
    *st = 0;
    if (!str_casecmp(path, ".driver") && v.type == DV_STRING) {
        // A driver from dlg_connect or dlg_attach cannot be replaced by the program: the
        // assignment is ignored and reports success.
        if (state == DS_COMMAND_LINE || state == DS_ATTACHED)
            return 1;
        std::snprintf(drv_text, sizeof drv_text, "%.1023s", v.s.c_str());
        split_driver_text();
        // Only DS_LOCAL and DS_DRIVER get this far, and dlg_stop restarts a driver for neither, so
        // the new words may already be in place.
        dlg_stop();
        state = DS_LOCAL;
        // Empty text is the way back to the local manager: the old driver is gone and no other is
        // started.
        if (drv_words.empty())
            return 1;
        *st = start_driver();
        // After a failed start the state stays DS_LOCAL and the caller gets the driver's status.
        if (*st == 0)
            state = DS_DRIVER;
        return 1;
    }
    // The settings below take integers only; another type returns 0, and dlg_set then treats the
    // path as an ordinary attribute.
    if (v.type != DV_INT)
        return 0;
    if (!str_casecmp(path, ".debug")) {
        // Unlike the settings below, this one reaches the driver table even while dialogs are
        // local.
        if (dlg_driver && dlg_driver->setting)
            dlg_driver->setting(".debug", 1, v.i);
        return 1;
    }
    for (const char* n : {".timeout", ".keepalive", ".async"}) {
        if (!str_casecmp(path, n)) {
            if (driver_on() && dlg_driver->setting)
                dlg_driver->setting(n, 1, v.i);
            return 1;
        }
    }
    return 0;
}

// ---- operations -----------------------------------------------------------

dlg_status dlg_get(const char* path, dlg_value* out)
{
    dlg_status st;
    // A path with a leading dot that pseudo_get does not know goes on as an ordinary attribute.
    if (path[0] == '.' && pseudo_get(path, out, &st))
        return st;
    return driver_on() ? dlg_driver->get(path, out) : dm_get(path, out);
}

dlg_status dlg_set(const char* path, const dlg_value& v)
{
    dlg_status st;
    if (path[0] == '.' && pseudo_set(path, v, &st))
        return st;
    return driver_on() ? dlg_driver->set(path, v) : dm_set(path, v);
}

dlg_status dlg_new(const char* path, const char* cls)
{
    return driver_on() ? dlg_driver->new_(path, cls) : dm_new(path, cls);
}

dlg_status dlg_del(const char* path) { return driver_on() ? dlg_driver->del(path) : dm_delete(path); }

dlg_status dlg_load(const char* file, std::string* msg, int* line)
{
    return driver_on() ? dlg_driver->load(file, msg, line) : dm_load(file, msg, line);
}

dlg_status dlg_draw(const char* path)
{
    if (driver_on())
        return dlg_driver->draw(path);
    dlg_object* o;
    // An empty path means the top object of the top slot; with no slot there is nothing to draw,
    // which is no error.
    if (!path[0]) {
        dlg_slot* s = dm_top_slot();
        if (!s)
            return 0;
        o = s->top;
    } else {
        o = dm_find(path);
        if (!o)
            return DS_BADPATH;
    }
    // Drawing an object without a parent also shows it; as it was hidden until now, all of it is
    // marked for redrawing.
    if (!o->parent && !o->visible) {
        o->visible = 1;
        o->redraw |= RF_ALL;
    }
    if (dm_draw_object(o)) {
        dm_win_refresh(o->slot);
        dm_win_update();
    }
    return 0;
}

dlg_status dlg_do(const char* path, int* rule, std::string* opath)
{
    return driver_on() ? dlg_driver->do_(path, rule, opath) : dm_do(path, rule, opath);
}


dlg_status dlg_help(const char* tag) { return driver_on() ? dlg_driver->help(tag) : dm_help(tag); }

int dlg_func(const char* name, int argc, const dlg_value* argv, dlg_value* out)
{
    if (!driver_on())
        return ERR_KEYWORD;
    dlg_status st = dlg_driver->func(name, argc, argv, out);
    // Driver statuses are moved into the program's error numbers, so 1 becomes 650 and 31 becomes
    // 680, while 0 stays success.
    return st ? st + 649 : 0;
}

int dlg_rule(const char* name, const char* path, int argc, const dlg_value* argv, dlg_value* out)
{
    if (!driver_on())
        return ERR_KEYWORD;
    dlg_status st = dlg_driver->rule(name, path, argc, argv, out);
    return st ? st + 649 : 0;
}

// The box description [title][line|line...][button|button...] for a
// driver.
int dlg_popup(int x, int y, const char* desc, int len, int* button)
{
    // -1 says that no driver can show the box, apart from the error numbers returned for a bad
    // description.
    if (!driver_on() || !dlg_driver->popup)
        return -1;
    if (!desc)
        return ERR_POPUP_FORMAT;
    if (len == 0)
        len = (int)std::strlen(desc);
    std::string s(desc, (size_t)len);
    if (s.size() < 2 || s[0] != '[')
        return ERR_POPUP_FORMAT;
    // In "[T][a|b][OK|No]" p is 2 and q is 7, which gives the title "T", the lines "a|b" and, from
    // 9 on, the 5 characters "OK|No".
    size_t p = s.find(']', 1);
    if (p == std::string::npos || p + 1 >= s.size() || s[p + 1] != '[')
        return ERR_POPUP_FORMAT;
    std::string title = s.substr(1, p - 1);
    size_t q = s.find(']', p + 2);
    if (q == std::string::npos || q + 1 >= s.size() || s[q + 1] != '[')
        return ERR_POPUP_FORMAT;
    std::vector<std::string> lines;
    std::string sect = s.substr(p + 2, q - p - 2);
    // Without this test an empty section would give one empty line. Empty lines between bars are
    // kept: "a||b" is three lines.
    if (!sect.empty()) {
        size_t a = 0;
        for (;;) {
            size_t b = sect.find('|', a);
            lines.push_back(sect.substr(a, b == std::string::npos ? std::string::npos : b - a));
            if (lines.size() > 20)
                return ERR_POPUP_LINES;
            if (b == std::string::npos)
                break;
            a = b + 1;
        }
    }
    // The third section has its opening bracket at q + 1, so a closing one at the end means at
    // least q + 3 characters, and the length below cannot go under zero.
    if (s.back() != ']')
        return ERR_POPUP_FORMAT;
    std::string bsect = s.substr(q + 2, s.size() - q - 3);
    if (bsect.find(']') != std::string::npos)
        return ERR_POPUP_FORMAT;
    std::vector<std::string> buttons;
    size_t a = 0;
    for (;;) {
        size_t b = bsect.find('|', a);
        std::string one = bsect.substr(a, b == std::string::npos ? std::string::npos : b - a);
        // Unlike a line, a button may not be empty, so an empty third section is refused as well.
        if (one.empty())
            return ERR_POPUP_FORMAT;
        buttons.push_back(one);
        if (buttons.size() > 5)
            return ERR_POPUP_BUTTONS;
        if (b == std::string::npos)
            break;
        a = b + 1;
    }
    // 0 is accepted besides the button numbers, which count from 1.
    if (*button < 0 || *button > (int)buttons.size())
        return ERR_POPUP_PRESET;
    std::string text;
    for (auto& l : lines)
        text += l + "\n";
    dlg_status st = dlg_driver->popup(x, y, title, text, (int)buttons.size(), buttons.data(), button);
    return st ? st + 649 : 0;
}

// ---- screen and callbacks -------------------------------------------------

void dlg_preamble()
{
    scr_set_update(0);
    dlg_active = 1;
    if (dlg_damaged) {
        // Cleared before the hook is called, so one damage leads to one call.
        dlg_damaged = 0;
        if (scr_dialog_hook)
            scr_dialog_hook(0);
    }
}

// Calls the program's function by evaluating text: fn "Click", path "D.ok" and ev 3 become
// FNClick("D.ok", 3). Only a numeric result is handed back; every other outcome is RULE_NONE.
int dlg_callback_fn(const char* fn, const char* path, int ev)
{
    char text[1200];
    int n = std::snprintf(text, sizeof text, "FN%s(\"%s\", %d)", fn, path, ev);
    // Text cut off by the buffer would be a broken expression, so nothing is evaluated.
    if (n < 0 || n >= (int)sizeof text)
        return RULE_NONE;
    if (trace_level > 0)
        std::fprintf(stderr, "CALLBACK %s\n", text);
    dlg_active = 1;
    tt_cursor_mode(0);
    // Keys typed while the program's function runs reach it as usual.
    struct async_on {
        async_on() { tt_set_async(1); }
        ~async_on()
        {
            // Runs on each return below, failed evaluations included, and puts the dialog's screen
            // state back after whatever the function did.
            tt_set_async(0);
            dlg_preamble();
        }
    } guard;
    RES r;
    if (eval_text_expr(text, n, 0, &r) != 1)
        return RULE_NONE;
    int t = RES_BASETYPE(r.type);
    if (t == VT_STRING || t == RSTRING)
        return RULE_NONE;
    return mkint(&r);
}
