// A seeded random checker in the spirit of fsx: writes at offsets, appends,
// truncates, renames (over other files too), removals, syncs and reopenings
// on a few files in the mount, each read back and compared byte for byte with
// an in-memory model; after the queue drains, the service's folder must hold
// exactly the model. A failure names its seed and operation.
//
// ZOLVIN_FSX_SEED and ZOLVIN_FSX_OPS choose another seed and length (a long
// run by hand or from the benchmark); ZOLVIN_FSX_RATE=1 prints the rate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <utility>

#include "Harness.h"

namespace zk::host::testing {
namespace {

// Closes the descriptor when the step ends, even on a failed assertion: a
// descriptor left open in the mount would keep it from unmounting.
struct Closing {
    int fd;
    ~Closing() { close(); }
    void close() {
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
};

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

class RandomWriteTest : public MountTest {
  protected:
    bool drained() {
        std::string status = mounted->statusJSON();
        return status.find("\"pendingUploads\":0") != std::string::npos;
    }
};

// A new seed each run; a failure names it.
TEST_F(RandomWriteTest, SeededOperationsMatchTheModelThroughTheMountAndOnThePhone) {
    const std::uint64_t seed = fromEnvironment(
        "ZOLVIN_FSX_SEED",
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::uint64_t operations = fromEnvironment("ZOLVIN_FSX_OPS", 300);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZOLVIN_FSX_SEED=" + std::to_string(seed) +
                 " repeats this run)");
    mount();
    const fs::path folder = mountPoint / "Internal";
    ASSERT_TRUE(namesIn(folder).empty());

    std::mt19937_64 random(seed);
    auto below = [&](std::uint64_t n) { return n ? random() % n : 0; };
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.txt", "d"};
    std::map<std::string, std::string> model;
    constexpr std::size_t kLargest = 1 << 20;
    std::string last;  // the operation in progress, for failure messages

    auto bytes = [&](std::size_t n) {
        std::string b(n, '\0');
        for (auto& c : b) c = static_cast<char>('a' + below(26));
        return b;
    };
    const bool verbose = fromEnvironment("ZOLVIN_FSX_VERBOSE", 0) != 0;
    auto check = [&](const std::string& name, std::uint64_t step) {
        std::string seen = readFile(folder / name);
        if (seen == model[name]) return true;
        std::size_t at = 0;
        while (at < seen.size() && at < model[name].size() && seen[at] == model[name][at]) ++at;
        std::size_t end = std::min(seen.size(), model[name].size());
        while (end > at && seen[end - 1] == model[name][end - 1]) --end;
        if (verbose) std::printf("differs in [%zu, %zu)\n", at, end);
        ADD_FAILURE() << "seed " << seed << ", operation " << step << " (" << last << "): " << name
                      << " reads " << seen.size() << " bytes, the model has " << model[name].size()
                      << ", first difference at " << at;
        return false;
    };

    auto started = std::chrono::steady_clock::now();
    for (std::uint64_t step = 0; step < operations; ++step) {
        if (verbose && !last.empty())
            std::printf("%llu: %s\n", static_cast<unsigned long long>(step), last.c_str());
        last.clear();
        const std::string name = names[below(names.size())];
        const fs::path path = folder / name;
        const bool exists = model.count(name) > 0;
        std::string none;
        std::string& file = exists ? model.at(name) : none;
        switch (below(10)) {
            case 0:
            case 1:
            case 2: {  // a write at an offset, maybe past the end
                std::size_t size = exists ? file.size() : 0;
                std::size_t offset = below(std::min(size + 65536, kLargest));
                std::string data =
                    bytes(1 + below(std::min<std::size_t>(65536, kLargest - offset)));
                last = "write " + std::to_string(data.size()) + " at " + std::to_string(offset) +
                       " into " + name;
                int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                Closing closing{fd};
                ASSERT_GE(fd, 0) << last << ": " << std::strerror(errno);
                ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
                          static_cast<ssize_t>(data.size()))
                    << last;
                closing.close();
                std::string& f = model[name];
                if (f.size() < offset + data.size()) f.resize(offset + data.size(), '\0');
                f.replace(offset, data.size(), data);
                break;
            }
            case 3: {  // append, with O_APPEND
                std::string data = bytes(1 + below(4096));
                last = "append " + std::to_string(data.size()) + " to " + name;
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                Closing closing{fd};
                ASSERT_GE(fd, 0) << last;
                ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
                closing.close();
                std::string& f = model[name];
                if (f.size() + data.size() <= kLargest) {
                    f += data;
                } else {
                    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(f.size())), 0);
                }
                break;
            }
            case 4: {  // truncate to shrink or grow
                if (!exists) break;
                std::size_t size = below(std::min(file.size() * 2 + 1, kLargest));
                last = "truncate " + name + " to " + std::to_string(size);
                ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << last;
                file.resize(size, '\0');
                break;
            }
            case 5: {  // rename, over another file or not
                if (!exists) break;
                const std::string to = names[below(names.size())];
                if (to == name) break;
                last = "rename " + name + " to " + to;
                ASSERT_EQ(std::rename(path.c_str(), (folder / to).c_str()), 0)
                    << last << ": " << std::strerror(errno);
                model[to] = std::move(model[name]);
                model.erase(name);
                break;
            }
            case 6: {  // remove, now and then
                if (!exists || below(3) != 0) break;
                last = "unlink " + name;
                ASSERT_EQ(::unlink(path.c_str()), 0) << last;
                model.erase(name);
                break;
            }
            case 7: {  // a write through a descriptor that is synced before close
                if (!exists) break;
                std::string data = bytes(1 + below(1024));
                std::size_t offset = below(file.size() + 1);
                last = "write and fsync " + std::to_string(data.size()) + " at " +
                       std::to_string(offset) + " into " + name;
                int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                Closing closing{fd};
                ASSERT_GE(fd, 0) << last;
                ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
                          static_cast<ssize_t>(data.size()));
                ASSERT_EQ(::fsync(fd), 0) << last << ": " << std::strerror(errno);
                closing.close();
                if (file.size() < offset + data.size()) file.resize(offset + data.size(), '\0');
                file.replace(offset, data.size(), data);
                break;
            }
            default: {  // reopen and read back
                if (!exists) break;
                last = "read back " + name;
                if (!check(name, step)) return;
                break;
            }
        }
    }
    for (const auto& [name, contents] : model) {
        last = "final read of " + name;
        if (!check(name, operations)) return;
    }
    EXPECT_EQ(namesIn(folder).size(), model.size());
    ASSERT_TRUE(eventually([&] { return drained(); }, std::chrono::seconds(60)));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (fromEnvironment("ZOLVIN_FSX_RATE", 0))
        std::printf("fsx: %llu operations in %.2f s, until every change was on the phone\n",
                    static_cast<unsigned long long>(operations), seconds);
    unmount();
    std::vector<std::string> expected;
    for (const auto& [name, contents] : model) {
        expected.push_back(name);
        EXPECT_EQ(readFile(phone / "Internal" / name), contents)
            << "seed " << seed << ": the phone's " << name << " differs";
    }
    EXPECT_EQ(namesIn(phone / "Internal"), expected) << "seed " << seed;
}

}  // namespace
}  // namespace zk::host::testing
