#pragma once

#include "FirmwareUpdater.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class Simulation;

/**
    The content of the main window: the instructions, the installed and available versions, the
    install progress and the one action button, and in advanced mode the choice of MIDI ports and
    firmware. It owns the updater engine, shows every report of it, and hands the user's button
    presses and choices back. It is also the look-and-feel of its own three combo boxes.

    Everything runs on the message thread.
*/
class MainComponent : public juce::Component,
                      public FirmwareUpdaterCallback,
                      public juce::Button::Listener,
                      public juce::ComboBox::Listener,
                      public juce::LookAndFeel_V2
{
public:
    /** The component's modal boxes and its quit request. The default shows them on the desktop and
        asks the running application to quit; tests put one in its place that records them. */
    class Host
    {
    public:
        virtual ~Host() = default;

        /** A warning alert with one "OK" button (result 1, no shortcut keys). */
        virtual void showAlert (const juce::String& title, const juce::String& message) = 0;

        /** A warning message box with the framework's own "OK" button. */
        virtual void showMessageBox (const juce::String& title, const juce::String& message) = 0;

        /** Shows content in a modal dialog window centred around a component; returns its modal result. */
        virtual int showDialog (const juce::String& title, juce::Component& content, juce::Component& centreAround) = 0;

        virtual void requestQuit() = 0;
    };

    /** What the start-up would otherwise look up itself. */
    struct Options
    {
        juce::String deviceName;
        juce::File definitionFile;       ///< used when it exists as a file
        juce::String builtInDefinitions; ///< used otherwise
        juce::StringArray firmwareFolders;
        Host* host = nullptr;             ///< null: the desktop's boxes and the application's quit
        Simulation* simulation = nullptr; ///< sees every report; its clicks go through InstallCancel
    };

    /** The application's start-up: the Desktop's or the bundle's definition document, else the
        built-in one, and the bundle's and the Desktop's firmware. */
    explicit MainComponent (juce::String deviceName);

    explicit MainComponent (Options options);
    ~MainComponent() override;

    /** The options of the application's own start-up for a device model. */
    static Options standardOptions (juce::String deviceName);

    void setAdvancedMode (bool shouldBeAdvanced);
    void showAboutBox();
    void showPreferences();

    /** The engine; null when the definition document was faulty. */
    FirmwareUpdater* getUpdater() const { return updater.get(); }

    static juce::Font getFont (float height, int styleFlags);

    static const char* const futuramedium_ttf;
    static const int futuramedium_ttfSize;
    static const char* const trelvoLogo_png;
    static const int trelvoLogo_pngSize;

    // juce::Component
    void paint (juce::Graphics& g) override;
    void resized() override;

    // FirmwareUpdaterCallback
    void stateChanged (juce::String previousState, juce::String newState) override;
    void updateTextField (juce::String name, juce::String text, bool visible) override;
    void updateButton (juce::String name, juce::String text, bool enabled) override;
    void print (juce::String text, bool verbose) override;
    void downloadingProgress (double newProgress) override;

    // juce::LookAndFeel_V2
    juce::Font getComboBoxFont (juce::ComboBox& box) override;
    void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                            const juce::Colour* textColour) override;

    // juce::Button::Listener
    void buttonClicked (juce::Button* button) override;

    // juce::ComboBox::Listener
    void comboBoxChanged (juce::ComboBox* box) override;

private:
    enum class Look
    {
        field,
        caption,
        captionWithHighlight
    };

    static std::unique_ptr<juce::Label> makeLabel (const juce::String& name, const juce::String& text, float fontHeight,
                                                   juce::Justification justification, Look look);
    std::unique_ptr<juce::ComboBox> makeComboBox (const juce::String& name);
    void createControls();
    void applyColours();
    void createEngine (const Options& options);
    void fillChoices();
    static void fillPortChoices (juce::ComboBox& box, const juce::StringArray& names);

    Host& host;
    Simulation* simulation;

    juce::String deviceName;
    std::unique_ptr<FirmwareUpdater> updater;
    bool advancedMode = false;
    bool engineIdle = false;
    double progress = 0.0;

    std::unique_ptr<juce::Label> instructionsField;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<juce::Label> deviceLabel;
    std::unique_ptr<juce::Label> titleLabel;
    std::unique_ptr<juce::Label> installedVersionCaption;
    std::unique_ptr<juce::Label> availableVersionCaption;
    std::unique_ptr<juce::Label> installedVersionField;
    std::unique_ptr<juce::Label> availableVersionField;
    std::unique_ptr<juce::Label> installingLabel;
    std::unique_ptr<juce::TextButton> installCancelButton;
    std::unique_ptr<juce::Label> midiInputCaption;
    std::unique_ptr<juce::Label> midiOutputCaption;
    std::unique_ptr<juce::ComboBox> midiInputsBox;
    std::unique_ptr<juce::ComboBox> midiOutputsBox;
    std::unique_ptr<juce::Label> firmwareVersionCaption;
    std::unique_ptr<juce::ComboBox> firmwareVersionsBox;

    juce::Image logo;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
