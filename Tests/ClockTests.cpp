#include "support/Clock.h"
#include "TestSupport.h"
#include "midi/SysexSender.h"
#include "support/WorkerThreadSleep.h"
#include "support/ThreadStop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace
{
constexpr int generousMs = 30000;

double realNowMs()
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** Sleeps once on a worker thread and keeps what the sleep said and how long it took. */
class SleepingThread : public juce::Thread
{
public:
    explicit SleepingThread (int sleepMs) : juce::Thread ("SleepingThread"), milliseconds (sleepMs) {}
    ~SleepingThread() override { stopThreadPatiently (*this); }

    void run() override
    {
        const auto clockStart = Clock::current().nowMs();
        const auto realStart = realNowMs();
        sleptFully = sleepUnlessStopRequested (milliseconds);
        clockMs = Clock::current().nowMs() - clockStart;
        realMs = realNowMs() - realStart;
        finished = true;
    }

    const int milliseconds;
    std::atomic<bool> finished{false};
    bool sleptFully = false;
    double clockMs = 0.0;
    double realMs = 0.0;
};

/** An output that keeps when each block came, on the clock in use. */
class TimingPort : public MidiOutputPort
{
public:
    void sendMessageNow (const juce::MidiMessage& message) override
    {
        const juce::ScopedLock lock (mutex);
        blocks.push_back ({Clock::current().nowMs(), message.getRawDataSize()});
    }

    struct Block
    {
        double atMs;
        int bytes;
    };

    std::vector<Block> getBlocks() const
    {
        const juce::ScopedLock lock (mutex);
        return blocks;
    }

private:
    juce::CriticalSection mutex;
    std::vector<Block> blocks;
};

juce::MemoryBlock imageOfSize (int size)
{
    juce::MemoryBlock image ((size_t)size);
    image.fillWith (0x11);
    return image;
}

// The real clock and scaled ones: every sleep lasts at least its time on the clock in use, and
// on a scaled clock that much less real time (the upper bounds only catch a clock that is not
// scaled at all, so a slow machine cannot fail them).
TEST (Clock, SleepsLastTheirTimeOnTheClockInUse)
{
    const struct
    {
        double speed;
        int sleepMs;
        double realAtMostMs;
    } cases[] = {
        {1.0, 300, generousMs},
        {20.0, 4000, 2000.0},
        {100.0, 20000, 10000.0},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("speed " + juce::String (c.speed).toStdString());
        ScaledClock scaled (c.speed);
        const Clock::ScopedUse use (scaled);

        SleepingThread thread (c.sleepMs);
        thread.startThread();
        ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return thread.finished.load(); }, generousMs));

        EXPECT_TRUE (thread.sleptFully);
        EXPECT_GE (thread.clockMs, c.sleepMs);
        EXPECT_GE (thread.realMs, c.sleepMs / c.speed - 1.0);
        EXPECT_LT (thread.realMs, c.realAtMostMs);
    }
}

TEST (Clock, TheRealClockIsInUseUnlessAnotherIsChosen)
{
    EXPECT_NE (dynamic_cast<RealClock*> (&Clock::current()), nullptr);
    EXPECT_NEAR (Clock::current().nowMs(), realNowMs(), 50.0);

    {
        ScaledClock scaled (10.0);
        const Clock::ScopedUse use (scaled);
        EXPECT_EQ (&Clock::current(), &scaled);
    }

    EXPECT_NE (dynamic_cast<RealClock*> (&Clock::current()), nullptr);
}

TEST (Clock, AStopRequestEndsAScaledSleepEarly)
{
    ScaledClock scaled (20.0);
    const Clock::ScopedUse use (scaled);

    // Ten real hours at this speed: only the stop request can end it within the test.
    SleepingThread thread (20 * 36000000);
    thread.startThread();
    TestSupport::runMessageLoopFor (50);

    EXPECT_LT (stopThreadPatiently (thread), generousMs);
    EXPECT_TRUE (thread.finished);
    EXPECT_FALSE (thread.sleptFully);
}

// The instrument sees the sender's pacing whole in scaled time: no block sooner after the one
// before than its pause on the clock, at every speed, and the last block's pause kept too before
// the transfer counts as complete (the instrument may still be taking it in).
TEST (Clock, TheSendersPacingHoldsOnAScaledClock)
{
    // A wait of 2 ms plus 0.384 ms per byte, truncated: 256 bytes pause 98 + 2 ms, the last block
    // of 300 bytes 115 + 2 ms.
    const std::vector<int> blockBytes { 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 300 };
    constexpr int pauseAfter256Ms = 100;
    constexpr int pauseAfterLastMs = 117;

    for (const double speed : {1.0, 25.0})
    {
        SCOPED_TRACE ("speed " + juce::String (speed).toStdString());
        ScaledClock scaled (speed);
        const Clock::ScopedUse use (scaled);

        TimingPort port;
        const auto image = imageOfSize (256 * 11 + 300 + 2);
        const auto realStart = realNowMs();
        std::atomic<double> lastProgressMs { 0.0 };
        {
            SysexSender sender (port, image, 2.0f, 256, [&] { lastProgressMs = Clock::current().nowMs(); });
            ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return sender.complete(); }, generousMs));
        }

        const auto blocks = port.getBlocks();
        std::vector<int> sizes;

        for (const auto& block : blocks)
            sizes.push_back (block.bytes);

        ASSERT_EQ (sizes, blockBytes);

        for (size_t i = 1; i < blocks.size(); ++i)
            EXPECT_GE (blocks[i].atMs - blocks[i - 1].atMs, pauseAfter256Ms) << "block " << i + 1;

        EXPECT_GE (lastProgressMs - blocks.back().atMs, pauseAfterLastMs) << "after the last block";

        if (speed > 1.0)
        {
            EXPECT_LT (realNowMs() - realStart, 11 * pauseAfter256Ms / 2.0);
        }
    }
}
} // namespace
