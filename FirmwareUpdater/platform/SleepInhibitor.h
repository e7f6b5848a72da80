#pragma once

#include <juce_core/juce_core.h>

/**
    Keeps the computer from sleeping (and from going idle) while it is held: on Linux a logind
    inhibitor lock ("sleep:idle", mode "block") taken over the system D-Bus, shown by
    `systemd-inhibit --list` with the reason below; on macOS an IOKit power assertion. Where
    neither can be had the update goes on, and the log says so. Message thread.
*/
class SleepInhibitor
{
public:
    SleepInhibitor();
    ~SleepInhibitor();

    /** Takes the lock unless held; false (and logged) when the system refused or is unreachable.
        Once refused it asks no more: the front ends ask in every state of an update, and the
        answer would be the same, logged each time. */
    bool acquire();
    void release();
    bool isHeld() const;

    static constexpr const char* who = "Quarn 7 Firmware Updater";
    static constexpr const char* why = "Installing firmware: a sleeping computer would break the transfer";

private:
    class Platform;
    std::unique_ptr<Platform> platform;
    bool refused = false;

    JUCE_DECLARE_NON_COPYABLE (SleepInhibitor)
};
