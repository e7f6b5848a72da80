#include "support/Logging.h"

#include "ProjectInfo.h"
#include "support/TerminalText.h"

#include <memory>

namespace
{
constexpr juce::int64 maximumInitialLogSize = 1048576;

// Guards _logger and every line written through it, so that stopping or replacing the logger
// waits for a line in progress and a line begun afterwards writes nothing.
juce::CriticalSection loggerLock;
std::unique_ptr<juce::FileLogger> _logger;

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

/** Cuts a log larger than maxSize to its last maxSize bytes, from the first line break on.
    JUCE's own trimming stops at the first NUL byte as if the file ended there, so a log with a
    zero-filled stretch (as a crash can leave behind) would never be trimmed again. */
void trimLogFile (const juce::File& file, juce::int64 maxSize)
{
    const auto size = file.getSize();

    if (size <= maxSize)
        return;

    juce::FileInputStream in (file);

    if (! in.openedOk() || ! in.setPosition (size - maxSize))
        return;

    char buffer[4096];
    int numRead = 0;
    int lineBreak = -1;

    while (lineBreak < 0)
    {
        numRead = in.read (buffer, (int) sizeof (buffer));

        if (numRead <= 0)
            return;

        for (int i = 0; i < numRead && lineBreak < 0; ++i)
            if (buffer[i] == '\n' || buffer[i] == '\r')
                lineBreak = i;
    }

    const auto keptBytes = size - (in.getPosition() - numRead + lineBreak);
    juce::TemporaryFile temporary (file);

    {
        juce::FileOutputStream out (temporary.getFile());

        if (! out.openedOk() || ! out.write (buffer + lineBreak, (size_t) (numRead - lineBreak)))
            return;

        out.writeFromInputStream (in, -1);
    }

    // A short copy (a full disk) must not replace the log.
    if (temporary.getFile().getSize() == keptBytes)
        temporary.overwriteTargetFileWithTemporary();
}
} // namespace

juce::File tfu_log_file()
{
    return userLogFolder().getChildFile ("Trelvo Firmware Updater").getChildFile (ProjectInfo::logFileName);
}

void tfu_log_enable()
{
    const juce::ScopedLock sl (loggerLock);
    _logger.reset();

    const auto file = tfu_log_file();
    trimLogFile (file, maximumInitialLogSize);

    const auto welcomeMessage =
        juce::String ("Trelvo Firmware Updater for ") + ProjectInfo::deviceName + " v" + ProjectInfo::versionString;

    // A negative limit leaves the trimming to trimLogFile; the logger writes the banner.
    _logger = std::make_unique<juce::FileLogger> (file, welcomeMessage, -1);
}

bool tfu_log_enabled()
{
    const juce::ScopedLock sl (loggerLock);
    return _logger != nullptr;
}

void tfu_log_stop()
{
    const juce::ScopedLock sl (loggerLock);
    _logger.reset();
}

void tfu_log (const juce::String& message)
{
    const auto prefix = juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S - ");

    // Names and texts from outside among the message must not reach the terminal that shows the
    // log as controls; its own line breaks stay.
    const auto line = prefix + TerminalText::escapeLines (message);

    const juce::ScopedLock sl (loggerLock);

    if (_logger != nullptr)
        _logger->logMessage (line);
}
