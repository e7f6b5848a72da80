// Linux has no application menu: the window carries a menu bar with the application's menu and
// the File menu.

#include "ApplicationMenu.h"

void ApplicationMenu::attachTo (juce::DocumentWindow& window)
{
    window.setMenuBar (this);
    window.addKeyListener (commandManager.getKeyMappings());
}

void ApplicationMenu::detachFrom (juce::DocumentWindow& window)
{
    window.removeKeyListener (commandManager.getKeyMappings());
    window.setMenuBar (nullptr);
}

juce::StringArray ApplicationMenu::getMenuBarNames()
{
    return {applicationTitle(), TRANS ("File")};
}

juce::PopupMenu ApplicationMenu::getMenuForIndex (int topLevelMenuIndex, const juce::String&)
{
    if (topLevelMenuIndex == 1)
        return getFileItems();

    auto menu = getApplicationItems();
    menu.addSeparator();
    menu.addCommandItem (&commandManager, quitCommand);
    return menu;
}

void ApplicationMenu::menuItemSelected (int, int) {}
