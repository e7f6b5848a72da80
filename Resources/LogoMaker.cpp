// Draws the maker's logo and the application's desktop icons at build time, with the font that the
// window embeds, so that the project carries no picture made elsewhere.
//
//     tfu-logo-maker FONT.ttf OUTPUT_FOLDER
//
// writes trelvoLogo.png (186 by 54, the mark and the wordmark on transparency) and
// icon-48.png, icon-128.png, icon-256.png (the mark on a rounded grey tile).

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <iostream>

namespace
{
const juce::Colour ink{0xFF000000};
const juce::Colour paper{0xFFFFFFFF};
const juce::Colour tile{0xFFD0D0D0};

/** One period of a sine wave across the area: the sound the instruments make. */
juce::Path waveAcross (juce::Rectangle<float> area)
{
    constexpr int steps = 64;
    juce::Path wave;

    for (int i = 0; i <= steps; ++i)
    {
        const auto phase = (float)i / (float)steps;
        const auto x = area.getX() + phase * area.getWidth();
        const auto y =
            area.getCentreY() - 0.5f * area.getHeight() * std::sin (phase * juce::MathConstants<float>::twoPi);

        if (i == 0)
            wave.startNewSubPath (x, y);
        else
            wave.lineTo (x, y);
    }

    return wave;
}

/** A black disc with a white wave through it. */
void drawMark (juce::Graphics& g, juce::Rectangle<float> disc)
{
    g.setColour (ink);
    g.fillEllipse (disc);

    g.setColour (paper);
    const juce::PathStrokeType stroke (disc.getWidth() * 0.075f, juce::PathStrokeType::curved,
                                       juce::PathStrokeType::rounded);
    g.strokePath (waveAcross (disc.reduced (disc.getWidth() * 0.2f, disc.getHeight() * 0.3f)), stroke);
}

juce::Image makeLogo (const juce::Font& font)
{
    juce::Image logo (juce::Image::ARGB, 186, 54, true);
    juce::Graphics g (logo);

    drawMark (g, {3.0f, 3.0f, 48.0f, 48.0f});

    g.setColour (ink);
    g.setFont (font.withHeight (40.0f));
    g.drawFittedText ("TRELVO", {58, 4, 126, 48}, juce::Justification::centredLeft, 1, 0.7f);
    return logo;
}

juce::Image makeIcon (int size)
{
    juce::Image icon (juce::Image::ARGB, size, size, true);
    juce::Graphics g (icon);
    const auto bounds = icon.getBounds().toFloat().reduced ((float)size * 0.04f);

    g.setColour (tile);
    g.fillRoundedRectangle (bounds, (float)size * 0.18f);
    g.setColour (ink);
    g.drawRoundedRectangle (bounds, (float)size * 0.18f, juce::jmax (1.0f, (float)size * 0.02f));

    drawMark (g, bounds.reduced ((float)size * 0.14f));
    return icon;
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream stream (file);

    if (!stream.openedOk())
        return false;

    juce::PNGImageFormat png;
    return png.writeImageToStream (image, stream);
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 3)
    {
        std::cerr << "usage: tfu-logo-maker FONT.ttf OUTPUT_FOLDER\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    juce::MemoryBlock fontData;

    if (!juce::File (argv[1]).loadFileAsData (fontData) || fontData.isEmpty())
    {
        std::cerr << "tfu-logo-maker: cannot read the font " << argv[1] << "\n";
        return 1;
    }

    const auto typeface = juce::Typeface::createSystemTypefaceFor (fontData.getData(), fontData.getSize());
    const juce::File output (argv[2]);
    output.createDirectory();

    bool ok = writePng (makeLogo (juce::Font (typeface)), output.getChildFile ("trelvoLogo.png"));

    for (int size : {48, 128, 256})
        ok = writePng (makeIcon (size), output.getChildFile ("icon-" + juce::String (size) + ".png")) && ok;

    if (!ok)
    {
        std::cerr << "tfu-logo-maker: cannot write into " << argv[2] << "\n";
        return 1;
    }

    return 0;
}
