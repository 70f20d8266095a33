// A stand-in for the tools a download job runs (rtmpdump-rivu, ffmpeg). A
// test copies it under the tool's name into a folder it puts first on PATH,
// and writes beside the copy a script named after it, "<name>.script", that
// says exactly what the tool writes, when, which files it leaves and how it
// ends. One command a line:
//
//   err TEXT         write TEXT to the error output (escapes: \r \n \t \\ \0 \xHH)
//   out TEXT         the same on the standard output
//   repeat N TEXT    write TEXT N times to the error output
//   sleep MS         pause
//   await NAME       pause until the file NAME exists, which the test makes
//                    when it has seen what the tool must not get ahead of;
//                    after 60 s without it, end with code 94
//   write NAME SIZE  create NAME in the working directory with SIZE bytes
//   copy FROM TO     copy a file; rename FROM TO  rename one
//   outputarg SIZE   write SIZE bytes to the file named by the last argument
//                    (a leading "file:" is the converter's protocol, dropped)
//   args FILE        append the arguments, each ended by a zero byte, to FILE
//   exit N           end with code N; crash: end by a signal (SIGKILL)
//   [TEXT]           the commands below run only when the last argument is
//                    TEXT; [*] for every call. Before the first, for every call.
//
// Words are separated by blanks; a blank inside a word is written \x20.
// Without "exit" the tool ends with code 0.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x':
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default:
            out += c;
        }
    }
    return out;
}

void writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            std::exit(98);
        done += size_t(n);
    }
}

bool writeFile(const std::string &name, long long size)
{
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    const std::string block(1 << 16, 'x');
    for (long long left = size; file && left > 0; left -= (long long)block.size())
        file.write(block.data(), std::streamsize(std::min<long long>(left, block.size())));
    return bool(file);
}

std::string ownPath()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        std::exit(97);
    return std::string(path, size_t(n));
}

} // namespace

int main(int argc, char **argv)
{
    std::ifstream script(ownPath() + ".script");
    if (!script) {
        std::cerr << "scripted-tool: no script beside " << ownPath() << "\n";
        return 99;
    }
    const std::string lastArg = argc > 1 ? argv[argc - 1] : std::string();
    bool active = true;
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            const std::string key = unescape(line.substr(1, line.size() - 2));
            active = key == "*" || key == lastArg;
            continue;
        }
        if (!active)
            continue;
        const size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest =
            space == std::string::npos ? std::string() : line.substr(space + 1);
        std::istringstream words(rest);
        std::string a, b;
        words >> a >> b;

        if (command == "err") {
            writeAll(2, unescape(rest));
        } else if (command == "out") {
            writeAll(1, unescape(rest));
        } else if (command == "repeat") {
            const long long times = std::stoll(a);
            const std::string text = unescape(rest.substr(rest.find(' ') + 1));
            std::string block;
            for (long long i = 0; i < times; ++i) {
                block += text;
                if (block.size() > (1 << 16)) {
                    writeAll(2, block);
                    block.clear();
                }
            }
            writeAll(2, block);
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a)));
        } else if (command == "await") {
            const std::string name = unescape(a);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::access(name.c_str(), F_OK) != 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::cerr << "scripted-tool: " << name << " never came\n";
                    return 94;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (command == "write") {
            if (!writeFile(unescape(a), std::stoll(b)))
                return 96;
        } else if (command == "copy") {
            std::ifstream from(unescape(a), std::ios::binary);
            std::ofstream to(unescape(b), std::ios::binary | std::ios::trunc);
            to << from.rdbuf();
            if (!from || !to)
                return 96;
        } else if (command == "rename") {
            if (std::rename(unescape(a).c_str(), unescape(b).c_str()) != 0)
                return 96;
        } else if (command == "outputarg") {
            std::string target = lastArg;
            if (target.rfind("file:", 0) == 0)
                target = target.substr(5);
            if (!writeFile(target, std::stoll(a)))
                return 96;
        } else if (command == "args") {
            std::ofstream file(unescape(a), std::ios::binary | std::ios::app);
            for (int i = 1; i < argc; ++i)
                file << argv[i] << '\0';
        } else if (command == "exit") {
            return std::stoi(a);
        } else if (command == "crash") {
            std::raise(SIGKILL);
        } else {
            std::cerr << "scripted-tool: unknown command " << command << "\n";
            return 95;
        }
    }
    return 0;
}
