// Debug log.
#include "gdebug.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Keeps a level per class letter and one log stream, and writes messages and hex dumps to it. The
// flags string fills the levels; gdebug_printf tests them, formats the message and passes it to
// gdebug_write, which itself tests only that a stream is set. The hex dump functions do not look
// at the levels either. Until a stream is set, nothing is written. Lines are flushed as they are
// logged.
static unsigned char levels[26];
static FILE* log_fp = nullptr;
static int log_is_std = 0;  // the stream is stdout or stderr: never closed here
static int log_plain = 1;   // plain "K2: text" lines, else timestamped
static const char time_fmt[] = "%Y-%m-%d %H:%M:%S";
// One per thread: the signal thread logs while the interpreter thread does.
static thread_local char msgbuf[GDEBUG_MSGSZ];

FILE* gdebug_stream() { return log_fp; }
int gdebug_plain() { return log_plain; }

int gdebug_level(int letter)
{
    if (letter < 'A' || letter > 'Z')
        return 0;
    return levels[letter - 'A'];
}

// Formats local time into the caller's buffer, so threads share no result.
static const char* now_text(char* buf, size_t n)
{
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    // On 0 the buffer's contents are unspecified, so it is made an empty string.
    if (strftime(buf, n, time_fmt, &tm) == 0)
        buf[0] = '\0';
    return buf;
}

// Takes over fp: a later call with another stream closes it, unless it is stdout or stderr. Null
// turns logging off.
void gdebug_set_file(FILE* fp)
{
    // Without this, setting the same stream again would close it and then keep it.
    if (fp == log_fp)
        return;
    if (log_fp && !log_is_std)
        fclose(log_fp);
    log_fp = fp;
    log_is_std = (fp == stdout || fp == stderr);
    if (log_is_std)
        log_plain = isatty(fileno(fp)) ? 1 : 0;
    else
        log_plain = 0;
}

// Used after stderr was reopened on the "-log" file: the stream stays the
// same object, only its style changes, and nothing is closed.
void gdebug_set_stream(FILE* fp, int plain)
{
    log_fp = fp;
    log_is_std = (fp == stdout || fp == stderr);
    log_plain = plain ? 1 : 0;
}

// Letters without digits get level 1, and later entries override earlier ones: "*1C5" sets all to
// 1, then C to 5. Other characters are skipped. Null or empty flags leave all levels 0.
void gdebug_set_flags(const char* flags, int header)
{
    memset(levels, 0, sizeof levels);
    if (!flags)
        return;
    for (const char* p = flags; *p;) {
        int c = (unsigned char)*p++;
        if ((c >= 'A' && c <= 'Z') || c == '*') {
            int lev = 1;
            if (*p >= '0' && *p <= '9') {
                lev = 0;
                while (*p >= '0' && *p <= '9') {
                    // Further digits are consumed but not added, so the number cannot overflow:
                    // "12345" stops at 1234 and becomes 255.
                    if (lev < 1000)  // a level is a byte; cap the digits
                        lev = lev * 10 + (*p - '0');
                    p++;
                }
                if (lev > 255)
                    lev = 255;
            }
            if (c == '*')
                memset(levels, lev, sizeof levels);
            else
                levels[c - 'A'] = (unsigned char)lev;
        }
    }
    if (header && *flags && log_fp && log_fp != stdout && log_fp != stderr) {
        char tb[64];
        fprintf(log_fp, "\n** %s", now_text(tb, sizeof tb));
        fprintf(log_fp, "   Flags = [%s]\n\n", flags);
        fflush(log_fp);
    }
}

void gdebug_init_flags(const char* flags)
{
    gdebug_set_flags(flags, 1);
}

int gdebug_enabled(int letter, int level)
{
    if (letter < 'A' || letter > 'Z')
        return 0;
    // Level 9 counts as 0, which every valid letter passes, even one whose level is 0.
    if (level == 9)
        level = 0;
    return levels[letter - 'A'] >= level;
}

void gdebug_printf(int letter, int level, const char* fmt, ...)
{
    if (!gdebug_enabled(letter, level))
        return;
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts a long message at the buffer's end.
    vsnprintf(msgbuf, sizeof msgbuf, fmt, ap);
    va_end(ap);
    gdebug_write(level, msgbuf, letter);
}

void gdebug_write(int level, const char* text, int letter)
{
    if (!log_fp)
        return;
    if (!text)
        text = "";
    // One leading newline goes out before the prefix, giving a blank line above the message
    // instead of splitting it.
    if (*text == '\n') {
        fputc('\n', log_fp);
        text++;
    }
    if (level == 9)
        level = 0;
    if (log_plain) {
        fprintf(log_fp, "%c%d: %s\n", letter, level, text);
    } else {
        char tb[64];
        fprintf(log_fp, "%s (%5d) %c%d: %s\n", now_text(tb, sizeof tb), (int)getpid(), letter,
                level, text);
    }
    fflush(log_fp);
}

// Lines of 16 bytes: offset, hex bytes, then the bytes as characters.
// offset is the position of data[0] in the whole buffer.
void gdebug_hexdump_body(const unsigned char* data, size_t size, size_t offset)
{
    if (!log_fp)
        return;
    for (size_t at = 0; at < size; at += 16) {
        char line[128];
        int n = snprintf(line, sizeof line, "%03x:", (unsigned)(offset + at));
        size_t cnt = size - at < 16 ? size - at : 16;
        for (size_t i = 0; i < 16; i++) {
            // A short last row is padded with blanks so that its character column lines up.
            if (i < cnt)
                n += snprintf(line + n, sizeof line - n, " %02x", data[at + i]);
            else
                n += snprintf(line + n, sizeof line - n, "   ");
        }
        n += snprintf(line + n, sizeof line - n, " |");
        for (size_t i = 0; i < 16; i++) {
            int c = i < cnt ? data[at + i] : ' ';
            line[n++] = (char)((c < 32 || c == 127) ? '.' : c);
        }
        line[n++] = '|';
        line[n++] = '\n';
        // The line has no terminator after the characters are added, so its length is passed.
        fwrite(line, 1, n, log_fp);
    }
}

void gdebug_hexdump(const char* title, const void* data, size_t size)
{
    if (!log_fp)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (!title)
        title = "";
    if (log_plain) {
        fprintf(log_fp, "%s: buffer contains %u bytes of data\n", title, (unsigned)size);
    } else {
        char tb[64];
        fprintf(log_fp, "%s (%5d) %s\n", now_text(tb, sizeof tb), (int)getpid(), title);
        fprintf(log_fp, "buffer contains %u bytes of data\n", (unsigned)size);
    }
    // The title still reports the size given, but a null pointer dumps no bytes.
    if (!p)
        size = 0;
    if (size > 1023) {
        gdebug_hexdump_body(p, 256, 0);
        fputs("... skipped ...\n", log_fp);
        // Rounding down keeps the tail's offsets multiples of 16: for 1030 bytes, 774 becomes 768
        // and the last 262 bytes are shown.
        size_t from = (size - 256) & ~(size_t)15;
        gdebug_hexdump_body(p + from, size - from, from);
    } else {
        gdebug_hexdump_body(p, size, 0);
    }
    fflush(log_fp);
}
