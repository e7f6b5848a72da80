// The engine thread waits for what can move it on (a button, a port selection, a change of the
// port lists, a due timeout, a stop) instead of looking again every few milliseconds.

#include "EngineHarness.h"
#include "engine/FirmwareUpdater.h"
#include "midi/PortListListeners.h"
#include "midi/SystemMidiServices.h"
#include "support/WakeSignal.h"

#if JUCE_LINUX
#include "midi/native/AlsaSequencer.h"
#include "support/ThreadStop.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

namespace
{
constexpr int generousMs = 20000;

// In real time, as a wake count is a real-time measure: a thread looking again every 10 ms
// switched some 98 times a second, about 49 times in this window.
constexpr int quietWindowMs = 500;

// What a thread that only waits may still switch in the quiet window (a wake or two of its own).
constexpr long quietSwitchLimit = 15;

// Engines whose test only waits for them to settle, or for a timeout to pass, run this many
// times faster than real time. The quiet window stays in real time, in which a re-check every
// 10 ms of that clock would wake ten times as often.
constexpr double fastSpeed = 10.0;

// A state timeout that, even on the faster clock, lies beyond every generous wait: a wait that
// only the timeout ended would fail the test instead of passing late.
constexpr int outlastingTimeoutSeconds = 600;

/** The state "A" polling in the mode, with a button and an instrument found leading to "B"; no
    instrument leads nowhere, so that it stays. */
juce::String pollingState (const juce::String& mode, const juce::String& extraAttributes = {})
{
    return "<State name=\"A\" pollingMode=\"" + mode + "\"" + extraAttributes + ">" +
           R"xml(<Button name="InstallCancel" text="Go" state="enabled" gotoState="B"/>
                  <PollingState value="Device detected" gotoState="B"/>
                  <PollingState value="Bootloader detected" gotoState="B"/>
                </State>
                <State name="B" pollingMode="none"/>)xml";
}

/** How often the engine thread wakes in the quiet window. */
long engineSwitchesInQuietWindow()
{
    const auto before = TestSupport::voluntarySwitchesOfThread ("FirmwareUpdater");
    juce::Thread::sleep (quietWindowMs);
    const auto after = TestSupport::voluntarySwitchesOfThread ("FirmwareUpdater");
    EXPECT_GE (before, 0) << "no engine thread";
    return after - before;
}

double millisecondsNow()
{
    return juce::Time::getMillisecondCounterHiRes();
}

/** Every test ends by deleting the engine, which must stop it within its limit, without JUCE's
    forced kill. */
class EngineWakeTest : public ::testing::Test
{
protected:
    explicit EngineWakeTest (double speed = 1.0) : harness (speed) {}

    void TearDown() override { expectPromptStop (harness); }

    void expectPromptStop (EngineHarness& engineHarness)
    {
        EXPECT_LT (engineHarness.destroyEngine(), 3000.0);
        EXPECT_FALSE (juceLog.contains ("killing thread by force"));
    }

    /** Runs the document, or the built-in one when it is empty. */
    void run (const juce::String& document)
    {
        harness.createEngine (document);
        harness.start();
    }

    EngineHarness harness;
    TestSupport::JuceLoggerCapture juceLog;
};

/** The same on the faster clock. */
class EngineWakeTestInScaledTime : public EngineWakeTest
{
protected:
    EngineWakeTestInScaledTime() : EngineWakeTest (fastSpeed) {}
};

struct IdleCase
{
    const char* name;
    juce::String states; ///< empty: the built-in document
    int timeout;
    const char* settledState;
    int settleMs; ///< how long on the clock, after the state has settled, the engine is left before the quiet window
};
} // namespace

TEST (EngineWake, AnIdleEngineThatNothingCanMoveOnDoesNotWake)
{
    const std::vector<IdleCase> cases{
        {"no polling", pollingState ("none"), 45, "A", 200},
        {"device inquiry with no ports", pollingState ("MIDI Device inquiry"), 45, "A", 200},
        {"MIDI ports with no ports", pollingState ("MIDI ports"), 45, "A", 200},
        {"MIDI ports past a timeout that leads back to it", pollingState ("MIDI ports", " timeoutState=\"A\""), 1, "A",
         1500},
        {"the built-in Quarn 7 in \"Idle, no device\"", {}, 45, "Idle, no device", 200},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness harness (fastSpeed);
        TestSupport::JuceLoggerCapture juceLog;
        harness.createEngine (c.states.isEmpty() ? juce::String() : EngineHarness::minimalDocument (c.states, c.timeout));
        harness.start();
        ASSERT_TRUE (harness.waitForSettled (c.settledState, generousMs));
        TestSupport::runMessageLoopFor (c.settleMs);

        EXPECT_LE (engineSwitchesInQuietWindow(), quietSwitchLimit);
        EXPECT_EQ (harness.getTransitions().size(), 1u) << harness.getReports().joinIntoString ("\n");
        EXPECT_LT (harness.destroyEngine(), 3000.0);
        EXPECT_FALSE (juceLog.contains ("killing thread by force"));
    }
}

/** A device that takes whatever it is sent. */
class Sink : public VirtualMidiDevice
{
public:
    void receivedFromHost (const juce::uint8*, int) override {}
};

TEST (EngineWake, ATransferIsWatchedAsItsBlocksGoNotEveryFewMilliseconds)
{
    // 100 blocks of 256 bytes, one every 98 ms: some ten seconds. The engine wakes for each block
    // and hands the message thread a report for most; looking every 10 ms it also woke a hundred
    // times a second in between. In real time, some five blocks long, the window sees about ten
    // switches; looking every 10 ms, some 56.
    constexpr int blocks = 100;
    constexpr long transferSwitchLimit = 25;

    EngineHarness harness;
    TestSupport::JuceLoggerCapture juceLog;
    Sink sink;
    harness.getServices().plugIn ("Sink", &sink);
    juce::String port ("Sink");
    FirmwareUpdater::_MIDISelector.selectMidiInputByName (port);
    FirmwareUpdater::_MIDISelector.selectMidiOutputByName (port);

    juce::MemoryBlock image ((size_t) (blocks * 256 + 2));
    image.fillWith (0x55);
    harness.addPackage ("img-1.2.0.sha", { { "img-1.2.0.syx", image } });
    harness.createEngine (EngineHarness::minimalDocument (R"xml(<State name="A" pollingMode="none">
                                            <SendSysEx messageKind="img-$(version)" waitTime="0.01"/>
                                          </State>)xml"));
    harness.start();
    ASSERT_TRUE (harness.waitForProgress (3, generousMs));

    const auto before = TestSupport::voluntarySwitchesOfThread ("FirmwareUpdater");
    TestSupport::runMessageLoopFor (quietWindowMs);
    const auto after = TestSupport::voluntarySwitchesOfThread ("FirmwareUpdater");
    EXPECT_LE (after - before, transferSwitchLimit);
    EXPECT_FALSE (harness.getReports().contains ("progress 100")) << "the window lay after the transfer";

    EXPECT_LT (harness.destroyEngine(), 3000.0);
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
    harness.getServices().unplug ("Sink");
}

TEST (EngineWake, AButtonEndsAQuietWaitAtOnce)
{
    for (const juce::String mode : {"none", "MIDI Device inquiry", "MIDI ports"})
    {
        SCOPED_TRACE (mode);
        EngineHarness harness (fastSpeed);
        harness.createEngine (EngineHarness::minimalDocument (pollingState (mode), outlastingTimeoutSeconds));
        harness.start();
        ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
        TestSupport::runMessageLoopFor (500);

        // Long before the state's timeout, which would also end a wait until it.
        harness.click();
        EXPECT_TRUE (harness.waitForSettled ("B", generousMs)) << harness.getReports().joinIntoString ("\n");
        EXPECT_LT (harness.destroyEngine(), 3000.0);
    }
}

TEST_F (EngineWakeTestInScaledTime, AQuarn7PluggedInWhileIdleWithNoPortsIsFound)
{
    auto& instrument =
        harness.addInstrument (SimulatedInstrument::Model::quarn7, SimulatedInstrument::Mode::application, "1.1.2", -1);
    instrument.unplug();
    harness.addDemoPackage (SimulatedInstrument::Model::quarn7, "1.2.0");

    // The machine's timeout leads back to "Idle, no device", whose new inquiry would also find the
    // instrument: it is set beyond the wait below.
    run (EngineHarness::withAttribute (EngineHarness::builtInDocument(), "Quarn 7", {}, "timeout",
                                       juce::String (outlastingTimeoutSeconds)));
    ASSERT_TRUE (harness.waitForSettled ("Idle, no device", generousMs));
    TestSupport::runMessageLoopFor (500);

    instrument.plugIn();
    EXPECT_TRUE (harness.waitForReport ("state Idle, device detected", generousMs))
        << harness.getReports().joinIntoString ("\n");
}

TEST (EngineWake, MidiPortsHearsTheChosenPortGoAndComeBack)
{
    struct Case
    {
        const char* name;
        bool pluggedAtStart;
        const char* reached;
    };

    for (const auto& c : std::vector<Case>{{"a port that goes", true, "Gone"}, {"a port that comes", false, "B"}})
    {
        SCOPED_TRACE (c.name);
        EngineHarness harness (fastSpeed);
        auto& services = harness.getServices();
        services.plugIn ("Other", nullptr);
        juce::String chosen ("Chosen");

        // A port that comes back is another device; a choice of a name alone is the port that
        // comes with that name.
        if (c.pluggedAtStart)
        {
            services.plugIn ("Chosen", nullptr);
            ASSERT_TRUE (FirmwareUpdater::_MIDISelector.selectMidiInputByName (chosen));
            ASSERT_TRUE (FirmwareUpdater::_MIDISelector.selectMidiOutputByName (chosen));
        }
        else
        {
            FirmwareUpdater::_MIDISelector.setSelectedMidiInputName (chosen);
            FirmwareUpdater::_MIDISelector.setSelectedMidiOutputName (chosen);
        }

        // Only the answer of the other kind leads anywhere at first: the state waits. Its timeout
        // lies beyond the waits below, as a wait that only the timeout ended would still find a
        // port that came back.
        const juce::String states = c.pluggedAtStart ? R"xml(<State name="A" pollingMode="MIDI ports">
                                                  <PollingState value="No device" gotoState="Gone"/>
                                                </State>
                                                <State name="Gone" pollingMode="none"/>)xml"
                                                     : R"xml(<State name="A" pollingMode="MIDI ports">
                                                  <PollingState value="Device detected" gotoState="B"/>
                                                </State>
                                                <State name="B" pollingMode="none"/>)xml";
        harness.createEngine (EngineHarness::minimalDocument (states, outlastingTimeoutSeconds));
        harness.start();
        ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
        TestSupport::runMessageLoopFor (500);
        EXPECT_LE (engineSwitchesInQuietWindow(), quietSwitchLimit);

        if (c.pluggedAtStart)
            services.unplug ("Chosen");
        else
            services.plugIn ("Chosen", nullptr);

        EXPECT_TRUE (harness.waitForSettled (c.reached, generousMs)) << harness.getReports().joinIntoString ("\n");
        EXPECT_LT (harness.destroyEngine(), 3000.0);
    }
}

TEST (EngineWake, TheTimeoutTargetIsReachedOnTimeWhenNothingSignals)
{
    // On the faster clock, on which the wait until the timeout must be: one in real milliseconds
    // would take ten times as long.
    constexpr int timeoutSeconds = 4;

    for (const juce::String mode : {"MIDI Device inquiry", "MIDI Device inquiry 2", "MIDI ports"})
    {
        SCOPED_TRACE (mode);
        EngineHarness harness (fastSpeed);

        // As the report comes: the engine starts counting right after it.
        double enteredMs = -1.0, enteredRealMs = -1.0;
        harness.setReportListener (
            [&] (const juce::String& line)
            {
                if (line == "state A" && enteredMs < 0.0)
                {
                    enteredMs = Clock::current().nowMs();
                    enteredRealMs = millisecondsNow();
                }
            });
        harness.createEngine (EngineHarness::minimalDocument (
            R"xml(<State name="A" pollingMode=")xml" + mode + R"xml("/>)xml", timeoutSeconds));
        harness.start();
        ASSERT_TRUE (harness.waitForReport ("state A", generousMs));

        ASSERT_TRUE (harness.waitForReport ("state T", generousMs)) << harness.getReports().joinIntoString ("\n");
        EXPECT_GE (Clock::current().nowMs() - enteredMs, timeoutSeconds * 1000.0 - 50.0);
        // 400 ms of real time; 4 s would mean the wait was in real milliseconds.
        EXPECT_LT (millisecondsNow() - enteredRealMs, timeoutSeconds * 1000.0 / 2);
        EXPECT_LT (harness.destroyEngine(), 3000.0);
    }
}

TEST (EngineWake, StopIsPromptInEveryWait)
{
    struct Case
    {
        const char* name;
        juce::String states;
        int timeout;
        const char* waitingAfter; ///< the report after which the engine waits
    };

    const std::vector<Case> cases{
        {"no polling", pollingState ("none"), 45, "state A"},
        {"until the timeout", pollingState ("MIDI Device inquiry"), 45, "state A"},
        {"past the timeout", pollingState ("MIDI ports", " timeoutState=\"A\""), 0, "state A"},
        {"the erase wait",
         R"xml(<State name="A" pollingMode="none"><Print text="erasing"/><SendSysEx messageKind="erase"/></State>)xml",
         45, "print erasing"},
        {"a Wait", R"xml(<State name="A" pollingMode="none"><Print text="waiting"/><Wait time="30"/></State>)xml", 45,
         "print waiting"},
    };

    // At twice real time: the shortest of these waits, the erase wait of 10 s, still outlasts the
    // stop limit of 3 s in real time.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness harness (2.0);
        TestSupport::JuceLoggerCapture juceLog;
        harness.createEngine (EngineHarness::minimalDocument (c.states, c.timeout));
        harness.start();
        ASSERT_TRUE (harness.waitForReport (c.waitingAfter, generousMs));
        TestSupport::runMessageLoopFor (300);

        EXPECT_LT (harness.destroyEngine(), 3000.0);
        EXPECT_FALSE (juceLog.contains ("killing thread by force"));
    }
}

TEST_F (EngineWakeTest, AButtonEndsTheEraseWait)
{
    harness.addPackage ("img-1.2.0.sha", {}); // nothing is erased without a package chosen
    run (EngineHarness::minimalDocument (R"xml(<State name="A" pollingMode="none">
                 <Button name="InstallCancel" text="Cancel" state="enabled" gotoState="B"/>
                 <Print text="erasing"/>
                 <SendSysEx messageKind="erase"/>
               </State>
               <State name="B" pollingMode="none"/>)xml"));
    ASSERT_TRUE (harness.waitForReport ("print erasing", generousMs));
    const auto clicked = millisecondsNow();
    harness.click();

    // The erase wait is 10 s; a button cuts it short.
    ASSERT_TRUE (harness.waitForSettled ("B", generousMs));
    EXPECT_LT (millisecondsNow() - clicked, 8000.0);
}

//==============================================================================
namespace
{
/** Counts how often it has been told. */
class CountingListener : public MidiPortListListener
{
public:
    void portListChanged() override { ++told; }
    std::atomic<int> told{0};
};

/** The calling thread as a juce::Thread, so that a wake signal can watch it for stop requests. */
class WaitingThread : public juce::Thread
{
public:
    explicit WaitingThread (std::function<void (WaitingThread&)> work)
        : juce::Thread ("WakeSignalTest"), body (std::move (work))
    {
    }
    ~WaitingThread() override { stopThreadPatiently (*this); }

    void run() override { body (*this); }

private:
    std::function<void (WaitingThread&)> body;
};

bool waitFor (std::function<bool()> condition)
{
    return TestSupport::runMessageLoopUntil (std::move (condition), generousMs);
}
} // namespace

TEST (WakeSignalTest, AWakeEndsAWaitFromAnEarlierCountAndSoDoesAStopRequest)
{
    std::vector<std::atomic<int>> outcomes (3);

    for (auto& outcome : outcomes)
        outcome = -1;

    std::atomic<bool> waitingForAWake{false};
    std::unique_ptr<WakeSignal> wake;
    WaitingThread thread (
        [&] (WaitingThread&)
        {
            auto seen = wake->count();
            wake->wake(); // between looking and waiting: not lost
            outcomes[0] = (int)wake->wait (seen);

            seen = wake->count();
            waitingForAWake = true;
            outcomes[1] = (int)wake->wait (seen);

            outcomes[2] = (int)wake->wait (wake->count());
        });
    wake = std::make_unique<WakeSignal> (thread);
    const juce::ScopeGuard stopFirst{[&]
                                     {
                                         stopThreadPatiently (thread);
                                         wake.reset();
                                     }};
    thread.startThread();

    ASSERT_TRUE (waitFor ([&] { return waitingForAWake.load(); }));
    EXPECT_EQ (outcomes[0], (int)WakeSignal::Outcome::woken);
    TestSupport::runMessageLoopFor (100);
    wake->wake();
    EXPECT_TRUE (waitFor ([&] { return outcomes[1] == (int)WakeSignal::Outcome::woken; }));

    TestSupport::runMessageLoopFor (100);
    thread.signalThreadShouldExit();
    EXPECT_TRUE (waitFor ([&] { return outcomes[2] == (int)WakeSignal::Outcome::stopRequested; }));
    EXPECT_TRUE (thread.waitForThreadToExit (5000));
}

TEST (WakeSignalTest, ADeadlineIsOnTheClockInUse)
{
    ScaledClock fast (100.0);
    const Clock::ScopedUse inUse (fast);
    std::atomic<int> outcome{-1};
    std::atomic<double> waitedClockMs{0.0}, waitedRealMs{0.0};
    WaitingThread thread (
        [&] (WaitingThread& self)
        {
            WakeSignal wake (self);
            const auto clockStart = fast.nowMs();
            const auto realStart = millisecondsNow();
            outcome = (int)wake.waitUntil (wake.count(), clockStart + 5000.0);
            waitedClockMs = fast.nowMs() - clockStart;
            waitedRealMs = millisecondsNow() - realStart;
        });
    thread.startThread();

    ASSERT_TRUE (thread.waitForThreadToExit (generousMs));
    EXPECT_EQ (outcome, (int)WakeSignal::Outcome::deadline);
    EXPECT_GE (waitedClockMs.load(), 5000.0);
    // 50 ms of real time; 5 s would mean the wait was in real milliseconds.
    EXPECT_LT (waitedRealMs.load(), 4000.0);
}

TEST (PortListChanges, VirtualServicesTellOfEveryPluggingUntilTheListenerIsRemoved)
{
    VirtualMidiServices services;
    CountingListener listener;
    EXPECT_TRUE (services.announcesPortListChanges());
    services.addPortListListener (listener);

    services.plugIn ("One", nullptr);
    services.plugIn ("One", nullptr); // already there: no change
    services.unplug ("One");
    services.unplug ("One"); // already gone: no change
    EXPECT_EQ (listener.told, 2);

    services.removePortListListener (listener);
    services.plugIn ("Two", nullptr);
    EXPECT_EQ (listener.told, 2);
}

TEST (PortListChanges, TheSystemServicesAnnounceWhileAListenerIsAdded)
{
#if JUCE_LINUX
    SystemMidiServices services;
    CountingListener listener;
    EXPECT_FALSE (services.announcesPortListChanges());

    // With a sequencer its announcements are heard; without one, one is looked for.
    services.addPortListListener (listener);
    EXPECT_TRUE (services.announcesPortListChanges());
    services.getOutputNames();

    services.removePortListListener (listener);
    EXPECT_FALSE (services.announcesPortListChanges());
#else
    GTEST_SKIP() << "only the ALSA sequencer announces changes";
#endif
}

#if JUCE_LINUX
// Needs a real ALSA sequencer: the kernel guest runs these (Tests/KernelMidi/guest-checks).
class AlsaSequencerAnnouncements : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (AlsaSequencer::describeProblem().isNotEmpty())
            GTEST_SKIP() << "no usable ALSA sequencer: " << AlsaSequencer::describeProblem();
    }
};

TEST_F (AlsaSequencerAnnouncements, APortComingAndGoingIsToldAndTheUpdatersOwnClientsAreNot)
{
    SystemMidiServices services;
    CountingListener listener;
    services.addPortListListener (listener);
    const juce::String portName ("Wake test port");

    // The lister's first look tells of the lists as they are.
    services.getOutputNames();
    TestSupport::runMessageLoopFor (300);
    auto toldBefore = listener.told.load();

    juce::String error;
    auto port = AlsaSequencer::DuplexPort::open ("Wake test", portName, [] (const std::vector<std::uint8_t>&) {}, error);
    ASSERT_NE (port, nullptr) << error;
    EXPECT_TRUE (waitFor ([&] { return listener.told > toldBefore; })) << "a port that came";
    EXPECT_TRUE (services.getOutputNames().contains (portName));

    // An output of the updater's own is a client of its own, announced as it comes and goes, but
    // in no list.
    TestSupport::runMessageLoopFor (300);
    toldBefore = listener.told.load();
    {
        auto output = AlsaSequencer::Output::open (juce::String (port->getClient()) + "-0");
        ASSERT_NE (output, nullptr);
        output->sendMessageNow (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    }
    TestSupport::runMessageLoopFor (500);
    EXPECT_EQ (listener.told, toldBefore);

    port->remove();
    EXPECT_TRUE (waitFor ([&] { return listener.told > toldBefore; })) << "a port that went";
    EXPECT_FALSE (services.getOutputNames().contains (portName));

    services.removePortListListener (listener);
}

TEST_F (AlsaSequencerAnnouncements, AnEngineInMidiPortsHearsTheChosenPortGo)
{
    juce::String error;
    auto port = AlsaSequencer::DuplexPort::open (
        "Wake test", "Wake test port", [] (const std::vector<std::uint8_t>&) {}, error);
    ASSERT_NE (port, nullptr) << error;

    EngineHarness harness;
    // The system's services, not the harness's own.
    FirmwareUpdater::_MIDISelector.setMidiServices (nullptr);
    juce::String chosen ("Wake test port");
    ASSERT_TRUE (FirmwareUpdater::_MIDISelector.selectMidiInputByName (chosen));
    ASSERT_TRUE (FirmwareUpdater::_MIDISelector.selectMidiOutputByName (chosen));
    harness.createEngine (EngineHarness::minimalDocument (R"xml(<State name="A" pollingMode="MIDI ports">
                                            <PollingState value="No device" gotoState="Gone"/>
                                          </State>
                                          <State name="Gone" pollingMode="none"/>)xml"));
    harness.start();
    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
    TestSupport::runMessageLoopFor (500);
    EXPECT_LE (engineSwitchesInQuietWindow(), quietSwitchLimit);

    port->remove();
    EXPECT_TRUE (harness.waitForSettled ("Gone", generousMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_LT (harness.destroyEngine(), 3000.0);
}
#endif
