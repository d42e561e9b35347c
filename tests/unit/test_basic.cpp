// Option table: every row is reachable by its full name and by its
// minimum abbreviation, and attached values are what follows the common
// prefix. The fatal stops keep their message and status.
#include "basic.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <string>

TEST(Options, EveryRowByNameAndAbbreviation)
{
    int rows = 0;
    for (const CMD_OPTION* o = cmd_options; o->name; o++, rows++) {
        std::string name(o->name);
        const char* att = nullptr;
        EXPECT_EQ(match_option(o->name, &att), o->code) << name;
        EXPECT_STREQ(att, "") << name;
        std::string abbr = name.substr(0, o->min);
        EXPECT_EQ(match_option(abbr.c_str(), &att), o->code) << abbr;
        // One character less never reaches this row.
        std::string shorter = name.substr(0, o->min - 1);
        EXPECT_NE(match_option(shorter.c_str(), &att), o->code) << shorter;
    }
    EXPECT_EQ(rows, 25);
}

TEST(Options, AttachedValues)
{
    struct {
        const char* arg;
        int code;
        const char* attached;
    } cases[] = {
        {"-trace3", 9, "3"}, {"-t3", 9, "3"},    {"-trace", 9, ""},  {"-tr", 9, ""},
        {"-pa5", 7, "5"},    {"-pause12", 7, "12"}, {"-p", 2, ""},   {"-pl", 2, ""},
        {"-r", 1, ""},       {"-rd", 15, ""},    {"-rdl", 15, "l"},  {"-rdlg", 23, ""},
        {"-rfd", 17, ""},    {"-rco", 16, ""},   {"-debugK2", 5, "K2"}, {"-dK", 5, "K"},
        {"-taskid42", 11, "42"}, {"-ta", 9, "a"}, {"-sfa2", 12, "2"}, {"-nb", 20, ""},
        {"-q", 20, ""},      {"-memo", 13, ""},  {"-n", 0, nullptr}, {"-", 0, nullptr},
        {"-x", 0, nullptr},  {"-version", 0, nullptr}, {"-help", 0, nullptr},
    };
    for (auto& c : cases) {
        const char* att = nullptr;
        EXPECT_EQ(match_option(c.arg, &att), c.code) << c.arg;
        if (c.attached)
            EXPECT_STREQ(att, c.attached) << c.arg;
    }
}

// A fatal stop keeps its message and its exit status whichever way it is
// reached: from the kernel, or from the platform layer with or without the
// kernel's routine registered.
TEST(FatalStopDeath, MessageAndStatus)
{
    EXPECT_EXIT(fatal_stop(3, "Invalid configuration: test"), testing::ExitedWithCode(3),
                "^Invalid configuration: test\n$");
    EXPECT_EXIT(platform_fatal(4, "from the platform"), testing::ExitedWithCode(4),
                "^from the platform\n$");
    EXPECT_EXIT(
        {
            platform.fatal = nullptr;
            platform_fatal(5, "no kernel routine");
        },
        testing::ExitedWithCode(5), "^no kernel routine\n$");
}
