// System print spooler back end: jobs go to "lp" (a fake one on PATH here)
// with the printer name as its own argument.
#include "sysprt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

// Opens, writes and closes print jobs against a shell script named lp that SetUp puts in a fresh
// temporary directory at the front of PATH. The script leaves its arguments in the file args and
// the job's bytes in the file job, which slurp reads back once the job is closed. The environment
// belongs to the whole process, so SetUp clears the printer variables before a test and TearDown
// restores PATH.
class Spooler : public ::testing::Test {
protected:
    fs::path dir;
    std::string old_path;
    void SetUp() override
    {
        char tmpl[] = "/tmp/sysprt_XXXXXX";
        dir = mkdtemp(tmpl);
        // The fake lp writes one argument a line, then the job's bytes.
        std::ofstream(dir / "lp") << "#!/bin/sh\n"
                                  << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / "args").string()
                                  << "\"\ncat > \"" << (dir / "job").string() << "\"\n"
                                  << "[ \"$2\" = broken ] && exit 1\nexit 0\n";
        fs::permissions(dir / "lp", fs::perms::owner_all);
        old_path = std::getenv("PATH");
        // The old PATH stays behind the new directory because the script itself needs to find cat.
        setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
        unsetenv("LPDEST");
        unsetenv("PRINTER");
    }
    void TearDown() override
    {
        setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    std::string slurp(const char* name)
    {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(Spooler, NamedPrinterIsOneArgument)
{
    sysprt_job* job;
    ASSERT_EQ(sysprt_open("office; touch HACKED", &job), 0);
    const unsigned char data[] = "page one\r\n\f";
    EXPECT_EQ(sysprt_write(job, data, sizeof data - 1), 0);
    EXPECT_EQ(sysprt_close(job), 0);
    // A shell would split the name at the semicolon and run touch; two lines in args show that it
    // arrived whole.
    EXPECT_EQ(slurp("args"), "-d\noffice; touch HACKED\n");
    EXPECT_EQ(slurp("job"), "page one\r\n\f");
    EXPECT_FALSE(fs::exists("HACKED"));
}

TEST_F(Spooler, DefaultPrinter)
{
    sysprt_job* job;
    ASSERT_EQ(sysprt_open("DEFAULT", &job), 0);
    EXPECT_EQ(sysprt_close(job), 0);
    // Without a named printer no -d is passed, so args exists but is empty.
    EXPECT_EQ(slurp("args"), "");

    setenv("LPDEST", "front", 1);
    ASSERT_EQ(sysprt_open("default", &job), 0);
    EXPECT_EQ(sysprt_close(job), 0);
    EXPECT_EQ(slurp("args"), "-d\nfront\n");
    unsetenv("LPDEST");
}

TEST_F(Spooler, FailedJobGives133)
{
    sysprt_job* job;
    ASSERT_EQ(sysprt_open("broken", &job), 0);
    // The script exits with 1 after reading the job, so the failure shows at close and not at
    // open.
    EXPECT_EQ(sysprt_close(job), 133);
}

TEST_F(Spooler, NoSpoolerGives132)
{
    setenv("PATH", "/nonexistent", 1);
    sysprt_job* job = nullptr;
    EXPECT_EQ(sysprt_open("office", &job), 132);
    EXPECT_EQ(job, nullptr);
}
