#include "SupportReport.h"

#include "support/Logging.h"

namespace SupportReport
{
namespace
{
constexpr int reportTimeoutMs = 60000;
}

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

bool openLogFolder()
{
    const auto folder = tfu_log_file().getParentDirectory();
    return folder.createDirectory().wasOk() && folder.startAsProcess();
}
} // namespace SupportReport
