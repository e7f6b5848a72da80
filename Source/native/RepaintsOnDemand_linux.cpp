// JUCE's X11 declarations come with its header only when asked for, before its first inclusion.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "RepaintsOnDemand.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace
{
/** The refresh rate that leaves JUCE's X11 windows without a timer: they start theirs at the
    display's rate in Hz, and a rate below 1 stops a timer instead of starting it. */
constexpr double rateWithoutTimer = -1.0;

/** JUCE's own choice for its windows: the main display's rate, else 100 Hz. */
int framePeriodOf (const juce::Displays& displays)
{
    const auto* display = displays.getPrimaryDisplay();
    const int hz = display != nullptr ? juce::roundToInt (display->verticalFrequencyHz.value_or (0.0)) : 0;
    return 1000 / (hz > 0 ? hz : 100);
}

juce::Displays& desktopDisplays()
{
    // Desktop hands its display list out read-only; the list itself is not a constant.
    return const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());
}
} // namespace

class RepaintsOnDemand::Pimpl : private juce::Timer
{
public:
    Pimpl() : framePeriodMs (framePeriodOf (desktopDisplays()))
    {
        for (auto& display : desktopDisplays().displays)
            foundRates.push_back (display.verticalFrequencyHz);

        leaveWindowsWithoutTimers();
        followWindowChanges();
    }

    ~Pimpl() override
    {
        stopTimer();

        if (ownConnection != nullptr)
        {
            auto* x11 = juce::X11Symbols::getInstance();
            juce::LinuxEventLoop::unregisterFdCallback (x11->xConnectionNumber (ownConnection));
            x11->xCloseDisplay (ownConnection);
        }

        // Windows made from now on paint as JUCE has them paint.
        auto& displays = desktopDisplays().displays;

        if ((size_t)displays.size() == foundRates.size())
            for (size_t i = 0; i < foundRates.size(); ++i)
                displays.getReference ((int)i).verticalFrequencyHz = foundRates[i];
    }

    void watch (juce::Component& window)
    {
        watched.add (&window);
        window.setCachedComponentImage (new ChangeNotifier (window, this));
        notePossibleChange();
    }

private:
    /** Stands as the cached image of a watched window, which the window only asks to forget
        regions; it hands each repaint on and caches nothing. */
    class ChangeNotifier : public juce::CachedComponentImage
    {
    public:
        ChangeNotifier (juce::Component& windowToWatch, Pimpl* ownerToTell)
            : window (windowToWatch), owner (ownerToTell)
        {
        }

        // Only a window inside another component paints through its cached image: as it would without.
        void paint (juce::Graphics& g) override { window.paintEntireComponent (g, false); }

        bool invalidateAll() override
        {
            tell();
            return true;
        }

        bool invalidate (const juce::Rectangle<int>&) override
        {
            tell();
            return true;
        }

        void releaseResources() override {}

    private:
        void tell()
        {
            if (auto* pimpl = owner.get())
                pimpl->notePossibleChange();
        }

        juce::Component& window;
        juce::WeakReference<Pimpl> owner;
    };

    void leaveWindowsWithoutTimers()
    {
        for (auto& display : desktopDisplays().displays)
            display.verticalFrequencyHz = rateWithoutTimer;
    }

    /** A connection of its own to the X server, told of every change among the screen's
        windows (one made, mapped, moved, restacked, unmapped, destroyed): a new window of this
        process, or an expose of one that another window uncovered; and of the exposes of this
        process's windows themselves (see hearExposes). JUCE's own connection cannot tell: it may
        read such events while it waits for a reply, and its descriptor then stays silent. */
    void followWindowChanges()
    {
        auto* windowSystem = juce::XWindowSystem::getInstance();

        if (windowSystem == nullptr || !windowSystem->isX11Available())
            return;

        auto* x11 = juce::X11Symbols::getInstance();
        ownConnection = x11->xOpenDisplay (nullptr);

        if (ownConnection == nullptr)
            return;

        x11->xSelectInput (ownConnection, x11->xDefaultRootWindow (ownConnection), SubstructureNotifyMask);
        x11->xFlush (ownConnection);

        juce::LinuxEventLoop::registerFdCallback (x11->xConnectionNumber (ownConnection),
                                                  [this, x11] (int)
                                                  {
                                                      while (x11->xPending (ownConnection) > 0)
                                                      {
                                                          XEvent event;
                                                          x11->xNextEvent (ownConnection, &event);

                                                          if (event.type == Expose)
                                                              repaintExposed (event.xexpose.window);
                                                      }

                                                      notePossibleChange();
                                                  });
    }

    /** Asks this connection for the exposes of the windows of this process it has not heard yet.
        JUCE's connection hears them too and marks their regions to paint, but only its timer
        would look for those: an expose it reads after the last frame (a window grown by a
        resize) would stay unpainted until the next change. */
    void hearExposes()
    {
        if (ownConnection == nullptr)
            return;

        auto* x11 = juce::X11Symbols::getInstance();
        std::set<::Window> windows;
        bool asked = false;

        for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        {
            if (auto* peer = juce::ComponentPeer::getPeer (i))
            {
                const auto window = (::Window)peer->getNativeHandle();
                windows.insert (window);

                if (exposesHeard.count (window) == 0)
                {
                    x11->xSelectInput (ownConnection, window, ExposureMask);
                    asked = true;
                }
            }
        }

        // Only windows that still exist: a later window may get the number of one gone.
        exposesHeard = std::move (windows);

        if (asked)
            x11->xFlush (ownConnection);
    }

    /** The whole window of this process that the server exposed is painted on the next frame. */
    static void repaintExposed (::Window exposed)
    {
        for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
            if (auto* peer = juce::ComponentPeer::getPeer (i))
                if ((::Window)peer->getNativeHandle() == exposed)
                    peer->getComponent().repaint();
    }

    void notePossibleChange()
    {
        changedSinceLastFrame = true;

        if (!isTimerRunning())
            startTimer (framePeriodMs);
    }

    bool isWatched (juce::Component* window)
    {
        watched.removeIf ([] (const auto& each) { return each == nullptr; });
        return std::any_of (watched.begin(), watched.end(), [window] (const auto& each) { return each == window; });
    }

    void timerCallback() override
    {
        changedSinceLastFrame = false;
        bool otherWindowOpen = false;
        bool paintsHeldBack = false;
        auto* windowSystem = juce::XWindowSystem::getInstance();

        // A refresh of the display list brings the rates back, for the windows made after it.
        leaveWindowsWithoutTimers();
        hearExposes();

        // As JUCE's own timer does: completed paints first, then whatever waits to be painted. A
        // window whose last paint the server has not finished yet is painted a frame later.
        for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        {
            if (auto* peer = juce::ComponentPeer::getPeer (i))
            {
                const auto window = (::Window)peer->getNativeHandle();
                windowSystem->processPendingPaintsForWindow (window);
                paintsHeldBack = paintsHeldBack || windowSystem->getNumPaintsPendingForWindow (window) > 0;
                peer->performAnyPendingRepaintsNow();
                otherWindowOpen = otherWindowOpen || !isWatched (&peer->getComponent());
            }
        }

        // The paints are requests still in the connection's buffer, which JUCE's own timer flushes
        // on its next look at the completed ones.
        juce::X11Symbols::getInstance()->xFlush (windowSystem->getDisplay());

        if (!changedSinceLastFrame && !otherWindowOpen && !paintsHeldBack)
            stopTimer();
    }

    const int framePeriodMs;
    std::vector<std::optional<double>> foundRates;
    juce::Array<juce::Component::SafePointer<juce::Component>> watched;
    ::Display* ownConnection = nullptr;
    std::set<::Window> exposesHeard; ///< windows whose exposes ownConnection hears
    bool changedSinceLastFrame = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Pimpl)
};

RepaintsOnDemand::RepaintsOnDemand() : pimpl (std::make_unique<Pimpl>()) {}
RepaintsOnDemand::~RepaintsOnDemand() = default;

void RepaintsOnDemand::watch (juce::Component& window)
{
    pimpl->watch (window);
}
