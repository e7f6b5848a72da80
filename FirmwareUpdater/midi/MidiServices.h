#pragma once

#include "midi/MidiPortInfo.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

/**
    The seam between the MIDI link and a MIDI service: the system's (SystemMidiServices) or the
    in-memory one of the simulator (VirtualMidiServices). Everything above it, the port selector,
    the sender and the engine, is the same for both.

    A port is known by what it is (MidiPortInfo: the port itself, its device, where the device is
    attached), not by its name: two instruments of one model have ports of the same name.
*/

/** Receives the complete messages of an opened and started input. */
class MidiInputListener
{
public:
    virtual ~MidiInputListener() = default;

    /** Called on the MIDI service's input thread, with the port the message came in on: only what
        that port's device sent arrives so. */
    virtual void handleIncomingMidiMessage (const MidiPortInfo& source, const juce::MidiMessage& message) = 0;
};

/** An opened input. Deleting it closes it; no message reaches the listener after stop() or deletion. */
class MidiInputPort
{
public:
    virtual ~MidiInputPort() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

/** An opened output. Deleting it closes it. */
class MidiOutputPort
{
public:
    virtual ~MidiOutputPort() = default;

    /** Sends the message's bytes at once and unchanged, whatever their framing: a firmware block
        may begin or end inside a System Exclusive message. */
    virtual void sendMessageNow (const juce::MidiMessage& message) = 0;

    /** Why some of these bytes, sent in this order, would not reach the port's device unchanged
        (a byte the service or the device's link cannot carry); empty when every byte would. Asked
        before an image is sent, so that nothing of an image that cannot arrive whole goes out. */
    virtual juce::String whyCannotCarry (const juce::uint8* data, size_t size) const
    {
        juce::ignoreUnused (data, size);
        return {};
    }

    /** False once what is sent can no longer reach the port (it has gone, or its connection to it
        was taken away). Cheap enough to ask before every block. */
    virtual bool reachesDestination() const { return true; }

    /** Called by the sender before the first block of an image and after the image. Between the
        two the output may send by a way of its own that can tell when bytes have left the
        computer (waitUntilSent), holding the device for itself meanwhile. Returns how it sends
        the image, for the log; empty when it sends as always. */
    virtual juce::String beginImage() { return {}; }
    virtual void endImage() {}

    /** Waits until what has been sent has left the computer, where the output can tell (between
        beginImage and endImage, on a device that says so); returns at once where it cannot. The
        wait is bounded, and a stop request of the calling thread ends it. */
    virtual void waitUntilSent() {}
};

/** Hears that a MIDI service's port lists may have changed. */
class MidiPortListListener
{
public:
    virtual ~MidiPortListListener() = default;

    /** Called on a thread of the services, after the change. Keep it short and do not call the
        services from it. */
    virtual void portListChanged() = 0;
};

class MidiServices
{
public:
    virtual ~MidiServices() = default;

    /** The current input and output ports, in index order. Only ports that can carry MIDI to or
        from a device are listed: neither the system's own ports nor the updater's. */
    virtual MidiPortList getInputs() const = 0;
    virtual MidiPortList getOutputs() const = 0;

    /** The names of the current ports, in index order; two ports may have one name. */
    juce::StringArray getInputNames() const { return MidiPorts::namesOf (getInputs()); }
    juce::StringArray getOutputNames() const { return MidiPorts::namesOf (getOutputs()); }

    /** Open a port of the lists; null when it has gone or cannot be opened. Ports are opened on
        the message thread. */
    virtual std::unique_ptr<MidiInputPort> openInputPort (const MidiPortInfo& port, MidiInputListener& listener) = 0;
    virtual std::unique_ptr<MidiOutputPort> openOutputPort (const MidiPortInfo& port) = 0;

    /** The port at an index of the current list; null when there is none or it cannot be opened. */
    std::unique_ptr<MidiInputPort> openInput (int index, MidiInputListener& listener);
    std::unique_ptr<MidiOutputPort> openOutput (int index);

    /** Why there can be no ports at all (the MIDI system is missing or may not be used); empty
        when the service is usable, whether or not any port is present. */
    virtual juce::String getProblem() const { return {}; }

    /** The name under which the updater's own connection to the service shows to other programs
        (the program and the model it updates). */
    virtual void setClientName (const juce::String& name) { juce::ignoreUnused (name); }

    /** Adds and removes a listener for changes of the port lists. Removing waits for a call to the
        listener in progress. Services that cannot hear changes never call it. */
    virtual void addPortListListener (MidiPortListListener&) {}
    virtual void removePortListListener (MidiPortListListener&) {}

    /** True while every change of the port lists reaches the listeners added; false when a change
        can only be seen by listing again. */
    virtual bool announcesPortListChanges() const { return false; }
};
