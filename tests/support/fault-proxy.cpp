// rivu-fault-proxy: a TCP proxy on 127.0.0.1 that the tests (and the demo)
// put between a client and a server to give each connection the faults and
// the link of a real network: a cut at an exact byte, a stall, a rate and a
// delay.
//
//   rivu-fault-proxy --target HOST:PORT [--listen PORT] [--rate BYTES_PER_SEC]
//                    [--shared-rate BYTES_PER_SEC] [--delay MS] [--hold BYTES]
//                    [--plan RULE,RULE,...] [--rest pass|refuse]
//
// The plan's rules apply to the 1st, 2nd, ... accepted connection; the ones
// after it get --rest. Rules:
//   pass        forward everything
//   cut@N       after N bytes forwarded from the server to the client, close
//               both sides; the client gets exactly those N bytes, then the
//               end of the stream
//   stall@N:S   after N bytes from the server, forward nothing either way for
//               S seconds (a decimal number), then go on
//   refuse      close the client's connection at once (reset), as if the
//               server were gone; the server never sees it
//   garbage@N:M after N bytes forwarded from the server, close the server's
//               side and send the client M random bytes instead, then the
//               end of the stream: a link that turns to noise. The bytes
//               are the same for the same connection number on every run
// --rate limits what each connection forwards from the server to the client,
// --shared-rate what all of them forward together (a home line that all of a
// client's connections go over, where more connections only share it),
// --delay holds every piece for that long before it is passed on (both ways).
// --hold caps what a connection holds on its way from the server to the
// client, in the proxy and in its socket's receive buffer towards the server
// (default: 4 MB in the proxy, and whatever the kernel's buffers grow to,
// tens of MB on loopback). A real link holds about its rate times its round
// trip; only with a cap near that does a server that dies take with it what
// it has not sent yet, instead of a store that outlives it.
//
// Prints "listening on 127.0.0.1:PORT" on standard output when it accepts
// connections, one line per event on standard error, and ends with exit code
// 0 on SIGTERM or SIGINT. One thread, non-blocking sockets and poll(): no
// connection can hold up another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int)
{
    stopRequested = 1;
}

struct Rule
{
    enum Kind
    {
        Pass,
        Cut,
        Stall,
        Refuse,
        Garbage
    };
    Kind kind = Pass;
    std::uint64_t bytes = 0;   // cut, stall, garbage: after this many bytes from the server
    std::uint64_t garbage = 0; // garbage: this many random bytes
    Clock::duration stall{};
    std::string text;
};

struct Settings
{
    std::string targetHost;
    std::string targetPort;
    int listenPort = 0;
    double rate = 0;       // bytes per second for each connection, 0: unlimited
    double sharedRate = 0; // bytes per second for all of them, 0: each its own
    Clock::duration delay{};
    std::size_t hold = 0; // 0: flowCapacity, and the kernel's own buffers
    std::vector<Rule> plan;
    Rule rest;
};

// Bytes read from one side and not yet written to the other. Kept small, so
// that a side that does not read makes the other one wait, as TCP would.
constexpr std::size_t flowCapacity = 4 << 20;
constexpr std::size_t readChunk = 256 << 10;
// How long a cut connection waits for the client to take the last bytes.
constexpr auto lingerTime = std::chrono::seconds(30);

[[noreturn]] void usage(const std::string &problem)
{
    std::fprintf(
        stderr,
        "rivu-fault-proxy: %s\n"
        "usage: rivu-fault-proxy --target HOST:PORT [--listen PORT] [--rate BYTES_PER_SEC]\n"
        "                        [--shared-rate BYTES_PER_SEC] [--delay MS] [--hold BYTES]\n"
        "                        [--plan RULE,RULE,...] [--rest pass|refuse]\n"
        "rules: pass, cut@N, stall@N:SECONDS, refuse, garbage@N:M\n",
        problem.c_str());
    std::exit(2);
}

bool parseCount(const std::string &text, std::uint64_t &value)
{
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

bool parseSeconds(const std::string &text, double &value)
{
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && value >= 0 && value < 1e6;
}

Rule parseRule(const std::string &text)
{
    Rule rule;
    rule.text = text;
    if (text == "pass")
        return rule;
    if (text == "refuse") {
        rule.kind = Rule::Refuse;
        return rule;
    }
    if (text.rfind("cut@", 0) == 0 && parseCount(text.substr(4), rule.bytes)) {
        rule.kind = Rule::Cut;
        return rule;
    }
    if (text.rfind("stall@", 0) == 0) {
        const std::string rest = text.substr(6);
        const auto colon = rest.find(':');
        double seconds = 0;
        if (colon != std::string::npos && parseCount(rest.substr(0, colon), rule.bytes) &&
            parseSeconds(rest.substr(colon + 1), seconds)) {
            rule.kind = Rule::Stall;
            rule.stall =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            return rule;
        }
    }
    if (text.rfind("garbage@", 0) == 0) {
        const std::string rest = text.substr(8);
        const auto colon = rest.find(':');
        if (colon != std::string::npos && parseCount(rest.substr(0, colon), rule.bytes) &&
            parseCount(rest.substr(colon + 1), rule.garbage) && rule.garbage <= (1u << 30)) {
            rule.kind = Rule::Garbage;
            return rule;
        }
    }
    usage("bad rule \"" + text + "\"");
}

Settings parseSettings(int argc, char **argv)
{
    Settings s;
    s.rest.text = "pass";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            usage("option " + option + " needs a value");
        const std::string value = argv[++i];
        std::uint64_t number = 0;
        if (option == "--target") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0 ||
                !parseCount(value.substr(colon + 1), number) || number == 0 || number > 65535)
                usage("--target needs HOST:PORT");
            s.targetHost = value.substr(0, colon);
            s.targetPort = value.substr(colon + 1);
        } else if (option == "--listen") {
            if (!parseCount(value, number) || number > 65535)
                usage("--listen needs a port number (0: a free one)");
            s.listenPort = static_cast<int>(number);
        } else if (option == "--rate") {
            if (!parseCount(value, number))
                usage("--rate needs bytes per second (0: unlimited)");
            s.rate = static_cast<double>(number);
        } else if (option == "--shared-rate") {
            if (!parseCount(value, number))
                usage("--shared-rate needs bytes per second (0: unlimited)");
            s.sharedRate = static_cast<double>(number);
        } else if (option == "--delay") {
            if (!parseCount(value, number) || number > 3600000)
                usage("--delay needs milliseconds");
            s.delay = std::chrono::milliseconds(number);
        } else if (option == "--hold") {
            if (!parseCount(value, number) || number < 4096 || number > flowCapacity)
                usage("--hold needs bytes from 4096 to " + std::to_string(flowCapacity));
            s.hold = static_cast<std::size_t>(number);
        } else if (option == "--plan") {
            std::size_t start = 0;
            for (;;) {
                const auto comma = value.find(',', start);
                s.plan.push_back(parseRule(value.substr(start, comma - start)));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (option == "--rest") {
            if (value != "pass" && value != "refuse")
                usage("--rest is pass or refuse");
            s.rest = parseRule(value);
        } else {
            usage("unknown option " + option);
        }
    }
    if (s.targetHost.empty())
        usage("--target is missing");
    return s;
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
}

// Closes with a reset instead of the orderly end, like a host whose port
// nothing listens on any more.
void resetAndClose(int fd)
{
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// One direction of a connection.
struct Flow
{
    std::vector<char> buffer; // [head, end) is still to be written
    std::size_t head = 0;
    std::uint64_t readTotal = 0;
    std::uint64_t sentTotal = 0;
    // With --delay: the end (in readTotal's count) of each piece read, and
    // when it may be passed on.
    std::deque<std::pair<std::uint64_t, Clock::time_point>> pieces;
    std::uint64_t releasedEnd = 0;
    bool sourceEnded = false; // no more to read
    bool finished = false;    // everything written and the other side told

    std::size_t pending() const { return buffer.size() - head; }
};

// What a rate allows to be forwarded now: a token bucket.
class Bucket
{
public:
    explicit Bucket(double rate) : rate(rate), credit(burst()), refilled(Clock::now()) {}

    bool limits() const { return rate > 0; }
    // Whole bytes that may go now, once they are a useful amount; otherwise
    // 0, with `wake` moved to when they are. Letting any whole byte go, a
    // flow held back by the bucket went out a few bytes at a time, each
    // send earning the next, and the proxy spun (a core at 4 MB/s).
    std::uint64_t allowed(Clock::time_point now, Clock::time_point &wake)
    {
        const double seconds = std::chrono::duration<double>(now - refilled).count();
        credit = std::min(burst(), credit + seconds * rate);
        refilled = now;
        if (credit >= quantum())
            return static_cast<std::uint64_t>(std::floor(credit));
        const double want = quantum() - credit;
        wake = std::min(wake, now + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(want / rate)));
        return 0;
    }
    void spent(std::uint64_t bytes) { credit -= static_cast<double>(bytes); }

private:
    // A twentieth of a second's worth: smooth enough for a rate that a
    // test measures over a second or two, coarse enough for few wakeups.
    double burst() const { return std::max(rate / 20, 16384.0); }
    // About a millisecond's worth, at most a page.
    double quantum() const { return std::clamp(rate / 1000, 1.0, 4096.0); }

    double rate;
    double credit;
    Clock::time_point refilled;
};

class Connection
{
public:
    // `shared`: the bucket of --shared-rate, or null for one of its own.
    Connection(int number, int client, const Rule &rule, const Settings &settings, Bucket *shared)
        : number(number), client(client), rule(rule), settings(settings), own(settings.rate),
          bucket(shared ? *shared : own)
    {}
    ~Connection()
    {
        if (client >= 0)
            close(client);
        if (server >= 0)
            close(server);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool connectTo(const addrinfo *target)
    {
        for (const addrinfo *ai = target; ai; ai = ai->ai_next) {
            server = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (server < 0)
                continue;
            if (settings.hold > 0) {
                // Before the connection, so that the window it offers is the
                // capped one from the start. The kernel doubles the figure
                // for its bookkeeping and keeps about that much data; the
                // proxy holds the other half (see capacity).
                const int bytes = static_cast<int>(settings.hold / 2);
                setsockopt(server, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
            }
            if (::connect(server, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS)
                return true;
            close(server);
            server = -1;
        }
        say("connection %d: cannot reach the target: %s", number, std::strerror(errno));
        resetAndClose(client);
        client = -1;
        return false;
    }

    // The descriptors to wait for and the time of the next thing to do.
    void prepare(Clock::time_point now, std::vector<pollfd> &fds, std::vector<Connection *> &owners,
                 Clock::time_point &wake)
    {
        clientEvents = serverEvents = 0;
        switch (state) {
        case Connecting:
            watch(fds, owners, server, POLLOUT);
            return;
        case Lingering:
            watch(fds, owners, client, POLLIN);
            wake = std::min(wake, lingerEnd);
            return;
        case Open:
            break;
        case Done:
            return;
        }
        if (stalled(now)) {
            wake = std::min(wake, stallEnd);
            return;
        }
        short clientWanted = 0, serverWanted = 0;
        if (!up.sourceEnded && up.pending() < capacity(up))
            clientWanted |= POLLIN;
        if (!down.sourceEnded && down.pending() < capacity(down))
            serverWanted |= POLLIN;
        if (!up.finished && sendable(up, false, now, wake) > 0)
            serverWanted |= POLLOUT;
        if (!down.finished && sendable(down, true, now, wake) > 0)
            clientWanted |= POLLOUT;
        if (clientWanted)
            watch(fds, owners, client, clientWanted);
        if (serverWanted)
            watch(fds, owners, server, serverWanted);
    }

    void noteEvents(int fd, short revents)
    {
        if (fd == client)
            clientEvents |= revents;
        else if (fd == server)
            serverEvents |= revents;
    }

    void step(Clock::time_point now)
    {
        switch (state) {
        case Connecting:
            if (serverEvents)
                finishConnect(now);
            return;
        case Lingering:
            if (clientEvents)
                drainClient();
            if (state == Lingering && now >= lingerEnd) {
                say("connection %d: the client did not close within %d s of the cut", number,
                    static_cast<int>(lingerTime.count()));
                state = Done;
            }
            return;
        case Open:
            break;
        case Done:
            return;
        }
        if (stalled(now))
            return;
        if (clientEvents & (POLLIN | POLLHUP | POLLERR))
            readInto(up, client, now);
        if (serverEvents & (POLLIN | POLLHUP | POLLERR))
            readInto(down, server, now);
        pump(up, server, false, now);
        pump(down, client, true, now);
        fire(now);
        if (state == Open && afterGarbage && down.finished) {
            // The client is waited for to close, as after a cut, so that it
            // gets every byte of the noise.
            state = Lingering;
            lingerEnd = now + lingerTime;
            return;
        }
        if (state == Open && up.finished && down.finished) {
            say("connection %d: closed after %llu bytes from the server, %llu from the client",
                number, static_cast<unsigned long long>(down.sentTotal),
                static_cast<unsigned long long>(up.sentTotal));
            state = Done;
        }
    }

    bool done() const { return state == Done; }

private:
    enum State
    {
        Connecting,
        Open,
        Lingering,
        Done
    };

    static void watch(std::vector<pollfd> &fds, std::vector<Connection *> &owners, int fd,
                      short events)
    {
        fds.push_back({fd, events, 0});
        owners.push_back(nullptr); // filled in by the caller
    }

    void finishConnect(Clock::time_point now)
    {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(server, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            say("connection %d: cannot reach the target: %s", number, std::strerror(error));
            resetAndClose(client);
            client = -1;
            state = Done;
            return;
        }
        const int one = 1;
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        state = Open;
        fire(now); // cut@0, stall@0
    }

    // How many bytes of the flow may be written now; otherwise sets `wake` to
    // when more may.
    std::uint64_t sendable(Flow &flow, bool fromServer, Clock::time_point now,
                           Clock::time_point &wake)
    {
        std::uint64_t end = flow.readTotal;
        if (settings.delay.count() > 0) {
            while (!flow.pieces.empty() && flow.pieces.front().second <= now) {
                flow.releasedEnd = flow.pieces.front().first;
                flow.pieces.pop_front();
            }
            end = flow.releasedEnd;
            if (!flow.pieces.empty())
                wake = std::min(wake, flow.pieces.front().second);
        }
        std::uint64_t n = end - flow.sentTotal;
        if (fromServer && n > 0) {
            if (!triggered &&
                (rule.kind == Rule::Cut || rule.kind == Rule::Stall || rule.kind == Rule::Garbage))
                n = std::min(n, rule.bytes - flow.sentTotal);
            if (bucket.limits())
                n = std::min(n, bucket.allowed(now, wake));
        }
        return n;
    }

    // The socket's receive buffer holds the other half of --hold.
    std::size_t capacity(const Flow &flow) const
    {
        return &flow == &down && settings.hold > 0 ? settings.hold / 2 : flowCapacity;
    }

    void readInto(Flow &flow, int fd, Clock::time_point now)
    {
        if (flow.sourceEnded || flow.pending() >= capacity(flow))
            return;
        if (flow.head > 0 && flow.head >= flow.buffer.size() / 2) {
            flow.buffer.erase(flow.buffer.begin(),
                              flow.buffer.begin() + static_cast<std::ptrdiff_t>(flow.head));
            flow.head = 0;
        }
        const std::size_t old = flow.buffer.size();
        const std::size_t room = std::min(readChunk, capacity(flow) - flow.pending());
        flow.buffer.resize(old + room);
        const ssize_t n = ::recv(fd, flow.buffer.data() + old, room, 0);
        if (n > 0) {
            flow.buffer.resize(old + static_cast<std::size_t>(n));
            flow.readTotal += static_cast<std::uint64_t>(n);
            if (settings.delay.count() > 0)
                flow.pieces.emplace_back(flow.readTotal, now + settings.delay);
            return;
        }
        flow.buffer.resize(old);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // The end of what this side sends, orderly or not; what it sent
        // before still goes on to the other side.
        flow.sourceEnded = true;
    }

    void pump(Flow &flow, int to, bool fromServer, Clock::time_point now)
    {
        if (flow.finished)
            return;
        Clock::time_point unused = Clock::time_point::max();
        const std::uint64_t n = sendable(flow, fromServer, now, unused);
        if (n > 0) {
            const ssize_t sent = ::send(to, flow.buffer.data() + flow.head,
                                        static_cast<std::size_t>(n), MSG_NOSIGNAL);
            if (sent > 0) {
                flow.head += static_cast<std::size_t>(sent);
                flow.sentTotal += static_cast<std::uint64_t>(sent);
                if (fromServer && bucket.limits())
                    bucket.spent(static_cast<std::uint64_t>(sent));
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The receiving side is gone: nothing more can reach it.
                flow.head = flow.buffer.size();
                flow.pieces.clear();
                flow.sourceEnded = true;
                flow.finished = true;
                return;
            }
        }
        if (flow.sourceEnded && flow.pending() == 0) {
            shutdown(to, SHUT_WR);
            flow.finished = true;
        }
    }

    void fire(Clock::time_point now)
    {
        if (triggered || state != Open || down.sentTotal < rule.bytes)
            return;
        if (rule.kind == Rule::Cut) {
            triggered = true;
            say("connection %d: cut after %llu bytes", number,
                static_cast<unsigned long long>(down.sentTotal));
            close(server);
            server = -1;
            // The orderly end goes out after the bytes still on their way,
            // so the client gets all N of them; it is then waited for to
            // close its side.
            shutdown(client, SHUT_WR);
            state = Lingering;
            lingerEnd = now + lingerTime;
        } else if (rule.kind == Rule::Garbage) {
            triggered = true;
            say("connection %d: garbage after %llu bytes (%llu random bytes)", number,
                static_cast<unsigned long long>(down.sentTotal),
                static_cast<unsigned long long>(rule.garbage));
            close(server);
            server = -1;
            // What the server sent and is not passed on yet is dropped; the
            // noise takes its place, then the orderly end.
            std::uint64_t state = 0x9e3779b97f4a7c15ULL * std::uint64_t(number);
            down.buffer.assign(static_cast<std::size_t>(rule.garbage), 0);
            for (char &c : down.buffer) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                c = static_cast<char>(state >> 24);
            }
            down.head = 0;
            down.readTotal = down.sentTotal + rule.garbage;
            down.releasedEnd = down.readTotal;
            down.pieces.clear();
            down.sourceEnded = true;
            // What the client sends now reaches no one.
            up.head = up.buffer.size();
            up.pieces.clear();
            up.sourceEnded = up.finished = true;
            afterGarbage = true;
        } else if (rule.kind == Rule::Stall) {
            triggered = true;
            stalling = true;
            stallEnd = now + rule.stall;
            say("connection %d: stalled after %llu bytes for %.3f s", number,
                static_cast<unsigned long long>(down.sentTotal),
                std::chrono::duration<double>(rule.stall).count());
        }
    }

    // Whether a stall holds the connection still; the one place where a
    // stall ends, so that it ends once, however the loop comes by.
    bool stalled(Clock::time_point now)
    {
        if (stalling && now >= stallEnd) {
            stalling = false;
            say("connection %d: stall over, going on", number);
        }
        return stalling;
    }

    void drainClient()
    {
        char scratch[65536];
        for (;;) {
            const ssize_t n = ::recv(client, scratch, sizeof scratch, 0);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            state = Done;
            return;
        }
    }

    int number;
    int client;
    int server = -1;
    Rule rule;
    const Settings &settings;
    State state = Connecting;
    Flow up;   // client to server
    Flow down; // server to client
    bool triggered = false;
    bool afterGarbage = false;
    bool stalling = false;
    Clock::time_point stallEnd;
    Clock::time_point lingerEnd;
    Bucket own;
    Bucket &bucket;
    short clientEvents = 0;
    short serverEvents = 0;
};

int listenOn(int port, int &boundPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    boundPort = ntohs(addr.sin_port);
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    const Settings settings = parseSettings(argc, argv);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *target = nullptr;
    const int rc =
        getaddrinfo(settings.targetHost.c_str(), settings.targetPort.c_str(), &hints, &target);
    if (rc != 0) {
        std::fprintf(stderr, "rivu-fault-proxy: cannot resolve %s: %s\n",
                     settings.targetHost.c_str(), gai_strerror(rc));
        return 1;
    }

    // The stop signals are let in only while waiting, so that no system
    // call elsewhere is cut short and the flag is seen right away.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int port = 0;
    Bucket shared(settings.sharedRate);
    const int listener = listenOn(settings.listenPort, port);
    if (listener < 0) {
        std::fprintf(stderr, "rivu-fault-proxy: cannot listen on 127.0.0.1:%d: %s\n",
                     settings.listenPort, std::strerror(errno));
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    std::list<std::unique_ptr<Connection>> connections;
    int accepted = 0;
    std::vector<pollfd> fds;
    std::vector<Connection *> owners;
    while (!stopRequested) {
        Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::seconds(60);
        fds.assign(1, pollfd{listener, POLLIN, 0});
        owners.assign(1, nullptr);
        for (auto &c : connections) {
            const std::size_t first = fds.size();
            c->prepare(now, fds, owners, wake);
            std::fill(owners.begin() + static_cast<std::ptrdiff_t>(first), owners.end(), c.get());
        }
        const auto wait = std::max<Clock::duration>(Clock::duration::zero(), wake - now);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        // Rounded up, so that a wakeup never comes just before its time.
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int n = ppoll(fds.data(), fds.size(), &timeout, &waitMask);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "rivu-fault-proxy: poll: %s\n", std::strerror(errno));
            return 1;
        }
        // ppoll lets a stop signal in only when it has to wait: with a
        // connection that has something ready at every wakeup (a rate-limited
        // flow read as fast as it comes) it never does, and the signal stays
        // pending until the stream is through.
        sigset_t pending;
        if (stopRequested || (sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 ||
                                                            sigismember(&pending, SIGINT) == 1)))
            break;
        now = Clock::now();
        for (std::size_t i = 1; n > 0 && i < fds.size(); ++i) {
            if (fds[i].revents)
                owners[i]->noteEvents(fds[i].fd, fds[i].revents);
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            for (;;) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                ++accepted;
                const Rule &rule = static_cast<std::size_t>(accepted) <= settings.plan.size()
                                       ? settings.plan[static_cast<std::size_t>(accepted - 1)]
                                       : settings.rest;
                if (rule.kind == Rule::Refuse) {
                    say("connection %d: refused", accepted);
                    resetAndClose(fd);
                    continue;
                }
                say("connection %d: accepted (%s)", accepted, rule.text.c_str());
                auto c = std::make_unique<Connection>(accepted, fd, rule, settings,
                                                      settings.sharedRate > 0 ? &shared : nullptr);
                if (c->connectTo(target))
                    connections.push_back(std::move(c));
            }
        }
        for (auto &c : connections)
            c->step(now);
        connections.remove_if([](const std::unique_ptr<Connection> &c) { return c->done(); });
        // The first to step takes what a shared rate allows: each in turn,
        // so that they share it about evenly, as TCP connections over one
        // line do.
        if (settings.sharedRate > 0 && connections.size() > 1)
            connections.splice(connections.end(), connections, connections.begin());
    }
    connections.clear();
    close(listener);
    freeaddrinfo(target);
    say("stopped");
    return 0;
}
