// Settings files standing in for the product's registry key.
#include "registry.h"

#include "platform.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <climits>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

static const char system_file[] = "/etc/corvanta/settings";
static std::string user_path, beside_path;
static int paths_done = 0;

static void find_paths()
{
    if (paths_done)
        return;
    paths_done = 1;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    if (xdg && *xdg)
        user_path = std::string(xdg) + "/corvanta/settings";
    else if (home && *home)
        user_path = std::string(home) + (home[strlen(home) - 1] == '/' ? "" : "/") +
                    ".config/corvanta/settings";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        char* slash = strrchr(exe, '/');
        if (slash) {
            *slash = '\0';
            beside_path = std::string(exe) + "/corvcore.settings";
        }
    }
}

// The answers kept while the process starts, and the files' texts they
// came from: each file is read once while starting, a file that cannot be
// opened kept as absent.
struct kept_answer {
    bool has_subkey;
    std::string subkey, name;
    int found;
    std::string value;
};
struct kept_file {
    std::string path;
    bool present;
    std::string text;
};
static bool starting = false;
static std::vector<kept_answer> kept;
static std::vector<kept_file> kept_files;

void reg_startup_begin()
{
    starting = true;
    kept.clear();
    kept_files.clear();
}

void reg_startup_end()
{
    starting = false;
    kept.clear();
    kept.shrink_to_fit();
    kept_files.clear();
    kept_files.shrink_to_fit();
}

void reg_reset()
{
    kept.clear();
    kept_files.clear();
    paths_done = 0;
    user_path.clear();
    beside_path.clear();
}

// The text of a settings file kept while starting, read whole at its first
// lookup.
static const kept_file& kept_text(const char* path)
{
    for (const kept_file& k : kept_files)
        if (k.path == path)
            return k;
    kept_file k{path, false, {}};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        k.present = true;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            k.text.append(chunk, (size_t)n);
        }
        close(fd);
    }
    kept_files.push_back(std::move(k));
    return kept_files.back();
}

// The settings file as a stream to read its lines from: while starting its
// kept text, else the file itself. Null when there is no file (or nothing
// in it while starting).
static FILE* open_settings(const char* path)
{
    if (!starting)
        return fopen(path, "r");
    const kept_file& k = kept_text(path);
    if (!k.present || k.text.empty())
        return nullptr;
    return fmemopen((void*)k.text.data(), k.text.size(), "r");
}

// A value that is the directory of the binary followed only by "." and ".."
// steps needs no look at the file system to be a real path: that directory
// is the kernel's name of the binary's directory, in which no symbolic link
// is left, and every directory above it is as real. True with the path in
// out; false for any other value.
static bool real_by_name(const std::string& real_dir, const std::string& v, std::string& out)
{
    if (real_dir.empty() || real_dir[0] != '/' || v.compare(0, real_dir.size(), real_dir) != 0)
        return false;
    size_t i = real_dir.size();
    if (i < v.size() && v[i] != '/')
        return false;
    std::string r = real_dir;
    while (i < v.size()) {
        while (i < v.size() && v[i] == '/')
            i++;
        size_t e = v.find('/', i);
        if (e == std::string::npos)
            e = v.size();
        std::string step = v.substr(i, e - i);
        if (step == "..") {
            size_t slash = r.rfind('/');
            r.resize(slash == 0 ? 1 : slash);
        } else if (!step.empty() && step != ".") {
            return false;
        }
        i = e;
    }
    out = r;
    return true;
}

const char* reg_user_file()
{
    find_paths();
    return user_path.empty() ? nullptr : user_path.c_str();
}

const char* reg_beside_file()
{
    find_paths();
    return beside_path.empty() ? nullptr : beside_path.c_str();
}

const char* reg_system_file() { return system_file; }

static std::string trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && isspace((unsigned char)s[a]))
        a++;
    while (b > a && isspace((unsigned char)s[b - 1]))
        b--;
    return s.substr(a, b - a);
}

static int same_name(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Looks the value up in one file. 1 found (value in out), 0 not there.
static int file_lookup(const char* path, const char* subkey, const char* name, std::string& out)
{
    FILE* fp = open_settings(path);
    if (!fp)
        return 0;
    std::string section;  // "" is the product key itself
    std::string line;
    int found = 0;
    char chunk[512];
    while (!found && fgets(chunk, sizeof chunk, fp)) {
        line += chunk;
        if (line.back() != '\n' && !feof(fp))
            continue;  // a line longer than the chunk: read on
        std::string l = trim(line);
        line.clear();
        if (l.empty() || l[0] == '#' || l[0] == ';')
            continue;
        if (l[0] == '[') {
            size_t e = l.find(']');
            section = trim(l.substr(1, e == std::string::npos ? std::string::npos : e - 1));
            continue;
        }
        size_t eq = l.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(l.substr(0, eq));
        if (!same_name(section, subkey ? subkey : "") || !same_name(key, name))
            continue;
        out = trim(l.substr(eq + 1));
        if (out.size() >= 2 && out.front() == '"' && out.back() == '"')
            out = out.substr(1, out.size() - 2);
        found = 1;
    }
    fclose(fp);
    if (found) {
        // $ORIGIN: the directory of this settings file.
        std::string dir(path);
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
        size_t at;
        int origin = 0;
        while ((at = out.find("$ORIGIN")) != std::string::npos) {
            out.replace(at, 7, dir);
            origin = 1;
        }
        char real[PATH_MAX];
        if (origin && !(path == beside_path && real_by_name(dir, out, out)) &&
            realpath(out.c_str(), real))
            out = real;
    }
    return found;
}

// The value of the first file that has it; 0 when none has.
static int files_lookup(const char* subkey, const char* name, std::string& v)
{
    const char* files[3] = {reg_user_file(), reg_beside_file(), reg_system_file()};
    for (const char* f : files)
        if (f && file_lookup(f, subkey, name, v))
            return 1;
    return 0;
}

// The answer kept for the same question while starting, else the files'.
// The question compares exactly as asked (the files' comparison without
// regard to case stays theirs).
static int lookup(const char* subkey, const char* name, std::string& v)
{
    if (!starting)
        return files_lookup(subkey, name, v);
    for (const kept_answer& k : kept)
        if (k.has_subkey == (subkey != nullptr) && (!subkey || k.subkey == subkey) &&
            k.name == name) {
            v = k.value;
            return k.found;
        }
    int found = files_lookup(subkey, name, v);
    kept.push_back({subkey != nullptr, subkey ? subkey : "", name, found, found ? v : ""});
    return found;
}

int reg_query_value(const char* subkey, const char* name, char* buf, size_t size)
{
    if (!name || !buf || size == 0)
        return -1;
    std::string v;
    if (!lookup(subkey, name, v) || v.size() + 1 > size)
        return -1;
    memcpy(buf, v.c_str(), v.size() + 1);
    return (int)v.size();
}

void get_install_dir(const char* name, char* buf)
{
    if (reg_query_value("Directories", name, buf, INSTALL_DIR_SZ) > 0)
        return;
    char base[INSTALL_DIR_SZ];
    int n = reg_query_value("Directories", "BaseDirectory", base, sizeof base);
    if (n > 0) {
        const char* sep = base[n - 1] == '/' ? "" : "/";
        int m = snprintf(buf, INSTALL_DIR_SZ, "%s%s%s", base, sep, name);
        if (m > 0 && m < INSTALL_DIR_SZ)
            return;
    }
    platform_fatal(2, "Unable to obtain Corvanta\\Directories\\BaseDirectory");
}

static char dir_buf[INSTALL_DIR_SZ];

const char* get_lib_dir() { get_install_dir("lib", dir_buf); return dir_buf; }
const char* get_dll_dir() { get_install_dir("dll", dir_buf); return dir_buf; }
const char* get_terminfo_dir() { get_install_dir("terminfo", dir_buf); return dir_buf; }
const char* get_etc_dir() { get_install_dir("etc", dir_buf); return dir_buf; }
