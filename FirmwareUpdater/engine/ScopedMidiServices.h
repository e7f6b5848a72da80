#pragma once

#include "engine/FirmwareUpdater.h"

/** Points the engine's one port selector at other MIDI services for the guard's life and puts it
    back on the system's services afterwards, on every way out. */
class ScopedMidiServices
{
public:
    explicit ScopedMidiServices (MidiServices& services) { FirmwareUpdater::_MIDISelector.setMidiServices (&services); }
    ~ScopedMidiServices() { FirmwareUpdater::_MIDISelector.setMidiServices (nullptr); }

    ScopedMidiServices (const ScopedMidiServices&) = delete;
    ScopedMidiServices& operator= (const ScopedMidiServices&) = delete;
};
