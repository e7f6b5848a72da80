/*
 * Derives how a run went by following state names and shown texts. Before the engine starts,
 * watch() sorts the machine's states into error, cancel and version-check states. Afterwards
 * stateEntered() has to come before the textShown() calls of that state, because texts are judged
 * against the state entered last. Both lead to end(), which records the result and tells the
 * listener, and the getters then combine that record with whether an update is open to give an
 * exit status and a result name.
 */
#include "RunOutcome.h"

#include "ExitStatus.h"
#include "engine/FirmwareUpdaterStatesMachine.h"

namespace
{
using State = FirmwareUpdater::State;

/** Whether a shown text is the document's text, with "?(version)" standing for any version. */
bool matches (const juce::String& documentText, const juce::String& shown)
{
    // The text is cut at each placeholder and the pieces must appear in order. "Version ?(version)
    // installed" gives "Version " and " installed".
    const juce::String placeholder ("?(version)");
    juce::StringArray pieces;

    for (auto rest = documentText;;)
    {
        const auto at = rest.indexOf (placeholder);

        if (at < 0)
        {
            pieces.add (rest);
            break;
        }

        pieces.add (rest.substring (0, at));
        rest = rest.substring (at + placeholder.length());
    }

    // Without a placeholder the whole text has to be equal, not just its start and end.
    if (pieces.size() == 1)
        return documentText == shown;

    if (!shown.startsWith (pieces[0]) || !shown.endsWith (pieces[pieces.size() - 1]))
        return false;

    // Each middle piece is searched for from the end of the one before, so pieces cannot overlap
    // or swap places.
    int position = pieces[0].length();

    for (int i = 1; i < pieces.size() - 1; ++i)
    {
        position = shown.indexOf (position, pieces[i]);

        if (position < 0)
            return false;

        position += pieces[i].length();
    }

    // The last piece must start at or after the point reached. "Version installed" (17 characters)
    // passes both end tests by sharing one space, but 8 <= 17 - 10 is false, so it is rejected.
    return position <= shown.length() - pieces[pieces.size() - 1].length();
}

/** The text fields of a check's branch, or false when the branch moves on to another state. */
bool textsOfBranch (const FirmwareUpdater::InstructionList& instructions,
                    std::vector<std::pair<juce::String, juce::String>>& texts)
{
    // Texts gathered before a jump stay in the vector; the caller drops the whole check in that
    // case.
    for (const auto& instruction : instructions)
    {
        if (dynamic_cast<const State::GotoStateInstruction*> (instruction.get()) != nullptr)
            return false;

        if (auto* field = dynamic_cast<const State::TextFieldInstruction*> (instruction.get()))
            texts.emplace_back (field->getName(), field->getText());
    }

    return true;
}
} // namespace

void RunOutcome::watch (const FirmwareUpdater::StatesMachine& machine)
{
    initialState = machine._initialState;

    for (const auto& [name, state] : machine._states)
    {
        if (name.startsWith ("Error"))
            errorStates.insert (name);

        if (name.containsIgnoreCase ("cancelled"))
            cancelStates.insert (name);

        VersionCheck check;
        bool showsVerdict = true, hasCheck = false;

        for (const auto& instruction : state->_instructions)
        {
            if (auto* versionCheck = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
            {
                // Checks on other names have no say in the verdict and do not disqualify the
                // state.
                if (versionCheck->getName() != "versionNumber")
                    continue;

                hasCheck = true;
                auto& texts = versionCheck->getValue() ? check.successTexts : check.failureTexts;
                // A single branch that jumps on rules out the state, whatever its other branches
                // show.
                showsVerdict = textsOfBranch (versionCheck->_instructions, texts) && showsVerdict;
            }
        }

        // A check with no success text is left out, as it could never report a success. Missing
        // failure texts are accepted.
        if (hasCheck && showsVerdict && !check.successTexts.empty())
            versionChecks[name] = std::move (check);
    }
}

void RunOutcome::stateEntered (const juce::String& newStateName, bool updateUnderWay)
{
    stateName = newStateName;
    // Cleared on each entry, so a state entered again can report a new ending.
    verdictShown = false;

    // Error is tested before cancel, so a state whose name fits both sets counts as failed.
    if (errorStates.count (stateName) != 0)
        end (Result::failed);
    else if (cancelStates.count (stateName) != 0)
        end (Result::cancelled);
    else if (updateUnderWay)
        begun = true;
}

void RunOutcome::textShown (const juce::String& name, const juce::String& text)
{
    const auto check = versionChecks.find (stateName);

    // Once a verdict is recorded, texts shown again in the same state do not call the listener a
    // second time.
    if (check == versionChecks.end() || verdictShown)
        return;

    // Field name and text must both match. Success texts are tried first, so a text listed under
    // both verdicts counts as success.
    for (const auto& [field, documentText] : check->second.successTexts)
        if (field == name && matches (documentText, text))
            return end (Result::success);

    for (const auto& [field, documentText] : check->second.failureTexts)
        if (field == name && matches (documentText, text))
            return end (Result::failed);
}

void RunOutcome::end (Result result)
{
    // All fields are updated before the listener is called, so a listener that asks for the result
    // sees this ending.
    verdictShown = true;
    begun = false;
    lastEnd = result;
    lastEndState = stateName;

    if (endListener != nullptr)
        endListener (result);
}

RunOutcome::Result RunOutcome::getResult() const
{
    // An open update outranks an earlier ending: a retry begun after a failure reads as
    // interrupted until it ends.
    if (begun)
        return Result::interrupted;

    if (lastEnd != Result::none)
        return lastEnd;

    // Before any state is entered the name is empty, which also counts as no device.
    return stateName.isEmpty() || stateName == initialState ? Result::noDevice : Result::none;
}

FirmwareComparison::LastUpdate RunOutcome::lastUpdate() const
{
    if (isUpdateUnfinished())
        return FirmwareComparison::LastUpdate::unfinished;

    return hasUpdateSucceeded() ? FirmwareComparison::LastUpdate::succeeded : FirmwareComparison::LastUpdate::none;
}

int RunOutcome::exitStatus (Ending ending) const
{
    const auto result = getResult();
    // True only for a finished update; interrupted, noDevice and none leave the way the run ended
    // to decide.
    const bool updateEnded = result == Result::success || result == Result::failed || result == Result::cancelled;

    auto statusOf = [] (Result r)
    {
        switch (r)
        {
        case Result::failed:
            return ExitStatus::failed;
        case Result::cancelled:
            return ExitStatus::cancelled;
        case Result::interrupted:
            return ExitStatus::interrupted;
        case Result::noDevice:
            return ExitStatus::noDevice;
        case Result::none:
        case Result::success:
            break;
        }

        return ExitStatus::success;
    };

    switch (ending)
    {
    case Ending::refused:
        return ExitStatus::noPackage;
    case Ending::outputClosed:
        return ExitStatus::outputClosed;
    case Ending::quit:
        // A finished update keeps its own status through a quit: failed stays failed, while an
        // update still open gives the quit status. SIGTERM works alike.
        return updateEnded ? statusOf (result) : ExitStatus::quit;
    case Ending::terminated:
        return updateEnded ? statusOf (result) : ExitStatus::terminated;
    case Ending::timeout:
        // With nothing to tell, the timeout itself is the outcome; a missing instrument keeps its
        // own status.
        return result == Result::none ? ExitStatus::timedOut : statusOf (result);
    case Ending::asked:
    case Ending::endOfInput:
        // Ending on request or at the end of input without an instrument is no failure here,
        // unlike on a timeout.
        return result == Result::noDevice ? ExitStatus::success : statusOf (result);
    }

    return ExitStatus::success;
}

juce::String RunOutcome::resultName (Ending ending) const
{
    // Tested first because a refusal outranks whatever an earlier update left as the result.
    if (ending == Ending::refused)
        return "no package";

    // Results of an update come before the kind of ending, so quitting with one open is named
    // "interrupted", although exitStatus() gives the quit status.
    switch (getResult())
    {
    case Result::success:
        return "success";
    case Result::failed:
        return "failed";
    case Result::cancelled:
        return "cancelled";
    case Result::interrupted:
        return "interrupted";
    case Result::noDevice:
    case Result::none:
        break;
    }

    switch (ending)
    {
    case Ending::quit:
        return "quit";
    case Ending::terminated:
        return "terminated";
    case Ending::outputClosed:
        return "output closed";
    case Ending::refused:
        return "no package";
    case Ending::timeout:
        return getResult() == Result::noDevice ? "no device" : "timed out";
    case Ending::asked:
    case Ending::endOfInput:
        break;
    }

    return "done";
}
