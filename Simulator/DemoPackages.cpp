/*
 * Builds a signed firmware package for one simulated model. The version text is checked first;
 * then one image is generated for each phase of the model, and PackageWriter puts them together
 * with the digest list name and the demo signature. Errors travel as text and an empty string
 * means success, so a refused version returns before any image is made or the output is written.
 */
#include "DemoPackages.h"

#include "DemoSigningKey.h"
#include "SimulatedFirmwareImage.h"
#include "SimulationRequest.h"
#include "midi/MIDIPortsSelector.h"
#include "packages/PackageWriter.h"

#include <vector>

namespace DemoPackages
{
juce::String checkVersion (const juce::String& version)
{
    // The updater offers and selects versions in their text form and names images with it: a
    // version written otherwise (1.2 for 1.2.0) would give a package whose images are never found.
    if (MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (version)) != version)
        return "the version " + version.quoted() +
               " is not written as the updater writes it (such as 1.2.0 or 1.2.0p3)";

    return {};
}

juce::String write (const juce::File& output, SimulatedInstrument::Model model, const juce::String& version,
                    int payloadBytes)
{
    if (auto problem = checkVersion (version); problem.isNotEmpty())
        return problem;

    using Phase = SimulatedFirmwareImage::Phase;
    const bool isQuarn7 = model == SimulatedInstrument::Model::quarn7;
    const std::vector<Phase> phases =
        isQuarn7 ? std::vector<Phase>{ Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel }
                 : std::vector<Phase>{ Phase::aurelon };

    std::vector<PackageWriter::Entry> images;

    // For a Quarn 7 and version 1.2.0 this gives quarn7-fw2-1.2.0.syx, quarn7-fw3-1.2.0.syx and
    // quarn7-fw4-1.2.0.syx, in that order.
    for (auto phase : phases)
        images.push_back (
            { SimulatedFirmwareImage::entryName (phase, version), SimulatedFirmwareImage::make (phase, version, payloadBytes) });

    const auto digestListName = juce::String (isQuarn7 ? "quarn7-fw-" : "aurln-fw-") + version + ".sha";
    const auto key = DemoSigningKey::secretKey();
    // The key pointer owns the secret key until this function returns, so what is handed to
    // Signing stays alive throughout the write.
    const PackageWriter::Signing signing{*key, SimulationRequest::deviceNameFor (model)};
    return PackageWriter::write (output, digestListName, images, PackageWriter::Compression::deflated, &signing);
}
} // namespace DemoPackages
