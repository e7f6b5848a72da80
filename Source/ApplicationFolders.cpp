#include "ApplicationFolders.h"

namespace ApplicationFolders
{
juce::File getBundleFolder()
{
    const auto executableFolder =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    const auto installed = executableFolder.getSiblingFile ("share").getChildFile ("quarn7-updater");

    if (executableFolder.getFileName() == "bin" && installed.isDirectory())
        return installed;

    return executableFolder;
}

juce::StringArray getFirmwareFolders()
{
    return { getBundleFolder().getFullPathName() + "/Contents/Resources/dist",
             juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getFullPathName() };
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
