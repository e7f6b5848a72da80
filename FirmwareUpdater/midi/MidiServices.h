#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

/**
    The seam between the MIDI link and a MIDI service: the system's (SystemMidiServices) or the
    in-memory one of the simulator (VirtualMidiServices). Everything above it, the port selector,
    the sender and the engine, is the same for both.
*/

/** Receives the complete messages of an opened and started input. */
class MidiInputListener
{
public:
    virtual ~MidiInputListener() = default;

    /** Called on the MIDI service's input thread, with the name of the port the message came in on. */
    virtual void handleIncomingMidiMessage (const juce::String& sourceName, const juce::MidiMessage& message) = 0;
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

    /** The current input and output port names, in index order. */
    virtual juce::StringArray getInputNames() const = 0;
    virtual juce::StringArray getOutputNames() const = 0;

    /** Open the port at an index of the current list; null when there is none or it cannot be opened.
        Ports are opened on the message thread. */
    virtual std::unique_ptr<MidiInputPort> openInput (int index, MidiInputListener& listener) = 0;
    virtual std::unique_ptr<MidiOutputPort> openOutput (int index) = 0;

    /** Why there can be no ports at all (the MIDI system is missing or may not be used); empty
        when the service is usable, whether or not any port is present. */
    virtual juce::String getProblem() const { return {}; }

    /** Adds and removes a listener for changes of the port lists. Removing waits for a call to the
        listener in progress. Services that cannot hear changes never call it. */
    virtual void addPortListListener (MidiPortListListener&) {}
    virtual void removePortListListener (MidiPortListListener&) {}

    /** True while every change of the port lists reaches the listeners added; false when a change
        can only be seen by listing again. */
    virtual bool announcesPortListChanges() const { return false; }
};
