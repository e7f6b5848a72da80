/*
 * Finds the MIDI ports a device is connected to and tells its firmware version and whether it is
 * in bootloader or panel mode. A query opens inputs, sends a SysEx request and sleeps for a fixed
 * time, while handleIncomingMidiMessage records replies in members the query reads afterwards.
 * Those members are shared between threads and guarded by _lock, which is not held while ports are
 * opened or a query sleeps. processMIDIDeviceInquiry has to come first, because it sets the device
 * ID that replies are matched against and, in Auto mode, leads to the ports being selected. The
 * static functions at the end convert version texts to sortable numbers and back.
 */
#include "MIDIPortsSelector.h"

#include "Logging.h"
#include "MessageThreadCall.h"
#include "SystemMidiServices.h"
#include "WorkerThreadSleep.h"

#include <vector>

MidiInputListener* MIDIPortsSelector::_midiInputCallback = nullptr;

namespace
{
// Stands for "no port chosen yet". Queries then try all ports, and the first match replaces this
// name.
const juce::String autoName ("Auto");
constexpr unsigned short quarn7DeviceID = 0x000C;
constexpr unsigned short aurelonDeviceID = 0x000B;
// Five attempts of 500 ms make 2.5 seconds of silence before the device is taken to be in its
// bootloader.
constexpr int alternativeInquiryAttempts = 5;
constexpr int alternativeInquiryPauseMs = 500;
constexpr int panelStateWaitMs = 1000;

MidiServices& systemMidiServices()
{
    // Created on first use and kept until the program ends; it serves selectors that were given no
    // services of their own.
    static SystemMidiServices services;
    return services;
}

const juce::MidiMessage& deviceInquiryRequest()
{
    // The MIDI standard's Identity Request, addressed to all devices (7F). createSysExMessage adds
    // the enclosing F0 and F7, so they are left out here.
    static const juce::uint8 deviceInquirySysEx[] = { 0x7E, 0x7F, 0x06, 0x01 };
    static const auto message = juce::MidiMessage::createSysExMessage (deviceInquirySysEx, sizeof (deviceInquirySysEx));
    return message;
}

const juce::MidiMessage& alternativeDeviceInquiryRequest()
{
    // The handler recognises the reply by the first three of these bytes, so the two places must
    // change together.
    static const juce::uint8 alternativeDeviceInquirySysEx[] = { 0x04, 0x0C, 0x16, 0x01 };
    static const auto message = juce::MidiMessage::createSysExMessage (alternativeDeviceInquirySysEx,
                                                                       sizeof (alternativeDeviceInquirySysEx));
    return message;
}

juce::MidiMessage panelStateInquiry (unsigned short deviceID)
{
    // The bytes not listed are zero and are sent too, 15 in all. The mask keeps the device ID
    // within the 7 bits a SysEx data byte may use.
    juce::uint8 payload[15] = { 0x04, (juce::uint8) (deviceID & 0x7F), 0x31, 0x00 };
    return juce::MidiMessage::createSysExMessage (payload, sizeof (payload));
}

juce::String deviceIDText (unsigned short deviceID)
{
    return juce::String::toHexString ((int) deviceID).toUpperCase().paddedLeft ('0', 4);
}

bool startsWith (const juce::uint8* data, int size, std::initializer_list<juce::uint8> prefix)
{
    // Must come before the comparison, which would otherwise read past the end of a short message.
    if (size < (int) prefix.size())
        return false;

    return std::equal (prefix.begin(), prefix.end(), data);
}

/** Panel state code of a panel update state response, as a Result; NoResult for codes it ignores. */
int panelStateFromCode (juce::uint8 code)
{
    switch (code)
    {
        case 0:
        case 4:
            return MIDIPortsSelector::PanelNoUpdate;
        case 1:
            return MIDIPortsSelector::PanelErased;
        case 2:
            return MIDIPortsSelector::PanelFirmwareSending;
        case 3:
            return MIDIPortsSelector::PanelFirmwareSucceeded;
        case 5:
            return MIDIPortsSelector::PanelUpdateFailed;
        default:
            return MIDIPortsSelector::NoResult;
    }
}

juce::String versionText (int major, int minor, int build)
{
    return juce::String (major) + "." + juce::String (minor) + "." + juce::String (build);
}

juce::String versionText (int major, int minor, int build, int patch)
{
    return versionText (major, minor, build) + "p" + juce::String (patch);
}

/** The leading decimal integer of a token, as C's atoi reads it: blanks and a sign first, 0 when
    there are no digits. Wraps like 32-bit arithmetic instead of overflowing. */
juce::uint32 leadingInteger (const juce::String& token)
{
    auto p = token.getCharPointer();

    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;

    // Either sign is consumed, but only one: "-3" is read as minus 3, while "--3" stops at the
    // second sign and gives 0.
    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');

    juce::uint32 value = 0;

    while (juce::CharacterFunctions::isDigit (*p))
        value = value * 10u + (juce::uint32) (p.getAndAdvance() - '0');

    // Subtracting from zero wraps, so minus 3 becomes 4294967293, which turns back into -3 when
    // the final sum is converted to int.
    return negative ? 0u - value : value;
}

/** Both "." and "p" separate; consecutive separators give empty tokens, the empty text none. */
juce::StringArray versionTokens (const juce::String& text)
{
    juce::StringArray tokens;

    if (text.isEmpty())
        return tokens;

    juce::String token;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        // "1.2.0p3" gives "1", "2", "0" and "3"; "1..2" gives "1", an empty token and "2".
        const auto c = p.getAndAdvance();

        if (c == '.' || c == 'p')
        {
            tokens.add (token);
            token.clear();
        }
        else
        {
            token += juce::String::charToString (c);
        }
    }

    // Added even when empty, so a trailing separator counts: "1.2." gives three tokens.
    tokens.add (token);
    return tokens;
}

/** The version text and bootloader flag, as an Identity Reply leaves them. */
struct DecodedVersion
{
    juce::String version;
    bool bootloader = false;
};

/** Quarn 7: byte 12 = 3F marks the old 1.0.n numbering, with n in byte 11. A family member code
    other than 00 00 leaves both fields as they were. */
void decodeQuarn7Version (const juce::uint8* data, DecodedVersion& decoded)
{
    // Indexes count from the first byte after F0. Bytes 5 and 6 are the family code, 7 and 8 the
    // family member code, and 9 to 12 the software revision.
    if (data[7] != 0 || data[8] != 0)
        return;

    // A non-zero byte 9 is the patch number. Bytes 9 to 12 of 03 01 02 00 give "1.2.0p3", 00 01 02
    // 00 give "1.2.0", and 00 00 07 3F give "1.0.7".
    if (data[9] != 0)
        decoded.version = versionText (data[10], data[11], data[12], data[9]);
    else if (data[10] != 0 || data[12] != 0x3F)
        decoded.version = versionText (data[10], data[11], data[12]);
    else
        decoded.version = "1.0." + juce::String (data[11]);

    decoded.bootloader = false;
}

/** Aurelon: the bootloader tells itself by its family member code; byte 11 = 3F marks the old
    1.0.n numbering, with n in byte 12. */
void decodeAurelonVersion (const juce::uint8* data, DecodedVersion& decoded)
{
    static const juce::uint8 bootloaderMember[] = { 0x00, 0x00, 0x00, 0x00, 0x64, 0x00 };

    const bool bootloaderCode = data[7] == 0 && data[8] == 1;

    // Tested before the ordinary decoding, because the second pattern also has member code 00 00
    // and would otherwise be read as version "0.100.0".
    if (bootloaderCode || std::equal (std::begin (bootloaderMember), std::end (bootloaderMember), data + 7))
    {
        // No version is taken from a bootloader's reply, so the one from an earlier reply is
        // cleared as well.
        decoded = { juce::String(), true };
        return;
    }

    if (data[7] != 0 || data[8] != 0)
        return;

    // Same order of cases as for Quarn 7, but with the marker and the number swapped: 00 00 3F 05
    // gives "1.0.5".
    if (data[9] != 0)
        decoded.version = versionText (data[10], data[11], data[12], data[9]);
    else if (data[10] != 0 || data[11] != 0x3F)
        decoded.version = versionText (data[10], data[11], data[12]);
    else
        decoded.version = "1.0." + juce::String (data[12]);

    decoded.bootloader = false;
}

/** The inputs one query has opened; they are stopped and deleted when it ends, however it ends. */
class OpenedInputs
{
public:
    OpenedInputs() = default;
    // Queries return early in many places, and the destructor makes each of those paths close its
    // ports.
    ~OpenedInputs() { close(); }

    void add (std::unique_ptr<MidiInputPort> input)
    {
        // A port that failed to open is dropped here, so isEmpty tells whether any input is really
        // listening.
        if (input != nullptr)
            inputs.push_back (std::move (input));
    }

    bool isEmpty() const { return inputs.empty(); }

    void close()
    {
        // Every input is stopped before the first one is deleted.
        for (auto& input : inputs)
            input->stop();

        inputs.clear();
    }

private:
    std::vector<std::unique_ptr<MidiInputPort>> inputs;

    JUCE_DECLARE_NON_COPYABLE (OpenedInputs)
};
} // namespace

MIDIPortsSelector::MIDIPortsSelector (MidiServices* services) : _services (services)
{
    // The most recently constructed selector becomes the shared listener.
    _midiInputCallback = this;
}

MIDIPortsSelector::~MIDIPortsSelector()
{
    // An older selector that is destroyed later must not clear the pointer to a newer one.
    if (_midiInputCallback == this)
        _midiInputCallback = nullptr;
}

void MIDIPortsSelector::setMidiServices (MidiServices* services)
{
    const juce::ScopedLock sl (_lock);
    // The selector does not own the services, so the caller has to keep them alive while they are
    // in use. Everything learned through the old services is dropped, since a port index has
    // meaning only in the list it came from.
    _services = services;
    _inputIndex = -1;
    _outputIndex = -1;
    _selectedInputName = autoName;
    _selectedOutputName = autoName;
    // Matches no reply: its high byte FF cannot occur among SysEx data bytes, which stay below 80
    // hex.
    _deviceID = 0xFFFF;
    _deviceVersion = "Unknown";
    _bootloader = false;
    _identityReplyReceived = false;
    _alternativeReplyReceived = false;
    _panelState = NoResult;
}

MidiServices& MIDIPortsSelector::getMidiServices() const
{
    const juce::ScopedLock sl (_lock);
    // The reference is used after the lock is released, so the services object must not be
    // destroyed while a query runs.
    return _services != nullptr ? *_services : systemMidiServices();
}

//==============================================================================
bool MIDIPortsSelector::selectMidiInputByIndex (int position)
{
    // Positions count from 1 and -1 means Auto. With three ports, 1 to 3 become indexes 0 to 2,
    // while 0 and 4 are refused and leave the selection as it was.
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

    // The index and the name are stored together, because checkMIDIPorts later compares one with
    // the other.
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

    // Same numbering as for inputs; the names are fetched before the lock is taken.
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

    // Looks the name up in the current list. A name that is not there leaves the selection
    // unchanged, and of two ports with equal names the first is taken.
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
    // Stores the name without looking for the port and leaves the index alone. An index of -1 is
    // filled in when the next matching Identity Reply arrives.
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
    // Passes this selector as the listener, so what the port receives ends up in
    // handleIncomingMidiMessage.
    return getMidiServices().openInput (index, *this);
}

std::unique_ptr<MidiOutputPort> MIDIPortsSelector::midiOutputOpenDevice (int index) const
{
    return getMidiServices().openOutput (index);
}

std::unique_ptr<MidiInputPort> MIDIPortsSelector::openInput (int index)
{
    // Lookups by name give -1 for a port that is gone; that ends here as a null port rather than
    // an attempt to open it.
    if (index < 0)
        return {};

    // Stays null when opening fails or the worker is stopped first, so callers must allow for
    // null. getCurrentThread is null outside JUCE threads, as on the message thread, and the port
    // is then opened directly.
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

    // Null under the same conditions as for an input, but an output needs no start call.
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

    // The name is looked up again on each call, so a port that has moved in the list is still
    // found. One that has vanished gives null.
    return openOutput (getMidiServices().getOutputNames().indexOf (name));
}

//==============================================================================
int MIDIPortsSelector::processMIDIDeviceInquiry (unsigned short deviceID, bool checkPanel, int waitMs)
{
    {
        // Set before any input is opened, since a reply can arrive as soon as one has started.
        // Clearing the flag keeps an earlier query's reply from counting for this one.
        const juce::ScopedLock sl (_lock);
        _deviceID = deviceID;
        _identityReplyReceived = false;
    }

    int result = NoDevice;
    const auto inputName = getSelectedMidiInputName();

    {
        // The scope closes these inputs before the follow-up inquiry, which opens its input anew
        // and would otherwise find it already open.
        OpenedInputs inputs;

        if (inputName == autoName)
        {
            const auto inputCount = getMidiServices().getInputNames().size();

            // In Auto mode all inputs listen at once, because the one the device answers on is not
            // yet known. The stop request is checked before each, as opening a port may take time.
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

            const auto index = getMidiServices().getInputNames().indexOf (inputName);

            if (currentThreadShouldStop())
                return NoResult;

            // A name that is no longer listed adds nothing. The outputs are still asked, but with
            // no input listening the result is normally NoDevice.
            inputs.add (openInput (index));
        }

        result = inquireOutputs (waitMs);
    }

    if (result == NoResult)
        return NoResult;

    // Quarn 7's decoder never sets the bootloader flag, so a second inquiry has to settle it.
    // Aurelon's Identity Reply already tells, and its result is returned as it is.
    if (result == DeviceDetected && deviceID == quarn7DeviceID)
        return checkAlternativeInquiry (deviceID, checkPanel);

    return result;
}

int MIDIPortsSelector::inquireOutputs (int waitMs)
{
    const auto outputName = getSelectedMidiOutputName();
    // The list is taken once, before the loop, since a successful request replaces Auto with the
    // name of the output that worked.
    const auto names = outputName == autoName ? getMidiServices().getOutputNames() : juce::StringArray (outputName);

    for (const auto& name : names)
    {
        const auto answer = sendDeviceInquiryRequest (name, waitMs);

        // Only NoDevice moves on to the next output; NoResult means a stop was requested. Each
        // silent output costs the full wait, so four outputs at 300 ms take 1.2 seconds.
        if (answer == DeviceDetected || answer == BootloaderDetected || answer == NoResult)
            return answer;
    }

    return NoDevice;
}

int MIDIPortsSelector::checkAlternativeInquiry (unsigned short deviceID, bool checkPanel)
{
    if (currentThreadShouldStop())
        return NoResult;

    int inputIndex;
    {
        // In Auto mode the Identity Reply has filled in this index by now. It is copied so that
        // the lock is free while openInput may wait for the message thread, which could itself
        // need the lock.
        const juce::ScopedLock sl (_lock);
        inputIndex = _inputIndex;
    }

    OpenedInputs input;
    input.add (openInput (inputIndex));

    bool answered = false;

    for (int attempt = 0; attempt < alternativeInquiryAttempts && ! answered; ++attempt)
    {
        {
            const juce::ScopedLock sl (_lock);
            // Cleared before each request is sent, so that only a reply arriving from here on
            // counts.
            _alternativeReplyReceived = false;
        }

        // An output that cannot be opened does not end the loop; the attempt just passes without a
        // request.
        if (auto output = getSelectedMidiOutput())
        {
            tfu_log (getSelectedMidiOutputName() + " : send Alternative Device Inquiry Request...");
            output->sendMessageNow (alternativeDeviceInquiryRequest());
        }

        // The pause is always waited in full, even when the reply comes at once. The lock is not
        // held meanwhile, so the handler can set the flag.
        if (! sleepUnlessStopRequested (alternativeInquiryPauseMs))
            return NoResult;

        const juce::ScopedLock sl (_lock);

        if (_alternativeReplyReceived)
        {
            _bootloader = false;
            answered = true;
        }
    }

    // Silence on all attempts is what identifies the Quarn 7 bootloader: it answered the Identity
    // Request but not this one.
    if (! answered)
    {
        {
            const juce::ScopedLock sl (_lock);
            _bootloader = true;
        }
        tfu_log ("DeviceID " + deviceIDText (deviceID) + " detected (bootloader = true)");
        return BootloaderDetected;
    }

    tfu_log ("DeviceID " + deviceIDText (deviceID) + " detected (bootloader = false)");

    // "1.1.0p0" is 1010000, the lowest number of the 1.1.0 series, so 1.1.0 itself (1010099)
    // qualifies and 1.0.7 (1000799) does not.
    if (checkPanel && stringVersionToInt (getDeviceVersion()) >= stringVersionToInt ("1.1.0p0"))
    {
        const auto panelState = getPanelState();

        // getPanelState returns NoResult both for a stop request and when no state has been
        // received, so the stop is checked separately. Without one, NoResult falls through to
        // DeviceDetected.
        if (currentThreadShouldStop())
            return NoResult;

        if (panelState == PanelErased || panelState == PanelFirmwareSending)
        {
            tfu_log ("DeviceID " + deviceIDText (deviceID) + " detected (panel mode detected)");
            return PanelModeDetected;
        }
    }

    return DeviceDetected;
}

int MIDIPortsSelector::sendDeviceInquiryRequest (juce::String outputName, int waitMs)
{
    // Gives -1 for an output no longer listed. openOutput then returns null, nothing is sent, and
    // the index test below rules out success.
    const auto index = getMidiServices().getOutputNames().indexOf (outputName);

    if (currentThreadShouldStop())
        return NoResult;

    auto output = openOutput (index);

    if (output != nullptr)
        output->sendMessageNow (deviceInquiryRequest());

    tfu_log (outputName + " : send Device Inquiry Request...");

    if (! sleepUnlessStopRequested (waitMs))
        return NoResult;

    // The selected name is compared again because another thread may have chosen a different
    // output during the wait; the reply is then not credited to this one.
    const juce::ScopedLock sl (_lock);

    // An output that is not listed cannot have been asked, whatever reply came in meanwhile.
    if (index >= 0 && _identityReplyReceived && (_selectedOutputName == autoName || _selectedOutputName == outputName))
    {
        // Ends Auto mode for the output, so later queries ask only this port.
        _outputIndex = index;
        _selectedOutputName = outputName;
        return _bootloader ? BootloaderDetected : DeviceDetected;
    }

    // Without an answer, the version from an earlier query must not be shown as current.
    _deviceVersion = "Unknown";
    return NoDevice;
}

int MIDIPortsSelector::getPanelState()
{
    int inputIndex;
    unsigned short deviceID;
    {
        const juce::ScopedLock sl (_lock);
        inputIndex = _inputIndex;
        deviceID = _deviceID;
    }

    const auto inquiry = panelStateInquiry (deviceID);

    // Opened before the inquiry is sent, so that a quick reply is not missed.
    OpenedInputs input;
    input.add (openInput (inputIndex));

    if (auto output = getSelectedMidiOutput())
        output->sendMessageNow (inquiry);

    if (currentThreadShouldStop() || ! sleepUnlessStopRequested (panelStateWaitMs))
        return NoResult;

    // Closed before the lock is taken, because stopping an input may have to wait for a callback
    // that needs the same lock.
    input.close();

    const juce::ScopedLock sl (_lock);
    return _panelState;
}

int MIDIPortsSelector::checkMIDIPorts()
{
    int inputIndex, outputIndex;
    juce::String inputName, outputName;
    {
        // All four values are copied under one lock, so each index belongs with its name.
        const juce::ScopedLock sl (_lock);
        inputIndex = _inputIndex;
        outputIndex = _outputIndex;
        inputName = _selectedInputName;
        outputName = _selectedOutputName;
    }

    if (inputName == autoName || outputName == autoName)
        return NoDevice;

    auto& services = getMidiServices();
    const auto inputs = services.getInputNames();
    const auto outputs = services.getOutputNames();

    // Sends nothing and only checks that each name still stands at its stored index. If the input
    // at index 2 moves to 1 because another port was unplugged, the result is NoDevice although
    // the port still exists. The range test keeps an index of -1 from being used.
    const bool inputPresent = juce::isPositiveAndBelow (inputIndex, inputs.size()) && inputs[inputIndex] == inputName;
    const bool outputPresent =
        juce::isPositiveAndBelow (outputIndex, outputs.size()) && outputs[outputIndex] == outputName;

    return inputPresent && outputPresent ? DeviceDetected : NoDevice;
}

//==============================================================================
void MIDIPortsSelector::handleIncomingMidiMessage (const juce::String& sourceName, const juce::MidiMessage& message)
{
    if (! message.isSysEx())
        return;

    // JUCE leaves F0 and F7 out of this data, so index 0 is the first byte after F0.
    const auto* data = message.getSysExData();
    const auto size = message.getSysExDataSize();

    // The ID is copied and the lock released, because acceptIdentityReply goes on to ask the MIDI
    // services. Bytes 5 and 6 must match it high part first: 000C is expected as 00 0C.
    unsigned short deviceID;
    {
        const juce::ScopedLock sl (_lock);
        deviceID = _deviceID;
    }

    // The Identity Reply is read up to its build number, data byte 12.
    if (size >= 13 && startsWith (data, size, { 0x7E, 0x7F, 0x06, 0x02, 0x04 }) && data[5] == (deviceID >> 8)
        && data[6] == (deviceID & 0x7F))
    {
        acceptIdentityReply (sourceName, deviceID, data);
    }
    else if (startsWith (data, size, { 0x04, 0x0C, 0x16 }))
    {
        // Receiving the reply is all that matters to checkAlternativeInquiry; its remaining bytes
        // are not looked at.
        const juce::ScopedLock sl (_lock);
        _alternativeReplyReceived = true;
    }
    else if (size >= 5 && startsWith (data, size, { 0x04, 0x0C, 0x31, 0x01 }))
    {
        // The state code is byte 4, hence the minimum of 5 bytes. A code that maps to NoResult
        // leaves the last known state in place.
        const auto panelState = panelStateFromCode (data[4]);

        if (panelState != NoResult)
        {
            const juce::ScopedLock sl (_lock);
            _panelState = panelState;
        }
    }
}

void MIDIPortsSelector::acceptIdentityReply (const juce::String& sourceName, unsigned short deviceID,
                                             const juce::uint8* data)
{
    // Looked up first: the lock is never held while the MIDI services are asked.
    const auto sourceIndex = getMidiServices().getInputNames().indexOf (sourceName);

    bool selected = false;
    DecodedVersion decoded;
    {
        // All in one: a query that sees the flag also sees the input and the state decoded with it.
        const juce::ScopedLock sl (_lock);

        // Only the first input to reply is selected; once the index is set, replies through other
        // inputs do not change it. A source that is not listed selects nothing, but its reply
        // still counts.
        if (_inputIndex == -1 && sourceIndex >= 0)
        {
            _inputIndex = sourceIndex;
            _selectedInputName = sourceName;
            selected = true;
        }

        // Starts from the current values because the decoders leave both fields alone for member
        // codes they do not handle.
        decoded = { _deviceVersion, _bootloader };

        if (deviceID == quarn7DeviceID)
            decodeQuarn7Version (data, decoded);
        else if (deviceID == aurelonDeviceID)
            decodeAurelonVersion (data, decoded);

        _deviceVersion = decoded.version;
        _bootloader = decoded.bootloader;
        _identityReplyReceived = true;
    }

    // Logged after the lock is released, from the local copies, so that a slow log does not hold
    // up other threads.
    if (selected)
        tfu_log ("Select MIDI input " + juce::String (sourceIndex) + " : [" + sourceName + "]");

    if (deviceID == quarn7DeviceID)
        tfu_log ("DeviceID " + deviceIDText (deviceID) + " detected (firmware version : " + decoded.version + ")");
    else if (deviceID == aurelonDeviceID)
        tfu_log ("DeviceID " + deviceIDText (deviceID) + " detected (firmware version : " + decoded.version
                 + ", bootloader = " + (decoded.bootloader ? "true" : "false") + ")");
}

//==============================================================================
int MIDIPortsSelector::stringVersionToInt (juce::String version)
{
    const auto tokens = versionTokens (version);
    // Missing tokens count as 0, so "1.2" and "1.2.0" give the same number.
    const auto token = [&tokens] (int i) { return i < tokens.size() ? leadingInteger (tokens[i]) : 0u; };

    // 32-bit signed arithmetic, computed unsigned so that large values wrap instead of overflowing
    const auto patch = tokens.size() == 4 ? token (3) : 99u;
    // Two decimal digits each for minor, build and patch: "1.2.3p4" is 1020304. Without a patch
    // the last two digits are 99, so "1.2.3" is 1020399 and sorts above its patches 0 to 98. Only
    // exactly four tokens supply a patch.
    return (int) (token (0) * 1000000u + token (1) * 10000u + token (2) * 100u + patch);
}

juce::String MIDIPortsSelector::intVersionToString (int version)
{
    // Peels off the digit pairs from the left: 1020304 gives 1, 2, 3 and 4, hence "1.2.3p4". The
    // round trip holds while minor and build stay below 100 and the patch below 99; "1.2.100"
    // becomes 1030099 and comes back as "1.3.0".
    const int major = version / 1000000;
    const int minor = (version - major * 1000000) / 10000;
    const int build = (version - major * 1000000 - minor * 10000) / 100;
    const int patch = version - major * 1000000 - minor * 10000 - build * 100;

    return patch == 99 ? versionText (major, minor, build) : versionText (major, minor, build, patch);
}
