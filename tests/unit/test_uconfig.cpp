// Configuration files: keywords, values, limits, first and last definition,
// error reports and volume mapping.
#include "uconfig.h"
#include "registry.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the configuration reader with small texts and checks what its query functions return
// afterwards. Most tests go through read_text, which clears the settings, writes the text to a
// scratch file, reads it and collects stderr; error_of builds on that for inputs that must fail.
// The parsed settings are shared by the whole process and add up over successive reads, so a test
// either resets them first or relies on the order in which it reads two files. The later tests
// also set environment variables, which volume mapping and the search for the per-user file look
// up.
std::string tmp_dir()
{
    return process_scratch_dir("cfgtest");
}

// Writes text to a file of the test's own and returns its path.
std::string write_file(const std::string& name, const std::string& text)
{
    std::string p = tmp_dir() + "/" + name;
    FILE* fp = fopen(p.c_str(), "w");
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
    return p;
}

// Reads one configuration text from scratch; the result of cfg_read_file.
int read_text(const std::string& text, std::string* err = nullptr)
{
    // Without the reset, values of an earlier text would stay, and where the first definition wins
    // they would hide the new ones.
    cfg_reset();
    std::string p = write_file("one.cfg", text);
    // The capture encloses the read alone and is ended even when the caller wants no text, because
    // only one stderr capture can be active at a time.
    testing::internal::CaptureStderr();
    int rc = cfg_read_file(p.c_str(), 0);
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    return rc;
}

// Reads a text that must fail and returns the bare message. The marker is 21 characters long, so
// the message starts at at + 21; subtracting 22 from the remaining length also drops the final
// newline. If the marker is absent the whole of stderr comes back, so the caller's comparison
// shows what was printed instead.
std::string error_of(const std::string& text)
{
    std::string err;
    EXPECT_EQ(read_text(text, &err), -1) << text;
    size_t at = err.find("Invalid config file: ");
    return at == std::string::npos ? err : err.substr(at + 21, err.size() - at - 22);
}

}  // namespace

TEST(Config, KeywordsInEitherCaseAndOnlyAtLineStart)
{
    // Labels keep their case, so data and Data are two volumes, while the keyword matches in any
    // case. The third line adds leading blanks and a trailing comment.
    ASSERT_EQ(read_text("volume data /u/data\nVOLUME Data /u/data2\n  VoLuMe x /x # note\n"), 1);
    ASSERT_EQ(cfg_volume_count(), 3);
    EXPECT_STREQ(cfg_volume_at(0)->label, "data");
    EXPECT_STREQ(cfg_volume_at(0)->dir, "/u/data");
    EXPECT_STREQ(cfg_volume_at(1)->label, "Data");
    EXPECT_STREQ(cfg_volume_at(2)->dir, "/x");

    // The keyword only has to begin the line: VOLUMES x y is VOLUME S x y,
    // and the third value replaces the second as the directory.
    ASSERT_EQ(read_text("VOLUMES x y\n"), 1);
    ASSERT_EQ(cfg_volume_count(), 1);
    EXPECT_STREQ(cfg_volume_at(0)->label, "S");
    EXPECT_STREQ(cfg_volume_at(0)->dir, "y");
}

TEST(Config, CommentsBlankLinesAndLastLineWithoutNewline)
{
    // The tab before MSI and the carriage return after A1 must not end up in the name, and the
    // VOLUME line has to count although the text ends without a newline.
    ASSERT_EQ(read_text("# comment\n\n   \t\n\tMSI  A1\r\nVOLUME A1 /a"), 1);
    EXPECT_STREQ(cfg_msi_name(), "A1");
    EXPECT_STREQ(cfg_volume_at(0)->dir, "/a");
}

TEST(Config, QuotedValues)
{
    // Inside quotes a blank, a semicolon and a '#' are plain characters; the '#' after the closing
    // quote starts a comment. An empty pair of quotes is a value, unlike a missing one, which is
    // an error.
    ASSERT_EQ(read_text("PATH \"/my dir;#x\"  # comment\nVOLUME 'V 1' ''\n"), 1);
    EXPECT_STREQ(cfg_path(), "/my dir;#x");
    EXPECT_STREQ(cfg_volume_at(0)->label, "V 1");
    EXPECT_STREQ(cfg_volume_at(0)->dir, "");
}

TEST(Config, Printers)
{
    // Covers both ends of the select codes: -2 and 999 are accepted, while SyntaxErrors shows -3
    // and 1000 refused. PORT may use code 9, which PRINTER may not.
    ASSERT_EQ(read_text("PRINTER 5 OTHER FILE /dev/lp0\nPRINTER 5 FILE /dev/lp1\n"
                        "PRINTER 6 pcl pipe 'lp -d x'\nPRINTER -2 SYSTEM \"Office Laser\"\n"
                        "PORT 9 COM1\nPORT 999 /dev/ttyS0\n"),
              1);
    // Both entries for code 5 are stored; the duplicate is settled at lookup, not while reading.
    ASSERT_EQ(cfg_printer_count(), 6);
    const cfg_printer_entry* a = cfg_printer_at(0);
    const cfg_printer_entry* b = cfg_printer_at(1);
    EXPECT_EQ(a->kind, CFG_FILE);
    EXPECT_EQ(b->kind, CFG_FILE);
    EXPECT_EQ(a->pcl, 0);
    // With neither OTHER nor PCL given, a FILE printer counts as PCL; OTHER turns that off, and a
    // PORT entry has it off as well.
    EXPECT_EQ(b->pcl, 1);
    EXPECT_EQ(cfg_printer_at(2)->kind, CFG_PIPE);
    EXPECT_STREQ(cfg_printer_at(2)->device, "lp -d x");
    EXPECT_EQ(cfg_printer_at(3)->kind, CFG_SYSTEM);
    EXPECT_EQ(cfg_printer_at(3)->select_code, -2);
    EXPECT_EQ(cfg_printer_at(4)->kind, CFG_PORT);
    EXPECT_EQ(cfg_printer_at(4)->pcl, 0);

    int kind = -1;
    const char* dev = nullptr;
    EXPECT_EQ(cfg_printer(5, &kind, &dev), 1);  // first entry wins
    EXPECT_STREQ(dev, "/dev/lp0");
    EXPECT_EQ(cfg_printer(9, &kind, &dev), 1);
    EXPECT_EQ(kind, CFG_PORT);
    // A code without an entry gives -1, where a found one gives 1.
    EXPECT_EQ(cfg_printer(7, &kind, &dev), -1);
}

TEST(Config, SyntaxErrors)
{
    // Each text is read on its own and its message compared in full. The length cases are one
    // character over the limit: 9 for a volume label, 21 for SYSID, 128 for a directory.
    // LimitsThatFit holds the matching longest values, so a changed limit needs both tests
    // changed.
    struct {
        std::string text;
        const char* msg;
    } cases[] = {
        {"BOGUS x\n", "token expected"},
        {"FILE x\n", "Bad config token"},
        {"SYSTEM x\n", "Bad config token"},
        {"PRINTER 9 PIPE lp\n", "Printer select codes 8 .. 10 are reserved"},
        {"PRINTER 8 FILE x\n", "Printer select codes 8 .. 10 are reserved"},
        {"PRINTER 1000 FILE x\n", "Bad value"},
        {"PRINTER -3 FILE x\n", "Bad value"},
        {"PORT 1000 x\n", "Bad value"},
        {"PRINTER 5 PCL LPT x\n", "'PIPE', 'SYSTEM' or 'FILE' expected"},
        {"PRINTER 5\n", "'PIPE', 'SYSTEM' or 'FILE' expected"},
        {"PRINTER x FILE a\n", "Invalid numeric value"},
        {"PRINTER 5 FILE\n", "String value expected"},
        {"MEMSIZE 2000\n", "Bad value"},
        {"MEMSIZE 0\n", "Bad value"},
        {"MEMSIZE 2G\n", "K/M, EOL or '#' expected"},
        {"MEMSIZE 2M x\n", "EOL or '#' expected"},
        {"MSI\n", "String value expected"},
        {"MSI # none\n", "String value expected"},
        {"MSI ABCDEFGHI\n", "String length exceeds maximum"},
        {"SYSID 123456789012345678901\n", "String length exceeds maximum"},
        {"OPTION ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 1\n", "String length exceeds maximum"},
        {"PATH \"abc\n", "Missing quote"},
        {"MSI A B\n", "EOL or '#' expected"},
        {"VOLUME A " + std::string(128, 'd') + "\n", "String length exceeds maximum"},
        {"PATH " + std::string(300, 'p') + "\n", "Line too long"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the text
    // printed tells which one failed.
    for (auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.msg) << c.text;
}

TEST(Config, LimitsThatFit)
{
    ASSERT_EQ(read_text("MSI ABCDEFGH\nSYSID 12345678901234567890\nVOLUME ABCDEFGH " +
                        std::string(127, 'd') + "\n"),
              1);
    EXPECT_STREQ(cfg_msi_name(), "ABCDEFGH");
    EXPECT_STREQ(cfg_sysid(), "12345678901234567890");
    EXPECT_EQ(std::string(cfg_volume_at(0)->dir).size(), 127u);
}

TEST(Config, ErrorReportShowsLineAndCaret)
{
    std::string err;
    ASSERT_EQ(read_text("VOLUME A /a\n  PRINTER 9 PIPE lp\nVOLUME B /b\n", &err), -1);
    // The line is echoed with its own indentation, so the caret lines up with it: two blanks,
    // PRINTER, a blank and the 9 fill eleven columns, and the caret stands just after them, where
    // reading had got to.
    EXPECT_EQ(err, "  PRINTER 9 PIPE lp\n"
                   "           ^\n"
                   "Invalid config file: Printer select codes 8 .. 10 are reserved\n");
    // The parse stopped at the error: the line after it was not read.
    EXPECT_EQ(cfg_volume_count(), 1);
}

TEST(Config, MemsizeDateTime)
{
    // The result is in K: 2M gives 2 * 1024 = 2048, and 12k gives 12. The unit may be in either
    // case and may be set off by a blank.
    ASSERT_EQ(read_text("MEMSIZE 2M\nMEMSIZE 5\n"), 1);
    EXPECT_EQ(cfg_memsize(), 2048);  // first definition wins
    ASSERT_EQ(read_text("MEMSIZE 12k # twelve\n"), 1);
    EXPECT_EQ(cfg_memsize(), 12);
    ASSERT_EQ(read_text("MEMSIZE 1000 K\n"), 1);
    EXPECT_EQ(cfg_memsize(), 1000);

    // An empty file is a successful read and leaves the defaults: date and time have formats, the
    // unset strings are null and the memory size is 0.
    ASSERT_EQ(read_text(""), 1);
    EXPECT_STREQ(cfg_date_fmt(), "%m/%d/%y");
    EXPECT_STREQ(cfg_time_fmt(), "%H:%M:%S");
    EXPECT_EQ(cfg_sysid(), nullptr);
    EXPECT_EQ(cfg_memsize(), 0);
    EXPECT_EQ(cfg_path(), nullptr);

    // DD, MM and YY are turned into the strftime codes %d, %m and %y with the separators kept; a
    // format already written with percent signs passes through unchanged.
    ASSERT_EQ(read_text("DATE DD.MM.YY\nTIME %H.%M\n"), 1);
    EXPECT_STREQ(cfg_date_fmt(), "%d.%m.%y");
    EXPECT_STREQ(cfg_time_fmt(), "%H.%M");
    ASSERT_EQ(read_text("DATE MM/DD/YY\n"), 1);
    EXPECT_STREQ(cfg_date_fmt(), "%m/%d/%y");
    ASSERT_EQ(read_text("DATE \"%Y-%m-%d\"\n"), 1);
    EXPECT_STREQ(cfg_date_fmt(), "%Y-%m-%d");
}

TEST(Config, UserFileBeforeSystemFile)
{
    cfg_reset();
    std::string u = write_file("user.rc", "PATH /user\nOPTION Autoload 0\nVOLUME U /u\nMSI U\n"
                                          "PRINTER 5 FILE /user/p\n");
    std::string s = write_file("sys.cfg", "PATH /sys\nOPTION AUTOLOAD 1\nVOLUME S /s\nMSI S\n"
                                          "PRINTER 5 FILE /sys/p\nOPTION EMPTY\n");
    // No reset between the two reads: the second file adds to the first, and this order is what
    // gives the user's file precedence.
    ASSERT_EQ(cfg_read_file(u.c_str(), 1), 1);
    ASSERT_EQ(cfg_read_file(s.c_str(), 0), 1);
    EXPECT_STREQ(cfg_path(), "/user");                 // first definition wins
    // Option names match in any case, so AUTOLOAD in the second file replaces the 0 set for
    // Autoload in the first.
    EXPECT_STREQ(cfg_get_option("autoload", "x"), "1");  // last definition wins
    // An option defined without a value yields the caller's default, just like one never defined.
    EXPECT_STREQ(cfg_get_option("EMPTY", "dflt"), "dflt");
    EXPECT_STREQ(cfg_get_option("NONE", "dflt"), "dflt");
    EXPECT_STREQ(cfg_msi_name(), "U");
    EXPECT_STREQ(cfg_volume_at(0)->label, "U");        // per-user volumes first
    const char* dev;
    int kind;
    ASSERT_EQ(cfg_printer(5, &kind, &dev), 1);
    EXPECT_STREQ(dev, "/user/p");
    char label[CFG_LABEL_SZ];
    // Volumes are numbered across both files in reading order: U is 0 and S is 1, so 2 is past the
    // end and gives -1.
    EXPECT_EQ(get_device(1, label), 0);
    EXPECT_STREQ(label, "S");
    EXPECT_EQ(get_device(2, label), -1);
}

TEST(Config, MissingFilesAndUnreadableFiles)
{
    cfg_reset();
    // An absent file is reported as 0, not as an error, whichever value the second argument has.
    EXPECT_EQ(cfg_read_file((tmp_dir() + "/nope.rc").c_str(), 1), 0);
    EXPECT_EQ(cfg_read_file((tmp_dir() + "/nope.rc").c_str(), 0), 0);
    // A path through a plain file is neither absent nor denied.
    std::string f = write_file("plain", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_read_file((f + "/sub").c_str(), 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
    // A directory opens for reading but cannot be read: a failure, not an
    // empty configuration.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_read_file(tmp_dir().c_str(), 1), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
}

TEST(Config, MapDevice)
{
    // CFGT is a prefix of the other names, which shows that a variable name is taken to its full
    // length before it is looked up.
    setenv("CFGTROOT", "/srv/root", 1);
    setenv("CFGTSUB", "sub", 1);
    setenv("CFGT", "/t", 1);
    unsetenv("CFGTUNSET");
    ASSERT_EQ(read_text("VOLUME A /a\nVOLUME B $CFGTROOT/$CFGTSUB/\nVOLUME C ''\n"
                        "VOLUME D $CFGTUNSET/x\nVOLUME E a$/b$-c\nVOLUME F $CFGT_x\nMSI B\n"),
              1);
    char dir[CFG_MAP_SZ];
    int idx = -1;
    // A null label means volume 0 even though MSI names B; an empty label means the MSI volume.
    EXPECT_EQ(map_device(nullptr, dir, &idx), 0);
    EXPECT_EQ(idx, 0);
    EXPECT_STREQ(dir, "/a/");
    EXPECT_EQ(map_device("", dir, &idx), 0);  // the MSI volume
    EXPECT_EQ(idx, 1);
    // A slash is added only where the directory lacks one, so B's own trailing slash is not
    // doubled.
    EXPECT_STREQ(dir, "/srv/root/sub/");
    EXPECT_EQ(map_device("C", dir, &idx), 0);
    // An empty directory stays empty; a slash added here would turn it into the root.
    EXPECT_STREQ(dir, "");
    EXPECT_EQ(map_device("E", dir, &idx), 0);  // '$' without a name stays
    EXPECT_STREQ(dir, "a$/b$-c/");
    EXPECT_EQ(map_device("D", dir, &idx), -1);  // unset variable: no mapping
    EXPECT_EQ(map_device("F", dir, &idx), 0);   // a name is letters and digits
    EXPECT_STREQ(dir, "/t_x/");
    EXPECT_EQ(map_device("a", dir, &idx), -1);  // labels are case sensitive
    EXPECT_EQ(map_device("Z", nullptr, nullptr), -1);

    // A result beyond 1022 characters is refused, never overflowed.
    setenv("CFGTLONG", std::string(1100, 'x').c_str(), 1);
    ASSERT_EQ(read_text("VOLUME L /$CFGTLONG\n"), 1);
    EXPECT_EQ(map_device("L", dir, &idx), -1);
    // The configuration is not read again, so variables are expanded at each mapping and not while
    // reading. One slash, 1020 characters and the added slash make 1022, the longest result that
    // fits; the 1100 before gave 1102.
    setenv("CFGTLONG", std::string(1020, 'x').c_str(), 1);
    EXPECT_EQ(map_device("L", dir, &idx), 0);
    EXPECT_EQ(std::string(dir).size(), 1022u);

    // Without an MSI line the empty label is volume 0.
    ASSERT_EQ(read_text("VOLUME A /a\nVOLUME B /b\n"), 1);
    EXPECT_EQ(map_device("", dir, &idx), 0);
    EXPECT_EQ(idx, 0);
}

TEST(ConfigDeath, NoVolumes)
{
    ASSERT_EQ(read_text("MSI X\n"), 1);
    // Reading accepts a file without volumes; only cfg_check rejects it, by ending the process.
    // EXPECT_EXIT runs the call in a child process, so the test program itself goes on.
    EXPECT_EXIT(cfg_check(), testing::ExitedWithCode(1),
                "Invalid configuration: No VOLUMEs defined at all");
}

TEST(ConfigDeath, UnknownMsiVolume)
{
    ASSERT_EQ(read_text("VOLUME A /a\nMSI B\n"), 1);
    EXPECT_EXIT(cfg_check(), testing::ExitedWithCode(1),
                "Invalid configuration: Specified MSI device is undefined");
}

TEST(Config, EnvironmentNamesThePerUserFile)
{
    // cfg_read takes KV_CORVRC, then CORVRC, then $HOME/corv.rc; the system
    // file lies in the install tree's etc directory.
    std::string etc = tmp_dir() + "/etc";
    // The directories must exist before write_file is called, as opening a file for writing does
    // not create them.
    mkdir(etc.c_str(), 0700);
    std::string cfgdir = tmp_dir() + "/xdg/corvanta";
    mkdir((tmp_dir() + "/xdg").c_str(), 0700);
    mkdir(cfgdir.c_str(), 0700);
    write_file("xdg/corvanta/settings", "[Directories]\netc = " + etc + "\n");
    write_file("etc/corv.config", "VOLUME SYS /sys\nPATH /syspath\n");
    write_file("kv.rc", "PATH /kv\n");
    write_file("c.rc", "PATH /c\n");
    write_file("corv.rc", "PATH /home\n");
    setenv("XDG_CONFIG_HOME", (tmp_dir() + "/xdg").c_str(), 1);
    setenv("HOME", (tmp_dir() + "/").c_str(), 1);
    // Comes after the settings file is written and XDG_CONFIG_HOME is set, so that the etc
    // directory is looked up from them.
    reg_reset();

    setenv("KV_CORVRC", (tmp_dir() + "/kv.rc").c_str(), 1);
    setenv("CORVRC", (tmp_dir() + "/c.rc").c_str(), 1);
    cfg_reset();
    ASSERT_EQ(cfg_read(), 1);
    // The system file defines PATH too, but it is read after the per-user file, so its value does
    // not count.
    EXPECT_STREQ(cfg_path(), "/kv");

    // A variable that is set but empty is passed over like an unset one, and CORVRC is used.
    setenv("KV_CORVRC", "", 1);
    cfg_reset();
    ASSERT_EQ(cfg_read(), 1);
    EXPECT_STREQ(cfg_path(), "/c");

    unsetenv("KV_CORVRC");
    unsetenv("CORVRC");
    cfg_reset();
    ASSERT_EQ(cfg_read(), 1);
    EXPECT_STREQ(cfg_path(), "/home");

    // With none of the three variables left there is no per-user file, and the system file's PATH,
    // hidden until now, shows.
    unsetenv("HOME");
    cfg_reset();
    ASSERT_EQ(cfg_read(), 1);
    EXPECT_STREQ(cfg_path(), "/syspath");
    EXPECT_STREQ(cfg_volume_at(0)->label, "SYS");
}
