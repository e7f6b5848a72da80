#pragma once

#include <juce_core/juce_core.h>

/** Why a package file the owner named (--package, Open Package..., a drop) cannot be used. */
namespace PackageProblem
{
/** One sentence that names the file and the reason: "The firmware package PATH cannot be used:
    not a ZIP archive." */
juce::String sentence (const juce::File& package, const juce::String& problem);

/** The sentence for a package named on the command line that discovery left out, from its list
    of what it left out ("PATH: REASON" each); empty when it was not left out. */
juce::String ofNamed (const juce::File& package, const juce::StringArray& leftOut);
} // namespace PackageProblem
