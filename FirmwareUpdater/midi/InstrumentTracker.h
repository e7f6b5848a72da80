#pragma once

#include "midi/MidiPortInfo.h"

#include <set>

/**
    Which device is the instrument being updated, and which devices may be it when it comes back.

    The instrument is the device the selection settled on (or the owner chose). A device that
    disappears is gone: an instrument that restarts comes back as a new device, often with a new
    client number and sometimes with another name. While it is away, a device that was there beside
    it (another instrument of the same model, say) is never taken for it; a device attached where
    it was is, and so is a newcomer, when it is the only one to answer. Ports of one name are told
    apart by their devices; without device information their names are all there is.

    Plain data, no I/O and no lock: the port selector keeps one under its own lock.
*/
class InstrumentTracker
{
public:
    enum class Standing
    {
        unknown,    ///< no instrument known yet: any device may be it
        instrument, ///< the instrument's own device
        samePlace,  ///< a device attached where the away instrument was
        newcomer,   ///< a device that came while the instrument was away
        other       ///< a device that was there beside the instrument
    };

    /** No instrument known: the next device to answer is taken. */
    void forget();

    /** The instrument is the device of these ports, as listed in the lists given (which may no
        longer hold them). What was known beside the instrument before stays known so. */
    void settle (const MidiPortInfo& input, const MidiPortInfo& output, const MidiPortList& inputs,
                 const MidiPortList& outputs);

    /** Follows a look at the lists: while the instrument is there, every other device listed is
        one beside it. */
    void look (const MidiPortList& inputs, const MidiPortList& outputs);

    bool isKnown() const { return known; }
    bool isPresent() const { return known && present; }

    Standing standingOf (const MidiPortInfo& port) const;

    /** The ports it was last seen on. */
    const MidiPortInfo& getInput() const { return input; }
    const MidiPortInfo& getOutput() const { return output; }

    /** What names a device in the sets: its device, else (no device information) its name. */
    static juce::String keyOf (const MidiPortInfo& port);

private:
    bool isInstruments (const MidiPortInfo& port) const;

    bool known = false;
    bool present = false;
    MidiPortInfo input, output;
    std::set<juce::String> devicesBeside;
};
