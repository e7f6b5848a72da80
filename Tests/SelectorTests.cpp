#include "support/Clock.h"
#include "EngineHarness.h"
#include "ProtocolMessages.h"
#include "SimulatedInstrument.h"
#include "TestSupport.h"
#include "VirtualMidiServices.h"
#include "midi/MIDIPortsSelector.h"
#include "midi/SystemMidiServices.h"
#include "support/Logging.h"
#include "support/ThreadStop.h"
#include "support/WorkerThreadSleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Bytes = std::vector<juce::uint8>;

using ProtocolMessages::alternativeInquiry;
using ProtocolMessages::identityRequest;
using ProtocolMessages::panelStateInquiry;

juce::MidiMessage sysEx (const Bytes& payload)
{
    return juce::MidiMessage::createSysExMessage (payload.data(), (int) payload.size());
}

/** How a scripted device answers; an empty reply means it stays silent to that request. */
struct Script
{
    unsigned short deviceID = 0x000C;
    Bytes identityMember;   ///< Identity Reply data bytes 7-12
    Bytes alternativeReply; ///< payload of the answer to the alternative inquiry
    Bytes panelResponse;    ///< payload of the answer to a panel state inquiry
    int replyDelayMs = 0; ///< on the clock in use
};

Script quarn7Application (Bytes member = { 0x00, 0x00, 0x00, 0x01, 0x01, 0x02 })
{
    return { 0x000C, std::move (member), { 0x04, 0x0C, 0x16, 0x01 }, {}, 0 };
}

const Bytes aurelon112 { 0x00, 0x00, 0x00, 0x01, 0x01, 0x02 }, aurelon120 { 0x00, 0x00, 0x00, 0x01, 0x02, 0x00 },
    aurelonBootloader { 0x00, 0x01, 0x00, 0x00, 0x00, 0x00 };

Script aurelon (const Bytes& member)
{
    return { 0x000B, member, {}, {}, 0 };
}

/** A device behind a virtual port that records what the host sends and answers by its script. */
class ScriptedDevice : public VirtualMidiDevice
{
public:
    /** A device of its own, on a port of that name (others may have it too), attached at location. */
    ScriptedDevice (VirtualMidiServices& servicesToUse, juce::String name, Script scriptToUse, juce::String location = {})
        : services (servicesToUse), portName (std::move (name)), script (std::move (scriptToUse))
    {
        identifier = services.plugInPort (portName, this, { location, {} });
    }

    ~ScriptedDevice() override
    {
        for (auto& thread : delayedReplies)
            thread.join();

        services.unplugPort (identifier);
    }

    const juce::String& getIdentifier() const { return identifier; }

    void receivedFromHost (const juce::uint8* data, int size) override
    {
        const Bytes message (data, data + size);
        {
            const std::lock_guard<std::mutex> guard (mutex);
            received.push_back (message);
            receivedAtMs.push_back (Clock::current().nowMs());
        }

        if (message == identityRequest && ! script.identityMember.empty())
        {
            Bytes reply { 0x7E, 0x7F, 0x06, 0x02, 0x04 };
            reply.push_back ((juce::uint8) (script.deviceID >> 8));
            reply.push_back ((juce::uint8) (script.deviceID & 0x7F));
            reply.insert (reply.end(), script.identityMember.begin(), script.identityMember.end());
            answer (reply);
        }
        else if (message == alternativeInquiry && ! script.alternativeReply.empty())
        {
            answer (script.alternativeReply);
        }
        else if (size == 17 && data[1] == 0x04 && data[3] == 0x31 && ! script.panelResponse.empty())
        {
            answer (script.panelResponse);
        }
    }

    int count (const Bytes& message) const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return (int) std::count (received.begin(), received.end(), message);
    }

    std::vector<Bytes> messages() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return received;
    }

    double firstReceivedAtMs() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return receivedAtMs.empty() ? -1.0 : receivedAtMs.front();
    }

    void sendToHost (const Bytes& payload) { services.sendToHostFrom (this, sysEx (payload)); }

    void setReplyDelay (int milliseconds) { replyDelayMs = milliseconds; }

private:
    void answer (const Bytes& payload)
    {
        const int delayMs = replyDelayMs;

        if (delayMs == 0)
        {
            sendToHost (payload);
            return;
        }

        const auto& clock = Clock::current();
        const auto due = clock.realTimeAt (clock.nowMs() + delayMs);
        const std::lock_guard<std::mutex> guard (mutex);
        delayedReplies.emplace_back ([this, payload, due]
                                     {
                                         std::this_thread::sleep_until (due);
                                         sendToHost (payload);
                                     });
    }

    VirtualMidiServices& services;
    const juce::String portName;
    juce::String identifier;
    const Script script;
    std::atomic<int> replyDelayMs { script.replyDelayMs };

    mutable std::mutex mutex;
    std::vector<Bytes> received;
    std::vector<double> receivedAtMs;
    std::vector<std::thread> delayedReplies;
};

/** Runs a query on a juce::Thread, as the engine does; ports are opened on the message thread. */
class QueryThread : public juce::Thread
{
public:
    explicit QueryThread (std::function<int()> queryToRun) : juce::Thread ("Query"), query (std::move (queryToRun)) {}
    ~QueryThread() override { stopThreadPatiently (*this); }

    void run() override
    {
        result = query();
        finished = true;
    }

    std::atomic<int> result { -1 };
    std::atomic<bool> finished { false };

private:
    std::function<int()> query;
};

class Selector : public ::testing::Test
{
protected:
    void SetUp() override { tfu_log_enable(); }

    /** For the rest of the test, time on the clock in use runs speed times faster than real time.
        Call it first, before any query. Tests that only wait for the devices run so; tests
        whose timing windows are tight run less fast. */
    void runInScaledTime (double speed)
    {
        scaledClock.emplace (speed);
        scaledClockInUse.emplace (*scaledClock);
    }

    static constexpr double scaledSpeed = 10.0;

    ScriptedDevice& plug (const juce::String& name, Script script = {}, juce::String location = {})
    {
        devices.push_back (std::make_unique<ScriptedDevice> (services, name, std::move (script), std::move (location)));
        return *devices.back();
    }

    /** Runs the query on a worker while pumping the message loop. */
    int run (std::function<int()> query)
    {
        QueryThread thread (std::move (query));
        thread.startThread();
        EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return thread.finished.load(); }, 60000));
        return thread.result;
    }

    int inquire (unsigned short deviceID, bool checkPanel = false, int waitMs = 300)
    {
        return run ([=] { return selector.processMIDIDeviceInquiry (deviceID, checkPanel, waitMs); });
    }

    /** The log lines the querying thread writes, in order ("send" lines and the results). */
    juce::StringArray requestLines() const
    {
        juce::StringArray result;

        for (const auto& line : log.lines())
            if (line.contains (" : send ") || line.contains ("bootloader = ") || line.contains ("panel mode")
                || line.startsWith ("Scanning"))
                result.add (line);

        return result;
    }

    /** Starts a query, waits until condition holds, then stops the worker from the message thread
        (which therefore cannot open ports for it meanwhile). */
    int stopDuring (std::function<int()> query, std::function<bool()> condition)
    {
        TestSupport::JuceLoggerCapture capture;
        QueryThread thread (std::move (query));
        thread.startThread();
        EXPECT_TRUE (TestSupport::runMessageLoopUntil (condition, 30000));
        EXPECT_LT (stopThreadPatiently (thread), 10000.0);
        EXPECT_FALSE (capture.contains ("killing thread by force"));
        return thread.finished ? thread.result.load() : -1;
    }

    /** True when a reply sent now reaches the selector, that is when a port is still open. Needs
        the input on "Auto" and an inquiry for 000C made before. */
    bool inputStillOpen (ScriptedDevice& device)
    {
        const auto before = selector.getSelectedMidiInputName();
        device.sendToHost ({ 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0C, 0, 0, 0, 1, 1, 2 });
        services.waitUntilDelivered();
        return selector.getSelectedMidiInputName() != before;
    }

    // First, so that the clock outlives the devices' delayed replies.
    std::optional<ScaledClock> scaledClock;
    std::optional<Clock::ScopedUse> scaledClockInUse;

    TestSupport::TemporaryLogFolder log;
    VirtualMidiServices services;
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
    MIDIPortsSelector selector { &services };
};
} // namespace

//==============================================================================
TEST_F (Selector, NoPortsAtAllGivesNoDeviceAtOnceAndLogsNothing)
{
    for (const unsigned short deviceID : { 0x000C, 0x000B })
        EXPECT_EQ (inquire (deviceID, true, 60000), MIDIPortsSelector::NoDevice);

    EXPECT_TRUE (log.lines().isEmpty());
}

TEST_F (Selector, AutoAsksEveryOutputAtOnceAndSettlesWhereTheDeviceAnswers)
{
    // Four times faster than real time, each output's wait still lasts 75 ms and each pause of the
    // alternative inquiry 125 ms: a reply at once has long come when either ends.
    runInScaledTime (4.0);
    auto& keyboard = plug ("Keyboard");
    auto& quarn7 = plug ("Quarn 7", quarn7Application());
    auto& drums = plug ("Drum Machine");
    const int waitMs = 300;

    EXPECT_EQ (inquire (0x000C, false, waitMs), MIDIPortsSelector::DeviceDetected);

    EXPECT_EQ (selector.getSelectedMidiInputName(), "Quarn 7");
    EXPECT_EQ (selector.getSelectedMidiOutputName(), "Quarn 7");
    EXPECT_EQ (selector.getDeviceVersion(), "1.1.2");
    EXPECT_FALSE (selector.isBootloader());

    // A reply can be told to be its own output's by the input it comes in on: every output is
    // asked at once, each with its own wait.
    EXPECT_EQ (keyboard.messages(), std::vector<Bytes> { identityRequest });
    EXPECT_EQ (quarn7.messages(), (std::vector<Bytes> { identityRequest, alternativeInquiry }));
    EXPECT_EQ (drums.messages(), std::vector<Bytes> { identityRequest });
    EXPECT_LT (drums.firstReceivedAtMs() - keyboard.firstReceivedAtMs(), waitMs / 2.0);

    const juce::StringArray expected { "Keyboard : send Device Inquiry Request...",
                                       "Quarn 7 : send Device Inquiry Request...",
                                       "Drum Machine : send Device Inquiry Request...",
                                       "Quarn 7 : send Alternative Device Inquiry Request...",
                                       "DeviceID 000C detected (bootloader = false)" };
    EXPECT_EQ (requestLines(), expected);

    // Numbered as tfu ports and the selection by position number them, from 1.
    EXPECT_TRUE (log.lines().contains ("Select MIDI input 2 : [Quarn 7]"));
    EXPECT_TRUE (log.lines().contains ("DeviceID 000C detected (firmware version : 1.1.2)"));
    EXPECT_TRUE (log.lines().contains ("Instrument: " + services.getOutputs()[1].describe()));
    EXPECT_EQ (selector.describeInstrument(), services.getOutputs()[1].describe());

    // Settled: the next inquiry asks only the chosen ports.
    EXPECT_EQ (inquire (0x000C, false, waitMs), MIDIPortsSelector::DeviceDetected);
    EXPECT_EQ (keyboard.messages().size(), 1u);
    EXPECT_EQ (drums.messages().size(), 1u);
    EXPECT_TRUE (log.lines().contains ("Scanning MIDI input [Quarn 7]"));
}

// A machine with dozens of ports and no instrument: pass after pass asks them all again. The log
// says so in one line a pass, not one line an output.
TEST_F (Selector, APassLikeTheOneBeforeIsLoggedInOneLine)
{
    runInScaledTime (scaledSpeed);
    plug ("One");
    plug ("Two");
    plug ("Three");

    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::NoDevice);

    const juce::StringArray expected { "One : send Device Inquiry Request...", "Two : send Device Inquiry Request...",
                                       "Three : send Device Inquiry Request...",
                                       "3 outputs : send Device Inquiry Request... (the outputs asked before)",
                                       "3 outputs : send Device Inquiry Request... (the outputs asked before)" };
    EXPECT_EQ (requestLines(), expected);

    // Another port: each is told again.
    plug ("Four");
    EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::NoDevice);
    EXPECT_TRUE (log.lines().contains ("Four : send Device Inquiry Request..."));
    EXPECT_GT (log.lines().indexOf ("One : send Device Inquiry Request...", false, 1), 0);
}

TEST_F (Selector, AurelonNeedsNoAlternativeInquiry)
{
    runInScaledTime (4.0); // as above: each wait still lasts 75 ms of real time
    struct Case
    {
        Bytes member;
        int expected;
        const char* version;
    };

    const Case cases[] = {
        { { 0x00, 0x00, 0x00, 0x02, 0x00, 0x01 }, MIDIPortsSelector::DeviceDetected, "2.0.1" },
        { { 0x00, 0x01, 0x00, 0x00, 0x00, 0x00 }, MIDIPortsSelector::BootloaderDetected, "" },
    };

    for (const auto& c : cases)
    {
        devices.clear();
        selector.selectMidiInputByIndex (-1);
        selector.selectMidiOutputByIndex (-1);
        auto& aurelon = plug ("Aurelon", { 0x000B, c.member, {}, {}, 0 });

        EXPECT_EQ (inquire (0x000B), c.expected);
        EXPECT_EQ (selector.getDeviceVersion(), c.version);
        EXPECT_EQ (aurelon.messages(), std::vector<Bytes> { identityRequest });
        EXPECT_EQ (selector.getSelectedMidiOutputName(), "Aurelon");
    }
}

TEST_F (Selector, NamedPortsAreTheOnlyOnesAsked)
{
    runInScaledTime (scaledSpeed);
    auto& keyboard = plug ("Keyboard");
    auto& quarn7 = plug ("Quarn 7", quarn7Application());

    juce::String inputName ("Quarn 7"), outputName ("Keyboard");
    ASSERT_TRUE (selector.selectMidiInputByName (inputName));
    ASSERT_TRUE (selector.selectMidiOutputByName (outputName));

    EXPECT_EQ (inquire (0x000C), MIDIPortsSelector::NoDevice);
    EXPECT_EQ (keyboard.messages(), std::vector<Bytes> { identityRequest });
    EXPECT_TRUE (quarn7.messages().empty());
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
    EXPECT_EQ (requestLines(),
               (juce::StringArray { "Scanning MIDI input [Quarn 7]", "Keyboard : send Device Inquiry Request..." }));

    outputName = "Quarn 7";
    ASSERT_TRUE (selector.selectMidiOutputByName (outputName));
    EXPECT_EQ (inquire (0x000C), MIDIPortsSelector::DeviceDetected);
    EXPECT_EQ (keyboard.messages().size(), 1u);
}

TEST_F (Selector, VanishedPortsCostTheWaitAndFindNoDevice)
{
    runInScaledTime (scaledSpeed);
    plug ("Keyboard");
    plug ("Quarn 7", quarn7Application());
    ASSERT_EQ (inquire (0x000C), MIDIPortsSelector::DeviceDetected);
    EXPECT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::DeviceDetected);

    devices.pop_back();
    EXPECT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::NoDevice);

    const int waitMs = 300;
    const auto start = Clock::current().nowMs();
    EXPECT_EQ (inquire (0x000C, false, waitMs), MIDIPortsSelector::NoDevice);
    EXPECT_GE (Clock::current().nowMs() - start, waitMs - 1.0);
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Quarn 7");
    EXPECT_TRUE (log.lines().contains ("Quarn 7 : send Device Inquiry Request..."));
}

TEST_F (Selector, LateReplyIsCreditedToNoOutput)
{
    // The reply comes 1500 ms after the request, after that output's wait of 1000 ms. A port that
    // comes 800 ms in is asked then, and keeps the inquiry listening until 1800 ms: the reply
    // arrives while it listens, too late for its own output and on no input of the other. Four
    // times faster than real time, a reply still falls 75 ms from either end of a wait.
    runInScaledTime (4.0);
    plug ("Slow", { 0x000B, { 0x00, 0x00, 0x00, 0x01, 0x02, 0x03 }, {}, {}, 1500 });
    std::unique_ptr<ScriptedDevice> latecomer;
    QueryThread plugger ([&] {
        sleepUnlessStopRequested (800);
        latecomer = std::make_unique<ScriptedDevice> (services, "Latecomer", Script {});
        return 0;
    });
    plugger.startThread();

    EXPECT_EQ (inquire (0x000B, false, 1000), MIDIPortsSelector::NoDevice);
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return plugger.finished.load(); }, 10000));
    EXPECT_EQ (latecomer->count (identityRequest), 1);
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto");
    EXPECT_EQ (selector.getSelectedMidiOutputName(), "Auto");
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
    EXPECT_TRUE (log.lines().contains ("Discarded a late Device Inquiry Reply on MIDI input [Slow]"));
}

// An instrument that answers 1500 ms late: its reply falls into the middle of the wait for an
// empty port, listed after it, or asked after it; firmware must not go there. Once it answers
// inside its own wait (500 ms late) or at once again, it is found on its own port. (A reply after
// every wait is logged as discarded: LateReplyIsCreditedToNoOutput.) Four times faster than real time, the reply still comes
// 125 ms from either end of the wait it falls in.
TEST_F (Selector, LateReplySelectsNoOtherPort)
{
    runInScaledTime (4.0);
    using Model = SimulatedInstrument::Model;
    using Mode = SimulatedInstrument::Mode;

    /** The late instrument, its port and how to make it answer at once. */
    struct Late
    {
        juce::String portName;
        std::function<void (int)> setReplyDelay;
        std::shared_ptr<void> owner;
    };

    const auto simulated = [this] (Model model, Mode mode)
    {
        return [this, model, mode]
        {
            std::shared_ptr<SimulatedInstrument> instrument = SimulatedInstrument::create (model, services, mode);
            selector.setMidiServices (&services);
            return Late { instrument->getPortName(), [instrument] (int ms) { instrument->setReplyDelay (ms); }, instrument };
        };
    };

    struct Case
    {
        const char* what;
        unsigned short deviceID;
        std::function<Late()> plugLate;
        bool emptyPortFirst; ///< listed first, and the late one asked alone before, by the owner's choice
    };

    const Case cases[] = {
        { "a scripted Aurelon", 0x000B,
          [this]
          {
              auto& slow = plug ("Slow", { 0x000B, { 0x00, 0x00, 0x00, 0x01, 0x02, 0x03 }, {}, {}, 0 });
              return Late { "Slow", [&slow] (int ms) { slow.setReplyDelay (ms); }, {} };
          },
          false },
        { "a simulated Aurelon", 0x000B, simulated (Model::aurelon, Mode::application), false },
        { "a simulated Aurelon bootloader", 0x000B, simulated (Model::aurelon, Mode::bootloader), false },
        { "a simulated Quarn 7", 0x000C, simulated (Model::quarn7, Mode::application), false },
        { "a simulated Quarn 7 asked alone before", 0x000C, simulated (Model::quarn7, Mode::application), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        devices.clear();
        selector.setMidiServices (&services);
        juce::String automatic ("Auto");
        selector.selectMidiOutputByName (automatic);

        if (c.emptyPortFirst)
            plug ("Empty");

        auto late = c.plugLate();

        if (! c.emptyPortFirst)
            plug ("Empty");

        late.setReplyDelay (1500);

        if (c.emptyPortFirst)
        {
            ASSERT_TRUE (selector.selectMidiOutputByName (late.portName));
            EXPECT_EQ (inquire (c.deviceID, false, 1000), MIDIPortsSelector::NoDevice);
            ASSERT_TRUE (selector.selectMidiOutputByName (automatic));
        }

        // The reply to the inquiry asked alone before comes in on the instrument's own input while
        // both are asked: it may answer the instrument's output, never the empty port's.
        const auto result = inquire (c.deviceID, false, 1000);
        EXPECT_NE (selector.getSelectedMidiInputName(), "Empty");
        EXPECT_NE (selector.getSelectedMidiOutputName(), "Empty");

        if (! c.emptyPortFirst)
        {
            EXPECT_EQ (result, MIDIPortsSelector::NoDevice);
        }

        if (result == MIDIPortsSelector::NoDevice)
        {
            EXPECT_EQ (selector.getSelectedMidiOutputName(), "Auto");
            EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
            EXPECT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::NoDevice);
        }
        else
        {
            EXPECT_EQ (selector.getSelectedMidiOutputName(), late.portName);
        }

        // Late, but inside its own output's wait, while the other port is asked too: its own port.
        late.setReplyDelay (500);
        EXPECT_NE (inquire (c.deviceID, false, 1000), MIDIPortsSelector::NoDevice);
        EXPECT_EQ (selector.getSelectedMidiOutputName(), late.portName);

        late.setReplyDelay (0);
        EXPECT_NE (inquire (c.deviceID), MIDIPortsSelector::NoDevice);
        EXPECT_EQ (selector.getSelectedMidiOutputName(), late.portName);

        late = {};
        devices.clear();
    }
}

TEST_F (Selector, Quarn7AlternativeInquiryTellsApplicationFromBootloader)
{
    runInScaledTime (scaledSpeed);
    struct Case
    {
        const char* what;
        Bytes alternativeReply;
        int expected;
        int attempts;
    };

    const Case cases[] = {
        { "answered", { 0x04, 0x0C, 0x16, 0x01 }, MIDIPortsSelector::DeviceDetected, 1 },
        { "with trailing bytes", { 0x04, 0x0C, 0x16, 0x7F, 0x00, 0x01, 0x02 }, MIDIPortsSelector::DeviceDetected, 1 },
        { "silent", {}, MIDIPortsSelector::BootloaderDetected, 5 },
        { "answered too short", { 0x04, 0x0C }, MIDIPortsSelector::BootloaderDetected, 5 },
        { "answered with the Aurelon's device byte", { 0x04, 0x0B, 0x16, 0x01 }, MIDIPortsSelector::BootloaderDetected,
          5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        devices.clear();
        selector.selectMidiInputByIndex (-1);
        selector.selectMidiOutputByIndex (-1);
        auto& quarn7 = plug ("Quarn 7", { 0x000C, { 0x00, 0x00, 0x00, 0x01, 0x01, 0x02 }, c.alternativeReply, {}, 0 });

        EXPECT_EQ (inquire (0x000C), c.expected);
        EXPECT_EQ (quarn7.count (alternativeInquiry), c.attempts);
        EXPECT_EQ (selector.isBootloader(), c.expected == MIDIPortsSelector::BootloaderDetected);

        const auto bootloaderText = c.expected == MIDIPortsSelector::BootloaderDetected ? "true" : "false";
        EXPECT_EQ (log.lines()[log.lines().size() - 1],
                   juce::String ("DeviceID 000C detected (bootloader = ") + bootloaderText + ")");
    }
}

TEST_F (Selector, AnInstrumentThatGoesDuringTheAlternativeInquiryIsNoBootloader)
{
    // Its application answered the Identity Request; then the cable is pulled. The silence that
    // follows says nothing about its firmware: the instrument is gone, not in its bootloader.
    // Four times faster than real time, the reply still has 75 ms, and the test 625 ms to pull
    // the cable before the five attempts have ended.
    runInScaledTime (4.0);
    auto& quarn7 = plug ("Quarn 7", { 0x000C, { 0x00, 0x00, 0x00, 0x01, 0x01, 0x02 }, {}, {}, 0 });
    QueryThread thread ([this] { return selector.processMIDIDeviceInquiry (0x000C, false, 300); });
    thread.startThread();

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return quarn7.count (alternativeInquiry) > 0; }, 30000));
    devices.clear();
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return thread.finished.load(); }, 30000));

    EXPECT_EQ (thread.result.load(), (int) MIDIPortsSelector::NoDevice);
    EXPECT_FALSE (selector.isBootloader());
    EXPECT_FALSE (log.lines().contains ("DeviceID 000C detected (bootloader = true)"));
}

TEST_F (Selector, PanelCheckOnlyFromVersion110)
{
    runInScaledTime (scaledSpeed);
    struct Case
    {
        const char* what;
        Bytes member;
        bool checkPanel;
        int panelCode; ///< -1: the panel does not answer
        int expected;
        int panelQueries;
    };

    const Bytes v109 { 0x00, 0x00, 0x00, 0x00, 0x09, 0x3F }, v110 { 0x00, 0x00, 0x00, 0x01, 0x01, 0x00 },
        v110p1 { 0x00, 0x00, 0x01, 0x01, 0x01, 0x00 };

    const Case cases[] = {
        { "1.0.9 below 1.1.0p0", v109, true, 1, MIDIPortsSelector::DeviceDetected, 0 },
        { "1.1.0 erased", v110, true, 1, MIDIPortsSelector::PanelModeDetected, 1 },
        { "1.1.0p1 erased", v110p1, true, 1, MIDIPortsSelector::PanelModeDetected, 1 },
        { "1.1.0 sending", v110, true, 2, MIDIPortsSelector::PanelModeDetected, 1 },
        { "1.1.0 no update", v110, true, 0, MIDIPortsSelector::DeviceDetected, 1 },
        { "1.1.0 succeeded", v110, true, 3, MIDIPortsSelector::DeviceDetected, 1 },
        { "1.1.0 unchecked", v110, false, 1, MIDIPortsSelector::DeviceDetected, 0 },
        // Its panel may be erased: an instrument whose panel says nothing is not found whole.
        { "1.1.0 panel silent", v110, true, -1, MIDIPortsSelector::NoDevice, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        devices.clear();
        selector.setMidiServices (&services);
        auto script = quarn7Application (c.member);
        if (c.panelCode >= 0)
            script.panelResponse = { 0x04, 0x0C, 0x31, 0x01, (juce::uint8) c.panelCode };

        auto& quarn7 = plug ("Quarn 7", script);
        const auto linesBefore = log.lines().size();

        EXPECT_EQ (inquire (0x000C, c.checkPanel), c.expected);
        EXPECT_EQ (quarn7.count (panelStateInquiry (0x0C)), c.panelQueries);

        const auto lastLine = log.lines()[log.lines().size() - 1];
        EXPECT_GT (log.lines().size(), linesBefore);

        EXPECT_EQ (lastLine, c.expected == MIDIPortsSelector::PanelModeDetected ? "DeviceID 000C detected (panel mode detected)"
                             : c.expected == MIDIPortsSelector::NoDevice ? "DeviceID 000C gave no answer to the panel state inquiry"
                                                                         : "DeviceID 000C detected (bootloader = false)");
    }
}

TEST_F (Selector, PanelStateBeforeAnyInquiryCarriesDeviceByte7F)
{
    runInScaledTime (scaledSpeed);
    auto& quarn7 = plug ("Quarn 7", { 0x000C, {}, {}, { 0x04, 0x0C, 0x31, 0x01, 0x03 }, 0 });
    ASSERT_TRUE (selector.selectMidiInputByIndex (1));
    ASSERT_TRUE (selector.selectMidiOutputByIndex (1));

    EXPECT_EQ (run ([this] { return selector.getPanelState(); }), MIDIPortsSelector::PanelFirmwareSucceeded);
    EXPECT_EQ (quarn7.messages(), std::vector<Bytes> { panelStateInquiry (0x7F) });
}

TEST_F (Selector, PanelStateWithoutAnAnswerIsNoAnswer)
{
    runInScaledTime (8.0); // the answer below must still come while the query listens: 125 ms of real time
    auto& quarn7 = plug ("Quarn 7");
    ASSERT_TRUE (selector.selectMidiInputByIndex (1));
    ASSERT_TRUE (selector.selectMidiOutputByIndex (1));

    EXPECT_EQ (run ([this] { return selector.getPanelState(); }), MIDIPortsSelector::NoResult);

    quarn7.sendToHost ({ 0x04, 0x0C, 0x31, 0x01, 0x05 });
    services.waitUntilDelivered();
    EXPECT_EQ (run ([this] { return selector.getPanelState(); }), MIDIPortsSelector::NoResult);

    // A response while the query listens is its answer; the next query, unanswered, has none.
    std::atomic<bool> answered { false };
    QueryThread answerer ([&]
                          {
                              while (quarn7.count (panelStateInquiry (0x7F)) < 3
                                     && ! juce::Thread::currentThreadShouldExit())
                                  juce::Thread::sleep (5);
                              quarn7.sendToHost ({ 0x04, 0x0C, 0x31, 0x01, 0x05 });
                              answered = true;
                              return 0;
                          });
    answerer.startThread();
    EXPECT_EQ (run ([this] { return selector.getPanelState(); }), MIDIPortsSelector::PanelUpdateFailed);
    EXPECT_TRUE (answered);
    EXPECT_EQ (run ([this] { return selector.getPanelState(); }), MIDIPortsSelector::NoResult);
}

//==============================================================================
// A stop at any wait of a query ends it with no result, sends that request no more, takes the
// silence for nothing and leaves no port open behind it.
TEST_F (Selector, StopDuringAnyWaitOfAQueryReturnsNoResultAndClosesThePorts)
{
    struct Case
    {
        const char* what;
        Script script;                   ///< of the device on port "Quarn 7"
        std::function<int()> query;
        Bytes stoppedAfter;              ///< the request whose wait the stop comes in
        double speed;                    ///< of the clock; the waits' real length still leaves time to stop
        std::function<void()> beforehand = {};
    };

    auto panelAnswer = quarn7Application();
    panelAnswer.panelResponse = { 0x04, 0x0C, 0x31, 0x01, 0x01 };

    const Case cases[] = {
        { "the Identity Request's wait", {}, [this] { return selector.processMIDIDeviceInquiry (0x000C, false, 60000); },
          identityRequest, 1.0 },
        // The reply has 75 ms, and the silence after the stop still outlasts the pause before a next attempt.
        { "the alternative attempts", { 0x000C, { 0x00, 0x00, 0x00, 0x01, 0x01, 0x02 }, {}, {}, 0 },
          [this] { return selector.processMIDIDeviceInquiry (0x000C, false, 300); }, alternativeInquiry, 4.0 },
        { "the panel query", { 0x000C, {}, {}, { 0x04, 0x0C, 0x31, 0x01, 0x01 }, 0 },
          [this] { return selector.getPanelState(); }, panelStateInquiry (0x0C), 1.0,
          [this]
          {
              ASSERT_EQ (inquire (0x000C, false, 10), MIDIPortsSelector::NoDevice);
              ASSERT_TRUE (selector.selectMidiInputByIndex (1));
              ASSERT_TRUE (selector.selectMidiOutputByIndex (1));
          } },
        // The replies have 75 and 125 ms.
        { "the panel check of an inquiry", panelAnswer,
          [this] { return selector.processMIDIDeviceInquiry (0x000C, true, 300); }, panelStateInquiry (0x0C), 4.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ScaledClock clock (c.speed);
        const Clock::ScopedUse clockInUse (clock);
        devices.clear();
        selector.setMidiServices (&services);
        auto& quarn7 = plug ("Quarn 7", c.script);

        if (c.beforehand)
            c.beforehand();

        const auto linesBefore = log.lines().size();
        const auto result = stopDuring (c.query, [&] { return quarn7.count (c.stoppedAfter) == 1; });
        EXPECT_EQ (result, MIDIPortsSelector::NoResult);

        TestSupport::runMessageLoopFor (600);
        EXPECT_EQ (quarn7.count (c.stoppedAfter), 1);

        // The silence after a stop is no bootloader, and an unanswered panel no panel mode.
        for (int i = linesBefore; i < log.lines().size(); ++i)
            EXPECT_FALSE (log.lines()[i].contains ("(bootloader = true)")
                          || log.lines()[i].contains ("(panel mode detected)"))
                << log.lines()[i];

        selector.selectMidiInputByIndex (-1);
        EXPECT_FALSE (inputStillOpen (quarn7));
        devices.clear();
    }
}

TEST_F (Selector, StoppedThreadGetsNoOutputAndSendsNothing)
{
    auto& quarn7 = plug ("Quarn 7", quarn7Application());
    ASSERT_TRUE (selector.selectMidiOutputByIndex (1));

    std::atomic<bool> gotOutput { true };
    const auto result = run ([&]
                             {
                                 juce::Thread::getCurrentThread()->signalThreadShouldExit();
                                 gotOutput = selector.getSelectedMidiOutput() != nullptr;
                                 return selector.processMIDIDeviceInquiry (0x000C, true, 60000);
                             });

    EXPECT_FALSE (gotOutput);
    EXPECT_EQ (result, MIDIPortsSelector::NoResult);
    EXPECT_TRUE (quarn7.messages().empty());
}

//==============================================================================
TEST_F (Selector, CheckMIDIPortsLooksForTheChosenNames)
{
    plug ("Keyboard");
    auto& quarn7 = plug ("Quarn 7");

    struct Case
    {
        int input, output;
        int expected;
    };

    const Case cases[] = {
        { -1, -1, MIDIPortsSelector::NoDevice },
        { 2, -1, MIDIPortsSelector::NoDevice },
        { -1, 2, MIDIPortsSelector::NoDevice },
        { 2, 2, MIDIPortsSelector::DeviceDetected },
        { 1, 2, MIDIPortsSelector::DeviceDetected },
    };

    for (const auto& c : cases)
    {
        selector.selectMidiInputByIndex (c.input);
        selector.selectMidiOutputByIndex (c.output);
        EXPECT_EQ (selector.checkMIDIPorts(), c.expected) << c.input << ", " << c.output;
    }

    // The keyboard goes: "Quarn 7" is no longer at the stored index, but the choice is its name.
    selector.selectMidiInputByIndex (2);
    selector.selectMidiOutputByIndex (2);
    devices.erase (devices.begin());
    EXPECT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::DeviceDetected);
    EXPECT_TRUE (quarn7.messages().empty());
}

// Fault cases: another port comes or goes, or the instrument comes back behind another port, so
// that the instrument's index in the lists moves. The choices are kept by name and still found,
// for input and output alike, whether "Auto" settled them or they were named.
TEST_F (Selector, ChosenPortsAreFoundAgainWhenTheirIndicesMove)
{
    runInScaledTime (scaledSpeed);
    struct Case
    {
        const char* what;
        bool named;
        bool keyboardFirst;
        std::function<void (SimulatedInstrument&)> change;
        bool restarts; ///< the instrument comes back, a device of its own
        int expected;  ///< what checkMIDIPorts says after the change
    };

    const auto keyboardGoes = [this] (SimulatedInstrument&) { devices.clear(); };
    const auto instrumentRestartsBehindAPort = [this] (SimulatedInstrument& instrument)
    {
        plug ("Drum Machine");
        instrument.powerCycle (SimulatedInstrument::Mode::application);
        EXPECT_TRUE (TestSupport::runMessageLoopUntil (
            [&] { return services.getInputNames().indexOf (instrument.getPortName()) == 2; }, 10000));
    };
    const auto instrumentUnplugged = [] (SimulatedInstrument& instrument) { instrument.unplug(); };

    const Case cases[] = {
        { "a port before it goes, Auto", false, true, keyboardGoes, false, MIDIPortsSelector::DeviceDetected },
        { "a port before it goes, named", true, true, keyboardGoes, false, MIDIPortsSelector::DeviceDetected },
        { "it restarts behind a new port, Auto", false, false, instrumentRestartsBehindAPort, true,
          MIDIPortsSelector::NoDevice },
        { "it restarts behind a new port, named", true, false, instrumentRestartsBehindAPort, true,
          MIDIPortsSelector::NoDevice },
        { "it is unplugged", false, true, instrumentUnplugged, false, MIDIPortsSelector::NoDevice },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        devices.clear();
        selector.setMidiServices (&services);

        if (c.keyboardFirst)
            plug ("Keyboard");

        auto aurelon = SimulatedInstrument::create (SimulatedInstrument::Model::aurelon, services);
        aurelon->setRestartTime (50);

        if (!c.keyboardFirst)
            plug ("Keyboard");

        if (c.named)
        {
            juce::String name ("Aurelon");
            ASSERT_TRUE (selector.selectMidiInputByName (name));
            ASSERT_TRUE (selector.selectMidiOutputByName (name));
        }

        ASSERT_EQ (inquire (0x000B, false, 300), MIDIPortsSelector::DeviceDetected);
        ASSERT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::DeviceDetected);

        // A device that goes is gone: the ports of one that comes back are not the chosen ones.
        c.change (*aurelon);
        EXPECT_EQ (selector.checkMIDIPorts(), c.expected);

        // Once told gone, the instrument is looked for, and found as the only newcomer that answers.
        if (c.restarts)
        {
            EXPECT_EQ (inquire (0x000B, false, 300), MIDIPortsSelector::NoDevice);
        }

        // As the engine does between a transfer's blocks, after an inquiry that found the device.
        if (c.expected == MIDIPortsSelector::DeviceDetected || c.restarts)
        {
            EXPECT_EQ (inquire (0x000B, false, 300), MIDIPortsSelector::DeviceDetected);
            EXPECT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::DeviceDetected);
            EXPECT_EQ (selector.getSelectedMidiOutputPort()->identifier, aurelon->getPortIdentifier());
        }

        EXPECT_EQ (selector.getSelectedMidiInputName(), "Aurelon");
        EXPECT_EQ (selector.getSelectedMidiOutputName(), "Aurelon");

        aurelon.reset();
        devices.clear();
    }
}

//==============================================================================
// Two instruments of one model have ports of one name: they are told apart by their devices.
TEST_F (Selector, PortsOfOneNameAreToldApartByTheirDevices)
{
    runInScaledTime (scaledSpeed);
    auto& target = plug ("Aurelon MIDI 1", aurelon (aurelon112));
    auto& other = plug ("Aurelon MIDI 1", aurelon (aurelon120));

    EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::DeviceDetected);
    EXPECT_EQ (selector.getDeviceVersion(), "1.1.2");
    EXPECT_EQ (selector.getSelectedMidiOutputPort()->identifier, target.getIdentifier());
    EXPECT_TRUE (log.lines().contains ("2 devices answered; the instrument is the one on "
                                       + services.getOutputs()[0].describe()));
    EXPECT_TRUE (log.lines().contains (services.getOutputs()[1].describe() + " : send Device Inquiry Request..."));

    // Settled: only the instrument is asked, not the other of its name.
    EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::DeviceDetected);
    EXPECT_EQ (target.count (identityRequest), 2);
    EXPECT_EQ (other.count (identityRequest), 1);

    // Its cable pulled, its ports are gone although a port of their name is still listed, and the
    // other instrument is not taken for it, by the inquiry that follows or by a scan.
    devices.erase (devices.begin());
    EXPECT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::NoDevice);
    EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::NoDevice);
    EXPECT_TRUE (log.lines().contains ("Aurelon MIDI 1 : gone from the MIDI ports, no Device Inquiry Request sent"));
    EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::NoDevice);
    selector.scanForInstrument();
    EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::NoDevice);
    EXPECT_EQ (other.count (identityRequest), 1);
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
    EXPECT_TRUE (selector.describeInstrument().endsWith (" (away)"));
}

// The instrument restarts and comes back as a device of its own. While it is away, the other
// instrument of its model that was there beside it is never asked; what comes is taken for it
// when it is attached where the instrument was, or is the only one to answer; else the owner
// must choose.
TEST_F (Selector, TheInstrumentIsFollowedAcrossARestartAndNeverTheOtherOfItsModel)
{
    runInScaledTime (scaledSpeed);
    struct Case
    {
        const char* what;
        bool comesBackElsewhere;
        bool anotherComes; ///< a third one, in its bootloader, plugged while the instrument is away
        bool followed;
    };

    const Case cases[] = {
        { "back where it was", false, false, true },
        { "back where it was, another comes too", false, true, true },
        { "back elsewhere, the only newcomer", true, false, true },
        { "back elsewhere, another comes too", true, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        selector.setMidiServices (&services);
        auto target = SimulatedInstrument::create (SimulatedInstrument::Model::aurelon, services);
        auto& other = plug ("Aurelon", aurelon (aurelon120), "2-1");
        target->setRestartTime (200);

        ASSERT_EQ (inquire (0x000B), MIDIPortsSelector::DeviceDetected);
        ASSERT_EQ (selector.getDeviceVersion(), "1.1.2");

        if (c.comesBackElsewhere)
            target->setLocation ("3-1");

        target->powerCycle (SimulatedInstrument::Mode::bootloader);

        // Alone, any newcomer while it is away is taken for it: the other comes with it.
        if (c.anotherComes)
        {
            ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return target->getPortIdentifier().isNotEmpty(); },
                                                           20000));
            plug ("Aurelon", aurelon (aurelonBootloader), "4-1");
        }

        selector.scanForInstrument();
        int result = MIDIPortsSelector::NoDevice;

        for (int pass = 0; pass < 10 && result == MIDIPortsSelector::NoDevice; ++pass)
            result = inquire (0x000B);

        if (c.followed)
        {
            EXPECT_EQ (result, MIDIPortsSelector::BootloaderDetected);
            EXPECT_EQ (selector.getSelectedMidiOutputPort()->identifier, target->getPortIdentifier());
            EXPECT_EQ (selector.getInstrumentNotice(), juce::String());
        }
        else
        {
            EXPECT_EQ (result, MIDIPortsSelector::NoDevice);
            EXPECT_EQ (selector.getSelectedMidiOutputName(), "Auto");
            EXPECT_TRUE (selector.getInstrumentNotice().startsWith ("2 instruments answered")) << selector.getInstrumentNotice();
        }

        EXPECT_EQ (other.count (identityRequest), 1);

        target.reset();
        devices.clear();
    }
}

TEST_F (Selector, APortThatComesDuringTheWaitIsAskedAtOnce)
{
    runInScaledTime (4.0); // a port that comes 400 ms in, 100 ms of real time
    plug ("Silent");
    std::unique_ptr<ScriptedDevice> comer;
    std::atomic<double> pluggedAtMs { 0.0 };
    QueryThread plugger ([&] {
        sleepUnlessStopRequested (400);
        pluggedAtMs = Clock::current().nowMs();
        comer = std::make_unique<ScriptedDevice> (services, "Aurelon", aurelon (aurelon112));
        return 0;
    });
    plugger.startThread();

    EXPECT_EQ (inquire (0x000B, false, 1000), MIDIPortsSelector::DeviceDetected);
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return plugger.finished.load(); }, 10000));
    EXPECT_LT (comer->firstReceivedAtMs() - pluggedAtMs, 200.0);
    EXPECT_EQ (selector.getSelectedMidiOutputPort()->identifier, comer->getIdentifier());
}

// A look for the instrument ends once everything asked has answered: moving on takes the time of
// its answer, not a whole wait.
TEST_F (Selector, ALookForTheInstrumentThatCameEndsWithItsAnswer)
{
    runInScaledTime (4.0);
    plug ("Silent");
    plug ("Aurelon", aurelon (aurelon112), "1-1");
    ASSERT_EQ (inquire (0x000B, false, 1000), MIDIPortsSelector::DeviceDetected);

    devices.pop_back();
    selector.scanForInstrument();
    std::unique_ptr<ScriptedDevice> back;
    std::atomic<double> pluggedAtMs { 0.0 };
    QueryThread plugger ([&] {
        sleepUnlessStopRequested (300);
        pluggedAtMs = Clock::current().nowMs();
        back = std::make_unique<ScriptedDevice> (services, "Aurelon", aurelon (aurelonBootloader), "1-1");
        return 0;
    });
    plugger.startThread();

    EXPECT_EQ (inquire (0x000B, false, 1000), MIDIPortsSelector::BootloaderDetected);
    const auto endedAtMs = Clock::current().nowMs();
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return plugger.finished.load(); }, 10000));
    EXPECT_LT (endedAtMs - pluggedAtMs, 500.0);
    ASSERT_TRUE (selector.getSelectedMidiOutputPort().has_value());
    EXPECT_EQ (selector.getSelectedMidiOutputPort()->identifier, back->getIdentifier());
}

// Another program's client keeps sending bootloader Identity Replies. They answer no output but
// its own: not the one asked when that is another device's.
TEST_F (Selector, RepliesOfAnotherDeviceAnswerNoOutputButItsOwn)
{
    runInScaledTime (scaledSpeed);
    plug ("Midi Through Port-0");
    auto& synth = plug ("Some Synth");
    QueryThread replier ([&] {
        while (sleepUnlessStopRequested (20))
            synth.sendToHost ({ 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00 });

        return 0;
    });
    replier.startThread();

    juce::String through ("Midi Through Port-0");
    ASSERT_TRUE (selector.selectMidiOutputByName (through));
    EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::NoDevice);
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto");

    // Asked itself, it answers for itself.
    juce::String automatic ("Auto");
    ASSERT_TRUE (selector.selectMidiOutputByName (automatic));
    EXPECT_EQ (inquire (0x000B), MIDIPortsSelector::BootloaderDetected);
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Some Synth");
    EXPECT_EQ (selector.getSelectedMidiOutputName(), "Some Synth");
    replier.signalThreadShouldExit();
}

TEST_F (Selector, SelectionByIndexAndName)
{
    plug ("Keyboard");
    plug ("Quarn 7");

    struct Case
    {
        int position;
        bool accepted;
        const char* nameAfter;
    };

    const Case byIndex[] = {
        { 2, true, "Quarn 7" }, { 0, false, "Quarn 7" }, { -2, false, "Quarn 7" }, { 3, false, "Quarn 7" },
        { 1, true, "Keyboard" }, { -1, true, "Auto" },
    };

    for (const auto& c : byIndex)
    {
        EXPECT_EQ (selector.selectMidiInputByIndex (c.position), c.accepted) << c.position;
        EXPECT_EQ (selector.selectMidiOutputByIndex (c.position), c.accepted) << c.position;
        EXPECT_EQ (selector.getSelectedMidiInputName(), c.nameAfter) << c.position;
        EXPECT_EQ (selector.getSelectedMidiOutputName(), c.nameAfter) << c.position;
    }

    struct NameCase
    {
        const char* name;
        bool accepted;
        const char* nameAfter;
    };

    const NameCase byName[] = {
        { "Quarn 7", true, "Quarn 7" }, { "quarn 7", false, "Quarn 7" }, { "auto", false, "Quarn 7" },
        { "", false, "Quarn 7" },       { "Auto", true, "Auto" },        { "Keyboard", true, "Keyboard" },
    };

    for (const auto& c : byName)
    {
        juce::String name (c.name);
        EXPECT_EQ (selector.selectMidiInputByName (name), c.accepted) << c.name;
        EXPECT_EQ (selector.selectMidiOutputByName (name), c.accepted) << c.name;
        EXPECT_EQ (selector.getSelectedMidiInputName(), c.nameAfter) << c.name;
        EXPECT_EQ (selector.getSelectedMidiOutputName(), c.nameAfter) << c.name;
    }

    // A device that is really called "auto" is a device like any other.
    plug ("auto");
    juce::String lowerCaseAuto ("auto");
    EXPECT_TRUE (selector.selectMidiInputByName (lowerCaseAuto));
    EXPECT_EQ (selector.getSelectedMidiInputName(), "auto");
    EXPECT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::DeviceDetected);
}

TEST_F (Selector, SelectedOutputOpensOnlyAListedNamedPort)
{
    auto& quarn7 = plug ("Quarn 7");

    EXPECT_TRUE (selector.getSelectedMidiOutput() == nullptr);

    ASSERT_TRUE (selector.selectMidiOutputByIndex (1));
    auto output = selector.getSelectedMidiOutput();
    ASSERT_TRUE (output != nullptr);
    output->sendMessageNow (sysEx ({ 0x04, 0x0C, 0x11 }));
    EXPECT_EQ (quarn7.messages(), (std::vector<Bytes> { { 0xF0, 0x04, 0x0C, 0x11, 0xF7 } }));

    selector.setSelectedMidiOutputName ("Gone");
    EXPECT_TRUE (selector.getSelectedMidiOutput() == nullptr);
}

TEST_F (Selector, SwitchingServicesResetsEveryField)
{
    runInScaledTime (scaledSpeed);
    plug ("Quarn 7", { 0x000C, { 0x00, 0x00, 0x00, 0x01, 0x01, 0x02 }, {}, {}, 0 });
    ASSERT_EQ (inquire (0x000C), MIDIPortsSelector::BootloaderDetected);
    ASSERT_TRUE (selector.isBootloader());

    VirtualMidiServices other;
    selector.setMidiServices (&other);

    EXPECT_EQ (&selector.getMidiServices(), &other);
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto");
    EXPECT_EQ (selector.getSelectedMidiOutputName(), "Auto");
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
    EXPECT_FALSE (selector.isBootloader());

    selector.setMidiServices (&services);
}

//==============================================================================
TEST_F (Selector, SimulatedInstrumentsAreTold)
{
    runInScaledTime (scaledSpeed);
    struct Case
    {
        SimulatedInstrument::Model model;
        SimulatedInstrument::Mode mode;
        const char* version;
        bool checkPanel;
        int expected;
        const char* versionAfter;
    };

    const unsigned short quarn7 = 0x000C, aurelon = 0x000B;
    using Model = SimulatedInstrument::Model;
    using Mode = SimulatedInstrument::Mode;

    const Case cases[] = {
        { Model::quarn7, Mode::application, "1.1.2", true, MIDIPortsSelector::DeviceDetected, "1.1.2" },
        { Model::quarn7, Mode::bootloader, "1.1.2", false, MIDIPortsSelector::BootloaderDetected, nullptr },
        { Model::quarn7, Mode::panelUpdate, "1.1.2", true, MIDIPortsSelector::PanelModeDetected, "1.1.2" },
        { Model::quarn7, Mode::panelUpdate, "1.1.2", false, MIDIPortsSelector::DeviceDetected, "1.1.2" },
        { Model::aurelon, Mode::application, "2.0.1p3", false, MIDIPortsSelector::DeviceDetected, "2.0.1p3" },
        { Model::aurelon, Mode::bootloader, "2.0.1", false, MIDIPortsSelector::BootloaderDetected, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.model == Model::quarn7 ? "Quarn 7 " : "Aurelon ") + c.version + " mode "
                      + juce::String ((int) c.mode));
        selector.setMidiServices (&services);
        plug ("Keyboard");
        auto instrument = SimulatedInstrument::create (c.model, services, c.mode, c.version);

        EXPECT_EQ (inquire (c.model == Model::quarn7 ? quarn7 : aurelon, c.checkPanel, 500), c.expected);
        EXPECT_EQ (selector.getSelectedMidiOutputName(), instrument->getPortName());
        EXPECT_EQ (selector.getSelectedMidiInputName(), instrument->getPortName());

        if (c.versionAfter != nullptr)
        {
            EXPECT_EQ (selector.getDeviceVersion(), c.versionAfter);
        }

        instrument.reset();
        devices.clear();
    }
}

//==============================================================================
namespace
{
/** Collects what is written to standard error (file descriptor 2) meanwhile. */
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        std::fflush (stderr);
        saved = ::dup (2);
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (fd, 2);
        ::close (fd);
    }

    ~StandardErrorCapture() { restore(); }

    juce::String finish()
    {
        restore();
        return file.loadFileAsString();
    }

private:
    void restore()
    {
        if (saved < 0)
            return;

        std::fflush (stderr);
        ::dup2 (saved, 2);
        ::close (saved);
        saved = -1;
    }

    TestSupport::TemporaryFolder folder;
    juce::File file { folder / "stderr.txt" };
    int saved = -1;
};
} // namespace

// The build machines have no MIDI hardware and often no sequencer at all.
TEST (SystemMidi, WithoutDevicesEveryInquiryFindsNoDeviceQuietly)
{
    TestSupport::TemporaryLogFolder log;
    tfu_log_enable();

    MIDIPortsSelector selector;
    SystemMidiServices* system = dynamic_cast<SystemMidiServices*> (&selector.getMidiServices());
    ASSERT_NE (system, nullptr);

    if (! system->getInputNames().isEmpty() || ! system->getOutputNames().isEmpty())
        GTEST_SKIP() << "this machine has MIDI ports";

    StandardErrorCapture standardError;

    QueryThread thread ([&] { return selector.processMIDIDeviceInquiry (0x000C, true, 1000); });
    thread.startThread();
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return thread.finished.load(); }, 20000));

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE (system->getInputNames().isEmpty());
        EXPECT_TRUE (system->openInput (0, selector) == nullptr);
        EXPECT_TRUE (system->openOutput (0) == nullptr);
        EXPECT_EQ (selector.checkMIDIPorts(), MIDIPortsSelector::NoDevice);
    }

    EXPECT_EQ (thread.result, MIDIPortsSelector::NoDevice);
    EXPECT_EQ (standardError.finish(), juce::String());
    EXPECT_TRUE (log.lines().isEmpty());
}

//==============================================================================
// The whole Aurelon update with another port plugged after the instrument: the erase restart
// brings the instrument back behind that port, so its index moves while the update goes on.
TEST (SelectorEndToEnd, AurelonUpdateFinishesAfterTheInstrumentsIndexMoves)
{
    TestSupport::JuceLoggerCapture juceLog;
    EngineHarness harness (20.0); // a whole update, twenty times faster than real time
    auto& aurelon = harness.addInstrument (SimulatedInstrument::Model::aurelon);
    harness.getServices().plugIn ("Keyboard", nullptr);
    harness.addDemoPackage (SimulatedInstrument::Model::aurelon, "1.2.0");
    harness.createEngine ({}, "Aurelon");
    harness.start();

    ASSERT_TRUE (harness.waitForSettled ("Download complete", 60000)) << harness.getReports().joinIntoString ("\n");
    EXPECT_EQ (harness.getServices().getInputNames(), (juce::StringArray { "Keyboard", "Aurelon" }));
    EXPECT_EQ (aurelon.getAcceptedImageCount(), 1);
    EXPECT_EQ (aurelon.getRefusedImageCount(), 0);
    EXPECT_FALSE (harness.getReports().joinIntoString ("\n").contains ("state Error"));

    EXPECT_LT (harness.destroyEngine(), 3000.0);
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}
