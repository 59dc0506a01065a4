// Writing through the mount: every way a program changes a file ends as the
// same bytes in the service's folder, editors' saves keep the item, changes
// made on both sides keep both copies, and nothing is lost while the phone
// is away.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "BlockingHost.h"
#include "FileProviderExtension.h"
#include "Harness.h"
#include "Replica.h"
#include "URLLoading/URLError.h"

namespace zk::host::testing {
namespace {

// Changes files under mountPoint and reads the phone's folder directly, so both ends can be
// compared byte for byte. WriteTest puts old.txt on the phone and offers two conditions to wait
// for: arrives() polls a file on the phone, drained() asks the mount's status for pending uploads.
// Faults come from two places: closing the gate cuts the phone off, and HeldCalls, installed
// through wrapExtension before mount(), holds back an answer or fails deletions. Tests that check
// for leftovers wait until all is drained and unmount before they list the phone's folder.
class WriteTest : public MountTest {
  protected:
    void SetUp() override {
        MountTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        writeFile(phone / "Internal" / "old.txt", "0123456789abcdef");
    }

    // Waits until the phone's file holds exactly `want`.
    ::testing::AssertionResult arrives(
        const fs::path& onPhone, const std::string& want,
        std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        // Kept outside the lambda so that the failure message can give the size of what was last
        // read.
        std::string seen;
        bool ok = eventually(
            [&] {
                // With an error_code, exists() reports trouble as false instead of throwing out of
                // the poll.
                std::error_code ec;
                if (!fs::exists(onPhone, ec)) return false;
                try {
                    seen = readFile(onPhone);
                } catch (const std::exception&) {
                    // The file can be replaced between the check and the read; that counts as not
                    // there yet, and the poll goes on.
                    return false;
                }
                return seen == want;
            },
            deadline);
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << onPhone << " holds " << seen.size()
                                             << " bytes, not the " << want.size() << " expected";
    }

    // Finds the first "key":digits in the status, so "pendingUploads":6 gives 6. A missing key
    // gives -1, which no match can produce, so drained() is false rather than true when the status
    // lacks it.
    std::int64_t statusNumber(const std::string& key) {
        std::smatch match;
        // Has to be a named string: match holds iterators into it and is read after the search.
        std::string status = mounted->statusJSON();
        if (!std::regex_search(status, match, std::regex("\"" + key + "\":(\\d+)"))) return -1;
        return std::stoll(match[1]);
    }
    // Says that nothing waits, not that everything arrived: a refused upload leaves the pending
    // count at 0 too, as WhatThePhoneRefusesIsKeptListedAndNotRetried shows. Tests therefore pair
    // it with arrives() or a direct read.
    bool drained() { return statusNumber("pendingUploads") == 0; }

    // The identifier the phone gives a name under Internal, asked anew.
    std::string phoneIdentifierOf(const std::string& name) {
        zk::fp::Domain domain;
        domain.identifier = "phone";
        domain.displayName = "Phone";
        domain.userInfo =
            zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(gate->port()))},
                           {"token", zk::Value(token)}};
        // An extension of its own, apart from the mount's, so nothing the mount remembers can
        // colour the answer. It goes through the gate's port, so the gate has to be open.
        BlockingHost host(zolvin::makeExtension(domain), std::chrono::seconds(5));
        auto find = [&](const zk::fp::ItemIdentifier& folder,
                        const std::string& wanted) -> std::optional<zk::fp::ItemIdentifier> {
            for (const auto& item : host.list(folder).items)
                if (item->filename() == wanted) return item->itemIdentifier();
            return std::nullopt;
        };
        auto internal = find(zk::fp::ItemIdentifier::rootContainer(), "Internal");
        // A missing folder or a missing name both end as an empty string.
        if (!internal) return {};
        auto item = find(*internal, name);
        return item ? item->rawValue : std::string();
    }
};

// The provider the mount uses, with two faults a test can set: the answer to
// the next creation is kept back (the file is on the phone, the sender still
// waits) until released, which must be within the mount's call deadline (the
// sender then gives up waiting and retries); and deletions fail as a server
// error would (retried later) until released.
class HeldCalls final : public ForwardingExtension<> {
  public:
    using ForwardingExtension::ForwardingExtension;
    // A test that stops early on a failed assertion may leave an answer held; this sends it
    // instead of dropping it.
    ~HeldCalls() override { release(); }

    // Applies to one creation: createItem clears the flag as it reads it.
    void holdNextCreationAnswer() {
        std::lock_guard lock(mutex_);
        holdCreation_ = true;
    }
    void failDeletions() {
        std::lock_guard lock(mutex_);
        failDeletions_ = true;
    }
    // Grows when the inner extension has answered, not when the creation starts, so 1 means the
    // phone's work is finished and only the news of it is missing.
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::size_t deletionsFailed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    // Call it for a held creation only after held() has shown its answer. A creation picked for
    // holding whose answer comes later is still stored, and waits for the next release() or the
    // destructor.
    void release() {
        std::vector<std::function<void()>> go;
        {
            std::lock_guard lock(mutex_);
            holdCreation_ = failDeletions_ = false;
            // The answers are taken out under the lock but run after it is dropped: a completion
            // may lead to another call on this object, and the mutex cannot be locked twice by one
            // thread.
            go.swap(held_);
        }
        for (auto& f : go) f();
    }

    std::shared_ptr<zk::Progress> createItem(std::shared_ptr<const zk::fp::Item> item,
                                             zk::fp::ItemFields fields,
                                             std::optional<std::string> contents,
                                             zk::fp::CreateItemOptions options,
                                             const zk::fp::Request& request,
                                             zk::fp::ItemChangeCompletion done) override {
        bool hold;
        {
            std::lock_guard lock(mutex_);
            // Reads and clears in one step, so when the sender gives up and retries, the second
            // attempt passes straight through. The lock ends with this block because the
            // completion below takes it again and could run inside the forwarded call.
            hold = std::exchange(holdCreation_, false);
        }
        if (!hold) return inner_->createItem(item, fields, contents, options, request, done);
        // The creation itself is forwarded at once; only its completion is swapped for one that
        // stores the answer.
        return inner_->createItem(
            item, fields, contents, options, request,
            [this, done](std::shared_ptr<const zk::fp::Item> made, zk::fp::ItemFields f, bool b,
                         std::optional<zk::PlatformError> error) {
                std::lock_guard lock(mutex_);
                // Captures by copy, since the answer's arguments are gone once this callback
                // returns.
                held_.push_back([=] { done(made, f, b, error); });
            });
    }
    std::shared_ptr<zk::Progress> deleteItem(const zk::fp::ItemIdentifier& identifier,
                                             zk::fp::ItemVersion base,
                                             zk::fp::DeleteItemOptions options,
                                             const zk::fp::Request& request,
                                             zk::fp::ErrorCompletion done) override {
        {
            std::lock_guard lock(mutex_);
            // Unlike the creation flag this one stays set, so each retry fails too and adds to the
            // count until release().
            if (failDeletions_) {
                ++failed_;
                done(zk::URLError(zk::URLError::badServerResponse, "the phone failed"));
                return zk::Progress::make(0);
            }
        }
        return inner_->deleteItem(identifier, base, options, request, std::move(done));
    }

  private:
    std::mutex mutex_;  // guards everything below
    bool holdCreation_ = false, failDeletions_ = false;
    std::size_t failed_ = 0;
    // Completions with their arguments already bound, in the order the answers came.
    std::vector<std::function<void()>> held_;
};

// O_CLOEXEC keeps the descriptor out of programs the tests start, where a copy would keep the file
// open after the test closed it. The mode matters only with O_CREAT.
int openAt(const fs::path& p, int flags) {
    return ::open(p.c_str(), flags | O_CLOEXEC, 0644);
}

// A short write counts as failure. Linux ignores the offset of pwrite on an O_APPEND descriptor
// and writes at the end, so the append cases call write() instead.
bool writeAt(int fd, const std::string& bytes, off_t offset) {
    return ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

TEST_F(WriteTest, EveryWritePathEndsByteIdenticalOnThePhone) {
    mount();
    fs::path in = mountPoint / "Internal";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> act;
        std::string want;
    };
    // Each case runs on a name of its own, case-0.bin onwards, and leaves exactly one file with
    // the bytes in want.
    const std::vector<Case> cases = {
        {"a new file", [](const fs::path& p) { writeFile(p, "fresh contents"); }, "fresh contents"},
        {"an empty new file",
         [](const fs::path& p) {
             int fd = openAt(p, O_WRONLY | O_CREAT | O_EXCL);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         ""},
        {"O_TRUNC over the old file",
         [&](const fs::path& p) {
             // Starts from 16 bytes, so anything the truncation failed to drop would show behind
             // the 3 new ones.
             fs::copy_file(in / "old.txt", p);
             int fd = openAt(p, O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(writeAt(fd, "new", 0));
             ::close(fd);
         },
         "new"},
        {"O_APPEND",
         [&](const fs::path& p) {
             writeFile(p, "head-");
             int fd = openAt(p, O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "tail", 4), 4);
             ::close(fd);
         },
         "head-tail"},
        {"in the middle of a file only the phone had",
         [&](const fs::path& p) {
             // Written on the phone, and only its existence is checked through the mount, so the
             // test has not read the contents when it writes. Two bytes at offset 4 must leave the
             // other eight as the phone had them.
             writeFile(phone / "Internal" / p.filename(), "AAAAAAAAAA");
             ASSERT_TRUE(eventually([&] { return fs::exists(p); }));
             int fd = openAt(p, O_RDWR);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(writeAt(fd, "bb", 4));
             ::close(fd);
         },
         "AAAAbbAAAA"},
        {"sparse: a write past the end",
         [&](const fs::path& p) {
             int fd = openAt(p, O_WRONLY | O_CREAT);
             ASSERT_GE(fd, 0);
             // One byte at offset 100000 makes a file of 100001 bytes, and the gap has to reach
             // the phone as zeros.
             ASSERT_TRUE(writeAt(fd, "x", 100000));
             ::close(fd);
         },
         std::string(100000, '\0') + "x"},
        {"ftruncate to grow, then to shrink",
         [&](const fs::path& p) {
             int fd = openAt(p, O_RDWR | O_CREAT);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(writeAt(fd, "123456", 0));
             // Six bytes grow to ten, the last four zeros, then shrink to three: neither the zeros
             // nor "456" may survive.
             ASSERT_EQ(::ftruncate(fd, 10), 0);
             ASSERT_EQ(::ftruncate(fd, 3), 0);
             ::close(fd);
         },
         "123"},
        {"truncate by name, of a closed file",
         [&](const fs::path& p) {
             writeFile(p, "abcdefgh");
             ASSERT_TRUE(drained() || true);
             // Cutting to 5 leaves "abcde"; growing to 7 must add two zeros and not bring back the
             // "fg" that stood there.
             ASSERT_EQ(::truncate(p.c_str(), 5), 0);
             ASSERT_EQ(::truncate(p.c_str(), 7), 0);
         },
         std::string("abcde\0\0", 7)},
        {"two descriptors writing the same file",
         [&](const fs::path& p) {
             // The first descriptor is closed while the second is still open, so its close must
             // not settle the contents for good: the later "bb" at offset 4 has to join the "aaaa"
             // already written.
             int a = openAt(p, O_WRONLY | O_CREAT);
             int b = openAt(p, O_WRONLY);
             ASSERT_GE(a, 0);
             ASSERT_GE(b, 0);
             ASSERT_TRUE(writeAt(a, "aaaa", 0));
             ::close(a);
             ASSERT_TRUE(writeAt(b, "bb", 4));
             ::close(b);
         },
         "aaaabb"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "case-" + std::to_string(n++) + ".bin";
        c.act(in / name);
        // A failed ASSERT inside a case returns only from its lambda, so the test has to stop here
        // itself.
        if (::testing::Test::HasFatalFailure()) return;
        // What the mount shows at once, and then the phone.
        EXPECT_EQ(readFile(in / name), c.want);
        EXPECT_TRUE(arrives(phone / "Internal" / name, c.want));
    }
    EXPECT_TRUE(eventually([&] { return drained(); }));
    unmount();
    // Nothing else reached the phone: no temporary, no second copy.
    std::vector<std::string> names = namesIn(phone / "Internal");
    // The nine cases leave one file each, and old.txt from SetUp makes ten.
    EXPECT_EQ(names.size(), cases.size() + 1) << ::testing::PrintToString(names);
}

TEST_F(WriteTest, FsyncReturnsOnceTheContentsAreOnThePhone) {
    mount();
    fs::path p = mountPoint / "Internal" / "synced.txt";
    int fd = openAt(p, O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAt(fd, "first", 0));
    ASSERT_EQ(::fsync(fd), 0);
    // Read at once, without arrives(): polling would hide an fsync that returned too early.
    EXPECT_EQ(readFile(phone / "Internal" / "synced.txt"), "first");
    ASSERT_TRUE(writeAt(fd, "-second", 5));
    ASSERT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(readFile(phone / "Internal" / "synced.txt"), "first-second");
    ::close(fd);

    // The phone away: fsync says so instead of pretending.
    gate->close();
    // Opening and writing still work with the gate closed; only the sync, which needs the phone,
    // has to report the failure.
    fd = openAt(mountPoint / "Internal" / "synced.txt", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "!", 1), 1);
    EXPECT_EQ(::fsync(fd), -1);
    EXPECT_EQ(errno, EHOSTDOWN);
    ::close(fd);
    gate->open();
    // The failed sync must not cost the data: the "!" is still waiting and goes out once the gate
    // is open, with no further write.
    EXPECT_TRUE(arrives(phone / "Internal" / "synced.txt", "first-second!"));
}

// The phone's content version is the size and the whole second of the last
// change, so an edit that keeps the size can come back under the version the
// cache already holds: what was sent must be read, not the older copy.
TEST_F(WriteTest, AnEditReadsBackWhenThePhoneRepeatsTheVersionOfTheCachedCopy) {
    const fs::path onPhone = phone / "Internal" / "same.bin";
    writeFile(onPhone, std::string(1000, 'a'));
    // A whole second in the past, so the time can be put back exactly later on.
    const timespec earlier[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, onPhone.c_str(), earlier, 0), 0);
    mount();
    const fs::path p = mountPoint / "Internal" / "same.bin";
    // Not just a check: this read makes the mount fetch the 'a' bytes under the version of size
    // 1000 and time 1700000000.
    ASSERT_EQ(readFile(p), std::string(1000, 'a'));

    int fd = openAt(p, O_WRONLY);
    ASSERT_GE(fd, 0);
    // The same 1000 bytes in length, so only the time can tell the two contents apart.
    ASSERT_TRUE(writeAt(fd, std::string(1000, 'b'), 0));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    // With nothing pending, the reads below cannot be answered from an upload still waiting.
    ASSERT_TRUE(eventually([&] { return drained(); }));
    ASSERT_EQ(readFile(onPhone), std::string(1000, 'b'));

    // The phone's file now reads as the version first fetched.
    ASSERT_EQ(::utimensat(AT_FDCWD, onPhone.c_str(), earlier, 0), 0);
    // The old time showing in the mount means it has taken in the repeated version; reading
    // earlier would prove nothing.
    ASSERT_TRUE(eventually([&] {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec == 1700000000;
    }));
    EXPECT_EQ(readFile(p), std::string(1000, 'b'));
    // And from a fresh mount, where nothing of the file is in the kernel.
    unmount();
    mount();
    EXPECT_EQ(readFile(p), std::string(1000, 'b'));
}

// Checks identity as well as bytes: the identifier is asked for before mounting and again after
// each save, and must be the same, however many files the editor went through.
TEST_F(WriteTest, EditorsSavesKeepOneFileWithTheSameIdentifier) {
    struct Save {
        const char* what;
        std::function<void(const fs::path& folder, const std::string& name)> save;
        std::vector<std::string> alsoLeft;  // names the save leaves beside the file
    };
    const std::vector<Save> saves = {
        {"a temporary renamed over the file",
         [](const fs::path& folder, const std::string& name) {
             writeFile(folder / ("." + name + ".tmp"), "new contents");
             ASSERT_EQ(
                 std::rename((folder / ("." + name + ".tmp")).c_str(), (folder / name).c_str()), 0);
         },
         {}},
        {"a temporary synced, closed, then renamed over",
         [](const fs::path& folder, const std::string& name) {
             fs::path temporary = folder / (name + ".swp");
             int fd = openAt(temporary, O_WRONLY | O_CREAT | O_EXCL);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(writeAt(fd, "new contents", 0));
             // The sync asks for the temporary's contents to be sent before the rename. Even so
             // the identifier must stay that of the document, and no .swp name may be left on the
             // phone.
             ASSERT_EQ(::fsync(fd), 0);
             ::close(fd);
             ASSERT_EQ(std::rename(temporary.c_str(), (folder / name).c_str()), 0);
         },
         {}},
        {"a backup copy kept, then a temporary renamed over",
         [](const fs::path& folder, const std::string& name) {
             // The backup is a copy taken before the save, so it must arrive with "old contents"
             // and stay; this is the one case with an entry in alsoLeft.
             fs::copy_file(folder / name, folder / (name + "~"));
             writeFile(folder / (name + ".new"), "new contents");
             ASSERT_EQ(std::rename((folder / (name + ".new")).c_str(), (folder / name).c_str()), 0);
         },
         {"~"}},
        {"sed -i",
         [](const fs::path& folder, const std::string& name) {
             // GNU sed writes a temporary in the same folder and renames it over the file, which
             // makes this the first pattern again, done by a real program.
             std::string command = "sed -i s/old/new/ '" + (folder / name).string() + "'";
             ASSERT_EQ(std::system(command.c_str()), 0);
         },
         {}},
        {"cp onto the file",
         [&](const fs::path& folder, const std::string& name) {
             writeFile(scratch / "source", "new contents");
             std::string command =
                 "cp '" + (scratch / "source").string() + "' '" + (folder / name).string() + "'";
             // cp truncates and rewrites the existing file, so here no rename takes place and the
             // contents change in place.
             ASSERT_EQ(std::system(command.c_str()), 0);
         },
         {}},
    };
    std::vector<std::string> identifiers;
    for (std::size_t i = 0; i < saves.size(); ++i)
        writeFile(phone / "Internal" / ("doc" + std::to_string(i) + ".txt"), "old contents");
    for (std::size_t i = 0; i < saves.size(); ++i)
        identifiers.push_back(phoneIdentifierOf("doc" + std::to_string(i) + ".txt"));
    mount();
    std::vector<std::string> expected = {"old.txt"};
    for (std::size_t i = 0; i < saves.size(); ++i) {
        SCOPED_TRACE(saves[i].what);
        std::string name = "doc" + std::to_string(i) + ".txt";
        // Two failed lookups would both give an empty string and compare equal below.
        ASSERT_FALSE(identifiers[i].empty());
        saves[i].save(mountPoint / "Internal", name);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(readFile(mountPoint / "Internal" / name), "new contents");
        EXPECT_TRUE(arrives(phone / "Internal" / name, "new contents"));
        // Waits for the mount's remaining work before the phone is asked which identifier now has
        // the name.
        EXPECT_TRUE(eventually([&] { return drained(); }));
        EXPECT_EQ(phoneIdentifierOf(name), identifiers[i]) << "the phone saw a new file";
        expected.push_back(name);
        for (const auto& suffix : saves[i].alsoLeft) {
            expected.push_back(name + suffix);
            EXPECT_TRUE(arrives(phone / "Internal" / (name + suffix), "old contents"));
        }
    }
    // Sorted to match the order namesIn() gives: five documents, one backup and old.txt, seven
    // names in all.
    std::sort(expected.begin(), expected.end());
    unmount();
    EXPECT_EQ(namesIn(phone / "Internal"), expected) << "a temporary reached the phone";
}

TEST_F(WriteTest, AFileChangedOnBothSidesKeepsBothCopies) {
    writeFile(phone / "Internal" / "notes.txt", "phone: first");
    mount();
    fs::path mine = mountPoint / "Internal" / "notes.txt";
    int fd = openAt(mine, O_RDWR);
    ASSERT_GE(fd, 0);
    // Replaces the first five bytes of "phone: first", so our side becomes "ours!: first", the
    // text expected in the conflict copy.
    ASSERT_TRUE(writeAt(fd, "ours!", 0));
    // Meanwhile the phone's copy changes; the marker shows the mount has seen it.
    writeFile(phone / "Internal" / "notes.txt", "phone: second, longer");
    // Written after the change, so seeing it in the mount is the sign that the listing has caught
    // up. The descriptor stays open until then, which makes the close send an edit based on
    // contents the phone no longer has.
    writeFile(phone / "Internal" / "marker", "m");
    ASSERT_TRUE(eventually([&] { return fs::exists(mountPoint / "Internal" / "marker"); }));
    ::close(fd);

    // Fixes the shape of the date and the six-digit time but leaves the text before them open.
    std::regex conflict(R"(notes \(conflict .+ \d{4}-\d{2}-\d{2} \d{6}\)\.txt)");
    std::string copy;
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : namesIn(phone / "Internal"))
            if (std::regex_match(name, conflict)) copy = name;
        // Waits for the drain as well as the name, since the copy's contents are read right
        // afterwards.
        return !copy.empty() && drained();
    })) << ::testing::PrintToString(namesIn(phone / "Internal"));
    // The phone's side keeps the plain name, and ours moves to the copy.
    EXPECT_EQ(readFile(phone / "Internal" / "notes.txt"), "phone: second, longer");
    EXPECT_EQ(readFile(phone / "Internal" / copy), "ours!: first");
    EXPECT_EQ(statusNumber("conflictsKept"), 1);
    EXPECT_NE(mounted->statusJSON().find(copy), std::string::npos);
    // The mount shows both, each with its own contents.
    EXPECT_TRUE(eventually([&] {
        return fs::exists(mountPoint / "Internal" / copy) &&
               readFile(mine) == "phone: second, longer";
    }));
    EXPECT_EQ(readFile(mountPoint / "Internal" / copy), "ours!: first");
}

TEST_F(WriteTest, WritesMadeWhileThePhoneIsAwayArriveWhenItAnswers) {
    mount();
    fs::path in = mountPoint / "Internal";
    // Looks into the folder while the phone still answers, before the gate closes.
    ASSERT_TRUE(fs::exists(in / "old.txt"));
    gate->close();
    for (int i = 0; i < 5; ++i) writeFile(in / ("away-" + std::to_string(i)), std::to_string(i));
    writeFile(in / "old.txt", "changed while away");
    // Closing never waited for the phone, and the mount shows the new state.
    EXPECT_EQ(readFile(in / "old.txt"), "changed while away");
    // Five new files and one changed file, each waiting once.
    EXPECT_EQ(statusNumber("pendingUploads"), 6);
    // Proves that the gate really kept the change back, so the arrivals below are due to its
    // opening.
    EXPECT_EQ(readFile(phone / "Internal" / "old.txt"), "0123456789abcdef");
    gate->open();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(arrives(phone / "Internal" / ("away-" + std::to_string(i)), std::to_string(i)));
    EXPECT_TRUE(arrives(phone / "Internal" / "old.txt", "changed while away"));
    EXPECT_TRUE(eventually([&] { return drained(); }));
}

TEST_F(WriteTest, WhatThePhoneRefusesIsKeptListedAndNotRetried) {
    // A phone with 256 KiB free: the upload is refused for want of room.
    fs::path small = phone / "SD";
    // Mounting needs privileges the test may not have, so failure here skips the test.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    // Detaches the tmpfs however the test ends, including an ASSERT that returns early. MNT_DETACH
    // works even while something still has the folder open.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmountLater{small};
    mount();
    // 1048576 bytes against 262144 of room, four times what fits.
    std::string big(1 << 20, 'b');
    writeFile(mountPoint / "SD" / "big.bin", big);
    std::string error;
    ASSERT_TRUE(eventually([&] {
        std::string status = mounted->statusJSON();
        std::smatch failed;
        // The lazy .*? stops at the first "error" after big.bin, and the group takes its text up
        // to the closing quote.
        if (!std::regex_search(
                status, failed,
                std::regex(R"re("failedUploads":\[\{"name":"big.bin".*?"error":"([^"]*)")re")))
            return false;
        error = failed[1].str();
        return true;
    })) << mounted->statusJSON();
    // A refused upload moves from the pending count to the failed list, so the mount does not look
    // busy forever.
    EXPECT_EQ(statusNumber("pendingUploads"), 0);
    // Ours stays readable here, and nothing half-made stays on the phone.
    EXPECT_EQ(readFile(mountPoint / "SD" / "big.bin"), big);
    EXPECT_FALSE(fs::exists(small / "big.bin"));
    EXPECT_FALSE(error.empty());
    // The mount has to be gone before its database is opened here, so the row read is its last
    // word.
    unmount();
    Replica replica((stateFolder() / "replica.sqlite").string());
    // pending() lists the failed row too, although the status counts 0 pending uploads.
    auto rows = replica.pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "failed");
    // One attempt shows that the refusal was taken as final, unlike an unreachable phone, where
    // uploads wait and go out later.
    EXPECT_EQ(rows[0].attempts, 1);
}

// A file removed while its creation is on the way: the removal waits for the
// phone's answer and removes the phone's copy, so a new file of that name
// takes the name on the phone, not a conflict copy beside the old one.
TEST_F(WriteTest, AFileRemovedWhileItsCreationIsSentLeavesItsNameToTheNextFile) {
    std::shared_ptr<HeldCalls> held;
    // Called during mount(), which fills held; the tests use held only after mount() has returned.
    wrapExtension = [&](std::shared_ptr<zk::fp::ReplicatedExtension> inner) {
        held = std::make_shared<HeldCalls>(std::move(inner));
        return held;
    };
    mount();
    const fs::path mine = mountPoint / "Internal" / "n.txt";
    held->holdNextCreationAnswer();
    writeFile(mine, "first");
    // On the phone, its answer not yet back.
    ASSERT_TRUE(eventually([&] { return held->held() == 1; }));
    ASSERT_TRUE(arrives(phone / "Internal" / "n.txt", "first"));
    int removed = -1;
    // Runs on its own thread because the unlink waits for the held answer, which this thread has
    // to release. No ASSERT may stand between here and join(): returning with the thread still
    // joinable would end the program.
    std::thread remover([&] { removed = errnoOf(::unlink(mine.c_str())); });
    // Gives the unlink time to reach the mount and start waiting before the answer is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held->release();
    remover.join();
    ASSERT_EQ(removed, 0);
    writeFile(mine, "second");
    EXPECT_TRUE(arrives(phone / "Internal" / "n.txt", "second"));
    ASSERT_TRUE(eventually([&] { return drained(); }));
    EXPECT_EQ(readFile(mine), "second");
    unmount();
    // The whole list is compared, so a conflict copy beside n.txt would fail the test.
    EXPECT_EQ(namesIn(phone / "Internal"), (std::vector<std::string>{"n.txt", "old.txt"}));
}

// An editor's save whose removal of the temporary waits for a retry: the
// phone reporting the temporary meanwhile (here, changed on the phone) does
// not bring it back into the mount beside the saved file.
TEST_F(WriteTest, AReplacedFileStaysGoneWhileItsDeletionWaits) {
    writeFile(phone / "Internal" / "new.txt", "from the phone");
    std::shared_ptr<HeldCalls> held;
    wrapExtension = [&](std::shared_ptr<zk::fp::ReplicatedExtension> inner) {
        held = std::make_shared<HeldCalls>(std::move(inner));
        return held;
    };
    mount();
    const fs::path folder = mountPoint / "Internal";
    ASSERT_EQ(namesIn(folder), (std::vector<std::string>{"new.txt", "old.txt"}));
    // Set before the save, so the first attempt to delete the temporary already fails.
    held->failDeletions();
    writeFile(folder / "new.txt", "ours");
    // Leaves two things to do on the phone: new contents for old.txt and the deletion of new.txt,
    // which is the one that fails.
    ASSERT_EQ(std::rename((folder / "new.txt").c_str(), (folder / "old.txt").c_str()), 0);
    // One failure seen means the deletion was tried and now waits for its retry, the state this
    // test is about.
    ASSERT_TRUE(eventually([&] { return held->deletionsFailed() > 0; }));
    writeFile(phone / "Internal" / "new.txt", "changed on the phone");
    writeFile(phone / "Internal" / "marker", "m");
    // The marker was written after new.txt changed, so once it shows, the mount has had its chance
    // to bring new.txt back.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "marker"); }));
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"marker", "old.txt"}));
    EXPECT_EQ(readFile(folder / "old.txt"), "ours");
    // Deletions go through from here on, so the waiting retry can succeed and the pending count
    // can fall to 0.
    held->release();
    EXPECT_TRUE(arrives(phone / "Internal" / "old.txt", "ours"));
    EXPECT_TRUE(eventually([&] { return drained(); }));
    // Checked again after the drain: the finished deletion must not let new.txt return either,
    // though the phone had changed it meanwhile.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"marker", "old.txt"}));
}

}  // namespace
}  // namespace zk::host::testing
