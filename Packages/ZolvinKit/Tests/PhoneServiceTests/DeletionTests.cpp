// Recursive deletion that cannot finish: whatever survives stays listed
// where it was, changes report only what went, and a removal cut short by
// kill -9 is finished by the next run.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "Harness.h"
#include "Program.h"

namespace zolvin::service::testing {
namespace {

using DeletionTest = ServiceTest;

// Sets or clears the immutable flag (chattr +i); the errno on failure.
int setImmutable(const fs::path& path, bool on) {
    // Opening for reading is enough, as the flags are changed by ioctl and not by writing to the
    // file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (rc == 0) {
        // Changes one bit and keeps the others: SETFLAGS replaces the whole set, so the flags the
        // file already had must be read first.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    // Kept before close(), which may overwrite errno.
    int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Every name below `folder`, hidden ones included, sorted; what vanishes
// while it is read is left out.
std::vector<std::string> everythingBelow(const fs::path& folder) {
    std::vector<std::string> names;
    // With an error_code the iterator reports a folder that disappears under it instead of
    // throwing. The loop then ends, and the names read so far are returned.
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        names.push_back(it->path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// An immutable file cannot be unlinked, even by root, so its folders Kept and Trip cannot be
// emptied and must survive too. Everything else in the tree has to go, and the answer is 403
// although part of the work was done.
TEST_F(DeletionTest, WhatCannotBeRemovedStaysListedAndOnlyWhatWentIsReported) {
    const fs::path trip = root / "Internal" / "Trip";
    fs::create_directories(trip / "Kept");
    fs::create_directories(trip / "Gone");
    writeFile(trip / "a.jpg", "a");
    writeFile(trip / "Kept" / "b.jpg", "b");
    writeFile(trip / "Kept" / "locked.jpg", "locked");
    writeFile(trip / "Gone" / "c.jpg", "c");
    if (int error = setImmutable(trip / "Kept" / "locked.jpg", true))
        GTEST_SKIP() << "this file system cannot make a file immutable (chattr +i): "
                     << std::strerror(error);
    // Clears the flag however the test ends, since the scratch folder could not be removed
    // otherwise.
    struct Unlock {
        fs::path path;
        ~Unlock() { setImmutable(path, false); }
    } unlock{trip / "Kept" / "locked.jpg"};

    const std::vector<std::string> stay = {"Internal/Trip", "Internal/Trip/Kept",
                                           "Internal/Trip/Kept/locked.jpg"};
    const std::vector<std::string> go = {"Internal/Trip/a.jpg", "Internal/Trip/Kept/b.jpg",
                                         "Internal/Trip/Gone", "Internal/Trip/Gone/c.jpg"};
    std::map<std::string, std::string> ids;
    for (const auto& p : stay) ids[p] = idOf(p);
    for (const auto& p : go) ids[p] = idOf(p);
    // Taken after the tree has been listed, so the changes since then cover the deletion and not
    // the creation of these files.
    const std::string before = currentAnchor();

    Response r =
        http->request("DELETE", "item", {{"id", ids["Internal/Trip"]}, {"recursive", "1"}});
    EXPECT_EQ(r.status, 403) << r.body;

    for (const auto& p : stay) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(fs::exists(root / p));
        // The survivors must keep their old ids: a client that remembers them would otherwise see
        // a deletion and a new file.
        EXPECT_EQ(idOf(p), ids[p]);
        EXPECT_EQ(http->get("item", {{"id", ids[p]}}).status, 200);
    }
    for (const auto& p : go) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(fs::exists(root / p));
        EXPECT_FALSE(findEntry(p).has_value());
    }
    // Sets, because the order in which deletions are reported does not matter here.
    std::set<std::string> deleted, expected;
    for (const auto& d : changesSince(before).deleted) deleted.insert(d.id);
    for (const auto& p : go) expected.insert(ids[p]);
    EXPECT_EQ(deleted, expected);
    for (const auto& name : everythingBelow(root))
        EXPECT_EQ(name.find(".zolvin-"), std::string::npos) << "hidden on disk: " << name;
}

TEST_F(DeletionTest, ARemovalCutShortByAKillIsFinishedByTheNextRun) {
    // The fixture's service runs inside the test process, where SIGKILL would end the test too. It
    // gives way to a separate program on the same root and state folder.
    stop();
    const fs::path parent = root / "Internal" / "Parent";
    const fs::path big = parent / "Big";
    // 30 folders of 1000 files make the removal long enough to be caught half-way. With the
    // folders, Big and keep.txt, `total` is 30032.
    constexpr int folders = 30, files = 1000;
    for (int f = 0; f < folders; ++f) {
        fs::create_directories(big / std::to_string(f));
        for (int i = 0; i < files; ++i) writeFile(big / std::to_string(f) / std::to_string(i), "");
    }
    writeFile(parent / "keep.txt", "k");
    const std::size_t total = everythingBelow(parent).size();

    Program program({"--root", root.string(), "--state-dir", state.string()},
                    {"ZOLVIN_TOKEN=" + token});
    const std::uint16_t port = portOf(program.firstLine());
    ASSERT_NE(port, 0);
    // idOf() and the other helpers go through `http`, so it has to point at the program's port.
    http = std::make_unique<Http>(port, token);
    const std::string bigID = idOf("Internal/Parent/Big");
    // On a thread of its own, because the request does not return until the removal has ended or
    // the connection breaks. The exception must be caught inside: leaving the thread function, it
    // would terminate the test program.
    std::thread deleting([&] {
        try {
            Http(port, token).request("DELETE", "item", {{"id", bigID}, {"recursive", "1"}});
        } catch (const std::runtime_error&) {
            // Cut off by the kill: no answer.
        }
    });
    // Killed once the removal is under way.
    while (everythingBelow(parent).size() == total) std::this_thread::yield();
    program.signal(SIGKILL);
    program.wait();
    deleting.join();
    const std::size_t left = everythingBelow(parent).size();
    // With one name left, keep.txt, Big is already gone and there is nothing for the next run to
    // finish.
    if (left <= 1) GTEST_SKIP() << "the removal ended before it could be cut short";

    start();
    // No waiting after start(): the rest of the removal must be done by the time it returns, not
    // at some later moment.
    EXPECT_EQ(everythingBelow(parent), std::vector<std::string>{"keep.txt"});
    ASSERT_TRUE(findEntry("Internal/Parent/keep.txt").has_value());
    EXPECT_FALSE(findEntry("Internal/Parent/Big").has_value());
    EXPECT_EQ(http->get("item", {{"id", bigID}}).status, 404);
    ASSERT_EQ(http->request("DELETE", "item",
                            {{"id", idOf("Internal/Parent/keep.txt")}, {"recursive", "0"}})
                  .status,
              200);
    // Not recursive, so it also shows that Parent is truly empty, with no hidden remains inside.
    EXPECT_EQ(http->request("DELETE", "item", {{"id", idOf("Internal/Parent")}, {"recursive", "0"}})
                  .status,
              200);
}

}  // namespace
}  // namespace zolvin::service::testing
