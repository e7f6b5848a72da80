#include "midi/SysexSender.h"

#include "support/FaultSeams.h"
#include "support/Clock.h"
#include "support/Logging.h"
#include "support/WorkerThreadSleep.h"

namespace
{
constexpr float pauseMsPerByte = 0.384f;
constexpr int unsentTrailingBytes = 2;
constexpr int destructorWaitMs = 5000;

/** An image on an output, from before its first block until the sender is done with it. */
class ImageOnOutput
{
public:
    ImageOnOutput (MidiOutputPort& outputPort, juce::String& way) : output (outputPort)
    {
        way = output.beginImage();

        if (way.isNotEmpty())
            tfu_log ("SysexSender: the image goes " + way);
    }

    ~ImageOnOutput() { output.endImage(); }

private:
    MidiOutputPort& output;

    JUCE_DECLARE_NON_COPYABLE (ImageOnOutput)
};
} // namespace

SysexSender::SysexSender (MidiOutputPort& outputPort, const juce::MemoryBlock& image, float extraWaitMs,
                          unsigned int blockSize, std::function<void()> progressListener)
    : juce::Thread ("SysexSender"), output (outputPort), data (image), waitTime (extraWaitMs), packetSize (blockSize),
      onProgress (std::move (progressListener))
{
    startThread();
}

SysexSender::~SysexSender()
{
    signalThreadShouldExit();

    // The thread reads the owner's image and port: it must have ended before they can go, so a
    // thread stuck in a send call is waited for rather than killed.
    if (! waitForThreadToExit (destructorWaitMs))
    {
        tfu_log ("SysexSender still running after " + juce::String (destructorWaitMs) + " ms, waiting for it to end");
        waitForThreadToExit (-1);
    }
}

void SysexSender::run()
{
    const auto* image = static_cast<const unsigned char*> (data.getData());
    auto remaining = (juce::int64) data.getSize() - unsentTrailingBytes;

    completed = false;
    lastSent = false;
    bytesSent = 0;
    handedOver = 0;

    // Nothing of an image that cannot arrive whole goes out.
    if (remaining > 0)
        refusal = output.whyCannotCarry (image, (size_t) remaining);

    if (refusal.isNotEmpty())
        remaining = 0;

    if (remaining > 0)
        sendBlocks (image, remaining);

    if (threadShouldExit() && FaultSeams::isOn (FaultSeams::Seam::slowSenderStop))
        juce::Thread::sleep (6000);

    completed = true;

    if (onProgress != nullptr)
        onProgress();
}

void SysexSender::sendBlocks (const unsigned char* image, juce::int64 remaining)
{
    // The output's way for the image is ended before the sender says it is complete.
    const ImageOnOutput onOutput (output, way);
    const auto blockSize = (juce::int64) packetSize;
    juce::int64 offset = 0;

    while (remaining > 0)
    {
        if (! output.reachesDestination())
        {
            destinationLost = true;
            break;
        }

        // Fewer than two full blocks left: the rest goes out as one block.
        auto length = juce::jmin (blockSize, remaining);

        if (remaining - blockSize < blockSize)
            length = remaining;

        const bool stop = sendBlock (image, (unsigned int) offset, (unsigned int) length);
        remaining -= length;

        if (stop)
            break;

        offset += blockSize;
    }
}

bool SysexSender::sendBlock (const unsigned char* image, unsigned int offset, unsigned int length)
{
    // Every pause is counted from the moment the block before was handed over, or, where the
    // output can tell, from the moment it left the computer: the interval between two blocks is
    // never shorter, whatever the one before took.
    const auto& clock = Clock::current();

    if (blocksHandedOver > 0)
    {
        const auto pause = clock.nowMs() - lastHandedOverMs;
        shortestPause = juce::jmin (shortestPause.load(), pause);
        longestPause = juce::jmax (longestPause.load(), pause);
    }

    output.sendMessageNow (juce::MidiMessage (image + offset, (int) length, 0.0));
    output.waitUntilSent();
    lastHandedOverMs = clock.nowMs();
    ++blocksHandedOver;
    handedOver += (int) length;

    if ((juce::int64) offset + length + unsentTrailingBytes >= (juce::int64) data.getSize())
        lastSent = true;

    // From the moment the block was handed over, and whole even when a stop has been asked for:
    // the instrument takes the block in meanwhile, and whatever goes to it next (the next state's
    // inquiry, another engine's) may only go after it. The stop is honoured after the pause.
    sleepOnClock (pauseAfterBlock (waitTime, length));
    bytesSent += (int) length;

    if (onProgress != nullptr)
        onProgress();

    if (threadShouldExit())
    {
        DBG ("threadShouldExit !!!");
        return true;
    }

    return false;
}

bool SysexSender::complete() const
{
    return completed;
}

bool SysexSender::lastBlockSent() const
{
    return lastSent;
}

int SysexSender::bytes_sent() const
{
    return bytesSent;
}

int SysexSender::bytesHandedOver() const
{
    return handedOver;
}

int SysexSender::blocksHanded() const
{
    return blocksHandedOver;
}

double SysexSender::shortestPauseMs() const
{
    return blocksHandedOver > 1 ? shortestPause.load() : -1.0;
}

double SysexSender::longestPauseMs() const
{
    return blocksHandedOver > 1 ? longestPause.load() : -1.0;
}

juce::String SysexSender::getRefusal() const
{
    return completed ? refusal : juce::String();
}

juce::String SysexSender::getWay() const
{
    return completed ? way : juce::String();
}

bool SysexSender::lostDestination() const
{
    return destinationLost;
}

int SysexSender::pauseAfterBlock (float extraWaitMs, unsigned int length)
{
    const auto perByte = (float) (int) ((float) length * pauseMsPerByte);
    return (int) (extraWaitMs + perByte);
}
