// The main component's drawing, rendered into images: the background, the rule and the logo, the
// menu items of its combo boxes, and the fonts on the embedded typeface.

#include "AboutBox.h"
#include "ApplicationLookAndFeel.h"
#include "MainComponent.h"
#include "PreferencesDialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace
{
const juce::Colour background{0xFFD0D0D0};

/** Takes the boxes and quits of a component whose document is faulty: it has no engine, and its
    drawing is all these tests need. */
class SilentHost : public MainComponent::Host
{
public:
    void showAlert (const juce::String&, const juce::String&) override {}
    void showMessageBox (const juce::String&, const juce::String&) override {}
    int showDialog (const juce::String&, juce::Component&, juce::Component&) override { return 0; }
    bool askToQuit (const juce::String&, const juce::String&) override { return true; }
    void choosePackage (std::function<void (const juce::File&)>) override {}
    void requestQuit() override {}
};

/** A software renderer that also keeps every font it is given. */
class FontRecordingRenderer : public juce::LowLevelGraphicsSoftwareRenderer
{
public:
    explicit FontRecordingRenderer (const juce::Image& image) : LowLevelGraphicsSoftwareRenderer (image) {}

    void setFont (const juce::Font& font) override
    {
        fonts.push_back (font);
        LowLevelGraphicsSoftwareRenderer::setFont (font);
    }

    std::vector<juce::Font> fonts;
};

class LookAndFeelTest : public ::testing::Test
{
protected:
    LookAndFeelTest() : main (makeOptions()) {}

    MainComponent::Options makeOptions()
    {
        MainComponent::Options options;
        options.deviceName = "Quarn 7";
        options.builtInDefinitions = "no document";
        options.host = &host;
        return options;
    }

    struct Item
    {
        bool separator = false;
        bool active = true;
        bool highlighted = false;
        bool ticked = false;
        bool subMenu = false;
        juce::String text = "Item";
        juce::String shortcut;
        const juce::Drawable* icon = nullptr;
        const juce::Colour* colour = nullptr;
    };

    /** Draws one menu item over the whole of a transparent image of that size. */
    juce::Image drawItem (const Item& item, int width, int height, std::vector<juce::Font>* fonts = nullptr)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        FontRecordingRenderer renderer (image);

        {
            juce::Graphics g (renderer);
            main.drawPopupMenuItem (g, {0, 0, width, height}, item.separator, item.active, item.highlighted,
                                    item.ticked, item.subMenu, item.text, item.shortcut, item.icon, item.colour);
        }

        if (fonts != nullptr)
            *fonts = renderer.fonts;

        return image;
    }

    /** Pixels of the area that are not fully transparent, counted by the test. */
    static int countPixels (const juce::Image& image, juce::Rectangle<int> area,
                            const std::function<bool (juce::Colour)>& test)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += test (image.getPixelAt (x, y)) ? 1 : 0;

        return count;
    }

    SilentHost host;
    MainComponent main;
};

TEST_F (LookAndFeelTest, PaintFillsTheBackgroundDrawsTheRuleAndTheLogo)
{
    for (int height : {320, 408})
    {
        SCOPED_TRACE (height);
        main.setSize (640, height);
        juce::Image image (juce::Image::ARGB, 640, height, true);

        {
            juce::Graphics g (image);
            main.paint (g);
        }

        struct Probe
        {
            int x, y;
            juce::Colour expected;
        };

        // The rule runs from x 24 to x 615 on row 56 and nowhere else.
        for (const auto& probe : std::vector<Probe>{{0, 0, background},
                                                    {639, height - 1, background},
                                                    {24, 56, juce::Colours::black},
                                                    {320, 56, juce::Colours::black},
                                                    {615, 56, juce::Colours::black},
                                                    {23, 56, background},
                                                    {616, 56, background},
                                                    {320, 55, background},
                                                    {320, 57, background},
                                                    {200, 30, background}})
            EXPECT_EQ (image.getPixelAt (probe.x, probe.y), probe.expected) << probe.x << "," << probe.y;

        // The logo sits in 24, 11, 131 x 38: dark ink in it (the mark's disc), nothing outside.
        const auto dark = [] (juce::Colour c) { return c.getBrightness() < 0.3f; };
        EXPECT_GT (countPixels (image, {24, 11, 131, 38}, dark), 200);
        EXPECT_EQ (countPixels (image, {0, 0, 24, 56}, dark), 0);
        EXPECT_EQ (countPixels (image, {155, 0, 485, 56}, dark), 0);
        EXPECT_EQ (countPixels (image, {0, 57, 640, height - 57}, dark), 0);

        // Drawn in its own colours: the wave inside the black disc stays white.
        const auto light = [] (juce::Colour c) { return c.getBrightness() > 0.95f; };
        EXPECT_GT (countPixels (image, {24, 11, 40, 38}, light), 10);
    }
}

TEST_F (LookAndFeelTest, ASeparatorSkipsHalfTheRowsThenDrawsADarkAndALightRow)
{
    const auto image = drawItem ({true}, 100, 10);

    for (int y = 0; y < 10; ++y)
    {
        for (int x = 0; x < 100; ++x)
        {
            const bool inside = x >= 5 && x < 95;
            const auto expected = !inside  ? juce::Colour()
                                  : y == 4 ? juce::Colour (0x33000000)
                                  : y == 5 ? juce::Colour (0x66FFFFFF)
                                           : juce::Colour();
            ASSERT_EQ (image.getPixelAt (x, y).getARGB(), expected.getARGB()) << x << "," << y;
        }
    }
}

TEST_F (LookAndFeelTest, AHighlightedItemIsBlackOnGreyWhateverItsColour)
{
    const juce::Colour red (0xFFFF0000);
    Item item;
    item.highlighted = true;
    item.colour = &red;
    const auto image = drawItem (item, 200, 24);

    EXPECT_EQ (image.getPixelAt (0, 0), juce::Colour());
    EXPECT_EQ (image.getPixelAt (1, 1), background);
    EXPECT_EQ (image.getPixelAt (198, 22), background);
    EXPECT_EQ (image.getPixelAt (199, 23), juce::Colour());

    const auto area = image.getBounds();
    EXPECT_GT (countPixels (image, area, [] (juce::Colour c) { return c.getBrightness() < 0.2f; }), 20);
    EXPECT_EQ (countPixels (image, area, [] (juce::Colour c) { return c.getRed() > c.getGreen() + 20; }), 0);
}

TEST_F (LookAndFeelTest, TextColourAndOpacity)
{
    const juce::Colour blue (0xFF0000FF);

    struct Case
    {
        const char* what;
        bool active;
        const juce::Colour* colour;
        std::function<bool (juce::Colour)> inkTest;
        juce::uint8 maxAlpha;
    };

    const std::vector<Case> cases{
        {"plain", true, nullptr, [] (juce::Colour c) { return c.getRed() + c.getGreen() + c.getBlue() == 0; }, 255},
        {"coloured", true, &blue, [] (juce::Colour c) { return c.getBlue() > 240 && c.getRed() < 16; }, 255},
        {"inactive", false, nullptr, [] (juce::Colour c) { return c.getRed() + c.getGreen() + c.getBlue() == 0; }, 77},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Item item;
        item.active = c.active;
        item.colour = c.colour;
        const auto image = drawItem (item, 200, 24);

        juce::uint8 maxAlpha = 0;
        int inked = 0;

        for (int y = 0; y < 24; ++y)
        {
            for (int x = 0; x < 200; ++x)
            {
                const auto pixel = image.getPixelAt (x, y);
                maxAlpha = juce::jmax (maxAlpha, pixel.getAlpha());

                if (pixel.getAlpha() > 0)
                {
                    ++inked;
                    EXPECT_TRUE (c.inkTest (pixel)) << x << "," << y;
                }
            }
        }

        EXPECT_GT (inked, 20);
        EXPECT_LE (maxAlpha, c.maxAlpha);
        EXPECT_GE (maxAlpha, c.maxAlpha - 2);
    }
}

TEST_F (LookAndFeelTest, TheIconAreaShowsTheIconOrElseTheTick)
{
    juce::DrawableRectangle icon;
    icon.setRectangle (juce::Parallelogram<float> (juce::Rectangle<float> (0.0f, 0.0f, 10.0f, 10.0f)));
    icon.setFill (juce::FillType (juce::Colour (0xFF00FF00)));

    // A 24-pixel item: r is 22 high, so the icon area is 27 wide less 3 on each side, from x 4.
    const juce::Rectangle<int> iconArea (4, 4, 21, 16);
    const auto green = [] (juce::Colour c) { return c.getGreen() > 200 && c.getRed() < 50; };
    const auto black = [] (juce::Colour c) { return c.getAlpha() > 200 && c.getGreen() < 50; };

    struct Case
    {
        const char* what;
        bool ticked;
        const juce::Drawable* icon;
        bool expectGreen, expectBlack;
    };

    for (const auto& c : {Case{"ticked", true, nullptr, false, true}, Case{"icon", true, &icon, true, false},
                          Case{"neither", false, nullptr, false, false}})
    {
        SCOPED_TRACE (c.what);
        Item item;
        item.text = {};
        item.ticked = c.ticked;
        item.icon = c.icon;
        const auto image = drawItem (item, 200, 24);

        EXPECT_EQ (countPixels (image, iconArea, green) > 0, c.expectGreen);
        EXPECT_EQ (countPixels (image, iconArea, black) > 0, c.expectBlack);
        EXPECT_EQ (countPixels (image, image.getBounds(), [] (juce::Colour p) { return p.getAlpha() > 0; }),
                   countPixels (image, iconArea, [] (juce::Colour p) { return p.getAlpha() > 0; }));
    }
}

TEST_F (LookAndFeelTest, MenuFontFitsTheItemHeightAndTheShortcutIsSmaller)
{
    struct Case
    {
        int height;
        float expected;
    };

    for (const auto& c : {Case{20, 20.0f / 1.3f}, Case{30, 17.0f}, Case{22, 22.0f / 1.3f}})
    {
        SCOPED_TRACE (c.height);
        Item item;
        item.shortcut = "Ctrl+Q";
        std::vector<juce::Font> fonts;
        drawItem (item, 200, c.height, &fonts);

        // The item's font comes first; glyphs are then drawn in it or in the shortcut's font.
        ASSERT_FALSE (fonts.empty());
        EXPECT_NEAR (fonts[0].getHeight(), c.expected, 0.001f);
        EXPECT_EQ (fonts[0].getTypefacePtr(), MainComponent::getFont (17.0f, juce::Font::plain).getTypefacePtr());

        int shortcutFonts = 0;

        for (const auto& font : fonts)
        {
            const bool itemFont = std::abs (font.getHeight() - c.expected) < 0.001f;
            const bool shortcutFont = std::abs (font.getHeight() - c.expected * 0.75f) < 0.001f &&
                                      std::abs (font.getHorizontalScale() - 0.95f) < 0.001f;
            EXPECT_TRUE (itemFont || shortcutFont) << font.getHeight();
            shortcutFonts += shortcutFont ? 1 : 0;
        }

        EXPECT_GT (shortcutFonts, 0);
    }
}

/** How many rows of the image hold dark ink. */
int inkRows (const juce::Image& image)
{
    int rows = 0;

    for (int y = 0; y < image.getHeight(); ++y)
    {
        bool ink = false;

        for (int x = 0; x < image.getWidth() && ! ink; ++x)
            ink = image.getPixelAt (x, y).getAlpha() > 128 && image.getPixelAt (x, y).getBrightness() < 0.5f;

        rows += ink ? 1 : 0;
    }

    return rows;
}

// A combo box's text as it is drawn: a taller box than the window's does not get larger text, a
// lower one gets smaller text that still fits it. (The typeface and the logo are shown by the
// main component's reference image, MainComponentTest.StartUpLaysOutTheSeventeenControlsInTableOrder.)
TEST_F (LookAndFeelTest, ComboBoxTextGrowsNoLargerThanInTheWindow)
{
    const auto inkOfTextIn = [this] (int boxHeight)
    {
        juce::ComboBox box;
        box.setLookAndFeel (&main);
        box.addItem ("Auto Hg", 1);
        box.setSelectedId (1, juce::dontSendNotification);
        box.setSize (160, boxHeight);
        box.setColour (juce::ComboBox::textColourId, juce::Colours::black);

        int rows = -1;

        for (auto* child : box.getChildren())
            if (auto* text = dynamic_cast<juce::Label*> (child))
                rows = inkRows (text->createComponentSnapshot (text->getLocalBounds()));

        box.setLookAndFeel (nullptr);
        return rows;
    };

    const auto inWindow = inkOfTextIn (24);
    ASSERT_GT (inWindow, 0);
    EXPECT_EQ (inkOfTextIn (40), inWindow);
    EXPECT_EQ (inkOfTextIn (80), inWindow);
    const auto low = inkOfTextIn (10);
    EXPECT_GT (low, 0);
    EXPECT_LT (low, inWindow);
    EXPECT_LE (low, 10);
}
} // namespace

namespace
{
/** The blank gaps between the runs of columns that hold dark ink, in pixels. */
std::vector<int> inkGaps (const juce::Image& image)
{
    std::vector<int> gaps;
    int blank = -1; // no ink seen yet

    for (int x = 0; x < image.getWidth(); ++x)
    {
        bool ink = false;

        for (int y = 0; y < image.getHeight() && !ink; ++y)
        {
            const auto pixel = image.getPixelAt (x, y);
            ink = pixel.getAlpha() > 128 && pixel.getBrightness() < 0.5f;
        }

        if (ink)
        {
            if (blank > 0)
                gaps.push_back (blank);

            blank = 0;
        }
        else if (blank >= 0)
        {
            ++blank;
        }
    }

    return gaps;
}

juce::Component* childNamed (juce::Component& parent, const juce::String& name)
{
    for (auto* child : parent.getChildren())
        if (child->getName() == name)
            return child;

    return nullptr;
}
} // namespace

// "1.1.2" must not read as "11.2": at 15 pixels every character of a version stands apart from
// the next by at least two blank columns.
TEST_F (LookAndFeelTest, TheDotsOfAVersionStandApart)
{
    // The application's look gives the labels their black text.
    ApplicationLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    AboutBox about;
    about.setDeviceName ("Quarn 7");

    for (const auto& version : {juce::String ("1.1.2"), juce::String ("1.2.0"), juce::String ("1.0.1p5")})
    {
        for (auto* label : {dynamic_cast<juce::Label*> (childNamed (main, "InstalledVersion")),
                            dynamic_cast<juce::Label*> (childNamed (main, "AvailableVersion")),
                            dynamic_cast<juce::Label*> (about.getChildComponent (2))})
        {
            ASSERT_NE (label, nullptr);
            SCOPED_TRACE (version + " in " + label->getName());
            label->setText (version, juce::dontSendNotification);
            const auto gaps = inkGaps (label->createComponentSnapshot (label->getLocalBounds().reduced (2)));

            ASSERT_EQ ((int)gaps.size(), version.length() - 1);
            EXPECT_GE (*std::min_element (gaps.begin(), gaps.end()), 2);
        }
    }

    // The firmware choice shows its versions in the same font; the port choices keep the plain one.
    auto* firmware = dynamic_cast<juce::ComboBox*> (childNamed (main, "Firmware versions"));
    auto* inputs = dynamic_cast<juce::ComboBox*> (childNamed (main, "MIDI Inputs"));
    ASSERT_TRUE (firmware != nullptr && inputs != nullptr);
    EXPECT_EQ (main.getComboBoxFont (*firmware).getExtraKerningFactor(),
               MainComponent::getVersionFont (15.0f).getExtraKerningFactor());
    EXPECT_GT (main.getComboBoxFont (*firmware).getExtraKerningFactor(), 0.0f);
    EXPECT_EQ (main.getComboBoxFont (*inputs).getExtraKerningFactor(), 0.0f);

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

// A version in the instructions reads as one too: its characters stand apart as in the version
// fields, also inside a sentence (the notes beside the installed version name versions).
TEST_F (LookAndFeelTest, TheDotsOfAVersionStandApartInTheInstructionsToo)
{
    ApplicationLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    auto* instructions = dynamic_cast<juce::Label*> (childNamed (main, "InstructionsField"));
    ASSERT_NE (instructions, nullptr);

    for (const auto& text : {juce::String ("1.2.0"), juce::String ("1.2.0, install again to finish it."),
                             juce::String ("1.0.1p5 is the updater's version.")})
    {
        SCOPED_TRACE (text);
        instructions->setText (text, juce::dontSendNotification);
        const auto snapshot = instructions->createComponentSnapshot (instructions->getLocalBounds().reduced (2));
        const auto gaps = inkGaps (snapshot.getClippedImage ({0, 0, snapshot.getWidth(), 20}));
        const auto versionLength = text.upToFirstOccurrenceOf (" ", false, false).trimCharactersAtEnd (",").length();

        ASSERT_GE ((int)gaps.size(), versionLength - 1);
        EXPECT_GE (*std::min_element (gaps.begin(), gaps.begin() + versionLength - 1), 2);
    }

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

// A light grey button on the grey background is hard to see: enabled, its edge is dark; disabled, faint.
TEST (ApplicationLookAndFeel, AnEnabledButtonHasADarkEdgeAndADisabledOneAFaintEdge)
{
    ApplicationLookAndFeel lookAndFeel;
    juce::TextButton button ("InstallCancel");
    button.setLookAndFeel (&lookAndFeel);
    button.setButtonText ("Install");
    button.setColour (juce::TextButton::buttonColourId, juce::Colours::lightgrey);
    button.setBounds (0, 0, 96, 24);

    for (const bool enabled : {true, false})
    {
        button.setEnabled (enabled);
        juce::Image image (juce::Image::ARGB, 96, 24, true);
        {
            juce::Graphics g (image);
            g.fillAll (background);
            button.paintEntireComponent (g, true);
        }

        // The middle of the top edge, against the background.
        const auto edge = image.getPixelAt (48, 0).getBrightness();
        const auto around = background.getBrightness();

        if (enabled)
            EXPECT_GT (around - edge, 0.3f);
        else
            EXPECT_LT (around - edge, 0.25f);
    }

    button.setLookAndFeel (nullptr);
}

// With no window manager's frame the dialogs stand out from the main window by their own border.
TEST (Dialogs, AboutAndPreferencesDrawABorder)
{
    AboutBox about;
    PreferencesDialog preferences (true);

    for (auto* dialog : std::initializer_list<juce::Component*>{&about, &preferences})
    {
        const auto image = dialog->createComponentSnapshot (dialog->getLocalBounds());
        const auto last = juce::Point<int> (image.getWidth() - 1, image.getHeight() - 1);

        for (const auto& point : {juce::Point<int> (0, 10), juce::Point<int> (10, 0), juce::Point<int> (last.x, 10),
                                  juce::Point<int> (10, last.y)})
            EXPECT_LT (image.getPixelAt (point.x, point.y).getBrightness(), background.getBrightness() - 0.2f)
                << dialog->getName() << " at " << point.toString();

        EXPECT_EQ (image.getPixelAt (20, 20 + 30), background);
    }
}
