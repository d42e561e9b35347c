// File names, volumes and search paths.
#include "path.h"

#include "heap.h"
#include "jmpframe.h"
#include "uconfig.h"
#include "xpxa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Replaces the whole configuration with text. It returns nothing because ASSERT_EQ can only be
// used in a void function.
void load_config(const std::string& text)
{
    char t[] = "/tmp/pathtest.XXXXXX";
    int fd = mkstemp(t);
    FILE* fp = fdopen(fd, "w");
    fputs(text.c_str(), fp);
    fclose(fp);
    cfg_reset();
    ASSERT_EQ(cfg_read_file(t, 0), 1);
    remove(t);
    // Must follow the read: it makes the volume of the new MSI line current, and the tests count
    // on starting from there.
    msi_reset();
}

// Runs body under an error frame: 0, or the error it raised.
template <class F>
int raised(F&& body)
{
    jmp_frame f("test");
    jmp_save keep(cur_jmp, &f);
    return frame_run(f, body);
}

// map_fname of a text (which may hold NUL bytes): the error, or 0 and out.
int map(const std::string& fspec, std::string& out)
{
    // The text goes on as pointer and length, so a NUL byte inside it reaches map_fname instead of
    // ending the name early. After an error buf is not looked at and out becomes empty.
    char buf[FNAME_SZ];
    int e = raised([&] { map_fname(buf, fspec.data(), fspec.size()); });
    out = e ? "" : buf;
    return e;
}

int mapdir(const std::string& fspec, std::string& out)
{
    char buf[FNAME_SZ];
    int e = raised([&] { map_dirname(buf, fspec.data(), fspec.size()); });
    out = e ? "" : buf;
    return e;
}

// Collects the names a search yields, in order. state starts at 0 and carries the position from
// call to call until the find function returns nonzero. An error raised on the way ends the list
// as a last element such as "error 53", after the names already found.
std::vector<std::string> candidates(int cls, const char* name)
{
    std::vector<std::string> all;
    char buf[FNAME_SZ];
    int state = 0;
    int e = raised([&] {
        while ((cls ? clspath_find(buf, name, &state) : path_find(buf, name, &state)) == 0)
            all.push_back(buf);
    });
    if (e)
        all.push_back("error " + std::to_string(e));
    return all;
}

// Volumes are numbered from 0 in the order of these lines: WORK 0, VOL1 1, LIB 2, APPS 3, EMPTY 4.
// Tests compare these numbers, so new volumes belong at the end. VOL1 has a trailing slash to show
// that joining does not double it.
const char base_cfg[] = "VOLUME WORK /w\nVOLUME VOL1 /v1/\nVOLUME LIB /lib\nVOLUME APPS /apps\n"
                        "VOLUME EMPTY ''\nMSI WORK\n";

}  // namespace

TEST(Path, MapFileNames)
{
    load_config(base_cfg);
    // Blanks around the name and anywhere in the label are dropped, so " data ,  VOL 1" gives
    // /v1/data. Case counts: vol1 is unknown and gives 77. An empty label or one of nine
    // characters gives 52. A name may have 255 characters without its outer blanks; 256 give 53.
    struct {
        std::string fspec;
        int err;
        const char* want;
    } cases[] = {
        {"data", 0, "/w/data"},
        {" data ,  VOL 1", 0, "/v1/data"},
        {"data,VOL1   ", 0, "/v1/data"},
        {"/abs/x", 0, "/abs/x"},
        {"\\\\server\\share\\f", 0, "//server/share/f"},
        {"C:\\dir\\f.txt", 0, "C:/dir/f.txt"},
        {"sub\\f", 0, "/w/sub/f"},
        {"x,EMPTY", 0, "x"},
        {"x,", 52, ""},
        {"x,  ", 52, ""},
        {"x,ABCDEFGHI", 52, ""},
        {"x,NOPE", 77, ""},
        {"x,vol1", 77, ""},
        {std::string(255, 'n'), 0, nullptr},
        {std::string(256, 'n'), 53, ""},
        {"  " + std::string(255, 'n') + "  ", 0, nullptr},
        {std::string("a\0b", 3), 53, ""},
        {std::string("/a\0b", 4), 53, ""},
        {std::string("a,VO\0L", 6), 52, ""},
    };
    for (auto& c : cases) {
        std::string out;
        EXPECT_EQ(map(c.fspec, out), c.err) << c.fspec;
        // A null want marks long names for which only the error code is compared.
        if (c.want)
            EXPECT_EQ(out, c.want) << c.fspec;
    }
}

TEST(Path, LastMappedVolume)
{
    load_config(base_cfg);
    std::string out;
    // No volume has the number -5, so finding it unchanged proves that the call did not write the
    // variable.
    last_vol_idx = -5;
    ASSERT_EQ(map("/abs", out), 0);
    EXPECT_EQ(last_vol_idx, -5);  // absolute names use no volume
    ASSERT_EQ(map("f,APPS", out), 0);
    EXPECT_EQ(last_vol_idx, 3);
    ASSERT_EQ(map("f", out), 0);
    EXPECT_EQ(last_vol_idx, msi_idx);
    ASSERT_EQ(map("f,NOPE", out), 77);
    EXPECT_EQ(last_vol_idx, msi_idx);  // a failed call changes nothing
    // Mapping a directory leaves the variable alone; otherwise it would now be 3, the number of
    // APPS.
    ASSERT_EQ(mapdir(",APPS", out), 0);
    EXPECT_EQ(last_vol_idx, msi_idx);
}

TEST(Path, EmptyMsiDirectoryStaysRelative)
{
    // With an empty directory no slash may be put in front of the name, or ORDERS.PROG would turn
    // into a file in the root directory.
    load_config("VOLUME HERE ''\nMSI HERE\n");
    EXPECT_STREQ(get_msi_dir(), "");
    std::string out;
    ASSERT_EQ(map("ORDERS.PROG", out), 0);
    EXPECT_EQ(out, "ORDERS.PROG");
}

TEST(Path, JoinedPathsAreBounded)
{
    // The variable is set before the configuration that refers to it is read. The directory
    // becomes a slash, 1000 letters and a joining slash, 1002 characters, so a name of 20 makes
    // 1022 and still fits.
    setenv("PATHTLONG", std::string(1000, 'd').c_str(), 1);
    load_config("VOLUME W /w\nVOLUME BIG /$PATHTLONG\nMSI W\n");
    std::string out;
    EXPECT_EQ(map(std::string(20, 'n') + ",BIG", out), 0);
    EXPECT_EQ(map(std::string(30, 'n') + ",BIG", out), 53);  // 1002 + 30 > 1023
    ASSERT_EQ(path_set(0, "BIG", 3), 0);
    EXPECT_EQ(candidates(0, std::string(20, 'n').c_str()).size(), 1u);
    // The limit holds in a path search too: a candidate that is too long raises 53 and is not
    // silently passed over.
    std::vector<std::string> c = candidates(0, std::string(30, 'n').c_str());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], "error 53");
    // The path list outlives a test, so it is emptied here.
    path_set(0, "", 0);
}

TEST(Path, DirectoryNames)
{
    load_config(base_cfg);
    // A label alone names the volume's own directory, given without its trailing slash: /v1/
    // becomes /v1. With a name in front, the two are joined as for files.
    struct {
        std::string fspec;
        int err;
        const char* want;
    } cases[] = {
        {",VOL1", 0, "/v1"},
        {"  , VOL 1 ", 0, "/v1"},
        {",EMPTY", 0, ""},
        {",", 52, ""},
        {",ABCDEFGHIJ", 52, ""},
        {",NOPE", 77, ""},
        {"sub", 0, "/w/sub"},
        {"sub,LIB", 0, "/lib/sub"},
    };
    for (auto& c : cases) {
        std::string out;
        EXPECT_EQ(mapdir(c.fspec, out), c.err) << c.fspec;
        if (!c.err)
            EXPECT_EQ(out, c.want) << c.fspec;
    }
}

TEST(Path, MassStorageIs)
{
    load_config(base_cfg);
    // The label is accepted with or without the leading comma, and blanks inside it are dropped.
    // Unlike a mapped directory name, get_msi_dir keeps the trailing slash as configured.
    EXPECT_EQ(raised([] { msi_select(",VOL1", 5); }), 0);
    EXPECT_STREQ(get_msi_dir(), "/v1/");
    EXPECT_EQ(msi_idx, 1);
    EXPECT_EQ(raised([] { msi_select(" A P P S ", 9); }), 0);
    EXPECT_EQ(msi_idx, 3);
    EXPECT_EQ(raised([] { msi_select("   ", 3); }), 0);  // blank: the default volume
    EXPECT_EQ(msi_idx, 0);
    EXPECT_EQ(raised([] { msi_select(",", 1); }), 52);
    EXPECT_EQ(raised([] { msi_select("NOPE", 4); }), 77);
    EXPECT_EQ(raised([] { msi_select(",ABCDEFGHI", 10); }), 52);
    EXPECT_EQ(msi_idx, 0);  // failures change nothing
    // An empty label is an error here, while msi_select takes a blank text as a request for the
    // default volume.
    EXPECT_EQ(raised([] { vol_lookup("", 0, 0); }), 52);
    int idx = -1;
    EXPECT_EQ(raised([&] { idx = vol_lookup("LIB", 3, 0); }), 0);
    EXPECT_EQ(idx, 2);
    // The device reset brings the configuration's volume back.
    msi_select(",APPS", 5);
    // Set by hand to a number other than the default, so that the check after the reset can tell
    // that this variable is restored as well.
    prog_ld_idx = 4;
    msi_reset();
    EXPECT_EQ(msi_idx, 0);
    EXPECT_EQ(prog_ld_idx, 0);
    EXPECT_STREQ(get_msi_dir(), "/w/");
}

TEST(Path, SearchPathEntries)
{
    load_config(base_cfg);
    // An entry that is exactly a known label stands for that volume. An unknown label is no error:
    // "lib,NOPE" as a whole becomes a directory under the current volume. "C:\prog" is absolute
    // but "C:x" is not. A slash is added unless the entry is empty or already ends in a slash or
    // backslash.
    struct {
        const char* text;
        std::vector<std::pair<int, std::string>> want;
    } cases[] = {
        {"/abs;.;LIB", {{PATH_ABS, "/abs/"}, {PATH_DOT, "./"}, {PATH_VOL, "/lib/"}}},
        {" /abs/ ; ./x\\ ; NOLIB ", {{PATH_ABS, "/abs/"}, {PATH_DOT, "./x\\"}, {PATH_MSI, "NOLIB/"}}},
        {"lib,APPS", {{PATH_VOL, "/apps/lib/"}}},
        {"lib/,APPS;,APPS", {{PATH_VOL, "/apps/lib/"}, {PATH_VOL, "/apps/"}}},
        {"lib,NOPE", {{PATH_MSI, "lib,NOPE/"}}},
        {"C:\\prog;C:x", {{PATH_ABS, "C:\\prog/"}, {PATH_MSI, "C:x/"}}},
        {"a;;b", {{PATH_MSI, "a/"}, {PATH_MSI, ""}, {PATH_MSI, "b/"}}},
        {"ABCDEFGHI", {{PATH_MSI, "ABCDEFGHI/"}}},
    };
    for (auto& c : cases) {
        ASSERT_EQ(path_set(0, c.text, strlen(c.text)), 0) << c.text;
        std::vector<std::pair<int, std::string>> got;
        for (const PATH_ENTRY* e = path_list(0); e; e = e->next)
            got.push_back({e->kind, e->dir});
        EXPECT_EQ(got, c.want) << c.text;
        const char* t = c.text;
        while (*t == ' ')
            t++;
        EXPECT_STREQ(path_text(0), t);  // leading blanks are skipped
    }
    path_set(0, "", 0);
}

TEST(Path, Candidates)
{
    load_config(base_cfg);
    // The three entries cover an absolute directory, one below the current volume and a volume
    // label; candidates must come in list order.
    ASSERT_EQ(path_set(0, "/a;b;LIB", 8), 0);
    EXPECT_EQ(candidates(0, "P.PROG"),
              (std::vector<std::string>{"/a/P.PROG", "/w/b/P.PROG", "/lib/P.PROG"}));
    // A name with a volume label or an absolute name has one candidate.
    EXPECT_EQ(candidates(0, "P.PROG,APPS"), (std::vector<std::string>{"/apps/P.PROG"}));
    EXPECT_EQ(candidates(0, "/x/P.PROG"), (std::vector<std::string>{"/x/P.PROG"}));
    EXPECT_EQ(candidates(0, "c:\\P.PROG"), (std::vector<std::string>{"c:/P.PROG"}));
    EXPECT_EQ(candidates(0, "P,NOPE"), (std::vector<std::string>{"error 77"}));
    // CLSPATH falls back to PATH until it is set.
    EXPECT_EQ(candidates(1, "C.PROG").size(), 3u);
    ASSERT_EQ(path_set(1, "/cls", 4), 0);
    EXPECT_EQ(candidates(1, "C.PROG"), (std::vector<std::string>{"/cls/C.PROG"}));
    // Without a list the only candidate is the mapped name.
    path_set(0, "", 0);
    // Both lists have to be emptied, since a class search uses its own list first and PATH only
    // without one.
    path_set(1, "", 0);
    EXPECT_EQ(candidates(0, "P.PROG"), (std::vector<std::string>{"/w/P.PROG"}));
    EXPECT_EQ(candidates(1, "P.PROG"), (std::vector<std::string>{"/w/P.PROG"}));
    // Once exhausted, a search stays exhausted.
    char buf[FNAME_SZ];
    int state = -1;
    EXPECT_EQ(path_find(buf, "x", &state), 1);
}

TEST(Path, PathStatementTexts)
{
    load_config(base_cfg);
    ASSERT_EQ(path_set(0, "  /a", 4), 0);
    EXPECT_STREQ(path_text(0), "/a");
    EXPECT_EQ(path_set(0, "   ", 3), 0);  // blanks remove the path
    EXPECT_STREQ(path_text(0), "");
    EXPECT_EQ(path_list(0), nullptr);
    // One character over the limit of 1024. path_set hands back its error 19 as a result instead
    // of raising it, so no error frame is needed.
    std::string big(1025, 'x');
    ASSERT_EQ(path_set(0, "/keep", 5), 0);
    EXPECT_EQ(path_set(0, big.data(), big.size()), 19);
    EXPECT_EQ(path_set(0, "a\0b", 3), 19);
    EXPECT_STREQ(path_text(0), "/keep");  // failures keep the old path
    std::string fits(1024, 'x');
    EXPECT_EQ(path_set(0, fits.data(), fits.size()), 0);
    path_set(0, "", 0);
}

TEST(Path, EnvironmentOverridesConfiguration)
{
    load_config(base_cfg);
    // The variables must be set before the init calls, which choose between them and the
    // configured text.
    setenv("KVPATH", "/fromenv", 1);
    setenv("KVCLSPATH", "", 1);
    EXPECT_EQ(path_init("/fromcfg"), 0);
    EXPECT_EQ(clspath_init("/clscfg"), 0);
    EXPECT_STREQ(path_text(0), "/fromenv");
    EXPECT_STREQ(path_text(1), "/clscfg");  // empty variable: no override
    unsetenv("KVPATH");
    EXPECT_EQ(path_init(nullptr), 0);
    EXPECT_STREQ(path_text(0), "");
    EXPECT_EQ(path_list(0), nullptr);
    unsetenv("KVCLSPATH");
    clspath_init(nullptr);
}

TEST(Path, VolumeAndPathFunctions)
{
    // The functions tested here return their strings in heap cells, so the heap is set up first.
    heap_init(64);
    load_config(base_cfg);
    // Calls one function and copies its string out by length, so the result stays valid after
    // free_temps.
    auto text = [](void (*fn)(RES*)) {
        RES r{};
        fn(&r);
        EXPECT_EQ(r.type, VT_STRING);
        EXPECT_EQ(r.v.s.plen, r.v.s.len);
        return std::string(str_chars(r.v.s.cell), (size_t)r.v.s.len);
    };
    // The two volumes differ on purpose, 1 and 3, so that mixing up the current volume and the
    // load volume would show.
    msi_select(",VOL1", 5);
    prog_ld_idx = 3;
    EXPECT_EQ(text(mmspec_fn), ",VOL1");
    EXPECT_EQ(text(ldspec_fn), ",APPS");
    path_set(0, "", 0);
    EXPECT_EQ(text(path_fn), "");
    path_set(0, " /a;b", 5);
    path_set(1, "/c", 2);
    EXPECT_EQ(text(path_fn), "/a;b");
    EXPECT_EQ(text(clspath_fn), "/c");
    path_set(0, "", 0);
    path_set(1, "", 0);
    free_temps();
}
