// Only the X11 windows are served; on macOS the windows paint as JUCE has them paint.

#include "RepaintsOnDemand.h"

class RepaintsOnDemand::Pimpl
{
};

RepaintsOnDemand::RepaintsOnDemand() = default;
RepaintsOnDemand::~RepaintsOnDemand() = default;

void RepaintsOnDemand::watch (juce::Component&) {}
