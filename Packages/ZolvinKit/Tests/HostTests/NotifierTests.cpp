// Notifications against a private session bus of the test's own, with a
// notification service on it that records what it is asked to show.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Notifier.h"
#include "PrivateBus.h"
#include "TestSupport.h"

namespace zk::host {
namespace {

using testing::PrivateBus;
using testing::RecordingNotificationService;

// Posts three messages and expects two shown and one logged. The second shares the key
// "offline:pixel" with the first and falls within the one-minute interval, so it is held back even
// though its body differs; the third has an empty key and goes through.
TEST(Notifier, MessagesReachTheNotificationServiceAndRepeatsAreRateLimited) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    RecordingNotificationService service(bus.address());
    ASSERT_TRUE(service.ready());

    Notifier notifier(bus.address(), std::chrono::minutes(1));
    notifier.post({"Pixel 7 is offline", "Cached files stay readable.", "offline:pixel", false});
    notifier.post({"Pixel 7 is offline", "again", "offline:pixel", false});
    notifier.post({"Conflict kept", "report (conflict ann 2026-12-17 101010).txt", "", true});
    // The recorded messages are compared once, without retrying, so the posts must have been dealt
    // with before this returns.
    notifier.flush();

    EXPECT_EQ(service.shown(),
              (std::vector<std::string>{
                  "ZolvinKit|Pixel 7 is offline|Cached files stay readable.",
                  "ZolvinKit|Conflict kept|report (conflict ann 2026-12-17 101010).txt"}));
    // Shown and logged add up to the three posts: the held-back repeat is counted as logged, not
    // lost.
    EXPECT_EQ(notifier.shown(), 2u);
    EXPECT_EQ(notifier.logged(), 1u);
}

TEST(Notifier, WithoutABusOrAServiceMessagesAreLoggedAndNothingHangs) {
    zk::testing::ScratchFolder scratch;
    // The scratch folder is fresh, so no socket exists at this path and connecting fails.
    Notifier noBus("unix:path=" + scratch.file("no-such-bus"));
    noBus.post({"Pixel 7 is back", "", "", false});
    noBus.flush();
    EXPECT_EQ(noBus.shown(), 0u);
    EXPECT_EQ(noBus.logged(), 1u);

    PrivateBus bus;
    // Comes after the first half, which needs no daemon and so is checked on every machine.
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    // A bus with no notification service on it.
    Notifier noService(bus.address());
    // Here the connection works but nobody answers for notifications, and the message must still
    // end up logged.
    noService.post({"Pixel 7 is back", "", "", false});
    noService.flush();
    EXPECT_EQ(noService.shown(), 0u);
    EXPECT_EQ(noService.logged(), 1u);
}

}  // namespace
}  // namespace zk::host
