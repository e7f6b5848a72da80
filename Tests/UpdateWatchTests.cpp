#include "EngineHarness.h"
#include "FirmwareComparison.h"
#include "TestSupport.h"
#include "TextFrontEnd.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "engine/UpdateTracker.h"
#include "platform/SleepInhibitor.h"
#include "support/Logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <unistd.h>

// What both front ends get from the engine layer: the version advice, the update under way
// followed from the reports, and the computer kept awake meanwhile, against a mock logind on a
// private bus (never the machine's own).

TEST (FirmwareComparison, TellsUpgradeReinstallAndDowngradeApart)
{
    using Kind = FirmwareComparison::Kind;

    const struct
    {
        const char* installed;
        const char* chosen;
        Kind kind;
    } cases[] = {
        {"1.1.2", "1.2.0", Kind::upgrade},     {"1.2.0", "1.2.0", Kind::sameVersion},
        {"1.9.0", "1.2.0", Kind::downgrade},   {"1.2.0p3", "1.2.0", Kind::upgrade},
        {"1.2.0", "1.2.0p3", Kind::downgrade}, {"Unknown", "1.2.0", Kind::unknown},
        {"No device", "1.2.0", Kind::unknown}, {"", "1.2.0", Kind::unknown},
        {"1.2.0", "", Kind::unknown},
    };

    for (const auto& c : cases)
        EXPECT_EQ (FirmwareComparison::compare (c.installed, c.chosen), c.kind) << c.installed << " / " << c.chosen;
}

namespace
{
struct Step
{
    const char* state; ///< entered, or null for a progress report
    double progress;   ///< the report when state is null
    bool underWay;     ///< afterwards
    int image;         ///< afterwards
};

void follow (const char* deviceName, const std::vector<Step>& steps)
{
    FirmwareUpdater loader (deviceName, false);
    juce::XmlDocument document (EngineHarness::builtInDocument());
    loader.parseXml (document);
    ASSERT_NE (loader.getStatesMachine(), nullptr);

    UpdateTracker tracker;
    tracker.watch (*loader.getStatesMachine());
    juce::StringArray changes;
    tracker.addListener ([&changes] (bool underWay) { changes.add (underWay ? "begins" : "ends"); });

    for (const auto& step : steps)
    {
        if (step.state != nullptr)
            tracker.stateEntered (step.state);
        else
            tracker.progressChanged (step.progress);

        SCOPED_TRACE (step.state != nullptr ? juce::String (step.state) : juce::String (step.progress));
        EXPECT_EQ (tracker.isUnderWay(), step.underWay);
        EXPECT_EQ (tracker.getImageNumber(), step.image);
    }

    EXPECT_EQ (changes.joinIntoString (" "), "begins ends");
}
} // namespace

TEST (UpdateTracker, AQuarn7UpdateLastsFromTheFirstImageToTheEndOfTheLast)
{
    follow ("Quarn 7", {{"Idle, no device", 0, false, 0},
                        {"Idle, device detected", 0, false, 0},
                        {"Waiting for erase", 0, false, 0},
                        {"DSP download", 0, true, 1},
                        {nullptr, 0.5, true, 1},
                        {nullptr, 1.0, true, 1},
                        {"Waiting for reattach, DSP", 0, true, 1}, // restarting between the phases
                        {"Waiting for reattach, DSP check", 0, true, 1},
                        {"Panel erase", 0, true, 2},
                        {nullptr, 1.0, true, 2},
                        {"Panel download", 0, true, 3},
                        {nullptr, 0.5, true, 3},
                        {nullptr, 1.0, false, 3},
                        {"Download complete", 0, false, 3}});
}

TEST (UpdateTracker, AResumedPanelUpdateStartsAtItsOwnImage)
{
    follow ("Quarn 7", {{"Idle, no device", 0, false, 0},
                        {"Idle, panel update mode", 0, false, 0},
                        {"Panel erase", 0, true, 2},
                        {nullptr, 1.0, true, 2},
                        {"Panel download", 0, true, 3},
                        {nullptr, 1.0, false, 3}});
}

TEST (UpdateTracker, AFailedOrCancelledUpdateEndsWhereTheOwnerCanStartAgain)
{
    // A broken transfer: the instrument waits in its bootloader for Install.
    follow ("Quarn 7",
            {{"DSP download", 0, true, 1}, {nullptr, 0.4, true, 1}, {"Error, bootloader detected", 0, false, 1}});
    // An Aurelon cancelled while erasing goes back to the start.
    follow (
        "Aurelon",
        {{"Idle, bootloader detected", 0, false, 0}, {"Firmware erase", 0, true, 0}, {"Idle, no device", 0, false, 0}});
}

namespace
{
/** A logind of python3-dbusmock on a bus of its own, which DBUS_SYSTEM_BUS_ADDRESS points at
    for the object's life. */
class MockLogind
{
public:
    MockLogind()
    {
        address = "unix:path=" + (folder / "system_bus_socket").getFullPathName();

        if (const char* value = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS"))
            previousAddress = value, hadAddress = true;

        setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.toRawUTF8(), 1);

        if (!bus.start (juce::StringArray{"dbus-daemon", "--session", "--nofork", "--address=" + address}, 0))
            return;

        // The mock reads the address of its "system" bus from the environment set above.
        if (!logind.start (juce::StringArray{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                           0))
            return;

        for (int attempt = 0; attempt < attempts && !ready; ++attempt)
        {
            ready = call ("org.freedesktop.login1.Manager.ListInhibitors").second;

            if (!ready)
                juce::Thread::sleep (attemptIntervalMs);
        }
    }

    ~MockLogind()
    {
        logind.kill();
        bus.kill();

        if (hadAddress)
            setenv ("DBUS_SYSTEM_BUS_ADDRESS", previousAddress.toRawUTF8(), 1);
        else
            unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
    }

    bool isReady() const { return ready; }

    /** The inhibitors the mock holds, as dbus-send prints them. */
    juce::String listInhibitors() const { return call ("org.freedesktop.login1.Manager.ListInhibitors").first; }

    bool waitUntilInhibitors (const std::function<bool (const juce::String&)>& condition) const
    {
        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            if (condition (listInhibitors()))
                return true;

            juce::Thread::sleep (attemptIntervalMs);
        }

        return false;
    }

private:
    // Asked often, for ten seconds at most: a query costs the mock some 15 ms.
    static constexpr int attemptIntervalMs = 20;
    static constexpr int attempts = 10000 / attemptIntervalMs;

    std::pair<juce::String, bool> call (const juce::String& method) const
    {
        juce::ChildProcess send;

        if (!send.start (juce::StringArray{"dbus-send", "--bus=" + address, "--print-reply",
                                           "--dest=org.freedesktop.login1", "/org/freedesktop/login1", method}))
            return {{}, false};

        const auto output = send.readAllProcessOutput();
        return {output, send.waitForProcessToFinish (5000) && send.getExitCode() == 0};
    }

    TestSupport::TemporaryFolder folder;
    juce::String address, previousAddress;
    bool hadAddress = false;
    juce::ChildProcess bus, logind;
    bool ready = false;
};
} // namespace

TEST (SleepInhibitor, HoldsALogindSleepAndIdleLockWithItsReason)
{
    const MockLogind logind;
    ASSERT_TRUE (logind.isReady()) << "dbus-daemon and python3-dbusmock (scripts/setup)";

    SleepInhibitor inhibitor;
    ASSERT_TRUE (inhibitor.acquire());
    const auto held = logind.listInhibitors();
    EXPECT_TRUE (held.contains ("\"sleep:idle\"")) << held;
    EXPECT_TRUE (held.contains (juce::String ("\"") + SleepInhibitor::who + "\"")) << held;
    EXPECT_TRUE (held.contains (juce::String ("\"") + SleepInhibitor::why + "\"")) << held;
    EXPECT_TRUE (held.contains ("\"block\"")) << held;

    inhibitor.release();
    EXPECT_TRUE (
        logind.waitUntilInhibitors ([] (const juce::String& list) { return !list.contains (SleepInhibitor::why); }))
        << "the lock ends with its file descriptor";
}

TEST (SleepInhibitor, WithoutLogindTheUpdateGoesOnAndTheLogSaysSo)
{
    const TestSupport::TemporaryLogFolder log;
    tfu_log_enable();
    const juce::String previousAddress = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS");
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quarn7-test-bus", 1);

    // The window asks again in every state of an update: the system's answer is told once a run.
    SleepInhibitor inhibitor;

    for (int state = 0; state < 3; ++state)
    {
        EXPECT_FALSE (inhibitor.acquire());
        EXPECT_FALSE (inhibitor.isHeld());
        inhibitor.release();
    }

    tfu_log_stop();
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", previousAddress.toRawUTF8(), 1);

    const auto lines = log.lines();
    EXPECT_TRUE (lines.joinIntoString ("\n").contains ("Cannot keep the computer awake (no system bus)"))
        << lines.joinIntoString ("\n");
    int told = 0;

    for (const auto& line : lines)
        told += line.startsWith ("Cannot keep the computer awake") ? 1 : 0;

    EXPECT_EQ (told, 1) << lines.joinIntoString ("\n");
}

TEST (SleepInhibitor, TheTextFrontEndKeepsTheComputerAwakeFromTheEraseToTheEndOfTheTransfer)
{
    const MockLogind logind;
    ASSERT_TRUE (logind.isReady());
    const TestSupport::TemporaryFolder home, runtime;
    const TestSupport::TemporaryLogFolder log;
    const juce::String previousHome = std::getenv ("HOME");
    setenv ("HOME", home.get().getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_RUNTIME_DIR", runtime.get().getFullPathName().toRawUTF8(), 1);

    // Ten times faster than real time, the lock is still held for over a second; a query of the
    // mock takes some 15 ms, so the watcher asks many times while it is held.
    std::atomic<bool> running{true}, seenHeld{false};
    std::thread watcher (
        [&]
        {
            while (running && !seenHeld)
            {
                seenHeld = logind.listInhibitors().contains (SleepInhibitor::why);
                std::this_thread::sleep_for (std::chrono::milliseconds (25));
            }
        });

    int input[2];
    ASSERT_EQ (pipe (input), 0);
    std::ostringstream out, err;
    const auto status =
        runTextFrontEnd ({"--simulate", "aurelon", "--simulate-speed", "10", "--until", "Download complete"}, input[0],
                         out, err, false);
    running = false;
    watcher.join();
    close (input[0]);
    close (input[1]);
    setenv ("HOME", previousHome.toRawUTF8(), 1);

    EXPECT_EQ (status, 0) << err.str();
    EXPECT_TRUE (seenHeld);
    EXPECT_FALSE (logind.listInhibitors().contains (SleepInhibitor::why));

    // Taken as the erase begins, given back once the image has been sent.
    const auto lines = log.lines();
    const auto taken = lines.indexOf ("Keeping the computer awake until the update is over");
    const auto given = lines.indexOf ("The computer may sleep again");
    ASSERT_GE (taken, 0) << lines.joinIntoString ("\n");
    ASSERT_GT (given, taken);
    EXPECT_EQ (lines[taken + 1], "State 'Firmware erase' (from State 'Waiting')");
    EXPECT_EQ (lines[given - 1], "Send 'aurln-fw-1.2.0.syx' : 100 %%");
}
