// The helper's package verbs: the one package the app is installed by, and nothing else.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "RootHelper.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace kl::roothelper {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPackage = size_t(1) << 30;
constexpr size_t kMaxControlFile = 64 * 1024;

bool ranCleanly(const std::vector<std::string>& argv) {
    int status = runProgram(argv);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The Package field of a Debian control file's first paragraph.
std::string packageField(const std::string& control) {
    std::istringstream lines(control);
    std::string line;
    while (std::getline(lines, line) && !line.empty()) {
        if (line.rfind("Package:", 0) != 0) continue;
        size_t start = line.find_first_not_of(" \t", 8);
        size_t end = line.find_last_not_of(" \t\r");
        return start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
    }
    return {};
}

// A folder of root's alone for the package's copy, removed with it.
class PrivateFolder {
public:
    PrivateFolder() {
        char pattern[] = "/tmp/portweaver-package-XXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code error;
        if (!path_.empty()) fs::remove_all(path_, error);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

int installPackage(const fs::path& package) {
    // Trusted as a bundle is (TrustedFiles.h): the file and every folder above it are root's or
    // the asking administrator's and nobody else may write them, so nobody else can have put it
    // there or swap it before it is read. It is read once, through the descriptor that was
    // checked, into a folder only root can touch; what dpkg checks and installs is that copy.
    if (!package.is_absolute() || package.extension() != ".deb" || !package.has_filename()) {
        say("refused " + package.string() + ": not a package file");
        return kExitRefusedSource;
    }
    std::string why;
    Descriptor above = openTrustedFolder(package.parent_path(), why);
    Descriptor file = above ? openTrustedEntry(above.get(), package.filename(), true, why) : Descriptor();
    if (!file) {
        say("refused " + package.string() + ": " + why);
        return kExitRefusedSource;
    }
    PrivateFolder folder;
    auto data = readAll(file.get(), kMaxPackage);
    const fs::path copy = folder.path() / "package.deb";
    if (folder.path().empty() || !data || !writeFileAtomically(copy, *data, 0600, 0700).ok()) {
        say("cannot copy " + package.string());
        return kExitFailed;
    }
    const fs::path control = folder.path() / "control";
    std::string name;
    if (ranCleanly({"/usr/bin/dpkg-deb", "--control", copy.string(), control.string()})) {
        if (auto text = readFile(control / "control", kMaxControlFile); text.ok()) name = packageField(*text);
    }
    if (name != kPackageName) {
        say("refused " + package.string() + ": not the " + kPackageName + " package" +
            (name.empty() ? std::string() : " (" + name + ")"));
        return kExitRefusedSource;
    }
    return ranCleanly({"/usr/bin/dpkg", "-i", copy.string()}) ? kExitOK : kExitFailed;
}

int removePackage() {
    // Fixed name: whoever runs the helper cannot make it remove another package.
    return ranCleanly({"/usr/bin/dpkg", "--remove", kPackageName}) ? kExitOK : kExitFailed;
}

}  // namespace kl::roothelper
