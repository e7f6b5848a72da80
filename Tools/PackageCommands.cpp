#include "Commands.h"

namespace tfu
{
int pack (const juce::StringArray&) { return usageError ("pack", "not available yet"); }
int verify (const juce::StringArray&) { return usageError ("verify", "not available yet"); }
int list (const juce::StringArray&) { return usageError ("list", "not available yet"); }
int demoPackage (const juce::StringArray&) { return usageError ("demoPackage", "not available yet"); }
} // namespace tfu
