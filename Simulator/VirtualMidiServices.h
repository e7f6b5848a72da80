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

/** What a virtual port's device is, besides the port's name. */
struct VirtualPortIdentity
{
    juce::String location;   ///< where the device is attached, e.g. a USB path "1-1"; empty: not known
    juce::String deviceName; ///< the device's own name; the port's name when empty
};

/**
    MIDI services in memory. A port is a pair of an input and an output of one device, plugged in
    and unplugged at run time; the lists follow in plug order. Every plugging is a device of its
    own, as a USB device that connects again is a new one to the system: ports of one name (two
    instruments of one model) are told apart by their identifiers and devices, and a device may
    say where it is attached. Messages that a device sends towards the host are queued as the
    bytes on the line and delivered on the services' own input thread to every opened and started
    input of that port, as a real MIDI service does: each input puts the bytes back together into
    messages with the framework's own reassembly (juce::MidiDataConcatenator, which the system's
    inputs use on macOS), so that a message split over two deliveries, or with a real-time byte
    inside it, arrives as it would from a real port.

    Any thread may plug, unplug and send. An output whose port has gone swallows what it is given;
    an input whose port has gone receives nothing, also after the port comes back. Stopping or
    deleting an input waits for a delivery to it that is in progress; no lock of the services is
    held while a listener or a device is called, so either may call the services back.
    Devices on the services must be gone before the services are destroyed.

    The functions that take a port name act on the first port of that name (faults and holding
    act on every port of that name).
*/
class VirtualMidiServices : public MidiServices
{
public:
    VirtualMidiServices();
    ~VirtualMidiServices() override;

    /** Adds a port named portName for a device of its own at the end of the lists and returns its
        identifier; device may be null (a port where nothing answers). */
    juce::String plugInPort (const juce::String& portName, VirtualMidiDevice* device,
                             const VirtualPortIdentity& identity = {});

    /** As plugInPort, unless a port of that name is plugged already: then nothing changes. */
    void plugIn (const juce::String& portName, VirtualMidiDevice* device);

    /** A USB path no device of these services has been given yet ("1-1", "1-2", ...), as the
        sockets of one hub. */
    juce::String newLocation();

    /** Removes the port; a message still queued from it is dropped. */
    void unplugPort (const juce::String& identifier);
    void unplug (const juce::String& portName);

    bool isPortPlugged (const juce::String& identifier) const;
    bool isPlugged (const juce::String& portName) const;

    /** Queues a complete message from the device on that port towards the host. */
    void sendToHostFrom (const juce::String& identifier, const juce::MidiMessage& message);
    void sendToHost (const juce::String& portName, const juce::MidiMessage& message);

    /** ... from the port where that device is plugged in, if it is. */
    void sendToHostFrom (const VirtualMidiDevice* device, const juce::MidiMessage& message);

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

    /** The fault strikes the next count messages of its direction on the ports of that name,
        counted from now. */
    void injectLineFault (const juce::String& portName, LineFault fault, int count);

    /** While held, the input and output of the ports of that name cannot be opened, as when
        another program holds them exclusively; what is open stays open. */
    void setHeldElsewhere (const juce::String& portName, bool held);

    /** Blocks until every message queued so far has been delivered (for tests). */
    void waitUntilDelivered();

    MidiPortList getInputs() const override;
    MidiPortList getOutputs() const override;
    std::unique_ptr<MidiInputPort> openInputPort (const MidiPortInfo& port, MidiInputListener& listener) override;
    std::unique_ptr<MidiOutputPort> openOutputPort (const MidiPortInfo& port) override;

    /** Listeners hear of every plugging and unplugging, on the thread that does it. */
    void addPortListListener (MidiPortListListener& listener) override;
    void removePortListListener (MidiPortListListener& listener) override;
    bool announcesPortListChanges() const override { return true; }

    class Impl;

private:
    std::shared_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (VirtualMidiServices)
};
