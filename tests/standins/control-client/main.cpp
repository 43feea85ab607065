// control-client: speaks the control protocol from the command line, for tests, scenarios and
// driving a daemon by hand.
//
//   control-client [--follow [--stdin-requests]] [--no-reply] [--timeout SECONDS] [--repeat N]
//                  [COMMAND [KEY=VALUE ...]]
//
// Sends COMMAND (a number) with the given keys and prints the reply as one JSON line
// {"reply": {...}}. VALUE is a string; KEY:u=, KEY:i=, KEY:b= (true/false), KEY:d= and KEY:x= (hex
// bytes) give an unsigned, signed, boolean, double or data value. --no-reply sends without asking
// for a reply. --repeat N sends it N times on the one connection, each once the last is answered,
// and prints {"seconds": S} after each reply, the time it took. --follow then stays connected and prints each daemon message as {"message": {...}}
// until the connection ends or SIGTERM/SIGINT; with --stdin-requests each line on standard input
// ("REQUEST KEY=VALUE ...", words without spaces) is one more request on the connection, its reply
// printed among the messages ({"event": "refused"} for a line that is no request). Connection events
// print {"event": "interrupted"} or {"event": "invalid"}. The socket folder follows KLIPC_SOCKET_DIR.
// Exit status: 0 done (and for --help), 2 a wrong argument, 3 the connection failed, 4 no reply
// within the timeout.
// --help lists the requests with their numbers and the keys they take.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/KLTLogging.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/KLIPCObjects.h"
#include "foundation/ipc/klipc.h"
#include "daemon/PWControlProtocol.h"
#include "platform/Executors.h"
#include "platform/ValueJson.h"

namespace {

constexpr const char* kService = "com.kelvaro.portweaver.controlapp";

std::mutex gOutput;
bool gHeardFromDaemon = false;  // under gOutput
void printLine(const std::string& key, klipc_object_t object) {
    gHeardFromDaemon = true;
    kl::Value value;
    if (!kl::ipc::valueFromObject(object, value)) value = kl::Value();
    std::lock_guard lock(gOutput);
    std::printf("{\"%s\": %s}\n", key.c_str(), kl::valueToJson(value).c_str());
    std::fflush(stdout);
}
// Why the daemon's socket cannot be reached, by trying it as the connection did; "" when it can.
std::string connectFailure(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return "the path is too long";
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = errno;
    ::close(fd);
    return rc == 0 ? "" : std::strerror(error);
}

// One event line for the connection's end (the event handler and a pending reply both hear it),
// and on standard error what went wrong when the daemon was never reached.
void printEvent(KLIPCMessageType type) {
    std::lock_guard lock(gOutput);
    static bool printed = false;
    if (printed) return;
    printed = true;
    bool interrupted = type == KLIPC_ERROR_CONNECTION_INTERRUPTED;
    std::printf("{\"event\": \"%s\"}\n", interrupted ? "interrupted" : "invalid");
    std::fflush(stdout);
    if (!gHeardFromDaemon) {
        auto path = kl::ipc::socketPathForService(kService);
        std::string reason = connectFailure(path);
        std::fprintf(stderr, "control-client: the connection to the daemon at %s %s%s\n", path.c_str(),
                     interrupted ? "was interrupted" : "failed", reason.empty() ? "" : (": " + reason).c_str());
    }
}

bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        long byte = std::strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        out.push_back(uint8_t(byte));
    }
    return true;
}

// KEY=VALUE or KEY:T=VALUE into message; false for a malformed argument.
bool setKey(klipc_object_t message, const std::string& argument) {
    size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    std::string key = argument.substr(0, equals), value = argument.substr(equals + 1);
    std::string type;
    if (size_t colon = key.rfind(':'); colon != std::string::npos && colon + 2 == key.size()) {
        type = key.substr(colon + 1);
        key.resize(colon);
    }
    char* end = nullptr;
    if (type.empty()) {
        klipc_dictionary_set_string(message, key.c_str(), value.c_str());
    } else if (type == "u") {
        klipc_dictionary_set_uint64(message, key.c_str(), std::strtoull(value.c_str(), &end, 10));
    } else if (type == "i") {
        klipc_dictionary_set_int64(message, key.c_str(), std::strtoll(value.c_str(), &end, 10));
    } else if (type == "d") {
        klipc_dictionary_set_double(message, key.c_str(), std::strtod(value.c_str(), &end));
    } else if (type == "b") {
        if (value != "true" && value != "false") return false;
        klipc_dictionary_set_bool(message, key.c_str(), value == "true");
    } else if (type == "x") {
        std::vector<uint8_t> bytes;
        if (!parseHex(value, bytes)) return false;
        klipc_dictionary_set_data(message, key.c_str(), bytes.data(), bytes.size());
    } else {
        return false;
    }
    return !end || !*end;
}

// The keys each request reads, as the daemon's handlers read them.
struct RequestKeys {
    uint64_t number;
    const char* keys;
    const char* name = nullptr;  // for requests the protocol table leaves unnamed
};
constexpr RequestKeys kRequestKeys[] = {
    {26, "", "StartFollowingServiceUpdates"},
    {27, "", "StopFollowingServiceUpdates"},
    {1, "[controlapp_bundlepath=PATH] [turnonAX:b=true]"},
    {2, "authorization:x=HEX (32 bytes)"},
    {6, "email=ADDRESS password=TEXT"},
    {8, "authorization:x=HEX (32 bytes)"},
    {9, "email=ADDRESS password=TEXT"},
    {18, "id=HOST-ID (digits)"},
    {28, "uuid=HOST-UUID serviceType=_ssh._tcp [username=NAME]"},
    {29, "uuid=HOST-UUID"},
    {30, "uuid=HOST-UUID"},
    {31, "shouldRequestHosts:b=true|false"},
};

std::string requestList() {
    std::string text;
    for (const auto& row : kl::controlCommandRows()) {
        const RequestKeys* entry = nullptr;
        for (const auto& candidate : kRequestKeys)
            if (candidate.number == row.number) entry = &candidate;
        std::string name = entry && entry->name ? entry->name : "";
        if (name.empty() && !row.name.empty())
            name = std::string(row.name.substr(std::string_view("ePWControlAppToDaemonCommand").size()));
        if (name.empty()) continue;
        std::string keys = entry ? entry->keys : "";
        char line[160];
        std::snprintf(line, sizeof line, "  %2llu  %-34s%s%s\n", static_cast<unsigned long long>(row.number),
                      name.c_str(), keys.c_str(), row.reply == kl::PWReplyKind::None ? " (no reply)" : "");
        text += line;
    }
    return text;
}

std::string usageText() {
    return "usage: control-client [--follow [--stdin-requests]] [--no-reply] [--timeout SECONDS] [--repeat N]\n"
           "                      [REQUEST [KEY[:u|i|b|d|x]=VALUE ...]]\n"
           "       control-client --help\n"
           "\n"
           "Speaks the daemon's control protocol: sends REQUEST (a number) with the given keys and prints\n"
           "the reply as one JSON line {\"reply\": {...}}. VALUE is a string; KEY:u=, KEY:i=, KEY:b=\n"
           "(true/false), KEY:d= and KEY:x= (hex bytes) give an unsigned, signed, boolean, double or data\n"
           "value. --no-reply sends without asking for a reply; --repeat N sends it N times, each once the\n"
           "last is answered, and prints {\"seconds\": S} after each reply, the time it took; --follow\n"
           "then stays connected and prints\n"
           "each daemon message as {\"message\": {...}} until the connection ends or Ctrl-C; with\n"
           "--stdin-requests each line on standard input (REQUEST KEY=VALUE ..., words without spaces) is\n"
           "one more request, its reply printed among the messages ({\"event\": \"refused\"} for a line\n"
           "that is no request).\n"
           "The socket is com.kelvaro.portweaver.controlapp in /var/run (or KLIPC_SOCKET_DIR).\n"
           "\n"
           "Requests:\n" +
           requestList() +
           "\n"
           "Exit status: 0 done, 2 a wrong argument, 3 the connection failed, 4 no reply within the timeout.\n"
           "\n"
           "Log: standard error.\n";
}

enum ExitStatus { kDone = 0, kWrongArgument = 2, kConnectionFailed = 3, kNoReply = 4 };

// The request that words ("REQUEST KEY=VALUE ...") make, into message; what is wrong with them
// ("" when nothing is).
std::string requestFromWords(const std::vector<std::string>& words, klipc_object_t& message) {
    message = nullptr;
    if (words.empty()) return "no request given";
    char* end = nullptr;
    unsigned long long command = std::strtoull(words[0].c_str(), &end, 10);
    if (*end || words[0].empty()) return "the request '" + words[0] + "' is not a number";
    if (kl::controlCommandRow(command).name.empty() && command != 26 && command != 27)
        return "the daemon serves no request '" + words[0] + "' (--help lists them)";
    message = klipc_dictionary_create();
    klipc_dictionary_set_uint64(message, "command", command);
    for (size_t w = 1; w < words.size(); ++w) {
        if (!setKey(message, words[w])) {
            klipc_release(message);
            message = nullptr;
            return "malformed key and value '" + words[w] + "'";
        }
    }
    return "";
}

// While following: each line on standard input is a request on the followed connection, its reply
// printed among the daemon's messages in the order they came. A test asks what the daemon holds
// once per message that says it changed, without starting a sanitized program for each question.
// Asked for by a flag: a follower that inherited a terminal or someone else's pipe leaves it alone.
// Input that cannot be watched (a file, /dev/null) or that ends leaves only the following.
class InputRequests {
public:
    InputRequests(kl::MainLoop& loop, klipc_connection_t connection) : input_(loop.context()), connection_(connection) {
        int fd = ::dup(STDIN_FILENO);
        asio::error_code error;
        if (fd >= 0) input_.assign(fd, error);
        if (fd < 0 || error) {
            if (fd >= 0) ::close(fd);
            return;
        }
        readLine();
    }

private:
    void readLine() {
        asio::async_read_until(input_, asio::dynamic_buffer(pending_, kLongestLine), '\n',
                               [this](const asio::error_code& error, size_t length) {
                                   if (error) return;
                                   std::string line = pending_.substr(0, length - 1);
                                   pending_.erase(0, length);
                                   ask(line);
                                   readLine();
                               });
    }

    void ask(const std::string& line) {
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string word; split >> word;) words.push_back(word);
        klipc_object_t message = nullptr;
        std::string problem = requestFromWords(words, message);
        if (!problem.empty()) {
            std::lock_guard lock(gOutput);
            std::fprintf(stderr, "control-client: %s\n", problem.c_str());
            std::printf("{\"event\": \"refused\"}\n");
            std::fflush(stdout);
            return;
        }
        klipc_connection_send_message_with_reply(connection_, message, klipc_queue_main(),
                                                 [](KLIPCMessageType type, klipc_object_t reply) {
                                                     if (type == KLIPC_OK) printLine("reply", reply);
                                                     else printEvent(type);
                                                 });
        klipc_release(message);
    }

    static constexpr size_t kLongestLine = 64 * 1024;
    asio::posix::stream_descriptor input_;
    klipc_connection_t connection_;
    std::string pending_;
};

int usage(const std::string& problem) {
    std::fprintf(stderr, "control-client: %s\n\n%s", problem.c_str(), usageText().c_str());
    return kWrongArgument;
}

}  // namespace

int main(int argc, char** argv) {
    kl::setLogSink(kl::LogSink::StandardError);
    kl::setLoggingLevel(0);
    bool follow = false, wantReply = true, stdinRequests = false;
    double timeout = 10;
    long repeat = 1;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--follow") == 0) follow = true;
        else if (std::strcmp(argv[i], "--stdin-requests") == 0) stdinRequests = true;
        else if (std::strcmp(argv[i], "--no-reply") == 0) wantReply = false;
        else if (std::strcmp(argv[i], "--timeout") == 0) {
            char* end = nullptr;
            timeout = i + 1 < argc ? std::strtod(argv[++i], &end) : 0;
            if (!end || *end || !(timeout > 0 && timeout < 1e6))
                return usage(std::string("--timeout takes a number of seconds, not '") + (end ? argv[i] : "") + "'");
        }
        else if (std::strcmp(argv[i], "--repeat") == 0) {
            char* end = nullptr;
            repeat = i + 1 < argc ? std::strtol(argv[++i], &end, 10) : 0;
            if (!end || *end || repeat < 1 || repeat > 100000)
                return usage(std::string("--repeat takes a count, not '") + (end ? argv[i] : "") + "'");
        }
        else if (std::strncmp(argv[i], "-", 1) == 0) return usage(std::string("unknown argument '") + argv[i] + "'");
        else words.push_back(argv[i]);
    }
    klipc_object_t message = nullptr;
    if (stdinRequests && !follow) return usage("--stdin-requests takes requests while following (--follow)");
    if (!words.empty() || !follow) {
        std::string problem = requestFromWords(words, message);
        if (!problem.empty()) return usage(problem);
    }

    kl::MainLoop& loop = kl::mainLoop();
    bool ended = false;
    klipc_connection_t connection = klipc_connection_create_client(kService, klipc_queue_main(), true);
    if (!connection) return kConnectionFailed;
    klipc_connection_set_event_handler(connection, [&](KLIPCMessageType type, klipc_object_t object) {
        if (type == KLIPC_OK) {
            printLine("message", object);
            return;
        }
        printEvent(type);
        ended = true;
    });
    klipc_connection_resume(connection);

    int status = kDone;
    if (message) {
        if (wantReply) {
            for (long sent = 0; sent < repeat && status == kDone; ++sent) {
                bool answered = false;
                const auto asked = std::chrono::steady_clock::now();
                klipc_connection_send_message_with_reply(
                    connection, message, klipc_queue_main(), [&](KLIPCMessageType type, klipc_object_t reply) {
                        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
                        answered = true;
                        if (type == KLIPC_OK) {
                            printLine("reply", reply);
                            if (repeat > 1) {
                                std::lock_guard lock(gOutput);
                                std::printf("{\"seconds\": %.6f}\n", took.count());
                                std::fflush(stdout);
                            }
                        } else {
                            printEvent(type);
                            ended = true;
                        }
                    });
                loop.runUntil([&] { return answered; }, std::chrono::milliseconds(long(timeout * 1000)));
                if (!answered) status = kNoReply;
                else if (ended) status = kConnectionFailed;
            }
        } else {
            klipc_connection_send_message(connection, message);
            bool sent = false;
            klipc_connection_send_barrier(connection, [&] { loop.post([&] { sent = true; }); });
            loop.runUntil([&] { return sent || ended; }, std::chrono::milliseconds(long(timeout * 1000)));
            if (ended) status = kConnectionFailed;
        }
        klipc_release(message);
    }
    if (follow && !ended) {
        static volatile std::sig_atomic_t stop = 0;
        std::signal(SIGTERM, [](int) { stop = 1; });
        std::signal(SIGINT, [](int) { stop = 1; });
        std::optional<InputRequests> requests;
        if (stdinRequests) requests.emplace(loop, connection);
        loop.runUntil([&] { return ended || stop; }, std::chrono::hours(24 * 365));
    }
    std::fflush(stdout);
    // Leave without tearing down the connection's queues: the process ends here anyway.
    std::_Exit(status);
}
