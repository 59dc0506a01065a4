// Real mounts of the reference service: what a program sees through the
// mount, checked against the phone's own folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "BlockingHost.h"
#include "Harness.h"

namespace zk::host::testing {
namespace {

using namespace std::chrono_literals;

class BrowseTest : public MountTest {};

TEST_F(BrowseTest, ShowsThePhonesTreeWithItsSizesOwnerAndModes) {
    fs::create_directories(phone / "Internal" / "DCIM");
    writeFile(phone / "Internal" / "DCIM" / "a.jpg", std::string(1234, 'x'));
    writeFile(phone / "Internal" / "notes.txt", "hello");
    mount();

    EXPECT_EQ(namesIn(mountPoint), (std::vector<std::string>{"Internal", "SD"}));
    EXPECT_EQ(namesIn(mountPoint / "Internal"), (std::vector<std::string>{"DCIM", "notes.txt"}));
    struct stat st {};
    ASSERT_EQ(::stat((mountPoint / "Internal" / "DCIM" / "a.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1234);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);
    struct stat real {};
    ASSERT_EQ(::stat((phone / "Internal" / "DCIM" / "a.jpg").c_str(), &real), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, real.st_mtim.tv_sec);
    ASSERT_EQ(::stat((mountPoint / "Internal" / "DCIM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
}

TEST_F(BrowseTest, InodeNumbersStayTheSameAcrossRemounts) {
    writeFile(phone / "Internal" / "kept.txt", "k");
    mount();
    struct stat before {};
    ASSERT_EQ(::stat((mountPoint / "Internal" / "kept.txt").c_str(), &before), 0);
    unmount();
    ASSERT_FALSE(isMounted(mountPoint));
    mount();
    struct stat after {};
    ASSERT_EQ(::stat((mountPoint / "Internal" / "kept.txt").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// The programs this process started that are still running (zombies aside).
std::vector<std::string> childPrograms() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        pid_t pid = 0;
        while (children >> pid) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z')
                continue;
            auto open = line.find('(');
            names.push_back(line.substr(open + 1, close - open - 1));
        }
    }
    return names;
}

TEST_F(BrowseTest, MountsWhileOtherThreadsAllocateAndLeavesNoHelperBehind) {
    // Mounting starts fusermount3; a child made by fork that allocates before
    // its exec hangs when another thread held an allocator lock at the fork.
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t)
        churn.emplace_back([&stop] {
            while (!stop) {
                std::vector<std::unique_ptr<std::string>> held;
                for (int i = 0; i < 64; ++i)
                    held.push_back(std::make_unique<std::string>(100 + i * 37, 'x'));
            }
        });
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        mount();
        struct stat st {};
        EXPECT_EQ(::stat((mountPoint / "Internal").c_str(), &st), 0);
        unmount();
        EXPECT_FALSE(isMounted(mountPoint));
        // The helper that would unmount after a crash ends with the mount.
        auto children = childPrograms();
        EXPECT_EQ(std::count(children.begin(), children.end(), "fusermount3"), 0);
    }
    stop = true;
    for (auto& t : churn) t.join();
}

TEST_F(BrowseTest, FoldersInAFolderOpenedAreListedAheadButNoDeeper) {
    for (const char* album : {"a", "b", "c"}) {
        fs::create_directories(phone / "Internal" / album / "deeper");
        writeFile(phone / "Internal" / album / "photo.jpg", album);
    }
    mount();
    ASSERT_EQ(namesIn(mountPoint / "Internal"), (std::vector<std::string>{"a", "b", "c"}));
    // Root, its two storages, Internal's three folders, and what those hold.
    auto items = [&] {
        std::smatch match;
        std::string status = mounted->statusJSON();
        std::regex_search(status, match, std::regex("\"items\":(\\d+)"));
        return match.empty() ? -1 : std::stoi(match[1]);
    };
    ASSERT_TRUE(eventually([&] { return items() == 1 + 2 + 3 + 3 * 2; })) << items();
    // Listed without a program opening them: they show while the phone is away.
    gate->close();
    for (const char* album : {"a", "b", "c"}) {
        SCOPED_TRACE(album);
        EXPECT_EQ(namesIn(mountPoint / "Internal" / album),
                  (std::vector<std::string>{"deeper", "photo.jpg"}));
    }
    // What a folder listed ahead holds is not listed in turn.
    std::error_code error;
    fs::directory_iterator deeper(mountPoint / "Internal" / "a" / "deeper", error);
    EXPECT_EQ(error.value(), EHOSTDOWN);
}

TEST_F(BrowseTest, ABigFolderListsCompletely) {
    constexpr int kFiles = 20000;
    fs::create_directories(phone / "Internal" / "big");
    for (int i = 0; i < kFiles; ++i)
        writeFile(phone / "Internal" / "big" / ("f" + std::to_string(i)), "");
    gate.reset();
    stopService();
    startService();
    // The service builds the whole listing on its one thread before it
    // sends a byte, and answers nothing else meanwhile; under sanitizers
    // that outlasts the probe that tells a hung phone from a slow one.
    quietLimit = std::chrono::seconds(5);
    mount();
    auto names = namesIn(mountPoint / "Internal" / "big");
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(names, namesIn(phone / "Internal" / "big"));
}

// The provider with the listing of one folder held back until released; the
// rest goes through. It tells whether a held listing is still awaited or the
// host gave up on it.
class HeldListing final : public ForwardingExtension<> {
  public:
    using ForwardingExtension::ForwardingExtension;
    ~HeldListing() override { release(); }

    void hold(zk::fp::ItemIdentifier container) {
        std::lock_guard lock(state_->mutex);
        state_->container = std::move(container);
    }
    std::size_t held() {
        std::lock_guard lock(state_->mutex);
        return state_->waiting.size();
    }
    bool abandoned() {
        std::lock_guard lock(state_->mutex);
        return state_->abandoned;
    }
    void release() {
        std::vector<std::function<void()>> go;
        {
            std::lock_guard lock(state_->mutex);
            state_->container.reset();
            go.swap(state_->waiting);
        }
        for (auto& f : go) f();
    }

    std::shared_ptr<zk::fp::Enumerator> enumerator(const zk::fp::ItemIdentifier& container,
                                                   const zk::fp::Request& request) override {
        auto inner = inner_->enumerator(container, request);
        std::lock_guard lock(state_->mutex);
        if (container != state_->container) return inner;
        return std::make_shared<Enumerator>(std::move(inner), state_);
    }

  private:
    struct State {
        std::mutex mutex;  // guards everything below
        std::optional<zk::fp::ItemIdentifier> container;
        std::vector<std::function<void()>> waiting;
        bool abandoned = false;
    };
    class Enumerator final : public zk::fp::Enumerator {
      public:
        Enumerator(std::shared_ptr<zk::fp::Enumerator> inner, std::shared_ptr<State> state)
            : inner_(std::move(inner)), state_(std::move(state)) {}
        void invalidate() override {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->waiting.empty()) state_->abandoned = true;
            }
            inner_->invalidate();
        }
        void enumerateItems(std::shared_ptr<zk::fp::EnumerationObserver> observer,
                            zk::fp::Page page) override {
            std::lock_guard lock(state_->mutex);
            state_->waiting.push_back(
                [inner = inner_, observer, page] { inner->enumerateItems(observer, page); });
        }
        void enumerateChanges(std::shared_ptr<zk::fp::ChangeObserver> observer,
                              zk::fp::SyncAnchor anchor) override {
            inner_->enumerateChanges(std::move(observer), std::move(anchor));
        }
        void currentSyncAnchor(
            std::function<void(std::optional<zk::fp::SyncAnchor>)> done) override {
            inner_->currentSyncAnchor(std::move(done));
        }

      private:
        std::shared_ptr<zk::fp::Enumerator> inner_;
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The identifier of the item at `names` below the root, asked of the provider.
zk::fp::ItemIdentifier identifierAt(const std::shared_ptr<zk::fp::ReplicatedExtension>& provider,
                                    const std::vector<std::string>& names) {
    BlockingHost host(provider, std::chrono::seconds(10));
    auto at = zk::fp::ItemIdentifier::rootContainer();
    for (const auto& name : names) {
        auto listing = host.list(at);
        auto found = std::find_if(listing.items.begin(), listing.items.end(),
                                  [&](const auto& item) { return item->filename() == name; });
        if (found == listing.items.end()) throw std::runtime_error("no item named " + name);
        at = (*found)->itemIdentifier();
    }
    return at;
}

// A folder whose listing is slow to come holds up that folder alone: the
// folder beside it lists meanwhile, and the slow one still arrives whole.
TEST_F(BrowseTest, AFolderListsWhileAnotherFoldersListingIsAwaited) {
    for (const char* album : {"quick", "slow"}) {
        fs::create_directories(phone / "Internal" / album);
        writeFile(phone / "Internal" / album / (std::string(album) + ".jpg"), album);
    }
    std::shared_ptr<HeldListing> held;
    wrapExtension = [&](std::shared_ptr<zk::fp::ReplicatedExtension> inner) {
        held = std::make_shared<HeldListing>(std::move(inner));
        return held;
    };
    mount();
    held->hold(identifierAt(held->inner(), {"Internal", "slow"}));
    std::vector<std::string> slowNames;
    std::string slowError;
    std::thread opener([&] {
        try {
            slowNames = namesIn(mountPoint / "Internal" / "slow");
        } catch (const std::exception& e) {
            slowError = e.what();
        }
    });
    ASSERT_TRUE(eventually([&] { return held->held() > 0; }));
    EXPECT_EQ(namesIn(mountPoint / "Internal" / "quick"), (std::vector<std::string>{"quick.jpg"}));
    // Listed while the slow listing was still awaited, not after the wait
    // for it ran out.
    EXPECT_FALSE(held->abandoned());
    EXPECT_GT(held->held(), 0u);
    held->release();
    opener.join();
    EXPECT_EQ(slowError, "");
    EXPECT_EQ(slowNames, (std::vector<std::string>{"slow.jpg"}));
}

}  // namespace
}  // namespace zk::host::testing
