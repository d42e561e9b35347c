// Pipes to commands: shell choice, argument passing, exit codes, SIGPIPE.
#include "popen.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// Reads until end of file, which on a pipe comes once the writing ends are closed. Appending by
// count keeps NUL bytes.
static std::string read_all(FILE* fp)
{
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    return s;
}

// First in the file: the settings files are looked up once per process.
TEST(Popen, ShellSettingComesFirst)
{
    scratch_dir scratch("popen_cfg");
    std::string dir = scratch.path();
    std::string cfg = dir + "/corvanta";
    mkdir(cfg.c_str(), 0700);
    // A "shell" that shows how it was called: its -c and the command.
    std::string sh = dir + "/myshell";
    FILE* f = std::fopen(sh.c_str(), "w");
    // Prints each argument in its own brackets, so the expected text proves that the command
    // arrives as a single argument after -c. The doubled percent sign leaves one for the script.
    std::fprintf(f, "#!/bin/sh\nprintf '[%%s]' \"$@\"\n");
    std::fclose(f);
    // fopen creates the script without execute permission.
    chmod(sh.c_str(), 0700);
    f = std::fopen((cfg + "/settings").c_str(), "w");
    std::fprintf(f, "Shell = %s\n", sh.c_str());
    std::fclose(f);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether the variable existed.
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    char buf[256];
    x_popen_shell(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), sh);
    FILE* fp = x_popen_std("echo a \"b c\"", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(read_all(fp), "[-c][echo a \"b c\"]");
    EXPECT_EQ(x_pclose(fp), 0);
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(Popen, ReadsCommandOutputAndExitCode)
{
    FILE* fp = x_popen_std("printf 'one\\ntwo'; exit 7", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(read_all(fp), "one\ntwo");
    // The result is the exit code itself, not a wait status, which would be 7 * 256 = 1792.
    EXPECT_EQ(x_pclose(fp), 7);
}

TEST(Popen, CommandIsOneArgumentOfTheShell)
{
    // Quotes and backslashes reach the shell exactly as written.
    FILE* fp = x_popen_std("printf '%s' 'a\"b\\c'", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(read_all(fp), "a\"b\\c");
    EXPECT_EQ(x_pclose(fp), 0);
}

TEST(Popen, StandardErrorOnlyWithFlag)
{
    FILE* fp = x_popen("echo err >&2; echo out", "r", 1);
    ASSERT_NE(fp, nullptr);
    std::string s = read_all(fp);
    // Only presence is checked, not the order of the two texts.
    EXPECT_NE(s.find("err"), std::string::npos);
    EXPECT_NE(s.find("out"), std::string::npos);
    x_pclose(fp);

    // Redirections apply from left to right: echo's output first goes to the original standard
    // error, and only then is descriptor 2 sent to /dev/null. So "err" bypasses the pipe.
    fp = x_popen("echo err >&2 2>/dev/null; echo out", "r", 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(read_all(fp), "out\n");
    x_pclose(fp);
}

TEST(Popen, WriteModeFeedsStandardInput)
{
    char path[] = "/tmp/popen_w_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string cmd = std::string("cat > ") + path;
    FILE* fp = x_popen_std(cmd.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fputs("HI\r\n", fp);
    // Closing waits for cat to end, so the file is complete before it is read back.
    EXPECT_EQ(x_pclose(fp), 0);
    FILE* in = std::fopen(path, "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(read_all(in), "HI\r\n");
    std::fclose(in);
    unlink(path);
}

TEST(Popen, BadArguments)
{
    errno = 0;
    EXPECT_EQ(x_popen(nullptr, "r", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Cleared before each call, or the EINVAL of the previous one would pass the check.
    errno = 0;
    EXPECT_EQ(x_popen("true", "a", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(x_popen("true", nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Popen, CloseOfForeignStream)
{
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    errno = 0;
    EXPECT_EQ(x_pclose(fp), -1);
    EXPECT_EQ(errno, EINVAL);
    // The refused stream is still open and belongs to the caller.
    std::fclose(fp);
    EXPECT_EQ(x_pclose(nullptr), -1);
}

TEST(Popen, WriteAfterCommandEndedFailsWithoutKillingUs)
{
    FILE* fp = x_popen_std("true", "w");
    ASSERT_NE(fp, nullptr);
    // Without buffering the data goes to the pipe during fwrite, so the failure shows there and
    // not at the close.
    setvbuf(fp, nullptr, _IONBF, 0);
    std::string big(200000, 'x');  // more than a pipe holds: the write must see the end
    size_t n = std::fwrite(big.data(), 1, big.size(), fp);
    EXPECT_LT(n, big.size());
    EXPECT_TRUE(std::ferror(fp));
    EXPECT_EQ(x_pclose(fp), 0);
}

TEST(Popen, ShellFromEnvironment)
{
    char buf[256];
    const char* old = std::getenv("SHELL");
    std::string saved = old ? old : "";
    setenv("SHELL", "/bin/bash", 1);
    x_popen_shell(buf, sizeof buf);
    EXPECT_STREQ(buf, "/bin/bash");
    // An empty variable counts as unset and gives /bin/sh.
    setenv("SHELL", "", 1);
    x_popen_shell(buf, sizeof buf);
    EXPECT_STREQ(buf, "/bin/sh");

    // A shell that does not exist: no stream, the no-space code.
    setenv("SHELL", "/nonexistent/shell", 1);
    errno = 0;
    EXPECT_EQ(x_popen_std("true", "r"), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    if (old)
        setenv("SHELL", saved.c_str(), 1);
    else
        unsetenv("SHELL");
}

TEST(Popen, TableEntriesAreReused)
{
    // Entries that x_pclose failed to release would pile up over these rounds, and a stale one
    // could return a wrong exit code.
    for (int i = 0; i < 50; i++) {
        FILE* fp = x_popen_std("exit 3", "r");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(x_pclose(fp), 3);
    }
}
