#include "controlapp/desktop/AppcastUpdater.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <QXmlStreamReader>

#include <charconv>

#include "controlapp/KLTRevisionCompare.h"
#include "foundation/KLTLogging.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ValuePlist.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kControlAppIdentifier = "com.kelvaro.portweaver.controlapp";
constexpr uint64_t kMaxArchiveLength = uint64_t(1) << 30;

Bytes decode(const std::string& text, bool hex) {
    std::string out;
    try {
        if (hex) {
            CryptoPP::StringSource(text, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
        } else {
            CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
        }
    } catch (const CryptoPP::Exception&) {
        return {};
    }
    return Bytes(out.begin(), out.end());
}

bool isHex(const std::string& text) { return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos; }

bool isNumericVersion(const std::string& text) {
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos) return false;
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

std::optional<AppcastArchiveKind> kindOf(const std::optional<std::string>& type, const std::string& url) {
    if (type == "application/vnd.debian.binary-package") return AppcastArchiveKind::DebianPackage;
    if (type == "application/gzip" || type == "application/x-gzip" || type == "application/x-compressed-tar")
        return AppcastArchiveKind::Tarball;
    if (type) return std::nullopt;
    auto endsWith = [&](std::string_view tail) {
        return url.size() >= tail.size() && url.compare(url.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(".deb")) return AppcastArchiveKind::DebianPackage;
    if (endsWith(".tar.gz") || endsWith(".tgz")) return AppcastArchiveKind::Tarball;
    return std::nullopt;
}

// An <item> as read: its first title and its enclosures' attributes (by local name, whatever the
// prefix, the first of a name winning).
struct FeedItem {
    std::optional<std::string> title;
    int enclosures = 0;
    std::vector<std::pair<std::string, std::string>> attributes;

    std::optional<std::string> attribute(std::string_view name) const {
        for (const auto& [key, value] : attributes)
            if (key == name) return value;
        return std::nullopt;
    }
};

std::optional<AppcastItem> readItem(const FeedItem& node) {
    if (node.enclosures != 1) return std::nullopt;
    auto url = node.attribute("url");
    auto length = node.attribute("length");
    auto version = node.attribute("version");
    auto digest = node.attribute("sha256");
    auto signature = node.attribute("signature");
    if (!url || !length || !version || !digest || !signature) return std::nullopt;
    AppcastItem item;
    item.title = node.title.value_or("");
    item.url = *url;
    if (item.url.rfind("https://", 0) != 0 && item.url.rfind("http://", 0) != 0) return std::nullopt;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), item.length);
    if (error != std::errc() || end != length->data() + length->size() || item.length == 0 ||
        item.length > kMaxArchiveLength)
        return std::nullopt;
    if (!isNumericVersion(*version)) return std::nullopt;
    item.version = *version;
    if (digest->size() != 64 || !isHex(*digest)) return std::nullopt;
    item.sha256 = decode(*digest, true);
    item.signature = decode(*signature, false);
    if (item.signature.size() != CryptoPP::ed25519PrivateKey::SIGNATURE_LENGTH) return std::nullopt;
    auto kind = kindOf(node.attribute("type"), item.url);
    if (!kind) return std::nullopt;
    item.kind = *kind;
    return item;
}

// Reads the <item> the reader is at, up to its end.
FeedItem readFeedItem(QXmlStreamReader& xml) {
    FeedItem item;
    while (xml.readNextStartElement()) {
        if (xml.name() == u"title" && !item.title) {
            item.title = xml.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
        } else if (xml.name() == u"enclosure") {
            if (++item.enclosures == 1)
                for (const QXmlStreamAttribute& attribute : xml.attributes())
                    item.attributes.emplace_back(attribute.name().toString().toStdString(),
                                                 attribute.value().toString().toStdString());
            xml.skipCurrentElement();
        } else {
            xml.skipCurrentElement();
        }
    }
    return item;
}

Error feedError(const std::string& why) { return Error::withDescription("KLAppcastErrorDomain", 1, why); }

}  // namespace

Result<std::vector<AppcastItem>> AppcastUpdater::parseFeed(const Bytes& feed) {
    // Qt's stream reader expands no external entities and bounds the expansion of internal ones.
    QXmlStreamReader xml(QByteArray(reinterpret_cast<const char*>(feed.data()), qsizetype(feed.size())));
    if (!xml.readNextStartElement()) {
        return feedError(xml.hasError() ? "The feed is not XML: " + xml.errorString().toStdString()
                                        : "The feed is empty");
    }
    if (xml.name() != u"rss") return feedError("The feed is not an RSS document");
    std::vector<FeedItem> read;
    while (xml.readNextStartElement()) {
        if (xml.name() != u"channel") {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            if (xml.name() == u"item") read.push_back(readFeedItem(xml));
            else xml.skipCurrentElement();
        }
    }
    // The whole document must be well-formed, not only up to the last item.
    while (!xml.atEnd()) xml.readNext();
    if (xml.hasError()) return feedError("The feed is not XML: " + xml.errorString().toStdString());
    std::vector<AppcastItem> items;
    for (const FeedItem& node : read) {
        if (auto item = readItem(node)) {
            items.push_back(std::move(*item));
        } else {
            KLLog(kKLTLoggingLevelInfo, "Ignoring a malformed appcast item");
        }
    }
    return items;
}

std::optional<AppcastItem> AppcastUpdater::bestUpdate(const std::vector<AppcastItem>& items,
                                                      const std::string& currentVersion) {
    const AppcastItem* best = nullptr;
    for (const auto& item : items) {
        if (compareRevisions(item.version, currentVersion) <= 0) continue;
        if (!best || compareRevisions(item.version, best->version) > 0) best = &item;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<std::string> AppcastUpdater::verifyArchive(const AppcastItem& item, const Bytes& archive,
                                                         const Bytes& publicKey) {
    if (archive.size() != item.length) return "the archive's length is not the announced one";
    Bytes digest(CryptoPP::SHA256::DIGESTSIZE);
    CryptoPP::SHA256().CalculateDigest(digest.data(), archive.data(), archive.size());
    if (digest != item.sha256) return "the archive's SHA-256 digest does not match";
    if (publicKey.size() != CryptoPP::ed25519PrivateKey::PUBLIC_KEYLENGTH) return "no valid public key";
    if (item.signature.size() != CryptoPP::ed25519PrivateKey::SIGNATURE_LENGTH) return "no valid signature";
    try {
        CryptoPP::ed25519::Verifier verifier(publicKey.data());
        if (!verifier.VerifyMessage(archive.data(), archive.size(), item.signature.data(), item.signature.size()))
            return "the archive's signature is not valid";
    } catch (const CryptoPP::Exception&) {
        return "the archive's signature is not valid";
    }
    return std::nullopt;
}

Bytes AppcastUpdater::publicKeyOfBundle(const fs::path& bundle) {
    auto text = readFile(bundle / kAppcastPublicKeyFile, 4096);
    if (!text.ok()) return {};
    std::string trimmed = *text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
    Bytes key = decode(trimmed, false);
    return key.size() == CryptoPP::ed25519PrivateKey::PUBLIC_KEYLENGTH ? key : Bytes{};
}

std::optional<std::string> controlAppBundleVersion(const fs::path& bundle) {
    auto text = readFile(bundle / "Info.plist", 64 * 1024);
    if (!text.ok()) return std::nullopt;
    auto info = valueFromPlist(*text);
    const Dictionary* dictionary = info.ok() ? info->asDictionary() : nullptr;
    const Value* identifier = dictionary ? dictionary->find("CFBundleIdentifier") : nullptr;
    const Value* version = dictionary ? dictionary->find("CFBundleVersion") : nullptr;
    if (!identifier || !identifier->asString() || *identifier->asString() != kControlAppIdentifier) return std::nullopt;
    if (!version || !version->asString()) return std::nullopt;
    return *version->asString();
}

namespace {

// The archive's bytes as a sealed file in memory, read from its start: what tar unpacks is what
// was verified, whatever happens meanwhile to any file of ours.
int sealedCopy(const Bytes& archive) {
    const int fd = ::memfd_create("portweaver-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t written = 0;
    while (written < archive.size()) {
        ssize_t n = ::write(fd, archive.data() + written, archive.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    if (written != archive.size() || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Result<bool> AppcastUpdater::installTarball(const Bytes& archive, const fs::path& bundle) {
    auto failure = [](const std::string& why) { return Error::withDescription("KLAppcastErrorDomain", 2, why); };
    auto installed = controlAppBundleVersion(bundle);
    if (!installed) return failure("the installed bundle is not the control app's");
    const int input = sealedCopy(archive);
    if (input < 0) return posixError(errno, "keeping the archive in memory");

    // Unpacked beside the bundle, so the swap is a rename within one file system.
    std::string pattern = (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        const int err = errno;
        ::close(input);
        return posixError(err, "mkdtemp");
    }
    const fs::path staging = pattern;
    auto cleanUp = [&] {
        std::error_code error;
        fs::remove_all(staging, error);
    };
    // GNU tar refuses absolute and ".." member names; ownership stays with the user.
    int status = runProgramWithInput({"tar", "-xzf", "-", "-C", staging.string(), "--no-same-owner"}, input);
    ::close(input);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        cleanUp();
        return failure("the archive could not be unpacked");
    }
    std::vector<fs::path> top;
    std::error_code error;
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) top.push_back(it->path());
    if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top[0]))) {
        cleanUp();
        return failure("the archive does not hold exactly one bundle folder");
    }
    const fs::path fresh = top[0];
    auto freshVersion = controlAppBundleVersion(fresh);
    if (!freshVersion || compareRevisions(*freshVersion, *installed) <= 0) {
        cleanUp();
        return failure("the archive's bundle is not a newer control app");
    }
    if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        cleanUp();
        return posixError(err, "exchanging the bundles");
    }
    // The old bundle now sits where the new one was unpacked.
    cleanUp();
    KLLog(kKLTLoggingLevelInfo, "Updated the bundle at %s to version %s", bundle.c_str(), freshVersion->c_str());
    return true;
}

}  // namespace kl
