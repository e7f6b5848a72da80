#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/**
    Windows that paint when something may have changed instead of at the display's rate.

    JUCE's X11 windows each run a timer at the display's refresh rate (100 Hz when the display does
    not tell) that looks for regions to paint: about a hundred wake-ups a second for as long as a
    window exists, however still it is. While this object exists, the windows made get no such
    timer. It paints their pending regions itself, at the same rate, while something may have
    changed: a component of a watched window asked for a repaint, a window that is not watched
    (a menu, an alert, a dialog) is open, the screen's windows changed (one of this process was
    made, or another window moved off one of them), or a paint waits for the X server to finish
    the one before. Once it has painted everything it stops until the next.

    Made on the message thread before the windows it serves, and one at a time; the windows made
    while it exists paint only while it does, so it goes with them. Elsewhere than on Linux it
    does nothing.
*/
class RepaintsOnDemand
{
public:
    RepaintsOnDemand();
    ~RepaintsOnDemand();

    /** Notes the repaints that the components of this desktop window ask for, so that the window
        needs no painting at the display's rate while it is the only one open. The window stays
        watched until it is deleted; it must not buffer itself to an image. */
    void watch (juce::Component& window);

private:
    class Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE (RepaintsOnDemand)
};
