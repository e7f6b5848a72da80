#pragma once

#include "engine/FirmwareUpdater.h"

#include <functional>
#include <set>
#include <vector>

/**
    Follows a running machine from the engine's reports and tells when an update is under way:
    from the first erase or transfer until the last image has been sent, so that quitting can ask
    first and the computer can be kept awake. What counts is read from the machine itself:

    - update states hold an erase or an image transfer (a SendSysEx that is no device command);
    - the images are numbered in the order the machine reaches them from its initial state, so
      "image k of n" holds also for an update resumed half-way;
    - the update is over once the last image has been sent, or when the machine comes back to
      where an update begins: a state reached from the initial state without passing an update
      state, or a state whose enabled button starts an update (the owner's turn again).

    Between two images (the instrument restarting) the update stays under way. Message thread.
*/
class UpdateTracker
{
public:
    UpdateTracker() = default;

    /** Reads the machine; before the engine starts. Without it nothing is ever under way. */
    void watch (const FirmwareUpdater::StatesMachine& machine);

    void stateEntered (const juce::String& stateName);
    void progressChanged (double progress);

    /** An image the machine sends, with the pacing its document gives it. */
    struct Image
    {
        juce::String state, messageKind;
        int packetSize = 256;
        float waitTime = 0.5f;

        /** How long the sender takes for that many bytes at this pacing, in seconds. */
        double secondsToSend (juce::int64 bytes) const;
    };

    const std::vector<Image>& getImages() const { return images; }

    bool isUnderWay() const { return underWay; }
    bool isSending() const { return sending; }         ///< an image is being sent
    int getImageNumber() const { return imageNumber; } ///< 1-based; 0 before the first image
    int getImageCount() const { return (int)images.size(); }
    juce::String getStateName() const { return stateName; }

    /** Called with true when an update begins and false when it is over. */
    void addListener (std::function<void (bool underWay)> listener);

private:
    void setUnderWay (bool isNowUnderWay);
    int indexOfImage (const juce::String& imageState) const;

    std::vector<Image> images; ///< in the order reached
    std::set<juce::String> updateStates, restingStates;
    juce::String stateName;
    bool underWay = false;
    bool sending = false;
    int imageNumber = 0;
    std::vector<std::function<void (bool)>> listeners;
};
