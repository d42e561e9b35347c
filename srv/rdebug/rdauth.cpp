// Credentials of the remote debugger.
#include "rdauth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include "cryptolib.h"
#include "gdebug.h"

static std::string token;        // the accepted token
static std::string token_path;   // the file that holds it, "" when none
static std::string port_path;    // the file with the listener's port
static bool have_token;
static pid_t token_owner;        // the process that wrote the file

// A private directory of ours: created with mode 0700 when missing; an
// existing one must be a directory (not a link) owned by us that nobody
// else can write or search.
static bool private_dir(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        gdebug_printf('D', 0, "rd_auth: %s is not a private directory", dir.c_str());
        return false;
    }
    return true;
}

static std::string runtime_dir()
{
    const char* x = std::getenv("XDG_RUNTIME_DIR");
    if (x && x[0] == '/')
        return std::string(x) + "/corvcore";
    return "/tmp/corvcore-" + std::to_string((unsigned long)geteuid());
}

// Writes text to a new file of mode 0600 in our runtime directory; its
// path, or "" on failure. The text goes to a scratch name first and the file
// takes its name only when complete, so a front end that finds the file
// never reads it half written.
static std::string write_private_file(const char* suffix, const std::string& text)
{
    std::string dir = runtime_dir();
    if (!private_dir(dir))
        return "";
    std::string path = dir + "/rdebug-" + std::to_string((long)getpid()) + suffix;
    std::string part = path + ".new";
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
        fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            unlink(part.c_str());   // left behind by an earlier process of this id
    }
    if (fd < 0) {
        gdebug_printf('D', 0, "rd_auth: unable to create %s: %s", part.c_str(), std::strerror(errno));
        return "";
    }
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return "";
    }
    token_owner = getpid();
    return path;
}

static bool write_token_file()
{
    token_path = write_private_file(".token", token + "\n");
    return !token_path.empty();
}

static void cleanup_at_exit()
{
    rd_auth_cleanup();
}

int rd_auth_setup(const char* configured)
{
    static bool registered;
    if (!registered) {
        std::atexit(cleanup_at_exit);
        registered = true;
    }
    rd_auth_cleanup();
    have_token = false;
    if (configured && configured[0]) {
        token = configured;
        have_token = true;
        gdebug_printf('D', 2, "rd_auth: token from the settings");
        return 0;
    }
    unsigned char raw[16];
    const CryptoLib* lib = crypto_lib();
    if (!lib) {
        gdebug_printf('D', 0, "rd_auth: no token: %s", crypto_lib_error());
        return -1;
    }
    if (lib->RAND_bytes(raw, sizeof raw) != 1)
        return -1;
    static const char hex[] = "0123456789abcdef";
    token.clear();
    for (unsigned char c : raw) {
        token += hex[c >> 4];
        token += hex[c & 15];
    }
    crypto_wipe(raw, sizeof raw);
    if (!write_token_file()) {
        crypto_wipe(token.data(), token.size());
        token.clear();
        return -1;
    }
    have_token = true;
    gdebug_printf('D', 1, "rd_auth: token file %s", token_path.c_str());
    return 0;
}

// false when the digest cannot be had: the caller then refuses.
static bool digest(const CryptoLib* lib, const std::string& s, unsigned char* md)
{
    unsigned int n = 0;
    return lib->EVP_Digest(s.data(), s.size(), md, &n, lib->EVP_sha256(), nullptr) == 1 && n == 32;
}

static bool is_owner(const std::string& user)
{
    uid_t uid = geteuid();
    if (user == std::to_string((unsigned long)uid))
        return true;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res)
        return false;
    return user == res->pw_name;
}

int rd_auth_check(const std::string& user, const std::string& given)
{
    if (!have_token)
        return 0;
    // Digests of equal length, so that neither the length nor the place of
    // the first difference shows in the time the comparison takes.
    const CryptoLib* lib = crypto_lib();
    if (!lib) {
        gdebug_printf('D', 0, "rd_auth: cannot check the token: %s", crypto_lib_error());
        return 0;
    }
    unsigned char a[32], b[32];
    if (!digest(lib, given, a) || !digest(lib, token, b))
        return 0;
    bool same = lib->CRYPTO_memcmp(a, b, sizeof a) == 0;
    bool owner = is_owner(user);
    return same && owner;
}

int rd_auth_write_port(int port)
{
    if (!port_path.empty())
        unlink(port_path.c_str());
    port_path = write_private_file(".port", std::to_string(port) + "\n");
    return port_path.empty() ? -1 : 0;
}

const std::string& rd_auth_token_path()
{
    return token_path;
}

void rd_auth_cleanup()
{
    // A child process (a pipe to a command) leaves the parent's file alone.
    for (std::string* p : {&token_path, &port_path}) {
        if (!p->empty() && getpid() == token_owner)
            unlink(p->c_str());
        p->clear();
    }
}
