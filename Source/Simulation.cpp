#include "Simulation.h"

#include "DemoPackages.h"
#include "engine/FirmwareUpdater.h"

std::unique_ptr<Simulation> Simulation::create (const juce::String& text, juce::String& error)
{
    const auto request = SimulationRequest::parse (text, error);
    return request.has_value() ? create (*request, error) : nullptr;
}

std::unique_ptr<Simulation> Simulation::create (const SimulationRequest& request, juce::String& error)
{
    std::unique_ptr<Simulation> simulation (new Simulation (request));
    const auto package =
        simulation->packageFolder.getChildFile (request.modelName() + "-demo-" + packageVersion() + ".tfw");
    error = DemoPackages::write (package, request.model, packageVersion());

    if (error.isNotEmpty())
        return nullptr;

    return simulation;
}

Simulation::Simulation (const SimulationRequest& requestToUse)
    : request (requestToUse),
      packageFolder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("quarn7-updater-simulation-" + juce::Uuid().toString())),
      instrument (SimulatedInstrument::create (request.model, services, request.mode, request.version))
{
    packageFolder.createDirectory();

    // A restart that keeps the ports away for less than one inquiry with its alternative attempts
    // (1000 + 5 x 500 ms) can pass unseen, and "Idle, device detected" moves on only when it sees
    // them go. Well over that: in scaled time a busy computer may leave the engine's thread
    // unscheduled for a while (at 20 times real speed, these 8 s are 400 ms). A real instrument
    // takes longer still.
    instrument->setRestartTime (8000);
    servicesInUse = std::make_unique<ScopedMidiServices> (services);
    owner = std::make_unique<SimulatedOwner> (*instrument, [this] (juce::String buttonName) {
        if (clicker != nullptr)
            clicker (buttonName);
    });
}

Simulation::~Simulation()
{
    owner.reset();
    servicesInUse.reset();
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
