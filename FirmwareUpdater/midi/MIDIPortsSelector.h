#pragma once

#include "midi/DeviceProtocol.h"
#include "midi/DeviceQueryResult.h"
#include "midi/InstrumentTracker.h"
#include "midi/MidiServices.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

struct DeviceProfile;

/**
    Owns the choice of MIDI input and output and answers the engine's polling questions: is a
    device of a given ID attached, is it in its application firmware, its bootloader or its
    panel-update mode, what panel state does it report, are the chosen ports still there.

    Each port is a chosen port or "Auto" (index -1): with "Auto" the ports are asked and the
    selection settles on the ones where the device answers. A choice is the port itself (its
    device), not its name: two instruments of one model have ports of one name. The device the
    selection settled on is the instrument (InstrumentTracker): while it is away (restarting, or
    its cable pulled), a device that was there beside it is never asked in its place, and a device
    that comes is taken for it only when it is attached where the instrument was, or is the only
    one to answer; when several newcomers answer, none is taken and the owner is asked to choose.

    A reply counts only on the input paired with the output asked (the same port, or the one
    input of the output's device: MidiPorts::pairs) and inside that request's wait; any other is
    discarded and logged. So the outputs of an inquiry are asked all at once, each with a wait of
    its own, those that appeared since the last look and the instrument's own first; a port that
    appears during the wait is asked at once. The messages themselves are DeviceProtocol's, what
    each model makes of them DeviceProfiles'; this class does the I/O and the waiting.

    Threads: the queries run on a worker thread (the engine's); replies are decoded on the MIDI
    service's input thread (handleIncomingMidiMessage); the selection operations run on the
    message thread (and on the engine thread for "Scan all ports"). _lock guards every field
    below, each access alone; it is never held while sleeping, opening or closing a port, sending
    or logging.
*/
class MIDIPortsSelector : public MidiInputListener
{
public:
    // The result type lives in a header of its own so that the document model needs no MIDI;
    // these keep the names under which the selector's callers know it.
    using Result = DeviceQuery::Result;
    static constexpr Result NoResult = DeviceQuery::NoResult;
    static constexpr Result NoDevice = DeviceQuery::NoDevice;
    static constexpr Result DeviceDetected = DeviceQuery::DeviceDetected;
    static constexpr Result BootloaderDetected = DeviceQuery::BootloaderDetected;
    static constexpr Result PanelModeDetected = DeviceQuery::PanelModeDetected;
    static constexpr Result PanelNoUpdate = DeviceQuery::PanelNoUpdate;
    static constexpr Result PanelErased = DeviceQuery::PanelErased;
    static constexpr Result PanelFirmwareSending = DeviceQuery::PanelFirmwareSending;
    static constexpr Result PanelFirmwareSucceeded = DeviceQuery::PanelFirmwareSucceeded;
    static constexpr Result PanelUpdateFailed = DeviceQuery::PanelUpdateFailed;

    /** Uses the given services, or the system's when null. */
    explicit MIDIPortsSelector (MidiServices* services = nullptr);
    ~MIDIPortsSelector() override;

    /** Switches to other MIDI services (null: the system's) and returns every field to its initial
        value. Call it only while no query runs. */
    void setMidiServices (MidiServices* services);
    MidiServices& getMidiServices() const;

    // Selection by the owner: positions count from 1 in list order (-1 is "Auto"); a name is a
    // port's name, or anything else MidiPorts::find takes ("24:0", a USB path "1-1"). The instrument
    // becomes the device of the port chosen.
    bool selectMidiInputByIndex (int position);
    bool selectMidiOutputByIndex (int position);
    bool selectMidiInputByName (juce::String& name);
    bool selectMidiOutputByName (juce::String& name);
    // Kept only as part of the selector's documented interface (they store a name without checking
    // it against the device list); the updater itself selects by index or by name.
    void setSelectedMidiInputName (juce::String name);
    void setSelectedMidiOutputName (juce::String name);
    juce::String getSelectedMidiInputName() const;
    juce::String getSelectedMidiOutputName() const;
    juce::String getDeviceVersion() const;
    bool isBootloader() const;

    /** The "Scan all ports" polling mode: both choices back to "Auto", the instrument kept, so
        that the scan looks for it and for nothing that was there beside it. */
    void scanForInstrument();

    /** The chosen ports themselves; none for "Auto". */
    std::optional<MidiPortInfo> getSelectedMidiInputPort() const;
    std::optional<MidiPortInfo> getSelectedMidiOutputPort() const;

    /** Which instrument is being updated, for people: its ports with their client and USB path;
        empty before any is known. */
    juce::String describeInstrument() const;

    /** Whether the instrument was there at the last look. */
    bool isInstrumentPresent() const;

    /** Where the instrument is attached (its USB path), or its output's name where the services
        tell no place: what knows it from one run to the next; empty before any is known. */
    juce::String getInstrumentPlace() const;

    /** What the owner must know about the instruments found (several newcomers answered and none
        is taken); empty when nothing. */
    juce::String getInstrumentNotice() const;

    /** Called on the querying thread, without any lock of the selector, whenever the instrument
        or its notice changes. Set it while no query runs. */
    void setInstrumentListener (std::function<void()> listener);

    // Queries, on a worker thread; each returns a Result
    int processMIDIDeviceInquiry (unsigned short deviceID, bool checkPanel, int waitMs);
    int sendDeviceInquiryRequest (juce::String outputName, int waitMs);
    int getPanelState();
    int checkMIDIPorts();

    /** Opens the selected output; null when the selection is "Auto", the port is no longer listed
        or the calling thread was asked to stop. */
    std::unique_ptr<MidiOutputPort> getSelectedMidiOutput() const;

    static int stringVersionToInt (juce::String version);
    static juce::String intVersionToString (int version);

    void handleIncomingMidiMessage (const MidiPortInfo& source, const juce::MidiMessage& message) override;

private:
    class ListWatch;
    class Round;
    class Waiter;

    // Open ports on the message thread, with this selector as the inputs' listener (each selector
    // hears its own inputs, so that a second one, in tests and tools, works beside the engine's).
    // Inputs are started. From a worker the opening is handed over and given up on a stop request.
    std::vector<std::unique_ptr<MidiInputPort>> openInputs (const MidiPortList& ports);
    std::vector<std::unique_ptr<MidiOutputPort>> openOutputs (const MidiPortList& ports) const;

    /** The current indices of the chosen input and output (-1: "Auto" or no longer listed), stored
        for the ports: a choice is its port, wherever the lists put it. */
    std::pair<int, int> resolveSelection();

    /** An owner's choice of one side; the instrument follows what is chosen. */
    void choose (bool input, std::optional<MidiPortInfo> port, int index, const juce::String& name);
    void settleOnChoice(); ///< with the lock held

    int inquire (unsigned short deviceID, int waitMs, const std::optional<MidiPortInfo>& onlyOutput);
    int checkAlternativeInquiry (const DeviceProfile& profile, bool checkPanel);
    void acceptIdentityReply (const MidiPortInfo& source, unsigned short deviceID,
                              const DeviceProtocol::IdentityReply& reply);
    void tellInstrumentListener();

    MidiServices* _services;

    juce::CriticalSection _lock;
    int _inputIndex = -1;
    int _outputIndex = -1;
    juce::String _selectedInputName { "Auto" };
    juce::String _selectedOutputName { "Auto" };
    unsigned short _deviceID = 0xFFFF;
    juce::String _deviceVersion { "Unknown" };
    bool _bootloader = false;
    bool _identityReplyReceived = false;
    bool _alternativeReplyReceived = false;
    int _panelState = NoResult;
    std::optional<MidiPortInfo> _selectedInput;  ///< the chosen input port; none for "Auto"
    std::optional<MidiPortInfo> _selectedOutput; ///< the chosen output port; none for "Auto"
    InstrumentTracker _instrument;
    std::set<juce::String> _portsAtLastLook; ///< what the last inquiry saw, to ask newcomers first
    juce::StringArray _lastRoundAsked;       ///< what the last inquiry asked, as its log lines
    bool _looked = false;
    int _queriesRunning = 0;
    Round* _round = nullptr;                 ///< the inquiry waiting for Identity Replies
    std::optional<MidiPortInfo> _replyInput; ///< the input whose other replies count now
    juce::String _notice;
    std::function<void()> _instrumentListener;

    JUCE_DECLARE_NON_COPYABLE (MIDIPortsSelector)
};
