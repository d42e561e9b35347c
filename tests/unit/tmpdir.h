// Scratch directories for the unit tests.
//
// A scratch_dir is a fresh directory under $TMPDIR (else /tmp), removed
// with everything in it when the object goes away. Only the process that
// made it removes it: the child of a death test that ends with exit() must
// not take the directory from under its parent.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

class scratch_dir {
public:
    explicit scratch_dir(const char* prefix = "corvtest") : owner_(getpid())
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
        if (!mkdtemp(tmpl.data()))
            ADD_FAILURE() << "no scratch directory under " << tmpl;
        else
            path_ = tmpl;
    }
    ~scratch_dir()
    {
        std::error_code ec;
        if (!path_.empty() && getpid() == owner_)
            std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    pid_t owner_;
    std::string path_;
};

// A scratch directory that lasts until the test program ends, for set-ups
// shared by a whole test file.
inline const std::string& process_scratch_dir(const char* prefix = "corvtest")
{
    static scratch_dir dir(prefix);
    return dir.path();
}
