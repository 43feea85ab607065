// The subuid file's reader: which uid each uid counts as, from lines of every shape, and a file
// read again only when it changed and not more often than its recheck interval allows.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "platform/Paths.h"
#include "platform/SubordinateUids.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

constexpr uid_t kAlice = 1000, kBob = 2000;

TEST(SubordinateUidRanges, EachLineShapeCountsItsUidsAgainstTheRightOwner) {
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::pair<uid_t, uid_t>> countsAs;  // uid, the uid it counts as
        const char* complaint;                          // "" for none
    };
    const Case cases[] = {
        {"an owner's name", "alice:100000:65536\n",
         {{100000, kAlice}, {165535, kAlice}, {165536, 165536}, {99999, 99999}, {kAlice, kAlice}}, ""},
        {"a numeric owner, no final newline", "2000:500:10", {{500, kBob}, {509, kBob}, {510, 510}}, ""},
        {"comments, blank lines, spaces and CRLF", "# alice:1:100\n\n   \n  alice:200:10 \r\n#bob:200:10\n",
         {{1, 1}, {200, kAlice}, {209, kAlice}}, ""},
        {"not three fields", "alice:200\nalice:200:10:5\n:200:10\nalice\n", {{200, 200}},
         "skipped 4 line(s) (the first, line 1: not owner:start:count)"},
        {"numbers that are not plain or do not fit", "alice:x:10\nalice:-1:10\nalice:+5:10\nalice:200: 10\n"
                                                     "alice:200:99999999999\nalice:4294967296:1\n",
         {{200, 200}, {5, 5}},
         "skipped 6 line(s) (the first, line 1: a start or count that is not a number below 2^32)"},
        {"an empty range", "alice:300:0\n", {{300, 300}}, "skipped 1 line(s) (the first, line 1: an empty range)"},
        {"ranges that overflow or hold the uid that is none", "alice:4294967290:10\nbob:4294967295:1\n"
                                                              "alice:4294967290:5\n",
         {{4294967290u, kAlice}, {4294967294u, kAlice}, {uid_t(-1), uid_t(-1)}},
         "skipped 2 line(s) (the first, line 1: a range past the last uid)"},
        {"root is nobody's", "alice:0:10\nbob:0:1\n", {{0, 0}, {1, kAlice}, {9, kAlice}}, ""},
        {"an owner no user has", "ghost:300:10\n4294967295:400:10\nalice:310:10\n",
         {{305, 305}, {405, 405}, {310, kAlice}}, "skipped 2 line(s) (the first, line 1: an owner who is no user)"},
        {"overlaps go to the first", "alice:100:100\nbob:150:100\nbob:50:200\n",
         {{49, 49}, {50, kBob}, {99, kBob}, {100, kAlice}, {199, kAlice}, {200, kBob}, {249, kBob}, {250, 250}}, ""},
        {"a range inside a later one", "bob:150:10\nalice:100:100\n",
         {{100, kAlice}, {149, kAlice}, {150, kBob}, {159, kBob}, {160, kAlice}, {199, kAlice}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, int> asked;
        auto userNamed = [&](const std::string& name) -> std::optional<uid_t> {
            ++asked[name];
            if (name == "alice") return kAlice;
            if (name == "bob") return kBob;
            return std::nullopt;
        };
        std::string complaint;
        const auto ranges = SubordinateUidRanges::parse(c.file, userNamed, complaint);
        for (auto [uid, expected] : c.countsAs) EXPECT_EQ(ranges.ownerOf(uid), expected) << "uid " << uid;
        EXPECT_EQ(complaint, c.complaint);
        for (const auto& [name, times] : asked) EXPECT_EQ(times, 1) << name << " asked of the user database again";
    }
}

// The reader under a root of the test's own, on a clock the test moves.
struct ReaderFixture {
    ReaderFixture() {
        paths::setRoot(root);
        std::filesystem::create_directories(root / "etc");
    }
    ~ReaderFixture() { paths::setRoot({}); }
    void write(const std::string& text) {
        std::ofstream(root / "etc/subuid.new") << text;
        std::filesystem::rename(root / "etc/subuid.new", root / "etc/subuid");
    }
    std::filesystem::path root = test::makeTempDir("subuid-root");
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::string> complaints;
    SubordinateUids reader{"/etc/subuid", [this](const std::string& text) { complaints.push_back(text); },
                           [this] { return now; }};
};

TEST(SubordinateUids, ReadsTheFileAgainOnlyOnceItChangedAndTheRecheckIsDue) {
    ReaderFixture f;
    f.write("1000:100:10\nnot a line\n");
    EXPECT_EQ(f.reader.ownerOf(105), 1000u);
    EXPECT_EQ(f.reader.ownerOf(0), 0u);

    // Replaced: seen once the recheck is due, not before.
    f.write("2000:100:10\nnot a line\n");
    f.now += SubordinateUids::kRecheck - std::chrono::seconds(1);
    EXPECT_EQ(f.reader.ownerOf(105), 1000u);
    f.now += std::chrono::seconds(1);
    EXPECT_EQ(f.reader.ownerOf(105), 2000u);

    // Rewritten in place to the same size with its time put back: the stamp says unchanged, so
    // the file is not read again however often the recheck comes round.
    struct stat before {};
    const auto file = f.root / "etc/subuid";
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::fstream(file, std::ios::in | std::ios::out) << "3000";
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    for (int i = 0; i < 3; ++i) {
        f.now += SubordinateUids::kRecheck;
        EXPECT_EQ(f.reader.ownerOf(105), 2000u);
    }
    // Its time moved on: read again.
    const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    f.now += SubordinateUids::kRecheck;
    EXPECT_EQ(f.reader.ownerOf(105), 3000u);
    // The bad line was told of once per read, not per question.
    EXPECT_EQ(f.complaints.size(), 3u);
    EXPECT_EQ(f.complaints.front(), file.string() + ": skipped 1 line(s) (the first, line 2: not owner:start:count)");

    // Removed: every uid counts as itself from the next recheck.
    std::filesystem::remove(file);
    f.now += SubordinateUids::kRecheck;
    EXPECT_EQ(f.reader.ownerOf(105), 105u);

    // Another root (a test's own) is read at once.
    ReaderFixture other;
    other.write("4000:100:10\n");
    EXPECT_EQ(f.reader.ownerOf(105), 4000u);
}

}  // namespace
}  // namespace kl
