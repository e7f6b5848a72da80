/*
 * Finds the instrument among the MIDI ports, keeps it as the current selection and asks it for its
 * state. An inquiry opens inputs, sends Identity Requests and waits, while the input callback
 * credits each reply to the output of the same device in a Round that both sides share. When the
 * waits are over, one answer at most becomes the selection and the tracked instrument; some models
 * are then asked two further questions, which tell firmware from bootloader and read the panel.
 * State is guarded by _lock, which is released before port lists are fetched, ports opened,
 * messages sent, lines logged or the listener called.
 */
#include "midi/MIDIPortsSelector.h"

#include "midi/DeviceProfiles.h"
#include "midi/SystemMidiServices.h"
#include "support/FaultSeams.h"
#include "support/Clock.h"
#include "support/Logging.h"
#include "support/MessageThreadCall.h"
#include "support/Version.h"
#include "support/WakeSignal.h"
#include "support/WorkerThreadSleep.h"

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
const juce::String autoName ("Auto");
// With the pause below, a silent instrument is called a bootloader after 5 x 500 = 2500 ms.
constexpr int alternativeInquiryAttempts = 5;
constexpr int alternativeInquiryPauseMs = 500;
constexpr int panelStateWaitMs = 1000;

using Standing = InstrumentTracker::Standing;

MidiServices& systemMidiServices()
{
    // Made at the first call, so a selector that is given services of its own does not create the
    // system's.
    static SystemMidiServices services;
    return services;
}

int resultOf (DeviceProtocol::PanelState state)
{
    using DeviceProtocol::PanelState;

    switch (state)
    {
        case PanelState::noUpdate:
            return MIDIPortsSelector::PanelNoUpdate;
        case PanelState::erased:
            return MIDIPortsSelector::PanelErased;
        case PanelState::firmwareSending:
            return MIDIPortsSelector::PanelFirmwareSending;
        case PanelState::firmwareSucceeded:
            return MIDIPortsSelector::PanelFirmwareSucceeded;
        case PanelState::updateFailed:
            return MIDIPortsSelector::PanelUpdateFailed;
    }

    // Reached only by a value outside the enumeration, since the switch returns for each of its
    // names.
    return MIDIPortsSelector::NoResult;
}

/** What tells a port from every other in a look at the lists. */
juce::String lookKeyOf (const MidiPortInfo& port)
{
    // Two ports with one name still get different keys when their identifier or device differs.
    // The line breaks keep the three parts from running into each other.
    return port.identifier + "\n" + port.device + "\n" + port.name;
}

/** The port's name in the log; with its details when another listed port has the same name. */
juce::String logNameOf (const MidiPortInfo& port, const MidiPortList& ports)
{
    // The port itself is counted when it is listed, so only a count above 1 means a namesake. A
    // port that has gone, with no namesake left, counts 0 and is logged by its plain name.
    const auto sameName = std::count_if (ports.begin(), ports.end(),
                                         [&] (const MidiPortInfo& other) { return other.name == port.name; });
    return sameName > 1 ? port.describe() : port.name;
}

/** The index of a chosen port in the current list: the stored one while it is still the same port
    there, else where it is now; -1 for "Auto" or a port no longer listed. */
int currentIndexOf (const std::optional<MidiPortInfo>& port, int storedIndex, const MidiPortList& ports)
{
    if (! port.has_value())
        return -1;


    // The stored index is tried first and must still hold the same port, because the list may have
    // shifted: a port stored at 2 may be at 1 once an earlier one is gone, and the search below
    // then finds it there.
    if (juce::isPositiveAndBelow (storedIndex, (int) ports.size()) && ports[(size_t) storedIndex].isSamePort (*port))
        return storedIndex;

    return MidiPorts::indexOf (*port, ports);
}

/** A choice of a name alone (made while no port had it) becomes the first port of that name, once
    one is listed. */
void bindToName (std::optional<MidiPortInfo>& choice, const MidiPortList& ports)
{
    // An identifier or a device shows that the choice already stands for a real port. Such a
    // choice is never bound again by name, or it could jump to another port with the same name.
    if (! choice.has_value() || choice->identifier.isNotEmpty() || choice->device.isNotEmpty())
        return;

    const auto index = MidiPorts::find (choice->name, ports);

    if (index >= 0)
        choice = ports[(size_t) index];
}

/** The inputs one query has opened; they are stopped and deleted when it ends, however it ends. */
class OpenedInputs
{
public:
    OpenedInputs() = default;
    ~OpenedInputs() { close(); }

    void add (std::unique_ptr<MidiInputPort> input)
    {
        // A port that did not open comes as null and is left out, so close() can call every entry
        // without a test.
        if (input != nullptr)
            inputs.push_back (std::move (input));
    }

    bool isEmpty() const { return inputs.empty(); }

    void close()
    {
        // All inputs are stopped before the first is deleted. The list is empty afterwards, so a
        // query may close early and the destructor then finds nothing left to do.
        for (auto& input : inputs)
            input->stop();

        inputs.clear();
    }

private:
    std::vector<std::unique_ptr<MidiInputPort>> inputs;

    JUCE_DECLARE_NON_COPYABLE (OpenedInputs)
};
} // namespace

//==============================================================================
/** What a waiting query wakes for: a reply, a change of the port lists, a stop request. */
class MIDIPortsSelector::Waiter
{
public:
    Waiter()
    {
        // Must be constructed on the thread that will wait, as the current thread is what the
        // signal is tied to. Without a juce::Thread there is no signal, and the mutex and
        // condition variable below do the work.
        if (auto* thread = juce::Thread::getCurrentThread())
            signal = std::make_unique<WakeSignal> (*thread);
    }

    void wake()
    {
        if (signal != nullptr)
        {
            signal->wake();
            return;
        }

        // The count changes under the mutex, so a waiter cannot test the old count and then fall
        // asleep past this wake.
        const std::lock_guard<std::mutex> guard (mutex);
        ++wakes;
        woken.notify_all();
    }

    // Read this before looking at any state and pass it to waitUntil(). A wake that comes between
    // the two makes the counts differ, and the wait ends at once instead of missing it.
    WakeSignal::Count count() const
    {
        if (signal != nullptr)
            return signal->count();

        const std::lock_guard<std::mutex> guard (mutex);
        return wakes;
    }

    /** False when the waiting thread was asked to stop. */
    bool waitUntil (WakeSignal::Count seen, double deadlineMs)
    {
        if (signal != nullptr)
            return signal->waitUntil (seen, deadlineMs) != WakeSignal::Outcome::stopRequested;

        // A thread that is no juce::Thread has no stop request.
        std::unique_lock<std::mutex> lock (mutex);
        // The deadline is on the Clock's scale and is converted to real time for the condition
        // variable. The predicate compares counts, so a spurious wakeup goes back to sleep.
        woken.wait_until (lock, Clock::current().realTimeAt (deadlineMs), [&] { return wakes != seen; });
        return true;
    }

private:
    std::unique_ptr<WakeSignal> signal;
    mutable std::mutex mutex;
    std::condition_variable woken;
    WakeSignal::Count wakes = 0;
};

/** Hears the port lists change while a query waits, and wakes it. */
class MIDIPortsSelector::ListWatch : private MidiPortListListener
{
public:
    ListWatch (MidiServices& servicesToHear, Waiter& waiterToWake) : services (servicesToHear), waiter (waiterToWake)
    {
        // Changes can be reported from here on, so the waiter must already exist and must outlive
        // this object; inquire() declares the two in that order.
        services.addPortListListener (*this);
    }

    ~ListWatch() override { services.removePortListListener (*this); }

    // Reads and clears in one step. Call it before fetching the lists: a change that comes during
    // the fetch sets the flag again and leads to another look.
    bool takeChange() { return changed.exchange (false); }

private:
    void portListChanged() override
    {
        // The flag is set before the wake, so the woken query finds it.
        changed = true;
        waiter.wake();
    }

    MidiServices& services;
    Waiter& waiter;
    std::atomic<bool> changed { false };

    JUCE_DECLARE_NON_COPYABLE (ListWatch)
};

/** An inquiry's outputs, each asked with a wait of its own, and what answered them. */
class MIDIPortsSelector::Round
{
public:
    struct Candidate
    {
        MidiPortInfo output;
        MidiPortList inputs; ///< where its device's replies arrive
        Standing standing = Standing::unknown;
        bool fresh = false;  ///< appeared since the last look, or may be the instrument come back
        // Stays false when the output could not be opened. Such a candidate gets no reply credited
        // and is not waited for, but its place in the round keeps it from being tried again in the
        // same pass.
        bool asked = false;  ///< its request went out
        // On the Clock's scale, and set for each batch of requests, so an output that appears late
        // in a pass still gets a full wait.
        double windowEndsMs = 0.0;
        bool answered = false;
        MidiPortInfo answeredOn;
        // Kept here and not in the selector, because an answer that is not picked must leave the
        // known version and bootloader state alone.
        DeviceState decoded;
    };

    explicit Round (Waiter& waiterToWake) : waiter (waiterToWake) {}

    bool has (const MidiPortInfo& output) const
    {
        // Lets a second look in the same pass pass over outputs already in the round, so that only
        // new ones are asked.
        return std::any_of (candidates.begin(), candidates.end(),
                            [&] (const Candidate& candidate) { return candidate.output.isSamePort (output); });
    }

    /** The asked candidate whose device's replies arrive on the source, or null. */
    Candidate* forSource (const MidiPortInfo& source)
    {
        // Several outputs may share an input; the first asked one in the round's order gets the
        // reply. The pointer leads into the vector and must not be kept once the lock is released,
        // as a later candidate may move the elements.
        for (auto& candidate : candidates)
            if (candidate.asked)
                for (const auto& input : candidate.inputs)
                    if (input.isSamePort (source))
                        return &candidate;

        return nullptr;
    }

    /** An asked candidate whose wait is open at that moment, another than avoid if there is one;
        else avoid. */
    Candidate* withOpenWindow (double nowMs, Candidate* avoid)
    {
        Candidate* found = nullptr;

        // The first open candidate is taken, and replaced only while it is the one to avoid. With
        // A to avoid and B open as well, the order A, B gives A and then B, while the order B, A
        // stops at B.
        for (auto& candidate : candidates)
            if (candidate.asked && nowMs <= candidate.windowEndsMs && (found == nullptr || found == avoid))
                found = &candidate;

        return found != nullptr ? found : avoid;
    }

    // Filled by the query and marked by the input callback, each under the selector's _lock. The
    // order matters: the final choice takes the first match in it, not the first to reply.
    std::vector<Candidate> candidates;
    std::set<juce::String> ignoredSources; ///< logged once each
    Waiter& waiter;
};

//==============================================================================
MIDIPortsSelector::MIDIPortsSelector (MidiServices* services) : _services (services) {}

MIDIPortsSelector::~MIDIPortsSelector()
{
    if (FaultSeams::isOn (FaultSeams::Seam::abortAtExit))
        std::abort();
}

void MIDIPortsSelector::setMidiServices (MidiServices* services)
{
    // Everything learned through the old services is dropped together, since ports, indexes and
    // tracker entries mean nothing in another set of lists. The instrument listener is kept, and
    // is not called.
    const juce::ScopedLock sl (_lock);
    _services = services;
    _inputIndex = -1;
    _outputIndex = -1;
    _selectedInputName = autoName;
    _selectedOutputName = autoName;
    _selectedInput.reset();
    _selectedOutput.reset();
    // Until an inquiry sets a device ID, a reply would need the family high byte FF to match. MIDI
    // data bytes end at 7F, so no well-formed reply is accepted.
    _deviceID = 0xFFFF;
    _deviceVersion = "Unknown";
    _bootloader = false;
    _identityReplyReceived = false;
    _alternativeReplyReceived = false;
    _panelState = NoResult;
    _instrument.forget();
    _portsAtLastLook.clear();
    _lastRoundAsked.clear();
    _looked = false;
    _replyInput.reset();
    _notice.clear();
}

MidiServices& MIDIPortsSelector::getMidiServices() const
{
    const juce::ScopedLock sl (_lock);
    // The reference is used after the lock is released, so services handed to setMidiServices()
    // must outlive any query that is still running with them.
    return _services != nullptr ? *_services : systemMidiServices();
}

void MIDIPortsSelector::setInstrumentListener (std::function<void()> listener)
{
    const juce::ScopedLock sl (_lock);
    _instrumentListener = std::move (listener);
}

void MIDIPortsSelector::tellInstrumentListener()
{
    // The listener is copied under the lock and called outside it. It may then query this selector
    // or wait for another thread that does, without a deadlock.
    std::function<void()> listener;
    {
        const juce::ScopedLock sl (_lock);
        listener = _instrumentListener;
    }

    if (listener != nullptr)
        listener();
}

//==============================================================================
void MIDIPortsSelector::choose (bool input, std::optional<MidiPortInfo> port, int index, const juce::String& name)
{
    // Both lists are fetched before the lock is taken; the tracker needs them to note which other
    // devices are there beside the chosen one.
    auto& services = getMidiServices();
    const auto inputs = services.getInputs();
    const auto outputs = services.getOutputs();
    {
        const juce::ScopedLock sl (_lock);
        (input ? _selectedInput : _selectedOutput) = std::move (port);
        (input ? _inputIndex : _outputIndex) = index;
        (input ? _selectedInputName : _selectedOutputName) = name;

        // The owner's choice is the instrument from now on, whatever answered before.
        if (_selectedInput.has_value() || _selectedOutput.has_value())
        {
            // When only one side is chosen, its port stands for both. With an output chosen and
            // the input on "Auto", the tracker gets the output twice and still knows the device.
            const auto& in = _selectedInput.has_value() ? *_selectedInput : *_selectedOutput;
            const auto& out = _selectedOutput.has_value() ? *_selectedOutput : *_selectedInput;
            _instrument.settle (in, out, inputs, outputs);
        }
        else
        {
            _instrument.forget();
        }

        _notice.clear();
    }

    // Called for a return to "Auto" too, since the instrument is then forgotten.
    tellInstrumentListener();
}

bool MIDIPortsSelector::selectMidiInputByIndex (int position)
{
    // Positions count from 1 and -1 means "Auto". With four inputs, 1 to 4 are valid and 4 is
    // stored as index 3; 0 and 5 are refused and leave the selection as it was.
    if (position == -1)
    {
        choose (true, std::nullopt, -1, autoName);
        return true;
    }

    const auto inputs = getMidiServices().getInputs();

    if (position < 1 || position - 1 >= (int) inputs.size())
        return false;

    const auto& port = inputs[(size_t) (position - 1)];
    choose (true, port, position - 1, port.name);
    return true;
}

bool MIDIPortsSelector::selectMidiOutputByIndex (int position)
{
    if (position == -1)
    {
        choose (false, std::nullopt, -1, autoName);
        return true;
    }

    const auto outputs = getMidiServices().getOutputs();

    if (position < 1 || position - 1 >= (int) outputs.size())
        return false;

    const auto& port = outputs[(size_t) (position - 1)];
    choose (false, port, position - 1, port.name);
    return true;
}

bool MIDIPortsSelector::selectMidiInputByName (juce::String& name)
{
    if (name == autoName)
        return selectMidiInputByIndex (-1);

    const auto inputs = getMidiServices().getInputs();
    const auto index = MidiPorts::find (name, inputs);

    // An unknown name changes nothing here, unlike setSelectedMidiInputName(), which keeps the
    // name for a port that may come later.
    if (index < 0)
        return false;

    choose (true, inputs[(size_t) index], index, inputs[(size_t) index].name);
    return true;
}

bool MIDIPortsSelector::selectMidiOutputByName (juce::String& name)
{
    if (name == autoName)
        return selectMidiOutputByIndex (-1);

    const auto outputs = getMidiServices().getOutputs();
    const auto index = MidiPorts::find (name, outputs);

    if (index < 0)
        return false;

    choose (false, outputs[(size_t) index], index, outputs[(size_t) index].name);
    return true;
}

// A name that is not listed stands for a port that cannot be found: it matches none.
void MIDIPortsSelector::setSelectedMidiInputName (juce::String name)
{
    const auto inputs = getMidiServices().getInputs();
    const auto index = MidiPorts::find (name, inputs);
    // Only the name and the port change: the index, the tracked instrument and the listener are
    // left alone. A name that is not listed is stored without identifier or device, which is what
    // bindToName() looks for when such a port appears.
    const juce::ScopedLock sl (_lock);
    _selectedInputName = name;
    _selectedInput = name == autoName ? std::nullopt
                     : index >= 0     ? std::optional<MidiPortInfo> (inputs[(size_t) index])
                                      : std::optional<MidiPortInfo> (MidiPortInfo { name, {}, {}, {}, {} });
}

void MIDIPortsSelector::setSelectedMidiOutputName (juce::String name)
{
    const auto outputs = getMidiServices().getOutputs();
    const auto index = MidiPorts::find (name, outputs);
    // As for the input, a name alone waits here to be bound, and the stored index is brought up to
    // date by resolveSelection().
    const juce::ScopedLock sl (_lock);
    _selectedOutputName = name;
    _selectedOutput = name == autoName ? std::nullopt
                      : index >= 0     ? std::optional<MidiPortInfo> (outputs[(size_t) index])
                                       : std::optional<MidiPortInfo> (MidiPortInfo { name, {}, {}, {}, {} });
}

// Goes back to "Auto" but, unlike choosing "Auto", does not forget the instrument. The next
// inquiry therefore asks the known instrument while it is there, and only possible returns of it
// while it is away.
void MIDIPortsSelector::scanForInstrument()
{
    const juce::ScopedLock sl (_lock);
    _inputIndex = -1;
    _outputIndex = -1;
    _selectedInputName = autoName;
    _selectedOutputName = autoName;
    _selectedInput.reset();
    _selectedOutput.reset();
}

juce::String MIDIPortsSelector::getSelectedMidiInputName() const
{
    const juce::ScopedLock sl (_lock);
    return _selectedInputName;
}

juce::String MIDIPortsSelector::getSelectedMidiOutputName() const
{
    const juce::ScopedLock sl (_lock);
    return _selectedOutputName;
}

std::optional<MidiPortInfo> MIDIPortsSelector::getSelectedMidiInputPort() const
{
    const juce::ScopedLock sl (_lock);
    return _selectedInput;
}

std::optional<MidiPortInfo> MIDIPortsSelector::getSelectedMidiOutputPort() const
{
    const juce::ScopedLock sl (_lock);
    return _selectedOutput;
}

juce::String MIDIPortsSelector::getDeviceVersion() const
{
    const juce::ScopedLock sl (_lock);
    return _deviceVersion;
}

bool MIDIPortsSelector::isBootloader() const
{
    const juce::ScopedLock sl (_lock);
    return _bootloader;
}

juce::String MIDIPortsSelector::describeInstrument() const
{
    const juce::ScopedLock sl (_lock);

    if (! _instrument.isKnown())
        return {};

    const auto& input = _instrument.getInput();
    const auto& output = _instrument.getOutput();
    // One description is enough when both sides are the same port; otherwise each side is named.
    // The ports are those last seen, so they can be described while the instrument is away.
    const auto text = input.isSamePort (output) ? output.describe()
                                                : "input " + input.describe() + ", output " + output.describe();
    return _instrument.isPresent() ? text : text + " (away)";
}

bool MIDIPortsSelector::isInstrumentPresent() const
{
    const juce::ScopedLock sl (_lock);
    return _instrument.isPresent();
}

juce::String MIDIPortsSelector::getInstrumentPlace() const
{
    const juce::ScopedLock sl (_lock);

    if (! _instrument.isKnown())
        return {};

    const auto& output = _instrument.getOutput();
    // Only the output's location is used; without one, the output's name has to do.
    return output.location.isNotEmpty() ? "USB " + output.location : output.name;
}

juce::String MIDIPortsSelector::getInstrumentNotice() const
{
    const juce::ScopedLock sl (_lock);
    return _notice;
}

//==============================================================================
std::vector<std::unique_ptr<MidiInputPort>> MIDIPortsSelector::openInputs (const MidiPortList& ports)
{
    // The result has one entry per port, in the order given, with null for a port that did not
    // open. Callers match the entries to the ports by index.
    std::vector<std::unique_ptr<MidiInputPort>> inputs;

    if (ports.empty())
        return inputs;

    auto& services = getMidiServices();
    const auto open = [&] {
        for (const auto& port : ports)
            inputs.push_back (services.openInputPort (port, *this));
    };

    // A worker hands the opening to the message thread, but gives up when it is asked to stop.
    if (juce::Thread::getCurrentThread() != nullptr)
        callOnMessageThreadUnlessStopped (open);
    else
        open();

    // Started only after the whole batch is open, and on the calling thread.
    for (auto& input : inputs)
        if (input != nullptr)
            input->start();

    // When a worker was stopped, the opening may not have run and the list may be short. The
    // missing entries become null, so an index valid for the ports is valid here too.
    inputs.resize (ports.size());
    return inputs;
}

std::vector<std::unique_ptr<MidiOutputPort>> MIDIPortsSelector::openOutputs (const MidiPortList& ports) const
{
    std::vector<std::unique_ptr<MidiOutputPort>> outputs;

    if (ports.empty())
        return outputs;

    auto& services = getMidiServices();
    const auto open = [&] {
        for (const auto& port : ports)
            outputs.push_back (services.openOutputPort (port));
    };

    if (juce::Thread::getCurrentThread() != nullptr)
        callOnMessageThreadUnlessStopped (open);
    else
        open();

    // Filled up with nulls as in openInputs(); callers take front() or an index without checking
    // the size.
    outputs.resize (ports.size());
    return outputs;
}

std::unique_ptr<MidiOutputPort> MIDIPortsSelector::getSelectedMidiOutput() const
{
    // Works on a copy, so binding a name here does not alter the stored choice. The result is null
    // for "Auto", for a port that is not listed or does not open, and when the thread was asked to
    // stop.
    auto port = getSelectedMidiOutputPort();
    const auto outputs = getMidiServices().getOutputs();
    bindToName (port, outputs);

    if (! port.has_value() || currentThreadShouldStop())
        return {};

    if (MidiPorts::indexOf (*port, outputs) < 0)
        return {};

    auto opened = openOutputs ({ *port });
    return std::move (opened.front());
}

// Returns where the chosen ports are now, with -1 for "Auto" and for a port that has gone, while
// the stored indexes treat these two differently. When an output stored at index 2 disappears, the
// call returns -1 for it and _outputIndex stays 2.
std::pair<int, int> MIDIPortsSelector::resolveSelection()
{
    auto& services = getMidiServices();
    const auto inputs = services.getInputs();
    const auto outputs = services.getOutputs();

    const juce::ScopedLock sl (_lock);
    bindToName (_selectedInput, inputs);
    bindToName (_selectedOutput, outputs);
    const auto input = currentIndexOf (_selectedInput, _inputIndex, inputs);
    const auto output = currentIndexOf (_selectedOutput, _outputIndex, outputs);

    // A port no longer listed keeps its old index rather than -1, which would mean "Auto".
    if (input >= 0 || ! _selectedInput.has_value())
        _inputIndex = input;

    if (output >= 0 || ! _selectedOutput.has_value())
        _outputIndex = output;

    return { input, output };
}

//==============================================================================
int MIDIPortsSelector::processMIDIDeviceInquiry (unsigned short deviceID, bool checkPanel, int waitMs)
{
    // NoResult comes back only when the thread was asked to stop, so there is nothing more to ask
    // then.
    const auto result = inquire (deviceID, waitMs, std::nullopt);

    if (result == NoResult)
        return NoResult;

    const auto* profile = DeviceProfiles::find (deviceID);

    // For these models an Identity Reply read as firmware is not the last word, so the alternative
    // inquiry has to confirm it. A bootloader or no device is returned as it is.
    if (result == DeviceDetected && profile != nullptr && profile->hasAlternativeInquiry)
        return checkAlternativeInquiry (*profile, checkPanel);

    return result;
}

int MIDIPortsSelector::sendDeviceInquiryRequest (juce::String outputName, int waitMs)
{
    const auto outputs = getMidiServices().getOutputs();
    const auto index = MidiPorts::find (outputName, outputs);

    unsigned short deviceID;
    {
        // Asks for the device ID of the latest inquiry, because this call brings none of its own.
        const juce::ScopedLock sl (_lock);
        deviceID = _deviceID;
    }

    // A port that is not listed is asked nothing, and answers nothing, for the whole wait.
    return inquire (deviceID, waitMs,
                    index >= 0 ? outputs[(size_t) index] : MidiPortInfo { outputName, {}, {}, {}, {} });
}

// Runs one polling pass: choose whom to ask, send, wait while new ports may join, then judge the
// answers. With onlyOutput set, the selection does not decide who is asked. It returns NoResult
// when the thread must stop, NoDevice when no answer was taken, and otherwise whether firmware or
// a bootloader answered.
int MIDIPortsSelector::inquire (unsigned short deviceID, int waitMs, const std::optional<MidiPortInfo>& onlyOutput)
{
    auto& services = getMidiServices();
    auto inputs = services.getInputs();
    auto outputs = services.getOutputs();

    {
        const juce::ScopedLock sl (_lock);
        _deviceID = deviceID;
        _identityReplyReceived = false;
        // Done before the candidates are picked, so that a name chosen while its port was missing
        // counts as that port in this very pass.
        bindToName (_selectedInput, inputs);
        bindToName (_selectedOutput, outputs);

        // Nothing to listen on or nothing to ask: nothing is sent (and nothing logged).
        if (! onlyOutput.has_value() && ((! _selectedInput.has_value() && inputs.empty())
                                         || (! _selectedOutput.has_value() && outputs.empty())))
            return NoDevice;
    }

    Waiter waiter;
    ListWatch listWatch (services, waiter);
    Round round (waiter);
    std::set<juce::String> openedInputKeys;
    juce::StringArray askedThisRound, lastRoundAsked;
    bool triedInputs = false;
    // Declared after the round and the waiter, and so closed before either is destroyed: the
    // callback uses both while an input is open.
    OpenedInputs openedInputs;
    juce::StringArray lines;

    const auto logLines = [&lines] {
        for (const auto& line : lines)
            tfu_log (line);

        lines.clear();
    };

    {
        const juce::ScopedLock sl (_lock);
        ++_queriesRunning;
        // From here the callback credits replies to this round, an object on this thread's stack.
        // It reads the pointer under _lock only, and the guard below clears it on every way out.
        _round = &round;
        lastRoundAsked = _lastRoundAsked;

        if (_selectedInput.has_value() && ! onlyOutput.has_value())
            lines.add ("Scanning MIDI input [" + _selectedInputName + "]");
    }

    const juce::ScopeGuard roundEnds { [this] {
        const juce::ScopedLock sl (_lock);
        _round = nullptr;
        --_queriesRunning;
    } };

    // Who is asked, in which order: the chosen ports; else the instrument's, where it is known; else
    // everybody. A chosen port or an instrument that has gone is looked for among the newcomers.
    const auto candidatesIn = [&] (const MidiPortList& ins, const MidiPortList& outs) {
        std::vector<Round::Candidate> found;
        const juce::ScopedLock sl (_lock);
        // Comes before any standingOf(), whose answers depend on whether the instrument is in
        // these very lists.
        _instrument.look (ins, outs);

        const auto choiceListed = [&] (const std::optional<MidiPortInfo>& choice, const MidiPortList& list) {
            return choice.has_value() && MidiPorts::indexOf (*choice, list) >= 0;
        };

        for (const auto& output : outs)
        {
            if (round.has (output))
                continue;

            const auto standing = _instrument.standingOf (output);
            // These two standings exist only while a known instrument is away, so the flag also
            // says that a search for it is on.
            const bool mayBeTheInstrument = standing == Standing::samePlace || standing == Standing::newcomer;

            if (onlyOutput.has_value())
            {
                if (! output.isSamePort (*onlyOutput))
                    continue;
            }
            else if (_selectedOutput.has_value())
            {
                // While the chosen output is listed, it alone is asked. Once it has gone, only
                // ports where the instrument may have come back are asked, never a device that was
                // there beside it.
                if (choiceListed (_selectedOutput, outs) ? ! output.isSamePort (*_selectedOutput) : ! mayBeTheInstrument)
                    continue;
            }
            else if (_instrument.isKnown())
            {
                // The same rule for "Auto" with a known instrument: its own outputs while it is
                // there, else the possible returns. With no instrument known, no test applies and
                // every output goes on.
                if (_instrument.isPresent() ? standing != Standing::instrument : ! mayBeTheInstrument)
                    continue;
            }

            Round::Candidate candidate;
            candidate.output = output;
            candidate.standing = standing;
            // An answer from a fresh candidate can end the pass early; one from a port seen in the
            // last pass cannot by itself.
            candidate.fresh = ! _looked || _portsAtLastLook.count (lookKeyOf (output)) == 0 || mayBeTheInstrument;

            if (choiceListed (_selectedInput, ins) && (_selectedOutput.has_value() && output.isSamePort (*_selectedOutput)))
                candidate.inputs = { *_selectedInput }; // the owner's own pairing
            else if (choiceListed (_selectedInput, ins))
                candidate.inputs = MidiPorts::pairs (*_selectedInput, output, ins) ? MidiPortList { *_selectedInput }
                                                                                 : MidiPortList {};
            else
                candidate.inputs = MidiPorts::inputsPairedWith (output, ins);

            // Without an input of its device, no reply could be told to be this output's.
            if (candidate.inputs.empty())
                continue;

            found.push_back (std::move (candidate));
        }

        // The lowest rank is asked first and stands first in the round. The stable sort keeps the
        // system's order within a rank, so the outcome does not depend on chance when several
        // devices answer.
        const auto rank = [] (const Round::Candidate& candidate) {
            return candidate.standing == Standing::instrument ? 0
                   : candidate.standing == Standing::samePlace ? 1
                   : candidate.fresh                           ? 2
                                                               : 3;
        };
        std::stable_sort (found.begin(), found.end(),
                          [&] (const Round::Candidate& a, const Round::Candidate& b) { return rank (a) < rank (b); });
        return found;
    };

    // Asks new candidates: their inputs opened first, then every request at once to those with an
    // input open (no reply could be heard from the others).
    const auto ask = [&] (std::vector<Round::Candidate> found) {
        MidiPortList inputsToOpen;

        // Collects each input once, even when several outputs share it, and leaves out those
        // opened earlier in this pass.
        for (const auto& candidate : found)
            for (const auto& input : candidate.inputs)
                if (openedInputKeys.count (lookKeyOf (input)) == 0
                    && std::none_of (inputsToOpen.begin(), inputsToOpen.end(),
                                     [&] (const MidiPortInfo& listed) { return listed.isSamePort (input); }))
                    inputsToOpen.push_back (input);

        // Remembers that there was something to open, so that "none would open" can be told from
        // "none was needed" after the first ask.
        triedInputs = triedInputs || ! inputsToOpen.empty();
        auto openedNow = openInputs (inputsToOpen);

        for (size_t i = 0; i < openedNow.size(); ++i)
        {
            // Only an input that opened is noted. One that failed is tried again when the lists
            // change and its output is still not in the round.
            if (openedNow[i] != nullptr)
                openedInputKeys.insert (lookKeyOf (inputsToOpen[i]));

            openedInputs.add (std::move (openedNow[i]));
        }

        std::vector<Round::Candidate> candidates;
        MidiPortList outputsToOpen;

        for (auto& candidate : found)
        {
            if (std::none_of (candidate.inputs.begin(), candidate.inputs.end(),
                              [&] (const MidiPortInfo& input) { return openedInputKeys.count (lookKeyOf (input)) != 0; }))
                continue;

            // The candidate is moved away in the next step, so its output has to be copied first.
            outputsToOpen.push_back (candidate.output);
            candidates.push_back (std::move (candidate));
        }

        auto opened = openOutputs (outputsToOpen);

        // A stop may have cut the opening short, so nothing is sent and nothing joins the round.
        if (currentThreadShouldStop())
            return;

        {
            const juce::ScopedLock sl (_lock);
            // Taken after the ports are open, so slow opening does not use up the time for a
            // reply. The candidates enter the round before the first request goes out; a reply
            // that comes at once would otherwise find nobody to be credited to.
            const auto windowEndsMs = Clock::current().nowMs() + waitMs;

            for (size_t i = 0; i < candidates.size(); ++i)
            {
                candidates[i].asked = opened[i] != nullptr;
                candidates[i].windowEndsMs = windowEndsMs;
                round.candidates.push_back (candidates[i]);
            }
        }

        juce::StringArray asked;

        for (size_t i = 0; i < candidates.size(); ++i)
        {
            const auto name = logNameOf (candidates[i].output, outputs);

            if (opened[i] == nullptr)
            {
                asked.add (name + " : the MIDI output cannot be opened, no Device Inquiry Request sent");
                continue;
            }

            opened[i]->sendMessageNow (DeviceProtocol::identityRequest());
            asked.add (name + " : send Device Inquiry Request...");
        }

        // Many outputs asked as in the pass before, pass after pass: one line says so, so that the
        // log of an updater waiting on a machine with dozens of ports does not grow by dozens of
        // lines a second.
        const bool firstAsk = askedThisRound.isEmpty();
        // Failures are collected along with requests, so the short form below is used only if the
        // same outputs opened and failed as in the whole pass before. A second ask within one pass
        // is logged in full.
        askedThisRound.addArray (asked);

        if (firstAsk && asked.size() > 1 && asked == lastRoundAsked)
            lines.add (juce::String (asked.size()) + " outputs : send Device Inquiry Request... (the outputs asked before)");
        else
            lines.addArray (asked);

        // The outputs are closed as soon as the requests are sent; the wait needs only the inputs.
        opened.clear();
        logLines();
    };

    const auto passStart = Clock::current().nowMs();
    bool absenceToTell = false;
    {
        // A chosen port found gone is told once before anything is looked for in its place, so that
        // the machine sees the instrument leave even when it is back by the next look.
        const juce::ScopedLock sl (_lock);

        // True for one pass only: the port must have been in the last look, and the end of this
        // pass stores a look without it. Until then nothing is asked, and the pass waits its time
        // and returns NoDevice.
        if (! onlyOutput.has_value() && _selectedOutput.has_value() && MidiPorts::indexOf (*_selectedOutput, outputs) < 0
            && _looked && _portsAtLastLook.count (lookKeyOf (*_selectedOutput)) != 0)
        {
            absenceToTell = true;
            lines.add (logNameOf (*_selectedOutput, outputs) + " : gone from the MIDI ports, no Device Inquiry Request sent");
        }
    }

    if (onlyOutput.has_value() && MidiPorts::indexOf (*onlyOutput, outputs) < 0)
        lines.add (onlyOutput->name + " : not listed, no Device Inquiry Request sent");

    if (! absenceToTell)
        ask (candidatesIn (inputs, outputs));

    logLines();

    // No input that would open: nothing was sent, and nothing can be heard.
    if (triedInputs && openedInputKeys.empty() && ! getSelectedMidiInputPort().has_value() && ! onlyOutput.has_value())
        return currentThreadShouldStop() ? NoResult : NoDevice;

    for (;;)
    {
        // Read before the stop request, the lists and the answers are checked. Whatever changes
        // after this point alters the count, and the wait below returns at once.
        const auto seen = waiter.count();

        if (currentThreadShouldStop())
            return NoResult;

        // While an absence is being told, a change is taken but not acted on, so a port that comes
        // back is left for the next pass.
        if (listWatch.takeChange() && ! absenceToTell)
        {
            inputs = services.getInputs();
            outputs = services.getOutputs();
            ask (candidatesIn (inputs, outputs));
            continue;
        }

        // The pass lasts at least waitMs from its start, even with nothing asked, which keeps a
        // polling caller from spinning.
        auto deadline = passStart + waitMs;
        bool everyAnswered = false, freshAnswered = false, backAtItsPlace = false;
        {
            const juce::ScopedLock sl (_lock);
            everyAnswered = ! round.candidates.empty();

            for (const auto& candidate : round.candidates)
            {
                if (! candidate.asked)
                    continue;

                // A port that joins late moves the end back: with a wait of 300 ms and a request
                // sent 200 ms into the pass, the pass runs to 500 ms instead of 300.
                deadline = juce::jmax (deadline, candidate.windowEndsMs);
                everyAnswered = everyAnswered && candidate.answered;
                freshAnswered = freshAnswered || (candidate.answered && candidate.fresh);
                backAtItsPlace = backAtItsPlace || (candidate.answered && candidate.standing == Standing::samePlace);
            }
        }

        // A look after a port came ends as soon as everything asked has answered, or the instrument
        // has answered back where it was (no other answer could be taken before it): nothing more to
        // learn. Otherwise every request gets its whole wait, so that a polling pass keeps its pace.
        if (Clock::current().nowMs() >= deadline || (everyAnswered && freshAnswered) || backAtItsPlace)
            break;

        if (! waiter.waitUntil (seen, deadline))
            return NoResult;
    }

    // What answered: the instrument (or the chosen port) is taken; else, while the instrument is
    // away, the one device attached where it was, else the one newcomer; before any is known the
    // first. Several newcomers and none at its place: none is taken, the owner must choose.
    int result = NoDevice;
    bool instrumentChanged = false;
    {
        const juce::ScopedLock sl (_lock);
        // Replies are no longer credited from here on, so the candidates cannot change while they
        // are judged. The query still counts as running, and the callback logs such replies as
        // late.
        _round = nullptr;

        std::vector<const Round::Candidate*> answered;

        for (const auto& candidate : round.candidates)
            if (candidate.answered)
                answered.push_back (&candidate);

        // Counts every answer of one standing and returns the first. The count goes up on each
        // match, while the pointer is set only when it was 0.
        const auto firstOf = [&] (Standing standing, int& count) -> const Round::Candidate* {
            const Round::Candidate* first = nullptr;
            count = 0;

            for (const auto* candidate : answered)
                if (candidate->standing == standing && count++ == 0)
                    first = candidate;

            return first;
        };

        const Round::Candidate* picked = nullptr;
        int count = 0;

        // With a single output asked, its standing does not matter; otherwise the standings are
        // tried in turn, and each name declared in a condition stays visible in the branches after
        // it.
        if (onlyOutput.has_value() && ! answered.empty())
            picked = answered.front();
        else if (auto* instrument = firstOf (Standing::instrument, count))
            picked = instrument;
        else if (auto* any = firstOf (Standing::unknown, count))
        {
            picked = any;

            if (count > 1)
                lines.add (juce::String (count) + " devices answered; the instrument is the one on "
                           + any->output.describe());
        }
        else if (auto* samePlace = firstOf (Standing::samePlace, count); samePlace != nullptr && count == 1)
            picked = samePlace;
        else if (auto* newcomer = firstOf (Standing::newcomer, count); newcomer != nullptr && count == 1)
            picked = newcomer;
        else if (newcomer != nullptr)
        {
            juce::StringArray found;

            for (const auto* candidate : answered)
                if (candidate->standing == Standing::newcomer)
                    found.add (candidate->output.describe());

            const auto notice = juce::String (found.size())
                                + " instruments answered where the one being updated was expected; none is taken. "
                                  "Choose the instrument's port: "
                                + found.joinIntoString ("; ");

            // The same notice would come up in every polling pass, so it is stored, logged and
            // told to the listener only when its text changes.
            if (notice != _notice)
            {
                _notice = notice;
                instrumentChanged = true;
                lines.add (notice);
            }
        }

        // The owner's pairing of ports, or a sendDeviceInquiryRequest to another output than the
        // chosen one, is kept as it is.
        if (picked != nullptr && onlyOutput.has_value() && _selectedOutput.has_value()
            && ! picked->output.isSamePort (*_selectedOutput))
            picked = nullptr;

        if (picked != nullptr)
        {
            // True when the chosen output has gone and the instrument answered on another. Its
            // input has then to be replaced as well, although an input was chosen.
            const bool following = _selectedOutput.has_value() && ! picked->output.isSamePort (*_selectedOutput);
            // Compared before settle() below, which makes the picked device the instrument and
            // would make this true every time.
            const bool sameInstrument = _instrument.isKnown() && picked->output.isSameDevice (_instrument.getOutput());

            if (! _selectedInput.has_value() || following)
            {
                _selectedInput = picked->answeredOn;
                _inputIndex = MidiPorts::indexOf (picked->answeredOn, inputs);
                _selectedInputName = picked->answeredOn.name;
                lines.add ("Select MIDI input " + juce::String (_inputIndex + 1) + " : [" + _selectedInputName + "]");
            }

            _selectedOutput = picked->output;
            _outputIndex = MidiPorts::indexOf (picked->output, outputs);
            _selectedOutputName = picked->output.name;
            // Only now does the answer become the selector's state; until here it was held by its
            // candidate.
            _deviceVersion = picked->decoded.version;
            _bootloader = picked->decoded.bootloader;
            _identityReplyReceived = true;
            _instrument.settle (*_selectedInput, picked->output, inputs, outputs);

            // A notice that is still standing is out of date once an instrument is taken, so the
            // listener is told even when the device is the same as before.
            if (! sameInstrument || ! _notice.isEmpty())
            {
                _notice.clear();
                instrumentChanged = true;
                lines.add ("Instrument: " + (picked->answeredOn.isSamePort (picked->output)
                                                 ? picked->output.describe()
                                                 : "input " + picked->answeredOn.describe() + ", output "
                                                       + picked->output.describe()));
            }

            result = _bootloader ? BootloaderDetected : DeviceDetected;
        }
        else
        {
            _deviceVersion = "Unknown";
        }

        // The lists as last fetched become the measure for what is new in the next pass. A pass
        // that returned earlier does not get here and leaves the previous look in force.
        _portsAtLastLook.clear();
        _lastRoundAsked = askedThisRound;

        for (const auto& output : outputs)
            _portsAtLastLook.insert (lookKeyOf (output));

        _looked = true;
    }

    logLines();

    if (instrumentChanged)
        tellInstrumentListener();

    return result;
}

// Tells firmware from bootloader by whether the instrument answers at all, then reads the panel if
// wanted. NoDevice here can also mean that the ports went away or that the panel gave no answer.
int MIDIPortsSelector::checkAlternativeInquiry (const DeviceProfile& profile, bool checkPanel)
{
    if (currentThreadShouldStop())
        return NoResult;

    const auto deviceID = profile.deviceID;
    const auto inputPort = getSelectedMidiInputPort();

    {
        const juce::ScopedLock sl (_lock);
        // A count and not a flag, because getPanelState() runs as a query inside this one, and its
        // end must not look like the end of both.
        ++_queriesRunning;
        // Names the one input whose answers count; the callback drops alternative and panel
        // replies from any other while a query runs.
        _replyInput = inputPort;
    }

    const juce::ScopeGuard queryEnds { [this] {
        const juce::ScopedLock sl (_lock);
        _replyInput.reset();
        --_queriesRunning;
    } };

    OpenedInputs input;

    if (inputPort.has_value())
        for (auto& opened : openInputs ({ *inputPort }))
            input.add (std::move (opened));

    bool answered = false;

    for (int attempt = 0; attempt < alternativeInquiryAttempts && ! answered; ++attempt)
    {
        {
            const juce::ScopedLock sl (_lock);
            // Cleared before each request, so an answer heard before this query began cannot pass
            // for one to it.
            _alternativeReplyReceived = false;
        }

        // Looked up and opened anew for each attempt. If the port is missing for a moment, the
        // attempt still takes its pause, and a later one may find the port back.
        if (auto output = getSelectedMidiOutput())
        {
            tfu_log (getSelectedMidiOutputName() + " : send Alternative Device Inquiry Request...");
            output->sendMessageNow (DeviceProtocol::alternativeInquiry (deviceID));
        }

        // The pause runs to its end even when the reply comes early, so an instrument that answers
        // at once takes 500 ms.
        if (! sleepUnlessStopRequested (alternativeInquiryPauseMs))
            return NoResult;

        const juce::ScopedLock sl (_lock);

        if (_alternativeReplyReceived)
        {
            _bootloader = false;
            answered = true;
        }
    }

    const auto deviceText = "DeviceID " + DeviceProtocol::deviceIDText (deviceID);

    // Silence from an instrument whose ports went meanwhile says nothing about its firmware.
    if (! answered && checkMIDIPorts() != DeviceDetected)
    {
        tfu_log (deviceText + " went away during the Alternative Device Inquiry");
        return NoDevice;
    }

    if (! answered)
    {
        {
            const juce::ScopedLock sl (_lock);
            // Overrides what the Identity Reply said, so that isBootloader() agrees with the
            // result returned here.
            _bootloader = true;
        }
        tfu_log (deviceText + " detected (bootloader = true)");
        return BootloaderDetected;
    }

    tfu_log (deviceText + " detected (bootloader = false)");

    // Versions are compared as numbers, not as text. The device's version is the one its Identity
    // Reply gave in inquire(), and a profile without a first panel version skips the question.
    if (checkPanel && profile.panelFromVersion != nullptr
        && stringVersionToInt (getDeviceVersion()) >= stringVersionToInt (profile.panelFromVersion))
    {
        const auto panelState = getPanelState();

        if (currentThreadShouldStop())
            return NoResult;

        // An instrument whose panel says nothing may be one whose panel is erased: it is not
        // found until its panel answers, never taken for one that holds its update whole.
        if (panelState == NoResult)
        {
            tfu_log (deviceText + " gave no answer to the panel state inquiry");
            return NoDevice;
        }

        // The other panel states (no update, succeeded, failed) fall through to DeviceDetected.
        if (panelState == PanelErased || panelState == PanelFirmwareSending)
        {
            tfu_log (deviceText + " detected (panel mode detected)");
            return PanelModeDetected;
        }
    }

    return DeviceDetected;
}

// Asks for the panel state once and waits a fixed second for the answer, NoResult meaning that
// none came. If the chosen output has gone, the question goes to where the instrument may have
// returned, and the selection moves there only if that port answers.
int MIDIPortsSelector::getPanelState()
{
    resolveSelection();
    auto& services = getMidiServices();
    const auto inputs = services.getInputs();
    const auto outputs = services.getOutputs();
    std::optional<MidiPortInfo> inputPort, outputPort, following;
    unsigned short deviceID;
    {
        // Only an answer to this inquiry counts: without one the result is no answer at all, never
        // what an earlier inquiry heard.
        const juce::ScopedLock sl (_lock);
        inputPort = _selectedInput;
        outputPort = _selectedOutput;
        deviceID = _deviceID;

        // An instrument whose ports went (a cable pulled and plugged in again) is asked where it
        // may be: attached where it was, else the one newcomer. Only its answer makes it the
        // instrument again.
        if (outputPort.has_value() && MidiPorts::indexOf (*outputPort, outputs) < 0 && _instrument.isKnown())
        {
            _instrument.look (inputs, outputs);
            MidiPortList samePlace, newcomers;

            for (const auto& output : outputs)
            {
                const auto standing = _instrument.standingOf (output);

                if (standing == Standing::samePlace)
                    samePlace.push_back (output);
                else if (standing == Standing::newcomer)
                    newcomers.push_back (output);
            }

            // Any port at the old place goes before a newcomer, and a newcomer is taken only when
            // it is the only one.
            if (! samePlace.empty())
                following = samePlace.front();
            else if (newcomers.size() == 1)
                following = newcomers.front();

            const auto paired = following.has_value() ? MidiPorts::inputsPairedWith (*following, inputs) : MidiPortList {};

            // Without an input of the same device, the answer could not be heard. The search is
            // given up, the missing port stays the target, and nothing is sent.
            if (paired.empty())
                following.reset();
            else
                inputPort = paired.front();

            if (following.has_value())
                outputPort = following;
        }

        ++_queriesRunning;
        _replyInput = inputPort;
        // Reset under the same lock that sets the reply input, and before the request goes out, so
        // whatever is found here after the wait was heard during it.
        _panelState = NoResult;
    }

    const juce::ScopeGuard queryEnds { [this] {
        const juce::ScopedLock sl (_lock);
        _replyInput.reset();
        --_queriesRunning;
    } };

    OpenedInputs input;

    if (inputPort.has_value() && MidiPorts::indexOf (*inputPort, inputs) >= 0)
        for (auto& opened : openInputs ({ *inputPort }))
            input.add (std::move (opened));

    // The list always has one entry, which is null if the port did not open. The output is closed
    // again as soon as the request is sent.
    if (outputPort.has_value() && MidiPorts::indexOf (*outputPort, outputs) >= 0 && ! currentThreadShouldStop())
        if (auto output = std::move (openOutputs ({ *outputPort }).front()))
            output->sendMessageNow (DeviceProtocol::panelStateInquiry (deviceID));

    // A fixed wait: an answer does not shorten it, and if several arrive, the last one counts.
    if (currentThreadShouldStop() || ! sleepUnlessStopRequested (panelStateWaitMs))
        return NoResult;

    // Closed here and not at the end of the method, so nothing listens any more while the result
    // is stored and the listener is called.
    input.close();
    int state = NoResult;
    bool found = false;
    {
        const juce::ScopedLock sl (_lock);
        state = _panelState;

        // The answer is the proof that the port is the instrument. Only then do the selection and
        // the tracker move; on silence both stay with the port that has gone.
        if (following.has_value() && state != NoResult)
        {
            _selectedInput = inputPort;
            _selectedOutput = following;
            _inputIndex = MidiPorts::indexOf (*inputPort, inputs);
            _outputIndex = MidiPorts::indexOf (*following, outputs);
            _selectedInputName = inputPort->name;
            _selectedOutputName = following->name;
            _instrument.settle (*inputPort, *following, inputs, outputs);
            found = true;
        }
    }

    if (found)
    {
        tfu_log ("Instrument: " + following->describe() + " (found again by its panel state)");
        tellInstrumentListener();
    }

    return state;
}

int MIDIPortsSelector::checkMIDIPorts()
{
    // Both sides have to be chosen and listed: a side on "Auto" gives -1 and so NoDevice.
    const auto [input, output] = resolveSelection();
    return input >= 0 && output >= 0 ? DeviceDetected : NoDevice;
}

//==============================================================================
void MIDIPortsSelector::handleIncomingMidiMessage (const MidiPortInfo& source, const juce::MidiMessage& message)
{
    using Kind = DeviceProtocol::Reply::Kind;

    // Decoded before the lock is taken, so other MIDI traffic leaves here without holding up a
    // query.
    const auto reply = DeviceProtocol::readReply (message);

    if (reply.kind == Kind::other)
        return;

    unsigned short deviceID;
    // Stays true outside a query, so a reply handed in directly is taken from any source.
    bool counts = true;
    {
        const juce::ScopedLock sl (_lock);
        deviceID = _deviceID;

        // While a query waits for them, only the chosen input's replies count.
        if (reply.kind != Kind::identityReply && _queriesRunning > 0)
            counts = _replyInput.has_value() && source.isSamePort (*_replyInput);
    }

    if (reply.kind == Kind::identityReply)
    {
        // An Identity Reply naming another device ID is none of ours.
        if (reply.identity.namesDevice (deviceID))
            acceptIdentityReply (source, deviceID, reply.identity);
    }
    else if (! counts)
    {
        return;
    }
    else if (reply.kind == Kind::alternativeReply)
    {
        // The device byte is checked against the profiles and not against the ID of the current
        // inquiry. The input the reply came on is what ties it to the query.
        if (DeviceProfiles::answersAlternativeInquiry (reply.deviceByte))
        {
            const juce::ScopedLock sl (_lock);
            _alternativeReplyReceived = true;
        }
    }
    else if (reply.panelState.has_value() && DeviceProfiles::reportsPanelState (reply.deviceByte))
    {
        const juce::ScopedLock sl (_lock);
        // A response with an unknown code does not get here, so it leaves an earlier state as it
        // is.
        _panelState = resultOf (*reply.panelState);
    }
}

// Treats a reply in one of three ways: during a round it is credited to a candidate, during any
// other part of a query it is discarded, and outside a query it sets the selector's state
// directly.
void MIDIPortsSelector::acceptIdentityReply (const MidiPortInfo& source, unsigned short deviceID,
                                             const DeviceProtocol::IdentityReply& reply)
{
    const auto* profile = DeviceProfiles::find (deviceID);

    // Looked up first: the lock is never held while the MIDI services are asked.
    const auto inputs = getMidiServices().getInputs();
    const auto sourceIndex = MidiPorts::indexOf (source, inputs);
    const auto sourceName = logNameOf (source, inputs);

    juce::String line;
    DeviceState decoded;
    {
        const juce::ScopedLock sl (_lock);
        // Also stands as the result when there is no profile for the device ID: the reply then
        // counts as an answer but teaches nothing about version or bootloader.
        DeviceState before { _deviceVersion, _bootloader };

        if (_round != nullptr)
        {
            auto* candidate = _round->forSource (source);

            // Put back for tests only: a reply counts for another output whose wait is open, as
            // when replies were credited to the output being asked whatever input they came on.
            if (FaultSeams::isOn (FaultSeams::Seam::lateReplyCredited))
                candidate = _round->withOpenWindow (Clock::current().nowMs(), candidate);

            if (candidate == nullptr)
            {
                // Another device's input: whatever it says, it answers no output that was asked.
                if (_round->ignoredSources.insert (lookKeyOf (source)).second)
                    line = "Ignored a Device Inquiry Reply on MIDI input [" + sourceName
                           + "]: no output asked belongs to its device";
            }
            else if (Clock::current().nowMs() > candidate->windowEndsMs)
            {
                line = "Discarded a late Device Inquiry Reply on MIDI input [" + sourceName + "]";
            }
            else
            {
                // Written to the candidate only; inquire() decides later whether this answer
                // becomes the selector's state.
                decoded = profile != nullptr ? profile->decodeIdentityReply (reply, before) : before;
                candidate->answered = true;
                candidate->answeredOn = source;
                candidate->decoded = decoded;
                // Called while _lock is held, which keeps inquire() from ending the round and
                // destroying the waiter in the meantime.
                _round->waiter.wake();
            }
        }
        else if (_queriesRunning > 0)
        {
            // Reached when a round is over but its query is not, or while an alternative or panel
            // inquiry runs.
            line = "Discarded a late Device Inquiry Reply on MIDI input [" + sourceName + "]";
        }
        else
        {
            // Outside every query nothing of ours listens: a reply handed in directly is decoded.
            if (! _selectedInput.has_value() && sourceIndex >= 0)
            {
                _inputIndex = sourceIndex;
                _selectedInput = inputs[(size_t) sourceIndex];
                _selectedInputName = source.name;
                line = "Select MIDI input " + juce::String (sourceIndex + 1) + " : [" + source.name + "]";
            }

            decoded = profile != nullptr ? profile->decodeIdentityReply (reply, before) : before;
            _deviceVersion = decoded.version;
            _bootloader = decoded.bootloader;
            _identityReplyReceived = true;
        }
    }

    if (line.isNotEmpty())
        tfu_log (line);

    // The start of the line decides whether the reply was taken, so a change to the texts above
    // must be made here too. A "Select" line goes on, as that reply was accepted.
    if (line.startsWith ("Ignored") || line.startsWith ("Discarded") || profile == nullptr)
        return;

    const auto detected = "DeviceID " + DeviceProtocol::deviceIDText (deviceID) + " detected (firmware version : "
                          + decoded.version;

    if (profile->logsBootloaderWithVersion)
        tfu_log (detected + ", bootloader = " + (decoded.bootloader ? "true" : "false") + ")");
    else
        tfu_log (detected + ")");
}

//==============================================================================
int MIDIPortsSelector::stringVersionToInt (juce::String version)
{
    return Version::toNumber (version);
}

juce::String MIDIPortsSelector::intVersionToString (int version)
{
    return Version::toText (version);
}
