#pragma once

// What the stand-ins for rtmpdump-rivu share: each is named like the tool and
// found first on PATH in the tests that want it, and goes on as the real tool
// (RIVU_REAL_TOOL) with the program's own arguments changed in one way of its
// own. Everything else, the tool's output and exit code included, is the real
// tool's.
//
// The window shows only the tool's error texts. A test that wants to read
// everything the tool said names a file in RIVU_E2E_TOOL_LOG: the stand-in
// then runs the tool as its own child and copies the tool's error output, as
// it comes, both to its own error output and to the end of that file, and
// ends as the tool ended. Without it the stand-in becomes the tool itself.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace StandIn {

namespace Detail {

inline volatile std::sig_atomic_t toolPid = 0;

// What the program asks of the stand-in it asks of the tool.
inline void passOn(int signal)
{
    if (toolPid > 0)
        ::kill(pid_t(toolPid), signal);
}

inline bool writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Runs the tool with its error output copied to `logPath` too; returns the
// tool's exit code, or ends the stand-in by the signal that ended the tool.
inline int runCopyingErrors(const char *logPath, char *const *args)
{
    const int log = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int pipeFds[2];
    if (log < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "ERROR: cannot copy the tool's output to %s: %s\n", logPath,
                     std::strerror(errno));
        return 1;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("ERROR: cannot start " RIVU_REAL_TOOL);
        return 1;
    }
    if (child == 0) {
        // The tool goes with the stand-in, however the stand-in ends (the
        // window kills a job's child when it deletes the job): it must not
        // go on writing into the working directory of a test that has ended.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            _exit(1);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::execv(RIVU_REAL_TOOL, args);
        std::perror("ERROR: cannot run " RIVU_REAL_TOOL);
        _exit(1);
    }
    toolPid = child;
    ::close(pipeFds[1]);
    struct sigaction action = {};
    action.sa_handler = passOn;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(signal, &action, nullptr);
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        writeAll(STDERR_FILENO, chunk, n);
        writeAll(log, chunk, n);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    ::close(log);
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace Detail

// An option whose value the stand-in replaces; `required` when the program
// always gives it, so that a change of the program's arguments is noticed
// here instead of making the stand-in a plain copy of the tool.
struct Replace
{
    const char *option;
    const char *value;
    bool required;
};

inline int runRealTool(int argc, char *argv[], const std::vector<Replace> &replaced,
                       const std::vector<const char *> &appended = {})
{
    std::vector<const char *> args{RIVU_REAL_TOOL};
    std::vector<bool> found(replaced.size(), false);
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
        for (size_t r = 0; r < replaced.size(); ++r) {
            if (i + 1 < argc && std::strcmp(argv[i], replaced[r].option) == 0) {
                args.push_back(replaced[r].value);
                found[r] = true;
                ++i;
                break;
            }
        }
    }
    for (size_t r = 0; r < replaced.size(); ++r) {
        if (replaced[r].required && !found[r]) {
            std::fprintf(stderr, "ERROR: the program gave the tool no %s to replace\n",
                         replaced[r].option);
            return 1;
        }
    }
    args.insert(args.end(), appended.begin(), appended.end());
    args.push_back(nullptr);
    if (const char *logPath = std::getenv("RIVU_E2E_TOOL_LOG"); logPath && *logPath)
        return Detail::runCopyingErrors(logPath, const_cast<char *const *>(args.data()));
    // The same process goes on as the tool, so it is the program's child and
    // keeps the command name rtmpdump-rivu.
    execv(RIVU_REAL_TOOL, const_cast<char *const *>(args.data()));
    std::perror("ERROR: cannot run " RIVU_REAL_TOOL);
    return 1;
}

} // namespace StandIn
