#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/**
    The application menu's own items, "About Quarn 7 Firmware Updater" and "Preferences...", and
    Quit, and a File menu with "Open Package...", "Save Support Report..." and "Open Log Folder". On Linux they form a menu bar at the top of the
    main window; on macOS the first two go first into the system's application menu, whose
    standard items include Quit, and the File menu follows it.

    About, Preferences and Open Package act on the main component of the first window on the
    desktop and do nothing when there is none. Message thread only.
*/
class ApplicationMenu : public juce::MenuBarModel, private juce::ApplicationCommandTarget
{
public:
    enum CommandIDs
    {
        aboutCommand = 0x7f01,
        preferencesCommand = 0x7f02,
        openPackageCommand = 0x7f03,
        saveSupportReportCommand = 0x7f04,
        openLogFolderCommand = 0x7f05,
        quitCommand = juce::StandardApplicationCommandIDs::quit
    };

    ApplicationMenu();
    ~ApplicationMenu() override;

    /** Puts the menu on the window (Linux) or into the application menu (macOS), with its keys. */
    void attachTo (juce::DocumentWindow& window);
    void detachFrom (juce::DocumentWindow& window);

    /** Runs a command as its menu item or key would. */
    bool invoke (CommandIDs command);

    /** Reads again which items are offered now (the main component's canOpenPackage...), for
        the menu and the keys. */
    void refresh();

    /** The first child of the first window on the desktop, when that is a MainComponent. */
    static MainComponent* findMainComponent();

    /** The title that names the model of the main component ("Quarn 7 Firmware Updater"). */
    static juce::String applicationTitle();

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected (int menuItemID, int topLevelMenuIndex) override;

private:
    /** About and Preferences, as both platforms list them first. */
    juce::PopupMenu getApplicationItems();

    /** The File menu: "Open Package...", "Save Support Report...", "Open Log Folder". */
    juce::PopupMenu getFileItems();

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands (juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform (const InvocationInfo& info) override;

    juce::ApplicationCommandManager commandManager;

    JUCE_DECLARE_NON_COPYABLE (ApplicationMenu)
};
