// JUCE's X11 declarations come with its header only when asked for, before its first inclusion.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "FixedWindowSize.h"

namespace FixedWindowSize
{
void apply (juce::Component& window)
{
    auto* peer = window.getPeer();
    auto* windowSystem = juce::XWindowSystem::getInstance();

    if (peer == nullptr || windowSystem == nullptr || !windowSystem->isX11Available())
        return;

    auto* x11 = juce::X11Symbols::getInstance();
    auto* display = windowSystem->getDisplay();
    const auto handle = (::Window) (juce::pointer_sized_uint)peer->getNativeHandle();
    const auto bounds = (peer->getBounds().toDouble() * peer->getPlatformScaleFactor()).toNearestInt();

    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* hints = x11->xAllocSizeHints();

    if (hints == nullptr)
        return;

    // The size and position JUCE gives, and the one size the window has.
    hints->flags = USSize | USPosition | PMinSize | PMaxSize;
    hints->x = bounds.getX();
    hints->y = bounds.getY();
    hints->width = hints->min_width = hints->max_width = bounds.getWidth();
    hints->height = hints->min_height = hints->max_height = bounds.getHeight();
    x11->xSetWMNormalHints (display, handle, hints);
    x11->xFree (hints);
    x11->xFlush (display);
}
} // namespace FixedWindowSize
