/*
 * Runs the updater window: it makes the controls and the engine, shows the engine's reports, and
 * sends clicks and choices back. Start-up goes from createEngine through fillChoices and
 * applyStartUpChoices to start; a failure sets startUpStatus and either asks to quit or leaves the
 * window open for a package. stateChanged derives engineIdle and updateUnderWay, which decide when
 * ports, packages, reports and quitting are allowed. What the definition document wants shown is
 * stored first and then combined with that state. Boxes go through Host, and work from other
 * threads comes back through callAsync with a SafePointer.
 */
#include "MainComponent.h"

#include "DefinitionChoice.h"
#include "SupportReport.h"

#include "AboutBox.h"
#include "ApplicationFolders.h"
#include "BinaryData.h"
#include "ButtonAvailability.h"
#include "CommandLineOptions.h"
#include "ExitStatus.h"
#include "FirmwareComparison.h"
#include "ForwardingCallback.h"
#include "KeyboardNavigation.h"
#include "OwnerSettings.h"
#include "PackageProblem.h"
#include "PreferencesDialog.h"
#include "engine/FirmwareUpdaterException.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "packages/FirmwarePackages.h"
#include "support/Logging.h"

namespace
{
const juce::Colour black{0xFF000000};
const juce::Colour notSignedColour{0xFF8B0000};
const juce::Colour dialogBackground{208, 208, 208};

/** Whether the engine rests in that state, waiting for the instrument or the user (exact names). */
bool isRestingState (const juce::String& state)
{
    // Built once, at the first call. A state missing from the list counts as busy, so a renamed
    // resting state would leave the port and firmware boxes disabled.
    static const juce::StringArray restingStates{
        "Idle, no device",  "Idle, device detected",  "Idle, bootloader detected", "Download complete",
        "Error, no device", "Error, device detected", "Error, bootloader detected"};
    return restingStates.contains (state);
}

/** Whether the instructions, or those of their checks, send anything to the instrument. */
bool sendsSysEx (const FirmwareUpdater::InstructionList& instructions)
{
    using State = FirmwareUpdater::StatesMachine::State;

    // This looks at what the list contains, not at what will run: a send inside a check counts
    // even when the check never gets to it. An empty list sends nothing.
    for (const auto& instruction : instructions)
    {
        if (dynamic_cast<const State::SendSysExInstruction*> (instruction.get()) != nullptr)
            return true;

        if (auto* check = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
            if (sendsSysEx (check->_instructions))
                return true;
    }

    return false;
}

/** A progress bar that paints the value it is given at once, when it is repainted. The
    framework's own eases towards it on a timer that runs while the bar is visible, so that it
    trails the percentage shown beside it and wakes the process 33 times a second. */
class ImmediateProgressBar : public juce::ProgressBar
{
public:
    // The base class keeps its reference to itself, so the bar holds a second one to the same
    // variable. That variable must outlive the bar.
    explicit ImmediateProgressBar (double& progressToShow) : juce::ProgressBar (progressToShow), value (progressToShow)
    {
    }

    void paint (juce::Graphics& g) override
    {
        // The value is clamped for drawing only, so a report of 1.2 fills the bar and the variable
        // stays 1.2. The text is empty because the percentage stands in the label beside it.
        getLookAndFeel().drawProgressBar (g, *this, getWidth(), getHeight(), juce::jlimit (0.0, 1.0, value), {});
    }

    // The framework's bar starts its timer here.
    void visibilityChanged() override {}

private:
    // Read anew at each paint, so a change of the owner's variable needs only a repaint to show;
    // downloadingProgress asks for that.
    const double& value;
};

// The file chooser filters by this pattern. isInterestedInFileDrag has the extension written out
// itself, so a change has to be made in both places.
const juce::String packagePattern{"*.tfw"};

/** The boxes on the desktop, and the quit request to the running application. */
class DesktopHost : public MainComponent::Host
{
public:
    void showAlert (const juce::String& title, const juce::String& message) override
    {
        // The alert can live on the stack because runModalLoop returns only when it is dismissed.
        // Other messages are still dispatched meanwhile, so engine reports may change the window
        // behind the box.
        juce::AlertWindow alert (title, message, juce::MessageBoxIconType::WarningIcon, nullptr);
        alert.addButton ("OK", 1);
        alert.runModalLoop();
    }

    void showMessageBox (const juce::String& title, const juce::String& message) override
    {
        juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::WarningIcon, title, message);
    }

    void showInformation (const juce::String& title, const juce::String& message) override
    {
        juce::AlertWindow alert (title, message, juce::MessageBoxIconType::InfoIcon, nullptr);
        alert.addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey),
                         juce::KeyPress (juce::KeyPress::escapeKey));
        alert.runModalLoop();
    }

    bool askToQuit (const juce::String& title, const juce::String& message) override
    {
        // Going on is the safe answer: it is the one Enter and Escape give, and the one in focus.
        juce::AlertWindow alert (title, message, juce::MessageBoxIconType::WarningIcon, nullptr);
        alert.addButton (TRANS ("Keep updating"), 0, juce::KeyPress (juce::KeyPress::escapeKey),
                         juce::KeyPress (juce::KeyPress::returnKey));
        alert.addButton (TRANS ("Quit"), 1);

        // Makes the open question reachable for dismissQuitQuestion. The old value comes back when
        // this method returns, so the pointer is set only while there is a question to dismiss.
        const juce::ScopedValueSetter<juce::Component::SafePointer<juce::AlertWindow>> open (quitQuestion, &alert);
        alert.enterModalState (true);

        if (auto* keepUpdating = alert.getNumChildComponents() > 0 ? alert.getChildComponent (0) : nullptr)
            keepUpdating->grabKeyboardFocus();

        // Anything but 1 means going on: the other button gives 0, and so does a question that was
        // dismissed from outside.
        return alert.runModalLoop() == 1;
    }

    void dismissQuitQuestion() override
    {
        // Makes the loop in askToQuit return 0, as if the owner had chosen to go on. With no
        // question open nothing happens.
        if (quitQuestion != nullptr)
            quitQuestion->exitModalState (0);
    }

    void choosePackage (std::function<void (const juce::File&)> chosen) override
    {
        // Held in a member because launchAsync returns at once and the chooser has to live until
        // its callback has run. The report chooser uses the same member, so opening one drops an
        // earlier one.
        chooser = std::make_unique<juce::FileChooser> (
            TRANS ("Open a firmware package"),
            juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName(), packagePattern);
        chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [chosen = std::move (chosen)] (const juce::FileChooser& finished)
                              {
                                  // A cancelled dialog yields an empty File; then the callback is
                                  // not called at all, and the caller hears nothing.
                                  if (finished.getResult() != juce::File())
                                      chosen (finished.getResult());
                              });
    }

    void chooseReportFile (std::function<void (const juce::File&)> chosen) override
    {
        chooser = std::make_unique<juce::FileChooser> (TRANS ("Save a support report"),
                                                       SupportReport::proposedReportFile(), "*.zip");
        chooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::warnAboutOverwriting,
                              [chosen = std::move (chosen)] (const juce::FileChooser& finished)
                              {
                                  if (finished.getResult() != juce::File())
                                      chosen (finished.getResult());
                              });
    }

    void askToInstallUnsigned (const juce::String& title, const juce::String& message,
                               std::function<void (bool)> answered) override
    {
        // Return and Escape both say no: only a click on Install installs.
        auto* alert = new juce::AlertWindow (title, message, juce::MessageBoxIconType::WarningIcon, nullptr);
        alert->addButton (TRANS ("Install"), 1);
        alert->addButton (TRANS ("Cancel"), 0, juce::KeyPress (juce::KeyPress::returnKey),
                          juce::KeyPress (juce::KeyPress::escapeKey));

        // A button with the focus would take Return for itself.
        for (auto* child : alert->getChildren())
            if (auto* button = dynamic_cast<juce::Button*> (child))
                button->setWantsKeyboardFocus (false);

        // Returns at once, unlike the other boxes. The result arrives in the callback, and the
        // last argument makes the window delete itself when it is dismissed, which is why a plain
        // new is enough above.
        alert->enterModalState (true,
                                juce::ModalCallbackFunction::create ([answered = std::move (answered)] (int result)
                                                                     { answered (result == 1); }),
                                true);
    }

    int showDialog (const juce::String& title, juce::Component& content, juce::Component& centreAround) override
    {
        juce::DialogWindow::LaunchOptions options;
        options.dialogTitle = title;
        // The content belongs to the caller, which keeps it on its stack and reads the owner's
        // choices from it after the window has gone.
        options.content.setNonOwned (&content);
        options.componentToCentreAround = &centreAround;
        options.dialogBackgroundColour = dialogBackground;
        options.escapeKeyTriggersCloseButton = true;
        options.useNativeTitleBar = false;
        options.resizable = false;
        options.useBottomRightCornerResizer = false;

        // The dialog window takes the keyboard as it goes modal; its first control takes it then,
        // so that Tab, Enter and Space reach the controls and Escape the window.
        const std::unique_ptr<juce::DialogWindow> window (options.create());
        // The order matters: a control can take the focus only once the window is showing. The
        // number returned is the one the dialog was closed with; showPreferences takes 1 as
        // accepted.
        window->enterModalState (true);
        KeyboardNavigation::focusFirstControl (content);
        return window->runModalLoop();
    }

    void requestQuit() override
    {
        // This asks the application to quit instead of ending it, so the application can still
        // refuse. Without a running application nothing happens.
        if (auto* application = juce::JUCEApplicationBase::getInstance())
            application->systemRequestedQuit();
    }

private:
    std::unique_ptr<juce::FileChooser> chooser;
    juce::Component::SafePointer<juce::AlertWindow> quitQuestion;
};

} // namespace

MainComponent::Host& MainComponent::getDesktopHost()
{
    // Made at the first use and kept until the process ends, so a window without a host of its own
    // can hold a plain reference to it.
    static DesktopHost host;
    return host;
}

MainComponent::MainComponent (juce::String name)
    : MainComponent (
          [&name]
          {
              // A lambda called on the spot, since a delegating constructor has no other room for
              // statements. The signature policy is that of a command line without options, and
              // the texts it hands over are dropped.
              auto options = standardOptions (std::move (name));
              options.signatures = CommandLineOptions().signaturePolicy ([] (const juce::String&) {});
              return options;
          }())
{
}

MainComponent::Options MainComponent::standardOptions (juce::String name)
{
    // The signature policy is not filled in here; the caller has to set it, as the constructor
    // above does.
    Options options;
    options.deviceName = std::move (name);
    options.firmwareFolders = ApplicationFolders::getFirmwareFolders();
    options.definitionFile = ApplicationFolders::getDefinitionFile();
    options.builtInDefinitions =
        juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize);
    return options;
}

// With reports given, the engine talks to that object, which passes on to this window; otherwise
// it talks to the window directly. engineCallback is chosen by reading reports, so reports has to
// stay declared before it in the class.
MainComponent::MainComponent (Options options)
    : host (options.host != nullptr ? *options.host : getDesktopHost()), reports (options.reports),
      engineCallback (reports != nullptr ? static_cast<FirmwareUpdaterCallback&> (*reports)
                                         : static_cast<FirmwareUpdaterCallback&> (*this)),
      definitionFile (options.definitionFile), builtInDefinitions (options.builtInDefinitions),
      firmwareFolders (options.firmwareFolders), signatures (options.signatures),
      signatureRequiredForTheRun (options.signatureRequiredForTheRun), deviceName (options.deviceName)
{
    // Must come before setSize and applyColours: resized() positions each control without a null
    // test, and so does the colouring.
    createControls();

    // Tab goes round the controls; the component holds the focus while none can take it.
    setFocusContainerType (juce::Component::FocusContainerType::keyboardFocusContainer);
    setWantsKeyboardFocus (true);
    installCancelButton->setExplicitFocusOrder (1);
    midiInputsBox->setExplicitFocusOrder (2);
    midiOutputsBox->setExplicitFocusOrder (3);
    firmwareVersionsBox->setExplicitFocusOrder (4);

    // Not through the image cache, which would look every two seconds whether to let it go.
    logo = juce::ImageFileFormat::loadFrom (trelvoLogo_png, (size_t)trelvoLogo_pngSize);
    setSize (640, 408);

    applyColours();

    // Attached before the engine is made, so a report that arrives as early as that finds the
    // window.
    if (reports != nullptr)
        reports->setTarget (this);

    // Told on the engine thread; shown on the message thread while this window lives.
    FirmwareUpdater::_MIDISelector.setInstrumentListener ([safe = juce::Component::SafePointer<MainComponent> (this)] {
        // The pointer is tested inside the queued call, on the message thread, because the window
        // may be destroyed between the queuing and the call.
        juce::MessageManager::callAsync ([safe] {
            if (safe != nullptr)
                safe->showInstrument();
        });
    });

    try
    {
        createEngine();

        if (updater->getStatesMachine() == nullptr)
        {
            // A device the document has no machine for is a wrong command line.
            startUpStatus = ExitStatus::badUsage;
            const auto problem = DefinitionChoice::noMachineFor (deviceName, definitionFile, builtInDefinitions);
            tfu_log (problem);
            // The problem begins in lower case for the log; for the box its first letter is
            // raised, so "the definition ..." becomes "The definition ...". The return below
            // leaves an engine that is never started.
            host.showAlert ("Error...", problem.substring (0, 1).toUpperCase() + problem.substring (1) +
                                            ".\n\nThe application will quit.");
            host.requestQuit();
            return;
        }

        deviceLabel->setText (deviceName.toUpperCase(), juce::dontSendNotification);
        setAdvancedMode (false);

        juce::Component* const addressed[] = {instructionsField.get(), installedVersionField.get(),
                                              availableVersionField.get(), installingLabel.get(),
                                              installCancelButton.get()};

        // The definition document addresses controls by component ID, and updateTextField and
        // updateButton look them up that way. Only these five get an ID, so a document cannot
        // alter the signature label or the port boxes.
        for (auto* control : addressed)
            control->setComponentID (control->getName());

        // A scale of 1 forbids squeezing the text sideways, so long instructions keep their letter
        // width.
        instructionsField->setMinimumHorizontalScale (1.0f);
        availableVersionField->setText (updater->getLatestAvailableFirmware(), juce::dontSendNotification);

        progress = 0.0;
        installingLabel->setText (juce::String::formatted ("Installing %d%%", (int)(progress * 100)),
                                  juce::dontSendNotification);
        showProgress (false);
        installCancelButton->setEnabled (false);

        fillChoices();

        // An empty result covers both a named package that is fine to use and a run that named
        // none; then the general search result counts.
        const auto namedPackageProblem = PackageProblem::ofNamed (options.namedPackage, updater->getSkippedFirmwares());

        if (namedPackageProblem.isNotEmpty())
        {
            // The package asked for, or none: no other one found elsewhere stands in for it.
            startUpStatus = ExitStatus::noPackage;
            tfu_log (namedPackageProblem);
            offerToOpenAPackage (namedPackageProblem);
        }
        else if (updater->getAvailableFirmwares().isEmpty())
        {
            // Stays the exit status of the run until openPackage brings a package into use and
            // sets it back to success. No quit is requested here.
            startUpStatus = ExitStatus::noPackage;
            tfu_log ("No firmware file was found in " + firmwareFolders.joinIntoString (", "));
            offerToOpenAPackage ("No firmware file was found.\n\nFolders searched:\n" +
                                 firmwareFolders.joinIntoString ("\n"));
        }
        else if (applyStartUpChoices (options))
        {
            updater->start();
        }
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& exception)
    {
        // The same number as ExitStatus::faultyDocument. An exception from createEngine leaves
        // updater null, which is one reason why the methods below test it.
        startUpStatus = 1;

        if (exception.getType() == FirmwareUpdater::FirmwareUpdaterException::BadXmlDocument)
            host.showMessageBox ("Bad XML Document", exception.getReason());

        host.requestQuit();
    }
}

// Selects the firmware and ports named for the run and shows them. It returns true when the engine
// may start; on false the alert has been shown, the status set and the quit requested, so the
// caller has nothing left to do.
bool MainComponent::applyStartUpChoices (const Options& options)
{
    const auto version = options.firmware.isNotEmpty() ? options.firmware : updater->getLatestAvailableFirmware();

    // Returns false itself, so each failing test can end the method with a single return
    // statement.
    auto refuse = [this] (int status, const juce::String& message)
    {
        startUpStatus = status;
        host.showAlert ("Error...", message + "\n\nThe application will quit.");
        host.requestQuit();
        return false;
    };

    // The engine is asked even for the latest version, since a version has to be selected before
    // showSignature can look up its signature. The status 3 is ExitStatus::noPackage.
    if (!updater->selectFirmware (version))
        return refuse (3, "No firmware package of version " + version + " was found (available: " +
                              updater->getAvailableFirmwares().joinIntoString (", ") + ").");

    availableVersionField->setText (version, juce::dontSendNotification);
    firmwareVersionsBox->setText (version, juce::dontSendNotification);
    showSignature();

    // Chosen before the engine starts, so that its first run uses them.
    auto input = options.input;
    auto output = options.output;

    // An empty name means that no port was asked for, and the automatic choice stays. A name that
    // does not exist counts as a wrong command line, status 2.
    if (input.isNotEmpty() && !FirmwareUpdater::_MIDISelector.selectMidiInputByName (input))
        return refuse (2, "There is no MIDI input '" + input + "'.");

    if (output.isNotEmpty() && !FirmwareUpdater::_MIDISelector.selectMidiOutputByName (output))
        return refuse (2, "There is no MIDI output '" + output + "'.");

    // The boxes change only after both names have been accepted. No notification is sent, because
    // the selector has the ports already.
    if (input.isNotEmpty())
        midiInputsBox->setText (input, juce::dontSendNotification);

    if (output.isNotEmpty())
        midiOutputsBox->setText (output, juce::dontSendNotification);

    return true;
}

MainComponent::~MainComponent()
{
    // The engine goes first, so that no report reaches a control that is gone.
    updater.reset();
    // Removed after the engine has stopped. A call that is already queued for the message thread
    // finds its SafePointer empty and does nothing.
    FirmwareUpdater::_MIDISelector.setInstrumentListener (nullptr);
    progressHider.stopTimer();
    tooltips.reset();

    // Taken off only now, so the reports that the engine makes while it stops still reach a window
    // that has its controls.
    if (reports != nullptr)
        reports->setTarget (nullptr);

    instructionsField.reset();
    progressBar.reset();
    deviceLabel.reset();
    titleLabel.reset();
    installedVersionCaption.reset();
    availableVersionCaption.reset();
    installedVersionField.reset();
    availableVersionField.reset();
    signatureLabel.reset();
    installingLabel.reset();
    installCancelButton.reset();
    midiInputCaption.reset();
    midiOutputCaption.reset();
    // The boxes draw with this object as their LookAndFeel, so they have to go before it does.
    midiInputsBox.reset();
    midiOutputsBox.reset();
    firmwareVersionCaption.reset();
    firmwareVersionsBox.reset();
    instrumentLabel.reset();

    logo = {};
}

// Makes a label with the shared style; the caller keeps it and adds it to the window. For a label
// that the definition document addresses, the name given here later becomes its component ID, so
// renaming one cuts it off from the document.
std::unique_ptr<juce::Label> MainComponent::makeLabel (const juce::String& name, const juce::String& text,
                                                       float fontHeight, juce::Justification justification, Look look)
{
    auto label = std::make_unique<juce::Label> (name, text);
    label->setFont (getFont (fontHeight, juce::Font::plain));
    label->setJustificationType (justification);
    label->setEditable (false, false, false);

    label->setColour (juce::TextEditor::textColourId, black);
    label->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));

    // A field gets a white ground and a black frame, to tell values from the captions beside them.
    if (look == Look::field)
    {
        label->setColour (juce::Label::backgroundColourId, juce::Colour (0xFFFFFFFF));
        label->setColour (juce::Label::outlineColourId, black);
    }

    if (look != Look::caption)
        label->setColour (juce::TextEditor::highlightColourId, juce::Colour (0x001111EE));

    return label;
}

std::unique_ptr<juce::ComboBox> MainComponent::makeComboBox (const juce::String& name)
{
    auto box = std::make_unique<juce::ComboBox> (name);
    box->setEditableText (false);
    box->setJustificationType (juce::Justification::centred);
    box->setTextWhenNothingSelected ({});
    box->setTextWhenNoChoicesAvailable (TRANS ("(no choices)"));
    // The listener is there before the box has items, so filling it can reach comboBoxChanged,
    // which ignores changes outside advanced mode.
    box->addListener (this);
    return box;
}

// Each control is owned by its member; addAndMakeVisible only makes it a child of the window. Some
// start with a text that start-up or the first reports replace.
void MainComponent::createControls()
{
    using J = juce::Justification;

    instructionsField = makeLabel ("InstructionsField", {}, 15.0f, J::topLeft, Look::field);
    addAndMakeVisible (*instructionsField);

    progressBar = std::make_unique<ImmediateProgressBar> (progress);
    progressBar->setName ("Progress bar");
    progressBar->setPercentageDisplay (false);
    addAndMakeVisible (*progressBar);

    deviceLabel = makeLabel ("device", {}, 28.0f, J::topLeft, Look::caption);
    addAndMakeVisible (*deviceLabel);

    titleLabel = makeLabel ("new label", TRANS ("FIRMWARE UPDATER"), 24.0f, J::topRight, Look::captionWithHighlight);
    addAndMakeVisible (*titleLabel);

    installedVersionCaption =
        makeLabel ("new label", TRANS ("Installed version"), 15.0f, J::centredLeft, Look::caption);
    addAndMakeVisible (*installedVersionCaption);

    availableVersionCaption =
        makeLabel ("new label", TRANS ("Available version"), 15.0f, J::centredLeft, Look::caption);
    addAndMakeVisible (*availableVersionCaption);

    installedVersionField = makeLabel ("InstalledVersion", {}, 15.0f, J::centred, Look::field);
    installedVersionField->setFont (getVersionFont (15.0f));
    addAndMakeVisible (*installedVersionField);

    availableVersionField = makeLabel ("AvailableVersion", {}, 15.0f, J::centred, Look::field);
    availableVersionField->setFont (getVersionFont (15.0f));
    addAndMakeVisible (*availableVersionField);

    signatureLabel = makeLabel ("Signature", {}, 13.0f, J::topLeft, Look::caption);
    addAndMakeVisible (*signatureLabel);

    installingLabel =
        makeLabel ("Installing", TRANS ("Installing 100%"), 15.0f, J::centredLeft, Look::captionWithHighlight);
    addAndMakeVisible (*installingLabel);

    installCancelButton = std::make_unique<juce::TextButton> ("InstallCancel");
    installCancelButton->setButtonText (TRANS ("Cancel"));
    installCancelButton->setEnabled (false);
    installCancelButton->addListener (this);
    addAndMakeVisible (*installCancelButton);

    midiInputCaption = makeLabel ("new label", TRANS ("MIDI Input"), 15.0f, J::centredLeft, Look::captionWithHighlight);
    addAndMakeVisible (*midiInputCaption);

    midiOutputCaption =
        makeLabel ("new label", TRANS ("MIDI Output"), 15.0f, J::centredLeft, Look::captionWithHighlight);
    addAndMakeVisible (*midiOutputCaption);

    midiInputsBox = makeComboBox ("MIDI Inputs");
    addAndMakeVisible (*midiInputsBox);

    midiOutputsBox = makeComboBox ("MIDI Outputs");
    addAndMakeVisible (*midiOutputsBox);

    firmwareVersionCaption =
        makeLabel ("new label", TRANS ("Firmware version"), 15.0f, J::centredLeft, Look::captionWithHighlight);
    addAndMakeVisible (*firmwareVersionCaption);

    firmwareVersionsBox = makeComboBox ("Firmware versions");
    addAndMakeVisible (*firmwareVersionsBox);

    // Two instruments of one model have ports of one name: this says which one is being updated.
    instrumentLabel = makeLabel ("Instrument", {}, 13.0f, J::centredLeft, Look::caption);
    instrumentLabel->setMinimumHorizontalScale (0.6f);
    addAndMakeVisible (*instrumentLabel);
}

void MainComponent::showInstrument()
{
    const auto instrument = FirmwareUpdater::_MIDISelector.describeInstrument();
    const auto notice = FirmwareUpdater::_MIDISelector.getInstrumentNotice();
    auto text = instrument.isEmpty() ? juce::String() : TRANS ("Instrument") + ": " + instrument;

    // A notice takes the place of the description instead of following it, as the label has room
    // for one line. With neither, the label is emptied.
    if (notice.isNotEmpty())
        text = notice;

    instrumentLabel->setText (text, juce::dontSendNotification);
    instrumentLabel->setTooltip (text);
}

void MainComponent::applyColours()
{
    installCancelButton->setColour (juce::TextButton::buttonColourId, juce::Colours::lightgrey);
    installCancelButton->setColour (juce::TextButton::buttonOnColourId, juce::Colours::grey);

    progressBar->setColour (juce::ProgressBar::foregroundColourId, juce::Colours::grey);

    for (auto* box : {midiInputsBox.get(), midiOutputsBox.get(), firmwareVersionsBox.get()})
    {
        box->setColour (juce::ComboBox::buttonColourId, juce::Colours::lightgrey);
        box->setLookAndFeel (this);
    }
}

void MainComponent::createEngine()
{
    // createEngine takes the list by a reference it may write to. The copy keeps firmwareFolders
    // as it was, which recreateEngine uses again and openPackage adds to.
    auto folders = firmwareFolders;
    updater = DefinitionChoice::createEngine (definitionFile, builtInDefinitions, deviceName, &engineCallback, folders,
                                              signatures);
    // The refusal is passed to the message thread, where controls and boxes may be touched, and is
    // dropped when the window has gone by then.
    updater->setUpdateRefusedListener (
        [safeThis = juce::Component::SafePointer<MainComponent> (this)] (const juce::String& message)
        {
            juce::MessageManager::callAsync (
                [safeThis, message]
                {
                    if (safeThis != nullptr)
                        safeThis->updateRefused (message);
                });
        });

    // Each new engine has a new machine, so the outcome has to be told of it every time. A
    // document without a machine for the device leaves nothing to watch.
    if (const auto* machine = updater->getStatesMachine())
        runOutcome.watch (*machine);
}

// Replaces the engine and selects the version asked for, or else the latest there is. It returns
// false when no version is left; the new engine then exists but is not started. The old engine is
// destroyed first, so the two never exist side by side, and updater is null if making the new one
// throws.
bool MainComponent::recreateEngine (juce::String version)
{
    // The engine reads its packages when it is made: a new one is made and started in the same mode.
    updater.reset();
    createEngine();
    fillFirmwareChoices();

    // The version can be missing from the new engine, for instance because the signature rule has
    // just become stricter. The latest version then takes its place, and is empty when there is
    // none.
    if (!updater->selectFirmware (version))
    {
        version = updater->getLatestAvailableFirmware();
        updater->selectFirmware (version);
    }

    firmwareVersionsBox->setText (version, juce::dontSendNotification);
    // The field has to hold the new version before the engine starts, because showInstructions
    // reads it to compare against the installed one.
    availableVersionField->setText (version, juce::sendNotification);
    showSignature();
    updater->setAdvancedMode (advancedMode);

    if (version.isEmpty())
        return false;

    updater->start();
    return true;
}

// The key set is passed as a plain pointer, so the rules must not be kept longer than this
// window's signature policy.
PackageSignature::Rules MainComponent::signatureRules() const
{
    return {signatures.keys.get(), deviceName, signatures.unsignedPackages == SignaturePolicy::Unsigned::refuse};
}

// Describes the version selected in the engine, not the text in the box, so callers select the
// firmware first and call this afterwards.
void MainComponent::showSignature()
{
    const auto signature = updater != nullptr ? updater->getFirmwareSignature (updater->getSelectedFirmwareVersion())
                                              : PackageSignature::Result();
    // Who signed it, or only that Trelvo did not: the question and the log tell the rest.
    const auto text = signature.isTrusted() ? signature.describe() : "not signed by Trelvo";
    signatureLabel->setText (text.substring (0, 1).toUpperCase() + text.substring (1), juce::dontSendNotification);
    signatureLabel->setColour (juce::Label::textColourId, signature.isTrusted() ? black : notSignedColour);
}

// Brings flags, boxes and sleep inhibitor to what stateChanged sets at rest. This happens before
// the alert, whose loop goes on dispatching messages while it is open, so the window behind it is
// already in its resting form.
void MainComponent::updateRefused (const juce::String& message)
{
    // Nothing was sent: the owner may quit, or open a complete package and go on.
    engineIdle = true;
    updateUnderWay = false;
    sleepInhibitor.release();

    for (auto* box : {midiInputsBox.get(), midiOutputsBox.get(), firmwareVersionsBox.get()})
        box->setEnabled (true);

    host.showAlert ("Error...", message);
}

void MainComponent::fillPortChoices (juce::ComboBox& box, const juce::StringArray& names)
{
    // The ID -1 keeps clear of the ports, which count from 1, and of 0, which a ComboBox uses for
    // no selection.
    box.addItem ("Auto", -1);
    box.addSeparator();

    for (int i = 0; i < names.size(); ++i)
        box.addItem (names[i], i + 1);

    // The notification comes later on the message thread. comboBoxChanged then ignores it as long
    // as advanced mode is off, as it is at start-up.
    box.setText ("Auto", juce::sendNotificationAsync);
}

void MainComponent::fillChoices()
{
    fillPortChoices (*midiInputsBox, updater->getAvailableMidiInputs());
    fillPortChoices (*midiOutputsBox, updater->getAvailableMidiOutputs());
    fillFirmwareChoices();
}

void MainComponent::fillFirmwareChoices()
{
    // Cleared first because recreateEngine fills the box again, and the IDs start from 1 each
    // time.
    firmwareVersionsBox->clear (juce::dontSendNotification);

    // Newest first in the menu; the engine lists them oldest first.
    const auto firmwares = updater->getAvailableFirmwares();

    // With three versions, i = 0 takes index 2, the newest, and i = 2 takes index 0, the oldest.
    for (int i = 0; i < firmwares.size(); ++i)
        firmwareVersionsBox->addItem (firmwares[firmwares.size() - 1 - i], i + 1);

    // The listener reads the box when the notification arrives, not now. After recreateEngine it
    // therefore finds the version that was set there in the meantime, not necessarily the newest.
    if (!firmwares.isEmpty())
        firmwareVersionsBox->setText (firmwares[firmwares.size() - 1], juce::sendNotificationAsync);
}

void MainComponent::resized()
{
    instructionsField->setBounds (288, 72, 328, 232);
    progressBar->setBounds (24, 280, 240, 24);
    deviceLabel->setBounds (19, 67, 240, 24);
    titleLabel->setBounds (424, 21, 199, 24);
    installedVersionCaption->setBounds (19, 112, 104, 24);
    availableVersionCaption->setBounds (19, 144, 104, 24);
    installedVersionField->setBounds (136, 112, 120, 24);
    availableVersionField->setBounds (136, 144, 120, 24);
    signatureLabel->setBounds (19, 176, 245, 34);
    installingLabel->setBounds (19, 248, 120, 24);
    installCancelButton->setBounds (168, 248, 96, 24);
    // The rows from here on start at 336, below the 320 that setAdvancedMode gives the window
    // without advanced mode. That height alone hides them, so moving them up would make them show.
    midiInputCaption->setBounds (19, 336, 77, 24);
    midiOutputCaption->setBounds (19, 368, 77, 24);
    midiInputsBox->setBounds (104, 336, 160, 24);
    midiOutputsBox->setBounds (104, 368, 160, 24);
    firmwareVersionCaption->setBounds (283, 336, 101, 24);
    firmwareVersionsBox->setBounds (392, 336, 120, 24);
    instrumentLabel->setBounds (283, 368, 340, 24);
}

void MainComponent::setAdvancedMode (bool shouldBeAdvanced)
{
    advancedMode = shouldBeAdvanced;

    // The engine may be missing, after a failed start for example. The flag is stored in either
    // case, and recreateEngine hands it to the next engine.
    if (updater != nullptr)
        updater->setAdvancedMode (advancedMode);

    setSize (640, advancedMode ? 408 : 320);

    // The choices below the window's edge take no focus while advanced mode is off.
    for (auto* box : {midiInputsBox.get(), midiOutputsBox.get(), firmwareVersionsBox.get()})
    {
        box->setWantsKeyboardFocus (advancedMode);

        // Children are included in the test, since a part of the box can hold the focus. Taking
        // the focus here leads to focusGained, which passes it on to the first control that can
        // have it.
        if (!advancedMode && box->hasKeyboardFocus (true))
            grabKeyboardFocus();
    }
}

bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    // With the focus here, none of the controls had it: Tab goes to the first or the last, and
    // nowhere else when none can take it.
    if (key.isKeyCode (juce::KeyPress::tabKey) && hasKeyboardFocus (false))
    {
        // Tab goes to the first control and Shift+Tab to the last.
        KeyboardNavigation::focusControlFrom (*this, !key.getModifiers().isShiftDown());
        return true;
    }

    return false;
}

void MainComponent::focusGained (FocusChangeType)
{
    // Given the focus (at the start, or by a control that was disabled), it hands it on.
    KeyboardNavigation::focusControlFrom (*this, true);
}

// Judges a state by its instruction list in the definition document, so no state names are needed.
// Without a machine, or for a name that the document does not have, the answer is false.
bool MainComponent::sendsToTheInstrument (const juce::String& stateName) const
{
    const auto* machine = updater != nullptr ? updater->getStatesMachine() : nullptr;
    const auto* state = machine != nullptr ? machine->findState (stateName) : nullptr;
    return state != nullptr && sendsSysEx (state->_instructions);
}

// Takes in a new state in a fixed order: first the flags, then the outcome, then the display.
// showInstructions reads engineIdle and the outcome, and showButton reads currentState and
// updateUnderWay, so they come last.
void MainComponent::stateChanged (juce::String previousState, juce::String newState)
{
    tfu_log ("State '" + newState + "' (from State '" + previousState + "')");

    currentState = newState;
    engineIdle = isRestingState (newState);

    for (auto* box : {midiInputsBox.get(), midiOutputsBox.get(), firmwareVersionsBox.get()})
        box->setEnabled (engineIdle);

    // An update begins with the first image or erase sent and lasts, through the states between
    // its phases, until the engine comes to rest.
    const bool wasUnderWay = updateUnderWay;

    // A busy state that sends nothing leaves the flag alone. Going from idle to a preparing state
    // keeps it false, a state with a send makes it true, a following wait keeps it true, and
    // "Download complete" makes it false.
    if (engineIdle)
        updateUnderWay = false;
    else if (sendsToTheInstrument (newState))
        updateUnderWay = true;

    // Called on a change only, and only when someone has set it. What changes with the flag is
    // whether a package may be opened, see canOpenPackage.
    if (updateUnderWay != wasUnderWay && onOfferChanged != nullptr)
        onOfferChanged();

    // The outcome gets the flag as it is after this state, so lastUpdate() is current when the
    // instructions are put together below.
    runOutcome.stateEntered (newState, updateUnderWay);

    // A quit question asked during the update no longer holds once it is over.
    if (askingToQuit && !updateUnderWay)
        host.dismissQuitQuestion();

    // The computer stays awake for as long.
    if (updateUnderWay)
        sleepInhibitor.acquire();
    else
        sleepInhibitor.release();

    // Each state starts with the bar hidden; the first progress above 0 in downloadingProgress
    // brings it back.
    showProgress (false);
    showInstructions();
    showButton();
}

void MainComponent::updateTextField (juce::String name, juce::String text, bool visible)
{
    // Told before the control is looked up, so the outcome also learns of a text for which this
    // window has no field.
    runOutcome.textShown (name, text);
    auto* label = dynamic_cast<juce::Label*> (findChildWithID (name));

    if (label == nullptr)
        return;

    if (label == instructionsField.get())
    {
        // Stored without any note, so showInstructions can put a note before it, or leave it out,
        // each time the situation changes.
        documentInstructions = text;
        instructionsField->setVisible (visible);
        showInstructions();
        return;
    }

    label->setText (text, juce::sendNotification);

    if (label == installingLabel.get())
    {
        // The document's wish is only remembered. The label shows when that wish and an image
        // being sent come together, whichever of the two comes first.
        documentShowsInstalling = visible;
        showProgress (imageBeingSent);
        return;
    }

    label->setVisible (visible);

    if (label == installedVersionField.get())
    {
        // The note compares this version with the chosen one, so it has to be worked out again as
        // soon as the instrument reports another.
        installedVersion = text;
        showInstructions();
    }
}

void MainComponent::showInstructions()
{
    // Only at rest with an instrument there, where the owner decides whether to install; a
    // version check ("Download complete") reports the outcome of an install instead.
    juce::String notice;

    if (engineIdle && !runOutcome.isInAVersionCheck())
        notice = FirmwareComparison::noteFor (runOutcome.lastUpdate(), !runOutcome.isWaitingForAnInstrument(),
                                              deviceName, installedVersion, availableVersionField->getText());

    // Note and instructions are separated by one blank line; blank lines at the start of the
    // document's text are cut off so that the gap does not grow.
    instructionsField->setText (notice.isEmpty() ? documentInstructions
                                                 : notice + "\n\n" + documentInstructions.trimStart(),
                                juce::sendNotification);
}

// Bar and label go together, but the label also needs the document's consent. The flag is kept so
// that updateTextField can apply a later change of that consent.
void MainComponent::showProgress (bool shouldShow)
{
    imageBeingSent = shouldShow;
    progressBar->setVisible (shouldShow);
    installingLabel->setVisible (shouldShow && documentShowsInstalling);
}

void MainComponent::updateButton (juce::String name, juce::String text, bool enabled)
{
    if (auto* button = dynamic_cast<juce::TextButton*> (findChildWithID (name)))
    {
        button->setButtonText (text);

        // Another button would follow the document directly. For the install button the wish is
        // stored, since showButton also weighs whether the current state takes the click.
        if (button != installCancelButton.get())
            return button->setEnabled (enabled);

        documentEnablesButton = enabled;
        showButton();
    }
}

void MainComponent::showButton()
{
    // Enabled only where a click leads somewhere: a state takes the click only when it shows the
    // button itself, and one left enabled by an earlier state would do nothing.
    const auto* machine = updater != nullptr ? updater->getStatesMachine() : nullptr;
    const bool takesClick = ButtonAvailability::takesClick (machine, currentState, installCancelButton->getName());
    // There is a reason only when the document enables the button and the state does not take its
    // click. A button that the document disables itself needs no explanation.
    const auto reason =
        documentEnablesButton && !takesClick ? ButtonAvailability::reasonForNoClick (updateUnderWay) : juce::String();

    // Both must hold. If the document enables the button in one state and the next state does not
    // show it, the button is disabled and its tooltip says why.
    installCancelButton->setEnabled (documentEnablesButton && takesClick);
    installCancelButton->setTooltip (reason);

    // An enabled button takes the focus that nothing else has.
    if (installCancelButton->isEnabled() && hasKeyboardFocus (false))
        installCancelButton->grabKeyboardFocus();

    // The tooltip window looks at the pointer on a timer: it exists only while it has to.
    if (reason.isEmpty())
        tooltips.reset();
    else if (tooltips == nullptr)
        tooltips = std::make_unique<juce::TooltipWindow> (nullptr);
}

// The document's print messages are for standard output, which the forwarding callback writes.
void MainComponent::print (juce::String, bool) {}

// Writes straight into the field and leaves documentInstructions as it is, so the next
// showInstructions replaces this text.
void MainComponent::engineStopDelayed (int)
{
    // The message thread is waiting for the engine and paints nothing else meanwhile.
    instructionsField->setText (juce::translate ("Waiting for the updater to stop ..."), juce::dontSendNotification);
    instructionsField->setVisible (true);

    // A window that is not on the desktop has no peer, and then there is nothing to paint.
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

void MainComponent::downloadingProgress (double newProgress)
{
    // The number is rounded to a whole percentage, so 0.456 shows as 46%.
    installingLabel->setText (juce::String::formatted ("Installing %.0f%%", newProgress * 100.0),
                              juce::sendNotification);

    // Repeated reports of one value cost no repaint and no message to a screen reader. The
    // variable changes before the repaint, because the bar reads it while painting.
    if (newProgress != progress)
    {
        progress = newProgress;
        progressBar->repaint();

        if (auto* handler = progressBar->getAccessibilityHandler())
            handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);
    }

    // Every state begins with a report of 0; an image is being sent from its first block on.
    if (newProgress > 0.0)
        showProgress (true);

    // A full bar stays for a moment before it is hidden. Any lower value stops that timer, so the
    // bar of a following image is not hidden by the end of the one before.
    if (newProgress >= 1.0)
        progressHider.startTimer (sentImageShownMs);
    else
        progressHider.stopTimer();
}

juce::String MainComponent::unsignedFirmwareQuestion()
{
    return TRANS ("This firmware is not signed by Trelvo. Install it anyway?");
}

FirmwareUpdaterCallback::UnsignedFirmwareAnswer MainComponent::askToInstallUnsignedFirmware (juce::String version,
                                                                                             juce::String signature)
{
    // The signature text is put in last, so nothing in it is taken for a placeholder.
    const auto message = unsignedFirmwareQuestion() + "\n\n" +
                         TRANS ("Firmware VERSION is SIGNATURE. Install it only if you know where it comes from.")
                             .replace ("VERSION", version)
                             .replace ("SIGNATURE", signature);
    // The box does not block. When the answer comes, both the window and its engine may have gone,
    // so both are tested before it is passed on.
    host.askToInstallUnsigned (TRANS ("Firmware not signed by Trelvo"), message,
                               [safeThis = juce::Component::SafePointer<MainComponent> (this)] (bool install)
                               {
                                   if (safeThis != nullptr && safeThis->updater != nullptr)
                                       safeThis->updater->answerUnsignedFirmwareQuestion (install);
                               });
    // Tells the engine that the answer will follow through answerUnsignedFirmwareQuestion.
    return UnsignedFirmwareAnswer::later;
}

void MainComponent::ProgressHider::timerCallback()
{
    // A JUCE timer repeats until it is stopped; one call is enough here.
    stopTimer();
    owner.showProgress (false);
}

// Finds the button by the component ID set at start-up; an unknown ID does nothing. The click is
// posted, so it has not been handled yet when this returns.
void MainComponent::clickButton (const juce::String& buttonId)
{
    if (auto* button = dynamic_cast<juce::Button*> (findChildWithID (buttonId)))
        button->triggerClick();
}

// Returns whether the window may close now. False covers three cases: the owner goes on, a
// question is already open, or the question was dismissed because the update ended. In the last
// case the owner has to ask for the quit again.
bool MainComponent::confirmQuit()
{
    if (!updateUnderWay)
        return true;

    // A second close while the question is open waits for its answer.
    if (askingToQuit)
        return false;

    // Set while the question is open and reset on return. stateChanged reads it to dismiss the
    // question, and a second close is turned away by it.
    const juce::ScopedValueSetter<bool> asking (askingToQuit, true);
    return host.askToQuit (TRANS ("Quit during the update?"), quitQuestionText (deviceName));
}

juce::String MainComponent::quitQuestionText (const juce::String& name)
{
    // A no-break space keeps "Quarn 7" on one line.
    return TRANS ("The update is not finished. If you quit now, the DEVICE may stay in its bootloader until you "
                  "install again.")
        .replace ("DEVICE", name.replace (" ", juce::String::charToString (0x00a0)));
}

void MainComponent::logInterruptedUpdate() const
{
    if (updateUnderWay)
        tfu_log ("Update interrupted (quit by the user) in State '" + currentState + "'");
}

// Checks a package file and restarts the engine with it, and returns whether the engine is running
// with it. The file is checked before the moment is, so a bad package is reported as such even
// during an update.
bool MainComponent::openPackage (const juce::File& file)
{
    const auto verification = FirmwarePackages::verify (file, signatureRules());
    // With an engine, its machine judges the package as well; without one, only what the file
    // itself shows can count.
    const auto problem = updater != nullptr ? updater->checkPackageForMachine (verification) : verification.problem;

    if (problem.isNotEmpty())
    {
        host.showAlert ("Error...", PackageProblem::sentence (file, problem));
        return false;
    }

    if (!canOpenPackage())
    {
        host.showAlert ("Error...", "A firmware package can be opened until the update sends the first image "
                                    "or erase, not during an update.");
        return false;
    }

    // Added last, the package wins over one of the same version found in the folders, unless only
    // that one is signed by Trelvo.
    firmwareFolders.addIfNotAlreadyThere (file.getFullPathName());
    // firmwareFolders holds the path of this file beside the folders, so every later engine finds
    // the package again.
    tfu_log ("Firmware package " + file.getFullPathName() + " opened");

    // The verified number is turned into text because selectFirmware looks versions up by their
    // text.
    if (!recreateEngine (MIDIPortsSelector::intVersionToString (verification.version)))
        return false;

    // Only a missing package is made good by this; a status set for another reason is kept.
    if (startUpStatus == ExitStatus::noPackage)
        startUpStatus = ExitStatus::success;

    return true;
}

// Puts the explanation where the document's instructions are kept, so the first instructions of a
// later engine replace it without further work.
void MainComponent::offerToOpenAPackage (const juce::String& why)
{
    // The window stays: the owner can still open a package or drop one on it.
    documentInstructions = why + "\n\nOpen a firmware package with File > Open Package... (Ctrl+O), or drop one on "
                                 "this window.";
    instructionsField->setVisible (true);
    showInstructions();
}

bool MainComponent::canOpenPackage() const
{
    // Asks for no resting state: a busy state before the first send still allows a new engine, as
    // nothing has gone to the instrument yet.
    return updater != nullptr && !updateUnderWay;
}

void MainComponent::choosePackage()
{
    host.choosePackage (
        [safeThis = juce::Component::SafePointer<MainComponent> (this)] (const juce::File& file)
        {
            if (safeThis != nullptr)
                safeThis->openPackage (file);
        });
}

void MainComponent::saveSupportReport()
{
    if (updateUnderWay)
    {
        host.showAlert ("Error...", "A support report can be saved while the updater waits for the instrument, not "
                                    "during an update.");
        return;
    }

    host.chooseReportFile (
        [safeThis = juce::Component::SafePointer<MainComponent> (this)] (const juce::File& file)
        {
            // The report takes a moment; the window stays responsive meanwhile.
            juce::Thread::launch (
                [safeThis, file]
                {
                    // Runs on a thread of its own and touches nothing of the window, only the
                    // copied file. Whether the window still exists is tested after the return to
                    // the message thread.
                    const auto problem = SupportReport::write (SupportReport::findToolbox(), file);
                    juce::MessageManager::callAsync (
                        [safeThis, file, problem]
                        {
                            if (safeThis == nullptr)
                                return;

                            // An empty problem means that the report was written.
                            if (problem.isEmpty())
                                safeThis->host.showInformation ("Support report", "The support report was saved as " +
                                                                                      file.getFullPathName() + ".");
                            else
                                safeThis->host.showAlert ("Error...", "The support report could not be saved: "
                                                                          + problem + ".");
                        });
                });
        });
}

void MainComponent::openLogFolder()
{
    juce::Thread::launch (
        [safeThis = juce::Component::SafePointer<MainComponent> (this)]
        {
            // When the folder has opened, the owner sees it and needs no box. Otherwise the box
            // names the folder, so that it can be found by hand.
            if (SupportReport::openLogFolder())
                return;

            juce::MessageManager::callAsync (
                [safeThis]
                {
                    if (safeThis != nullptr)
                        safeThis->host.showInformation (
                            "Log", "The log is in the folder " + tfu_log_file().getParentDirectory().getFullPathName() +
                                       " (no file manager could be opened to show it).");
                });
        });
}

bool MainComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    // Exactly one file counts, since the engine gets one package at a time. The case of the
    // extension does not matter: "A.TFW" is taken.
    return files.size() == 1 && files[0].endsWithIgnoreCase (".tfw");
}

void MainComponent::filesDropped (const juce::StringArray& files, int, int)
{
    if (isInterestedInFileDrag (files))
        openPackage (juce::File (files[0]));
}

void MainComponent::buttonClicked (juce::Button* button)
{
    // The component name, never the caption, which the engine changes from state to state.
    if (button == installCancelButton.get() && updater != nullptr)
        updater->buttonClicked (button->getName());
}

void MainComponent::comboBoxChanged (juce::ComboBox* box)
{
    // Outside advanced mode the boxes are hidden, so a change can come only from the code that
    // fills them. It must not reach the engine as a choice of the owner.
    if (!advancedMode || updater == nullptr)
        return;

    auto text = box->getText();

    if (box == midiInputsBox.get())
    {
        // "Auto" is passed on as text like the name of a port.
        updater->selectMidiInputName (text);
    }
    else if (box == midiOutputsBox.get())
    {
        updater->selectMidiOutputName (text);
    }
    else if (box == firmwareVersionsBox.get())
    {
        updater->selectFirmware (text);
        // The order counts: the engine selects the version first because showSignature asks the
        // engine for it, and the field is set before showInstructions reads it for the note.
        availableVersionField->setText (text, juce::sendNotification);
        showSignature();
        showInstructions();
    }
}

void MainComponent::showAboutBox()
{
    // Can live on the stack, because showDialog returns only when the dialog is closed and does
    // not take ownership.
    AboutBox box;
    box.setDeviceName (deviceName);
    host.showDialog (TRANS ("About"), box, *this);
}

void MainComponent::showPreferences()
{
    // Remembered from before the dialog, so a setting that was left as it was does not restart the
    // engine below.
    const bool signatureRequired = signatures.unsignedPackages == SignaturePolicy::Unsigned::refuse;
    PreferencesDialog dialog (engineIdle);
    dialog.setAdvancedMode (advancedMode);
    dialog.setRequireSignature (signatureRequired, signatureRequiredForTheRun);

    // Any other result means that the dialog was left without accepting, and then nothing is
    // changed.
    if (host.showDialog (TRANS ("Preferences"), dialog, *this) != 1)
        return;

    setAdvancedMode (dialog.getAdvancedMode());

    // engineIdle is tested again because messages go on while the dialog is open, and an
    // instrument may have left the resting state since. A rule fixed for the run is not changed
    // from here either.
    if (dialog.getRequireSignature() != signatureRequired && !signatureRequiredForTheRun && engineIdle)
        applySignatureSetting (dialog.getRequireSignature());
}

// Saves the rule and applies it to this run. A failed save is shown but does not stop the rest, so
// the new rule holds until the program ends even when the next start will not know it.
void MainComponent::applySignatureSetting (bool require)
{
    if (const auto problem = OwnerSettings::setRequireSignature (require); problem.isNotEmpty())
        host.showAlert ("Error...", "The setting could not be saved for the next start: " + problem + ".");

    signatures.unsignedPackages = require ? SignaturePolicy::Unsigned::refuse : SignaturePolicy::Unsigned::ask;
    tfu_log (require ? "Preferences: only firmware signed by Trelvo is installed"
                     : "Preferences: firmware not signed by Trelvo is asked about before it is installed");

    // The packages are found again under the new rule.
    if (recreateEngine (updater->getSelectedFirmwareVersion()))
        return;

    // Reached when the new rule leaves no version to select and the new engine was not started.
    // The number is that of ExitStatus::noPackage.
    startUpStatus = 3;
    host.showAlert ("Error...", "No firmware package signed by Trelvo was found.\n\nFolders searched:\n" +
                                    firmwareFolders.joinIntoString ("\n") + "\n\nThe application will quit.");
    tfu_log ("No firmware file was found in " + firmwareFolders.joinIntoString (", "));
    host.requestQuit();
}
