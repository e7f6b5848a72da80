#pragma once

#include "RunOutcome.h"
#include "engine/FirmwareUpdater.h"
#include "platform/SleepInhibitor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class ForwardingCallback;

/**
    The content of the main window: the instructions, the installed and available versions, the
    install progress and the one action button, and in advanced mode the choice of MIDI ports and
    firmware. It owns the updater engine, shows every report of it, and hands the user's button
    presses and choices back. It is also the look-and-feel of its own three combo boxes.

    It tells the owner when the chosen firmware is the installed one or an older one, shows the
    progress only while an image is being sent, asks before a quit while an update is under way,
    and takes a firmware package dropped on it or chosen from the File menu.

    Its controls take the keyboard focus in this order, Tab going round them: InstallCancel, then
    in advanced mode the MIDI input, the MIDI output and the firmware choice. It holds the focus
    itself while none of them can, and hands it to InstallCancel once that is enabled.

    Everything runs on the message thread.
*/
class MainComponent : public juce::Component,
                      public FirmwareUpdaterCallback,
                      public juce::Button::Listener,
                      public juce::ComboBox::Listener,
                      public juce::LookAndFeel_V2,
                      public juce::FileDragAndDropTarget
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

        /** An alert with the information icon and one "OK" button: what the owner asked for. */
        virtual void showInformation (const juce::String& title, const juce::String& message)
        {
            showAlert (title, message);
        }

        /** Shows content in a modal dialog window centred around a component; returns its modal result. */
        virtual int showDialog (const juce::String& title, juce::Component& content, juce::Component& centreAround) = 0;

        /** A warning alert that asks whether to quit: true for "Quit", false to go on ("Keep
            updating", also Enter and Escape). */
        virtual bool askToQuit (const juce::String& title, const juce::String& message) = 0;

        /** Closes the quit question, when it is open, as if the owner had chosen to go on. */
        virtual void dismissQuitQuestion() {}

        /** Lets the owner pick a firmware package file; calls chosen with it, or not at all. */
        virtual void choosePackage (std::function<void (const juce::File&)> chosen) = 0;

        /** Lets the owner pick where to save a support report; calls chosen with it, or not at all.
            A host without files offers none. */
        virtual void chooseReportFile (std::function<void (const juce::File&)> chosen) { juce::ignoreUnused (chosen); }

        /** Asks whether to install firmware that is not signed by Trelvo, without waiting for the
            answer: answered (true) installs it. A host that cannot ask answers no. */
        virtual void askToInstallUnsigned (const juce::String& title, const juce::String& message,
                                           std::function<void (bool install)> answered)
        {
            juce::ignoreUnused (title, message);
            answered (false);
        }

        virtual void requestQuit() = 0;
    };

    /** The boxes on the desktop and the running application's quit: what a null host stands for. */
    static Host& getDesktopHost();

    /** What the start-up would otherwise look up itself. */
    struct Options
    {
        juce::String deviceName;
        juce::File definitionFile;             ///< used when it exists as a file
        juce::String builtInDefinitions;       ///< used otherwise
        juce::StringArray firmwareFolders;     ///< folders or package files
        juce::File namedPackage;               ///< --package: refused with its reason when it cannot be used
        juce::String firmware;                 ///< the version to select; the latest when empty
        juce::String input, output;            ///< MIDI ports to select; "Auto" when empty
        Host* host = nullptr;                  ///< null: the desktop's boxes and the application's quit
        ForwardingCallback* reports = nullptr; ///< stands between the engine and the component when set
        SignaturePolicy signatures;            ///< the keys trusted and what becomes of unsigned firmware
        bool signatureRequiredForTheRun = false; ///< --require-signature: the Preferences cannot lift it
    };

    /** What went wrong at start-up, as the process's exit status: 0 nothing, 1 a faulty document,
        2 a port that is not there, 3 no firmware package (of the chosen version), until the owner
        opens one. */
    int getStartUpStatus() const { return startUpStatus; }

    /** Whether an update has begun (an image or an erase sent) and the engine has not come to
        rest since: quitting now may leave the instrument in its bootloader. */
    bool isUpdateUnderWay() const { return updateUnderWay; }

    /** True when the application may quit now: at once when no update is under way, else when
        the owner says so. */
    bool confirmQuit();

    /** The quit question's message: the model's name is kept on one line. */
    static juce::String quitQuestionText (const juce::String& deviceName);

    /** Writes to the log that the update under way, if any, is interrupted by the quit. */
    void logInterruptedUpdate() const;

    /** Whether a package can be opened now: wherever the update has sent the instrument nothing
        yet (no image, no erase), until it has come to rest again. */
    bool canOpenPackage() const;

    /** Whether a support report can be saved now: not during an update. */
    bool canSaveSupportReport() const { return !updateUnderWay; }

    /** Called when what the menu offers may have changed (canOpenPackage, canSaveSupportReport). */
    std::function<void()> onOfferChanged;

    /** Offers the package beside the others and selects it, as the firmware choice would; only
        while canOpenPackage. False, with an alert, when it cannot be used. */
    bool openPackage (const juce::File& file);

    /** Asks the host for a package file and opens it (the File menu's item). */
    void choosePackage();

    /** Asks the host where to save the help desk's ZIP and writes it off the message thread (the
        File menu's item); only while the updater waits for the instrument. */
    void saveSupportReport();

    /** Shows the log's folder in the file manager, off the message thread; says where it is when
        that cannot be done (the File menu's item). */
    void openLogFolder();

    /** Clicks the button with that component ID, as the owner would. */
    void clickButton (const juce::String& buttonId);

    /** The application's start-up: the Desktop's or the bundle's definition document, else the
        built-in one, the bundle's and the Desktop's firmware, the standard trusted keys and the
        owner's setting for firmware not signed by Trelvo. */
    explicit MainComponent (juce::String deviceName);

    explicit MainComponent (Options options);
    ~MainComponent() override;

    /** The options of the application's own start-up for a device model, but for its signature
        policy, which comes from the command line (CommandLineOptions::signaturePolicy). */
    static Options standardOptions (juce::String deviceName);

    void setAdvancedMode (bool shouldBeAdvanced);
    void showAboutBox();
    void showPreferences();

    /** The model whose machine the component runs. */
    const juce::String& getDeviceName() const { return deviceName; }

    /** The engine; null when the definition document was faulty. */
    FirmwareUpdater* getUpdater() const { return updater.get(); }

    static juce::Font getFont (float height, int styleFlags);

    /** How long "Installing 100%" stays once an image has been sent. */
    static constexpr int sentImageShownMs = 1500;

    /** The font of a version text: the embedded typeface, spaced so that the small dots of the
        typeface stand clear of the digits ("1.1.2" would read as "11.2"). */
    static juce::Font getVersionFont (float height);

    static const char* const futuramedium_ttf;
    static const int futuramedium_ttfSize;
    static const char* const trelvoLogo_png;
    static const int trelvoLogo_pngSize;

    // juce::Component
    void paint (juce::Graphics& g) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress& key) override;
    void focusGained (FocusChangeType cause) override;

    // FirmwareUpdaterCallback
    void stateChanged (juce::String previousState, juce::String newState) override;
    void updateTextField (juce::String name, juce::String text, bool visible) override;
    void updateButton (juce::String name, juce::String text, bool enabled) override;
    void print (juce::String text, bool verbose) override;
    void downloadingProgress (double newProgress) override;
    UnsignedFirmwareAnswer askToInstallUnsignedFirmware (juce::String version, juce::String signature) override;

    /** The text that the owner is asked, with the window's question, before firmware that is not
        signed by Trelvo is installed. */
    static juce::String unsignedFirmwareQuestion();
    void engineStopDelayed (int waitedMs) override;

    // juce::LookAndFeel_V2
    juce::Font getComboBoxFont (juce::ComboBox& box) override;
    void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox& box) override;
    void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                            const juce::Colour* textColour) override;

    // juce::Button::Listener
    void buttonClicked (juce::Button* button) override;

    // juce::ComboBox::Listener
    void comboBoxChanged (juce::ComboBox* box) override;

    // juce::FileDragAndDropTarget
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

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
    void showInstrument();
    void applyColours();
    void createEngine();
    bool recreateEngine (juce::String version);
    PackageSignature::Rules signatureRules() const;
    void showSignature();
    void applySignatureSetting (bool require);
    void updateRefused (const juce::String& message);
    bool applyStartUpChoices (const Options& options);
    void fillChoices();
    void fillFirmwareChoices();
    static void fillPortChoices (juce::ComboBox& box, const juce::StringArray& names);
    void showInstructions();
    void offerToOpenAPackage (const juce::String& why);
    void showProgress (bool shouldShow);
    void showButton();
    bool sendsToTheInstrument (const juce::String& stateName) const;

    Host& host;
    ForwardingCallback* reports;
    FirmwareUpdaterCallback& engineCallback;
    juce::File definitionFile;
    juce::String builtInDefinitions;
    juce::StringArray firmwareFolders;
    SignaturePolicy signatures;
    bool signatureRequiredForTheRun = false;
    int startUpStatus = 0;

    juce::String currentState;
    bool updateUnderWay = false;
    RunOutcome runOutcome; ///< how the updates of this run went, for the note beside the version
    SleepInhibitor sleepInhibitor;
    bool askingToQuit = false;
    juce::String documentInstructions; ///< the document's text, shown under any notice of ours
    juce::String installedVersion;
    bool documentShowsInstalling = true;
    bool documentEnablesButton = false;            ///< InstallCancel as the document last showed it
    std::unique_ptr<juce::TooltipWindow> tooltips; ///< only while a control tells why it is disabled
    bool imageBeingSent = false;

    /** Hides the progress a moment after an image has been sent whole, so that its 100 % is seen
        but does not stand through the pauses and restarts that follow. */
    class ProgressHider : public juce::Timer
    {
    public:
        explicit ProgressHider (MainComponent& ownerToUse) : owner (ownerToUse) {}
        void timerCallback() override;

    private:
        MainComponent& owner;
    };

    ProgressHider progressHider{*this};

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
    std::unique_ptr<juce::Label> signatureLabel; ///< who signed the chosen firmware, or that Trelvo did not
    std::unique_ptr<juce::Label> installingLabel;
    std::unique_ptr<juce::TextButton> installCancelButton;
    std::unique_ptr<juce::Label> midiInputCaption;
    std::unique_ptr<juce::Label> midiOutputCaption;
    std::unique_ptr<juce::ComboBox> midiInputsBox;
    std::unique_ptr<juce::ComboBox> midiOutputsBox;
    std::unique_ptr<juce::Label> firmwareVersionCaption;
    std::unique_ptr<juce::Label> instrumentLabel; ///< advanced mode: which instrument is being updated
    std::unique_ptr<juce::ComboBox> firmwareVersionsBox;

    juce::Image logo;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
