#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <string>

// The tests run on the JUCE message thread; a test that starts worker threads pumps the
// message loop (TestSupport's runMessageLoopUntil) while it waits for them.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // Updates under test must not take sleep locks from the machine's own logind: its system bus
    // is out of reach, and the inhibitor's tests bring a mock logind on a bus of their own.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quarn7-tests-have-no-system-bus", 1);

    // Without DISPLAY, JUCE connects to display :0, which may be the Xvfb that the window tests
    // started beside this binary and end at any moment: a test without a window of its own uses
    // no display at all. The window tests name their own.
    setenv ("DISPLAY", ":65535", 0);

    // The updater's one persisted setting stays inside the binary's own runtime folder, never in
    // the user's ~/.config; tests of the setting give themselves a folder of their own.
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"))
        setenv ("XDG_CONFIG_HOME", (std::string (runtime) + "/config").c_str(), 1);
    juce::ScopedJuceInitialiser_GUI messageThread;
    return RUN_ALL_TESTS();
}
