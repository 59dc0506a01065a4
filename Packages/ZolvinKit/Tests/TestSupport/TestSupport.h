#pragma once
// Small helpers every test folder uses: a scratch folder per test and whole
// file reads and writes. Header only (target ZolvinTestSupport).

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zk::testing {

// The names directly inside `folder`, hidden ones included, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The whole contents of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes `contents` as the whole file; throws when that fails.
inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A fresh folder of its own for one test, removed with all it holds when the
// object goes.
class ScratchFolder {
  public:
    // In `base` when given (a RAM-backed folder keeps multi-gigabyte tests
    // off the disk), else in the temporary directory.
    explicit ScratchFolder(
        const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "zk-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes the file `name` inside and gives its path.
    std::string write(const std::string& name, const std::string& contents) const {
        std::string p = file(name);
        writeFile(p, contents);
        return p;
    }
    // The names directly inside, sorted.
    std::vector<std::string> names() const { return namesIn(path_); }

  private:
    std::filesystem::path path_;
};

}  // namespace zk::testing
