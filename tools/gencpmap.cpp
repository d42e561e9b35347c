// Writes the code-page map file of one single-byte code page from the
// system's character set converter (iconv):
//
//   gencpmap CODEPAGE ICONV-NAME OUTPUT
//
// Text is stored in HP-ROMAN8, in its revision with the euro sign in place
// of the currency sign at 0xBA (HP-ROMAN9; every other byte is the same).
// The ROMAN8 INPUT block turns each character
// of the code page (what the terminal sends, after the key reader has made
// a code-page byte of it) into the stored ROMAN8 character with the same
// Unicode value; a character that ROMAN8 does not have maps to 128, which
// the line editor refuses, so nothing is stored as another character. The
// ROMAN8 OUTPUT block turns every stored ROMAN8 character into the code
// page's byte for it, or into the converter's transliteration (or '?')
// where the code page lacks it. The LDRAW OUTPUT block shows the line-draw
// set (frames of dialogs, message boxes and the softkey area) through the
// terminal's line-drawing characters.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Unicode of one byte in a character set, or 0 when it has none.
uint32_t to_unicode(iconv_t cd, int byte)
{
    char in = (char)byte;
    unsigned char out[8];
    char* ip = &in;
    char* op = (char*)out;
    size_t il = 1, ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 || ol != sizeof out - 4)
        return 0;
    return out[0] | out[1] << 8 | out[2] << 16 | (uint32_t)out[3] << 24;
}

// The one byte that a converter makes of a Unicode character, or -1.
int from_unicode(iconv_t cd, uint32_t uc)
{
    unsigned char in[4] = {(unsigned char)uc, (unsigned char)(uc >> 8), (unsigned char)(uc >> 16),
                           (unsigned char)(uc >> 24)};
    char out[8];
    char* ip = (char*)in;
    char* op = out;
    size_t il = 4, ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 || ol != sizeof out - 1)
        return -1;
    return (unsigned char)out[0];
}

// A character as UTF-8, for the comments.
std::string utf8(uint32_t c)
{
    std::string s;
    if (c < 0x80) {
        s += (char)c;
    } else if (c < 0x800) {
        s += (char)(0xC0 | c >> 6);
        s += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += (char)(0xE0 | c >> 12);
        s += (char)(0x80 | (c >> 6 & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    } else {
        s += (char)(0xF0 | c >> 18);
        s += (char)(0x80 | (c >> 12 & 0x3F));
        s += (char)(0x80 | (c >> 6 & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    }
    return s;
}

// What a comment can show of a character: control and format characters
// and blanks of another kind as their code.
std::string shown(uint32_t c)
{
    char b[16];
    if (c < 0x21 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
        std::snprintf(b, sizeof b, "U+%04X", (unsigned)c);
        return b;
    }
    return utf8(c);
}

[[noreturn]] void fail(const char* what, const char* name)
{
    std::fprintf(stderr, "gencpmap: %s %s: %s\n", what, name, std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: gencpmap CODEPAGE ICONV-NAME OUTPUT\n");
        return 2;
    }
    const char* cp = argv[1];
    const char* name = argv[2];
    iconv_t r8_in = iconv_open("UTF-32LE", "HP-ROMAN9");
    if (r8_in == (iconv_t)-1)
        fail("no converter for", "HP-ROMAN9");
    iconv_t cp_in = iconv_open("UTF-32LE", name);
    if (cp_in == (iconv_t)-1)
        fail("no converter for", name);
    std::string translit = std::string(name) + "//TRANSLIT";
    iconv_t cp_out = iconv_open(translit.c_str(), "UTF-32LE");
    if (cp_out == (iconv_t)-1)
        fail("no converter to", name);

    uint32_t r8[256] = {0}, page[256] = {0};
    for (int b = 128; b < 256; b++) {
        r8[b] = to_unicode(r8_in, b);
        page[b] = to_unicode(cp_in, b);
    }
    // The converter gives HP-ROMAN9's euro as the older euro-currency sign
    // (U+20A0); the character meant, and typed, is the euro sign.
    if (r8[0xBA] == 0x20A0)
        r8[0xBA] = 0x20AC;

    std::string tmp = std::string(argv[3]) + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out)
        fail("cannot write", tmp.c_str());
    std::fprintf(out,
                 "# Code page %s: typed characters to the stored character set (HP-ROMAN8,\n"
                 "# with the euro sign at 0xBA) and stored characters to the screen.\n"
                 "# Generated at build time from the system's %s and HP-ROMAN9 tables;\n"
                 "# a site may replace it.\n\n",
                 cp, name);

    std::fprintf(out, "ROMAN8 INPUT {\n");
    for (int b = 128; b < 256; b++) {
        uint32_t u = page[b];
        int to = 128;   // refused by the editor
        if (u == 0xA0)
            to = ' ';
        for (int r = 161; u && r < 255 && to == 128; r++)
            if (r8[r] == u)
                to = r;
        if (to != 128)
            std::fprintf(out, "  0x%02X = 0x%02X;    # %s\n", b, to, shown(u).c_str());
        else if (!u || (u >= 0x80 && u <= 0x9F))
            std::fprintf(out, "  0x%02X = 0x80;    # no character\n", b);
        else
            std::fprintf(out, "  0x%02X = 0x80;    # %s has no place in the stored set\n", b, shown(u).c_str());
    }
    std::fprintf(out, "}\n\nROMAN8 OUTPUT {\n");
    // DEL and 0xFF (no character) show as the block of 0xFC, as without a
    // map file.
    int block = ' ';
    for (int b = 128; b < 256; b++)
        if (page[b] == r8[0xFC] && r8[0xFC])
            block = b;
    std::fprintf(out, "  0x7F = 0x%02X;    # DEL\n", block);
    for (int r = 160; r < 256; r++) {
        uint32_t u = r8[r];
        if (r == 0xFF) {
            std::fprintf(out, "  0xFF = 0x%02X;    # no character\n", block);
            continue;
        }
        int to = -1;
        const char* how = "";
        if (!u) {
            to = ' ';
            how = " (no character)";
        } else {
            for (int b = 128; b < 256 && to < 0; b++)
                if (page[b] == u)
                    to = b;
            if (to < 0 && u == 0xA0)
                to = ' ';
            if (to < 0) {
                to = from_unicode(cp_out, u);
                if (to < 0x20 || to == 0x7F)
                    to = '?';
                how = " (not in the code page)";
            }
        }
        std::fprintf(out, "  0x%02X = 0x%02X;    # %s%s\n", r, to, u ? shown(u).c_str() : "-", how);
    }
    std::fprintf(out, "}\n\n");

    // The line-draw set: frame pieces by the part they play. Codes 33 to 95
    // are horizontal lines, corners and junctions or vertical lines; the
    // codes above them are copies the screen start-up makes itself.
    static const int dash[] = {35, 36, 39, 40, 44, 51, 52, 55, 56, 57, 59, 72, 74,
                               75, 76, 88, 90, 92, 93, 94, 95};
    static const int junction[] = {42, 43, 47, 48, 60, 62, 63, 65, 66, 67, 68, 69, 70,
                                   71, 77, 78, 81, 82, 83, 84, 87};
    char glyph[128];
    std::memset(glyph, 'x', sizeof glyph);   // vertical line
    for (int c : dash)
        glyph[c] = 'q';
    for (int c : junction)
        glyph[c] = 'n';
    // The corners of the frames.
    glyph[81] = glyph[82] = 'l';   // top left
    glyph[84] = glyph[87] = 'k';   // top right
    glyph[65] = glyph[70] = 'm';   // bottom left
    glyph[71] = glyph[83] = 'j';   // bottom right
    std::fprintf(out,
                 "# Frames: the terminal's line-drawing characters (ALT 'q' horizontal,\n"
                 "# 'x' vertical, 'l' 'k' 'm' 'j' corners, 'n' junction).\n"
                 "LDRAW OUTPUT {\n  32 = ' ';\n");
    for (int c = 33; c <= 95; c++)
        std::fprintf(out, "  %d = ALT '%c';\n", c, glyph[c]);
    std::fprintf(out, "}\n");

    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), argv[3]) != 0)
        fail("cannot write", argv[3]);
    iconv_close(r8_in);
    iconv_close(cp_in);
    iconv_close(cp_out);
    return 0;
}
