#pragma once

#include <juce_core/juce_core.h>

/**
    Firmware images for the simulated instruments, in a format of the simulator's own. An image is
    a run of System Exclusive messages: a header (model, phase, version, payload length), data
    messages, a trailer with a checksum over everything before it, and then two padding bytes that
    the sender never sends. A simulated instrument reassembles the bytes it receives and accepts
    the image only when every part is present and the checksum matches.
*/
namespace SimulatedFirmwareImage
{
enum class Phase
{
    quarn7Dsp,        ///< "quarn7-fw2-V.syx": sent to the Quarn 7 bootloader
    quarn7PanelErase, ///< "quarn7-fw3-V.syx": makes the Quarn 7 erase its panel
    quarn7Panel,      ///< "quarn7-fw4-V.syx": the Quarn 7 panel firmware
    aurelon           ///< "aurln-fw-V.syx": sent to the erased Aurelon bootloader
};

/** A valid image of that phase and version with payloadBytes bytes of payload. */
juce::MemoryBlock make (Phase phase, const juce::String& version, int payloadBytes = 4096);

/** The entry name under which a package carries the image of that phase and version. */
juce::String entryName (Phase phase, const juce::String& version);

struct Received
{
    bool valid = false;
    Phase phase = Phase::quarn7Dsp;
    juce::String version;
    juce::String problem; ///< why an invalid image was refused
};

/** Checks the bytes an instrument received (an image without its two padding bytes). */
Received check (const juce::MemoryBlock& receivedBytes);
} // namespace SimulatedFirmwareImage
