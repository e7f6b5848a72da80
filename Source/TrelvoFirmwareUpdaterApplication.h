#pragma once

#include "MainComponent.h"
#include "native/ApplicationMenu.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class QuitSignalWatcher;
class Simulation;

/**
    The application object: one instance at a time, the updater log from first to last, and the
    one main window. A quit request from the window, the menu, the main component or the system
    (on Linux also SIGTERM and SIGINT) ends the event loop; shutdown then logs "shutdown", stops
    the log and deletes the window with its engine.

    The window also takes --simulate [MODEL[:MODE[:VERSION]]]: a whole update of a simulated
    instrument that a simulated owner carries out.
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

    /** The main window: 640 wide, as high as its content (320 or 408) plus the menu bar where the
        platform puts one; not resizable; native title bar with minimise and close. */
    class MainWindow : public juce::DocumentWindow
    {
    public:
        MainWindow (juce::String title, juce::String deviceName);
        MainWindow (juce::String title, MainComponent::Options options);
        ~MainWindow() override;

        void closeButtonPressed() override;

    private:
        MainWindow (juce::String title, const std::function<std::unique_ptr<MainComponent>()>& createContent);

        ApplicationMenu menu;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> createMainWindow();

    // JUCE's own default is dark, with white label text; the window's labels leave their text
    // colour to the default and sit on light grey and white, so the application's default is the
    // framework's light scheme.
    juce::LookAndFeel_V4 lookAndFeel{juce::LookAndFeel_V4::getLightColourScheme()};
    std::unique_ptr<QuitSignalWatcher> quitSignals;
    std::unique_ptr<Simulation> simulation;
    std::unique_ptr<MainWindow> mainWindow;
};
