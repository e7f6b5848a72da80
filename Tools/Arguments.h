#pragma once

#include <juce_core/juce_core.h>

namespace tfu
{
/** Simple option reading shared by the commands. */
class Arguments
{
public:
    Arguments (const juce::StringArray& args, juce::StringArray optionsWithValue, juce::StringArray flags);

    bool wantsHelp() const;
    juce::String getError() const; ///< empty when the arguments are well formed
    juce::String getValue (const juce::String& option, const juce::String& fallback = {}) const;
    bool has (const juce::String& option) const;
    const juce::StringArray& getPositional() const { return positional; }

private:
    juce::StringPairArray values;
    juce::StringArray present, positional;
    juce::String error;
    bool help = false;
};
} // namespace tfu
