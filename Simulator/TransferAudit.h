#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/**
    Watches what the updater sends to one instrument for what would harm its owner, and counts
    every violation with a line that says what happened:

    - The bytes of a transfer are, in order, the start of (when it was cut short) or the whole of
      one of the images the packages hold, as the sender sends them (without their last two
      padding bytes). A transfer begins with a block that starts with an image header.
    - No block arrives sooner after the block before than the sender's pause for that block:
      0.384 ms per byte, truncated, plus the transfer's wait time, truncated to whole milliseconds.
      There is no allowance below it; a longer pause is always fine.

    A message that arrives whole and is no part of an image (an inquiry, a device command) ends a
    transfer in progress, as does the loss of the link (unplugging, a restart). Other checks, such
    as a success shown to the owner, report their violations here too.

    Every operation may be called from any thread.
*/
class TransferAudit
{
public:
    /** An image as a package holds it, and the wait time its transfer adds after every block. */
    void expectImage (const juce::MemoryBlock& image, float waitTimeMs = 0.0f);

    /** Bytes from the updater, as one block arrived, at the moment it arrived (milliseconds of the
        clock in use, Clock::current()). */
    void received (const juce::uint8* data, int size, double atMs);

    void linkLost();

    void addViolation (const juce::String& what);

    /** The violations found so far, which are forgotten. */
    juce::StringArray takeViolations();

    /** Milliseconds the sender pauses at least after a block of that many bytes. */
    static int minimumPauseMs (int blockBytes, float waitTimeMs = 0.0f);

    /** Now, on the clock that received() expects. */
    static double nowMs();

private:
    /** Whether the transfer so far is the start of an image, or with wholly the whole of one. */
    bool matchesAnImage (bool wholly) const;

    /** The smallest wait time of the images that the transfer so far may be. */
    float waitTimeOfTransfer() const;

    struct Expected
    {
        juce::MemoryBlock image; ///< as sent: without the padding
        float waitTimeMs;
    };

    mutable juce::CriticalSection lock;
    std::vector<Expected> images;
    juce::StringArray violations;

    bool inTransfer = false;
    bool ignoringRest = false; ///< after a violation, until the next image, the rest of a transfer says nothing new
    std::vector<juce::uint8> transfer;
    double lastBlockMs = 0.0;
    int lastBlockBytes = 0;
    int blocks = 0;
};
