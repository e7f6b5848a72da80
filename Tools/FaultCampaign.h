#pragma once

#include "SimulatedInstrument.h"

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

/**
    The parts of `tfu soak` that are plain data: the fault kinds, the plan of a trial drawn from
    the campaign's seed, a trial's result as one line of text, and the campaign that runs trials
    as child processes and tabulates their lines.

    A plan depends on nothing but the seed, the model option and the trial's index, so a trial
    replays the same faults at the same moments of simulated time.
*/
namespace FaultCampaign
{
enum class FaultKind
{
    unplug,          ///< the cable is out for a while
    powerCycle,      ///< into the application (variant 0) or the bootloader
    mute,            ///< the instrument answers nothing for a while
    loseReplies,     ///< the next few messages towards the updater are lost
    corruptReplies,  ///< ... arrive with a byte changed
    loseRequests,    ///< the next few inquiries and commands towards the instrument are lost
    corruptRequests, ///< ... arrive with a byte changed
    lateReplies,     ///< every reply comes variant ms late for a while
    click,           ///< the owner clicks Install/Cancel out of turn
    advancedMode,    ///< the owner toggles advanced mode
    updaterRestart,  ///< the updater is quit and started again after a while
    otherPort,       ///< another MIDI interface is plugged in, or unplugged again
    portSelection,   ///< the owner selects the instrument's ports (variant 1) or "Auto"
    loseImage,       ///< the next image of a phase (variant: its index among the model's phases) is lost on the line
    corruptImage,    ///< ... arrives with a byte changed, so the instrument refuses it
};

constexpr int faultKindCount = 15;

juce::String nameOf (FaultKind kind);

struct Fault
{
    FaultKind kind = FaultKind::unplug;
    double atMs = 0.0;  ///< after the trial's start, on the trial's clock
    int durationMs = 0; ///< how long it lasts, where it lasts
    int count = 0;      ///< messages struck, for line faults
    int variant = 0;
};

juce::String describe (const Fault& fault);

struct CampaignOptions
{
    juce::int64 seed = 1;
    juce::String model{"both"}; ///< quarn7, aurelon or both (alternating by trial)
    double speed = 20.0;
    int trials = 20;
    int jobs = 1;
};

struct TrialPlan
{
    int index = 0;
    SimulatedInstrument::Model model = SimulatedInstrument::Model::quarn7;
    std::vector<Fault> faults; ///< in the order they strike

    static TrialPlan draw (const CampaignOptions& options, int index);
    double lastFaultMs() const;
    juce::String describe() const;
};

struct TrialResult
{
    std::map<FaultKind, int> struck; ///< faults that struck, by kind
    bool falseSuccess = false;
    bool wrongDevice = false;
    bool badTransfer = false; ///< bytes that are not the image as sent, or blocks faster than their pause
    bool hang = false;
    bool crash = false;
    bool unfinished = false;
    double simulatedMs = 0.0;
    juce::String detail;

    bool harmed() const { return falseSuccess || wrongDevice || badTransfer || hang || crash; }

    /** One line that a campaign reads back with parse(). */
    juce::String toLine (const TrialPlan& plan) const;
    static bool parse (const juce::String& output, TrialResult& result);
};

/** A success text of the built-in machines. */
bool isSuccessText (const juce::String& instructions);

/** Whether bytes sent to a device that is not the one being updated harm it: a block of a
    firmware image, or a command (erase, panel update state). Inquiries do no harm. */
bool isHarmfulForABystander (const juce::uint8* data, int size);

struct CampaignReport
{
    juce::String text;
    bool harmless = true;
};

/** Runs every trial as `executable soak --trial I ...`, jobs at a time. */
CampaignReport runCampaign (const CampaignOptions& options, const juce::String& executable);
} // namespace FaultCampaign
