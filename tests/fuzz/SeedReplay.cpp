// The test builds' driver of a fuzz target: runs its entry point once over each file of the folders
// (or the files) named, as libFuzzer does over a seed corpus before it mutates anything. Every
// build thus compiles the targets and runs their seeds under its own sanitizers. Each input lies in
// a buffer of exactly its size, so that a read past its end is a sanitizer report here too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (fs::is_directory(argv[i], error)) {
            for (const auto& entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') inputs.push_back(entry.path());
        } else {
            inputs.emplace_back(argv[i]);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    // No seeds would be a replay that tests nothing.
    if (inputs.empty()) {
        std::fprintf(stderr, "no seeds found\n");
        return 2;
    }
    for (const auto& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        std::vector<char> read((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(read.size(), 1)]);
        std::copy(read.begin(), read.end(), exact.get());
        std::printf("%s (%zu bytes)\n", path.filename().c_str(), read.size());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(exact.get(), read.size());
    }
    std::printf("%zu seeds passed\n", inputs.size());
    return 0;
}
