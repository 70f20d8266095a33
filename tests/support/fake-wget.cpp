// Stands in for wget in the search tests, as a program named "wget" first on
// PATH. It records how it was called and answers with a page, a moment and an
// exit code that the test chooses, all through its environment:
//
//   RIVU_FAKE_WGET_LOG   file to which each call appends one line: the process
//                        id and then every argument, each field ended by a
//                        zero byte
//   RIVU_FAKE_WGET_PAGE  file whose bytes are written to standard output
//   RIVU_FAKE_WGET_GATE  when set, the answer waits until this file exists
//                        (at most 30 s, so that a broken test cannot leave it
//                        behind for long)
//   RIVU_FAKE_WGET_EXIT  exit code; 0 when unset
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const char *env(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

void record(int argc, char **argv)
{
    const char *log = env("RIVU_FAKE_WGET_LOG");
    if (!log)
        return;
    std::string line = std::to_string(getpid());
    line += '\0';
    for (int i = 1; i < argc; ++i) {
        line += argv[i];
        line += '\0';
    }
    line += '\n';
    // One write to a file opened for appending, so that two calls at the same
    // time do not mix their lines.
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

void waitForGate()
{
    const char *gate = env("RIVU_FAKE_WGET_GATE");
    if (!gate)
        return;
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(30);
    while (access(gate, F_OK) != 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
}

} // namespace

int main(int argc, char **argv)
{
    record(argc, argv);
    waitForGate();
    if (const char *page = env("RIVU_FAKE_WGET_PAGE")) {
        std::ifstream in(page, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    std::fflush(stdout);
    const char *code = env("RIVU_FAKE_WGET_EXIT");
    return code ? std::atoi(code) : 0;
}
