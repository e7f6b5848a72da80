#include "midi/MIDIPortsSelector.h"

#include "midi/DeviceProfiles.h"
#include "midi/SystemMidiServices.h"
#include "support/FaultSeams.h"
#include "support/Logging.h"
#include "support/MessageThreadCall.h"
#include "support/Version.h"
#include "support/WorkerThreadSleep.h"

#include <cstdlib>
#include <vector>

namespace
{
const juce::String autoName ("Auto");
constexpr int alternativeInquiryAttempts = 5;
constexpr int alternativeInquiryPauseMs = 500;
constexpr int panelStateWaitMs = 1000;

MidiServices& systemMidiServices()
{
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

    return MIDIPortsSelector::NoResult;
}

/** The index of a chosen name in the current list: the stored one while the name is still there,
    else where the name is now; -1 for "Auto" or a name no longer listed. */
int currentIndexOf (const juce::String& name, int storedIndex, const juce::StringArray& names)
{
    if (name == autoName)
        return -1;

    if (juce::isPositiveAndBelow (storedIndex, names.size()) && names[storedIndex] == name)
        return storedIndex;

    return names.indexOf (name);
}

/** The inputs one query has opened; they are stopped and deleted when it ends, however it ends. */
class OpenedInputs
{
public:
    OpenedInputs() = default;
    ~OpenedInputs() { close(); }

    void add (std::unique_ptr<MidiInputPort> input)
    {
        if (input != nullptr)
            inputs.push_back (std::move (input));
    }

    bool isEmpty() const { return inputs.empty(); }

    void close()
    {
        for (auto& input : inputs)
            input->stop();

        inputs.clear();
    }

private:
    std::vector<std::unique_ptr<MidiInputPort>> inputs;

    JUCE_DECLARE_NON_COPYABLE (OpenedInputs)
};
} // namespace

MIDIPortsSelector::MIDIPortsSelector (MidiServices* services) : _services (services) {}

MIDIPortsSelector::~MIDIPortsSelector()
{
    if (FaultSeams::isOn (FaultSeams::Seam::abortAtExit))
        std::abort();
}

void MIDIPortsSelector::setMidiServices (MidiServices* services)
{
    const juce::ScopedLock sl (_lock);
    _services = services;
    _inputIndex = -1;
    _outputIndex = -1;
    _selectedInputName = autoName;
    _selectedOutputName = autoName;
    _deviceID = 0xFFFF;
    _deviceVersion = "Unknown";
    _bootloader = false;
    _identityReplyReceived = false;
    _alternativeReplyReceived = false;
    _panelState = NoResult;
    _identityWindowOutput.clear();
    _closedIdentityWindows.clear();
}

MidiServices& MIDIPortsSelector::getMidiServices() const
{
    const juce::ScopedLock sl (_lock);
    return _services != nullptr ? *_services : systemMidiServices();
}

//==============================================================================
bool MIDIPortsSelector::selectMidiInputByIndex (int position)
{
    if (position == -1)
    {
        const juce::ScopedLock sl (_lock);
        _inputIndex = -1;
        _selectedInputName = autoName;
        return true;
    }

    const auto names = getMidiServices().getInputNames();

    if (position < 1 || position - 1 >= names.size())
        return false;

    const juce::ScopedLock sl (_lock);
    _inputIndex = position - 1;
    _selectedInputName = names[position - 1];
    return true;
}

bool MIDIPortsSelector::selectMidiOutputByIndex (int position)
{
    if (position == -1)
    {
        const juce::ScopedLock sl (_lock);
        _outputIndex = -1;
        _selectedOutputName = autoName;
        return true;
    }

    const auto names = getMidiServices().getOutputNames();

    if (position < 1 || position - 1 >= names.size())
        return false;

    const juce::ScopedLock sl (_lock);
    _outputIndex = position - 1;
    _selectedOutputName = names[position - 1];
    return true;
}

bool MIDIPortsSelector::selectMidiInputByName (juce::String& name)
{
    if (name == autoName)
        return selectMidiInputByIndex (-1);

    const auto index = getMidiServices().getInputNames().indexOf (name);

    if (index < 0)
        return false;

    const juce::ScopedLock sl (_lock);
    _inputIndex = index;
    _selectedInputName = name;
    return true;
}

bool MIDIPortsSelector::selectMidiOutputByName (juce::String& name)
{
    if (name == autoName)
        return selectMidiOutputByIndex (-1);

    const auto index = getMidiServices().getOutputNames().indexOf (name);

    if (index < 0)
        return false;

    const juce::ScopedLock sl (_lock);
    _outputIndex = index;
    _selectedOutputName = name;
    return true;
}

void MIDIPortsSelector::setSelectedMidiInputName (juce::String name)
{
    const juce::ScopedLock sl (_lock);
    _selectedInputName = name;
}

void MIDIPortsSelector::setSelectedMidiOutputName (juce::String name)
{
    const juce::ScopedLock sl (_lock);
    _selectedOutputName = name;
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

//==============================================================================
std::unique_ptr<MidiInputPort> MIDIPortsSelector::midiInputOpenDevice (int index)
{
    return getMidiServices().openInput (index, *this);
}

std::unique_ptr<MidiOutputPort> MIDIPortsSelector::midiOutputOpenDevice (int index) const
{
    return getMidiServices().openOutput (index);
}

std::unique_ptr<MidiInputPort> MIDIPortsSelector::openInput (int index)
{
    if (index < 0)
        return {};

    std::unique_ptr<MidiInputPort> input;

    // A worker hands the opening to the message thread, but gives up when it is asked to stop.
    if (juce::Thread::getCurrentThread() != nullptr)
        callOnMessageThreadUnlessStopped ([&] { input = midiInputOpenDevice (index); });
    else
        input = midiInputOpenDevice (index);

    if (input != nullptr)
        input->start();

    return input;
}

std::unique_ptr<MidiOutputPort> MIDIPortsSelector::openOutput (int index) const
{
    if (index < 0)
        return {};

    std::unique_ptr<MidiOutputPort> output;

    if (juce::Thread::getCurrentThread() != nullptr)
        callOnMessageThreadUnlessStopped ([&] { output = midiOutputOpenDevice (index); });
    else
        output = midiOutputOpenDevice (index);

    return output;
}

std::unique_ptr<MidiOutputPort> MIDIPortsSelector::getSelectedMidiOutput() const
{
    const auto name = getSelectedMidiOutputName();

    if (name == autoName)
        return {};

    return openOutput (getMidiServices().getOutputNames().indexOf (name));
}

//==============================================================================
void MIDIPortsSelector::beginQuery()
{
    // The outputs asked before are kept: a reply to an inquiry of an earlier query can still come
    // in on such an output's input, into this query's wait for another output.
    const juce::ScopedLock sl (_lock);
    ++_queriesRunning;
}

void MIDIPortsSelector::endQuery()
{
    const juce::ScopedLock sl (_lock);
    --_queriesRunning;
}

std::pair<int, int> MIDIPortsSelector::resolveSelection()
{
    auto& services = getMidiServices();
    const auto inputs = services.getInputNames();
    const auto outputs = services.getOutputNames();

    const juce::ScopedLock sl (_lock);
    const auto input = currentIndexOf (_selectedInputName, _inputIndex, inputs);
    const auto output = currentIndexOf (_selectedOutputName, _outputIndex, outputs);

    // A name no longer listed keeps its old index rather than -1, which would mean "Auto".
    if (input >= 0 || _selectedInputName == autoName)
        _inputIndex = input;

    if (output >= 0 || _selectedOutputName == autoName)
        _outputIndex = output;

    return { input, output };
}

int MIDIPortsSelector::processMIDIDeviceInquiry (unsigned short deviceID, bool checkPanel, int waitMs)
{
    beginQuery();
    const juce::ScopeGuard queryEnds { [this] { endQuery(); } };

    {
        const juce::ScopedLock sl (_lock);
        _deviceID = deviceID;
        _identityReplyReceived = false;
    }

    int result = NoDevice;
    const auto inputName = getSelectedMidiInputName();

    {
        OpenedInputs inputs;

        if (inputName == autoName)
        {
            const auto inputCount = getMidiServices().getInputNames().size();

            for (int index = 0; index < inputCount; ++index)
            {
                if (currentThreadShouldStop())
                    return NoResult;

                inputs.add (openInput (index));
            }

            if (inputs.isEmpty())
                return NoDevice;
        }
        else
        {
            tfu_log ("Scanning MIDI input [" + inputName + "]");

            const auto index = resolveSelection().first;

            if (currentThreadShouldStop())
                return NoResult;

            inputs.add (openInput (index));
        }

        result = inquireOutputs (waitMs);
    }

    if (result == NoResult)
        return NoResult;

    const auto* profile = DeviceProfiles::find (deviceID);

    if (result == DeviceDetected && profile != nullptr && profile->hasAlternativeInquiry)
        return checkAlternativeInquiry (*profile, checkPanel);

    return result;
}

int MIDIPortsSelector::inquireOutputs (int waitMs)
{
    const auto outputName = getSelectedMidiOutputName();
    const auto names = outputName == autoName ? getMidiServices().getOutputNames() : juce::StringArray (outputName);

    for (const auto& name : names)
    {
        const auto answer = sendDeviceInquiryRequest (name, waitMs);

        if (answer == DeviceDetected || answer == BootloaderDetected || answer == NoResult)
            return answer;
    }

    return NoDevice;
}

int MIDIPortsSelector::checkAlternativeInquiry (const DeviceProfile& profile, bool checkPanel)
{
    if (currentThreadShouldStop())
        return NoResult;

    const auto deviceID = profile.deviceID;

    OpenedInputs input;
    input.add (openInput (resolveSelection().first));

    bool answered = false;

    for (int attempt = 0; attempt < alternativeInquiryAttempts && ! answered; ++attempt)
    {
        {
            const juce::ScopedLock sl (_lock);
            _alternativeReplyReceived = false;
        }

        if (auto output = getSelectedMidiOutput())
        {
            tfu_log (getSelectedMidiOutputName() + " : send Alternative Device Inquiry Request...");
            output->sendMessageNow (DeviceProtocol::alternativeInquiry (deviceID));
        }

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
            _bootloader = true;
        }
        tfu_log (deviceText + " detected (bootloader = true)");
        return BootloaderDetected;
    }

    tfu_log (deviceText + " detected (bootloader = false)");

    if (checkPanel && profile.panelFromVersion != nullptr
        && stringVersionToInt (getDeviceVersion()) >= stringVersionToInt (profile.panelFromVersion))
    {
        const auto panelState = getPanelState();

        if (currentThreadShouldStop())
            return NoResult;

        if (panelState == PanelErased || panelState == PanelFirmwareSending)
        {
            tfu_log (deviceText + " detected (panel mode detected)");
            return PanelModeDetected;
        }
    }

    return DeviceDetected;
}

int MIDIPortsSelector::sendDeviceInquiryRequest (juce::String outputName, int waitMs)
{
    beginQuery();
    const juce::ScopeGuard queryEnds { [this] { endQuery(); } };

    const auto index = getMidiServices().getOutputNames().indexOf (outputName);

    if (currentThreadShouldStop())
        return NoResult;

    auto output = openOutput (index);

    // Only a reply inside this output's own wait answers it.
    {
        const juce::ScopedLock sl (_lock);
        _identityReplyReceived = false;
        _identityWindowOutput = outputName;
    }

    if (output != nullptr)
        output->sendMessageNow (DeviceProtocol::identityRequest());

    tfu_log (outputName + " : send Device Inquiry Request...");

    const bool waited = sleepUnlessStopRequested (waitMs);

    const juce::ScopedLock sl (_lock);
    _identityWindowOutput.clear();
    _closedIdentityWindows.addIfNotAlreadyThere (outputName);

    if (! waited)
        return NoResult;

    // An output that is not listed cannot have been asked, whatever reply came in meanwhile.
    if (index >= 0 && _identityReplyReceived && (_selectedOutputName == autoName || _selectedOutputName == outputName))
    {
        _outputIndex = index;
        _selectedOutputName = outputName;
        return _bootloader ? BootloaderDetected : DeviceDetected;
    }

    _deviceVersion = "Unknown";
    return NoDevice;
}

int MIDIPortsSelector::getPanelState()
{
    beginQuery();
    const juce::ScopeGuard queryEnds { [this] { endQuery(); } };

    const auto inputIndex = resolveSelection().first;
    unsigned short deviceID;
    {
        const juce::ScopedLock sl (_lock);
        deviceID = _deviceID;
    }

    OpenedInputs input;
    input.add (openInput (inputIndex));

    if (auto output = getSelectedMidiOutput())
        output->sendMessageNow (DeviceProtocol::panelStateInquiry (deviceID));

    if (currentThreadShouldStop() || ! sleepUnlessStopRequested (panelStateWaitMs))
        return NoResult;

    input.close();

    const juce::ScopedLock sl (_lock);
    return _panelState;
}

int MIDIPortsSelector::checkMIDIPorts()
{
    const auto [input, output] = resolveSelection();
    return input >= 0 && output >= 0 ? DeviceDetected : NoDevice;
}

//==============================================================================
void MIDIPortsSelector::handleIncomingMidiMessage (const juce::String& sourceName, const juce::MidiMessage& message)
{
    using Kind = DeviceProtocol::Reply::Kind;

    const auto reply = DeviceProtocol::readReply (message);

    if (reply.kind == Kind::other)
        return;

    unsigned short deviceID;
    {
        const juce::ScopedLock sl (_lock);
        deviceID = _deviceID;
    }

    if (reply.kind == Kind::identityReply)
    {
        // An Identity Reply naming another device ID is none of ours.
        if (reply.identity.namesDevice (deviceID))
            acceptIdentityReply (sourceName, deviceID, reply.identity);
    }
    else if (reply.kind == Kind::alternativeReply)
    {
        if (DeviceProfiles::answersAlternativeInquiry (reply.deviceByte))
        {
            const juce::ScopedLock sl (_lock);
            _alternativeReplyReceived = true;
        }
    }
    else if (reply.panelState.has_value() && DeviceProfiles::reportsPanelState (reply.deviceByte))
    {
        const juce::ScopedLock sl (_lock);
        _panelState = resultOf (*reply.panelState);
    }
}

bool MIDIPortsSelector::isLateIdentityReply (const juce::String& sourceName) const
{
    // Outside every query nothing of ours listens; such a reply is handed in directly and decoded.
    if (_queriesRunning == 0)
        return false;

    if (_identityWindowOutput.isEmpty())
        return true;

    if (FaultSeams::isOn (FaultSeams::Seam::lateReplyCredited))
        return false;

    // On the input of an output whose wait has ended: that output's answer, come too late.
    return sourceName != _identityWindowOutput && _closedIdentityWindows.contains (sourceName);
}

void MIDIPortsSelector::acceptIdentityReply (const juce::String& sourceName, unsigned short deviceID,
                                             const DeviceProtocol::IdentityReply& reply)
{
    const auto* profile = DeviceProfiles::find (deviceID);

    // Looked up first: the lock is never held while the MIDI services are asked.
    const auto sourceIndex = getMidiServices().getInputNames().indexOf (sourceName);

    bool late = false, selected = false;
    DeviceState decoded;
    {
        // All in one: a query that sees the flag also sees the input and the state decoded with it.
        const juce::ScopedLock sl (_lock);
        late = isLateIdentityReply (sourceName);

        if (! late)
        {
            if (_inputIndex == -1 && sourceIndex >= 0)
            {
                _inputIndex = sourceIndex;
                _selectedInputName = sourceName;
                selected = true;
            }

            decoded = { _deviceVersion, _bootloader };

            if (profile != nullptr)
                decoded = profile->decodeIdentityReply (reply, decoded);

            _deviceVersion = decoded.version;
            _bootloader = decoded.bootloader;
            _identityReplyReceived = true;
        }
    }

    if (late)
    {
        tfu_log ("Discarded a late Device Inquiry Reply on MIDI input [" + sourceName + "]");
        return;
    }

    if (selected)
        tfu_log ("Select MIDI input " + juce::String (sourceIndex) + " : [" + sourceName + "]");

    if (profile == nullptr)
        return;

    const auto line = "DeviceID " + DeviceProtocol::deviceIDText (deviceID) + " detected (firmware version : "
                      + decoded.version;

    if (profile->logsBootloaderWithVersion)
        tfu_log (line + ", bootloader = " + (decoded.bootloader ? "true" : "false") + ")");
    else
        tfu_log (line + ")");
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
