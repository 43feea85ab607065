#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "controlapp/desktop/KLTPortweaverUpdater.h"
#include "controlapp/desktop/KLTUpdateOffer.h"
#include "controlapp/desktop/UpdateDownload.h"
#include "AccountServer.h"
#include "platform/Executors.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Process.h"
#include "platform/ValuePlist.h"
#include "support/TestEnvironment.h"

using namespace kl;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Serves fixed bodies over HTTP/1.0 on loopback. A body registered as cut announces its full
// length but sends only half before hanging up; one registered without length ends where the
// connection does.
class TinyHTTPServer {
public:
    TinyHTTPServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~TinyHTTPServer() {
        thread_.request_stop();
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    enum class Delivery { Whole, Cut, WithoutLength };
    void put(const std::string& path, std::string body, bool cut = false) {
        put(path, std::move(body), cut ? Delivery::Cut : Delivery::Whole);
    }
    void put(const std::string& path, std::string body, Delivery delivery) {
        std::lock_guard lock(mutex_);
        bodies_[path] = {std::move(body), delivery};
    }
    int requestsFor(const std::string& path) {
        std::lock_guard lock(mutex_);
        return int(std::count(requested_.begin(), requested_.end(), path));
    }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd poller{listener_, POLLIN, 0};
            if (::poll(&poller, 1, 50) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, size_t(n));
            }
            std::string path = request.size() > 4 ? request.substr(4, request.find(' ', 4) - 4) : "";
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                requested_.push_back(path);
                auto it = bodies_.find(path);
                if (it == bodies_.end()) {
                    reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                } else {
                    const auto& [body, delivery] = it->second;
                    reply = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n";
                    if (delivery != Delivery::WithoutLength)
                        reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
                    reply += "\r\n" + (delivery == Delivery::Cut ? body.substr(0, body.size() / 2) : body);
                }
            }
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, Delivery>> bodies_;
    std::vector<std::string> requested_;
    std::jthread thread_;
};

std::string encode(const std::string& bytes, bool hex) {
    std::string out;
    if (hex) {
        CryptoPP::StringSource(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
    } else {
        CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    }
    return out;
}

struct Delegate : KLTPortweaverUpdaterDelegate {
    std::vector<std::string> found, installing;
    std::function<void()> willInstall;
    void updaterDidFindValidUpdate(const AppcastItem& item) override { found.push_back(item.version); }
    void updaterWillInstallUpdate(const AppcastItem& item) override {
        installing.push_back(item.version);
        if (willInstall) willInstall();
    }
};

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        signer_.AccessPrivateKey().GenerateRandom(rng_);
        CryptoPP::ed25519::Verifier verifier(signer_);
        const auto& key = dynamic_cast<const CryptoPP::ed25519PublicKey&>(verifier.GetPublicKey());
        publicKey_ = std::string(reinterpret_cast<const char*>(key.GetPublicKeyBytePtr()), 32);
        bundle_ = test::makeTempDir("apps") / "PortWeaver";
        writeBundle(bundle_, "1.2", "old program", server_.url("/appcast.xml"));
        updater_ = std::make_unique<KLTPortweaverUpdater>(bundle_, "com.kelvaro.portweaver.test" + std::to_string(++counter_));
        updater_->setDelegate(delegate_);
    }

    void writeBundle(const fs::path& bundle, const std::string& version, const std::string& program,
                     const std::string& feed) {
        Dictionary info{{"CFBundleIdentifier", Value("com.kelvaro.portweaver.controlapp")},
                        {"CFBundleVersion", Value(version)},
                        {"KLFeedURL", Value(feed)}};
        auto plist = valueToPlist(Value(info), PlistFormat::Xml);
        ASSERT_TRUE(plist.ok());
        ASSERT_TRUE(writeFileAtomically(bundle / "Info.plist", std::string(plist->begin(), plist->end())).ok());
        ASSERT_TRUE(writeFileAtomically(bundle / "bin/portweaver", program).ok());
        ASSERT_TRUE(writeFileAtomically(bundle / kAppcastPublicKeyFile, encode(publicKey_, false)).ok());
    }

    std::string tarball(const std::string& version, const std::string& program) {
        auto dir = test::makeTempDir("src");
        writeBundle(dir / "PortWeaver", version, program, "");
        auto archive = test::makeTempDir("tgz") / "b.tar.gz";
        EXPECT_EQ(runProgram({"tar", "-czf", archive.string(), "-C", dir.string(), "PortWeaver"}), 0);
        return *readFile(archive);
    }

    std::string sign(const std::string& data) {
        std::string signature(64, '\0');
        signer_.SignMessage(rng_, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(signature.data()));
        return signature;
    }

    // Publishes archive under version; signedData is what the feed's signature covers.
    void publish(const std::string& version, const std::string& archive, const std::string& signedData,
                 bool cut = false) {
        std::string digest(32, '\0');
        CryptoPP::SHA256().CalculateDigest(reinterpret_cast<uint8_t*>(digest.data()),
                                           reinterpret_cast<const uint8_t*>(signedData.data()), signedData.size());
        server_.put("/pw-" + version + ".tar.gz", archive, cut);
        server_.put("/appcast.xml",
                    "<rss version=\"2.0\" xmlns:pw=\"https://kelvaro.com/xml/appcast\"><channel><item><enclosure url=\"" +
                        server_.url("/pw-" + version + ".tar.gz") + "\" length=\"" + std::to_string(archive.size()) +
                        "\" type=\"application/gzip\" pw:version=\"" + version + "\" pw:sha256=\"" +
                        encode(digest, true) + "\" pw:signature=\"" + encode(sign(signedData), false) +
                        "\"/></item></channel></rss>");
    }

    std::optional<Result<bool>> check() {
        std::optional<Result<bool>> outcome;
        updater_->checkForUpdatesInBackground([&](Result<bool> result) { outcome = std::move(result); });
        mainLoop().runUntil([&] { return outcome.has_value(); }, 20s);
        return outcome;
    }
    std::optional<Result<bool>> install() {
        std::optional<Result<bool>> outcome;
        updater_->installUpdate(*updater_->availableUpdate(), [&](Result<bool> result) { outcome = std::move(result); });
        mainLoop().runUntil([&] { return outcome.has_value(); }, 20s);
        return outcome;
    }

    static inline int counter_ = 0;
    CryptoPP::AutoSeededRandomPool rng_;
    CryptoPP::ed25519::Signer signer_;
    std::string publicKey_;
    TinyHTTPServer server_;
    fs::path bundle_;
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
    std::unique_ptr<KLTPortweaverUpdater> updater_;
};

}  // namespace

TEST_F(Updater, FeedURLComesFromInfoUnlessTheDefaultOverridesIt) {
    EXPECT_EQ(updater_->feedURL(), server_.url("/appcast.xml"));
    EXPECT_TRUE(updater_->automaticallyChecksForUpdates());
    updater_->setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater_->automaticallyChecksForUpdates());
    server_.put("/other.xml", "<rss><channel/></rss>");
    Preferences preferences("com.kelvaro.portweaver.test" + std::to_string(counter_));
    preferences.setValue("KLFeedURL", Value(server_.url("/other.xml")));
    ASSERT_TRUE(preferences.synchronize());
    EXPECT_EQ(updater_->feedURL(), server_.url("/other.xml"));
    auto outcome = check();
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_FALSE(**outcome);
}

// A feed nobody answers at: the check fails with words the user can be shown, naming the feed.
TEST_F(Updater, AnUnreachableFeedFailsSayingSo) {
    // A loopback port that was just free: nothing listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const std::string feed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/appcast.xml";
    writeBundle(bundle_, "1.2", "old program", feed);
    auto outcome = check();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().description().rfind("the update feed " + feed + " could not be reached: ", 0), 0u)
        << outcome->error().description();
}

TEST_F(Updater, NewerSignedTarballIsFoundAndInstalled) {
    std::string archive = tarball("1.3", "new program");
    publish("1.3", archive, archive);
    auto found = check();
    ASSERT_TRUE(found && found->ok());
    EXPECT_TRUE(**found);
    EXPECT_EQ(delegate_->found, std::vector<std::string>{"1.3"});
    auto installed = install();
    ASSERT_TRUE(installed && installed->ok()) << (installed ? installed->error().description() : "no answer");
    EXPECT_EQ(delegate_->installing, std::vector<std::string>{"1.3"});
    EXPECT_EQ(*readFile(bundle_ / "bin/portweaver"), "new program");
}

// Between the check and the install, whatever lies in the runtime folder is rewritten with another
// archive, and so is any archive the unpacking is told to read by its name, just before it reads
// it: what gets installed is still the archive that was verified.
TEST_F(Updater, TheVerifiedBytesAreInstalledWhateverFilesChangeMeanwhile) {
    const std::string archive = tarball("1.3", "new program"), other = tarball("1.3", "other program");
    publish("1.3", archive, archive);
    auto found = check();
    ASSERT_TRUE(found && found->ok() && **found);
    // The unpacker, first on the search path: an archive named to it is swapped as it starts.
    const fs::path swapper = test::makeTempDir("swapper");
    ASSERT_TRUE(writeFileAtomically(swapper / "other.tar.gz", other).ok());
    const std::string tarProgram = fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";
    ASSERT_TRUE(writeFileAtomically(swapper / "tar",
                                    "#!/bin/sh\nnamed=\nfor a in \"$@\"; do\n"
                                    "  case \"$named\" in -*f) [ \"$a\" != - ] && cp '" + (swapper / "other.tar.gz").string() +
                                        "' \"$a\" && echo swapped >> '" + (swapper / "swapped").string() + "';; esac\n"
                                    "  named=$a\ndone\nexec " + tarProgram + " \"$@\"\n").ok());
    fs::permissions(swapper / "tar", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (swapper.string() + ":" + path).c_str(), 1);
    struct RestorePath {
        std::string path;
        ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
    } restorePath{path};
    int rewritten = 0;
    delegate_->willInstall = [&] {
        if (!fs::exists(paths::runtimeDir())) return;
        for (const auto& entry : fs::recursive_directory_iterator(paths::runtimeDir()))
            if (entry.is_regular_file() && entry.path().filename().string().rfind("update.", 0) == 0 &&
                writeFileAtomically(entry.path(), other).ok())
                ++rewritten;
    };
    auto installed = install();
    ASSERT_TRUE(installed && installed->ok()) << (installed ? installed->error().description() : "no answer");
    EXPECT_EQ(*readFile(bundle_ / "bin/portweaver"), "new program")
        << rewritten << " files rewritten, " << (fs::exists(swapper / "swapped") ? "an archive named to tar swapped" : "");
}

TEST_F(Updater, APackageReachesTheRootHelperInAFolderOfOursAlone) {
    const std::string archive = "the verified package";
    publish("1.3", archive, archive);
    auto found = check();
    ASSERT_TRUE(found && found->ok() && **found);
    AppcastItem item = *updater_->availableUpdate();
    item.kind = AppcastArchiveKind::DebianPackage;
    // Whoever may change a folder above the package could swap it between its writing and the
    // helper's install: every folder from the runtime folder down is ours and closed to others.
    std::vector<std::string> handed;
    std::vector<std::pair<fs::path, struct stat>> folders;
    updater_->setHelperRunner([&](const std::vector<std::string>& args) {
        handed = args;
        for (fs::path folder = fs::path(args.at(1)).parent_path(); folder != paths::runtimeDir().parent_path();
             folder = folder.parent_path()) {
            struct stat info {};
            EXPECT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
            folders.emplace_back(folder, info);
        }
        EXPECT_EQ(*readFile(args.at(1)), archive);
        return true;
    });
    std::optional<Result<bool>> installed;
    updater_->installUpdate(item, [&](Result<bool> result) { installed = std::move(result); });
    mainLoop().runUntil([&] { return installed.has_value(); }, 20s);
    ASSERT_TRUE(installed && installed->ok()) << (installed ? installed->error().description() : "no answer");
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0], "install-package");
    ASSERT_EQ(folders.size(), 2u) << "the package's own folder in the runtime folder";
    for (const auto& [folder, info] : folders) {
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
        EXPECT_EQ(info.st_uid, ::geteuid()) << folder;
        EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << folder << " may be changed by others";
    }
    EXPECT_EQ(folders.front().second.st_mode & 07777, 0700u) << "the package's folder is ours alone";
    EXPECT_FALSE(fs::exists(fs::path(handed[1]).parent_path())) << "removed after the install";
}

TEST_F(Updater, BadFeedsAndBadDownloadsChangeNothing) {
    server_.put("/appcast.xml", "<rss><channel><item>");
    auto broken = check();
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->ok());
    EXPECT_TRUE(delegate_->found.empty());

    std::string archive = tarball("1.3", "new program");
    std::string tampered = tarball("1.3", "evil program");
    struct Case {
        const char* what;
        std::string served;
        std::string signedData;
        bool cut;
    } cases[] = {
        {"cut download", archive, archive, true},
        {"other bytes than signed", tampered, archive, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish("1.3", c.served, c.signedData, c.cut);
        auto found = check();
        ASSERT_TRUE(found && found->ok() && **found);
        auto installed = install();
        ASSERT_TRUE(installed);
        EXPECT_FALSE(installed->ok());
        EXPECT_EQ(*readFile(bundle_ / "bin/portweaver"), "old program");
    }
    EXPECT_TRUE(delegate_->installing.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Updater, InstallIsAskedFirstAndRelaunchesOnlyAfterASuccess) {
    std::string archive = tarball("1.3", "new program");
    publish("1.3", archive, archive);
    auto found = check();
    ASSERT_TRUE(found && found->ok() && **found);
    const AppcastItem item = *updater_->availableUpdate();

    int relaunches = 0;
    std::optional<Result<bool>> outcome;
    offerUpdate(*updater_, item, [](const AppcastItem&) { return false; }, [&] { ++relaunches; },
                [&](Result<bool> result) { outcome = std::move(result); });
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_FALSE(**outcome) << "Later installs nothing";
    EXPECT_EQ(*readFile(bundle_ / "bin/portweaver"), "old program");

    // The real message box, answered with its Install button.
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        for (auto* button : box->buttons())
            if (button->text() == "Install") button->click();
    });
    outcome.reset();
    offerUpdate(*updater_, item, askToInstallUpdate, [&] { ++relaunches; },
                [&](Result<bool> result) { outcome = std::move(result); });
    mainLoop().runUntil([&] { return outcome.has_value(); }, 20s);
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ(*readFile(bundle_ / "bin/portweaver"), "new program");
    EXPECT_EQ(relaunches, 1);
}

// The account client's requests end after a minute; an update archive on a slow link needs longer.
// Each download's deadline leaves room for its whole length at the slowest rate it is meant to
// survive, and a feed keeps at least the usual minute.
TEST(UpdateDownloadDeadline, LeavesRoomForTheWholeArchiveOnASlowLink) {
    for (uint64_t length : {uint64_t(0), uint64_t(1) << 20, uint64_t(40) << 20, uint64_t(200) << 20}) {
        SCOPED_TRACE(length);
        const double needed = double(length) / double(kUpdateDownloadSlowestBytesPerSecond);
        EXPECT_GE(updateDownloadDeadline(length), 60.0);
        EXPECT_GE(updateDownloadDeadline(length), needed + 30.0) << "no room for a slow start";
    }
}

namespace {

// The downloads themselves, against real servers: the TLS stand-in (its certificate trusted for
// the test) and the plain HTTP one.
class UpdateDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            tls_ = new test::AccountServer;
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QString::fromStdString(tls_->caFile().string()));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    static void TearDownTestSuite() {
        delete tls_;
        tls_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(tls_, nullptr);
        tls_->reset();
    }

    static Result<Bytes> download(const std::string& url, uint64_t maxLength,
                                  std::chrono::milliseconds deadline = kUpdateRequestDeadline) {
        std::optional<Result<Bytes>> outcome;
        downloadForUpdate({url, maxLength, deadline}, [&](Result<Bytes> result) { outcome = std::move(result); });
        // Far beyond every deadline below: the answer comes from the transfer, never from here.
        mainLoop().runUntil([&] { return outcome.has_value(); }, 120s);
        if (!outcome) return Error::withDescription("test", 1, "no answer");
        return std::move(*outcome);
    }
    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
    static void serve(const std::string& path, std::string body, double bytesPerSecond = 0) {
        test::ScriptedReply reply;
        reply.path = path;
        reply.contentType = "application/octet-stream";
        reply.body = std::move(body);
        reply.bytesPerSecond = bytesPerSecond;
        tls_->script(reply);
    }
    static void answer(const std::string& path, int status, const std::string& location = "") {
        test::ScriptedReply reply;
        reply.path = path;
        reply.status = status;
        if (!location.empty()) reply.headers = Dictionary{{"Location", Value(location)}};
        tls_->script(reply);
    }

    static inline test::AccountServer* tls_ = nullptr;
    TinyHTTPServer plain_;
};

}  // namespace

TEST_F(UpdateDownload, HttpsBodiesAndSafeRedirectsArrive) {
    serve("/feed.xml", "<rss/>");
    auto direct = download(tls_->origin() + "feed.xml", 1 << 20);
    ASSERT_TRUE(direct.ok()) << direct.error().description();
    EXPECT_EQ(text(*direct), "<rss/>");

    answer("/moved.xml", 302, tls_->origin() + "feed.xml");
    serve("/feed.xml", "<rss/>");
    auto redirected = download(tls_->origin() + "moved.xml", 1 << 20);
    ASSERT_TRUE(redirected.ok()) << redirected.error().description();
    EXPECT_EQ(text(*redirected), "<rss/>");
}

// Each refused transfer names why; none hands over a body.
TEST_F(UpdateDownload, WhatAServerMayNotMakeUsDoOrHold) {
    plain_.put("/archive", "the archive over plain http");
    plain_.put("/endless", std::string(64 * 1024, 'x'), TinyHTTPServer::Delivery::WithoutLength);
    plain_.put("/cut", std::string(4096, 'x'), TinyHTTPServer::Delivery::Cut);
    answer("/downgrade", 302, plain_.url("/archive"));
    serve("/big", std::string(4096, 'x'));
    // 200 bytes at 20 a second: ten seconds, against a deadline of two.
    serve("/trickle", std::string(200, 'x'), 20);
    serve("/empty", "");
    answer("/missing", 404);

    struct Case {
        const char* what;
        std::string url;
        uint64_t maxLength;
        std::chrono::milliseconds deadline;
        const char* why;  // part of the error's description; empty: any error
    } cases[] = {
        {"redirect from https to http", tls_->origin() + "downgrade", 1 << 20, kUpdateRequestDeadline, "redirect"},
        {"declared length over the bound", tls_->origin() + "big", 4095, kUpdateRequestDeadline, "too long"},
        {"undeclared length over the bound", plain_.url("/endless"), 1000, kUpdateRequestDeadline, "too long"},
        {"trickled past the deadline", tls_->origin() + "trickle", 1 << 20, 2s, "deadline"},
        {"cut short of its declared length", plain_.url("/cut"), 1 << 20, kUpdateRequestDeadline, ""},
        {"empty body", tls_->origin() + "empty", 1 << 20, kUpdateRequestDeadline, "empty"},
        {"not found", tls_->origin() + "missing", 1 << 20, kUpdateRequestDeadline, ""},
        {"not http", "file:///etc/passwd", 1 << 20, kUpdateRequestDeadline, "not an http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = download(c.url, c.maxLength, c.deadline);
        ASSERT_FALSE(result.ok()) << text(*result);
        EXPECT_NE(result.error().description().find(c.why), std::string::npos) << result.error().description();
    }
    EXPECT_EQ(plain_.requestsFor("/archive"), 0) << "the downgraded redirect was followed";

    // The bound is inclusive: the same body at its own length arrives.
    serve("/big", std::string(4096, 'x'));
    auto exact = download(tls_->origin() + "big", 4096);
    ASSERT_TRUE(exact.ok()) << exact.error().description();
    EXPECT_EQ(exact->size(), 4096u);
}
