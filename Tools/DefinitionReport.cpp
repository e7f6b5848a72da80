#include "DefinitionReport.h"

#include "BinaryData.h"
#include "definitions/PollingVocabulary.h"
#include "engine/FirmwareUpdaterException.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "support/TerminalText.h"
#include "support/TextFile.h"

#include <functional>
#include <map>
#include <set>

namespace tfu
{
namespace
{
using State = FirmwareUpdater::StatesMachine::State;
using StatesMachine = FirmwareUpdater::StatesMachine;

using PollingMode = PollingVocabulary::Mode;

/** After a transfer the engine applies the instruction's own table for every end polling mode
    but "MIDI Device inquiry 2", which uses the state's table. */
bool usesOwnTable (PollingMode endPolling)
{
    return endPolling != PollingMode::none && endPolling != PollingMode::deviceInquiryPanel;
}

juce::String resultName (DeviceQuery::Result result)
{
    return PollingVocabulary::wordFor (result).label;
}

/** A name of the document in a line for people. */
juce::String quoted (const juce::String& text)
{
    return "'" + TerminalText::escape (text) + "'";
}

/** Calls visit for every instruction the engine can run in a list: checks other than
    "versionNumber" never run theirs. Nested instructions carry their checks' conditions. The
    loader bounds the nesting of checks, and with it this recursion. */
void forEachInstruction (const FirmwareUpdater::InstructionList& list, const juce::String& condition, bool topLevel,
                         const std::function<void (const State::Instruction&, const juce::String&, bool)>& visit)
{
    for (const auto& instruction : list)
    {
        visit (*instruction, condition, topLevel);

        if (auto* check = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
        {
            if (check->getName() != "versionNumber")
                continue;

            const auto own = check->getName() + " = " + (check->getValue() ? "true" : "false");
            forEachInstruction (check->_instructions, condition.isEmpty() ? own : condition + ", " + own, false, visit);
        }
    }
}

void forEachInstruction (const State& state,
                         const std::function<void (const State::Instruction&, const juce::String&, bool)>& visit)
{
    forEachInstruction (state._instructions, {}, true, visit);
}

/** The polling mode as written, the vocabulary's own text for a mode it knows. */
juce::String pollingModeTextOf (const State& state)
{
    const auto found = state._attributes.find ("pollingMode");
    const auto written = found != state._attributes.end() ? found->second : juce::String();
    const auto* word = PollingVocabulary::findMode (written);
    return word != nullptr ? word->documentText : written;
}

/** Whether the engine applies the polling rule while in this state, and so whether it can time out
    and consult the state's polling table. */
struct PollingUse
{
    bool rule = false;
    bool stateTable = false;
};

PollingUse pollingUseOf (const State& state)
{
    PollingUse use;
    use.rule = use.stateTable = state._pollingMode != PollingMode::none;

    forEachInstruction (state,
                        [&use] (const State::Instruction& instruction, const juce::String&, bool)
                        {
                            if (auto* transfer = dynamic_cast<const State::SendSysExInstruction*> (&instruction))
                            {
                                const auto mode = transfer->getEndPolling();
                                use.rule = use.rule || mode != PollingMode::none;
                                use.stateTable = use.stateTable || mode == PollingMode::deviceInquiryPanel;
                            }
                        });

    return use;
}

juce::String withCondition (const juce::String& condition, const juce::String& label)
{
    return condition.isEmpty() ? label : condition + ": " + label;
}

void addTransitionsOf (const FirmwareUpdater& updater, const StatesMachine& machine, const State& state,
                       std::vector<Transition>& transitions)
{
    const auto add = [&] (const juce::String& to, const juce::String& label)
    {
        if (machine.findState (to) != nullptr)
            transitions.push_back ({state._name, to, label});
    };

    const auto use = pollingUseOf (state);

    if (use.stateTable)
        for (const auto& [result, target] : state._pollingStates)
            add (target, resultName (result));

    forEachInstruction (
        state,
        [&] (const State::Instruction& instruction, const juce::String& condition, bool topLevel)
        {
            if (auto* button = dynamic_cast<const State::ButtonInstruction*> (&instruction))
            {
                // A click looks only at the state's own buttons, not at those inside checks.
                if (topLevel && button->getGotoState().isNotEmpty())
                    add (button->getGotoState(),
                         "click " + quoted (button->getText().isNotEmpty() ? button->getText() : button->getName()));
            }
            else if (auto* jump = dynamic_cast<const State::GotoStateInstruction*> (&instruction))
            {
                add (jump->getState(), withCondition (condition, "goto"));
            }
            else if (auto* transfer = dynamic_cast<const State::SendSysExInstruction*> (&instruction))
            {
                const auto ownTable = usesOwnTable (transfer->getEndPolling());

                // A connection lost during the transfer always looks up "No device" in the own table.
                for (const auto& [result, target] : transfer->_pollingStates)
                    if (ownTable || result == MIDIPortsSelector::NoDevice)
                        add (target, withCondition (condition, "after " + quoted (transfer->getMessageKind()) + ": " +
                                                                   resultName (result)));
            }
        });

    if (use.rule)
    {
        const auto own = state._attributes.find ("timeoutState");
        add (own != state._attributes.end() ? own->second : updater.getTimeoutState(), "timeout");
    }
}

juce::String dotText (const juce::String& text)
{
    // Controls as \xHH, shown as such by dot.
    return TerminalText::escapeLines (text)
        .replace ("\t", "\\x09")
        .replace ("\\", "\\\\")
        .replace ("\"", "\\\"")
        .replace ("\n", "\\n");
}

juce::String dotQuoted (const juce::String& text)
{
    return "\"" + dotText (text) + "\"";
}

using Graph = std::map<juce::String, std::vector<juce::String>>;

/** The states reached from the initial state along the transitions: one walk, each state once. */
std::set<juce::String> reachedStates (const juce::String& initialState, const std::vector<Transition>& transitions)
{
    Graph next;

    for (const auto& transition : transitions)
        next[transition.from].push_back (transition.to);

    std::set<juce::String> reached{initialState};
    std::vector<juce::String> toVisit{initialState};

    while (! toVisit.empty())
    {
        const auto from = toVisit.back();
        toVisit.pop_back();

        for (const auto& to : next[from])
            if (reached.insert (to).second)
                toVisit.push_back (to);
    }

    return reached;
}

/** Whether entering the state can hold the engine up: a Wait or a transfer (or device command)
    among the instructions it can run. */
bool waitsOrSends (const State& state)
{
    bool holds = false;
    forEachInstruction (state,
                        [&holds] (const State::Instruction& instruction, const juce::String&, bool)
                        {
                            holds = holds || dynamic_cast<const State::WaitInstruction*> (&instruction) != nullptr ||
                                    dynamic_cast<const State::SendSysExInstruction*> (&instruction) != nullptr;
                        });
    return holds;
}

/** The GotoState jumps that leave a state at once: from states that neither wait nor send, to
    another existing state, in instruction order. */
Graph findInstantJumps (const StatesMachine& machine)
{
    Graph jumps;

    for (const auto& [name, state] : machine._states)
    {
        if (waitsOrSends (*state))
            continue;

        forEachInstruction (*state,
                            [&, from = name] (const State::Instruction& instruction, const juce::String&, bool)
                            {
                                if (auto* jump = dynamic_cast<const State::GotoStateInstruction*> (&instruction))
                                    if (jump->getState() != from && machine.findState (jump->getState()) != nullptr)
                                        jumps[from].push_back (jump->getState());
                            });
    }

    return jumps;
}

/** The states in the order a depth-first walk finishes them (iterative, so that no document can
    make it recurse). */
std::vector<juce::String> finishingOrder (const Graph& graph)
{
    std::vector<juce::String> order;
    std::set<juce::String> seen;
    static const std::vector<juce::String> none;

    for (const auto& entry : graph)
    {
        if (! seen.insert (entry.first).second)
            continue;

        std::vector<std::pair<juce::String, size_t>> path{{entry.first, 0}};

        while (! path.empty())
        {
            auto& [node, nextIndex] = path.back();
            const auto found = graph.find (node);
            const auto& targets = found != graph.end() ? found->second : none;

            if (nextIndex < targets.size())
            {
                const auto target = targets[nextIndex++];

                if (seen.insert (target).second)
                    path.push_back ({target, 0});
            }
            else
            {
                order.push_back (node);
                path.pop_back();
            }
        }
    }

    return order;
}

/** GotoState cycles through states that neither wait nor send: the engine would go round them
    without end, as fast as it can enter states. One warning per cycle, at its first state by name. */
juce::StringArray findUnpacedLoops (const StatesMachine& machine)
{
    const auto jumps = findInstantJumps (machine);
    Graph back;

    for (const auto& [from, targets] : jumps)
        for (const auto& to : targets)
            back[to].push_back (from);

    // Strongly connected parts (Kosaraju): walk the reversed jumps in reverse finishing order.
    const auto order = finishingOrder (jumps);
    std::set<juce::String> assigned;
    juce::StringArray warnings;

    for (auto it = order.rbegin(); it != order.rend(); ++it)
    {
        if (! assigned.insert (*it).second)
            continue;

        std::set<juce::String> part{*it};
        std::vector<juce::String> toVisit{*it};

        while (! toVisit.empty())
        {
            const auto node = toVisit.back();
            toVisit.pop_back();

            for (const auto& from : back[node])
                if (assigned.insert (from).second)
                {
                    part.insert (from);
                    toVisit.push_back (from);
                }
        }

        if (part.size() < 2)
            continue;

        const auto& first = *part.begin();

        for (const auto& to : jumps.at (first))
            if (part.count (to) != 0)
            {
                warnings.add ("state " + quoted (first) + ": GotoState " + quoted (to) + " leads back to " +
                              quoted (first) + " through states that neither wait nor poll");
                break;
            }
    }

    warnings.sort (false);
    return warnings;
}
} // namespace

LoadedDefinitions loadDefinitions (const juce::String& documentText, const juce::String& deviceName, bool consoleMode)
{
    LoadedDefinitions loaded;
    auto updater = std::make_unique<FirmwareUpdater> (deviceName, consoleMode);

    try
    {
        updater->parseXmlText (documentText);
        loaded.updater = std::move (updater);
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& e)
    {
        // The window quits after showing the reason; a command-line tool just ends.
        const juce::String closingSentence ("The app will quit.");
        loaded.reason = e.getReason();

        if (loaded.reason.endsWith (closingSentence))
            loaded.reason = loaded.reason.dropLastCharacters (closingSentence.length()).trimEnd();
    }

    return loaded;
}

DocumentArgument readDocumentArgument (const juce::StringArray& positional)
{
    if (positional.size() > 1)
        return {{}, "too many arguments"};

    if (positional.isEmpty())
        return {juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize), {}};

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]);

    if (! file.existsAsFile())
        return {{}, "no such file " + positional[0]};

    // Read as text and parsed from that, as the updater does.
    juce::String text;

    if (auto problem = TextFile::read (file, TextFile::maximumDocumentBytes, TextFile::Links::follow, text);
        problem.isNotEmpty())
        return {{}, positional[0] + " " + problem};

    return {text, {}};
}

CheckReport checkDefinitions (const juce::String& documentText, const juce::String& deviceName, bool consoleMode)
{
    const auto loaded = loadDefinitions (documentText, deviceName, consoleMode);

    if (loaded.updater == nullptr)
        return {1, loaded.reason, {}, {}};

    CheckReport report;
    const auto* machine = loaded.updater->getStatesMachine();

    // Without a machine for the device the updater cannot run: a failure, told by its warning.
    if (machine == nullptr)
        report.status = 1;
    else
        report.summary << "machine " << quoted (deviceName) << " (consoleMode = " << (consoleMode ? "true" : "false")
                       << "): " << (int)machine->_states.size() << " states, initial state "
                       << quoted (machine->_initialState);

    report.warnings = findDefinitionWarnings (*loaded.updater);
    return report;
}

std::vector<Transition> findTransitions (const FirmwareUpdater& updater)
{
    std::vector<Transition> transitions;

    if (auto* machine = updater.getStatesMachine())
        for (const auto& entry : machine->_states)
            addTransitionsOf (updater, *machine, *entry.second, transitions);

    return transitions;
}

juce::StringArray findDefinitionWarnings (const FirmwareUpdater& updater)
{
    const auto* machine = updater.getStatesMachine();

    if (machine == nullptr)
        return {"no machine for device " + quoted (updater.getDeviceName()) +
                " with consoleMode = " + (updater.getConsoleMode() ? "true" : "false")};

    // The loader's own notes (what it skipped or read otherwise than written) come first.
    auto warnings = updater.getDefinitionNotes();

    for (const auto& [name, state] : machine->_states)
    {
        const auto where = "state " + quoted (name) + ": ";
        const auto missing = [machine] (const juce::String& target) { return machine->findState (target) == nullptr; };

        forEachInstruction (
            *state,
            [&] (const State::Instruction& instruction, const juce::String&, bool topLevel)
            {
                if (auto* button = dynamic_cast<const State::ButtonInstruction*> (&instruction))
                {
                    if (topLevel && button->getGotoState().isNotEmpty() && missing (button->getGotoState()))
                        warnings.add (where + "Button " + quoted (button->getName()) + " gotoState " +
                                      quoted (button->getGotoState()) + " names no state");
                }
                else if (auto* jump = dynamic_cast<const State::GotoStateInstruction*> (&instruction))
                {
                    if (missing (jump->getState()))
                        warnings.add (where + "GotoState " + quoted (jump->getState()) + " names no state");
                }
            });

        const auto own = state->_attributes.find ("timeoutState");

        if (own != state->_attributes.end() && missing (own->second))
            warnings.add (where + "timeoutState " + quoted (own->second) + " names no state");
    }

    warnings.addArray (findUnpacedLoops (*machine));

    const auto reached = reachedStates (machine->_initialState, findTransitions (updater));

    for (const auto& entry : machine->_states)
        if (reached.count (entry.first) == 0)
            warnings.add ("state " + quoted (entry.first) + " is not reached from the initial state " +
                          quoted (machine->_initialState));

    return warnings;
}

juce::String makeDefinitionGraph (const FirmwareUpdater& updater)
{
    const auto* machine = updater.getStatesMachine();
    jassert (machine != nullptr);

    juce::String dot;
    dot << "digraph " << dotQuoted (updater.getDeviceName()) << "\n{\n";
    dot << "    node [shape=box];\n";

    for (const auto& [name, state] : machine->_states)
    {
        dot << "    " << dotQuoted (name) << " [label=\"" << dotText (name) << "\\n("
            << dotText (pollingModeTextOf (*state)) << ")\"";

        if (name == machine->_initialState)
            dot << ", peripheries=2, style=bold";

        dot << "];\n";
    }

    for (const auto& transition : findTransitions (updater))
        dot << "    " << dotQuoted (transition.from) << " -> " << dotQuoted (transition.to)
            << " [label=" << dotQuoted (transition.label) << "];\n";

    dot << "}\n";
    return dot;
}
} // namespace tfu
