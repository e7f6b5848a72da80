#include "support/Clock.h"
#include "EngineHarness.h"
#include "engine/FirmwareUpdater.h"
#include "engine/StateEntryPacer.h"
#include "support/Logging.h"

#include <gtest/gtest.h>

#if JUCE_LINUX
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace
{
const juce::String portName ("Scripted");

/** Answers the selector's inquiries as a Quarn 7 (device ID 000C) told what to be, and keeps
    everything else it receives: device commands and firmware blocks. */
class ScriptedQuarn7 : public VirtualMidiDevice
{
public:
    explicit ScriptedQuarn7 (VirtualMidiServices& servicesToUse) : services (servicesToUse) { plugIn(); }
    ~ScriptedQuarn7() override { unplug(); }

    void plugIn() { services.plugIn (portName, this); }
    void unplug() { services.unplug (portName); }

    std::atomic<bool> bootloader { false };
    std::atomic<int> panelCode { -1 }; ///< -1: the panel does not answer
    std::atomic<int> major { 1 }, minor { 2 }, build { 0 };

    /** Runs on the sending thread as an Identity Request arrives, before it is answered. */
    std::function<void()> onIdentityRequest;

    std::vector<juce::MemoryBlock> getReceived() const
    {
        const juce::ScopedLock sl (lock);
        return received;
    }

    juce::int64 getBlockBytes() const
    {
        juce::int64 total = 0;

        for (auto& message : getReceived())
            if (message.getSize() > 32)
                total += (juce::int64) message.getSize();

        return total;
    }

    void receivedFromHost (const juce::uint8* data, int size) override
    {
        const std::vector<juce::uint8> bytes (data, data + size);
        {
            const juce::ScopedLock sl (lock);
            received.emplace_back (data, (size_t) size);
        }

        if (bytes == std::vector<juce::uint8> { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 })
        {
            if (onIdentityRequest != nullptr)
                onIdentityRequest();

            reply ({ 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0C, 0x00, 0x00, 0x00, (juce::uint8) major.load(),
                     (juce::uint8) minor.load(), (juce::uint8) build.load() });
        }
        else if (bytes == std::vector<juce::uint8> { 0xF0, 0x04, 0x0C, 0x16, 0x01, 0xF7 } && ! bootloader)
            reply ({ 0x04, 0x0C, 0x16, 0x00 });
        else if (size == 17 && bytes[1] == 0x04 && bytes[3] == 0x31 && panelCode >= 0)
            reply ({ 0x04, 0x0C, 0x31, 0x01, (juce::uint8) panelCode.load() });
    }

private:
    void reply (std::vector<juce::uint8> payload)
    {
        services.sendToHost (portName, juce::MidiMessage::createSysExMessage (payload.data(), (int) payload.size()));
    }

    VirtualMidiServices& services;
    juce::CriticalSection lock;
    std::vector<juce::MemoryBlock> received;
};

juce::String document (const juce::String& states, int timeout = 45)
{
    return EngineHarness::minimalDocument (states, timeout);
}

void selectScriptedPorts()
{
    juce::String name (portName);
    FirmwareUpdater::_MIDISelector.selectMidiInputByName (name);
    FirmwareUpdater::_MIDISelector.selectMidiOutputByName (name);
}

juce::MemoryBlock image (int bytes)
{
    juce::MemoryBlock block ((size_t) bytes);
    block.fillWith (0x55);
    return block;
}

double millisecondsNow()
{
    return juce::Time::getMillisecondCounterHiRes();
}

constexpr int generousMs = 20000;

// Runs that only wait for the scripted device take it this many times faster than real time.
// Runs that act at a moment they pick, or prove a limit in real milliseconds, stay in real time.
constexpr double scaledSpeed = 10.0;

/** Deleting the engine stops it within its limit, without JUCE's forced kill. */
void expectPromptStop (EngineHarness& harness, const TestSupport::JuceLoggerCapture& juceLog, double limitMs = 3000.0)
{
    EXPECT_LT (harness.destroyEngine(), limitMs);
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}

/** Every test ends by deleting the engine, which must stop it within its limit without JUCE's
    forced kill. */
class EngineTest : public ::testing::Test
{
protected:
    explicit EngineTest (double speed = 1.0) : harness (speed) {}

    void TearDown() override { expectPromptStop (harness, juceLog); }

    void run (const juce::String& states, int timeout = 45)
    {
        harness.createEngine (document (states, timeout));
        harness.start();
    }

    EngineHarness harness;
    TestSupport::JuceLoggerCapture juceLog;
};

/** The same in scaled time. */
class EngineTestInScaledTime : public EngineTest
{
protected:
    EngineTestInScaledTime() : EngineTest (scaledSpeed) {}
};
} // namespace

TEST_F (EngineTest, FirstEntryIsReportedFromNoneThenInstructionsInOrder)
{
    run (R"xml(<State name="A" pollingMode="none">
              <TextField name="InstructionsField" text="Installed ?(version) and ?(version), not ?(VERSION)"/>
              <TextField name="Installing" visible="false"/>
              <Button name="InstallCancel" text="Install" state="enabled"/>
              <Button name="InstallCancel" text="Cancel" state="Enabled"/>
              <Print text="hello"/>
            </State>)xml");

    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
    const juce::StringArray expected { "state A",
                                       "progress 0",
                                       "text InstructionsField Installed Unknown and Unknown, not ?(VERSION)",
                                       "text Installing (hidden)",
                                       "button InstallCancel Install enabled",
                                       "button InstallCancel Cancel disabled",
                                       "print hello" };
    EXPECT_EQ (harness.getReports(), expected);
    EXPECT_EQ (harness.getTransitions().front(), std::make_pair (juce::String ("none"), juce::String ("A")));
}

TEST (EngineTables, PollingModesLeadWhereTheirResultsPoint)
{
    struct Case
    {
        const char* mode;
        bool bootloader;
        int panelCode;
        bool selectPorts;
        const char* expected;
    };

    const std::vector<Case> cases {
        { "MIDI Device inquiry", false, -1, false, "App" },
        { "MIDI Device inquiry", true, -1, false, "Boot" },
        { "MIDI Device inquiry 2", false, 1, false, "Panel" },
        { "MIDI Device inquiry 2", false, 0, false, "App" },
        { "Scan all ports", false, -1, true, "App" },
        { "MIDI ports", false, -1, true, "App" },
        { "MIDI ports", false, -1, false, "Gone" },
        { "Panel state", false, 1, true, "Erased" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.mode) + " -> " + c.expected);
        EngineHarness local (scaledSpeed);
        TestSupport::JuceLoggerCapture capture;
        ScriptedQuarn7 device (local.getServices());
        device.bootloader = c.bootloader;
        device.panelCode = c.panelCode;

        if (c.selectPorts)
            selectScriptedPorts();

        local.createEngine (document (juce::String ("<State name=\"A\" pollingMode=\"") + c.mode + "\">"
                                      + R"xml(<PollingState value="No device" gotoState="Gone"/>
                                           <PollingState value="Device detected" gotoState="App"/>
                                           <PollingState value="BOOTLOADER DETECTED" gotoState="Boot"/>
                                           <PollingState value="Panel mode detected" gotoState="Panel"/>
                                           <PollingState value="Panel erased" gotoState="Erased"/>
                                         </State>
                                         <State name="Gone" pollingMode="none"/>
                                         <State name="App" pollingMode="none"/>
                                         <State name="Boot" pollingMode="none"/>
                                         <State name="Panel" pollingMode="none"/>
                                         <State name="Erased" pollingMode="none"/>)xml"));
        local.start();

        EXPECT_TRUE (local.waitForSettled (c.expected, generousMs));
        EXPECT_EQ (local.getReports().joinIntoString ("|"),
                   "state A|progress 0|state " + juce::String (c.expected) + "|progress 0");

        if (juce::String (c.mode) == "Scan all ports")
        {
            EXPECT_TRUE (local.getLogLines().contains ("Scan all ports"));
            EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiOutputName(), portName);
        }

        expectPromptStop (local, capture);
    }
}

TEST (EngineTables, TimeoutCountsFromTheLastAnswer)
{
    struct Case
    {
        const char* name;
        int timeout;
        bool devicePresent;
        const char* ownTimeoutState;
        const char* expected; ///< the state reached, or null when A must stay
        double atLeastMs;
    };

    const std::vector<Case> cases {
        { "no answer times out to the machine's target", 1, false, nullptr, "T", 1000.0 },
        { "a state's own target wins", 1, false, "U", "U", 1000.0 },
        { "timeout 0 times out at the first poll", 0, false, nullptr, "T", 0.0 },
        { "an answering device never times out", 1, true, nullptr, nullptr, 0.0 },
        { "a result without an entry changes nothing", 45, false, nullptr, nullptr, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness local (scaledSpeed);
        TestSupport::JuceLoggerCapture capture;
        ScriptedQuarn7 device (local.getServices());

        // On the clock, as the report comes: the engine starts counting right after it.
        double enteredMs = -1.0;
        local.setReportListener ([&enteredMs] (const juce::String& line) {
            if (line == "state A" && enteredMs < 0.0)
                enteredMs = Clock::current().nowMs();
        });

        if (c.devicePresent)
            selectScriptedPorts();

        const juce::String own =
            c.ownTimeoutState != nullptr ? juce::String (" timeoutState=\"") + c.ownTimeoutState + "\"" : "";
        local.createEngine (document ("<State name=\"A\" pollingMode=\"MIDI ports\"" + own + ">"
                                          + R"xml(<PollingState value="Bootloader detected" gotoState="U"/>
                                             </State>
                                             <State name="U" pollingMode="none"/>)xml",
                                      c.timeout));
        local.start();
        ASSERT_TRUE (local.waitForReport ("state A", generousMs));

        if (c.expected != nullptr)
        {
            ASSERT_TRUE (local.waitForReport ("state " + juce::String (c.expected), generousMs));
            EXPECT_GE (Clock::current().nowMs() - enteredMs, c.atLeastMs - 50.0);
        }
        else
        {
            // Over two timeouts of the clock, in which nothing may happen.
            TestSupport::runMessageLoopFor (2500);
            EXPECT_EQ (local.getTransitions().size(), 1u);
        }

        expectPromptStop (local, capture);
    }
}

TEST_F (EngineTestInScaledTime, TimeoutTargetThatNoStateBearsIsLoggedAndIgnored)
{
    run (R"xml(<State name="A" pollingMode="MIDI ports" timeoutState="Nowhere"/>)xml", 1);

    // Over two timeouts of the clock, in which the machine must stay.
    TestSupport::runMessageLoopFor (2500);
    EXPECT_EQ (harness.getTransitions().size(), 1u);
    int logged = 0;

    for (const auto& line : harness.getLogLines())
        logged += line == "The timeoutState names no state 'Nowhere': ignored" ? 1 : 0;

    // Once per timeout, not once per poll.
    EXPECT_GE (logged, 1);
    EXPECT_LE (logged, 3);
}

TEST_F (EngineTestInScaledTime, ButtonRequestsTheLastMatchingButtonWithATarget)
{
    run (R"xml(<State name="A" pollingMode="none">
              <Button name="InstallCancel" text="Install" state="enabled" gotoState="B"/>
              <Button name="InstallCancel" text="Install" state="enabled" gotoState=""/>
            </State>
            <State name="B" pollingMode="none">
              <Button name="InstallCancel" text="Cancel" state="enabled"/>
              <Button name="Other" text="Other" state="enabled" gotoState="Nowhere"/>
              <Check name="versionNumber" value="false">
                <Button name="InstallCancel" text="Nested" state="enabled" gotoState="A"/>
              </Check>
            </State>)xml");

    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
    harness.click ("installcancel");
    TestSupport::runMessageLoopFor (300);
    EXPECT_EQ (harness.getTransitions().size(), 1u) << "names are compared exactly";

    harness.click();
    ASSERT_TRUE (harness.waitForSettled ("B", generousMs));

    harness.click();
    harness.click ("Other");
    TestSupport::runMessageLoopFor (500);
    EXPECT_EQ (harness.getTransitions().size(), 2u) << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (harness.getLogLines().contains ("Button 'Other' names no state 'Nowhere': ignored"));
}

TEST (EngineTables, AClickStandsOnlyWhileItsButtonIsShownAsClicked)
{
    // The owner clicks while the instrument's answer is already on its way and moves the machine
    // on: the click is for the button as it was shown, so it holds only while the next state leaves
    // that button as it was.
    struct Case
    {
        const char* name;
        const char* buttonOfB; ///< B's instruction for the clicked button, or none
        const char* expected;
    };

    const std::vector<Case> cases {
        { "a disabled button drops the click", R"(<Button name="X" text="Cancel" state="disabled"/>)", "B" },
        { "a button to another state drops the click", R"(<Button name="X" text="Go" state="enabled" gotoState="C"/>)",
          "B" },
        { "a button left alone keeps the click", "", "Target" },
        { "the same button again keeps the click", R"(<Button name="X" text="Install" state="enabled" gotoState="Target"/>)",
          "Target" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness local (scaledSpeed);
        TestSupport::JuceLoggerCapture capture;
        ScriptedQuarn7 device (local.getServices());
        selectScriptedPorts();
        local.createEngine (document (R"xml(<State name="A" pollingMode="MIDI Device inquiry">
                                               <Button name="X" text="Install" state="enabled" gotoState="Target"/>
                                               <PollingState value="Device detected" gotoState="B"/>
                                             </State>
                                             <State name="B" pollingMode="none">)xml"
                                      + juce::String (c.buttonOfB)
                                      + R"xml(</State>
                                             <State name="C" pollingMode="none"/>
                                             <State name="Target" pollingMode="none"/>)xml"));
        std::atomic<bool> clicked { false };
        device.onIdentityRequest = [&] {
            if (! clicked.exchange (true))
                local.getEngine().buttonClicked ("X");
        };
        local.start();

        ASSERT_TRUE (local.waitForSettled ("B", generousMs));

        // Long enough on the clock for a click that stands to lead on.
        TestSupport::runMessageLoopFor (1500);
        const bool toTarget = local.waitForSettled ("Target", 0);
        EXPECT_EQ (juce::String (toTarget ? "Target" : "B"), juce::String (c.expected)) << local.getReports().joinIntoString ("\n");
        expectPromptStop (local, capture);
    }
}

TEST_F (EngineTest, GotoStateLastAssignmentWinsWithoutPolling)
{
    run (R"xml(<State name="A" pollingMode="MIDI Device inquiry">
              <GotoState state="B"/>
              <GotoState state="Nowhere"/>
              <GotoState state="C"/>
              <TextField name="InstructionsField" text="still runs"/>
            </State>
            <State name="B" pollingMode="none"/>
            <State name="C" pollingMode="none"/>)xml");

    ASSERT_TRUE (harness.waitForSettled ("C", generousMs));
    EXPECT_TRUE (harness.reportedInOrder ({ "state A", "text InstructionsField still runs", "state C" }));
    EXPECT_FALSE (harness.getReports().contains ("state B"));
    EXPECT_TRUE (harness.getLogLines().contains ("GotoState names no state 'Nowhere': ignored"));
    EXPECT_EQ (harness.getTransitions()[1], std::make_pair (juce::String ("A"), juce::String ("C")));
    // An inquiry would have sent an Identity Request to the port.
    EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiInputName(), "Auto");
}

TEST (EngineTables, VersionCheckComparesTheDeviceVersionWithTheChosenPackage)
{
    struct Case
    {
        int minor;
        const char* installed;
        const char* outcome;
    };

    for (const auto& c : std::vector<Case> { { 2, "1.2.0", "same" }, { 1, "1.1.0", "different" } })
    {
        SCOPED_TRACE (c.installed);
        EngineHarness local (scaledSpeed);
        TestSupport::JuceLoggerCapture capture;
        ScriptedQuarn7 device (local.getServices());
        device.minor = c.minor;
        local.addPackage ("img-1.2.0.sha", { { "img-1.2.0.syx", image (100) } });
        local.createEngine (document (R"xml(<State name="A" pollingMode="MIDI Device inquiry">
                                             <Check name="versionNumber" value="true">
                                               <Print text="before any reply"/>
                                             </Check>
                                             <PollingState value="Device detected" gotoState="B"/>
                                           </State>
                                           <State name="B" pollingMode="none">
                                             <TextField name="InstalledVersion" text="?(version)"/>
                                             <Check name="versionNumber" value="true">
                                               <TextField name="InstructionsField" text="same"/>
                                             </Check>
                                             <Check name="versionNumber" value="false">
                                               <TextField name="InstructionsField" text="different"/>
                                             </Check>
                                             <Check name="VersionNumber" value="false"><Print text="never"/></Check>
                                           </State>)xml"));
        local.start();

        ASSERT_TRUE (local.waitForSettled ("B", generousMs));
        const juce::StringArray expected { "state A", "progress 0", "state B", "progress 0",
                                           "text InstalledVersion " + juce::String (c.installed),
                                           "text InstructionsField " + juce::String (c.outcome) };
        EXPECT_EQ (local.getReports(), expected);
        expectPromptStop (local, capture);
    }
}

TEST_F (EngineTestInScaledTime, PortSelectionRestartsTheMachine)
{
    ScriptedQuarn7 device (harness.getServices());
    run (R"xml(<State name="A" pollingMode="none">
              <Button name="InstallCancel" text="Go" state="enabled" gotoState="B"/>
            </State>
            <State name="B" pollingMode="MIDI Device inquiry"/>)xml");

    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
    harness.click();
    ASSERT_TRUE (harness.waitForSettled ("B", generousMs));

    juce::String missing ("No such port");
    EXPECT_FALSE (harness.getEngine().selectMidiOutputName (missing));
    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
    EXPECT_TRUE (harness.getEngine().selectMidiInputIndex (1));
    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));

    const std::vector<std::pair<juce::String, juce::String>> expected {
        { "none", "A" }, { "A", "B" }, { "none", "A" }, { "none", "A" }
    };
    EXPECT_EQ (harness.getTransitions(), expected);
    EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiInputName(), portName);
}

TEST_F (EngineTestInScaledTime, SettingAdvancedModeRestartsOnlyOnAChange)
{
    run (R"xml(<State name="A" pollingMode="MIDI ports"/>)xml");
    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));

    harness.getEngine().setAdvancedMode (true);
    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
    harness.getEngine().setAdvancedMode (true);
    TestSupport::runMessageLoopFor (500);
    EXPECT_EQ (harness.getTransitions().size(), 2u);

    harness.getEngine().setAdvancedMode (false);
    ASSERT_TRUE (harness.waitForSettled ("A", generousMs));
    EXPECT_EQ (harness.getTransitions().size(), 3u);
    EXPECT_EQ (harness.getTransitions().back().first, "none");
}

TEST (EngineTables, TransferEndsByCompletionCancelOrConnectionBreak)
{
    enum class Action
    {
        none,
        click,
        unplug
    };

    struct Case
    {
        Action action;
        const char* expected;
        const char* logLine;
        int blocks; ///< of 256 bytes, one every 98 ms of the clock
    };

    // All on the faster clock: the cases that act in the middle of the transfer do so after 2 % of
    // a long image, some 80 ms of real time, with more than three seconds of it still to go.
    const std::vector<Case> cases {
        { Action::none, "Done", nullptr, 40 },
        { Action::click, "Cancelled", "Exit to _pendingState = 'Cancelled' !!!", 400 },
        { Action::unplug, "Broken", "Connection break !!!", 400 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected);
        const int imageBytes = c.blocks * 256 + 2;
        EngineHarness local (scaledSpeed);
        TestSupport::JuceLoggerCapture capture;
        ScriptedQuarn7 device (local.getServices());
        selectScriptedPorts();
        local.addPackage ("img-1.2.0.sha", { { "img-1.2.0.syx", image (imageBytes) } });
        local.createEngine (document (R"xml(<State name="A" pollingMode="none">
                                             <Button name="InstallCancel" text="Cancel" state="enabled"
                                                     gotoState="Cancelled"/>
                                             <SendSysEx messageKind="img-$(version)" endPollingMode="MIDI ports"
                                                        waitTime="0.01">
                                               <PollingState value="Device detected" gotoState="Done"/>
                                               <PollingState value="No device" gotoState="Broken"/>
                                             </SendSysEx>
                                             <TextField name="InstructionsField" text="after the transfer"/>
                                           </State>
                                           <State name="Cancelled" pollingMode="none"/>
                                           <State name="Done" pollingMode="none"/>
                                           <State name="Broken" pollingMode="none"/>)xml"));
        local.start();

        if (c.action != Action::none)
        {
            ASSERT_TRUE (local.waitForProgress (2, generousMs));

            if (c.action == Action::click)
                local.click();
            else
                device.unplug();
        }

        ASSERT_TRUE (local.waitForSettled (c.expected, generousMs));
        EXPECT_TRUE (local.reportedInOrder ({ "state A", "progress 0", "progress 0",
                                              "text InstructionsField after the transfer",
                                              "state " + juce::String (c.expected) }));
        EXPECT_EQ (local.getTransitions().size(), 2u);

        const auto log = local.getLogLines();
        EXPECT_TRUE (log.contains ("Send 'img-1.2.0.syx' : 0 %%"));

        if (c.logLine != nullptr)
        {
            EXPECT_TRUE (log.contains (c.logLine));
            EXPECT_LT (device.getBlockBytes(), imageBytes - 2);
        }
        else
        {
            EXPECT_EQ (device.getBlockBytes(), imageBytes - 2);
        }

        // Progress is reported once per whole percentage, rising.
        int previous = -1;
        int sendLines = 0;

        for (const auto& line : local.getReports())
        {
            if (line == "state " + juce::String (c.expected))
                break;

            if (line.startsWith ("progress ") && line != "progress 0")
            {
                EXPECT_GT (line.fromFirstOccurrenceOf (" ", false, false).getIntValue(), previous);
                previous = line.fromFirstOccurrenceOf (" ", false, false).getIntValue();
            }
        }

        for (const auto& line : log)
            sendLines += line.startsWith ("Send 'img-1.2.0.syx'") ? 1 : 0;

        EXPECT_LE (sendLines, 101);
        expectPromptStop (local, capture);
    }
}

// The instrument restarts once it has the whole image, and its ports go: in the pause after the
// last block, or (to an engine slow to look, its report of the progress waiting for a busy
// message thread) only after the sender has finished. The image went whole either way, and the
// transfer's end polling finds the instrument come back (a device of its own, followed).
TEST (EngineTables, PortsThatGoOnlyAfterTheLastBlockLeaveACompletedTransfer)
{
    struct Case
    {
        const char* name;
        bool holdAReport; ///< the ports go while the engine waits for the message thread
    };

    for (const auto& c : std::vector<Case> { { "after the sender finished", true }, { "in the last pause", false } })
    {
        SCOPED_TRACE (c.name);

        // Two blocks with a pause of half a second of real time after each: the ports go well
        // inside the last one.
        constexpr int imageBytes = 2 * 256 + 2;
        EngineHarness local (scaledSpeed);
        TestSupport::JuceLoggerCapture capture;
        ScriptedQuarn7 device (local.getServices());
        selectScriptedPorts();
        local.addPackage ("img-1.2.0.sha", { { "img-1.2.0.syx", image (imageBytes) } });

        const auto whole = [&device] { return device.getBlockBytes() == imageBytes - 2; };
        const auto restart = [&device]
        {
            device.unplug();
            juce::Timer::callAfterDelay (200, [&device] { device.plugIn(); });
        };

        // The message thread takes the report of the first block only once the instrument has the
        // whole image and the sender's thread has ended, after the pause after the last block.
        bool held = false;
        local.setReportListener ([&] (const juce::String& line) {
            if (! c.holdAReport || held || line != "progress 49")
                return;

            held = true;
            EXPECT_TRUE (TestSupport::runMessageLoopUntil (
                [&] { return whole() && TestSupport::voluntarySwitchesOfThread ("SysexSender") < 0; }, generousMs));
            restart();
        });

        local.createEngine (document (R"xml(<State name="A" pollingMode="none">
                                             <SendSysEx messageKind="img-$(version)" endPollingMode="MIDI Device inquiry"
                                                        waitTime="4900">
                                               <PollingState value="Device detected" gotoState="Done"/>
                                             </SendSysEx>
                                           </State>
                                           <State name="Done" pollingMode="none"/>)xml"));
        local.start();

        if (! c.holdAReport)
        {
            ASSERT_TRUE (TestSupport::runMessageLoopUntil (whole, generousMs));
            restart();
        }

        ASSERT_TRUE (local.waitForSettled ("Done", generousMs)) << local.getLogLines().joinIntoString ("\n");
        EXPECT_EQ (held, c.holdAReport);
        const auto log = local.getLogLines();
        EXPECT_FALSE (log.contains ("Connection break !!!"));
        EXPECT_TRUE (log.contains ("Send 'img-1.2.0.syx' : 100 %%"));
        expectPromptStop (local, capture);
    }
}

TEST_F (EngineTest, StopWhileAStateEntryWaitsForTheMessageThread)
{
    // Nothing pumps the message loop here: each restarted thread is stopped while it waits to
    // report its first entry.
    run (R"xml(<State name="A" pollingMode="MIDI ports"/>)xml");
    harness.getEngine().setAdvancedMode (true);
    harness.getEngine().setAdvancedMode (false);
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}

// A machine slowed on purpose: the engine thread is held as its run ends, past the moment at which
// a stop once killed it. The thread is waited for and the owner told; only once it has ended is the
// engine started again or freed. The hold ends when the owner has been told (or, should that never
// come, after a generous bound, so that the test fails rather than hangs).
TEST (EngineStops, AThreadThatEndsLateIsWaitedForNotKilled)
{
    struct Case
    {
        bool advancedMode;
        int noticeMs;
    };

    for (const auto& c : { Case { true, 1500 }, Case { false, 3000 } })
    {
        SCOPED_TRACE (c.advancedMode ? "advanced mode" : "deletion");
        EngineHarness local;
        TestSupport::JuceLoggerCapture capture;
        juce::WaitableEvent ownerTold;
        std::atomic<int> runsEnded { 0 };
        local.setReportListener ([&] (const juce::String& line) {
            if (line.startsWith ("stop delayed "))
                ownerTold.signal();
        });
        local.createEngine (document (R"xml(<State name="A" pollingMode="MIDI ports"/>)xml"));
        local.getEngine().setRunEndListener ([&] {
            if (runsEnded++ == 0)
                ownerTold.wait (generousMs);
        });
        local.start();
        ASSERT_TRUE (local.waitForSettled ("A", generousMs));

        const auto stopped = millisecondsNow();

        if (c.advancedMode)
            local.getEngine().setAdvancedMode (true);
        else
            local.destroyEngine();

        EXPECT_GE (millisecondsNow() - stopped, c.noticeMs - 10.0);
        EXPECT_EQ (runsEnded.load(), 1);
        EXPECT_FALSE (capture.contains ("killing thread by force"));
        EXPECT_TRUE (local.getReports().contains ("stop delayed " + juce::String (c.noticeMs)));
        const auto log = local.getLogLines();
        EXPECT_TRUE (log.contains ("FirmwareUpdater thread still running " + juce::String (c.noticeMs)
                                   + " ms after its stop request, waiting for it to end"));
        EXPECT_TRUE (std::any_of (log.begin(), log.end(), [] (const juce::String& line) {
            return line.startsWith ("FirmwareUpdater thread ended ") && line.endsWith (" ms after its stop request");
        }));

        if (c.advancedMode)
        {
            // The new run starts from the initial state, as after any restart of the thread.
            ASSERT_TRUE (local.waitForSettled ("A", generousMs));
            EXPECT_EQ (local.getTransitions().back().first, "none");
        }
    }
}

#if JUCE_LINUX
// The crash that a loaded machine showed, made certain: a stop whose limit ran out killed the run
// as it was ending, on a path with no point at which a kill takes effect, and started the next
// run; the killed run then ended after all and cleared its object's record of a running thread,
// so that the engine took itself for stopped and was freed under the new run, which crashed as
// it started. Here the first run spins, at no such point, until the owner is told of the late
// stop or advanced mode has been changed; once that run's thread is gone from the process, the
// engine must know the run that follows.
TEST (EngineStops, ARunThatEndsPastItsLimitLeavesTheNextRunKnown)
{
    EngineHarness local;
    TestSupport::JuceLoggerCapture capture;
    std::atomic<bool> released { false };
    std::atomic<long> firstRunThread { 0 };
    local.setReportListener ([&] (const juce::String& line) {
        if (line.startsWith ("stop delayed "))
            released = true;
    });
    local.createEngine (document (R"xml(<State name="A" pollingMode="MIDI ports"/>)xml"));
    local.getEngine().setRunEndListener ([&] {
        if (firstRunThread != 0)
            return;

        firstRunThread = (long) ::syscall (SYS_gettid);
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) generousMs;

        while (! released && juce::Time::getMillisecondCounter() < until)
        {
        }
    });
    local.start();
    ASSERT_TRUE (local.waitForSettled ("A", generousMs));

    local.getEngine().setAdvancedMode (true);
    released = true;

    const auto task = juce::File ("/proc/self/task").getChildFile (juce::String (firstRunThread.load()));
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return ! task.exists(); }, generousMs));
    EXPECT_TRUE (local.getEngine().isThreadRunning());
    EXPECT_FALSE (capture.contains ("killing thread by force"));
    ASSERT_TRUE (local.waitForSettled ("A", generousMs));
}
#endif

TEST_F (EngineTest, DeviceCommandsAndAnEraseWaitCutByAButton)
{
    ScriptedQuarn7 device (harness.getServices());
    selectScriptedPorts();
    harness.addPackage ("img-1.2.0.sha", {}); // nothing is erased without a package chosen
    run (R"xml(<State name="A" pollingMode="none">
              <Button name="InstallCancel" text="Cancel" state="enabled" gotoState="B"/>
              <SendSysEx messageKind="panel update state"/>
              <SendSysEx messageKind="erase"/>
            </State>
            <State name="B" pollingMode="none"/>)xml");

    ASSERT_TRUE (harness.waitForReport ("state A", generousMs));

    // Once the erase has come, the engine waits for it: a click that comes as the wait begins or
    // inside it ends it alike.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return device.getReceived().size() >= 2; }, generousMs));
    const auto clicked = millisecondsNow();
    harness.click();
    ASSERT_TRUE (harness.waitForSettled ("B", generousMs));
    EXPECT_LT (millisecondsNow() - clicked, 2000.0) << "the erase wait lasts up to 10 s";

    const auto received = device.getReceived();
    ASSERT_EQ (received.size(), 2u);
    const juce::uint8 panelUpdateState[] = { 0xF0, 0x04, 0x0C, 0x31, 0x00, 0xF7 };
    const juce::uint8 erase[] = { 0xF0, 0x04, 0x0C, 0x11, 0xF7 };
    EXPECT_EQ (received[0], juce::MemoryBlock (panelUpdateState, sizeof (panelUpdateState)));
    EXPECT_EQ (received[1], juce::MemoryBlock (erase, sizeof (erase)));
}

TEST (EngineTables, StopEndsEveryLongStepPromptly)
{
    const std::vector<const char*> steps {
        R"xml(<Wait time="8.0"/>)xml",
        R"xml(<SendSysEx messageKind="erase"/>)xml",
        R"xml(<SendSysEx messageKind="img-$(version)" endPollingMode="MIDI Device inquiry" waitTime="200"/>)xml",
        R"xml(<SendSysEx messageKind="img-$(version)" endPollingMode="MIDI Device inquiry"/><Wait time="5"/>)xml",
    };

    for (const auto* step : steps)
    {
        for (const int delayMs : { 0, 400 })
        {
            SCOPED_TRACE (juce::String (step) + " after " + juce::String (delayMs) + " ms");
            EngineHarness local;
            TestSupport::JuceLoggerCapture capture;
            ScriptedQuarn7 device (local.getServices());
            selectScriptedPorts();
            local.addPackage ("img-1.2.0.sha", { { "img-1.2.0.syx", image (2000) } });
            local.createEngine (
                document (juce::String ("<State name=\"A\" pollingMode=\"Panel state\">") + step + "</State>"));
            local.start();
            ASSERT_TRUE (local.waitForReport ("state A", generousMs));
            TestSupport::runMessageLoopFor (delayMs);

            expectPromptStop (local, capture, 1500.0);
        }
    }
}

TEST_F (EngineTest, DocumentWithoutTheMachineLetsTheThreadEnd)
{
    harness.createEngine (document (R"xml(<State name="A" pollingMode="none"/>)xml"), "Aurelon");
    harness.start();

    EXPECT_TRUE (
        TestSupport::runMessageLoopUntil ([this] { return ! harness.getEngine().isThreadRunning(); }, generousMs));
    EXPECT_TRUE (harness.getReports().isEmpty());
    EXPECT_TRUE (harness.getLogLines().contains ("No state machine for 'Aurelon' with consoleMode = false"));
    harness.click();
}

TEST (EngineTables, HostileDocumentsNeitherHangAStateNorFloodTheLog)
{
    // An end polling mode without a rule after a transfer: the instructions after it run and a
    // click still cancels, as with no end polling.
    {
        EngineHarness local (scaledSpeed);
        TestSupport::JuceLoggerCapture capture;
        ScriptedQuarn7 device (local.getServices());
        selectScriptedPorts();
        local.addPackage ("img-1.2.0.sha", { { "img-1.2.0.syx", image (2 * 256 + 2) } });
        local.createEngine (document (R"xml(<State name="A" pollingMode="none">
                                              <Button name="InstallCancel" text="Cancel" state="enabled"
                                                      gotoState="Cancelled"/>
                                              <SendSysEx messageKind="img-$(version)" endPollingMode="Panel state"
                                                         waitTime="0.01"/>
                                              <TextField name="InstructionsField" text="after the transfer"/>
                                            </State>
                                            <State name="Cancelled" pollingMode="none"/>)xml"));
        local.start();
        ASSERT_TRUE (local.waitForReport ("text InstructionsField after the transfer", generousMs));
        local.click();
        EXPECT_TRUE (local.waitForSettled ("Cancelled", generousMs));
        EXPECT_TRUE (local.getLogLines().contains (
            "state 'A': SendSysEx 'img-$(version)' endPollingMode 'Panel state' has no polling rule after a transfer"));
        expectPromptStop (local, capture);
    }

    // Two states that jump to each other without waiting: entries are paced, so a second of it
    // writes a bounded number of state lines (the burst of 32 and 4 more), and the engine still
    // stops at once. In real time, as unpaced entries come as fast as the message thread takes
    // their reports: some 330 to 400 in the second.
    {
        EngineHarness local;
        TestSupport::JuceLoggerCapture capture;
        local.createEngine (document (R"xml(<State name="A" pollingMode="none"><GotoState state="B"/></State>
                                            <State name="B" pollingMode="none"><GotoState state="A"/></State>)xml"));
        local.start();
        ASSERT_TRUE (local.waitForReport ("state B", generousMs));
        TestSupport::runMessageLoopFor (1000);

        int entries = 0;

        for (const auto& line : local.getReports())
            entries += line.startsWith ("state ") ? 1 : 0;

        EXPECT_LT (entries, 100);
        EXPECT_GT (entries, 2);
        expectPromptStop (local, capture, 1500.0);
    }
}

TEST (StateEntryPacer, LetsABurstThroughThenPacesToItsRate)
{
    struct Step
    {
        double nowMs;
        int entries;        ///< entries asked for at that moment
        int pausedEntries;  ///< how many of them are told to wait
    };

    // Each step's entries come at its moment, one after the other. The burst is 32 entries, the
    // refill 4 entries a second.
    const std::vector<Step> steps {
        { 0.0, 32, 0 },      // the burst is free
        { 0.0, 1, 1 },       // then the next one waits, until 250 ms
        { 1250.0, 4, 0 },    // a second later, 4 entries have come in
        { 1250.0, 1, 1 },
        { 21500.0, 32, 0 },  // a quiet while refills the whole burst, no more
        { 21500.0, 3, 3 },
    };

    StateEntryPacer pacer;

    for (const auto& step : steps)
    {
        int paused = 0;

        for (int i = 0; i < step.entries; ++i)
            paused += pacer.pauseBeforeEntry (step.nowMs) > 0 ? 1 : 0;

        EXPECT_EQ (paused, step.pausedEntries) << "at " << step.nowMs << " ms";
    }

    // Paced entries are spaced by the rate: the waits grow by a quarter of a second each.
    StateEntryPacer spaced;

    for (int i = 0; i < 32; ++i)
        spaced.pauseBeforeEntry (0.0);

    EXPECT_NEAR (spaced.pauseBeforeEntry (0.0), 250, 2);
    EXPECT_NEAR (spaced.pauseBeforeEntry (0.0), 500, 2);
}
