#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The tests run on the JUCE message thread; a test that starts worker threads pumps the
// message loop (TestSupport's runMessageLoopUntil) while it waits for them.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI messageThread;
    return RUN_ALL_TESTS();
}
