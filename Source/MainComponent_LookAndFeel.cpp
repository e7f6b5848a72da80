// The drawing side of MainComponent: the embedded typeface and logo, the font of its combo boxes,
// the items of their menus and the window's background.

#include "MainComponent.h"

#include "ApplicationLookAndFeel.h"

#include "FontData.h"
#include "LogoData.h"

namespace
{
const juce::Colour background{0xFFD0D0D0};
const juce::Colour black{0xFF000000};
} // namespace

const char* const MainComponent::futuramedium_ttf = FontData::BetecknaGS_ttf;
const int MainComponent::futuramedium_ttfSize = FontData::BetecknaGS_ttfSize;
const char* const MainComponent::trelvoLogo_png = LogoData::trelvoLogo_png;
const int MainComponent::trelvoLogo_pngSize = LogoData::trelvoLogo_pngSize;

// The style argument is ignored, so bold and plain requests get the same face. The caller gets its
// own font object and may change its height or kerning without touching the shared typeface.
juce::Font MainComponent::getFont (float height, int)
{
    // Parsed once per process; every font after that only wraps the shared typeface.
    static const juce::Typeface::Ptr typeface =
        juce::Typeface::createSystemTypefaceFor (futuramedium_ttf, (size_t)futuramedium_ttfSize);

    juce::Font font (typeface);
    font.setHeight (height);
    return font;
}

juce::Font MainComponent::getVersionFont (float height)
{
    auto font = getFont (height, juce::Font::plain);
    font.setExtraKerningFactor (ApplicationLookAndFeel::versionKerning);
    return font;
}

juce::Font MainComponent::getComboBoxFont (juce::ComboBox& box)
{
    // 85 % of the box's height, capped at 15: a box 16 high gives 13.6, and from 18 up the cap
    // holds.
    const auto height = juce::jmin (15.0f, (float)box.getHeight() * 0.85f);

    // The firmware choice shows versions, like the version fields.
    if (&box == firmwareVersionsBox.get())
        return getVersionFont (height);

    return getFont (height, juce::Font::plain);
}

void MainComponent::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                                  int buttonW, int buttonH, juce::ComboBox& box)
{
    // The ring goes on after the base class has painted the box, which would otherwise cover it.
    // Passing true to hasKeyboardFocus also counts focus held by a child of the box.
    juce::LookAndFeel_V2::drawComboBox (g, width, height, isButtonDown, buttonX, buttonY, buttonW, buttonH, box);

    if (box.isEnabled() && box.hasKeyboardFocus (true))
        ApplicationLookAndFeel::drawFocusRing (g, box.getLocalBounds().toFloat().reduced (1.0f));
}

// The rectangle r is used up from both sides: the icon column comes off the left, the submenu
// arrow off the right, and the text gets what remains. The order of these steps therefore fixes
// the layout.
void MainComponent::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                       bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                       const juce::String& text, const juce::String& shortcutKeyText,
                                       const juce::Drawable* icon, const juce::Colour* textColour)
{
    if (isSeparator)
    {
        auto r = area.reduced (5, 0);
        // Leaves r starting just above the middle, and each removeFromTop (1) below moves it down
        // a row. In an area 10 high, 4 rows are skipped, then row 4 is dark and row 5 light.
        r.removeFromTop (r.getHeight() / 2 - 1);

        g.setColour (juce::Colour (0x33000000));
        g.fillRect (r.removeFromTop (1));

        g.setColour (juce::Colour (0x66FFFFFF));
        g.fillRect (r.removeFromTop (1));
        return;
    }

    auto r = area.reduced (1);

    // A highlighted item ignores textColour, so its text is black on the background colour.
    if (isHighlighted)
    {
        g.setColour (background);
        g.fillRect (r);
        g.setColour (black);
    }
    else
    {
        g.setColour (textColour != nullptr ? *textColour : black);
    }

    // Must follow setColour, which would reset the opacity. It fades the tick, arrow, text and
    // shortcut alike.
    if (!isActive)
        g.setOpacity (0.3f);

    auto font = getFont (17.0f, juce::Font::plain);
    // A row 22 high allows about 16.9, so the font shrinks a little; from 23 up it keeps its 17.
    const auto maxFontHeight = (float)area.getHeight() / 1.3f;

    if (font.getHeight() > maxFontHeight)
        font.setHeight (maxFontHeight);

    g.setFont (font);

    // Taken off even without an icon or tick, so that the texts of all items line up. An icon
    // takes precedence over the tick.
    const auto iconArea = r.removeFromLeft ((r.getHeight() * 5) / 4).reduced (3).toFloat();

    if (icon != nullptr)
    {
        icon->drawWithin (g, iconArea, juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize,
                          1.0f);
    }
    else if (isTicked)
    {
        const auto tick = getTickShape (1.0f);
        g.fillPath (tick, tick.getTransformToScaleToFit (iconArea, true));
    }

    if (hasSubMenu)
    {
        // Sized by the look-and-feel's own menu font, not by the font set above.
        const auto arrowHeight = 0.6f * getPopupMenuFont().getAscent();
        const auto x = (float)r.removeFromRight ((int)arrowHeight).getX();
        const auto y = (float)r.getCentreY();

        juce::Path arrow;
        arrow.addTriangle (x, y - arrowHeight * 0.5f, x, y + arrowHeight * 0.5f, x + arrowHeight * 0.6f, y);
        g.fillPath (arrow);
    }

    r.removeFromRight (3);
    // One line, squeezed to no less than 70 % of its width before it is cut short.
    g.drawFittedText (text, r, juce::Justification::centredLeft, 1, 0.7f);

    if (shortcutKeyText.isNotEmpty())
    {
        auto shortcutFont = font;
        shortcutFont.setHeight (shortcutFont.getHeight() * 0.75f);
        shortcutFont.setHorizontalScale (0.95f);
        g.setFont (shortcutFont);
        g.drawText (shortcutKeyText, r, juce::Justification::centredRight, true);
    }
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (background);

    g.setColour (black);
    g.fillRect (24, 56, 592, 1);

    // The whole logo is scaled into 131 by 38, ending at y 49, above the line at 56. The final
    // false draws its own colours instead of using it as a mask for the black brush.
    g.drawImage (logo, 24, 11, 131, 38, 0, 0, logo.getWidth(), logo.getHeight(), false);
}
