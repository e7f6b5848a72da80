#include "TrelvoFirmwareUpdaterApplication.h"

#include "Logging.h"
#include "ProjectInfo.h"
#include "Simulation.h"
#include "native/QuitSignalWatcher.h"

#include <iostream>

namespace
{
/** The text after --simulate, "quarn7" when none follows; empty without the option. */
juce::String simulationRequest (const juce::StringArray& arguments)
{
    const auto index = arguments.indexOf ("--simulate");

    if (index < 0)
        return {};

    const auto value = arguments[index + 1];
    return value.isEmpty() || value.startsWith ("--") ? juce::String ("quarn7") : value;
}
} // namespace

TrelvoFirmwareUpdaterApplication::TrelvoFirmwareUpdaterApplication() = default;
TrelvoFirmwareUpdaterApplication::~TrelvoFirmwareUpdaterApplication() = default;

const juce::String TrelvoFirmwareUpdaterApplication::getApplicationName()
{
    return ProjectInfo::projectName;
}

const juce::String TrelvoFirmwareUpdaterApplication::getApplicationVersion()
{
    return ProjectInfo::versionString;
}

bool TrelvoFirmwareUpdaterApplication::moreThanOneInstanceAllowed()
{
    return false;
}

void TrelvoFirmwareUpdaterApplication::initialise (const juce::String&)
{
    tfu_log_enable();

    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    quitSignals = std::make_unique<QuitSignalWatcher> ([this] { systemRequestedQuit(); });
    mainWindow = createMainWindow();
}

std::unique_ptr<TrelvoFirmwareUpdaterApplication::MainWindow> TrelvoFirmwareUpdaterApplication::createMainWindow()
{
    const auto request = simulationRequest (getCommandLineParameterArray());

    if (request.isEmpty())
        return std::make_unique<MainWindow> (getApplicationName(), ProjectInfo::deviceName);

    juce::String error;
    simulation = Simulation::create (request, error);

    if (simulation == nullptr)
    {
        std::cerr << "quarn7-updater: --simulate: " << error << std::endl;
        setApplicationReturnValue (2);
        systemRequestedQuit();
        return nullptr;
    }

    auto options = MainComponent::standardOptions (
        simulation->getInstrument().getModel() == SimulatedInstrument::Model::aurelon ? "Aurelon"
                                                                                      : ProjectInfo::deviceName);
    simulation->addFirmwareFolder (options.firmwareFolders);
    options.simulation = simulation.get();
    return std::make_unique<MainWindow> (getApplicationName(), std::move (options));
}

void TrelvoFirmwareUpdaterApplication::shutdown()
{
    tfu_log ("shutdown");
    tfu_log_stop();
    mainWindow.reset();

    simulation.reset();
    quitSignals.reset();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

void TrelvoFirmwareUpdaterApplication::anotherInstanceStarted (const juce::String&) {}

void TrelvoFirmwareUpdaterApplication::systemRequestedQuit()
{
    quit();
}

TrelvoFirmwareUpdaterApplication::MainWindow::MainWindow (juce::String title, juce::String deviceName)
    : MainWindow (std::move (title), [&deviceName] { return std::make_unique<MainComponent> (deviceName); })
{
}

TrelvoFirmwareUpdaterApplication::MainWindow::MainWindow (juce::String title, MainComponent::Options options)
    : MainWindow (std::move (title), [&options] { return std::make_unique<MainComponent> (std::move (options)); })
{
}

TrelvoFirmwareUpdaterApplication::MainWindow::MainWindow (
    juce::String title, const std::function<std::unique_ptr<MainComponent>()>& createContent)
    : DocumentWindow (title, juce::Colour (0xFFD3D3D3), minimiseButton | closeButton, true)
{
    setUsingNativeTitleBar (true);
    menu.attachTo (*this);

    setContentOwned (createContent().release(), true);

    // The application menu's actions find the main component as the window's first child.
    getContentComponent()->toBack();

    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

TrelvoFirmwareUpdaterApplication::MainWindow::~MainWindow()
{
    menu.detachFrom (*this);
    clearContentComponent();
}

void TrelvoFirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}
