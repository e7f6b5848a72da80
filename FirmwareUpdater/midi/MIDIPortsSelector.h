#pragma once

#include "midi/DeviceProtocol.h"
#include "midi/DeviceQueryResult.h"
#include "midi/MidiServices.h"

#include <memory>
#include <utility>

struct DeviceProfile;

/**
    Owns the choice of MIDI input and output and answers the engine's polling questions: is a
    device of a given ID attached, is it in its application firmware, its bootloader or its
    panel-update mode, what panel state does it report, are the chosen ports still there.

    Each port is a named device or "Auto" (index -1): with "Auto" every port is tried and the
    selection settles on the ones where the device answers. A choice is the port's name: when other
    ports come or go, or the instrument comes back elsewhere in the lists, its indices follow it.

    An Identity Reply counts only for the output whose request it answers, inside that request's
    wait; one that comes later is discarded and logged, so that a slow instrument is never taken
    for the port asked after it. The messages themselves are DeviceProtocol's, what each model
    makes of them DeviceProfiles'; this class does the I/O and the waiting.

    Threads: the queries run on the engine thread; replies are decoded on the MIDI service's input
    thread (handleIncomingMidiMessage); the selection operations run on the message thread (and on
    the engine thread for "Scan all ports"). _lock guards every field below, each access alone; it
    is never held while sleeping, opening or closing a port or sending.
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

    // Selection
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

    // Queries, on a worker thread; each returns a Result
    int processMIDIDeviceInquiry (unsigned short deviceID, bool checkPanel, int waitMs);
    int sendDeviceInquiryRequest (juce::String outputName, int waitMs);
    int getPanelState();
    int checkMIDIPorts();

    /** Opens the selected output; null when the selection is "Auto", the name is no longer listed or
        the calling thread was asked to stop. */
    std::unique_ptr<MidiOutputPort> getSelectedMidiOutput() const;

    static int stringVersionToInt (juce::String version);
    static juce::String intVersionToString (int version);

    void handleIncomingMidiMessage (const juce::String& sourceName, const juce::MidiMessage& message) override;

private:
    // Open a port on the message thread, with this selector as the input's listener (each selector
    // hears its own inputs, so that a second one, in tests and tools, works beside the engine's).
    std::unique_ptr<MidiInputPort> midiInputOpenDevice (int index);
    std::unique_ptr<MidiOutputPort> midiOutputOpenDevice (int index) const;

    // Open a port for one query (handed to the message thread from a worker); an input is started.
    std::unique_ptr<MidiInputPort> openInput (int index);
    std::unique_ptr<MidiOutputPort> openOutput (int index) const;

    // A query opens inputs; while one runs, an Identity Reply counts only inside the wait for the
    // output it answers.
    void beginQuery();
    void endQuery();
    bool isLateIdentityReply (const juce::String& sourceName) const; ///< with the lock held

    /** The current indices of the chosen input and output (-1: "Auto" or no longer listed), stored
        for the names: a choice is its name, wherever the port lists put it. */
    std::pair<int, int> resolveSelection();

    int inquireOutputs (int waitMs);
    int checkAlternativeInquiry (const DeviceProfile& profile, bool checkPanel);
    void acceptIdentityReply (const juce::String& sourceName, unsigned short deviceID,
                              const DeviceProtocol::IdentityReply& reply);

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
    int _queriesRunning = 0;
    juce::String _identityWindowOutput;        ///< the output whose Identity Request is being waited for
    juce::StringArray _closedIdentityWindows; ///< outputs whose wait has ended, since the services were chosen

    JUCE_DECLARE_NON_COPYABLE (MIDIPortsSelector)
};
