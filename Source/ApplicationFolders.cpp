/*
 * Works out the application's paths from the place of the executable and the user's Desktop. The
 * bundle, keys and definition lookups share one test for an installed layout, which is made anew
 * on each call. An empty juce::File stands for "not installed", so results are compared with it
 * before a child path is built.
 */
#include "ApplicationFolders.h"

namespace
{
/** <prefix>/share/quarn7-updater when the executable is installed in <prefix>/bin, else none. */
juce::File installedShareFolder()
{
    const auto executableFolder =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    const auto installed = executableFolder.getSiblingFile ("share").getChildFile ("quarn7-updater");

    // For /usr/bin/NAME the candidate is /usr/share/quarn7-updater; a bin folder without that
    // sibling still counts as a build tree.
    if (executableFolder.getFileName() == "bin" && installed.isDirectory())
        return installed;

    return {};
}
} // namespace

namespace ApplicationFolders
{
juce::File getBundleFolder()
{
    const auto installed = installedShareFolder();

    if (installed != juce::File())
        return installed;

    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
}

juce::StringArray getFirmwareFolders()
{
    return { getBundleFolder().getFullPathName() + "/Contents/Resources/dist",
             juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getFullPathName() };
}

juce::File getSystemKeysFolder()
{
    const auto installed = installedShareFolder();
    return installed != juce::File() ? installed.getChildFile ("keys") : juce::File();
}

juce::File getDefinitionFile()
{
    const auto onDesktop =
        juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getChildFile ("StateMachines.xml");

    if (onDesktop.existsAsFile())
        return onDesktop;

    return getBundleFolder().getChildFile ("Contents/Resources/StateMachines.xml");
}
} // namespace ApplicationFolders
