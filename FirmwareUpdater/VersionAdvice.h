#pragma once

#include <juce_core/juce_core.h>

/**
    How the chosen package's version stands to the instrument's installed one, and what to tell the
    owner about it. Both front ends show the same words; installing stays possible in every case.
*/
namespace VersionAdvice
{
enum class Relation
{
    unknown, ///< either text is not a version (no instrument yet, "Unknown")
    newer,   ///< the chosen version is newer: an ordinary update
    same,    ///< already installed
    older    ///< a downgrade
};

Relation compare (const juce::String& installedVersion, const juce::String& chosenVersion);

/** One sentence for the owner; empty for an ordinary update or when either version is unknown. */
juce::String describe (const juce::String& installedVersion, const juce::String& chosenVersion);
} // namespace VersionAdvice
