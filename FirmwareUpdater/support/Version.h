#pragma once

#include <juce_core/juce_core.h>

/**
    The two forms of a firmware version, shared by the protocol and the packages: the text
    major.minor.build[pN] and the number major × 1000000 + minor × 10000 + build × 100 + patch,
    where a version without a patch counts as patch 99, so that a release sorts above its patches.
    A number below 0 means no version.
*/
namespace Version
{
int toNumber (const juce::String& versionText);
juce::String toText (int number);
juce::String text (int major, int minor, int build);
juce::String text (int major, int minor, int build, int patch);
} // namespace Version
