#pragma once

#include <juce_core/juce_core.h>

/**
    Where the application looks for its firmware packages and its definition document.

    The folder that stands for the application bundle: in a build tree the folder that holds the
    executable; once installed (the executable in <prefix>/bin) <prefix>/share/quarn7-updater.
    Under it "Contents/Resources/dist" holds packages and "Contents/Resources/StateMachines.xml"
    may override the built-in document; the user's Desktop comes after it for packages and before
    it for the document.
*/
namespace ApplicationFolders
{
juce::File getBundleFolder();

/** The bundle's "/Contents/Resources/dist", then the Desktop: later folders win on equal versions. */
juce::StringArray getFirmwareFolders();

/** The system keys folder, <prefix>/share/quarn7-updater/keys, when the program is installed;
    none in a build tree (juce::File()). Its keys are trusted only where root alone may change it. */
juce::File getSystemKeysFolder();

/** "StateMachines.xml" on the Desktop if it exists, else the bundle's copy (which may not exist:
    then the built-in document is used). */
juce::File getDefinitionFile();
} // namespace ApplicationFolders
