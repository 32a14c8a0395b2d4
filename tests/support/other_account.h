// Another user of the same machine, for tests of what one local account
// may do to another's programs: a forked child of the test that drops to
// user and group 65534 (nobody) and runs a function there. Tests run as
// root (here and in CI), which alone may switch; elsewhere the child says
// why it could not, and the test fails with that.
//
// The child is forked, not started anew: the function runs in a copy of a
// threaded process, so it keeps to sockets, files and its report pipe
// (no libcurl, no locks other threads may have held). It is killed when
// the object goes, or by the leftover guard should the test die first.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

inline constexpr uid_t kOtherUid = 65534;

class OtherAccount {
public:
    // fn gets the write end of the report pipe; its return is the exit status.
    explicit OtherAccount(const std::function<int(int report_fd)>& fn);
    ~OtherAccount();
    OtherAccount(const OtherAccount&) = delete;
    OtherAccount& operator=(const OtherAccount&) = delete;

    // The next line the child reported (without its line end); "" when
    // none came within seconds or the child ended.
    std::string ReadLine(int seconds = 10);
    // The wait status, or -1 when it did not end within seconds.
    int WaitExit(int seconds = 10);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int status_ = 0;
};

// Writes text and a line end to fd (for the child's reports).
void Report(int fd, const std::string& text);

}  // namespace testsupport
