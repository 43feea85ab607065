// The other process of the IPC tests.
//   klipc_peer listen <service>        serves <service>: "echo" is answered with the message and the
//                                      peer's pid and euid, "hold" is never answered (prints HELD);
//                                      prints READY once listening, INVALID if the listener fails.
//   klipc_peer send <service> [uid]    connects (as uid when given), sends "hello" with a reply,
//                                      prints REPLY <listener pid> and exits without cleaning up,
//                                      as a client that goes away does.
//   klipc_peer flood <service> <uid> <connections> [shape [limit]]
//                                      a hostile local user: as uid, opens that many connections and
//                                      keeps them, sends frames of the shape on every one the listener
//                                      kept, prints FLOODING <kept> <refused> once each has sent its
//                                      frames once or the listener stops reading, and goes on sending
//                                      and holding on until killed. limit: what the listener lets a
//                                      frame decode to (default the transport's). Shapes: nulls (the default), data,
//                                      dicts, deep: the longest legal frames of nulls, of one-byte data
//                                      items, of dictionaries of nulls in an array, of nested arrays,
//                                      that decode to the most (and on the first connection one over
//                                      the limit); requests: small requests of every command back to
//                                      back, never reading a reply; partial: half of the largest
//                                      legal frame, then nothing.
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IPCMalformedFrames.h"
#include "foundation/KLTLogging.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/IPCWire.h"
#include "foundation/ipc/klipc.h"
#include "platform/Executors.h"

namespace {

using namespace kl::ipc::test;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void serve(klipc_connection_t connection) {
    klipc_connection_set_event_handler(connection, [](KLIPCMessageType type, klipc_object_t message) {
        if (type != KLIPC_OK) return;
        const char* command = klipc_dictionary_get_string(message, "command");
        if (command && std::strcmp(command, "hold") == 0) {
            say("HELD");
            return;
        }
        klipc_send_reply(message, [message](klipc_object_t reply) {
            klipc_connection_t from = klipc_dictionary_get_remote_connection(message);
            klipc_dictionary_set_value(reply, "echo", message);
            klipc_dictionary_set_int64(reply, "peer_pid", klipc_connection_get_pid(from));
            klipc_dictionary_set_uint64(reply, "peer_euid", klipc_connection_get_euid(from));
            klipc_dictionary_set_int64(reply, "pid", getpid());
        });
    });
    klipc_connection_resume(connection);
}

int listen(const char* service) {
    klipc_connection_t listener = klipc_connection_create_listener(service, klipc_queue_main());
    if (!listener) return 2;
    klipc_connection_set_event_handler(listener, [](KLIPCMessageType type, klipc_object_t object) {
        if (type == KLIPC_LISTENER_NEW_CONNECTION) serve(object);
        if (type == KLIPC_ERROR_CONNECTION_INVALID) {
            say("INVALID");
            std::_Exit(3);
        }
    });
    klipc_connection_resume(listener);
    kl::mainLoop().post([] { say("READY"); });
    kl::mainLoop().run();
    return 0;
}

bool becomeUser(const char* uidText) {
    uid_t uid = uid_t(std::strtoul(uidText, nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        std::perror("dropping privileges");
        return false;
    }
    return true;
}

// The largest legal frame that decodes to the most: as long as the wire allows, made of nulls (one
// byte sent, a whole value held) and a long string, as many nulls as the decoded limit leaves room for.
kl::Bytes amplifyingFrame() {
    const size_t budget = kl::ipc::kMaxFrameBody - 64;
    size_t nulls = (kl::ipc::kMaxDecodedFrameBytes - budget) / (sizeof(kl::Value) - 1);
    for (; nulls > 0; nulls -= std::min<size_t>(nulls, 64)) {
        kl::Dictionary body{{"a", kl::Value(kl::Array(nulls))}, {"p", kl::Value(std::string(budget - nulls, 'x'))}};
        auto frame = kl::ipc::encodeFrame(kl::ipc::FrameKind::Message, 0, kl::Value(std::move(body)));
        if (frame.ok()) return *frame;
    }
    return {};
}

// The largest frame of nulls, data items, dictionaries or nested arrays, n elements of it, that
// the sender takes (and so the listener): the most a frame of that shape may decode to.
template <class Body>
kl::Bytes largestLegal(size_t start, size_t limit, Body body) {
    for (size_t n = start; n > 0; n -= std::max<size_t>(1, n / 500)) {
        auto frame = kl::ipc::encodeFrame(kl::ipc::FrameKind::Message, 0, body(n));
        if (!frame.ok()) continue;
        auto bodyBytes = std::span<const uint8_t>(*frame).subspan(kl::ipc::kFrameHeaderSize);
        if (kl::ipc::decodeFrameBody(bodyBytes, nullptr, limit).ok()) return *frame;
    }
    return {};
}

// {"a": [n nulls], "p": <text paying for the element count>}
kl::Value nullsPaidFor(size_t n) {
    const size_t padding = 7 * n > kl::ipc::kMinElementAllowance * 7 ? 7 * n - kl::ipc::kMinElementAllowance * 7 : 0;
    return kl::Value(kl::Dictionary{{"a", kl::Value(kl::Array(n))}, {"p", kl::Value(std::string(padding, 'x'))}});
}

// The wire encoding of a value made of nulls, text, data, arrays and dictionaries, without the
// sender's limits: what a hostile peer sends.
void putUnchecked(kl::Bytes& out, const kl::Value& value) {
    auto blob = [&](uint8_t tag, const uint8_t* data, size_t size) {
        out.push_back(tag);
        putLE(out, size, 4);
        out.insert(out.end(), data, data + size);
    };
    if (const auto* text = value.asString()) {
        blob(6, reinterpret_cast<const uint8_t*>(text->data()), text->size());
    } else if (const auto* bytes = value.asBytes()) {
        blob(7, bytes->data(), bytes->size());
    } else if (const auto* array = value.asArray()) {
        out.push_back(9);
        putLE(out, array->size(), 4);
        for (const auto& element : *array) putUnchecked(out, element);
    } else if (const auto* dict = value.asDictionary()) {
        out.push_back(10);
        putLE(out, dict->size(), 4);
        for (const auto& [key, element] : *dict) {
            putLE(out, key.size(), 4);
            out.insert(out.end(), key.begin(), key.end());
            putUnchecked(out, element);
        }
    } else {
        out.push_back(0);
    }
}

kl::Bytes encodeUnchecked(const kl::Value& body) {
    kl::Bytes out;
    putUnchecked(out, body);
    return frameAround(out);
}

// {"p": <text paying for the element count>, "a": [n data items of one byte]}
kl::Value smallData(size_t n) {
    return kl::Value(kl::Dictionary{{"p", kl::Value(std::string(2 * n, 'x'))},
                                    {"a", kl::Value(kl::Array(n, kl::Value(kl::Bytes{0xAB})))}});
}

// {"a": [n dictionaries of 8 nulls]}
kl::Value dictionaries(size_t n) {
    kl::Dictionary eight;
    for (char key = 'a'; key < 'a' + 8; ++key) eight.set(std::string(1, key), kl::Value());
    return kl::Value(kl::Dictionary{{"a", kl::Value(kl::Array(n, kl::Value(eight)))}});
}

// As deep as a body may nest (its dictionary takes one level, the arrays' elements the last).
constexpr unsigned kNestedLevels = kl::ipc::kMaxNestingDepth - 1;

// {"a": [[[...], null...], null...]}: 31 arrays of n elements, each the first element of the one before.
kl::Value nested(size_t n) {
    kl::Value inner;
    for (unsigned level = 0; level < kNestedLevels; ++level) {
        kl::Array array(n);
        array[0] = std::move(inner);
        inner = kl::Value(std::move(array));
    }
    return kl::Value(kl::Dictionary{{"a", std::move(inner)}});
}

// The same nesting, raw: 31 arrays each announcing `count` elements, far over what may be decoded.
kl::Bytes nestedOverLimit(uint32_t count) {
    kl::Bytes array;
    for (unsigned level = 0; level < kNestedLevels; ++level) {
        array.push_back(9);
        putLE(array, count, 4);
    }
    array.insert(array.end(), size_t(kNestedLevels) * (count - 1) + 1, 0);
    return frameAround(oneEntry("a", array));
}

// Requests of every command, back to back, each asking for a reply.
kl::Bytes pipelinedRequests(size_t count) {
    kl::Bytes stream;
    for (size_t i = 0; i < count; ++i) {
        kl::Dictionary body{{"command", kl::Value(uint64_t(i % 33))}};
        auto frame = kl::ipc::encodeFrame(kl::ipc::FrameKind::Request, i + 1, kl::Value(std::move(body)));
        if (frame.ok()) stream.insert(stream.end(), frame->begin(), frame->end());
    }
    return stream;
}

// What one connection sends: bytes, once or over and over.
struct Outgoing {
    int fd;
    const kl::Bytes* bytes;
    bool endless;
};

// Writes each connection's bytes, all connections at once (a listener that reads one connection
// slowly does not hold up the others), until everything is sent or the connections are closed.
// Says `line` once every connection has sent its bytes once (or was closed), or nothing went out
// for a second (the listener stopped reading), and goes on sending whatever the listener reads.
void sendAll(std::vector<Outgoing>& outgoing, const std::string& line) {
    std::vector<size_t> done(outgoing.size(), 0);
    std::vector<bool> once(outgoing.size(), false);
    bool said = false;
    auto sayOnce = [&] {
        if (!said) say(line);
        said = true;
    };
    for (;;) {
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        bool allOnce = true;
        for (size_t i = 0; i < outgoing.size(); ++i) {
            allOnce = allOnce && (once[i] || outgoing[i].fd < 0);
            if (outgoing[i].fd < 0 || done[i] >= outgoing[i].bytes->size()) continue;
            polled.push_back({outgoing[i].fd, POLLOUT, 0});
            which.push_back(i);
        }
        if (allOnce) sayOnce();
        if (polled.empty()) break;
        if (::poll(polled.data(), polled.size(), 1000) <= 0) {
            sayOnce();
            continue;
        }
        for (size_t k = 0; k < polled.size(); ++k) {
            if (!polled[k].revents) continue;
            Outgoing& out = outgoing[which[k]];
            size_t& sent = done[which[k]];
            ssize_t n = ::send(out.fd, out.bytes->data() + sent, out.bytes->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) out.fd = -1;
            if (sent == out.bytes->size()) {
                once[which[k]] = true;
                if (out.endless) sent = 0;
            }
        }
    }
    sayOnce();
}

int flood(const char* service, const char* uidText, const char* countText, std::string shape, size_t limit) {
    size_t count = std::strtoul(countText, nullptr, 10);
    rlimit files{rlim_t(count + 64), rlim_t(count + 64)};
    ::setrlimit(RLIMIT_NOFILE, &files);  // as root, before giving that up
    if (!becomeUser(uidText)) return 2;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = kl::ipc::socketPathForService(service).native();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::vector<int> fds;
    auto hello = kl::ipc::encodeFrame(kl::ipc::FrameKind::Message, 0, kl::Value(kl::Dictionary{{"n", kl::Value()}}));
    if (!hello) return 2;
    // Refused before its first frame went out: the listener closes a connection over its limits
    // as soon as it has accepted it.
    size_t refusedAtOnce = 0;
    for (size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        // A full backlog makes connect wait a little: the listener is refusing as fast as it can.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            continue;
        }
        // One small frame at once, so that the listener does not close it as a peer that never speaks.
        if (::send(fd, hello->data(), hello->size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(hello->size())) {
            if (errno == EPIPE || errno == ECONNRESET) ++refusedAtOnce;
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kl::Bytes legal, overLimit;
    bool endless = true;
    // Where the search for the largest legal frame starts: just above what each element costs
    // decoded (a Value, and a block for a data item, or a dictionary with eight entries).
    const size_t value = sizeof(kl::Value);
    const size_t entry = sizeof(kl::Dictionary::Entry);
    if (shape == "nulls") {
        legal = limit < kl::ipc::kMaxDecodedFrameBytes ? largestLegal(limit / value + 10, limit, nullsPaidFor)
                                                       : amplifyingFrame();
        overLimit = frameAround(arrayOfNulls(uint32_t(kl::ipc::kMaxFrameBody - 64)));
    } else if (shape == "data") {
        legal = largestLegal(limit / (value + 32 + 2) + 100, limit, smallData);
        overLimit = encodeUnchecked(smallData(kl::ipc::kMaxFrameBody / 9));
    } else if (shape == "dicts") {
        legal = largestLegal(limit / (value + 64 + 8 * entry) + 20, limit, dictionaries);
        overLimit = encodeUnchecked(dictionaries(30000));
    } else if (shape == "deep") {
        legal = largestLegal(limit / (kNestedLevels * value) + 10, limit, nested);
        overLimit = nestedOverLimit(26300);
    } else if (shape == "requests") {
        legal = pipelinedRequests(2000);
        overLimit = legal;
    } else if (shape == "partial") {
        kl::Bytes whole = largestLegal(limit / value + 10, limit, nullsPaidFor);
        legal.assign(whole.begin(), whole.begin() + ptrdiff_t(whole.size() / 2));
        overLimit = legal;
        endless = false;
    } else {
        std::fprintf(stderr, "klipc_peer: unknown flood shape %s\n", shape.c_str());
        return 2;
    }
    if (legal.empty()) return 2;
    size_t kept = 0, refused = refusedAtOnce;
    std::vector<Outgoing> outgoing;
    for (int fd : fds) {
        if (closedByPeer(fd)) {
            ++refused;
            continue;
        }
        // The first one kept gets the frame over the element limit (and is closed for it), the
        // others legal frames one after another for as long as the listener reads them.
        outgoing.push_back(kept++ == 0 ? Outgoing{fd, &overLimit, false} : Outgoing{fd, &legal, endless});
    }
    sendAll(outgoing, "FLOODING " + std::to_string(kept) + " " + std::to_string(refused));
    for (;;) ::pause();
}

int send(const char* service, const char* uidText) {
    if (uidText && !becomeUser(uidText)) return 2;
    klipc_connection_t connection = klipc_connection_create_client(service, nullptr, true);
    klipc_connection_set_event_handler(connection, [](KLIPCMessageType, klipc_object_t) {});
    klipc_connection_resume(connection);
    klipc_object_t message = klipc_dictionary_create();
    klipc_dictionary_set_string(message, "command", "hello");
    bool done = false;
    klipc_connection_send_message_with_reply(connection, message, klipc_queue_main(),
                                             [&done](KLIPCMessageType type, klipc_object_t reply) {
                                                 say(type == KLIPC_OK ? "REPLY " + std::to_string(klipc_dictionary_get_int64(reply, "pid"))
                                                                      : "FAILED " + std::to_string(type));
                                                 done = true;
                                             });
    kl::mainLoop().runUntil([&] { return done; }, std::chrono::seconds(20));
    std::fflush(stdout);
    std::_Exit(done ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    kl::setLogSink(kl::LogSink::StandardError);
    if (argc >= 3 && std::strcmp(argv[1], "listen") == 0) return listen(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "send") == 0) return send(argv[2], argc >= 4 ? argv[3] : nullptr);
    if (argc >= 5 && std::strcmp(argv[1], "flood") == 0)
        return flood(argv[2], argv[3], argv[4], argc >= 6 ? argv[5] : "nulls",
                     argc >= 7 ? std::strtoul(argv[6], nullptr, 10) : kl::ipc::kMaxDecodedFrameBytes);
    std::fprintf(stderr, "usage: klipc_peer listen|send <service> [uid] | flood <service> <uid> <connections> [shape]\n");
    return 2;
}
