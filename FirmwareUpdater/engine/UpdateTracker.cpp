/*
 * Works out from a machine's instructions which states belong to an update, then follows the
 * running machine by state name. Reading the machine reduces each state to a summary and walks the
 * transitions between them, which fills the image list and the sets of update and resting states.
 * Entered states and progress reports are afterwards only looked up in these, and listeners hear
 * of a change, not of each report. Reading adds to the collections without clearing them, so a
 * tracker serves one machine.
 */
#include "engine/UpdateTracker.h"

#include "engine/FirmwareUpdaterStatesMachine.h"
#include "midi/SysexSender.h"

#include <algorithm>
#include <deque>
#include <map>

namespace
{
using State = FirmwareUpdater::State;

// Such a message is sent like an image but is none; counted as one, it would raise the n of "image
// k of n" and make its state an update state.
bool isDeviceCommand (const juce::String& messageKind)
{
    return messageKind == "panel update state";
}

/** What a state does: whether it erases or sends an image, where it goes by itself, and where
    its enabled buttons go. */
struct StateSummary
{
    bool erases = false;
    bool sendsImage = false;
    // Points into the machine's own instructions, so it is used only while watch runs; imageOf
    // copies what is kept.
    const State::SendSysExInstruction* image = nullptr; ///< the first image it sends
    std::vector<juce::String> automaticTargets;
    std::vector<juce::String> buttonTargets;
};

// Adds to the summary instead of starting a new one, so that the recursion into checks gathers
// everything in one place.
void summarise (const FirmwareUpdater::InstructionList& instructions, StateSummary& summary)
{
    for (const auto& instruction : instructions)
    {
        if (auto* send = dynamic_cast<const State::SendSysExInstruction*> (instruction.get()))
        {
            if (send->getMessageKind() == "erase")
                summary.erases = true;
            else if (!isDeviceCommand (send->getMessageKind()))
            {
                summary.sendsImage = true;

                // A state counts as one image however many it sends, with the pacing of the first.
                if (summary.image == nullptr)
                    summary.image = send;
            }

            for (const auto& entry : send->_pollingStates)
                summary.automaticTargets.push_back (entry.second);
        }
        else if (auto* go = dynamic_cast<const State::GotoStateInstruction*> (instruction.get()))
        {
            summary.automaticTargets.push_back (go->getState());
        }
        else if (auto* check = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
        {
            // The condition is not evaluated: what a check might do counts as something the state
            // does.
            summarise (check->_instructions, summary);
        }
        else if (auto* button = dynamic_cast<const State::ButtonInstruction*> (instruction.get()))
        {
            // Only a button the document itself enables, and that leads somewhere, gives the owner
            // a way on.
            if (button->getState() == "enabled" && button->getGotoState().isNotEmpty())
                summary.buttonTargets.push_back (button->getGotoState());
        }
    }
}

StateSummary summarise (const State& state)
{
    StateSummary summary;
    summarise (state._instructions, summary);

    // Polling answers and the timeout can hang on the state as well as on a send instruction; both
    // move the machine without the owner.
    for (const auto& entry : state._pollingStates)
        summary.automaticTargets.push_back (entry.second);

    if (auto found = state._attributes.find ("timeoutState"); found != state._attributes.end())
        summary.automaticTargets.push_back (found->second);

    return summary;
}
// Needs a summary with sendsImage set, since only then is the image pointer not null.
UpdateTracker::Image imageOf (const juce::String& stateName, const StateSummary& summary)
{
    return {stateName, summary.image->getMessageKind(), summary.image->getPacketSize(), summary.image->getWaitTime()};
}
} // namespace

// Rounds up to whole packets: 1000 bytes in packets of 256 give 1255 / 256 = 4 pauses, the last
// after a short packet, and 0 bytes give none. The packet size must not be 0.
double UpdateTracker::Image::secondsToSend (juce::int64 bytes) const
{
    // The sender's own pacing: a pause after each block, by its length and the wait time.
    const auto packets = (bytes + packetSize - 1) / packetSize;
    return (double)packets * SysexSender::pauseAfterBlock (waitTime, (unsigned int)packetSize) / 1000.0;
}

int UpdateTracker::indexOfImage (const juce::String& imageState) const
{
    for (size_t i = 0; i < images.size(); ++i)
        if (images[i].state == imageState)
            return (int)i;

    return -1;
}

void UpdateTracker::watch (const FirmwareUpdater::StatesMachine& machine)
{
    std::map<juce::String, StateSummary> summaries;

    for (const auto& entry : machine._states)
        summaries[entry.first] = summarise (*entry.second);

    for (const auto& [name, summary] : summaries)
        if (summary.erases || summary.sendsImage)
            updateStates.insert (name);

    // Breadth first from the initial state along the transitions the machine takes by itself:
    // the images in the order reached, and the states before any update.
    std::map<juce::String, int> distance{{machine._initialState, 0}};
    std::deque<juce::String> queue{machine._initialState};

    while (!queue.empty())
    {
        const auto name = queue.front();
        queue.pop_front();
        const auto found = summaries.find (name);

        // A transition may name a state the machine does not have; the walk ends there.
        if (found == summaries.end())
            continue;

        if (found->second.sendsImage)
            images.push_back (imageOf (name, found->second));

        // emplace succeeds only for a state not seen before, so loops between states end and each
        // image is listed once, at its first place.
        for (const auto& target : found->second.automaticTargets)
            if (distance.emplace (target, distance[name] + 1).second)
                queue.push_back (target);
    }

    // Images the machine cannot reach by itself, such as those behind a button, follow in name
    // order, so that every image state has a number.
    for (const auto& [name, summary] : summaries)
        if (summary.sendsImage && indexOfImage (name) < 0)
            images.push_back (imageOf (name, summary));

    // The states before any update: reached from the initial state without passing one.
    std::set<juce::String> reached{machine._initialState};
    queue = {machine._initialState};

    while (!queue.empty())
    {
        const auto name = queue.front();
        queue.pop_front();

        // An update state is not walked through, so what lies only behind it does not count as
        // resting.
        if (updateStates.count (name) != 0)
            continue;

        restingStates.insert (name);

        if (const auto found = summaries.find (name); found != summaries.end())
            for (const auto& target : found->second.automaticTargets)
                if (reached.insert (target).second)
                    queue.push_back (target);
    }

    // A page shown after a failed transfer may be reachable only through update states, yet its
    // button starts the update again. Without this step, entering it would leave the update under
    // way.
    for (const auto& [name, summary] : summaries)
        for (const auto& target : summary.buttonTargets)
            if (updateStates.count (target) != 0 && updateStates.count (name) == 0)
                restingStates.insert (name);
}

void UpdateTracker::stateEntered (const juce::String& newStateName)
{
    stateName = newStateName;
    sending = false;

    // Other states keep the last number, so it still holds while the instrument restarts between
    // images.
    if (const auto index = indexOfImage (newStateName); index >= 0)
        imageNumber = index + 1;

    // A state in neither set changes nothing: it may lie between two images or come before the
    // first.
    if (updateStates.count (newStateName) != 0)
        setUnderWay (true);
    else if (restingStates.count (newStateName) != 0)
        setUnderWay (false);
}

void UpdateTracker::progressChanged (double progress)
{
    sending = progress > 0.0 && progress < 1.0;

    // With two images, progress 1.0 in the first leaves the update under way and in the second
    // ends it. The state is checked too, so that progress reported outside an update state does
    // not count.
    if (progress >= 1.0 && imageNumber == getImageCount() && updateStates.count (stateName) != 0)
        setUnderWay (false);
}

// Listeners cannot be removed, so whatever one captures must live as long as the tracker may
// report. A new listener is not told the current state.
void UpdateTracker::addListener (std::function<void (bool)> listener)
{
    listeners.push_back (std::move (listener));
}

void UpdateTracker::setUnderWay (bool isNowUnderWay)
{
    // Repeated reports stop here, so listeners hear true and false strictly in turn.
    if (underWay == isNowUnderWay)
        return;

    // Set before the calls, so that a listener asking isUnderWay gets the new value.
    underWay = isNowUnderWay;

    for (const auto& listener : listeners)
        listener (underWay);
}
