#pragma once

#include "engine/FirmwareUpdaterStatesMachine.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

/**
    Watches what the updater sends to one instrument for what would harm its owner, and counts
    every violation with a line that says what happened:

    - The bytes of a transfer are, in order, the start of (when it was cut short) or the whole of
      one of the images the packages hold, as the sender sends them (without their last two
      padding bytes). A transfer begins with a block that starts with an image header.
    - No block arrives sooner after the block before than the sender's pause for that block:
      0.384 ms per byte, truncated, plus the transfer's wait time, truncated to whole milliseconds.
      There is no allowance below it; a longer pause is always fine. The pause after the last
      block of a whole image is kept too: nothing of the updater's comes sooner after it, unless
      the link was lost meanwhile (the instrument restarted).

    A message that arrives whole and is no part of an image (an inquiry, a device command) ends a
    transfer in progress, as does the loss of the link (unplugging, a restart). Other checks, such
    as a success shown to the owner, report their violations here too.

    Only the updater's bytes are judged: another program that writes to the same port does so
    inside an OtherProgram scope, and the audit leaves its bytes out. Once a success has been
    shown (successShown), every block of an image and every device command the updater still
    sends is counted apart (takeSentAfterSuccess). Each erase command and each start of an image
    is told to the listener set with setDestructiveStepListener, which may find it harmful.

    Every operation may be called from any thread.
*/
class TransferAudit
{
public:
    /** An image as a package holds it, and the wait time its transfer adds after every block. */
    void expectImage (const juce::MemoryBlock& image, float waitTimeMs = 0.0f);

    /** Every image of the package file, each with the smallest wait time of the machine's
        transfers that send it at that version (0 for an image that no transfer sends). */
    void expectImagesOf (const juce::File& package, const FirmwareUpdater::StatesMachine* machine,
                         const juce::String& version);

    /** Marks the bytes that the calling thread sends, while it lives, as another program's. */
    class OtherProgram
    {
    public:
        OtherProgram();
        ~OtherProgram();

        JUCE_DECLARE_NON_COPYABLE (OtherProgram)
    };

    /** From now on, the updater's images and device commands are sent after its success. */
    void successShown();

    /** What the updater sent after successShown(), one line each, which are forgotten. */
    juce::StringArray takeSentAfterSuccess();

    /** Called with "erase", "panel update state" or "image" when the updater sends that device
        command or begins an image, with no lock of the audit held. Set it before the first transfer. */
    void setDestructiveStepListener (std::function<void (const juce::String& step)> listener);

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

    /** Judges one block of the updater's, with the lock held; returns the destructive step it
        begins ("erase", "image") or the empty text. */
    juce::String judge (const juce::uint8* data, int size, double atMs);

    /** The pause that the last block of the image just completed asks of whatever comes next. */
    void checkGapAfterImage (double atMs);

    bool inTransfer = false;
    bool imageJustEnded = false; ///< lastBlockMs and lastBlockBytes are the last block of a whole image
    float lastWaitTimeMs = 0.0f;
    bool afterSuccess = false;
    juce::StringArray sentAfterSuccess;
    std::function<void (const juce::String&)> destructiveStepListener;
    bool ignoringRest = false; ///< after a violation, until the next image, the rest of a transfer says nothing new
    std::vector<juce::uint8> transfer;
    double lastBlockMs = 0.0;
    int lastBlockBytes = 0;
    int blocks = 0;
};
