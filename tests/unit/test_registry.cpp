// Settings files standing in for the registry: lookup, sections, $ORIGIN
// and the install directories.
#include "registry.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A per-user settings file under a fresh XDG_CONFIG_HOME.
std::string user_settings(const std::string& text)
{
    static std::vector<std::unique_ptr<scratch_dir>> made;
    made.push_back(std::make_unique<scratch_dir>("regtest"));
    std::string dir = made.back()->path();
    mkdir((dir + "/corvanta").c_str(), 0700);
    FILE* fp = fopen((dir + "/corvanta/settings").c_str(), "w");
    fputs(text.c_str(), fp);
    fclose(fp);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    reg_reset();
    return dir;
}

bool system_file_exists()
{
    return access(reg_system_file(), F_OK) == 0;
}

}  // namespace

TEST(Registry, ValuesBySubkeyAndName)
{
    std::string dir = user_settings("# settings\nShell = /bin/bash\n\n[Directories]\n"
                                    "  baseDirectory =  \"/opt/corv\"  \n"
                                    "lib=$ORIGIN/lib\n[Other]\nlib = /wrong\n");
    EXPECT_EQ(std::string(reg_user_file()), dir + "/corvanta/settings");
    char buf[256];
    EXPECT_EQ(reg_query_value(nullptr, "shell", buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "/bin/bash");
    EXPECT_EQ(reg_query_value("directories", "BaseDirectory", buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "/opt/corv");
    EXPECT_GT(reg_query_value("Directories", "lib", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), dir + "/corvanta/lib");
    EXPECT_EQ(reg_query_value("Directories", "Shell", buf, sizeof buf), -1);
    EXPECT_EQ(reg_query_value(nullptr, "nothing", buf, sizeof buf), -1);
    char small[4];
    EXPECT_EQ(reg_query_value(nullptr, "Shell", small, sizeof small), -1);  // does not fit
}

TEST(Registry, InstallDirectories)
{
    if (system_file_exists())
        GTEST_SKIP() << "a system-wide settings file exists on this machine";
    user_settings("[Directories]\nBaseDirectory = /opt/corv/\netc = /srv/etc\n");
    EXPECT_STREQ(get_lib_dir(), "/opt/corv/lib");
    EXPECT_STREQ(get_terminfo_dir(), "/opt/corv/terminfo");
    EXPECT_STREQ(get_etc_dir(), "/srv/etc");
    const char* a = get_dll_dir();
    EXPECT_STREQ(a, "/opt/corv/dll");
    EXPECT_EQ(a, get_lib_dir());  // one static buffer
}

TEST(RegistryDeath, NoInstallDirectory)
{
    if (system_file_exists())
        GTEST_SKIP() << "a system-wide settings file exists on this machine";
    user_settings("[Directories]\n");
    EXPECT_EXIT(get_etc_dir(), testing::ExitedWithCode(2),
                "Unable to obtain Corvanta\\\\Directories\\\\BaseDirectory");
}

// While the process starts each answer is read once and kept, the whole
// value even when the first question's buffer was too small; once the
// start is done a changed file is read again.
TEST(Registry, AnswersKeptOnlyWhileStarting)
{
    std::string dir = user_settings("[Directories]\nBaseDirectory = /opt/first\n"
                                    "lib = /opt/long/library/path\n");
    reg_startup_begin();
    char small[4], buf[256];
    EXPECT_EQ(reg_query_value("Directories", "lib", small, sizeof small), -1);
    EXPECT_EQ(reg_query_value("Directories", "lib", buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "/opt/long/library/path");
    EXPECT_EQ(reg_query_value("Directories", "etc", buf, sizeof buf), -1);
    EXPECT_EQ(reg_query_value(nullptr, "BaseDirectory", buf, sizeof buf), -1);  // not the subkey's
    EXPECT_STREQ(get_etc_dir(), "/opt/first/etc");
    FILE* fp = fopen((dir + "/corvanta/settings").c_str(), "w");
    fputs("[Directories]\nBaseDirectory = /opt/second\netc = /srv/etc\n", fp);
    fclose(fp);
    EXPECT_STREQ(get_etc_dir(), "/opt/first/etc");
    EXPECT_EQ(reg_query_value("Directories", "lib", buf, sizeof buf), 22);
    reg_startup_end();
    EXPECT_STREQ(get_etc_dir(), "/srv/etc");
    EXPECT_STREQ(get_lib_dir(), "/opt/second/lib");
    EXPECT_EQ(reg_query_value("Directories", "lib", buf, sizeof buf), -1);
}

// While the process starts each file is read once: a question first asked
// after the file changed still gets the text read first, a file missing at
// its first lookup stays missing, and after the start both are read again.
TEST(Registry, FilesReadOnceWhileStarting)
{
    std::string dir = user_settings("[Directories]\nBaseDirectory = /opt/first\nlib = /opt/lib\n");
    reg_startup_begin();
    char buf[256];
    EXPECT_EQ(reg_query_value("Directories", "lib", buf, sizeof buf), 8);
    std::string path = dir + "/corvanta/settings";
    FILE* fp = fopen(path.c_str(), "w");
    fputs("[Directories]\nBaseDirectory = /opt/second\netc = /srv/etc\nShell = /bin/x\n", fp);
    fclose(fp);
    EXPECT_STREQ(get_etc_dir(), "/opt/first/etc");
    EXPECT_EQ(reg_query_value("Directories", "Shell", buf, sizeof buf), -1);
    reg_startup_end();
    EXPECT_STREQ(get_etc_dir(), "/srv/etc");
    EXPECT_EQ(reg_query_value("Directories", "Shell", buf, sizeof buf), 6);

    // Missing at first, then made: seen only once the start is done.
    std::string gone = user_settings("") + "/corvanta/settings";
    unlink(gone.c_str());
    reg_startup_begin();
    EXPECT_EQ(reg_query_value(nullptr, "Shell", buf, sizeof buf), -1);
    fp = fopen(gone.c_str(), "w");
    fputs("Shell = /bin/late\n[Directories]\nBaseDirectory = /opt/late\n", fp);
    fclose(fp);
    EXPECT_EQ(reg_query_value(nullptr, "Shell", buf, sizeof buf), -1);
    EXPECT_EQ(reg_query_value("Directories", "BaseDirectory", buf, sizeof buf) > 0 &&
                  std::string(buf) == "/opt/late",
              false);
    reg_startup_end();
    EXPECT_EQ(reg_query_value(nullptr, "Shell", buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "/bin/late");
}

// A long file and lines longer than any read chunk are read whole while
// starting as afterwards.
TEST(Registry, LongFileWhileStarting)
{
    std::string text = "[Directories]\n";
    for (int i = 0; i < 400; i++)
        text += "# comment line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    text += "lib = /" + std::string(900, 'l') + "\n";
    text += "etc = /etc/at/end";
    user_settings(text);
    char buf[2048], kept[2048];
    for (int starting = 0; starting < 2; starting++) {
        if (starting)
            reg_startup_begin();
        EXPECT_EQ(reg_query_value("Directories", "lib", buf, sizeof buf), 901);
        EXPECT_EQ(reg_query_value("Directories", "etc", kept, sizeof kept), 11);
        EXPECT_STREQ(kept, "/etc/at/end");
        if (starting)
            reg_startup_end();
    }
}
