#include "SupportReport.h"

#include "support/Logging.h"

namespace SupportReport
{
namespace
{
constexpr int reportTimeoutMs = 60000;
constexpr int openFolderTimeoutMs = 10000;

/** The program of that name in a folder of PATH, or a file that does not exist. */
juce::File findOnPath (const juce::String& program)
{
    juce::StringArray folders;
    folders.addTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", {});

    for (const auto& folder : folders)
    {
        if (!juce::File::isAbsolutePath (folder))
            continue;

        const auto candidate = juce::File (folder).getChildFile (program);

        if (candidate.existsAsFile() && candidate.hasReadAccess())
            return candidate;
    }

    return {};
}
} // namespace

juce::File findToolbox()
{
    const auto executableFolder =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    const auto beside = executableFolder.getChildFile ("tfu");

    if (beside.existsAsFile())
        return beside;

    return executableFolder.getSiblingFile ("Tools").getChildFile ("tfu");
}

juce::String write (const juce::File& toolbox, const juce::File& destination)
{
    if (! toolbox.existsAsFile())
        return "the toolbox " + toolbox.getFullPathName() + " is missing";

    // Arguments, not a shell line: the file name the owner chose is passed as it is.
    juce::ChildProcess report;

    if (! report.start (juce::StringArray { toolbox.getFullPathName(), "report", "--no-inquiry", "--output",
                                            destination.getFullPathName() },
                        juce::ChildProcess::wantStdErr))
        return "the toolbox " + toolbox.getFullPathName() + " cannot be started";

    // Its few error lines fit the pipe, so they are read once it has ended.
    if (! report.waitForProcessToFinish (reportTimeoutMs))
    {
        report.kill();
        return "the toolbox took too long";
    }

    const auto errors = report.readAllProcessOutput();

    if (report.getExitCode() != 0 || ! destination.existsAsFile())
        return errors.trim().isNotEmpty() ? errors.trim() : juce::String ("the toolbox failed");

    return {};
}

juce::File proposedReportFile()
{
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    const auto folder =
        desktop.isDirectory() ? desktop : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    return folder.getChildFile ("quarn7-updater-report.zip");
}

bool openLogFolder()
{
    const auto folder = tfu_log_file().getParentDirectory();
    const auto opener = findOnPath ("xdg-open");

    if (!folder.createDirectory().wasOk() || opener == juce::File())
        return false;

    // The framework's own way hands the path to a shell; this hands it to xdg-open as it is.
    juce::ChildProcess open;

    if (!open.start (juce::StringArray{opener.getFullPathName(), folder.getFullPathName()}, 0))
        return false;

    return open.waitForProcessToFinish (openFolderTimeoutMs) && open.getExitCode() == 0;
}
} // namespace SupportReport
