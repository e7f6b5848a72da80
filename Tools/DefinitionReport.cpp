#include "DefinitionReport.h"

#include "BinaryData.h"
#include "FirmwareUpdaterException.h"
#include "FirmwareUpdaterStatesMachine.h"

#include <functional>
#include <set>

namespace tfu
{
namespace
{
using State = FirmwareUpdater::StatesMachine::State;
using StatesMachine = FirmwareUpdater::StatesMachine;

const juce::StringArray pollingModesWithRule{"midi device inquiry", "midi device inquiry 2", "scan all ports",
                                             "midi ports", "panel state"};

// After a transfer the engine applies the instruction's own table for these end polling modes;
// "MIDI Device inquiry 2" uses the state's table instead.
const juce::StringArray endPollingModesWithOwnTable{"midi device inquiry", "midi ports"};

juce::String resultName (MIDIPortsSelector::Result result)
{
    static const juce::StringArray names{
        "No result",       "No device",    "Device detected",        "Bootloader detected",      "Panel mode detected",
        "Panel no update", "Panel erased", "Panel firmware sending", "Panel firmware succeeded", "Panel update failed"};
    return names[(int) result];
}

juce::String quoted (const juce::String& text)
{
    return "'" + text + "'";
}

/** Calls visit for every instruction the engine can run in a list: checks other than
    "versionNumber" never run theirs. Nested instructions carry their checks' conditions. */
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

juce::String pollingModeOf (const State& state)
{
    const auto found = state._attributes.find ("pollingMode");
    return found != state._attributes.end() ? found->second : juce::String();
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
    use.rule = use.stateTable = pollingModesWithRule.contains (pollingModeOf (state).toLowerCase());

    forEachInstruction (state,
                        [&use] (const State::Instruction& instruction, const juce::String&, bool)
                        {
                            if (auto* transfer = dynamic_cast<const State::SendSysExInstruction*> (&instruction))
                            {
                                const auto mode = transfer->getEndPollingMode().toLowerCase();
                                use.rule = use.rule || hasEndPollingRule (mode);
                                use.stateTable = use.stateTable || mode == "midi device inquiry 2";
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
                const auto ownTable =
                    endPollingModesWithOwnTable.contains (transfer->getEndPollingMode().toLowerCase());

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
    return text.replace ("\\", "\\\\").replace ("\"", "\\\"").replace ("\n", "\\n");
}

juce::String dotQuoted (const juce::String& text)
{
    return "\"" + dotText (text) + "\"";
}
} // namespace

LoadedDefinitions loadDefinitions (const juce::String& documentText, const juce::String& deviceName, bool consoleMode)
{
    LoadedDefinitions loaded;
    auto updater = std::make_unique<FirmwareUpdater> (deviceName, consoleMode);
    juce::XmlDocument document (documentText);

    try
    {
        updater->parseXml (document);
        loaded.updater = std::move (updater);
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& e)
    {
        loaded.reason = e.getReason();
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
    return {file.loadFileAsString(), {}};
}

CheckReport checkDefinitions (const juce::String& documentText, const juce::String& deviceName, bool consoleMode)
{
    const auto loaded = loadDefinitions (documentText, deviceName, consoleMode);

    if (loaded.updater == nullptr)
        return {1, loaded.reason + "\n"};

    CheckReport report;

    if (const auto* machine = loaded.updater->getStatesMachine())
        report.output << "machine " << quoted (deviceName) << " (consoleMode = " << (consoleMode ? "true" : "false")
                      << "): " << (int) machine->_states.size() << " states, initial state "
                      << quoted (machine->_initialState) << "\n";

    for (const auto& warning : findDefinitionWarnings (*loaded.updater))
        report.output << "warning: " << warning << "\n";

    return report;
}

bool hasEndPollingRule (const juce::String& endPollingMode)
{
    return juce::StringArray{"midi device inquiry", "midi device inquiry 2", "midi ports"}.contains (
        endPollingMode.toLowerCase());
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

    juce::StringArray warnings;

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
                else if (auto* transfer = dynamic_cast<const State::SendSysExInstruction*> (&instruction))
                {
                    if (transfer->getEndPollingMode().isNotEmpty() &&
                        ! hasEndPollingRule (transfer->getEndPollingMode()))
                        warnings.add (where + "SendSysEx " + quoted (transfer->getMessageKind()) + " endPollingMode " +
                                      quoted (transfer->getEndPollingMode()) + " has no polling rule after a transfer");
                }
            });

        const auto own = state->_attributes.find ("timeoutState");

        if (own != state->_attributes.end() && missing (own->second))
            warnings.add (where + "timeoutState " + quoted (own->second) + " names no state");
    }

    std::set<juce::String> reached{machine->_initialState};
    const auto transitions = findTransitions (updater);

    for (bool grew = true; grew;)
    {
        grew = false;

        for (const auto& transition : transitions)
            if (reached.count (transition.from) != 0 && reached.insert (transition.to).second)
                grew = true;
    }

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
            << dotText (pollingModeOf (*state)) << ")\"";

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
