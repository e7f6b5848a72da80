#include "Commands.h"

namespace tfu
{
int ports (const juce::StringArray&) { return usageError ("ports", "not available yet"); }
int inquire (const juce::StringArray&) { return usageError ("inquire", "not available yet"); }
} // namespace tfu
