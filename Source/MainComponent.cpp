#include "MainComponent.h"

#include "AboutBox.h"
#include "ApplicationFolders.h"
#include "BinaryData.h"
#include "FirmwareUpdaterException.h"
#include "Logging.h"
#include "PreferencesDialog.h"
#include "Simulation.h"

#include <iostream>

namespace
{
const juce::Colour black{0xFF000000};
const juce::Colour dialogBackground{208, 208, 208};

/** Whether the engine rests in that state, waiting for the instrument or the user (exact names). */
bool isRestingState (const juce::String& state)
{
    static const juce::StringArray restingStates{
        "Idle, no device",  "Idle, device detected",  "Idle, bootloader detected", "Download complete",
        "Error, no device", "Error, device detected", "Error, bootloader detected"};
    return restingStates.contains (state);
}

/** The boxes on the desktop, and the quit request to the running application. */
class DesktopHost : public MainComponent::Host
{
public:
    void showAlert (const juce::String& title, const juce::String& message) override
    {
        juce::AlertWindow alert (title, message, juce::MessageBoxIconType::WarningIcon, nullptr);
        alert.addButton ("OK", 1);
        alert.runModalLoop();
    }

    void showMessageBox (const juce::String& title, const juce::String& message) override
    {
        juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::WarningIcon, title, message);
    }

    int showDialog (const juce::String& title, juce::Component& content, juce::Component& centreAround) override
    {
        return juce::DialogWindow::showModalDialog (title, &content, &centreAround, dialogBackground, true, false,
                                                    false);
    }

    void requestQuit() override
    {
        if (auto* application = juce::JUCEApplicationBase::getInstance())
            application->systemRequestedQuit();
    }
};

MainComponent::Host& desktopHost()
{
    static DesktopHost host;
    return host;
}
} // namespace

MainComponent::MainComponent (juce::String name) : MainComponent (standardOptions (std::move (name))) {}

MainComponent::Options MainComponent::standardOptions (juce::String name)
{
    Options options;
    options.deviceName = std::move (name);
    options.firmwareFolders = ApplicationFolders::getFirmwareFolders();
    options.definitionFile = ApplicationFolders::getDefinitionFile();
    options.builtInDefinitions =
        juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize);
    return options;
}

MainComponent::MainComponent (Options options)
    : host (options.host != nullptr ? *options.host : desktopHost()), simulation (options.simulation),
      deviceName (options.deviceName)
{
    createControls();

    logo = juce::ImageCache::getFromMemory (trelvoLogo_png, trelvoLogo_pngSize);
    setSize (640, 408);

    applyColours();

    if (simulation != nullptr)
        simulation->setButtonClicker (
            [this] (juce::String buttonName)
            {
                if (buttonName == installCancelButton->getName())
                    installCancelButton->triggerClick();
            });

    try
    {
        createEngine (options);

        deviceLabel->setText (deviceName.toUpperCase(), juce::dontSendNotification);
        setAdvancedMode (false);

        juce::Component* const addressed[] = {instructionsField.get(), installedVersionField.get(),
                                              availableVersionField.get(), installingLabel.get(),
                                              installCancelButton.get()};

        for (auto* control : addressed)
            control->setComponentID (control->getName());

        instructionsField->setMinimumHorizontalScale (1.0f);
        availableVersionField->setText (updater->getLatestAvailableFirmware(), juce::dontSendNotification);

        progress = 0.0;
        installingLabel->setText (juce::String::formatted ("Installing %d%%", (int)(progress * 100)),
                                  juce::dontSendNotification);
        installCancelButton->setEnabled (false);

        fillChoices();

        if (!updater->getAvailableFirmwares().isEmpty())
        {
            updater->selectFirmware (updater->getLatestAvailableFirmware());
            updater->start();
        }
        else
        {
            host.showAlert ("Error...", "No firmware file was found.\n\nThe application will quit.");
            host.requestQuit();
        }
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& exception)
    {
        if (exception.getType() == FirmwareUpdater::FirmwareUpdaterException::BadXmlDocument)
            host.showMessageBox ("Bad XML Document", exception.getReason());

        host.requestQuit();
    }
}

MainComponent::~MainComponent()
{
    if (simulation != nullptr)
        simulation->setButtonClicker (nullptr);

    // The engine goes first, so that no report reaches a control that is gone.
    updater.reset();

    instructionsField.reset();
    progressBar.reset();
    deviceLabel.reset();
    titleLabel.reset();
    installedVersionCaption.reset();
    availableVersionCaption.reset();
    installedVersionField.reset();
    availableVersionField.reset();
    installingLabel.reset();
    installCancelButton.reset();
    midiInputCaption.reset();
    midiOutputCaption.reset();
    midiInputsBox.reset();
    midiOutputsBox.reset();
    firmwareVersionCaption.reset();
    firmwareVersionsBox.reset();

    logo = {};
}

std::unique_ptr<juce::Label> MainComponent::makeLabel (const juce::String& name, const juce::String& text,
                                                       float fontHeight, juce::Justification justification, Look look)
{
    auto label = std::make_unique<juce::Label> (name, text);
    label->setFont (getFont (fontHeight, juce::Font::plain));
    label->setJustificationType (justification);
    label->setEditable (false, false, false);

    label->setColour (juce::TextEditor::textColourId, black);
    label->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));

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
    box->addListener (this);
    return box;
}

void MainComponent::createControls()
{
    using J = juce::Justification;

    instructionsField = makeLabel ("InstructionsField", {}, 15.0f, J::topLeft, Look::field);
    addAndMakeVisible (*instructionsField);

    progressBar = std::make_unique<juce::ProgressBar> (progress);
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
    addAndMakeVisible (*installedVersionField);

    availableVersionField = makeLabel ("AvailableVersion", {}, 15.0f, J::centred, Look::field);
    addAndMakeVisible (*availableVersionField);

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

void MainComponent::createEngine (const Options& options)
{
    auto folders = options.firmwareFolders;

    if (options.definitionFile.existsAsFile())
    {
        updater = std::make_unique<FirmwareUpdater> (options.definitionFile, deviceName, false, this, folders, false);
        tfu_log ("Using state machine definition in " + options.definitionFile.getFullPathName());
    }
    else
    {
        updater =
            std::make_unique<FirmwareUpdater> (options.builtInDefinitions, deviceName, false, this, folders, false);
        tfu_log ("Using inbuilt state machine definitions");
    }
}

void MainComponent::fillPortChoices (juce::ComboBox& box, const juce::StringArray& names)
{
    box.addItem ("Auto", -1);
    box.addSeparator();

    for (int i = 0; i < names.size(); ++i)
        box.addItem (names[i], i + 1);

    box.setText ("Auto", juce::sendNotificationAsync);
}

void MainComponent::fillChoices()
{
    fillPortChoices (*midiInputsBox, updater->getAvailableMidiInputs());
    fillPortChoices (*midiOutputsBox, updater->getAvailableMidiOutputs());

    // Newest first in the menu; the engine lists them oldest first.
    const auto firmwares = updater->getAvailableFirmwares();

    for (int i = 0; i < firmwares.size(); ++i)
        firmwareVersionsBox->addItem (firmwares[firmwares.size() - 1 - i], i + 1);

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
    installingLabel->setBounds (19, 248, 120, 24);
    installCancelButton->setBounds (168, 248, 96, 24);
    midiInputCaption->setBounds (19, 336, 77, 24);
    midiOutputCaption->setBounds (19, 368, 77, 24);
    midiInputsBox->setBounds (104, 336, 160, 24);
    midiOutputsBox->setBounds (104, 368, 160, 24);
    firmwareVersionCaption->setBounds (283, 336, 101, 24);
    firmwareVersionsBox->setBounds (392, 336, 120, 24);
}

void MainComponent::setAdvancedMode (bool shouldBeAdvanced)
{
    advancedMode = shouldBeAdvanced;

    if (updater != nullptr)
        updater->setAdvancedMode (advancedMode);

    setSize (640, advancedMode ? 408 : 320);
}

void MainComponent::stateChanged (juce::String previousState, juce::String newState)
{
    tfu_log ("State '" + newState + "' (from State '" + previousState + "')");

    engineIdle = isRestingState (newState);

    for (auto* box : {midiInputsBox.get(), midiOutputsBox.get(), firmwareVersionsBox.get()})
        box->setEnabled (engineIdle);

    if (simulation != nullptr)
        simulation->stateChanged (previousState, newState);
}

void MainComponent::updateTextField (juce::String name, juce::String text, bool visible)
{
    if (auto* label = dynamic_cast<juce::Label*> (findChildWithID (name)))
    {
        label->setText (text, juce::sendNotification);
        label->setVisible (visible);
    }

    if (simulation != nullptr)
    {
        simulation->updateTextField (name, text, visible);

        // A simulated run can be followed, and checked, from the terminal too.
        std::cout << name << ": " << text << std::endl;
    }
}

void MainComponent::updateButton (juce::String name, juce::String text, bool enabled)
{
    if (auto* button = dynamic_cast<juce::TextButton*> (findChildWithID (name)))
    {
        button->setButtonText (text);
        button->setEnabled (enabled);
    }

    if (simulation != nullptr)
        simulation->updateButton (name, text, enabled);
}

void MainComponent::print (juce::String text, bool)
{
    std::cout << text << std::endl;
}

void MainComponent::downloadingProgress (double newProgress)
{
    installingLabel->setText (juce::String::formatted ("Installing %.0f%%", newProgress * 100.0),
                              juce::sendNotification);
    progress = newProgress;
}

void MainComponent::buttonClicked (juce::Button* button)
{
    // The component name, never the caption, which the engine changes from state to state.
    if (button == installCancelButton.get() && updater != nullptr)
        updater->buttonClicked (button->getName());
}

void MainComponent::comboBoxChanged (juce::ComboBox* box)
{
    if (!advancedMode || updater == nullptr)
        return;

    auto text = box->getText();

    if (box == midiInputsBox.get())
    {
        updater->selectMidiInputName (text);
    }
    else if (box == midiOutputsBox.get())
    {
        updater->selectMidiOutputName (text);
    }
    else if (box == firmwareVersionsBox.get())
    {
        updater->selectFirmware (text);
        availableVersionField->setText (text, juce::sendNotification);
    }
}

void MainComponent::showAboutBox()
{
    AboutBox box;
    box.setDeviceName (deviceName);
    host.showDialog (TRANS ("About"), box, *this);
}

void MainComponent::showPreferences()
{
    PreferencesDialog dialog (engineIdle);
    dialog.setAdvancedMode (advancedMode);

    if (host.showDialog (TRANS ("Preferences"), dialog, *this) == 1)
        setAdvancedMode (dialog.getAdvancedMode());
}
