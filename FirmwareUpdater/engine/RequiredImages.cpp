/*
 * Works out which image files a states machine will ask for at a given version and reports those a
 * package lacks. find walks the states and turns their transfers into entry names, findMissing
 * compares these with the package's image names, and checkPackage words the result, where empty
 * text means nothing is missing.
 */
#include "engine/RequiredImages.h"

#include "engine/FirmwareUpdaterStatesMachine.h"

namespace RequiredImages
{
namespace
{
using State = FirmwareUpdater::State;

// Descends only into checks named "versionNumber"; transfers under other checks are not collected.
// The pointers found belong to the instruction list.
void collectTransfers (const FirmwareUpdater::InstructionList& list,
                       std::vector<const State::SendSysExInstruction*>& found)
{
    for (const auto& instruction : list)
    {
        if (auto* transfer = dynamic_cast<const State::SendSysExInstruction*> (instruction.get()))
            found.push_back (transfer);
        else if (auto* check = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
            if (check->getName() == "versionNumber")
                collectTransfers (check->_instructions, found);
    }
}
} // namespace

std::vector<Request> find (const FirmwareUpdater::StatesMachine& machine, const juce::String& version)
{
    std::vector<Request> requested;

    for (const auto& [name, state] : machine._states)
    {
        std::vector<const State::SendSysExInstruction*> transfers;
        collectTransfers (state->_instructions, transfers);

        for (const auto* transfer : transfers)
        {
            const auto& kind = transfer->getMessageKind();

            // These two kinds are sent without requiring an image of the package.
            if (kind != "erase" && kind != "panel update state")
                requested.push_back ({name, kind, kind.replace ("$(version)", version) + ".syx"});
        }
    }

    return requested;
}

std::vector<Request> findMissing (const juce::StringArray& imageNames, const std::vector<Request>& requested)
{
    std::vector<Request> missing;

    // Names must match exactly, case included.
    for (const auto& request : requested)
        if (!imageNames.contains (request.entryName))
            missing.push_back (request);

    return missing;
}

juce::String checkPackage (const FirmwareUpdater::StatesMachine& machine, const juce::String& deviceName,
                           const juce::String& version, const std::vector<FirmwarePackages::Image>& images)
{
    juce::StringArray names;

    for (const auto& image : images)
        names.add (image.name);

    juce::StringArray lacking;

    // One state sending an image twice is listed once; two states sending it give two entries.
    for (const auto& request : findMissing (names, find (machine, version)))
        lacking.addIfNotAlreadyThere (request.entryName + " (sent by state '" + request.state + "')");

    if (lacking.isEmpty())
        return {};

    // Keep the leading "it ", which FirmwareUpdater::checkChosenPackage cuts off. Two gaps read
    // "it has no image A, no image B".
    return "it is no package for the " + deviceName + " at version " + version + ": it has no image " +
           lacking.joinIntoString (", no image ");
}
} // namespace RequiredImages
