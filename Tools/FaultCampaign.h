#pragma once

#include "SimulatedInstrument.h"

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

/**
    The parts of `tfu soak` that are plain data: the fault kinds, the plan of a trial drawn from
    the campaign's seed, a trial's result as one line of text, and the campaign that runs trials
    as child processes and tabulates their lines and their ends.

    A plan depends on nothing but the seed, the options and the trial's index, so a trial replays
    the same faults at the same moments of simulated time.
*/
namespace FaultCampaign
{
enum class FaultKind
{
    unplug,            ///< the cable is out for a while
    powerCycle,        ///< into the application (variant 0) or the bootloader
    mute,              ///< the instrument answers nothing for a while
    loseReplies,       ///< the next few messages towards the updater are lost
    corruptReplies,    ///< ... arrive with a byte changed
    loseRequests,      ///< the next few inquiries and commands towards the instrument are lost
    corruptRequests,   ///< ... arrive with a byte changed
    lateReplies,       ///< every reply comes variant ms late for a while
    click,             ///< the owner clicks Install/Cancel out of turn
    advancedMode,      ///< the owner toggles advanced mode
    updaterRestart,    ///< the updater is quit and started again after a while
    otherPort,         ///< another MIDI interface is plugged in, or unplugged again
    portSelection,     ///< the owner selects the instrument's ports (variant 1) or "Auto"
    loseImage,         ///< the next image of a phase (variant: its index among the model's phases) is lost on the line
    corruptImage,      ///< ... arrives with a byte changed, so the instrument refuses it
    rename,            ///< from its next power-on the instrument has another name (variant 0: a "2- " prefix;
                       ///< 1: its bootloader's own name; 2: the prefix, and another device takes the old name)
    chatter,           ///< for a while the instrument sends Active Sensing, clock, and what its controls produce
    splitReplies,      ///< the next few messages towards the updater arrive in two deliveries each
    realtimeInReplies, ///< ... with a real-time byte inside each
    secondWriter,      ///< for a while another program writes to the instrument (variant 0: clock, 1: notes,
                       ///< 2: its own Identity Requests), mid-image included
    exclusive,         ///< for a while another program holds the instrument's ports: they cannot be opened
    secondInstrument,  ///< from the start a second instrument of the model is plugged in, listed before the
                       ///< owner's (variant 0) or after it; it must never be touched
    wrongModelPackage, ///< from the start a newer package for the other model lies beside the right one
    mixedDesktop,      ///< from the start older packages, a damaged one and one of the other model lie there too
    packageLosesImage, ///< the chosen package loses one of its images (variant: which) after it was offered
};

constexpr int faultKindCount = 25;

juce::String nameOf (FaultKind kind);

/** The kind of that name (as nameOf gives it); false for a name that is none. */
bool kindFromName (const juce::String& name, FaultKind& kind);

/** Whether a campaign draws the kind when it is not told which kinds to draw. A kind that the
    updater is not yet built to bear waits outside this set until it is. */
bool isDrawnByDefault (FaultKind kind);

/** Whether the kind changes the trial's setup before the updater starts, rather than striking at
    a moment. */
bool isSetup (FaultKind kind);

struct Fault
{
    FaultKind kind = FaultKind::unplug;
    double atMs = 0.0;  ///< after the trial's start, on the trial's clock
    int durationMs = 0; ///< how long it lasts, where it lasts
    int count = 0;      ///< messages struck, for line faults
    int variant = 0;
    juce::String atState; ///< when not empty: it strikes as this state is next entered after atMs, before
                          ///< the updater goes on (so that it can hit a moment as short as a transfer's start)
    int afterEntryMs = 0; ///< ... or this long after that entry
};

juce::String describe (const Fault& fault);

struct CampaignOptions
{
    juce::int64 seed = 1;
    juce::String model{"both"}; ///< quarn7, aurelon or both (alternating by trial)
    double speed = 20.0;
    int trials = 20;
    int jobs = 1;
    std::vector<FaultKind> kinds; ///< what a trial's faults are drawn from; empty: the kinds drawn by default
    juce::String definitions;     ///< a definition document file the trials run instead of the built-in one
    juce::StringArray seams;      ///< faults put back in every trial's updater (FaultSeams' names)

    /** The states of each model's machine, which faults may be drawn to strike at the entry of;
        none for a model: its faults strike at moments only. */
    std::map<SimulatedInstrument::Model, juce::StringArray> states;

    /** The arguments that give a trial's process these options (all but the trials and jobs). */
    juce::StringArray toArguments() const;
};

struct TrialPlan
{
    int index = 0;
    SimulatedInstrument::Model model = SimulatedInstrument::Model::quarn7;
    std::vector<Fault> faults; ///< in the order they strike, the setup first

    static TrialPlan draw (const CampaignOptions& options, int index);
    double lastFaultMs() const;
    juce::String describe() const;
};

struct TrialResult
{
    std::map<FaultKind, int> struck; ///< faults that struck, by kind
    bool falseSuccess = false;       ///< shown while the instrument did not hold the version whole, then or at the end
    bool wrongDevice = false;
    bool badTransfer = false;  ///< bytes that are not the image as sent, or sooner than their pause
    bool afterSuccess = false; ///< firmware or a device command sent to the instrument after the success
    bool badPackage = false;   ///< an erase or an image sent while the chosen package cannot finish the update
    bool hang = false;         ///< the trial or a stop of the engine took longer than its bound
    bool crash = false;
    bool unfinished = false;
    double simulatedMs = 0.0;
    juce::String detail;

    bool harmed() const
    {
        return falseSuccess || wrongDevice || badTransfer || afterSuccess || badPackage || hang || crash;
    }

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
