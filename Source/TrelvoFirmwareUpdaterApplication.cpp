#include "TrelvoFirmwareUpdaterApplication.h"

#include "ApplicationFolders.h"
#include "BinaryData.h"
#include "CommandLineOptions.h"
#include "ForwardingCallback.h"
#include "ProjectInfo.h"
#include "Simulation.h"
#include "native/FixedWindowSize.h"
#include "native/QuitSignalWatcher.h"
#include "native/RaiseRequestWatcher.h"
#include "platform/SessionLock.h"
#include "support/Logging.h"
#include "support/TerminalText.h"

#include <csignal>
#include <iostream>
#include <utility>

namespace
{
/** The status of a launch that found another updater holding the session. */
constexpr int sessionHeldStatus = 4;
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
    // JUCE's own one-instance lock is machine-wide; the session lock below is per user.
    return true;
}

void TrelvoFirmwareUpdaterApplication::initialise (const juce::String&)
{
    // main() has checked the command line already; a window bound to named ports locks only those.
    CommandLineOptions commandLine;
    commandLine.parse (getCommandLineParameterArray());
    juce::String holder;
    sessionLock = SessionLock::acquire (commandLine.input, commandLine.output, holder);

    if (sessionLock == nullptr)
    {
        // The running updater comes to the front instead of a second window.
        SessionLock::raiseSessionHolder();

        std::cerr << "quarn7-updater: " << TerminalText::escape (holder) << "." << std::endl;
        setApplicationReturnValue (sessionHeldStatus);
        quit();
        return;
    }

    tfu_log_enable();

    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

    // The system's signals end the run at once, also in the middle of an update.
    quitSignals = std::make_unique<QuitSignalWatcher> ([this] (QuitSignals::Signal) { quit(); });
    mainWindow = createMainWindow();
    raiseRequests = std::make_unique<RaiseRequestWatcher> ([this] {
        tfu_log ("Brought to the front by another launch");

        if (mainWindow != nullptr)
            mainWindow->toFront (true);
    });

    if (auto* content = getMainComponent())
        setApplicationReturnValue (content->getStartUpStatus());
}

MainComponent::Options TrelvoFirmwareUpdaterApplication::windowOptions (const CommandLineOptions& commandLine,
                                                                        Simulation* simulation)
{
    auto options = MainComponent::standardOptions (commandLine.deviceName);

    if (commandLine.definitions != juce::File())
        options.definitionFile = commandLine.definitions;

    if (simulation != nullptr)
        simulation->addFirmwareFolder (options.firmwareFolders);

    options.firmwareFolders = commandLine.withPackage (options.firmwareFolders);
    options.namedPackage = commandLine.package;
    options.firmware = commandLine.firmware;
    options.input = commandLine.input;
    options.output = commandLine.output;
    options.signatures = commandLine.signaturePolicy ([] (const juce::String& line)
                                                      { std::cerr << "quarn7-updater: " << TerminalText::escape (line) << "." << std::endl; });
    options.signatureRequiredForTheRun = commandLine.requireSignature;
    return options;
}

std::unique_ptr<TrelvoFirmwareUpdaterApplication::MainWindow> TrelvoFirmwareUpdaterApplication::createMainWindow()
{
    // main() has checked the command line already.
    CommandLineOptions commandLine;
    commandLine.parse (getCommandLineParameterArray());

    if (commandLine.simulate)
    {
        juce::String error;
        simulation = Simulation::create (commandLine.simulation, error);

        if (simulation == nullptr)
        {
            std::cerr << "quarn7-updater: --simulate: " << TerminalText::escape (error) << std::endl;
            setApplicationReturnValue (2);
            quit();
            return nullptr;
        }
    }

    reports = std::make_unique<ForwardingCallback> (std::cout, std::cerr, simulation.get());
    auto options = windowOptions (commandLine, simulation.get());
    options.reports = reports.get();
    auto window = std::make_unique<MainWindow> (titleFor (commandLine.deviceName), std::move (options));

    if (simulation != nullptr)
    {
        auto* content = dynamic_cast<MainComponent*> (window->getContentComponent());
        simulation->setButtonClicker ([content] (juce::String buttonName) { content->clickButton (buttonName); });
    }

    return window;
}

juce::String TrelvoFirmwareUpdaterApplication::titleFor (const juce::String& deviceName)
{
    return deviceName + " Firmware Updater";
}

MainComponent* TrelvoFirmwareUpdaterApplication::getMainComponent() const
{
    return mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr;
}

void TrelvoFirmwareUpdaterApplication::shutdown()
{
    if (sessionLock == nullptr)
        return;

    raiseRequests.reset();

    if (auto* content = getMainComponent())
    {
        content->logInterruptedUpdate();

        // A window left open without a package ends as a run without one.
        setApplicationReturnValue (content->getStartUpStatus());
    }

    if (simulation != nullptr)
        simulation->setButtonClicker (nullptr);

    // The window, and with it the engine, first: until the engine's thread has ended, a poll may
    // still log its result.
    mainWindow.reset();
    tfu_log ("shutdown");
    tfu_log_stop();
    reports.reset();
    simulation.reset();
    quitSignals.reset();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    sessionLock.reset();
}

void TrelvoFirmwareUpdaterApplication::anotherInstanceStarted (const juce::String&) {}

void TrelvoFirmwareUpdaterApplication::systemRequestedQuit()
{
    auto* content = getMainComponent();

    if (content == nullptr || content->confirmQuit())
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
    : DocumentWindow (title, juce::Colour (0xFFD3D3D3), minimiseButton | closeButton, false)
{
    setUsingNativeTitleBar (true);
    menu.attachTo (*this);

    setContentOwned (createContent().release(), true);

    // The File menu offers what the content can do now, and refuses the rest with its keys.
    if (auto* content = dynamic_cast<MainComponent*> (getContentComponent()))
        content->onOfferChanged = [this] { menu.refresh(); };

    // The application menu's actions find the main component as the window's first child.
    getContentComponent()->toBack();

    repaints.watch (*this);
    addKeyListener (&keys);
    addToDesktop();
    centreWithSize (getWidth(), getHeight());
    FixedWindowSize::apply (*this);
    setVisible (true);

    // The keyboard starts in the content, at its first control.
    getContentComponent()->grabKeyboardFocus();
}

TrelvoFirmwareUpdaterApplication::MainWindow::~MainWindow()
{
    removeKeyListener (&keys);
    menu.detachFrom (*this);
    clearContentComponent();
}

void TrelvoFirmwareUpdaterApplication::MainWindow::resized()
{
    DocumentWindow::resized();
    FixedWindowSize::apply (*this);
}

// The framework writes the hints anew for a move too, and once more at the first paint, where it
// sets the window's bounds again without a move.
void TrelvoFirmwareUpdaterApplication::MainWindow::moved()
{
    DocumentWindow::moved();
    FixedWindowSize::apply (*this);
}

void TrelvoFirmwareUpdaterApplication::MainWindow::paint (juce::Graphics& g)
{
    DocumentWindow::paint (g);

    if (!std::exchange (painted, true))
        FixedWindowSize::apply (*this);
}

void TrelvoFirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}
