#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The application's title, its version and the owner's notice, shown in a modal dialog window. */
class AboutBox : public juce::Component
{
public:
    AboutBox();
    ~AboutBox() override;

    /** Keeps the model name and shows the application's version. */
    void setDeviceName (juce::String name);

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    juce::String deviceName;
    std::unique_ptr<juce::Label> titleLabel;
    std::unique_ptr<juce::Label> noticeLabel;
    std::unique_ptr<juce::Label> versionLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutBox)
};
