#pragma once

#include "midi/MidiServices.h"

#include <juce_core/juce_core.h>

#include <memory>

/** Something behind a virtual port: receives the bytes the host sends to the port's output. */
class VirtualMidiDevice
{
public:
    virtual ~VirtualMidiDevice() = default;

    /** The raw bytes of one host send, unchanged (a block may start or end inside a SysEx message).
        Called on the sending thread; keep it short. Unplugging the port waits for a call in
        progress, so never unplug while holding a lock that this function takes. */
    virtual void receivedFromHost (const juce::uint8* data, int size) = 0;
};

/**
    MIDI services in memory. A port is a pair of an input and an output of one name, plugged in
    and unplugged at run time; the name lists follow in plug order. Messages that a device sends
    towards the host are queued as the bytes on the line and delivered on the services' own input
    thread to every opened and started input of that name, as a real MIDI service does: each
    input puts the bytes back together into messages with the framework's own reassembly
    (juce::MidiDataConcatenator, which the system's inputs use), so that a message split over
    two deliveries, or with a real-time byte inside it, arrives as it would from a real port.

    Any thread may plug, unplug and send. An output whose port has gone swallows what it is given;
    an input whose port has gone receives nothing, also after the port comes back. Stopping or
    deleting an input waits for a delivery to it that is in progress; no lock of the services is
    held while a listener or a device is called, so either may call the services back.
    Devices on the services must be gone before the services are destroyed.
*/
class VirtualMidiServices : public MidiServices
{
public:
    VirtualMidiServices();
    ~VirtualMidiServices() override;

    /** Adds an input and an output named portName at the end of the lists; device may be null (a
        port where nothing answers). A name that is already plugged is left as it is. */
    void plugIn (const juce::String& portName, VirtualMidiDevice* device);

    /** Removes the input and output of that name; a message still queued for it is dropped. */
    void unplug (const juce::String& portName);

    bool isPlugged (const juce::String& portName) const;

    /** Queues a complete message from the device on portName towards the host. */
    void sendToHost (const juce::String& portName, const juce::MidiMessage& message);

    /** Faults of the line of one port, for fault campaigns. */
    enum class LineFault
    {
        loseToHost,      ///< the next message from the device is lost
        corruptToHost,   ///< the next message from the device arrives with one data byte changed
        loseFromHost,    ///< the next whole message from the host that is no part of a firmware image is lost
        corruptFromHost, ///< ... arrives with one data byte changed
        splitToHost,     ///< the next message from the device arrives in two deliveries, cut in its middle
        realtimeToHost   ///< ... whole, with a real-time byte (clock or Active Sensing) in its middle
    };

    /** The fault strikes the next count messages of its direction on that port, counted from now. */
    void injectLineFault (const juce::String& portName, LineFault fault, int count);

    /** While held, the port's input and output cannot be opened, as when another program holds
        them exclusively; what is open stays open. */
    void setHeldElsewhere (const juce::String& portName, bool held);

    /** Blocks until every message queued so far has been delivered (for tests). */
    void waitUntilDelivered();

    juce::StringArray getInputNames() const override;
    juce::StringArray getOutputNames() const override;
    std::unique_ptr<MidiInputPort> openInput (int index, MidiInputListener& listener) override;

    /** Listeners hear of every plugging and unplugging, on the thread that does it. */
    void addPortListListener (MidiPortListListener& listener) override;
    void removePortListListener (MidiPortListListener& listener) override;
    bool announcesPortListChanges() const override { return true; }
    std::unique_ptr<MidiOutputPort> openOutput (int index) override;

    class Impl;

private:
    std::shared_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (VirtualMidiServices)
};
