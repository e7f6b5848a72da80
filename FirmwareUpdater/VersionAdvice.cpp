/*
 * Ranks a chosen version against the installed one by turning both into numbers, and words the
 * result for the owner; if either text is no version, the relation is unknown and the advice is
 * empty.
 */
#include "VersionAdvice.h"

#include "MIDIPortsSelector.h"

namespace VersionAdvice
{
namespace
{
bool isVersion (const juce::String& text)
{
    // Only text that survives the trip to a number and back unchanged counts as a version, so a
    // text the conversion would alter is never ranked.
    return text.isNotEmpty() &&
           MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (text)) == text;
}
} // namespace

Relation compare (const juce::String& installedVersion, const juce::String& chosenVersion)
{
    const auto installed = installedVersion.trim();
    const auto chosen = chosenVersion.trim();

    if (!isVersion (installed) || !isVersion (chosen))
        return Relation::unknown;

    // Chosen minus installed, so a positive difference means the chosen version is the newer one.
    const auto difference =
        MIDIPortsSelector::stringVersionToInt (chosen) - MIDIPortsSelector::stringVersionToInt (installed);
    return difference > 0 ? Relation::newer : difference == 0 ? Relation::same : Relation::older;
}

juce::String describe (const juce::String& installedVersion, const juce::String& chosenVersion)
{
    switch (compare (installedVersion, chosenVersion))
    {
    case Relation::same:
        return "Version " + chosenVersion.trim() +
               " is already installed: the instrument is already up to date; installing again is only "
               "needed to repair it.";
    case Relation::older:
        return "Version " + chosenVersion.trim() + " is older than the installed " + installedVersion.trim() +
               ": installing it is a downgrade.";
    case Relation::newer:
    case Relation::unknown:
        break;
    }

    return {};
}
} // namespace VersionAdvice
