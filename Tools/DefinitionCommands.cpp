#include "Commands.h"

namespace tfu
{
int check (const juce::StringArray&) { return usageError ("check", "not available yet"); }
int devices (const juce::StringArray&) { return usageError ("devices", "not available yet"); }
int graph (const juce::StringArray&) { return usageError ("graph", "not available yet"); }
} // namespace tfu
