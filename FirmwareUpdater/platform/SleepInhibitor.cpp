/*
 * Holds off sleep through one of three Platform classes, chosen at compile time for Linux, macOS
 * or other systems. The outer class adds the shared rules: a lock already held is not taken again,
 * and a refusal is remembered for the object's life. On Linux the lock is a file descriptor from
 * logind, on macOS a power assertion; destroying the object gives up either one.
 */
#include "platform/SleepInhibitor.h"

#include "support/Logging.h"

#if JUCE_LINUX
#include <dbus/dbus.h>
#include <unistd.h>
#elif JUCE_MAC
#include <IOKit/pwr_mgt/IOPMLib.h>
#endif

#if JUCE_LINUX
/** logind's Inhibit: the lock lasts as long as the file descriptor it returns stays open. */
class SleepInhibitor::Platform
{
public:
    ~Platform() { release(); }

    bool acquire()
    {
        DBusError error;
        dbus_error_init (&error);

        // A private connection: the lock must not depend on who else shares the bus connection.
        auto* connection = dbus_bus_get_private (DBUS_BUS_SYSTEM, &error);

        if (connection == nullptr)
            return failed ("no system bus", error);

        // libdbus by default ends the process when a bus connection drops; losing the bus must not
        // end an update.
        dbus_connection_set_exit_on_disconnect (connection, false);
        auto* request = dbus_message_new_method_call ("org.freedesktop.login1", "/org/freedesktop/login1",
                                                      "org.freedesktop.login1.Manager", "Inhibit");
        const char* what = "sleep:idle";
        const char* mode = "block";
        const char* whoText = who;
        const char* whyText = why;
        dbus_message_append_args (request, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &whoText, DBUS_TYPE_STRING,
                                  &whyText, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);

        // Blocks the calling thread for up to callTimeoutMs, 2 seconds.
        auto* reply = dbus_connection_send_with_reply_and_block (connection, request, callTimeoutMs, &error);
        dbus_message_unref (request);
        // Stays -1 when no reply came or it held no descriptor, so the one test below covers both.
        int fd = -1;

        if (reply != nullptr)
        {
            // The descriptor handed out is a duplicate that this class must close; dropping the
            // reply does not close it.
            dbus_message_get_args (reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
            dbus_message_unref (reply);
        }

        // A private connection must be closed before its last reference is dropped.
        dbus_connection_close (connection);
        dbus_connection_unref (connection);

        if (fd < 0)
            return failed ("logind refused or is unreachable", error);

        lockFd = fd;
        return true;
    }

    void release()
    {
        if (lockFd >= 0)
            ::close (lockFd);

        lockFd = -1;
    }

    bool isHeld() const { return lockFd >= 0; }

private:
    // Logs the reason, frees the error only after its message was copied, and returns false for
    // the caller to pass on.
    static bool failed (const juce::String& what, DBusError& error)
    {
        tfu_log ("Cannot keep the computer awake (" + what +
                 "): " + (dbus_error_is_set (&error) ? juce::String (error.message) : juce::String ("no answer")));
        dbus_error_free (&error);
        return false;
    }

    static constexpr int callTimeoutMs = 2000;
    int lockFd = -1;
};
#elif JUCE_MAC
class SleepInhibitor::Platform
{
public:
    ~Platform() { release(); }

    bool acquire()
    {
        const auto reason = juce::String (why).toCFString();
        const auto result = IOPMAssertionCreateWithName (kIOPMAssertionTypePreventUserIdleSystemSleep,
                                                         kIOPMAssertionLevelOn, reason, &assertion);
        CFRelease (reason);

        if (result == kIOReturnSuccess)
            return held = true;

        tfu_log ("Cannot keep the computer awake: IOKit power assertion refused");
        return false;
    }

    void release()
    {
        if (held)
            IOPMAssertionRelease (assertion);

        held = false;
    }

    bool isHeld() const { return held; }

private:
    IOPMAssertionID assertion = 0;
    bool held = false;
};
#else
class SleepInhibitor::Platform
{
public:
    bool acquire()
    {
        tfu_log ("Cannot keep the computer awake on this system");
        return false;
    }

    void release() {}
    bool isHeld() const { return false; }
};
#endif

SleepInhibitor::SleepInhibitor() : platform (std::make_unique<Platform>()) {}
// Defined here, where Platform is a complete type, as unique_ptr needs to delete it.
SleepInhibitor::~SleepInhibitor() = default;

bool SleepInhibitor::acquire()
{
    // Taking a second lock would overwrite the first descriptor or assertion id, which could then
    // never be released.
    if (platform->isHeld())
        return true;

    // refused is tested first, so after one failure the platform is not asked again.
    if (refused || !platform->acquire())
    {
        refused = true;
        return false;
    }

    tfu_log ("Keeping the computer awake until the update is over");
    return true;
}

void SleepInhibitor::release()
{
    if (!platform->isHeld())
        return;

    platform->release();
    tfu_log ("The computer may sleep again");
}

bool SleepInhibitor::isHeld() const
{
    return platform->isHeld();
}
