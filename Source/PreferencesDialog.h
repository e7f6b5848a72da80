#pragma once

#include "KeyboardNavigation.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/**
    Edits advanced mode and whether only firmware signed by Trelvo is installed. The host shows it
    in a modal dialog window and applies the edited values only when the dialog ends with 1
    ("OK"); "Cancel" ends it with 0.

    From the keyboard: the host gives the focus to the first control ("Cancel") once it shows, Tab
    goes round the buttons and the toggles, Enter or Space act on the focused one, and Escape
    closes the dialog window.
*/
class PreferencesDialog : public juce::Component, public juce::Button::Listener
{
public:
    /** The toggles can be changed only when enableAdvancedMode is true (the updater waits for the
        instrument); otherwise a line under them and their tooltips say why. */
    explicit PreferencesDialog (bool enableAdvancedMode);
    ~PreferencesDialog() override;

    static juce::String disabledAdvancedModeReason();

    /** The line around each dialog's edge. */
    static inline const juce::Colour dialogBorder{0xFF707070};

    void setAdvancedMode (bool shouldBeAdvanced);
    bool getAdvancedMode() const { return advancedMode; }

    /** fixedForTheRun: set by the command line (--require-signature), so it cannot be changed. */
    void setRequireSignature (bool shouldRequire, bool fixedForTheRun);
    bool getRequireSignature() const { return requireSignature; }

    static juce::String fixedRequireSignatureReason();

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

private:
    bool advancedMode = false;
    bool requireSignature = false;
    std::unique_ptr<juce::ToggleButton> advancedModeButton;
    std::unique_ptr<juce::ToggleButton> requireSignatureButton;
    std::unique_ptr<juce::TextButton> cancelButton;
    std::unique_ptr<juce::TextButton> okButton;
    std::unique_ptr<juce::Label> reasonLabel;
    juce::TooltipWindow tooltips{nullptr};
    KeyboardNavigation keys;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PreferencesDialog)
};
