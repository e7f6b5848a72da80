/*
 * Exercises two helpers: one has the message thread run a call for a worker, the other is a sleep
 * that a stop request cuts short. The test's own thread plays the message thread: it pumps the
 * loop to let posted calls run, or leaves it unpumped to hold them back. A Worker runs the test's
 * lambda on a juce::Thread, and results come back through atomics. These are declared before the
 * worker, so they outlive it even when a failed ASSERT leaves the test early.
 */
#include "support/MessageThreadCall.h"
#include "TestSupport.h"
#include "support/WorkerThreadSleep.h"
#include "support/ThreadStop.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <thread>

namespace
{
// Runs one function on a juce::Thread, so that JUCE's stop requests reach the code in it. The
// destructor has to stop the thread itself: body and finished are destroyed before the base class
// destructor runs, and run() uses both.
class Worker : public juce::Thread
{
public:
    explicit Worker (std::function<void()> bodyToRun) : juce::Thread ("HandOverWorker"), body (std::move (bodyToRun)) {}
    ~Worker() override { stopThreadPatiently (*this); }

    void run() override
    {
        body();
        // Set last, so a test that sees it true can read everything the body stored. The thread
        // may still be on its way out of run().
        finished = true;
    }

    std::atomic<bool> finished { false };

private:
    std::function<void()> body;
};

// Also false when no MessageManager exists; asking does not create one.
bool onMessageThread() { return juce::MessageManager::existsAndIsCurrentThread(); }

// Checks that the worker ended by itself: the stop must take less than 10000 ms and JUCE must not
// have logged a forced kill. The capture has to exist before the stop, or that message would be
// missed.
void expectStoppedWithoutForce (Worker& worker, const TestSupport::JuceLoggerCapture& capture)
{
    EXPECT_LT (stopThreadPatiently (worker), 10000.0);
    EXPECT_FALSE (capture.contains ("killing thread by force"));
}
} // namespace

TEST (HandOver, RunsOnTheMessageThreadAndReturnsTrue)
{
    std::atomic<bool> ranOnMessageThread { false };
    std::atomic<bool> result { false };

    Worker worker ([&]
                   { result = callOnMessageThreadUnlessStopped ([&] { ranOnMessageThread = onMessageThread(); }); });
    worker.startThread();

    // The posted call runs only while this thread pumps the loop, so waiting without pumping would
    // never see the worker finish.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return worker.finished.load(); }, 20000));
    EXPECT_TRUE (result);
    EXPECT_TRUE (ranOnMessageThread);
}

TEST (HandOver, OnTheMessageThreadRunsAtOnce)
{
    bool ran = false;
    // No loop is pumped here, so a call that was merely posted would leave ran false. A plain bool
    // is enough because everything happens on this thread.
    EXPECT_TRUE (callOnMessageThreadUnlessStopped ([&] { ran = true; }));
    EXPECT_TRUE (ran);
}

TEST (HandOver, ThreadThatIsNotAJuceThreadWaitsForTheCall)
{
    std::atomic<bool> ranOnMessageThread { false };
    std::atomic<bool> result { false };
    std::atomic<bool> finished { false };

    // A std::thread has no JUCE exit flag, so the caller can only wait until the call has run.
    std::thread caller ([&]
                        {
                            result = callOnMessageThreadUnlessStopped ([&] { ranOnMessageThread = onMessageThread(); });
                            finished = true;
                        });

    const bool done = TestSupport::runMessageLoopUntil ([&] { return finished.load(); }, 20000);
    // Joined before the ASSERT, which returns from the test on failure: destroying a std::thread
    // that is still joinable terminates the program.
    caller.join();
    ASSERT_TRUE (done);
    EXPECT_TRUE (result);
    EXPECT_TRUE (ranOnMessageThread);
}

TEST (HandOver, StopWhileTheMessageThreadIsInStopThreadWithdrawsTheCall)
{
    TestSupport::JuceLoggerCapture capture;
    std::atomic<bool> ran { false };
    std::atomic<bool> aboutToCall { false };
    // -1 means the call never returned, 0 that it was withdrawn, 1 that it ran.
    std::atomic<int> result { -1 };

    Worker worker ([&]
                   {
                       aboutToCall = true;
                       result = callOnMessageThreadUnlessStopped ([&] { ran = true; }) ? 1 : 0;
                   });
    worker.startThread();

    // Without pumping the loop: the posted call cannot run, and the worker is waiting for it when
    // this thread stops it.
    while (! aboutToCall)
        juce::Thread::sleep (1);
    // aboutToCall is set before the call, so it does not prove that the worker is waiting yet; a
    // sleeping thread does.
    EXPECT_TRUE (TestSupport::waitUntilThreadSleeps ("HandOverWorker", 20000));

    expectStoppedWithoutForce (worker, capture);
    EXPECT_EQ (result, 0);

    // The message is still queued: it must find the call withdrawn.
    TestSupport::runMessageLoopFor (200);
    EXPECT_FALSE (ran);
}

TEST (HandOver, AlreadyStoppedThreadDoesNotPost)
{
    std::atomic<bool> ran { false };
    std::atomic<int> result { -1 };

    Worker worker ([&]
                   {
                       // Spins until the stop request has arrived, so the call below starts with
                       // the flag already set.
                       while (! juce::Thread::currentThreadShouldExit())
                           juce::Thread::sleep (1);

                       result = callOnMessageThreadUnlessStopped ([&] { ran = true; }) ? 1 : 0;
                   });
    worker.startThread();
    // Must follow startThread(), which clears the exit flag.
    worker.signalThreadShouldExit();

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return worker.finished.load(); }, 20000));
    // Gives a message posted by mistake the time to run and set ran.
    TestSupport::runMessageLoopFor (100);
    EXPECT_EQ (result, 0);
    EXPECT_FALSE (ran);
}

TEST (HandOver, StopAfterTheCallBeganWaitsForItToFinish)
{
    std::atomic<bool> callFinished { false };
    std::atomic<bool> callFinishedBeforeReturn { false };
    std::atomic<int> result { -1 };
    Worker* self = nullptr;

    Worker worker ([&]
                   {
                       result = callOnMessageThreadUnlessStopped ([&]
                                                                  {
                                                                      // The request arrives while the call is already
                                                                      // running, too late to withdraw it. The sleep then
                                                                      // keeps the call unfinished for 100 ms, so a caller
                                                                      // that returned early would read callFinished as
                                                                      // false.
                                                                      self->signalThreadShouldExit();
                                                                      juce::Thread::sleep (100);
                                                                      callFinished = true;
                                                                  })
                                    ? 1
                                    : 0;
                       callFinishedBeforeReturn = callFinished.load();
                   });
    // Set before the thread starts, so the call never sees the null pointer.
    self = &worker;
    worker.startThread();

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return worker.finished.load(); }, 20000));
    EXPECT_EQ (result, 1);
    EXPECT_TRUE (callFinishedBeforeReturn);
}

// Each withdrawn call points at an object that its caller frees right after the call returns: a
// call that ran later would touch freed memory, which the sanitizers report.
TEST (HandOver, WithdrawnCallsNeverTouchTheCallersObjectsLater)
{
    TestSupport::JuceLoggerCapture capture;
    std::atomic<int> ran { 0 };
    std::atomic<int> withdrawn { 0 };

    for (int round = 0; round < 20; ++round)
    {
        Worker worker ([&]
                       {
                           while (! juce::Thread::currentThreadShouldExit())
                           {
                               auto owned = std::make_unique<int> (0);
                               auto* target = owned.get();

                               // The raw pointer is captured by value because the queued call may
                               // outlive this iteration. A true result with the value 1 shows that
                               // the call ran once, before the return.
                               if (callOnMessageThreadUnlessStopped ([target, &ran] { ++*target; ++ran; }))
                                   EXPECT_EQ (*target, 1);
                               else
                                   ++withdrawn;
                           }
                       });
        worker.startThread();

        // The remainder takes each value from 0 to 4 four times in 20 rounds, so the stop meets
        // the worker at different moments.
        TestSupport::runMessageLoopFor (round % 5);
        expectStoppedWithoutForce (worker, capture);
        TestSupport::runMessageLoopFor (5);
    }

    TestSupport::runMessageLoopFor (50);
    // Both outcomes must have occurred, or the rounds did not test the race between running and
    // withdrawing.
    EXPECT_GT (ran.load(), 0);
    EXPECT_GT (withdrawn.load(), 0);
}

TEST (WorkerSleep, WakesAtOnceOnStopRequest)
{
    TestSupport::JuceLoggerCapture capture;
    std::atomic<int> result { -1 };
    std::atomic<bool> sleeping { false };

    Worker worker ([&]
                   {
                       sleeping = true;
                       result = sleepUnlessStopRequested (60000) ? 1 : 0;
                   });
    worker.startThread();

    while (! sleeping)
        juce::Thread::sleep (1);
    EXPECT_TRUE (TestSupport::waitUntilThreadSleeps ("HandOverWorker", 20000));

    // The stop's bound stands for "at once": a sleep of a minute would exceed it.
    expectStoppedWithoutForce (worker, capture);
    EXPECT_EQ (result, 0);
}

TEST (WorkerSleep, SleepsTheFullTimeWhenNotStopped)
{
    std::atomic<int> result { -1 };
    std::atomic<double> elapsedMs { 0.0 };
    // Starts as the opposite of the expected value, so the check fails if the worker never stores
    // its answer.
    std::atomic<bool> stopFlagSeen { true };

    Worker worker ([&]
                   {
                       const auto start = juce::Time::getMillisecondCounterHiRes();
                       result = sleepUnlessStopRequested (150) ? 1 : 0;
                       elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;
                       stopFlagSeen = currentThreadShouldStop();
                   });
    worker.startThread();

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return worker.finished.load(); }, 20000));
    EXPECT_EQ (result, 1);
    // Leaves one millisecond of slack between the sleep's timer and the counter.
    EXPECT_GE (elapsedMs.load(), 149.0);
    EXPECT_FALSE (stopFlagSeen);
}

TEST (WorkerSleep, AfterAStopRequestReturnsAtOnceAndReportsTheStop)
{
    std::atomic<int> result { -1 };
    std::atomic<bool> stopFlagSeen { false };

    Worker worker ([&]
                   {
                       while (! juce::Thread::currentThreadShouldExit())
                           juce::Thread::sleep (1);

                       // The request is already pending here. Sleeping the full 60000 ms would
                       // outlast the 20000 ms that the test waits.
                       result = sleepUnlessStopRequested (60000) ? 1 : 0;
                       stopFlagSeen = currentThreadShouldStop();
                   });
    worker.startThread();
    worker.signalThreadShouldExit();

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return worker.finished.load(); }, 20000));
    EXPECT_EQ (result, 0);
    EXPECT_TRUE (stopFlagSeen);
}

// The test's own thread is no juce::Thread, so there is no flag to end the sleep early, and the
// stop query must answer false.
TEST (WorkerSleep, OffAJuceThreadSleepsTheFullTime)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (sleepUnlessStopRequested (50));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 49.0);
    EXPECT_FALSE (currentThreadShouldStop());
}
