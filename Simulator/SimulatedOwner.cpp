#include "SimulatedOwner.h"

#include <juce_events/juce_events.h>

#include <atomic>

namespace
{
// The built-in machines' requests to restart the instrument into its bootloader. The Aurelon's
// other text with the same buttons ("...an power the Aurelon on, or simply press 'Install'") is
// shown by its bootloader, which the owner answers with the Install button instead.
const char* const bootloaderRestartRequests[] = {
    "Move the Pitch Wheel all the way up",                        // Quarn 7, texts T2 and T4
    "press and hold ROOT, SCALE and SETUP buttons then power on", // Aurelon, "Idle, device detected"
};

const char* const successTexts[] = { "Installation successful.", "Update successful." };

bool isSuccess (const juce::String& instructions)
{
    for (const auto* text : successTexts)
        if (instructions.trim() == text)
            return true;

    return false;
}

bool asksForBootloaderRestart (const juce::String& instructions)
{
    for (const auto* request : bootloaderRestartRequests)
        if (instructions.contains (request))
            return true;

    return false;
}
} // namespace

/**
    A request is tied to the state (and, for the button, to the button's report) in which it was
    seen: a state change or a button that no longer offers "Install" cancels what is pending, so a
    late click never lands on another state's button.
*/
class SimulatedOwner::Impl
{
public:
    Impl (SimulatedInstrument& instrumentToHandle, std::function<void (juce::String)> clickButton)
        : instrument (instrumentToHandle), shared (std::make_shared<Shared>())
    {
        shared->clickButton = std::move (clickButton);
    }

    ~Impl()
    {
        actions.stop();
        shared.reset(); // a click already posted to the message thread finds nobody
    }

    void stateChanged (const juce::String& newState)
    {
        ++shared->stateGeneration;
        restartRequested = false;
        installRequested = false;

        if (newState == "Download complete" && ! persistent)
            shared->finished = true;
    }

    void updateTextField (const juce::String& name, const juce::String& text, bool visible)
    {
        if (persistent && name == "InstructionsField" && visible)
        {
            if (isSuccess (text))
                shared->finished = true;
            else if (text.contains ("try again") && ! shared->finished && ! restartRequested)
                reconnectAfterFailure();
        }

        if (shared->finished || restartRequested || name != "InstructionsField" || ! visible
            || ! asksForBootloaderRestart (text))
            return;

        restartRequested = true;
        const int stateGeneration = shared->stateGeneration;

        actions.after (reactionMs, [this, stateGeneration] {
            if (shared->stillInState (stateGeneration))
            {
                instrument.controlsMoved();
                instrument.powerCycle (SimulatedInstrument::Mode::bootloader);
            }
        });
    }

    void updateButton (const juce::String& name, const juce::String& text, bool enabled)
    {
        if (name != "InstallCancel")
            return;

        if (! enabled || text != "Install")
        {
            ++shared->buttonGeneration;
            installRequested = false;
            return;
        }

        if (shared->finished || installRequested)
            return;

        installRequested = true;
        const int stateGeneration = shared->stateGeneration;
        const int buttonGeneration = shared->buttonGeneration;
        std::weak_ptr<Shared> weakShared = shared;

        actions.after (reactionMs, [weakShared, stateGeneration, buttonGeneration] {
            juce::MessageManager::callAsync ([weakShared, stateGeneration, buttonGeneration] {
                if (auto alive = weakShared.lock())
                    if (alive->stillInState (stateGeneration) && alive->buttonGeneration == buttonGeneration)
                        alive->clickButton ("InstallCancel");
            });
        });
    }

    void setReactionTime (int milliseconds) { reactionMs = juce::jmax (0, milliseconds); }
    void setPersistent (bool shouldPersist) { persistent = shouldPersist; }

private:
    void reconnectAfterFailure()
    {
        restartRequested = true;
        const int stateGeneration = shared->stateGeneration;
        const auto mode = instrument.getModel() == SimulatedInstrument::Model::aurelon
                              ? SimulatedInstrument::Mode::bootloader
                              : SimulatedInstrument::Mode::application;

        actions.after (reactionMs, [this, stateGeneration, mode] {
            if (shared->stillInState (stateGeneration))
                instrument.powerCycle (mode);
        });
    }

    /** What the timer thread and the posted clicks read. */
    struct Shared
    {
        bool stillInState (int generation) const { return ! finished && stateGeneration == generation; }

        std::function<void (juce::String)> clickButton;
        std::atomic<int> stateGeneration { 0 };
        std::atomic<int> buttonGeneration { 0 };
        std::atomic<bool> finished { false };
    };

    SimulatedInstrument& instrument;
    std::shared_ptr<Shared> shared;
    std::atomic<int> reactionMs { 1500 };
    bool persistent = false; ///< set before the first report

    // Message thread only: what has been acted on in the current state.
    bool restartRequested = false;
    bool installRequested = false;

    SimulatedInstrument::DelayedActions actions { "SimulatedOwner" };
};

SimulatedOwner::SimulatedOwner (SimulatedInstrument& instrument, std::function<void (juce::String buttonName)> clickButton)
    : impl (std::make_unique<Impl> (instrument, std::move (clickButton)))
{
}

SimulatedOwner::~SimulatedOwner() = default;

void SimulatedOwner::stateChanged (const juce::String&, const juce::String& newState)
{
    impl->stateChanged (newState);
}

void SimulatedOwner::updateTextField (const juce::String& name, const juce::String& text, bool visible)
{
    impl->updateTextField (name, text, visible);
}

void SimulatedOwner::updateButton (const juce::String& name, const juce::String& text, bool enabled)
{
    impl->updateButton (name, text, enabled);
}

void SimulatedOwner::setReactionTime (int milliseconds)
{
    impl->setReactionTime (milliseconds);
}

void SimulatedOwner::setPersistent (bool persistent)
{
    impl->setPersistent (persistent);
}
