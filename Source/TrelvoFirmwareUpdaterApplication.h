#pragma once

#include "ApplicationLookAndFeel.h"
#include "KeyboardNavigation.h"
#include "MainComponent.h"
#include "native/ApplicationMenu.h"
#include "native/RepaintsOnDemand.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

struct CommandLineOptions;
class ForwardingCallback;
class QuitSignalWatcher;
class RaiseRequestWatcher;
class SessionLock;
class Simulation;

/**
    The application object: one updater per user session (SessionLock; a second launch brings
    this window to the front), the updater log from first to last, and the one main window. A quit request from the window, the menu, the main component or the system
    ends the event loop, after asking while an update is under way; SIGTERM and SIGINT end it at
    once. Shutdown then logs an interrupted update, logs "shutdown", stops the log and deletes the
    window with its engine.

    The window takes the command line's --simulate, --device, --definitions, --package,
    --firmware, --input and --output as the text front end does.
*/
class TrelvoFirmwareUpdaterApplication : public juce::JUCEApplication
{
public:
    TrelvoFirmwareUpdaterApplication();
    ~TrelvoFirmwareUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** The main window's title, which names the model whose machine it runs ("Quarn 7 Firmware
        Updater", the application's name, for the Quarn 7). */
    static juce::String titleFor (const juce::String& deviceName);

    /** The main component's options for a command line: its document, firmware folders and
        choices; the simulation, when there is one, adds its demo package. */
    static MainComponent::Options windowOptions (const CommandLineOptions& commandLine, Simulation* simulation);

    /** The main window: 640 wide, as high as its content (320 or 408) plus the menu bar where the
        platform puts one; not resizable, and its size hints say so; native title bar with
        minimise and close. It is put on
        the desktop once its content is made, so that an alert of the content's start-up does not
        stand before an empty window. It and the boxes it opens paint only when something may
        have changed (RepaintsOnDemand). */
    class MainWindow : public juce::DocumentWindow
    {
    public:
        MainWindow (juce::String title, juce::String deviceName);
        MainWindow (juce::String title, MainComponent::Options options);
        ~MainWindow() override;

        void closeButtonPressed() override;
        void resized() override;
        void moved() override;
        void paint (juce::Graphics& g) override;

    private:
        MainWindow (juce::String title, const std::function<std::unique_ptr<MainComponent>()>& createContent);

        RepaintsOnDemand repaints;
        bool painted = false;
        ApplicationMenu menu;
        KeyboardNavigation keys;
        ContentFocus contentFocus;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> createMainWindow();
    MainComponent* getMainComponent() const;

    ApplicationLookAndFeel lookAndFeel;
    std::unique_ptr<SessionLock> sessionLock;
    std::unique_ptr<QuitSignalWatcher> quitSignals;
    std::unique_ptr<RaiseRequestWatcher> raiseRequests;
    std::unique_ptr<Simulation> simulation;
    std::unique_ptr<ForwardingCallback> reports;
    std::unique_ptr<MainWindow> mainWindow;
};
