/*
 * Builds a small modal form of two toggles and two buttons, and keeps the edited values in plain
 * members that the host reads back. The setters load the values without notifying, and clicks on
 * the toggles then update the members at once. OK and Cancel only end the parent's modal state
 * with 1 or 0; neither restores nor applies anything, so the host has to look at that number
 * before it uses the getters.
 */
#include "PreferencesDialog.h"

namespace
{
std::unique_ptr<juce::TextButton> makeTextButton (const juce::String& text, int focusOrder)
{
    auto button = std::make_unique<juce::TextButton> ("new button");
    button->setButtonText (text);
    // JUCE visits components with an explicit order first, lowest number first, and those without
    // one afterwards: Cancel (1), OK (2), then the toggles.
    button->setExplicitFocusOrder (focusOrder);
    button->setColour (juce::TextButton::buttonColourId, juce::Colours::lightgrey);
    button->setColour (juce::TextButton::buttonOnColourId, juce::Colours::grey);
    return button;
}
} // namespace

PreferencesDialog::PreferencesDialog (bool enableAdvancedMode)
{
    advancedModeButton = std::make_unique<juce::ToggleButton> ("new toggle button");
    advancedModeButton->setButtonText (TRANS ("Advanced Mode"));
    advancedModeButton->addListener (this);
    addAndMakeVisible (*advancedModeButton);

    requireSignatureButton = std::make_unique<juce::ToggleButton> ("require signature");
    requireSignatureButton->setButtonText (TRANS ("Install only firmware signed by Trelvo"));
    requireSignatureButton->addListener (this);
    addAndMakeVisible (*requireSignatureButton);

    cancelButton = makeTextButton (TRANS ("Cancel"), 1);
    cancelButton->addListener (this);
    addAndMakeVisible (*cancelButton);

    okButton = makeTextButton (TRANS ("OK"), 2);
    okButton->addListener (this);
    addAndMakeVisible (*okButton);

    // A greyed-out toggle says why, under it and in its tooltip.
    reasonLabel = std::make_unique<juce::Label> ("reason", disabledAdvancedModeReason());
    reasonLabel->setFont (juce::Font (12.0f));
    reasonLabel->setJustificationType (juce::Justification::centred);
    reasonLabel->setColour (juce::Label::textColourId, juce::Colour (0xFF404040));
    // Added without being shown; it becomes visible further down only when the toggles are
    // disabled.
    addChildComponent (*reasonLabel);

    // Changing the size calls resized(), which dereferences all five controls, so they must exist
    // by now.
    setSize (320, 124);

    setFocusContainerType (juce::Component::FocusContainerType::keyboardFocusContainer);
    addKeyListener (&keys);

    advancedModeButton->setEnabled (enableAdvancedMode);
    requireSignatureButton->setEnabled (enableAdvancedMode);

    if (!enableAdvancedMode)
    {
        advancedModeButton->setTooltip (disabledAdvancedModeReason());
        requireSignatureButton->setTooltip (disabledAdvancedModeReason());
        reasonLabel->setVisible (true);
    }
}

juce::String PreferencesDialog::fixedRequireSignatureReason()
{
    return TRANS ("Set for this run by --require-signature");
}

// Only ever locks the toggle: passing false for fixedForTheRun does not enable it again. When both
// reasons apply, this tooltip replaces the one the constructor set.
void PreferencesDialog::setRequireSignature (bool shouldRequire, bool fixedForTheRun)
{
    requireSignature = shouldRequire;
    // No notification means buttonClicked() does not run, which is why the member is set
    // separately above.
    requireSignatureButton->setToggleState (shouldRequire, juce::dontSendNotification);

    if (fixedForTheRun)
    {
        requireSignatureButton->setEnabled (false);
        requireSignatureButton->setTooltip (fixedRequireSignatureReason());
    }
}

juce::String PreferencesDialog::disabledAdvancedModeReason()
{
    return TRANS ("Only while the updater waits for the instrument");
}

PreferencesDialog::~PreferencesDialog()
{
    // Done while keys still exists: members are destroyed after this body but before the Component
    // base that holds the listener list.
    removeKeyListener (&keys);
}

void PreferencesDialog::setAdvancedMode (bool shouldBeAdvanced)
{
    advancedMode = shouldBeAdvanced;
    advancedModeButton->setToggleState (shouldBeAdvanced, juce::dontSendNotification);
}

void PreferencesDialog::paint (juce::Graphics& g)
{
    // Fills first, since the border drawn afterwards would otherwise be covered.
    g.fillAll (juce::Colour (0xFFD0D0D0));

    // Without a window manager's frame the dialog would blend into the main window behind it.
    g.setColour (dialogBorder);
    g.drawRect (getLocalBounds());
}

void PreferencesDialog::resized()
{
    // The rows are fixed for the 320 x 124 size: the second toggle ends at 38 + 24 = 62, the
    // reason line takes 64 to 79, and the buttons start at 88.
    advancedModeButton->setBounds (100, 12, 120, 24);
    requireSignatureButton->setBounds (40, 38, 250, 24);
    cancelButton->setBounds (58, 88, 96, 24);
    okButton->setBounds (168, 88, 96, 24);
    reasonLabel->setBounds (10, 64, 300, 15);
}

// Handles all four controls. The window is found as the direct parent, so this component has to be
// the window's immediate content for OK and Cancel to close it.
void PreferencesDialog::buttonClicked (juce::Button* button)
{
    if (button == advancedModeButton.get())
    {
        advancedMode = advancedModeButton->getToggleState();
    }
    else if (button == requireSignatureButton.get())
    {
        requireSignature = requireSignatureButton->getToggleState();
    }
    else if (button == cancelButton.get() || button == okButton.get())
    {
        // The dialog window that holds this component is the one in its modal state.
        if (auto* window = getParentComponent())
            window->exitModalState (button == okButton.get() ? 1 : 0);
    }
}
