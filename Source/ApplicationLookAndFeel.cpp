/*
 * Draws alerts, buttons, labels and menu titles in place of, or on top of, the framework's light
 * scheme. A small scanner finds version numbers in text; label drawing uses it first to decide
 * whether to step in at all and then, through withVersionsSpaced, to split the text into plain and
 * widely spaced runs. Alerts take their icon's place and the start of their text from the same
 * column width, so the two cannot overlap. Nothing is kept between calls: each drawing reads the
 * component's present state.
 */
#include "ApplicationLookAndFeel.h"

namespace
{
/** The length of the version that starts at index of text (digits.digits.digits, then pN), or 0
    when none starts there or the run goes on with a letter or a digit. */
int versionLengthAt (const juce::String& text, int index)
{
    auto digitsFrom = [&text] (int at)
    {
        int end = at;

        while (end < text.length() && juce::CharacterFunctions::isDigit (text[end]))
            ++end;

        return end;
    };

    if (index > 0 && (juce::CharacterFunctions::isLetterOrDigit (text[index - 1]) || text[index - 1] == '.'))
        return 0;

    // Reading text[end] at text.length() gives the terminating null, which is neither digit, dot
    // nor letter, so the checks below need no length test.
    int end = index;

    for (int part = 0; part < 3; ++part)
    {
        if (part > 0)
        {
            if (text[end] != '.')
                return 0;

            ++end;
        }

        const auto digitsEnd = digitsFrom (end);

        if (digitsEnd == end)
            return 0;

        end = digitsEnd;
    }

    // "1.1.2p3" gives length 7. In "1.1.2p" no digit follows the p, so end stays before it and the
    // last check, meeting a letter, returns 0.
    if (text[end] == 'p' && digitsFrom (end + 1) > end + 1)
        end = digitsFrom (end + 1);

    return juce::CharacterFunctions::isLetterOrDigit (text[end]) ? 0 : end - index;
}

bool containsVersion (const juce::String& text)
{
    for (int i = 0; i < text.length(); ++i)
        if (versionLengthAt (text, i) > 0)
            return true;

    return false;
}

// AlertWindow keeps this much room left of its text when it has an icon.
constexpr int alertIconColumn = 80;
constexpr int alertIconSize = 44;
constexpr int alertIconTop = 26;
} // namespace

ApplicationLookAndFeel::ApplicationLookAndFeel() : juce::LookAndFeel_V4 (getLightColourScheme()) {}

juce::Rectangle<int> ApplicationLookAndFeel::alertIconArea (juce::Rectangle<int> alertBounds)
{
    // An alert at least 78 high (26 + 44 + 8) gets the full 44 px icon, which leaves 18 px free on
    // each side of the 80 px column. A lower alert gets a smaller icon, still centred in the
    // column.
    const auto size = juce::jmin (alertIconSize, alertBounds.getHeight() - alertIconTop - 8);
    return {alertBounds.getX() + (alertIconColumn - size) / 2, alertBounds.getY() + alertIconTop, size, size};
}

void ApplicationLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&,
                                           juce::TextLayout& textLayout)
{
    constexpr float cornerSize = 4.0f;

    g.setColour (alert.findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (alert.getLocalBounds().toFloat(), cornerSize, 2.0f);

    // The 2 px outline is centred on the alert's edge, so only its inner pixel shows. The
    // background starts one pixel in and must come after the outline, to leave just that rim.
    const auto bounds = alert.getLocalBounds().reduced (1);
    g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), cornerSize);

    // Stays 0 for an alert without an icon, whose text then starts at the left edge.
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
            // The '!' and the colour set above stand for warnings; the other types replace both
            // here. A type that is neither warning nor info gets the question mark.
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
        // With a 44 px icon the letter is 33 px high in a circle, but about 23 px in the triangle,
        // whose usable area is only 30.8 px high.
        g.setFont (juce::Font (signArea.getHeight() * 0.75f, juce::Font::bold));
        g.drawText (juce::String::charToString (character), signArea, juce::Justification::centred, false);

        iconSpaceUsed = alertIconColumn;
    }

    g.setColour (alert.findColour (juce::AlertWindow::textColourId));

    // In an alert 400 px wide the bounds are 398 wide from x = 1, so beside an icon the text
    // starts at 81 and has 318 px. The height leaves room for the row of buttons below.
    const juce::Rectangle<int> textBounds (bounds.getX() + iconSpaceUsed, 30, bounds.getWidth() - iconSpaceUsed,
                                           bounds.getHeight() - getAlertWindowButtonHeight() - 20);
    textLayout.draw (g, textBounds.toFloat());
}

void ApplicationLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                   const juce::Colour& backgroundColour, bool isMouseOverButton,
                                                   bool isButtonDown)
{
    constexpr float cornerSize = 3.0f;
    // Half a pixel in, a 1 px line covers whole pixels along the edge instead of being cut in half
    // by it.
    const auto bounds = button.getLocalBounds().toFloat().reduced (0.5f, 0.5f);

    auto face = backgroundColour.withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f);

    // Being pressed goes before being hovered over, as a pressed button usually has the mouse over
    // it as well.
    if (isButtonDown || isMouseOverButton)
        face = face.contrasting (isButtonDown ? 0.2f : 0.05f);

    g.setColour (face);
    g.fillRoundedRectangle (bounds, cornerSize);

    g.setColour (button.isEnabled() ? enabledButtonOutline : disabledButtonOutline);
    g.drawRoundedRectangle (bounds, cornerSize, button.isEnabled() ? 1.5f : 1.0f);

    // The argument false asks for focus on the button itself, not on a child. The ring is inset
    // further than the outline so that both stay visible.
    if (button.isEnabled() && button.hasKeyboardFocus (false))
        drawFocusRing (g, bounds.reduced (2.0f));
}

void ApplicationLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool isHighlighted,
                                               bool isDown)
{
    juce::LookAndFeel_V4::drawToggleButton (g, button, isHighlighted, isDown);

    if (button.isEnabled() && button.hasKeyboardFocus (false))
        drawFocusRing (g, button.getLocalBounds().toFloat().reduced (1.0f));
}

juce::AttributedString ApplicationLookAndFeel::withVersionsSpaced (const juce::String& text, const juce::Font& font)
{
    juce::AttributedString spaced;
    // plainStart marks the first character not yet appended. For "Firmware 1.1.2 found" the match
    // at 9 appends "Firmware " plain and "1.1.2" spaced, then plainStart is 14 and " found"
    // follows after the loop.
    const auto versionFont = font.withExtraKerningFactor (versionKerning);
    int plainStart = 0;

    for (int i = 0; i < text.length(); ++i)
    {
        if (const auto length = versionLengthAt (text, i); length > 0)
        {
            if (i > plainStart)
                spaced.append (text.substring (plainStart, i), font);

            spaced.append (text.substring (i, i + length), versionFont);
            // One less than the length, because the loop's own ++i steps over the last character.
            i += length - 1;
            plainStart = i + 1;
        }
    }

    if (plainStart < text.length())
        spaced.append (text.substring (plainStart), font);

    return spaced;
}

void ApplicationLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    const auto text = label.getText();

    // Without a version, or while it is edited, the framework's own drawing.
    if (label.isBeingEdited() || !containsVersion (text))
        return juce::LookAndFeel_V4::drawLabel (g, label);

    auto spaced = withVersionsSpaced (text, getLabelFont (label));

    g.fillAll (label.findColour (juce::Label::backgroundColourId));

    // A disabled label has its text and outline at half strength; its background keeps its full
    // colour.
    const auto alpha = label.isEnabled() ? 1.0f : 0.5f;
    const auto textArea = getLabelBorderSize (label).subtractedFrom (label.getLocalBounds()).toFloat();
    // This colours the runs present at the time of the call, so it has to come after the text has
    // been appended.
    spaced.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (alpha));
    spaced.setJustification (label.getJustificationType());
    spaced.setWordWrap (juce::AttributedString::byWord);

    juce::TextLayout layout;
    layout.createLayout (spaced, textArea.getWidth());
    layout.draw (g, textArea);

    g.setColour (label.findColour (juce::Label::outlineColourId).withMultipliedAlpha (alpha));
    g.drawRect (label.getLocalBounds());
}

void ApplicationLookAndFeel::drawFocusRing (juce::Graphics& g, juce::Rectangle<float> area)
{
    // The 2 px line is centred on the edge of area and so reaches 1 px outside it. Callers must
    // inset area by at least that much or the ring is clipped.
    g.setColour (focusRing);
    g.drawRoundedRectangle (area, 3.0f, 2.0f);
}

void ApplicationLookAndFeel::drawMenuBarItem (juce::Graphics& g, int width, int height, int itemIndex,
                                              const juce::String& itemText, bool isMouseOverItem, bool isMenuOpen,
                                              bool isMouseOverBar, juce::MenuBarComponent& menuBar)
{
    juce::LookAndFeel_V4::drawMenuBarItem (g, width, height, itemIndex, itemText, isMouseOverItem, isMenuOpen,
                                           isMouseOverBar, menuBar);

    // The letter that opens the menu with Alt (KeyboardNavigation), its first, underlined where
    // the title draws it (centred).
    const auto text = itemText.trimStart();

    if (text.isEmpty())
        return;

    const auto font = getMenuBarFont (menuBar, itemIndex, itemText);
    // Centring is worked out on the untrimmed title, then the width of its leading spaces is
    // added. A title 40 px wide in an item of 100 px starts at 30; with 6 px of leading spaces the
    // underline starts at 36.
    const auto left = ((float)width - font.getStringWidthFloat (itemText)) / 2.0f +
                      font.getStringWidthFloat (itemText.upToFirstOccurrenceOf (text, false, false));
    // For a height of 24 and a font 16 high with an ascent of 12, the baseline is at 16 and the
    // line at 17. No colour is set here: the line takes the one the base class left in g.
    const auto baseline = ((float)height - font.getHeight()) / 2.0f + font.getAscent();
    g.fillRect (left, baseline + 1.0f, font.getStringWidthFloat (text.substring (0, 1)), 1.0f);
}
