// macOS: About and Preferences go first into the system's application menu, before its standard
// items (Services, Hide, Hide Others, Show All, Quit). The window has no menu bar of its own, and
// the menu items carry their key equivalents themselves. The File menu follows the application menu.

#include "ApplicationMenu.h"

void ApplicationMenu::attachTo (juce::DocumentWindow&)
{
    const auto items = getApplicationItems();
    juce::MenuBarModel::setMacMainMenu (this, &items);
}

void ApplicationMenu::detachFrom (juce::DocumentWindow&)
{
    juce::MenuBarModel::setMacMainMenu (nullptr);
}

juce::StringArray ApplicationMenu::getMenuBarNames()
{
    return {TRANS ("File")};
}

juce::PopupMenu ApplicationMenu::getMenuForIndex (int, const juce::String&)
{
    return getFileItems();
}

void ApplicationMenu::menuItemSelected (int, int) {}
