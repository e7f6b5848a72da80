#pragma once

#include <juce_core/juce_core.h>

/**
    Firmware images for the simulated instruments, in a format of the simulator's own. An image is
    a run of System Exclusive messages: a header (model, phase, version, payload length), data
    messages, a trailer with a checksum over everything before it, and then two padding bytes that
    the sender never sends. A simulated instrument reassembles the bytes it receives and accepts
    the image only when every part is present and the checksum matches.

    The messages, in hexadecimal; dd is the model's device byte (0C Quarn 7, 0B Aurelon), every
    data byte is 7-bit and numbers are written in groups of 7 bits, lowest group first:
      header   F0 04 dd 40 phase n <n characters of the version text> <payload length: 3 groups> F7
               phase 02 "quarn7-fw2", 03 "quarn7-fw3", 04 "quarn7-fw4", 01 "aurln-fw"
      data     F0 04 dd 41 <up to 120 payload bytes> F7, as many as the payload needs
      trailer  F0 04 dd 42 <CRC-32 of every byte before the trailer: 5 groups> F7
      padding  00 00
    The payload is a fixed pattern of the position, the phase and the version, so that the same
    arguments always make the same image.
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

/** A valid image of that phase and version with payloadBytes bytes of payload. Empty when the
    version is not 1 to 127 printable ASCII characters or payloadBytes is outside 0 to 2097151. */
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

/** The model's device byte in the image's messages: 0C for the Quarn 7 phases, 0B for the Aurelon. */
juce::uint8 deviceByte (Phase phase);

enum class MessageKind
{
    other,
    header,
    data,
    trailer
};

/** What a complete SysEx message (F0 ... F7) is, judged by its first bytes alone. */
MessageKind kindOf (const juce::uint8* message, size_t size);

/** The phase a header message names; false when the message is no header of a known phase. */
bool phaseOfHeader (const juce::uint8* message, size_t size, Phase& phase);
} // namespace SimulatedFirmwareImage
