// macOS windows without a resize border keep their size: there is nothing to tell.

#include "FixedWindowSize.h"

namespace FixedWindowSize
{
void apply (juce::Component&) {}
} // namespace FixedWindowSize
