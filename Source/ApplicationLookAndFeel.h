#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The application's default look: the framework's light scheme (its own default is dark, with
    white label text, while the window's labels leave their text colour to the default and sit on
    light grey and white), with two changes. An alert's icon stays inside the alert, in the
    column the alert keeps free for it, instead of a large triangle that runs off the edge and
    over the text. A text button is outlined dark while enabled, since its light grey face hardly
    differs from the windows' grey background.
*/
class ApplicationLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ApplicationLookAndFeel();

    /** The icon's bounds in an alert of that size: left of the text column, inside the alert. */
    static juce::Rectangle<int> alertIconArea (juce::Rectangle<int> alertBounds);

    void drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                       juce::TextLayout& textLayout) override;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool isMouseOverButton, bool isButtonDown) override;

    static inline const juce::Colour enabledButtonOutline{0xFF505050};
    static inline const juce::Colour disabledButtonOutline{0xFFA8A8A8};
};
