#include "engine/FirmwareUpdater.h"

#include "ProjectInfo.h"
#include "definitions/PollingVocabulary.h"
#include "engine/FirmwareUpdaterException.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "engine/StateEntryPacer.h"
#include "engine/UnfinishedUpdates.h"
#include "midi/DeviceProtocol.h"
#include "midi/SysexSender.h"
#include "support/Clock.h"
#include "support/FaultSeams.h"
#include "support/Logging.h"
#include "support/MessageThreadCall.h"
#include "support/TextFile.h"
#include "support/ThreadStop.h"
#include "support/WorkerThreadSleep.h"

#include <algorithm>
#include <cstdlib>

MIDIPortsSelector FirmwareUpdater::_MIDISelector;
FirmwareUpdaterCallback* FirmwareUpdater::_callback = nullptr;

namespace
{
using Result = MIDIPortsSelector::Result;
using PollingStates = FirmwareUpdater::State::PollingStates;
using PollingMode = PollingVocabulary::Mode;

constexpr int inquiryWaitMs = 1000;
constexpr int senderStopLimitMs = 4000;

// How long a stop of the engine thread may take before the owner is told that it is late: it
// then goes on being waited for, never killed. Every wait of the thread ends on a stop request,
// so on a sound machine a stop takes a few milliseconds.
constexpr int restartNoticeMs = 1500;
constexpr int deletionNoticeMs = 3000;
constexpr int eraseWaitMs = 10000;

// A polling pass that returned at once and may change without any wake (an instrument can change
// by itself) is repeated after this pause instead of spinning a core.
constexpr int recheckPauseMs = 10;

// A transfer's watch, woken by everything it watches, looks anyway after this long.
constexpr int announcedTransferLookPauseMs = 100;

/** Wakes the engine for every change of the services' port lists, while it lives. */
class PortListWake : private MidiPortListListener
{
public:
    PortListWake (MidiServices& servicesToHear, WakeSignal& wakeToSignal) : services (servicesToHear), wake (wakeToSignal)
    {
        services.addPortListListener (*this);
    }

    ~PortListWake() override { services.removePortListListener (*this); }

private:
    void portListChanged() override { wake.wake(); }

    MidiServices& services;
    WakeSignal& wake;

    JUCE_DECLARE_NON_COPYABLE (PortListWake)
};

/** Hands a report to the message thread and waits until it has run, unless the engine thread is
    asked to stop meanwhile: the message thread may be stopping the engine at that very moment. */
void report (void* (*function) (void*), void* argument)
{
    callOnMessageThreadUnlessStopped ([function, argument] { function (argument); });
}

void logMissingState (const juce::String& origin, const juce::String& name)
{
    tfu_log (origin + " names no state '" + name + "': ignored");
}

/** Whether the instructions, or those of their checks, send anything to the instrument. */
bool sendsToTheInstrument (const FirmwareUpdater::InstructionList& instructions)
{
    using State = FirmwareUpdater::StatesMachine::State;

    for (const auto& instruction : instructions)
    {
        if (dynamic_cast<const State::SendSysExInstruction*> (instruction.get()) != nullptr)
            return true;

        if (auto* check = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
            if (sendsToTheInstrument (check->_instructions))
                return true;
    }

    return false;
}
} // namespace

/** The engine thread's work: entering due states, running their instructions and polling. The
    fields it shares with the message thread are read and written under the engine's lock, one
    step at a time. */
class FirmwareUpdater::Runner
{
public:
    explicit Runner (FirmwareUpdater& engineToRun) : engine (engineToRun) {}

    void run()
    {
        auto found = engine._statesMachines.find ({ engine._deviceName, engine._consoleMode });

        if (found == engine._statesMachines.end())
        {
            tfu_log ("No state machine for '" + engine._deviceName + "' with consoleMode = "
                     + (engine._consoleMode ? "true" : "false"));
            return;
        }

        // Without a usable MIDI system the machine polls for ever and finds nothing: say why once.
        const auto midiProblem = engine._MIDISelector.getMidiServices().getProblem();

        if (midiProblem.isNotEmpty())
            tfu_log ("MIDI: " + midiProblem);

        // The services are chosen before the engine starts and kept while it runs.
        auto& services = engine._MIDISelector.getMidiServices();
        const PortListWake portListWake (services, engine._wake);
        services.setClientName (juce::String (ProjectInfo::projectName) + " (" + engine._deviceName + ")");

        {
            const juce::ScopedLock sl (engine._lock);
            auto* machine = found->second.get();
            engine._currentStatesMachine = machine;
            engine._previousState = nullptr;
            engine._currentState = machine->findState (machine->_initialState);
        }

        while (waitForDueEntry())
        {
            if (! paceEntry())
                return;

            if (enterDueState())
                pollState();
        }
    }

    /** Back to the initial state, reported with "none" as the state left: after a port selection
        (message thread) or the owner's no to unsigned firmware (engine thread). */
    void restartMachine()
    {
        auto found = engine._statesMachines.find ({ engine._deviceName, engine._consoleMode });

        if (found == engine._statesMachines.end())
            return;

        {
            const juce::ScopedLock sl (engine._lock);
            engine._previousState = nullptr;
            engine._currentState = found->second->findState (found->second->_initialState);
        }

        engine._wake.wake();
    }

    void processInstructions (const InstructionList& instructions)
    {
        for (const auto& instruction : instructions)
        {
            if (engine.threadShouldExit() || updateRefused)
                return;

            if (auto* textField = dynamic_cast<State::TextFieldInstruction*> (instruction.get()))
                report (updateTextField, textField);
            else if (auto* button = dynamic_cast<State::ButtonInstruction*> (instruction.get()))
            {
                dropClickOfAChangedButton (*button);
                report (updateButton, button);
            }
            else if (auto* printing = dynamic_cast<State::PrintInstruction*> (instruction.get()))
                report (print, printing);
            else if (auto* sendSysEx = dynamic_cast<State::SendSysExInstruction*> (instruction.get()))
                performSendSysEx (*sendSysEx);
            else if (auto* waiting = dynamic_cast<State::WaitInstruction*> (instruction.get()))
                performWait (*waiting);
            else if (auto* gotoState = dynamic_cast<State::GotoStateInstruction*> (instruction.get()))
                performGotoState (*gotoState);
            else if (auto* check = dynamic_cast<State::CheckInstruction*> (instruction.get()))
                performCheck (*check);
        }
    }

    /** A click not yet taken was for its button as the owner saw it. The instrument's answer may
        have moved the machine on meanwhile; once the new state shows that button otherwise, the
        click no longer says what the owner chose and must not lead anywhere. */
    void dropClickOfAChangedButton (const State::ButtonInstruction& button)
    {
        juce::String dropped;
        {
            const juce::ScopedLock sl (engine._lock);

            if (engine._pendingState.isEmpty() || button.getName() != engine._pendingButton)
                return;

            if (button.getState() == "enabled" && button.getGotoState() == engine._pendingState)
                return;

            dropped = engine._pendingState;
            engine._pendingState.clear();
        }

        tfu_log ("Button '" + button.getName() + "' changed before its click was taken: the request for '"
                 + dropped + "' is dropped");
    }

    /** Polls in a mode until a state entry is due or the thread is asked to stop. With a
        transfer's own table (its end polling) button requests are left for later. */
    void pollUntilStateChanges (PollingMode mode, const PollingStates* transferTable)
    {
        for (;;)
        {
            // Before anything is looked at: what changes from here on ends the rest after the pass.
            const auto seen = engine._wake.count();
            const PollingStates* stateTable = nullptr;
            juce::String requested;
            {
                const juce::ScopedLock sl (engine._lock);

                if (engine._currentState != engine._previousState)
                    return;

                stateTable = &engine._currentState->_pollingStates;

                if (transferTable == nullptr && engine._pendingState.isNotEmpty())
                {
                    requested = engine._pendingState;
                    engine._pendingState.clear();

                    if (auto* state = engine._currentStatesMachine->findState (requested))
                    {
                        engine._currentState = state;
                        continue;
                    }
                }
            }

            if (requested.isNotEmpty())
            {
                logMissingState ("A button request", requested);
                continue;
            }

            if (engine.threadShouldExit())
                return;

            auto& selector = _MIDISelector;
            const auto& ownTable = transferTable != nullptr ? *transferTable : *stateTable;
            const auto passStart = Clock::current().nowMs();

            if (mode == PollingMode::deviceInquiry)
                applyPollingRule (selector.processMIDIDeviceInquiry (engine._midiDeviceId, false, inquiryWaitMs),
                                  ownTable);
            else if (mode == PollingMode::deviceInquiryPanel)
                applyPollingRule (selector.processMIDIDeviceInquiry (engine._midiDeviceId, true, inquiryWaitMs),
                                  *stateTable);
            else if (mode == PollingMode::midiPorts)
                applyPollingRule (selector.checkMIDIPorts(), ownTable);
            else if (mode == PollingMode::panelState)
                applyPollingRule (selector.getPanelState(), ownTable);

            restAfterPass (mode, passStart, seen);
        }
    }

    /** A pass that moved the machine on, or took its time, is followed by the next at once. After
        one that returned at once the engine waits for a wake (counted from seen): with no query,
        for a wake alone; when only the port lists can change its result, until the state's
        timeout is due (for ever once it has passed: time then changes nothing); otherwise, or when
        the services cannot tell of changes, for the recheck pause. */
    void restAfterPass (PollingMode mode, double passStart, WakeSignal::Count seen)
    {
        auto& wake = engine._wake;
        const auto now = Clock::current().nowMs();

        if (now - passStart >= recheckPauseMs || stateEntryDue())
            return;

        if (mode == PollingMode::none)
        {
            wake.wait (seen);
            return;
        }

        if (onlyPortListsCanChange (mode))
        {
            const auto timeoutDue = engine._stateStartMs + engine._timeout * 1000.0;

            if (timeoutDue > now)
                wake.waitUntil (seen, timeoutDue);
            else
                wake.wait (seen);

            return;
        }

        wake.waitUntil (seen, passStart + recheckPauseMs);
    }

    /** Whether the result of a pass in the mode, which returned at once, can only change with the
        port lists, and the services tell of every change of them. "MIDI ports" looks at nothing
        else. An inquiry returns at once when it has no input or no output to ask; with ports to
        ask, a quick result (inputs that would not open) may change by itself. */
    static bool onlyPortListsCanChange (PollingMode mode)
    {
        auto& services = _MIDISelector.getMidiServices();

        if (! services.announcesPortListChanges())
            return false;

        if (mode == PollingMode::midiPorts)
            return true;

        return (mode == PollingMode::deviceInquiry || mode == PollingMode::deviceInquiryPanel)
               && (services.getInputNames().isEmpty() || services.getOutputNames().isEmpty());
    }

    /** A result moves to the table's state for it; a state that heard nothing but NoResult or
        NoDevice for the timeout moves to its timeout target. */
    void applyPollingRule (int result, const PollingStates& table)
    {
        const auto now = Clock::current().nowMs();

        if (result != MIDIPortsSelector::NoResult && result != MIDIPortsSelector::NoDevice)
            engine._stateStartMs = now;

        juce::String missing;
        {
            const juce::ScopedLock sl (engine._lock);

            // A port selection since the query: the restart comes first.
            if (engine._previousState == nullptr)
                return;

            if (now < engine._stateStartMs + engine._timeout * 1000.0)
            {
                auto entry = table.find ((Result) result);

                if (entry != table.end())
                    if (auto* state = engine._currentStatesMachine->findState (entry->second))
                        engine._currentState = state;

                return;
            }

            const auto& attributes = engine._currentState->_attributes;
            auto own = attributes.find ("timeoutState");
            const auto target = own != attributes.end() ? own->second : engine._timeoutState;

            if (auto* state = engine._currentStatesMachine->findState (target))
            {
                engine._currentState = state;
                return;
            }

            // Counting anew logs a missing target once per timeout instead of once per poll.
            engine._stateStartMs = now;
            missing = target;
        }

        logMissingState ("The timeoutState", missing);
    }

    bool requestPending() const
    {
        const juce::ScopedLock sl (engine._lock);
        return engine._pendingState.isNotEmpty();
    }

    juce::String pendingRequest() const
    {
        const juce::ScopedLock sl (engine._lock);
        return engine._pendingState;
    }

    bool stateEntryDue() const
    {
        const juce::ScopedLock sl (engine._lock);
        return engine._currentState != engine._previousState;
    }

    /** Follows the table's entry for a result at once, unless a port selection restarts the machine. */
    void followEntry (const PollingStates& table, int result)
    {
        const juce::ScopedLock sl (engine._lock);
        auto entry = table.find ((Result) result);

        if (engine._previousState != nullptr && entry != table.end())
            if (auto* state = engine._currentStatesMachine->findState (entry->second))
                engine._currentState = state;
    }

    FirmwareUpdater& engine;

private:
    /** False when the thread is asked to stop: an entry given up on that account stays due. */
    bool waitForDueEntry()
    {
        for (;;)
        {
            const auto seen = engine._wake.count();

            if (engine.threadShouldExit())
                return false;

            if (stateEntryDue())
                return true;

            if (engine._wake.wait (seen) == WakeSignal::Outcome::stopRequested)
                return false;
        }
    }

    /** Enters the due state and runs its instructions; false when nothing was entered (the thread
        is stopping, or a port selection replaced the state meanwhile). */
    bool enterDueState()
    {
        State* entering = nullptr;
        State* leaving = nullptr;
        {
            const juce::ScopedLock sl (engine._lock);
            entering = engine._currentState;
            leaving = engine._previousState;
        }

        if (entering == nullptr)
            return false;

        if (!unsignedFirmwareApproved (*entering))
            return false;

        // The report and the entry are one step on the message thread, where port selections
        // also run: a selection lands wholly before or after it.
        bool entered = false;
        callOnMessageThreadUnlessStopped ([&] {
            {
                const juce::ScopedLock sl (engine._lock);

                if (engine._currentState != entering || engine._previousState != leaving)
                    return;
            }

            stateChange (&engine);

            const juce::ScopedLock sl (engine._lock);
            engine._previousState = entering;
            entered = true;
        });

        if (! entered)
            return false;

        engine._stateStartMs = Clock::current().nowMs();
        engine._downloadProgress = 0.0;
        report (updateDownloadPrc, &engine);
        chosenPackageChecked = false;
        updateRefused = false;
        followUnfinishedUpdate (*entering);
        processInstructions (entering->_instructions);

        if (updateRefused)
            return false;

        if (engine._stateSettledListener != nullptr && ! engine.threadShouldExit())
            engine._stateSettledListener (entering->_name);

        return true;
    }

    /** Before a state that sends to the instrument: firmware that no trusted key signed goes no
        further without the owner's yes, asked once for the package. False when the owner says no
        (or the thread is asked to stop): nothing is sent, and the machine starts again from its
        initial state. */
    bool unsignedFirmwareApproved (const State& entering)
    {
        if (engine._signaturePolicy.unsignedPackages != SignaturePolicy::Unsigned::ask ||
            !sendsToTheInstrument (entering._instructions))
            return true;

        const FirmwarePackages::Package* package = nullptr;
        juce::String version;
        {
            const juce::ScopedLock sl (engine._lock);
            package = engine._selectedFirmwareStream;
            version = engine._selectedFirmwareVersion;
        }

        if (package == nullptr || package->getSignature().isTrusted() || package == engine._approvedUnsignedPackage)
            return true;

        const auto signature = package->getSignature().describe();
        tfu_log ("Firmware " + version + " is " + signature + ": the owner is asked whether to install it");

        {
            const juce::ScopedLock sl (engine._lock);
            engine._unsignedQuestion = UnsignedQuestion::open;
        }

        auto answer = FirmwareUpdaterCallback::UnsignedFirmwareAnswer::refuse;
        callOnMessageThreadUnlessStopped (
            [&]
            {
                if (_callback != nullptr)
                    answer = _callback->askToInstallUnsignedFirmware (version, signature);
            });

        if (answer == FirmwareUpdaterCallback::UnsignedFirmwareAnswer::later)
            answer = waitForUnsignedFirmwareAnswer();

        {
            const juce::ScopedLock sl (engine._lock);
            engine._unsignedQuestion = UnsignedQuestion::none;
        }

        if (engine.threadShouldExit())
            return false;

        if (answer == FirmwareUpdaterCallback::UnsignedFirmwareAnswer::install)
        {
            tfu_log ("The owner chose to install firmware " + version + ", which is " + signature);
            engine._approvedUnsignedPackage = package;
            return true;
        }

        tfu_log ("The owner did not install firmware " + version + ", which is " + signature +
                 ": nothing was sent, the updater starts again");
        restartMachine();
        return false;
    }

    /** Waits for the owner's answer to the open question; refuse when the thread is to stop. */
    FirmwareUpdaterCallback::UnsignedFirmwareAnswer waitForUnsignedFirmwareAnswer()
    {
        for (;;)
        {
            const auto seen = engine._wake.count();
            {
                const juce::ScopedLock sl (engine._lock);

                if (engine._unsignedQuestion == UnsignedQuestion::install)
                    return FirmwareUpdaterCallback::UnsignedFirmwareAnswer::install;

                if (engine._unsignedQuestion == UnsignedQuestion::refuse)
                    return FirmwareUpdaterCallback::UnsignedFirmwareAnswer::refuse;
            }

            if (engine._wake.wait (seen) == WakeSignal::Outcome::stopRequested)
                return FirmwareUpdaterCallback::UnsignedFirmwareAnswer::refuse;
        }
    }

    void pollState()
    {
        auto mode = PollingMode::none;
        {
            const juce::ScopedLock sl (engine._lock);

            if (engine._currentState == nullptr)
                return;

            mode = engine._currentState->_pollingMode;
        }

        if (mode == PollingMode::scanAllPorts)
        {
            // Every port again, for the instrument: not for another one that was there beside it.
            _MIDISelector.scanForInstrument();
            mode = PollingMode::deviceInquiry;
            tfu_log ("Scan all ports");
        }

        pollUntilStateChanges (mode, nullptr);
    }

    /** Waits out the pacer before a due entry; false when the thread is asked to stop meanwhile. */
    bool paceEntry()
    {
        const auto pauseMs = entryPacer.pauseBeforeEntry (Clock::current().nowMs());

        if (pauseMs == 0)
            return true;

        if (! pacingLogged)
        {
            tfu_log ("States are entered faster than polling or waiting allows: entries paced to "
                     + juce::String ((int) StateEntryPacer::entriesPerSecond) + " a second");
            pacingLogged = true;
        }

        return sleepUnlessStopRequested (pauseMs);
    }

    StateEntryPacer entryPacer;
    bool pacingLogged = false;
    bool chosenPackageChecked = false; ///< in the entered state, before its first erase or transfer
    bool updateRefused = false;        ///< the entered state's erase or transfer was refused

    bool refuseUnlessChosenPackageIsWhole();

    /** The record of an unfinished update (UnfinishedUpdates): kept from the update's first device
        command on, with the state of the last one sent (where the update stopped when nothing
        follows), and forgotten once "Download complete" finds the instrument with the version it
        was given, as the machine's own check does. */
    void keepUnfinishedRecord()
    {
        auto& place = engine._unfinishedPlace;

        if (place.isEmpty())
            place = _MIDISelector.getInstrumentPlace();

        const auto version = engine.getSelectedFirmwareVersion();

        if (place.isEmpty() || version.isEmpty())
            return;

        auto record = UnfinishedUpdates::find (engine._deviceName, place).value_or (UnfinishedUpdates::Record {});

        if (record.version != version || record.since.isEmpty())
        {
            record.instrument = _MIDISelector.describeInstrument();
            record.since = juce::Time::getCurrentTime().toISO8601 (true);
        }

        record.model = engine._deviceName;
        record.place = place;
        record.version = version;
        {
            const juce::ScopedLock sl (engine._lock);
            record.state = engine._currentState != nullptr ? engine._currentState->_name : juce::String();
        }

        if (juce::String error; ! UnfinishedUpdates::keep (record, error))
            tfu_log ("The record of the update under way cannot be kept: " + error);
    }

    void followUnfinishedUpdate (const State& entered)
    {
        auto& place = engine._unfinishedPlace;

        if (place.isEmpty())
            return;

        if (entered._name == "Download complete" && _MIDISelector.getDeviceVersion() == engine.getSelectedFirmwareVersion())
        {
            UnfinishedUpdates::forget (engine._deviceName, place);
            tfu_log ("The update of the " + engine._deviceName + " at " + place + " has finished");
            place.clear();
        }
    }

    void performSendSysEx (const State::SendSysExInstruction& instruction);
    void performWait (const State::WaitInstruction& instruction);
    void performGotoState (const State::GotoStateInstruction& instruction);
    void performCheck (const State::CheckInstruction& instruction);
    void sendDeviceCommand (const juce::MidiMessage& command);
    void waitForErase();
};

/** One firmware transfer: the image to the selected output through a SysexSender, watched for
    progress, a button request and the connection, then the instruction's end polling. */
class FirmwareUpdater::Transfer
{
public:
    Transfer (Runner& runnerToUse, const State::SendSysExInstruction& instructionToPerform)
        : runner (runnerToUse), engine (runnerToUse.engine), instruction (instructionToPerform)
    {
    }

    void perform()
    {
        juce::String entryName, problem;
        juce::MemoryBlock image;

        if (! engine.readSelectedFirmwareImage (instruction.getMessageKind(), entryName, image, problem))
        {
            tfu_log ("Transfer of '" + entryName + "' failed: " + problem);
            return;
        }

        auto output = _MIDISelector.getSelectedMidiOutput();

        // Nothing sent is no completed transfer: its end polling would take the instrument's
        // answer for the image's success. The instrument cannot be reached, as when it is lost.
        if (output == nullptr)
        {
            tfu_log ("No MIDI output for '" + entryName + "': nothing sent");

            if (! FaultSeams::isOn (FaultSeams::Seam::transferWithoutOutputCompletes))
            {
                runner.followEntry (instruction._pollingStates, MIDIPortsSelector::NoDevice);
                engine._stateStartMs = Clock::current().nowMs();
                return;
            }
        }

        int result = MIDIPortsSelector::NoResult;

        // The sender (inside send) goes before the output it sends to, also when it was slow to stop.
        const bool broken = output != nullptr && send (*output, image, entryName, result);
        output.reset();

        // Refused before anything was sent: as with no output, nothing is known of the image.
        if (refusal.isNotEmpty())
        {
            tfu_log ("Transfer of '" + entryName + "' refused: " + refusal + "; nothing sent");
            runner.followEntry (instruction._pollingStates, MIDIPortsSelector::NoDevice);
            engine._stateStartMs = Clock::current().nowMs();
            return;
        }

        if (broken && engine._downloadProgress > 0.0)
        {
            runner.followEntry (instruction._pollingStates, result);
        }
        else
        {
            engine._stateStartMs = Clock::current().nowMs();

            if (! broken && instruction.getEndPolling() != PollingMode::none && ! runner.requestPending())
                runner.pollUntilStateChanges (instruction.getEndPolling(), &instruction._pollingStates);
        }

        engine._stateStartMs = Clock::current().nowMs();
    }

private:
    /** Sends the image and watches it; true when the connection broke. */
    bool send (MidiOutputPort& output, const juce::MemoryBlock& image, const juce::String& entryName, int& result)
    {
        auto& wake = engine._wake;
        SysexSender sender (output, image, instruction.getWaitTime(), (unsigned int) instruction.getPacketSize(),
                            [&wake] { wake.wake(); });
        const auto total = (double) image.getSize();
        int last = -1;
        bool broken = false;
        bool sentWhole = false;

        do
        {
            // Before anything is looked at: what changes from here on ends the wait below.
            const auto seen = wake.count();

            if (sender.complete())
            {
                refusal = sender.getRefusal();

                // The sender stops by itself when what it sends no longer reaches the port.
                if (sender.lostDestination())
                {
                    result = MIDIPortsSelector::NoDevice;

                    if (sender.bytesHandedOver() > 0)
                        tfu_log ("Connection break !!!");

                    broken = true;
                    break;
                }

                sentWhole = refusal.isEmpty();
                break;
            }

            if (engine.threadShouldExit())
                break;

            const auto requested = runner.pendingRequest();

            if (requested.isNotEmpty())
            {
                tfu_log ("Exit to _pendingState = '" + requested + "' !!!");
                break;
            }

            const int sent = sender.bytes_sent();
            engine._downloadProgress = total > 0.0 ? sent / total : 0.0;
            const int percent = (int) (100.0 * engine._downloadProgress);

            if (percent != last)
            {
                tfu_log ("Send '" + entryName + "' : " + juce::String (percent) + " %%");
                report (updateDownloadPrc, &engine);
                last = percent;
            }

            result = _MIDISelector.checkMIDIPorts();

            if (result != MIDIPortsSelector::DeviceDetected)
            {
                // The instrument restarts once it has the whole image: ports that went in the
                // pause after the last block, or only after the sender finished (while this thread
                // waited for a report), are no break. The end polling tells what it holds.
                if ((sender.complete() && ! sender.lostDestination() && sender.getRefusal().isEmpty())
                    || sender.lastBlockSent())
                {
                    sentWhole = true;
                    break;
                }

                if (sent > 0)
                    tfu_log ("Connection break !!!");

                if (FaultSeams::isOn (FaultSeams::Seam::abortOnConnectionBreak))
                    std::abort();

                broken = true;
                break;
            }

            wake.waitUntil (seen, Clock::current().nowMs() + transferLookPauseMs());
        } while (engine._downloadProgress < 1.0);

        // The sender may finish between two looks at its count: the whole image is then reported.
        if (sentWhole && last != 100)
        {
            engine._downloadProgress = 1.0;
            tfu_log ("Send '" + entryName + "' : 100 %%");
            report (updateDownloadPrc, &engine);
        }

        // Waited for until it has ended: the image and the output it reads go after it.
        stopThreadPatiently (sender, senderStopLimitMs,
                             [] (int) { tfu_log ("Sender thread timed out waiting for exit!"); });

        // No block went out sooner than its pause after the one before: the log can tell.
        if (const auto shortest = sender.shortestPauseMs(); shortest >= 0.0)
            tfu_log ("Sent '" + entryName + "' in " + juce::String (sender.blocksHanded()) + " blocks of "
                     + juce::String (sender.bytesHandedOver()) + " bytes, each "
                     + juce::String (juce::roundToInt (shortest)) + " to "
                     + juce::String (juce::roundToInt (sender.longestPauseMs())) + " ms after the one before (the pause is "
                     + juce::String (SysexSender::pauseAfterBlock (instruction.getWaitTime(),
                                                                   (unsigned int) instruction.getPacketSize()))
                     + " ms)");

        return broken;
    }

    /** The sender's blocks, a button, a stop and (where the services tell of them) port-list
        changes wake the watch; the pause only bounds how long anything else may go unseen. */
    static int transferLookPauseMs()
    {
        return _MIDISelector.getMidiServices().announcesPortListChanges() ? announcedTransferLookPauseMs
                                                                            : recheckPauseMs;
    }

    Runner& runner;
    FirmwareUpdater& engine;
    const State::SendSysExInstruction& instruction;
    juce::String refusal; ///< why the sender refused the image; empty when it did not
};

void FirmwareUpdater::Runner::performSendSysEx (const State::SendSysExInstruction& instruction)
{
    // The panel's state is only asked for; an erase or an image begins to change the instrument.
    if (instruction.getMessageKind() != "panel update state" && ! refuseUnlessChosenPackageIsWhole())
        return;

    // Before the first byte: from here on an interrupted update leaves its trace.
    keepUnfinishedRecord();

    if (instruction.getMessageKind() == "erase")
    {
        sendDeviceCommand (DeviceProtocol::eraseCommand (engine._midiDeviceId));
        waitForErase();
    }
    else if (instruction.getMessageKind() == "panel update state")
    {
        sendDeviceCommand (DeviceProtocol::panelUpdateStateCommand (engine._midiDeviceId));
    }
    else
    {
        Transfer (*this, instruction).perform();
    }
}

/** Before the first erase or transfer of an entered state: the chosen package must still hold,
    as verified, every image the machine asks for, or nothing is sent. The machine then stays
    where it is, telling the owner, until it is restarted (a port selection, a new engine). */
bool FirmwareUpdater::Runner::refuseUnlessChosenPackageIsWhole()
{
    if (chosenPackageChecked)
        return true;

    chosenPackageChecked = true;
    const auto problem = engine.checkChosenPackage();

    if (problem.isEmpty())
        return true;

    // A quit signal stops every reading of packages: the check was cut short, not failed. Nothing
    // is sent, and the quit ends the run, not a refused package.
    if (FirmwarePackages::shouldStop())
    {
        updateRefused = true;
        juce::String current;
        {
            const juce::ScopedLock sl (engine._lock);
            current = engine._currentState != nullptr ? engine._currentState->_name : juce::String();
        }
        tfu_log ("Update stopped in State '" + current + "' before anything was sent to the instrument: the updater is quitting");
        return false;
    }

    juce::String stateName;
    {
        const juce::ScopedLock sl (engine._lock);

        if (engine._previousState != nullptr)
        {
            stateName = engine._previousState->_name;
            engine._currentState = engine._previousState;
        }

        engine._pendingState.clear();
    }

    updateRefused = true;
    tfu_log ("Update stopped in State '" + stateName + "' before anything was sent to the instrument: " + problem);

    const auto message = "The update was stopped before anything was sent to the " + engine._deviceName + ": "
                         + problem + ". The " + engine._deviceName
                         + " is as it was. Put a complete firmware package in place and start the updater again.";
    State::TextFieldInstruction text ("InstructionsField", message, true);
    State::ButtonInstruction button ("InstallCancel", "Cancel", "disabled", {});
    report (updateTextField, &text);
    report (updateButton, &button);

    if (engine._updateRefusedListener != nullptr && ! engine.threadShouldExit())
        engine._updateRefusedListener (message);

    return false;
}

void FirmwareUpdater::Runner::sendDeviceCommand (const juce::MidiMessage& command)
{
    if (auto output = _MIDISelector.getSelectedMidiOutput())
        output->sendMessageNow (command);
}

void FirmwareUpdater::Runner::waitForErase()
{
    const auto erasedBy = Clock::current().nowMs() + eraseWaitMs;

    // A button request ends the wait early.
    for (;;)
    {
        const auto seen = engine._wake.count();

        if (requestPending() || engine._wake.waitUntil (seen, erasedBy) != WakeSignal::Outcome::woken)
            return;
    }
}

void FirmwareUpdater::Runner::performWait (const State::WaitInstruction& instruction)
{
    const auto milliseconds = (int) (instruction.getTime() * 1000.0f);

    if (milliseconds > 0)
        sleepUnlessStopRequested (milliseconds);
}

void FirmwareUpdater::Runner::performGotoState (const State::GotoStateInstruction& instruction)
{
    {
        const juce::ScopedLock sl (engine._lock);

        if (engine._previousState == nullptr)
            return;

        if (auto* state = engine._currentStatesMachine->findState (instruction.getState()))
        {
            engine._currentState = state;
            return;
        }
    }

    logMissingState ("GotoState", instruction.getState());
}

void FirmwareUpdater::Runner::performCheck (const State::CheckInstruction& instruction)
{
    if (instruction.getName() != "versionNumber")
        return;

    const bool sameVersion = _MIDISelector.getDeviceVersion() == engine.getSelectedFirmwareVersion();

    if (sameVersion == instruction.getValue())
        processInstructions (instruction._instructions);
}

FirmwareUpdater::FirmwareUpdater (juce::String documentText, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& firmwareFolders,
                                  bool advancedMode, SignaturePolicy signatures)
    : juce::Thread ("FirmwareUpdater"), _deviceName (deviceName), _consoleMode (consoleMode),
      _advancedMode (advancedMode), _signaturePolicy (std::move (signatures))
{
    _callback = callback;
    parseXmlText (documentText);
    collectAvailableFirmwares (firmwareFolders);
}

FirmwareUpdater::FirmwareUpdater (juce::File documentFile, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& firmwareFolders,
                                  bool advancedMode, SignaturePolicy signatures)
    : FirmwareUpdater (readDocumentFile (documentFile), deviceName, consoleMode, callback, firmwareFolders,
                       advancedMode, std::move (signatures))
{
}

juce::String FirmwareUpdater::readDocumentFile (const juce::File& documentFile)
{
    juce::String text;

    if (auto problem = TextFile::read (documentFile, TextFile::maximumDocumentBytes, TextFile::Links::follow, text);
        problem.isNotEmpty())
        throw FirmwareUpdaterException (FirmwareUpdaterException::BadXmlDocument,
                                        "The document " + problem + ".\n\nThe app will quit.");

    return text;
}

FirmwareUpdater::FirmwareUpdater (juce::String deviceName, bool consoleMode)
    : juce::Thread ("FirmwareUpdater"), _deviceName (deviceName), _consoleMode (consoleMode)
{
}

FirmwareUpdater::~FirmwareUpdater()
{
    stopEngineThread (deletionNoticeMs);

    // Only now that the thread has ended may the packages and the model go.
    _selectedFirmwareStream = nullptr;
    _firmwareStreams.clear();
    _applicationArchive.reset();
    _statesMachines.clear();
}

void FirmwareUpdater::answerUnsignedFirmwareQuestion (bool install)
{
    {
        const juce::ScopedLock sl (_lock);

        if (_unsignedQuestion != UnsignedQuestion::open)
            return;

        _unsignedQuestion = install ? UnsignedQuestion::install : UnsignedQuestion::refuse;
    }

    _wake.wake();
}

void FirmwareUpdater::setUpdateRefusedListener (std::function<void (const juce::String& message)> listener)
{
    _updateRefusedListener = std::move (listener);
}

void FirmwareUpdater::start()
{
    startThread();
}

void FirmwareUpdater::run()
{
    Runner (*this).run();

    if (_runEndListener)
        _runEndListener();
}

void FirmwareUpdater::processInstructions (const InstructionList& instructions)
{
    Runner (*this).processInstructions (instructions);
}

void FirmwareUpdater::buttonClicked (juce::String name)
{
    juce::String missing;
    {
        const juce::ScopedLock sl (_lock);

        if (_currentState == nullptr || _currentStatesMachine == nullptr)
            return;

        const auto target = _currentState->getButtonTarget (name);

        if (target.isEmpty())
            return;

        // A request for a state that does not exist would still cut a transfer short.
        if (_currentStatesMachine->findState (target) != nullptr)
        {
            _pendingState = target;
            _pendingButton = name;
            _wake.wake();
            return;
        }

        missing = target;
    }

    logMissingState ("Button '" + name + "'", missing);
}

bool FirmwareUpdater::selectMidiInputIndex (int position)
{
    const bool selected = _MIDISelector.selectMidiInputByIndex (position);
    Runner (*this).restartMachine();
    return selected;
}

bool FirmwareUpdater::selectMidiOutputIndex (int position)
{
    const bool selected = _MIDISelector.selectMidiOutputByIndex (position);
    Runner (*this).restartMachine();
    return selected;
}

bool FirmwareUpdater::selectMidiInputName (juce::String& name)
{
    const bool selected = _MIDISelector.selectMidiInputByName (name);
    Runner (*this).restartMachine();
    return selected;
}

bool FirmwareUpdater::selectMidiOutputName (juce::String& name)
{
    const bool selected = _MIDISelector.selectMidiOutputByName (name);
    Runner (*this).restartMachine();
    return selected;
}

namespace
{
/** The names of the ports, in list order; a name that several ports have comes with each port's
    details, so that every text chooses its own port (selectMidiInputName takes either). */
juce::StringArray choiceTextsOf (const MidiPortList& ports)
{
    juce::StringArray texts;

    for (const auto& port : ports)
    {
        const auto sameName = std::count_if (ports.begin(), ports.end(),
                                             [&] (const MidiPortInfo& other) { return other.name == port.name; });
        texts.add (sameName > 1 ? port.describe() : port.name);
    }

    return texts;
}
} // namespace

juce::StringArray FirmwareUpdater::getAvailableMidiInputs() const
{
    return choiceTextsOf (_MIDISelector.getMidiServices().getInputs());
}

juce::StringArray FirmwareUpdater::getAvailableMidiOutputs() const
{
    return choiceTextsOf (_MIDISelector.getMidiServices().getOutputs());
}

void FirmwareUpdater::setAdvancedMode (bool advancedMode)
{
    if (advancedMode == _advancedMode)
        return;

    if (! isThreadRunning())
    {
        _advancedMode = advancedMode;
        return;
    }

    stopEngineThread (restartNoticeMs);
    _advancedMode = advancedMode;
    startThread();
}

void FirmwareUpdater::stopEngineThread (int noticeMs)
{
    bool late = false;
    const auto tookMs = stopThreadPatiently (*this, noticeMs, [&late, noticeMs] (int) {
        late = true;
        tfu_log ("FirmwareUpdater thread still running " + juce::String (noticeMs)
                 + " ms after its stop request, waiting for it to end");

        if (_callback != nullptr)
            _callback->engineStopDelayed (noticeMs);
    });

    if (late)
        tfu_log ("FirmwareUpdater thread ended " + juce::String ((int) tookMs) + " ms after its stop request");
}

void FirmwareUpdater::setStateSettledListener (std::function<void (const juce::String&)> listener)
{
    _stateSettledListener = std::move (listener);
}

void FirmwareUpdater::setRunEndListener (std::function<void()> listener)
{
    _runEndListener = std::move (listener);
}

void* FirmwareUpdater::stateChange (void* updater)
{
    if (_callback != nullptr)
    {
        auto& engine = *static_cast<FirmwareUpdater*> (updater);
        juce::String previous ("none");
        juce::String current;
        {
            const juce::ScopedLock sl (engine._lock);

            if (engine._previousState != nullptr)
                previous = engine._previousState->_name;

            if (engine._currentState != nullptr)
                current = engine._currentState->_name;
        }

        _callback->stateChanged (previous, current);
    }

    return nullptr;
}

void* FirmwareUpdater::updateDownloadPrc (void* updater)
{
    if (_callback != nullptr)
        _callback->downloadingProgress (static_cast<FirmwareUpdater*> (updater)->_downloadProgress);

    return nullptr;
}

void* FirmwareUpdater::updateTextField (void* textFieldInstruction)
{
    if (_callback != nullptr)
    {
        auto& textField = *static_cast<State::TextFieldInstruction*> (textFieldInstruction);
        _callback->updateTextField (textField.getName(),
                                    textField.getText().replace ("?(version)", _MIDISelector.getDeviceVersion()),
                                    textField.getVisible());
    }

    return nullptr;
}

void* FirmwareUpdater::updateButton (void* buttonInstruction)
{
    if (_callback != nullptr)
    {
        auto& button = *static_cast<State::ButtonInstruction*> (buttonInstruction);
        _callback->updateButton (button.getName(), button.getText(), button.getState() == "enabled");
    }

    return nullptr;
}

void* FirmwareUpdater::print (void* printInstruction)
{
    if (_callback != nullptr)
    {
        auto& printing = *static_cast<State::PrintInstruction*> (printInstruction);
        _callback->print (printing.getText(), printing.getVerbose());
    }

    return nullptr;
}
