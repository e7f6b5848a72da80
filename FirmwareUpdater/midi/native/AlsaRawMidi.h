#pragma once

// A sound card's raw MIDI output (Linux), for the one thing the sequencer cannot tell: when bytes
// have left the computer. The sequencer hands a firmware block to the card's driver and returns;
// on a USB device the block then waits in the driver's transfers, so a pause timed from the
// hand-over can end while the block before is still on its way, and two blocks arrive closer
// together than the pause. The raw device's drain waits for those transfers.

#include <alsa/asoundlib.h>

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace AlsaRawMidi
{
/** Where a sequencer port of a card's client (the kernel's snd-seq-midi) has its raw MIDI
    substream: the kernel numbers the ports device x 32 + subdevice. */
struct Substream
{
    int card = -1;
    int device = -1;
    int subdevice = -1;

    /** "hw:CARD,DEVICE,SUBDEVICE", as ALSA opens it. */
    juce::String name() const;
};

/** The output substream behind the card's sequencer port, when the card has one there whose
    name is the port's (so that nothing is written to another device); false otherwise. */
bool findOutputSubstream (int card, int sequencerPort, const juce::String& portName, Substream& found);

/**
    An opened raw MIDI output. Opening takes the substream for this output alone: it fails while
    another program (through the sequencer or directly) has it open. Used by one thread at a time.
*/
class Output
{
public:
    /** Null with the reason in why when the substream cannot be opened. */
    static std::unique_ptr<Output> open (const Substream& substream, juce::String& why);

    /** Closes the substream; what is still in the computer's buffer is dropped if a wait for it
        to leave gave up, so that closing never waits on a device that reads nothing. */
    ~Output();

    /** Writes every byte as given. A full buffer is waited for, a millisecond at a time, for at
        most maxWaitMs or until the calling thread is asked to stop; false when not every byte
        was taken. */
    bool write (const std::uint8_t* data, std::size_t size, int maxWaitMs);

    /** Waits until what was written has left the computer: the buffer is empty (waited for as
        write waits) and the driver's transfers are done (the kernel waits at most 50 ms for a USB
        device's). False when the wait gave up or the device has gone. */
    bool waitUntilSent (int maxWaitMs);

    /** False once the device has gone (unplugged: the kernel answers every call with ENODEV). */
    bool isPresent() const;

private:
    explicit Output (snd_rawmidi_t* handle);
    std::size_t bytesWaiting() const;

    snd_rawmidi_t* handle;
    std::size_t bufferBytes = 0;
    bool leftUnsent = false;

    JUCE_DECLARE_NON_COPYABLE (Output)
};
} // namespace AlsaRawMidi
