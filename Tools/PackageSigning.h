#pragma once

#include "Commands.h"
#include "packages/MinisignSecretKey.h"
#include "packages/TrustedKeys.h"

#include <juce_core/juce_core.h>

#include <memory>

/** What the toolbox's package commands share for signatures: the maker's key, the device a
    package is for, and the keys a command trusts. */
namespace PackageSigning
{
/** The maker's secret key of a file; its password (PasswordPrompt) is asked only when the key
    is encrypted. */
std::unique_ptr<MinisignSecretKey> loadKey (const juce::File& file, juce::String& problem);

/** The device a package of these images is signed for: deviceName when given (its machine must
    ask for exactly these images), else the one machine of the document that does. */
juce::String findDevice (const juce::String& documentText, const juce::String& deviceName,
                         const juce::StringArray& imageNames, const juce::String& digestListName,
                         juce::String& problem);

/** The keys a command trusts: the built-in ones, the system keys folder's and, with
    --trust-key FILE, that one, which it says on standard error; what is left out is warned of.
    Null, with a usage problem, when the --trust-key file cannot be trusted. */
std::shared_ptr<TrustedKeys> trustedKeys (const tfu::Arguments& arguments, const juce::String& command,
                                          juce::String& usageProblem);

/** Writes a file that must not exist yet, with these permissions, not following a link. */
juce::String writeNewFile (const juce::File& file, const juce::String& text, int mode);
} // namespace PackageSigning
