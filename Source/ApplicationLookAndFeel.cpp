#include "ApplicationLookAndFeel.h"

namespace
{
// AlertWindow keeps this much room left of its text when it has an icon.
constexpr int alertIconColumn = 80;
constexpr int alertIconSize = 44;
constexpr int alertIconTop = 26;
} // namespace

ApplicationLookAndFeel::ApplicationLookAndFeel() : juce::LookAndFeel_V4 (getLightColourScheme()) {}

juce::Rectangle<int> ApplicationLookAndFeel::alertIconArea (juce::Rectangle<int> alertBounds)
{
    const auto size = juce::jmin (alertIconSize, alertBounds.getHeight() - alertIconTop - 8);
    return {alertBounds.getX() + (alertIconColumn - size) / 2, alertBounds.getY() + alertIconTop, size, size};
}

void ApplicationLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&,
                                           juce::TextLayout& textLayout)
{
    constexpr float cornerSize = 4.0f;

    g.setColour (alert.findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (alert.getLocalBounds().toFloat(), cornerSize, 2.0f);

    const auto bounds = alert.getLocalBounds().reduced (1);
    g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), cornerSize);

    int iconSpaceUsed = 0;

    if (alert.getAlertType() != juce::MessageBoxIconType::NoIcon)
    {
        const auto area = alertIconArea (bounds).toFloat();
        juce::Path shape;
        juce::juce_wchar character = '!';
        juce::Colour colour (0xFFE0571F);

        if (alert.getAlertType() == juce::MessageBoxIconType::WarningIcon)
        {
            shape.addTriangle (area.getCentreX(), area.getY(), area.getRight(), area.getBottom(), area.getX(),
                               area.getBottom());
            shape = shape.createPathWithRoundedCorners (3.0f);
        }
        else
        {
            character = alert.getAlertType() == juce::MessageBoxIconType::InfoIcon ? 'i' : '?';
            colour = juce::Colour (0xFF00A0A8);
            shape.addEllipse (area);
        }

        g.setColour (colour);
        g.fillPath (shape);

        // The sign sits in the lower part of a triangle, where it is wide enough for it.
        const auto signArea = alert.getAlertType() == juce::MessageBoxIconType::WarningIcon
                                  ? area.withTrimmedTop (area.getHeight() * 0.3f)
                                  : area;
        g.setColour (juce::Colours::white);
        g.setFont (juce::Font (signArea.getHeight() * 0.75f, juce::Font::bold));
        g.drawText (juce::String::charToString (character), signArea, juce::Justification::centred, false);

        iconSpaceUsed = alertIconColumn;
    }

    g.setColour (alert.findColour (juce::AlertWindow::textColourId));

    const juce::Rectangle<int> textBounds (bounds.getX() + iconSpaceUsed, 30, bounds.getWidth() - iconSpaceUsed,
                                           bounds.getHeight() - getAlertWindowButtonHeight() - 20);
    textLayout.draw (g, textBounds.toFloat());
}

void ApplicationLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                   const juce::Colour& backgroundColour, bool isMouseOverButton,
                                                   bool isButtonDown)
{
    constexpr float cornerSize = 3.0f;
    const auto bounds = button.getLocalBounds().toFloat().reduced (0.5f, 0.5f);

    auto face = backgroundColour.withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f);

    if (isButtonDown || isMouseOverButton)
        face = face.contrasting (isButtonDown ? 0.2f : 0.05f);

    g.setColour (face);
    g.fillRoundedRectangle (bounds, cornerSize);

    g.setColour (button.isEnabled() ? enabledButtonOutline : disabledButtonOutline);
    g.drawRoundedRectangle (bounds, cornerSize, button.isEnabled() ? 1.5f : 1.0f);
}
