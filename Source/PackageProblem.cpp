/*
 * Turns a refused package file into one readable sentence, finding the reason in discovery's list
 * by path.
 */
#include "PackageProblem.h"

namespace PackageProblem
{
juce::String sentence (const juce::File& package, const juce::String& problem)
{
    return "The firmware package " + package.getFullPathName() + " cannot be used: " + problem + ".";
}

juce::String ofNamed (const juce::File& package, const juce::StringArray& leftOut)
{
    if (package == juce::File())
        return {};

    // The colon keeps "/a/fw.zip" from matching an entry for "/a/fw.zip2: ..."; the first match
    // wins.
    const auto prefix = package.getFullPathName() + ": ";

    for (const auto& entry : leftOut)
        if (entry.startsWith (prefix))
            return sentence (package, entry.substring (prefix.length()));

    return {};
}
} // namespace PackageProblem
