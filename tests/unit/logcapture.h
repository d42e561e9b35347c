// A debug log in memory for one test: the flags are set on construction and
// the log stream is dropped again on destruction.
#pragma once

#include "gdebug.h"

#include <cstdio>
#include <string>

struct LogCapture {
    FILE* fp;
    explicit LogCapture(const char* flags)
    {
        fp = tmpfile();
        gdebug_set_stream(fp, 1);
        gdebug_set_flags(flags, 0);
    }
    ~LogCapture()
    {
        gdebug_set_flags("", 0);
        gdebug_set_stream(nullptr, 1);
        fclose(fp);
    }
    std::string text()
    {
        fflush(fp);
        std::string s;
        rewind(fp);
        int c;
        while ((c = fgetc(fp)) != EOF)
            s += (char)c;
        return s;
    }
    bool has(const std::string& part) { return text().find(part) != std::string::npos; }
};
