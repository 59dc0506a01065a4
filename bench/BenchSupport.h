#pragma once
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
// Shared by the client benchmarks: timing, process figures and output.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace zolvin::bench {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double timed(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return secondsSince(start);
}

inline void figure(std::string_view name, double value, std::string_view unit) {
    std::printf("figure: %.*s = %.3f %.*s\n", static_cast<int>(name.size()), name.data(), value,
                static_cast<int>(unit.size()), unit.data());
    std::fflush(stdout);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM) or as a count (Threads).
inline long statusField(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
            line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Makes VmHWM start again from the present resident size.
inline bool resetPeakResidentSize() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// A scratch folder, RAM-backed when /dev/shm exists: the figures are about
// the transfer, not the disk. TMPDIR points into it, so the URL session's
// own temporary files land there too.
inline std::filesystem::path makeWorkFolder(const char* prefix) {
    namespace fs = std::filesystem;
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return pattern;
}

}  // namespace zolvin::bench
