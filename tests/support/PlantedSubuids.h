// A subuid file planted under a system root of the test's own, for as long as the object lives.
// The root moved, the process's reader of the file (ipc::countedAs) reads it at the next question,
// and the file under the root before is read again once the object is gone.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Paths.h"
#include "support/TestEnvironment.h"

namespace kl::test {

class PlantedSubuids {
public:
    // lines: the file's text ("owner:start:count" lines).
    explicit PlantedSubuids(const std::string& lines) {
        std::filesystem::create_directories(root_ / "etc");
        std::ofstream(root_ / "etc/subuid") << lines;
        paths::setRoot(root_);
    }
    ~PlantedSubuids() { paths::setRoot({}); }
    PlantedSubuids(const PlantedSubuids&) = delete;
    PlantedSubuids& operator=(const PlantedSubuids&) = delete;

private:
    const std::filesystem::path root_ = makeTempDir("subuid-root");
};

}  // namespace kl::test
