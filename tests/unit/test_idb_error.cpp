// Status texts of the database client: one line per status array.
#include "idbapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Builds status arrays, turns them into text and compares the whole line, call prefix and closing
// codes included. The helper fills words 0, 5, 8 and 9, leaves the rest zero and checks that the
// reported length matches the text. Its arguments come in the order 0, 9, 5, 8, the same as the
// columns of the case table.
static std::string text(int32_t st, int32_t w9 = 0, int32_t w5 = 0, int32_t w8 = 0)
{
    idb_status s{};
    s[0] = st;
    s[5] = w5;
    s[8] = w8;
    s[9] = w9;
    char buf[IDB_ERROR_TEXT];
    // No string has length -1, so the check below fails if the call leaves len unset.
    int len = -1;
    idb_error(s, buf, &len);
    EXPECT_EQ(len, (int)std::strlen(buf));
    return buf;
}

TEST(IdbError, Lines)
{
    // Word 5 picks the call name and word 8 the number in brackets; a zero word 5 gives no prefix.
    // 403 + 4096 * 3 is 12691, whose low 12 bits are 403, so the name is still DBCLOSE.
    struct {
        int32_t st, w9, w5, w8;
        std::string want;
    } cases[] = {
        {0, 0, 405, 1, ""},
        {17, 0, 405, 5, "DBGET(5): No current record or record/key not found [17]"},
        {17, 0, 0, 0, "No current record or record/key not found [17]"},
        {-700, -6, 404, 1, "DBFIND(1): REMOTE: Problem during receive [-700:-6]"},
        {-700, 111, 401, 1, std::string("DBOPEN(1): REMOTE: #111: ") + std::strerror(111) + " [-700:111]"},
        {112, 0, 0, 0, "No chain head for path 12 [112]"},
        {-54, 9, 404, 1, "DBFIND(1): Invalid search argument (bad relop) [-54:9]"},
        {-54, 99, 404, 1, "DBFIND(1): Invalid search argument [-54:99]"},
        {-55, 14, 0, 0, "No search result (no undo) [-55]"},
        {-800, 105, 0, 0, "ISAM: #105: EBADFILE [-800:105]"},
        {-801, 0x0505, 0, 0, "Storage handler failure: BTR005 [-801:1285]"},
        {-801, -1, 0, 0, "Storage handler failure: ** unknown ** [-801:-1]"},
        {-806, 2, 0, 0, "OS operation failed: errno 2 [-806:2]"},
        {-807, 4, 0, 0, "LOCK: Internal failure (4) [-807:4]"},
        {-900, -12, 401, 1, "DBOPEN(1): DAEMON: Database not found or not accessible [-900:-12]"},
        {-809, 3, 0, 0, "Internal IMAGE failure:  [-809:3]"},
        {12345, 0, 0, 0, "Unknown status code [12345]"},
        {-700, -99, 0, 0, "Unknown status code [-700:-99]"},
        {-21, 0, 403 + 4096 * 3, 1, "DBCLOSE(1): Bad parameter value [-21]"},
        {-21, 0, 499, 1, "Inconsistent status information [-21]"},
    };
    for (auto& c : cases)
        EXPECT_EQ(text(c.st, c.w9, c.w5, c.w8), c.want) << c.st;
}

TEST(IdbError, IsamCodeOutsideTheNamesUsesTheSystemText)
{
    EXPECT_EQ(text(-800, 130), std::string("ISAM: #130: ") + std::strerror(130) + " [-800:130]");
}

// The limit counts the closing NUL: 10 bytes hold 9 characters, and len reports the cut length.
TEST(IdbError, MaximumLengthCutsTheText)
{
    idb_status s{};
    s[0] = 17;
    char buf[IDB_ERROR_TEXT];
    int len = 0;
    idb__status_text(buf, s, 10, &len);
    EXPECT_STREQ(buf, "No curren");
    EXPECT_EQ(len, 9);
}
