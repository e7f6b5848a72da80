/*
 * Turns key presses and focus changes into clicks, open menus and moves of the keyboard focus.
 * keyPressed returns true only for a key it has used, so that other keys go on to the next
 * handler. focusControlFrom is the shared step: focusFirstControl and ContentFocus use it to get
 * from a container or window to a control that can take the focus.
 */
#include "KeyboardNavigation.h"

#include <algorithm>

namespace
{
juce::MenuBarComponent* menuBarOf (juce::Component* component)
{
    // Null comes back at each missing step: no component, a top level that is no DocumentWindow,
    // or a window without a menu bar of this type.
    auto* window =
        component != nullptr ? dynamic_cast<juce::DocumentWindow*> (component->getTopLevelComponent()) : nullptr;
    return window != nullptr ? dynamic_cast<juce::MenuBarComponent*> (window->getMenuBarComponent()) : nullptr;
}
} // namespace

bool KeyboardNavigation::keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent)
{
    // The comparison includes the modifiers, so Ctrl+Space is not taken. Space is handled before
    // the menu bar is looked up, so it works in a dialog that has none.
    if (key == juce::KeyPress (juce::KeyPress::spaceKey))
    {
        auto* button = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent());

        if (button == nullptr || !button->isEnabled())
            return false;

        // The click is posted, not run here, so the button's handler starts after this key press
        // has been dealt with.
        button->triggerClick();
        return true;
    }

    auto* menuBar = menuBarOf (originatingComponent);

    if (menuBar == nullptr || menuBar->getModel() == nullptr)
        return false;

    if (key == juce::KeyPress (juce::KeyPress::F10Key))
    {
        menuBar->showMenu (0);
        return true;
    }

    // Alt must be the only modifier; Alt+Shift with a letter falls through.
    if (key.getModifiers() == juce::ModifierKeys (juce::ModifierKeys::altModifier))
    {
        // Both sides are in upper case: the key code for f becomes F and meets the first letter of
        // "File". When two titles share a letter, the leftmost menu opens.
        const auto pressed = juce::CharacterFunctions::toUpperCase ((juce::juce_wchar)key.getKeyCode());
        const auto titles = menuBar->getModel()->getMenuBarNames();

        for (int i = 0; i < titles.size(); ++i)
        {
            if (mnemonicOf (titles[i]) == pressed)
            {
                menuBar->showMenu (i);
                return true;
            }
        }
    }

    return false;
}

juce::juce_wchar KeyboardNavigation::mnemonicOf (const juce::String& menuTitle)
{
    // An empty title gives the character 0, since indexing an empty String yields its terminator.
    return juce::CharacterFunctions::toUpperCase (menuTitle.trimStart()[0]);
}

void KeyboardNavigation::focusFirstControl (juce::Component& container)
{
    if (!focusControlFrom (container, true))
        container.grabKeyboardFocus();
}

bool KeyboardNavigation::focusControlFrom (juce::Component& container, bool forwards)
{
    const auto traverser = container.createKeyboardFocusTraverser();

    if (traverser == nullptr)
        return false;

    auto controls = traverser->getAllComponents (&container);
    controls.erase (std::remove_if (controls.begin(), controls.end(),
                                    [&container] (juce::Component* control) {
                                        // The container must not be its own target: a container
                                        // that hands its focus on when it gains it would be called
                                        // again without end.
                                        return control == &container || !control->isShowing() || !control->isEnabled();
                                    }),
                    controls.end());

    if (controls.empty())
        return false;

    (forwards ? controls.front() : controls.back())->grabKeyboardFocus();
    return true;
}

ContentFocus::ContentFocus()
{
    // The desktop keeps a plain pointer to this listener, so the destructor has to take it off
    // again.
    juce::Desktop::getInstance().addFocusChangeListener (this);
}

ContentFocus::~ContentFocus()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
}

void ContentFocus::globalFocusChanged (juce::Component* focusedComponent)
{
    // Focus on an ordinary control, or on nothing, gives null and ends here. So does the change
    // that this method causes itself when it moves the focus to the content.
    auto* window = dynamic_cast<juce::ResizableWindow*> (focusedComponent);
    auto* content = window != nullptr ? window->getContentComponent() : nullptr;

    if (content == nullptr)
        return;

    if (content->getWantsKeyboardFocus())
        content->grabKeyboardFocus();
    else
        KeyboardNavigation::focusControlFrom (*content, true);
}
