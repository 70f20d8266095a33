/*
 * Runs a forked process and tells how it ended, with a report in memory that both processes see.
 * prepare() must come before start(), since only a mapping made before the fork is shared. ended()
 * reaps the process once and keeps the result in code and status, from which failure() words its
 * message.
 */
#include "tailfetch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace rtmptool {

TailProcess::~TailProcess()
{
    stop();
    if (shared) {
        shared->~TailReport();
        munmap(shared, sizeof(TailReport));
    }
}

bool TailProcess::prepare()
{
    if (shared)
        return true;
    void *memory = mmap(nullptr, sizeof(TailReport), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    shared = new (memory) TailReport;
    return true;
}

pid_t TailProcess::start()
{
    // A process that has ended still holds pid until stop() clears it, so a second start() is
    // refused until then.
    if (!shared || pid > 0)
        return -1;
    const pid_t child = fork();
    if (child > 0) {
        pid = child;
        reaped = false;
        code = -1;
    }
    return child;
}

bool TailProcess::ended()
{
    if (pid <= 0)
        return true;
    if (reaped)
        return true;
    pid_t n;
    while ((n = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        return false;
    reaped = true;
    // Death by a signal gives -1 here but stays in status, where failure() finds it; when
    // waitpid() itself fails, status is cleared instead.
    code = n == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (n != pid)
        status = 0;
    return true;
}

bool TailProcess::waitFor(long ms)
{
    for (long waited = 0;; waited += 2) {
        if (ended())
            return true;
        // For ms = 5 it looks at 0, 2, 4 and 6; for 0 it looks once and does not sleep.
        if (waited >= ms)
            return false;
        timespec ts{0, 2 * 1000000};
        nanosleep(&ts, nullptr);
    }
}

void TailProcess::stop()
{
    if (pid <= 0)
        return;
    if (!ended()) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        code = -1;
        // Cleared so that failure() does not name the SIGKILL sent here as the cause.
        status = 0;
    }
    pid = -1;
}

std::string TailProcess::failure() const
{
    if (shared && shared->reason[0])
        return std::string(shared->reason, strnlen(shared->reason, sizeof shared->reason));
    if (WIFSIGNALED(status))
        return std::string("it ended by signal ") + std::to_string(WTERMSIG(status));
    return "it ended with exit code " + std::to_string(code);
}

bool TailProcess::detachFromParent(pid_t parent)
{
    // A parent killed outright (SIGKILL) takes this process with it; one
    // that died before the line below would otherwise leave it running.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        return false;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return true;
}

} // namespace rtmptool
