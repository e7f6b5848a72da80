#include "Simulation.h"

#include "DemoPackages.h"
#include "FirmwareUpdater.h"

std::unique_ptr<Simulation> Simulation::create (const juce::String& text, juce::String& error)
{
    juce::StringArray parts;
    parts.addTokens (text, ":", {});

    if (parts.size() > 3)
    {
        error = "too many parts in '" + text + "' (MODEL[:MODE[:VERSION]])";
        return nullptr;
    }

    bool ok = false;
    const auto model = SimulatedInstrument::modelFromName (parts[0], ok);

    if (! ok)
    {
        error = "unknown model '" + parts[0] + "' (quarn7 or aurelon)";
        return nullptr;
    }

    auto mode = SimulatedInstrument::Mode::application;

    if (parts.size() > 1)
    {
        mode = SimulatedInstrument::modeFromName (parts[1], ok);

        if (! ok || (mode == SimulatedInstrument::Mode::panelUpdate && model != SimulatedInstrument::Model::quarn7))
        {
            error = "unknown mode '" + parts[1] + "' for " + parts[0] + " (app, bootloader, or panel for quarn7)";
            return nullptr;
        }
    }

    const juce::String version = parts.size() > 2 ? parts[2] : "1.1.2";

    if (MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (version)) != version)
    {
        error = "'" + version + "' is not a version such as 1.1.2 or 1.1.2p3";
        return nullptr;
    }

    std::unique_ptr<Simulation> simulation (new Simulation (model, mode, version));
    const auto package = simulation->packageFolder.getChildFile (parts[0] + "-demo-" + packageVersion() + ".tfw");
    error = DemoPackages::write (package, model, packageVersion());

    if (error.isNotEmpty())
        return nullptr;

    return simulation;
}

Simulation::Simulation (SimulatedInstrument::Model model, SimulatedInstrument::Mode mode, const juce::String& version)
    : packageFolder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("quarn7-updater-simulation-" + juce::Uuid().toString())),
      instrument (SimulatedInstrument::create (model, services, mode, version))
{
    packageFolder.createDirectory();

    // A restart that keeps the ports away for less than one inquiry with its alternative attempts
    // (1000 + 5 x 500 ms) can pass unseen; a real instrument takes far longer.
    instrument->setRestartTime (4000);
    FirmwareUpdater::_MIDISelector.setMidiServices (&services);
    owner = std::make_unique<SimulatedOwner> (*instrument, [this] (juce::String buttonName) {
        if (clicker != nullptr)
            clicker (buttonName);
    });
}

Simulation::~Simulation()
{
    owner.reset();
    FirmwareUpdater::_MIDISelector.setMidiServices (nullptr);
    instrument.reset();
    packageFolder.deleteRecursively();
}

void Simulation::addFirmwareFolder (juce::StringArray& firmwareFolders) const
{
    firmwareFolders.add (packageFolder.getFullPathName());
}

void Simulation::setButtonClicker (std::function<void (juce::String)> click)
{
    clicker = std::move (click);
}

void Simulation::stateChanged (const juce::String& previousState, const juce::String& newState)
{
    owner->stateChanged (previousState, newState);
}

void Simulation::updateTextField (const juce::String& name, const juce::String& text, bool visible)
{
    owner->updateTextField (name, text, visible);
}

void Simulation::updateButton (const juce::String& name, const juce::String& text, bool enabled)
{
    owner->updateButton (name, text, enabled);
}

SimulatedInstrument& Simulation::getInstrument()
{
    return *instrument;
}
