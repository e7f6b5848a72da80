#include "midi/InstrumentTracker.h"

void InstrumentTracker::forget()
{
    known = false;
    present = false;
    input = {};
    output = {};
    devicesBeside.clear();
}

void InstrumentTracker::settle (const MidiPortInfo& inputPort, const MidiPortInfo& outputPort,
                                const MidiPortList& inputs, const MidiPortList& outputs)
{
    // What was seen beside it stays so (the lists given may be those of a moment it was away); a
    // device that was the instrument before and is still there is one beside it from now on.
    known = true;
    input = inputPort;
    output = outputPort;
    devicesBeside.erase (keyOf (inputPort));
    devicesBeside.erase (keyOf (outputPort));
    look (inputs, outputs);
}

juce::String InstrumentTracker::keyOf (const MidiPortInfo& port)
{
    return port.device.isNotEmpty() ? "device " + port.device : "name " + port.name;
}

bool InstrumentTracker::isInstruments (const MidiPortInfo& port) const
{
    return port.isSameDevice (output) || port.isSameDevice (input);
}

void InstrumentTracker::look (const MidiPortList& inputs, const MidiPortList& outputs)
{
    if (!known)
        return;

    present = false;

    for (const auto* list : {&inputs, &outputs})
        for (const auto& port : *list)
            present = present || isInstruments (port);

    // Only while it is there: what comes while it is away may be the instrument come back.
    if (!present)
        return;

    for (const auto* list : {&inputs, &outputs})
        for (const auto& port : *list)
            if (!isInstruments (port))
                devicesBeside.insert (keyOf (port));
}

InstrumentTracker::Standing InstrumentTracker::standingOf (const MidiPortInfo& port) const
{
    if (!known)
        return Standing::unknown;

    if (isInstruments (port))
        return Standing::instrument;

    if (present || devicesBeside.count (keyOf (port)) != 0)
        return Standing::other;

    const auto& place = output.location.isNotEmpty() ? output.location : input.location;

    if (place.isNotEmpty() && port.location == place)
        return Standing::samePlace;

    return Standing::newcomer;
}
