/*
 * Keeps listener pointers, without owning them, under one mutex that tell() holds throughout its
 * calls.
 */
#include "midi/PortListListeners.h"

#include <algorithm>

void PortListListeners::add (MidiPortListListener& listener)
{
    const std::lock_guard<std::mutex> guard (mutex);

    // A listener added twice is kept once, so it is told once per change.
    if (std::find (listeners.begin(), listeners.end(), &listener) == listeners.end())
        listeners.push_back (&listener);
}

void PortListListeners::remove (MidiPortListListener& listener)
{
    const std::lock_guard<std::mutex> guard (mutex);
    listeners.erase (std::remove (listeners.begin(), listeners.end(), &listener), listeners.end());
}

bool PortListListeners::isEmpty() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return listeners.empty();
}

void PortListListeners::tell()
{
    // The mutex is not recursive, so a listener must not call add, remove or isEmpty from
    // portListChanged.
    const std::lock_guard<std::mutex> guard (mutex);

    for (auto* listener : listeners)
        listener->portListChanged();
}
