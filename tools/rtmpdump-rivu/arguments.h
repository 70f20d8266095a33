#pragma once

#include <string>
#include <vector>

namespace rtmptool {

// What the command line asks for. Every value is checked by parseArguments.
struct Options
{
    std::string rtmpUrl;
    std::string swfUrl;
    std::string pageUrl;
    int timeoutSeconds = 0;
    int autoResume = 0;
    // How far ahead of real time the server may send, in ms. nginx's RTMP
    // module sends a recorded stream only that far ahead of the playback
    // clock, so the default (10 hours) makes it send as fast as the
    // connection allows. A testing aid: a small value paces the download.
    int bufferMs = 36000000;
    // How many connections to the server one download may use at once: a
    // long programme is fetched in stretches side by side (see TailProcess).
    // A testing aid.
    int connections = 3;
    // The first split is kept without measuring whether it pays (see
    // SplitJudge): for tests of breaks in stretches that run side by side,
    // whatever the server's CPU makes of them. A testing aid.
    bool keepConnections = false;
};

struct ParsedArguments
{
    Options options;
    bool help = false;
    std::string error; // empty when the command line is usable
};

// Parses the arguments after the program name. The options may come in any
// order, each as "--name value" or "--name=value"; each must be given once.
ParsedArguments parseArguments(const std::vector<std::string> &args);

std::string usageText();

// The programme page address http://HOST/KIND/ID with KIND "video" or
// "audio" and ID made of ASCII letters, digits, "-" and "_".
struct PageAddress
{
    std::string kind;
    std::string id;
    std::string error; // empty when the address has that form
};

PageAddress parsePageAddress(const std::string &address);

// The RTMP application address rtmp://HOST[:PORT]/APP.
struct RtmpAddress
{
    std::string host;
    int port = 1935;
    std::string app;
    std::string error;
};

RtmpAddress parseRtmpAddress(const std::string &address);

} // namespace rtmptool
