#pragma once

#include "midi/MidiServices.h"

#include <mutex>
#include <vector>

/** The listeners of a MIDI service's port lists, told from any thread. Removing a listener waits
    for a call to it in progress, so a listener may go as soon as it is removed. */
class PortListListeners
{
public:
    void add (MidiPortListListener& listener);
    void remove (MidiPortListListener& listener);
    bool isEmpty() const;

    /** Tells every listener that the lists have changed. */
    void tell();

private:
    mutable std::mutex mutex; ///< held while telling
    std::vector<MidiPortListListener*> listeners;
};
