#pragma once

#include "FirmwareComparison.h"
#include "engine/FirmwareUpdater.h"

#include <functional>
#include <map>
#include <set>
#include <vector>

/**
    What a run has come to, read from the engine's reports and from the machine itself: the exit
    status and the outcome event of the text front end, and whether the instrument's last update
    is unfinished (the notes beside its version in both front ends).

    - An update begins when one is under way (UpdateTracker: an erase or an image sent).
    - It ends in failure in an error state (a state named "Error..."), or when a version check of
      the machine shows its failure text; cancelled in a state named "...cancelled"; in success
      when a version check shows its success text. A version check is a state whose "versionNumber"
      checks show texts (not one whose checks jump on).
    - Begun and not ended in success, it is unfinished: the instrument may hold only part of it.

    Message thread, as every report.
*/
class RunOutcome
{
public:
    enum class Result
    {
        none,        ///< nothing to tell: no update began, and the instrument was found
        success,     ///< the last update ended in success
        failed,      ///< the last update failed
        cancelled,   ///< the last update was cancelled
        interrupted, ///< an update began and has not ended
        noDevice     ///< no update began, and the machine waits for an instrument in its initial state
    };

    /** How a run comes to its end. */
    enum class Ending
    {
        asked,        ///< --until reached, or an update ended in failure or cancel with --until given
        endOfInput,   ///< the input ended, with no update left under way
        timeout,      ///< --timeout
        quit,         ///< q or Ctrl-C
        terminated,   ///< SIGTERM
        outputClosed, ///< the reader of the output went away
        refused       ///< the chosen package no longer holds its images: the update sent nothing
    };

    /** Reads the machine; before the engine starts. */
    void watch (const FirmwareUpdater::StatesMachine& machine);

    /** Called with each state entered, whether an update is under way once it is entered. */
    void stateEntered (const juce::String& stateName, bool updateUnderWay);

    /** Called with each text shown. */
    void textShown (const juce::String& name, const juce::String& text);

    /** Called each time an update ends, with how: success, failed or cancelled. */
    void setEndListener (std::function<void (Result)> listener) { endListener = std::move (listener); }

    Result getResult() const;

    /** How the latest update that ended did (success, failed, cancelled), none before any, and
        the state that told it. */
    Result getLastEnd() const { return lastEnd; }
    juce::String getLastEndState() const { return lastEndState; }

    /** An update has begun and not ended: the run must not end of itself now. */
    bool isUpdateOpen() const { return begun; }

    /** The last update of this run has begun and not ended in success. */
    bool isUpdateUnfinished() const { return begun || lastEnd == Result::failed || lastEnd == Result::cancelled; }

    /** The last update of this run ended in success. */
    bool hasUpdateSucceeded() const { return !begun && lastEnd == Result::success; }

    /** What this run knows of the instrument's last update, for the note beside its version. */
    FirmwareComparison::LastUpdate lastUpdate() const;

    /** Whether the state entered last is a version check, which tells by itself how the update
        went: no note of ours belongs beside it. */
    bool isInAVersionCheck() const { return versionChecks.count (stateName) != 0; }

    /** Whether the machine waits in its initial state, where no instrument has answered. */
    bool isWaitingForAnInstrument() const { return stateName == initialState; }

    int exitStatus (Ending ending) const;

    /** The outcome event's "result": "success", "failed", "cancelled", "interrupted", "no device",
        "timed out", "done", "quit", "terminated", "output closed" or "no package". */
    juce::String resultName (Ending ending) const;

private:
    /** The texts a version check shows, by field name, for either verdict. */
    struct VersionCheck
    {
        std::vector<std::pair<juce::String, juce::String>> successTexts, failureTexts;
    };

    void end (Result result);

    std::set<juce::String> errorStates, cancelStates;
    std::map<juce::String, VersionCheck> versionChecks;
    juce::String initialState, stateName;
    bool begun = false;
    bool verdictShown = false; ///< the state entered last has told how the update ended
    Result lastEnd = Result::none;
    juce::String lastEndState;
    std::function<void (Result)> endListener;
};
