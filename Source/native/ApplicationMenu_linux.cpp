// Linux has no application menu: the window carries a menu bar with one menu.

#include "ApplicationMenu.h"

#include "ProjectInfo.h"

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
    return {ProjectInfo::projectName};
}

juce::PopupMenu ApplicationMenu::getMenuForIndex (int, const juce::String&)
{
    auto menu = getApplicationItems();
    menu.addSeparator();
    menu.addCommandItem (&commandManager, quitCommand);
    return menu;
}

void ApplicationMenu::menuItemSelected (int, int) {}
