#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/**
    Edits advanced mode. The host shows it in a modal dialog window and applies the edited value
    only when the dialog ends with 1 ("OK"); "Cancel" ends it with 0.
*/
class PreferencesDialog : public juce::Component, public juce::Button::Listener
{
public:
    /** The toggle can be changed only when enableAdvancedMode is true; otherwise a line under it
        and its tooltip say why. */
    explicit PreferencesDialog (bool enableAdvancedMode);
    ~PreferencesDialog() override;

    static juce::String disabledAdvancedModeReason();

    /** The line around each dialog's edge. */
    static inline const juce::Colour dialogBorder{0xFF707070};

    void setAdvancedMode (bool shouldBeAdvanced);
    bool getAdvancedMode() const { return advancedMode; }

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

private:
    bool advancedMode = false;
    std::unique_ptr<juce::ToggleButton> advancedModeButton;
    std::unique_ptr<juce::TextButton> cancelButton;
    std::unique_ptr<juce::TextButton> okButton;
    std::unique_ptr<juce::Label> reasonLabel;
    juce::TooltipWindow tooltips{nullptr};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PreferencesDialog)
};
