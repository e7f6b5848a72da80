/*
 * Describes the menu commands to a JUCE command manager, builds the popup menus from them and
 * carries them out. A command chosen or invoked passes through the manager, which asks
 * getCommandInfo for its present state and then calls perform. No pointer to the main component is
 * kept: findMainComponent looks it up anew each time, so the answers follow the window as it comes
 * and goes.
 */
#include "ApplicationMenu.h"

#include "MainComponent.h"
#include "ProjectInfo.h"
#include "SupportReport.h"
#include "TrelvoFirmwareUpdaterApplication.h"

ApplicationMenu::ApplicationMenu()
{
    // Registering calls getAllCommands and getCommandInfo at once, while the main window may still
    // be under construction, so both must work without a main component.
    commandManager.registerAllCommandsForTarget (this);
    // A fixed first target brings the commands here whichever component has the keyboard focus.
    commandManager.setFirstCommandTarget (this);
    setApplicationCommandManagerToWatch (&commandManager);
}

ApplicationMenu::~ApplicationMenu()
{
    // The command manager is a member and dies before the MenuBarModel base, so the base must stop
    // listening to it here.
    setApplicationCommandManagerToWatch (nullptr);
    commandManager.setFirstCommandTarget (nullptr);
}

bool ApplicationMenu::invoke (CommandIDs command)
{
    // With false the command runs before this returns; one that getCommandInfo marks inactive is
    // not performed and gives false.
    return commandManager.invokeDirectly (command, false);
}

juce::String ApplicationMenu::applicationTitle()
{
    if (const auto* mainComponent = findMainComponent())
        return TrelvoFirmwareUpdaterApplication::titleFor (mainComponent->getDeviceName());

    return ProjectInfo::projectName;
}

void ApplicationMenu::refresh()
{
    // The manager tells its listeners later, from the message loop, so several calls in a row can
    // end in one update.
    commandManager.commandStatusChanged();
}

MainComponent* ApplicationMenu::findMainComponent()
{
    auto& desktop = juce::Desktop::getInstance();

    if (desktop.getNumComponents() == 0)
        return nullptr;

    auto* window = desktop.getComponent (0);

    if (window == nullptr || window->getNumChildComponents() == 0)
        return nullptr;

    // The cast gives null when another kind of component is the rearmost child, so callers must
    // test the result.
    return dynamic_cast<MainComponent*> (window->getChildComponent (0));
}

juce::PopupMenu ApplicationMenu::getApplicationItems()
{
    juce::PopupMenu items;
    items.addCommandItem (&commandManager, aboutCommand);
    items.addSeparator();
    items.addCommandItem (&commandManager, preferencesCommand);
    return items;
}

juce::PopupMenu ApplicationMenu::getFileItems()
{
    juce::PopupMenu items;
    items.addCommandItem (&commandManager, openPackageCommand);
    items.addSeparator();
    items.addCommandItem (&commandManager, saveSupportReportCommand);
    items.addCommandItem (&commandManager, openLogFolderCommand);
    return items;
}

juce::ApplicationCommandTarget* ApplicationMenu::getNextCommandTarget()
{
    return nullptr;
}

void ApplicationMenu::getAllCommands (juce::Array<juce::CommandID>& commands)
{
    // An ID added here also needs its case in getCommandInfo and in perform.
    commands.addArray ({aboutCommand, preferencesCommand, openPackageCommand, saveSupportReportCommand,
                        openLogFolderCommand, quitCommand});
}

void ApplicationMenu::getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result)
{
    const auto command = juce::ModifierKeys::commandModifier;

    switch (commandID)
    {
    case aboutCommand:
        result.setInfo (TRANS ("About") + " " + applicationTitle(), {}, "Application", 0);
        break;
    case preferencesCommand:
        result.setInfo (TRANS ("Preferences..."), {}, "Application", 0);
        result.addDefaultKeypress (',', command);
        break;
    case openPackageCommand:
    {
        const auto* mainComponent = findMainComponent();
        result.setInfo (TRANS ("Open Package..."), {}, "File", 0);
        result.addDefaultKeypress ('o', command);
        // This must follow setInfo, which overwrites the flags that setActive changes.
        result.setActive (mainComponent != nullptr && mainComponent->canOpenPackage());
        break;
    }
    case saveSupportReportCommand:
    {
        const auto* mainComponent = findMainComponent();
        result.setInfo (TRANS ("Save Support Report..."), {}, "File", 0);
        result.setActive (mainComponent != nullptr && mainComponent->canSaveSupportReport());
        break;
    }
    case openLogFolderCommand:
        result.setInfo (TRANS ("Open Log Folder"), {}, "File", 0);
        break;
    case quitCommand:
        result.setInfo (TRANS ("Quit"), {}, "Application", 0);
        result.addDefaultKeypress ('q', command);
        break;
    default:
        break;
    }
}

bool ApplicationMenu::perform (const InvocationInfo& info)
{
    switch (info.commandID)
    {
    case aboutCommand:
        if (auto* mainComponent = findMainComponent())
            mainComponent->showAboutBox();
        // True means handled, even when there was no main component to act on.
        return true;
    case preferencesCommand:
        if (auto* mainComponent = findMainComponent())
            mainComponent->showPreferences();
        return true;
    case openPackageCommand:
        if (auto* mainComponent = findMainComponent())
            mainComponent->choosePackage();
        return true;
    case saveSupportReportCommand:
        if (auto* mainComponent = findMainComponent())
            mainComponent->saveSupportReport();
        return true;
    case openLogFolderCommand:
        // Without a main component the folder is opened from a background thread; the lambda
        // captures nothing, so it may outlive this menu.
        if (auto* mainComponent = findMainComponent())
            mainComponent->openLogFolder();
        else
            juce::Thread::launch ([] { SupportReport::openLogFolder(); });
        return true;
    case quitCommand:
        // Going through systemRequestedQuit lets the application ask for confirmation first, as
        // the close button does.
        if (auto* application = juce::JUCEApplicationBase::getInstance())
            application->systemRequestedQuit();
        return true;
    default:
        return false;
    }
}
