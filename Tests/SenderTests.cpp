/*
 * Checks how a SysexSender cuts an image into blocks, paces them and reports how it ended, using
 * outputs that record what they are given. Building a sender starts it on its own thread; a test
 * then runs the message loop until complete() holds and compares the port's record with the
 * sender's counts, which are two bytes below the image's size. Tests that would wait long put a
 * ScaledClock in use first, so that sender, port and test read the same faster time. The port is
 * declared before the sender because it has to outlive it. The last test sends to a simulated
 * instrument in real time.
 */
#include "support/Clock.h"
#include "SimulatedFirmwareImage.h"
#include "SimulatedInstrument.h"
#include "TestSupport.h"
#include "VirtualMidiServices.h"
#include "midi/SysexSender.h"
#include "support/ThreadStop.h"
#include "support/WorkerThreadSleep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
/** An output that keeps every message it is given, as raw bytes; it may be told to carry no
    image, or to lose its destination after some blocks. */
class RecordingPort : public MidiOutputPort
{
public:
    void sendMessageNow (const juce::MidiMessage& message) override
    {
        const juce::ScopedLock lock (mutex);

        // Looks before the message is stored; afterwards the list is no longer empty and the time
        // would stay 0.
        if (messages.empty())
            firstMessageMs = Clock::current().nowMs();

        // Copies the bytes, since the message belongs to the caller and may be gone once this
        // returns.
        messages.emplace_back (message.getRawData(), (size_t) message.getRawDataSize());
    }

    // An empty text means that the image can be carried. The size in the refusal is the one the
    // sender asks about: 998 for an image of 1000 bytes.
    juce::String whyCannotCarry (const juce::uint8*, size_t size) const override
    {
        return refusesImages ? "cannot carry " + juce::String ((juce::int64) size) + " bytes" : juce::String();
    }

    // With a limit of 2 this holds while 0 or 1 messages are stored and fails from the second on;
    // a negative limit switches the count off.
    bool reachesDestination() const override
    {
        const juce::ScopedLock lock (mutex);
        return blocksBeforeTheDestinationGoes < 0 || (int) messages.size() < blocksBeforeTheDestinationGoes;
    }

    // Set before the sender is built, like the field below: the tests write both without the lock,
    // and the sender's thread reads them.
    bool refusesImages = false;
    int blocksBeforeTheDestinationGoes = -1; ///< -1: it stays

    // Returns a copy, so a test can go through it without holding the lock while further blocks
    // arrive.
    std::vector<juce::MemoryBlock> getMessages() const
    {
        const juce::ScopedLock lock (mutex);
        return messages;
    }

    /** When the first message was given, on the clock in use: before its send returned. */
    double firstSendMs() const
    {
        const juce::ScopedLock lock (mutex);
        return firstMessageMs;
    }

private:
    juce::CriticalSection mutex;
    std::vector<juce::MemoryBlock> messages;
    double firstMessageMs = 0.0;
};

// The pattern repeats after 251 bytes, not 256, so blocks cut at 0, 256 and 512 begin with 0, 5
// and 10. A block sent twice or out of order therefore changes the joined bytes.
juce::MemoryBlock imageOfSize (int size)
{
    juce::MemoryBlock image ((size_t) size);

    for (int i = 0; i < size; ++i)
        image[(size_t) i] = (char) (i % 251);

    return image;
}

constexpr int generousMs = 30000;

TEST (SysexSender, CutsTheImageIntoBlocks)
{
    struct BlocksCase
    {
        int imageSize;
        std::vector<int> blocks;
    };

    // Only the cut is checked here, not the pauses between the blocks: ten times faster than real time.
    ScaledClock scaled (10.0);
    const Clock::ScopedUse use (scaled);

    // The image's last two bytes are not sent, and a rest shorter than two blocks goes as one.
    // 1000 bytes leave 998: after two blocks of 256 the rest is 486, below 512, so it stays whole.
    // 514 bytes leave 512, which is still cut in two, and 1025 end with the longest last block,
    // 511.
    const std::vector<BlocksCase> cases{
        { 100, { 98 } },
        { 258, { 256 } },
        { 514, { 256, 256 } },
        { 770, { 256, 256, 256 } },
        { 1000, { 256, 256, 486 } },
        { 1025, { 256, 256, 511 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.imageSize);
        RecordingPort port;
        const auto image = imageOfSize (c.imageSize);
        SysexSender sender (port, image, 0.5f, 256);

        ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return sender.complete(); }, generousMs));

        std::vector<int> lengths;
        juce::MemoryBlock wire;

        // Lengths alone would not show swapped or damaged bytes, so the blocks are also joined in
        // the order they came.
        for (const auto& message : port.getMessages())
        {
            lengths.push_back ((int) message.getSize());
            wire.append (message.getData(), message.getSize());
        }

        EXPECT_EQ (lengths, c.blocks);
        EXPECT_EQ (wire, juce::MemoryBlock (image.getData(), image.getSize() - 2));
        EXPECT_EQ (sender.bytes_sent(), c.imageSize - 2);
    }
}

TEST (SysexSender, AnImageTheOutputCannotCarryWholeIsRefusedBeforeAnythingIsSent)
{
    RecordingPort port;
    port.refusesImages = true;
    const auto image = imageOfSize (1000);
    SysexSender sender (port, image, 0.5f, 256);

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return sender.complete(); }, generousMs));
    EXPECT_EQ (sender.getRefusal(), "cannot carry 998 bytes");
    EXPECT_TRUE (port.getMessages().empty());
    EXPECT_EQ (sender.bytesHandedOver(), 0);
    EXPECT_FALSE (sender.lostDestination());
}

TEST (SysexSender, SendingStopsWhenTheOutputNoLongerReachesItsPort)
{
    ScaledClock scaled (10.0);
    const Clock::ScopedUse use (scaled);
    RecordingPort port;
    // The output goes away long before the 1998 bytes are through, so the count has to stop at 2 *
    // 256 = 512.
    port.blocksBeforeTheDestinationGoes = 2;
    const auto image = imageOfSize (2000);
    SysexSender sender (port, image, 0.5f, 256);

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return sender.complete(); }, generousMs));
    EXPECT_EQ (port.getMessages().size(), 2u);
    EXPECT_EQ (sender.bytesHandedOver(), 512);
    EXPECT_TRUE (sender.lostDestination());
    EXPECT_FALSE (sender.lastBlockSent());
    EXPECT_EQ (sender.getRefusal(), juce::String());
}

TEST (SysexSender, EveryBlockGoesAWholePauseAfterTheOneBefore)
{
    ScaledClock scaled (10.0);
    const Clock::ScopedUse use (scaled);
    RecordingPort port;
    const auto image = imageOfSize (1000);
    SysexSender sender (port, image, 0.5f, 256);

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return sender.complete(); }, generousMs));
    EXPECT_EQ (sender.blocksHanded(), 3);
    EXPECT_EQ (sender.bytesHandedOver(), 998);
    // The blocks are 256, 256 and 486 bytes long. The bound is the pause after 256 bytes, 98 ms,
    // which is the shorter one.
    EXPECT_GE (sender.shortestPauseMs(), (double) SysexSender::pauseAfterBlock (0.5f, 256));
}

/** An output on a slow link that can tell when a block has left: each block takes linkMs on the
    clock after its hand-over, and waitUntilSent waits for that. It notes what the sender asks of it. */
class SlowLinkPort : public RecordingPort
{
public:
    static constexpr double linkMs = 300.0;

    void sendMessageNow (const juce::MidiMessage& message) override
    {
        // The base class releases its own lock before this one is taken, so the two are not held
        // together.
        RecordingPort::sendMessageNow (message);
        const juce::ScopedLock lock (notesLock);
        handedOverAt.push_back (Clock::current().nowMs());
        notes.add ("block");
    }

    // Works out the moment under the lock but sleeps outside it, so the notes stay readable
    // meanwhile. The time left is rounded up: 299.2 ms become 300, as dropping the fraction would
    // end the wait before the block has left.
    void waitUntilSent() override
    {
        double leaves = 0.0;
        {
            const juce::ScopedLock lock (notesLock);
            leaves = handedOverAt.empty() ? 0.0 : handedOverAt.back() + linkMs;
            notes.add ("wait");
        }

        if (const auto left = leaves - Clock::current().nowMs(); left > 0.0)
            sleepUnlessStopRequested ((int) std::ceil (left));
    }

    juce::String beginImage() override
    {
        const juce::ScopedLock lock (notesLock);
        notes.add ("begin");
        return "over a slow link";
    }

    void endImage() override
    {
        const juce::ScopedLock lock (notesLock);
        notes.add ("end");
    }

    std::vector<double> handOvers() const
    {
        const juce::ScopedLock lock (notesLock);
        return handedOverAt;
    }

    juce::String noted() const
    {
        const juce::ScopedLock lock (notesLock);
        return notes.joinIntoString (" ");
    }

private:
    juce::CriticalSection notesLock;
    std::vector<double> handedOverAt;
    juce::StringArray notes;
};

TEST (SysexSender, WhereTheOutputCanTellEachPauseStartsWhenTheBlockBeforeHasLeft)
{
    ScaledClock scaled (10.0);
    const Clock::ScopedUse use (scaled);
    SlowLinkPort port;
    const auto image = imageOfSize (1000);
    SysexSender sender (port, image, 0.5f, 256);

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return sender.complete(); }, generousMs));

    // The image's way is taken before the first block and given back before the sender is done.
    EXPECT_EQ (port.noted(), "begin block wait block wait block wait end");
    EXPECT_EQ (sender.getWay(), "over a slow link");

    const auto handOvers = port.handOvers();
    ASSERT_EQ (handOvers.size(), 3u);
    const auto pauseMs = (double) SysexSender::pauseAfterBlock (0.5f, 256);

    // Link time and pause have to follow one another: 300 + 98 = 398 ms on the scaled clock. A
    // pause counted from the hand-over would run during the link time and allow gaps of 300.
    for (size_t block = 1; block < handOvers.size(); ++block)
        EXPECT_GE (handOvers[block] - handOvers[block - 1], SlowLinkPort::linkMs + pauseMs) << "block " << block;
}

TEST (SysexSender, TinyImagesSendNothing)
{
    // Without the last two bytes the lengths are -2, -1 and 0; a negative one must end the sending
    // as an empty one does, not wrap to a huge unsigned size.
    for (int size : { 0, 1, 2 })
    {
        SCOPED_TRACE (size);
        RecordingPort port;
        const auto image = imageOfSize (size);
        SysexSender sender (port, image, 0.5f, 256);

        ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return sender.complete(); }, generousMs));
        EXPECT_EQ (sender.bytes_sent(), 0);
        EXPECT_TRUE (port.getMessages().empty());
    }
}

TEST (SysexSender, PauseAfterABlock)
{
    struct PauseCase
    {
        float waitTime;
        unsigned int length;
        int pauseMs;
    };

    // The wait time counts in whole milliseconds on top of a share for the length. For 256 bytes,
    // 0.082, 0.5 and 0.99 all give 98, 1.0 gives 99 and 150 gives 98 + 150 = 248. The share grows
    // with the block: 32 bytes take 12 ms, 486 take 186.
    const std::vector<PauseCase> cases{
        { 0.5f, 256, 98 },    { 0.082f, 256, 98 }, { 0.99f, 256, 98 }, { 1.0f, 256, 99 },
        { 150.0f, 256, 248 }, { 0.5f, 486, 186 },  { 0.5f, 98, 37 },   { 0.5f, 32, 12 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.waitTime) + " ms after " + juce::String (c.length) + " bytes");
        EXPECT_EQ (SysexSender::pauseAfterBlock (c.waitTime, c.length), c.pauseMs);
    }
}

// A stop asked for in the pause after a block is honoured once that pause is over: the instrument
// takes the block in meanwhile, and nothing may follow it sooner. The loop then ends after that
// block, whether the sender is stopped or destroyed. Ten times faster than real time.
TEST (SysexSender, AStopDuringThePauseEndsAfterThatBlockAndItsWholePause)
{
    ScaledClock scaled (10.0);
    const Clock::ScopedUse use (scaled);
    // Stretches the pause to about three seconds on the scaled clock, 0.3 s in real time, so that
    // the stop arrives while it is running.
    constexpr float waitTimeMs = 3000.0f;
    const auto pauseMs = SysexSender::pauseAfterBlock (waitTimeMs, 256);
    const auto image = imageOfSize (1000);

    for (const bool destroyed : { false, true })
    {
        SCOPED_TRACE (destroyed ? "destroyed" : "stopped");
        RecordingPort port;
        auto sender = std::make_unique<SysexSender> (port, image, waitTimeMs, 256);
        ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return ! port.getMessages().empty(); }, generousMs));

        if (destroyed)
        {
            sender.reset();
        }
        else
        {
            EXPECT_LT (stopThreadPatiently (*sender), generousMs);
            EXPECT_TRUE (sender->complete());
            EXPECT_EQ (sender->bytes_sent(), 256);
        }

        // The first send's time was taken before that send returned, so it lies no later than the
        // start of the pause and the difference covers all of it.
        EXPECT_GE (Clock::current().nowMs() - port.firstSendMs(), pauseMs);
        EXPECT_EQ (port.getMessages().size(), 1u);
    }
}

TEST (SysexSender, ASimulatedQuarn7AcceptsTheImage)
{
    VirtualMidiServices services;
    auto quarn7 = SimulatedInstrument::create (SimulatedInstrument::Model::quarn7, services,
                                               SimulatedInstrument::Mode::bootloader, "1.1.2");
    quarn7->setRestartTime (100);

    auto output = services.openOutput (services.getOutputNames().indexOf (quarn7->getPortName()));
    ASSERT_NE (output, nullptr);

    const auto image = SimulatedFirmwareImage::make (SimulatedFirmwareImage::Phase::quarn7Dsp, "1.2.0");
    // Told before the sender exists, and with the same wait time, so that the audit measures the
    // blocks against the pause the sender keeps.
    quarn7->getTransferAudit().expectImage (image, 0.5f);
    {
        SysexSender sender (*output, image, 0.5f, 256);
        ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return sender.complete(); }, generousMs));
        EXPECT_EQ (sender.bytes_sent(), (int) image.getSize() - 2);
    }

    // A sender that is done has handed its bytes over; the instrument's verdict may come later and
    // is waited for separately.
    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return quarn7->getAcceptedImageCount() == 1; }, generousMs));
    EXPECT_EQ (quarn7->getRefusedImageCount(), 0) << quarn7->getLastRefusal();

    // On the real clock: no block came sooner than its pause after the one before.
    const auto violations = quarn7->getTransferAudit().takeViolations();
    EXPECT_TRUE (violations.isEmpty()) << violations.joinIntoString ("\n");

    // It restarts into its application firmware, now of the new version.
    EXPECT_TRUE (TestSupport::runMessageLoopUntil (
        [&]
        {
            return quarn7->getVersion() == "1.2.0" && quarn7->getMode() == SimulatedInstrument::Mode::application &&
                   services.getOutputNames().contains (quarn7->getPortName());
        },
        generousMs));
}
} // namespace
