#include "AboutBox.h"

#include "MainComponent.h"
#include "PreferencesDialog.h"
#include "ProjectInfo.h"

namespace
{
std::unique_ptr<juce::Label> makeLabel (const juce::String& text, float fontHeight)
{
    auto label = std::make_unique<juce::Label> ("new label", text);
    label->setFont (MainComponent::getFont (fontHeight, juce::Font::plain));
    label->setJustificationType (juce::Justification::centred);
    label->setEditable (false, false, false);
    label->setColour (juce::Label::textColourId, juce::Colours::black);
    return label;
}
} // namespace

AboutBox::AboutBox()
{
    titleLabel = makeLabel (TRANS ("Trelvo Firmware Updater"), 20.0f);
    addAndMakeVisible (*titleLabel);

    // The embedded font has no copyright sign.
    noticeLabel = makeLabel ("Copyright 2026 Trelvo", 15.0f);
    addAndMakeVisible (*noticeLabel);

    versionLabel = makeLabel (TRANS ("v1.0.0"), 15.0f);
    versionLabel->setFont (MainComponent::getVersionFont (15.0f));
    addAndMakeVisible (*versionLabel);

    // Comes last: the change of size makes JUCE call resized(), which uses all three labels.
    setSize (320, 152);
}

AboutBox::~AboutBox() = default;

void AboutBox::setDeviceName (juce::String name)
{
    deviceName = std::move (name);
    versionLabel->setText (ProjectInfo::versionString, juce::dontSendNotification);
}

void AboutBox::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFFD0D0D0));
    g.setColour (PreferencesDialog::dialogBorder);
    g.drawRect (getLocalBounds());
}

void AboutBox::resized()
{
    // Each label is centred across the width of 320: 56 + 208 + 56, 132 + 56 + 132 and 76 + 168 +
    // 76.
    titleLabel->setBounds (56, 24, 208, 24);
    versionLabel->setBounds (132, 64, 56, 24);
    noticeLabel->setBounds (76, 104, 168, 24);
}
