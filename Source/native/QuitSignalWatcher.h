#pragma once

#include <juce_events/juce_events.h>

#include <csignal>
#include <functional>

/**
    Turns SIGTERM and SIGINT into a quit request on the message thread. The handler only sets a
    flag; a timer on the message thread sees it and calls onQuitRequest. The previous handlers come
    back when the watcher is deleted. One watcher at a time.
*/
class QuitSignalWatcher : private juce::Timer
{
public:
    explicit QuitSignalWatcher (std::function<void()> onQuitRequest);
    ~QuitSignalWatcher() override;

private:
    void timerCallback() override;

    std::function<void()> onQuitRequest;
    struct sigaction previousTerminate
    {
    };
    struct sigaction previousInterrupt
    {
    };

    JUCE_DECLARE_NON_COPYABLE (QuitSignalWatcher)
};
