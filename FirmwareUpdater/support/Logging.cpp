#include "support/Logging.h"

#include "ProjectInfo.h"
#include "support/TerminalText.h"
#include "support/TextFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr juce::int64 maximumInitialLogSize = 1048576;

// Guards the log's file and every line written to it, so that stopping or replacing the log
// waits for a line in progress and a line begun afterwards writes nothing.
juce::CriticalSection loggerLock;
std::optional<juce::File> openLog;

juce::File userLogFolder()
{
#if JUCE_MAC
    return juce::File ("~/Library/Logs");
#else
    // An unset, empty or relative XDG_STATE_HOME is to be ignored.
    const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});

    if (juce::File::isAbsolutePath (stateHome))
        return juce::File (stateHome);

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
#endif
}

/** Appends the text to the log: opened without following a link and without blocking, written
    only to a regular file of this user's, created private to the user (a looser one is made
    so). A link planted in the log's place is never followed into another file. */
bool appendToLog (const juce::File& file, const juce::String& text)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);

    if (fd < 0)
        return false;

    struct stat info {};
    bool written = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid()
                   && ((info.st_mode & 0077) == 0 || ::fchmod (fd, 0600) == 0);

    const auto* bytes = text.toRawUTF8();
    auto remaining = text.getNumBytesAsUTF8();

    while (written && remaining > 0)
    {
        const auto count = ::write (fd, bytes, remaining);

        if (count < 0 && errno == EINTR)
            continue;

        written = count > 0;
        bytes += count > 0 ? count : 0;
        remaining -= count > 0 ? (size_t) count : 0;
    }

    ::close (fd);
    return written;
}

/** Cuts a log larger than maxSize to its last maxSize bytes, from the first line break on.
    JUCE's own trimming stops at the first NUL byte as if the file ended there, so a log with a
    zero-filled stretch (as a crash can leave behind) would never be trimmed again. Only a
    regular file is read, never through a link. */
void trimLogFile (const juce::File& file, juce::int64 maxSize)
{
    if (file.getSize() <= maxSize)
        return;

    juce::MemoryBlock tail;

    if (TextFile::readTail (file, maxSize, TextFile::Links::refuse, tail).isNotEmpty())
        return;

    const auto* bytes = static_cast<const char*> (tail.getData());
    const auto* end = bytes + tail.getSize();
    const auto* lineBreak = std::find_if (bytes, end, [] (char c) { return c == '\n' || c == '\r'; });

    if (lineBreak == end)
        return;

    juce::TemporaryFile temporary (file);

    {
        juce::FileOutputStream out (temporary.getFile());

        if (! out.openedOk() || ! out.write (lineBreak, (size_t) (end - lineBreak)))
            return;
    }

    // A short copy (a full disk) must not replace the log.
    if (temporary.getFile().getSize() == end - lineBreak)
        temporary.overwriteTargetFileWithTemporary();
}

void writeLine (const juce::File& file, const juce::String& line)
{
    // A Debug build echoes the log on standard error, as the framework's logger did.
    DBG (line);
    appendToLog (file, line + "\r\n");
}
} // namespace

juce::File tfu_log_file()
{
    return userLogFolder().getChildFile ("Trelvo Firmware Updater").getChildFile (ProjectInfo::logFileName);
}

void tfu_log_enable()
{
    const juce::ScopedLock sl (loggerLock);
    openLog.reset();

    const auto file = tfu_log_file();
    file.getParentDirectory().createDirectory();
    trimLogFile (file, maximumInitialLogSize);

    const auto welcomeMessage =
        juce::String ("Trelvo Firmware Updater for ") + ProjectInfo::deviceName + " v" + ProjectInfo::versionString;

    // The banner as the framework's file logger wrote it.
    writeLine (file, juce::String ("\r\n**********************************************************\r\n") + welcomeMessage
                         + "\r\nLog started: " + juce::Time::getCurrentTime().toString (true, true) + "\r\n");
    openLog = file;
}

bool tfu_log_enabled()
{
    const juce::ScopedLock sl (loggerLock);
    return openLog.has_value();
}

void tfu_log_stop()
{
    const juce::ScopedLock sl (loggerLock);
    openLog.reset();
}

void tfu_log (const juce::String& message)
{
    const auto prefix = juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S - ");

    // Names and texts from outside among the message must not reach the terminal that shows the
    // log as controls; its own line breaks stay.
    const auto line = prefix + TerminalText::escapeLines (message);

    const juce::ScopedLock sl (loggerLock);

    if (openLog.has_value())
        writeLine (*openLog, line);
}
