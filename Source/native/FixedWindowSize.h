#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    Tells the window manager that a window has one size: its size now as both the least and the
    most it may take (X11's WM_NORMAL_HINTS), so that a window manager that ignores the Motif hints
    cannot stretch it either. JUCE sets such hints for a window without a resize border, but writes
    over them with only the size and the position each time it sets the window's bounds: call this
    after every change of size. Elsewhere than on Linux it does nothing.
*/
namespace FixedWindowSize
{
void apply (juce::Component& window);
}
