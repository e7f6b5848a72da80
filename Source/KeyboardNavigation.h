#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    What the keyboard does in the application's windows beside the framework's Tab and Enter:
    Space clicks the focused button, as Enter does; F10 opens the first menu of the window's menu
    bar, and Alt with a menu's underlined letter (its first) opens that menu. Attach it to a
    window, or to a dialog's content, as a key listener: the keys of its children come to it.
    Message thread only.
*/
class KeyboardNavigation : public juce::KeyListener
{
public:
    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;

    /** The letter that opens the menu of that title with Alt, as its title shows it underlined. */
    static juce::juce_wchar mnemonicOf (const juce::String& menuTitle);

    /** Gives the keyboard focus to the first control of a focus container that takes it, or else
        to the container itself. */
    static void focusFirstControl (juce::Component& container);

    /** Moves the focus from a focus container that holds it itself to its first or last control;
        false when it has none to take it. */
    static bool focusControlFrom (juce::Component& container, bool forwards);
};

/**
    While it lives, a window that the platform gives the keyboard focus to (it takes it itself, the
    first time the pointer or the window manager focuses it) hands it on to its content: to the
    content itself when that takes the focus (the main component), else to the content's first
    control (the Preferences dialog). Without it the focus would stay on the window, where Tab
    reaches nothing. Message thread only.
*/
class ContentFocus : private juce::FocusChangeListener
{
public:
    ContentFocus();
    ~ContentFocus() override;

private:
    void globalFocusChanged (juce::Component* focusedComponent) override;

    JUCE_DECLARE_NON_COPYABLE (ContentFocus)
};
