#include "portclaim.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

bool claimPort(int port)
{
    // A lock on a file per port: the system drops it when the process ends,
    // however it ends, so that no claim outlives its test.
    const QByteArray dir = QFile::encodeName(QDir::tempPath()) + "/rivu-test-ports";
    if (mkdir(dir.constData(), 01777) != 0 && errno != EEXIST)
        return true;
    const QByteArray path = dir + '/' + QByteArray::number(port);
    const int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true; // fd stays open: the claim lasts as long as this process
}

namespace {

int unusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

} // namespace

int claimFreePort()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = unusedPort();
        if (port > 0 && claimPort(port))
            return port;
    }
    return 0;
}
