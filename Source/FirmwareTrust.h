#pragma once

#include "engine/SignaturePolicy.h"

#include <juce_core/juce_core.h>

#include <memory>

/**
    The keys a program of this build trusts: those built in at build time (TFU_TRUSTED_KEYS),
    then those of the system keys folder (ApplicationFolders::getSystemKeysFolder), then one given
    for a run (--trust-key). No folder the user's programs can write is trusted.
*/
namespace FirmwareTrust
{
/** The built-in keys and the system folder's; each key left out, and why, is added to notes. */
std::shared_ptr<TrustedKeys> standardKeys (juce::StringArray& notes);

/** Why the file cannot be trusted for a run (not a public key, an unfit name), empty when it can. */
juce::String checkKeyFile (const juce::File& file);

/** Trusts the key of the file too; the text that says so, for the run's output and log, or the
    reason it cannot in problem. */
juce::String trustKeyFile (TrustedKeys& keys, const juce::File& file, juce::String& problem);
} // namespace FirmwareTrust
