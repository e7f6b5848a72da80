#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The application's default look: the framework's light scheme (its own default is dark, with
    white label text, while the window's labels leave their text colour to the default and sit on
    light grey and white), with two changes. An alert's icon stays inside the alert, in the
    column the alert keeps free for it, instead of a large triangle that runs off the edge and
    over the text. A text button is outlined dark while enabled, since its light grey face hardly
    differs from the windows' grey background. The control with the keyboard focus has a ring,
    and each menu bar title underlines the letter that opens it with Alt. In every label the
    characters of a version stand apart ("1.2.0" would read as "12.0" in the embedded typeface,
    whose dots are small and close), also inside a sentence.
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

    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool isHighlighted, bool isDown) override;

    void drawLabel (juce::Graphics& g, juce::Label& label) override;

    /** The extra kerning, in parts of the font's height, between the characters of a version. */
    static constexpr float versionKerning = 0.15f;

    /** The text as the label shows it: versions (major.minor.build, and a patch level pN) in the
        font with versionKerning, the rest in the font as it is. */
    static juce::AttributedString withVersionsSpaced (const juce::String& text, const juce::Font& font);

    void drawMenuBarItem (juce::Graphics& g, int width, int height, int itemIndex, const juce::String& itemText,
                          bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                          juce::MenuBarComponent& menuBar) override;

    /** The focus ring inside area, for a control that has the keyboard focus. */
    static void drawFocusRing (juce::Graphics& g, juce::Rectangle<float> area);

    static inline const juce::Colour enabledButtonOutline{0xFF505050};
    /** The ring round the control that has the keyboard focus. */
    static inline const juce::Colour focusRing{0xFF1E64C8};
    static inline const juce::Colour disabledButtonOutline{0xFFA8A8A8};
};
