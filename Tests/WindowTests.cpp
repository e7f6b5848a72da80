// The window on a virtual X display (Xvfb, started for the whole program): the main window and its
// menu in this process, then whole runs of quarn7-updater --simulate as the owner would see them,
// with a screenshot of each kept under the build tree.

#include "AboutBox.h"
#include "ApplicationLookAndFeel.h"
#include "DemoPackages.h"
#include "DemoSigningKey.h"
#include "MainComponent.h"
#include "PreferencesDialog.h"
#include "SimulatedFirmwareImage.h"
#include "TestSupport.h"
#include "TrelvoFirmwareUpdaterApplication.h"
#include "VirtualMidiServices.h"
#include "engine/FirmwareUpdater.h"
#include "engine/ScopedMidiServices.h"
#include "native/ApplicationMenu.h"
#include "native/RaiseRequestWatcher.h"
#include "packages/PackageWriter.h"
#include "platform/SessionLock.h"
#include "support/Logging.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// Xlib's names (Window, Display, None...) would clash with JUCE's: only the few functions used.
extern "C"
{
    typedef struct _XDisplay Display;
    Display* XOpenDisplay (const char*);
    int XCloseDisplay (Display*);
    unsigned long XDefaultRootWindow (Display*);
    int XWarpPointer (Display*, unsigned long, unsigned long, int, int, unsigned int, unsigned int, int, int);
    unsigned char XKeysymToKeycode (Display*, unsigned long);
    int XSync (Display*, int);
    int XTestFakeKeyEvent (Display*, unsigned int, int, unsigned long);
    int XQueryTree (Display*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned int*);
    int XQueryPointer (Display*, unsigned long, unsigned long*, unsigned long*, int*, int*, int*, int*, unsigned int*);
    int XGetInputFocus (Display*, unsigned long*, int*);
    /** Xlib's XTextProperty. */
    struct TextProperty
    {
        unsigned char* value;
        unsigned long encoding;
        int format;
        unsigned long nitems;
    };

    int XGetWMName (Display*, unsigned long, TextProperty*);
    int XFree (void*);

    /** Xlib's XSizeHints, as laid out in X11/Xutil.h. */
    struct SizeHints
    {
        long flags;
        int x, y, width, height, min_width, min_height, max_width, max_height, width_inc, height_inc;
        int min_aspect_x, min_aspect_y, max_aspect_x, max_aspect_y;
        int base_width, base_height, win_gravity;
    };

    int XGetWMNormalHints (Display*, unsigned long, SizeHints*, long*);
}

constexpr long minimumSizeHint = 1L << 4, maximumSizeHint = 1L << 5;

extern char** environ;

namespace
{
/** A child process with its own environment, its output in a file; killed if still running at the end. */
class Process
{
public:
    /** Standard output and standard error go to output, or standard output to standardOutput
        when one is given. */
    Process (const juce::StringArray& arguments, const std::map<std::string, std::string>& environmentChanges,
             const juce::File& output, int extraDescriptor = -1, const juce::File& standardOutput = {})
    {
        std::map<std::string, std::string> environment;

        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text (*entry);
            const auto equals = text.find ('=');

            if (equals != std::string::npos)
                environment[text.substr (0, equals)] = text.substr (equals + 1);
        }

        for (const auto& [name, value] : environmentChanges)
            environment[name] = value;

        std::vector<std::string> environmentTexts, argumentTexts;

        for (const auto& [name, value] : environment)
            environmentTexts.push_back (name + "=" + value);

        for (const auto& argument : arguments)
            argumentTexts.push_back (argument.toStdString());

        std::vector<char*> argv, envp;

        for (auto& text : argumentTexts)
            argv.push_back (text.data());

        for (auto& text : environmentTexts)
            envp.push_back (text.data());

        argv.push_back (nullptr);
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        if (standardOutput != juce::File())
        {
            posix_spawn_file_actions_addopen (&actions, 1, standardOutput.getFullPathName().toRawUTF8(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addopen (&actions, 2, output.getFullPathName().toRawUTF8(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        else
        {
            posix_spawn_file_actions_addopen (&actions, 1, output.getFullPathName().toRawUTF8(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        }

        if (extraDescriptor >= 0)
            posix_spawn_file_actions_adddup2 (&actions, extraDescriptor, extraDescriptor);

        if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;

        posix_spawn_file_actions_destroy (&actions);
    }

    ~Process()
    {
        if (isRunning())
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }

    bool started() const { return pid > 0; }

    bool isRunning()
    {
        waitForExit (0);
        return pid > 0 && !exited;
    }
    void signal (int number) const { kill (pid, number); }

    /** Waits for the end of the process; false when it still runs after the time. */
    bool waitForExit (int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

        while (pid > 0 && !exited)
        {
            int status = 0;

            if (waitpid (pid, &status, WNOHANG) == pid)
            {
                exited = true;
                exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
                break;
            }

            if (juce::Time::getMillisecondCounter() >= deadline)
                return false;

            juce::Thread::sleep (5);
        }

        return true;
    }

    int getExitStatus() const { return exitStatus; }

private:
    pid_t pid = -1;
    bool exited = false;
    int exitStatus = -1;
};

/** The program's Xvfb on a display number the server picks itself; DISPLAY names it. */
class VirtualDisplay : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const auto xvfb = findOnPath ("Xvfb");

        if (xvfb.isEmpty())
            return;

        int descriptors[2];

        if (pipe (descriptors) != 0)
            return;

        server =
            std::make_unique<Process> (juce::StringArray{xvfb, "-displayfd", juce::String (descriptors[1]), "-screen",
                                                         "0", "1024x768x24", "-nolisten", "tcp", "-terminate"},
                                       std::map<std::string, std::string>{}, juce::File ("/dev/null"), descriptors[1]);
        close (descriptors[1]);

        std::string number;
        pollfd reading{descriptors[0], POLLIN, 0};
        char c = 0;

        while (poll (&reading, 1, 20000) > 0 && read (descriptors[0], &c, 1) == 1 && c != '\n')
            number += c;

        close (descriptors[0]);

        if (!number.empty())
        {
            display = ":" + number;
            setenv ("DISPLAY", display.toRawUTF8(), 1);

            // The server ends with its last client (-terminate): this connection, kept until the
            // program ends, lets runs of the updater come and go in between.
            connection = XOpenDisplay (display.toRawUTF8());

            // JUCE installs its X error handlers only in a standalone application; without them
            // X's default handler ends the program on the harmless errors of a display that has
            // no window manager. No application is ever created here.
            juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        }
    }

    // The server goes only at exit, after JUCE has closed its connection at the end of main().
    void TearDown() override { std::atexit (stopServer); }

    static juce::String findOnPath (const juce::String& program)
    {
        juce::StringArray folders;
        folders.addTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin"), ":", {});

        for (const auto& folder : folders)
        {
            const auto candidate = juce::File (folder).getChildFile (program);

            if (folder.startsWith ("/") && candidate.existsAsFile())
                return candidate.getFullPathName();
        }

        return {};
    }

    static inline juce::String display;
    static inline Display* connection = nullptr; ///< open for the program's life

private:
    static void stopServer()
    {
        if (server != nullptr)
        {
            server->signal (SIGTERM);
            server->waitForExit (5000);
            server.reset();
        }
    }

    static inline std::unique_ptr<Process> server;
};

[[maybe_unused]] auto* const virtualDisplay = ::testing::AddGlobalTestEnvironment (new VirtualDisplay);

/** Dialogs answered by a function of the test, at once and without a modal loop. */
class ScriptedHost : public MainComponent::Host
{
public:
    void showAlert (const juce::String& title, const juce::String&) override { titles.add (title); }
    void showMessageBox (const juce::String& title, const juce::String&) override { titles.add (title); }

    int showDialog (const juce::String& title, juce::Component& content, juce::Component&) override
    {
        titles.add (title);
        return answer (content);
    }

    bool askToQuit (const juce::String& title, const juce::String&) override
    {
        titles.add (title);
        return false;
    }

    void choosePackage (std::function<void (const juce::File&)>) override { titles.add ("choose package"); }
    void requestQuit() override {}

    juce::StringArray titles;
    std::function<int (juce::Component&)> answer = [] (juce::Component&) { return 0; };
};

const char* const restingDocument = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="Ready" timeout="3600" timeoutState="Ready">
    <State name="Ready" pollingMode="none">
      <TextField name="InstructionsField" text="Ready to go"/>
    </State>
    <State name="Waiting for erase" pollingMode="none"/>
    <State name="DSP download" pollingMode="none">
      <SendSysEx messageKind="quarn7-fw2-$(version)" packetSize="256" waitTime="0"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>
)xml";

class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (VirtualDisplay::display.isEmpty())
        {
            GTEST_SKIP() << "no Xvfb to put windows on";
        }

        tfu_log_enable();
        ASSERT_EQ (DemoPackages::write (packages / "quarn7.tfw", SimulatedInstrument::Model::quarn7, "1.2.0"),
                   juce::String());

        MainComponent::Options options;
        options.deviceName = "Quarn 7";
        options.builtInDefinitions = restingDocument;
        options.firmwareFolders = {packages.get().getFullPathName()};
        options.host = &host;
        window = std::make_unique<TrelvoFirmwareUpdaterApplication::MainWindow> ("Quarn 7 Firmware Updater",
                                                                                 std::move (options));

        // The engine settles in "Ready", where it polls nothing.
        ASSERT_TRUE (TestSupport::runMessageLoopUntil ([this] { return engineStarts() == 1; }, 10000));
    }

    int engineStarts() const
    {
        int count = 0;

        for (const auto& line : log.lines())
            count += line == "State 'Ready' (from State 'none')" ? 1 : 0;

        return count;
    }

    void TearDown() override { window.reset(); }

    MainComponent& content() { return *dynamic_cast<MainComponent*> (window->getContentComponent()); }

    TestSupport::TemporaryLogFolder log;
    TestSupport::TemporaryFolder packages;
    VirtualMidiServices services;
    ScopedMidiServices servicesInUse{services};
    ScriptedHost host;
    std::unique_ptr<TrelvoFirmwareUpdaterApplication::MainWindow> window;
};

TEST_F (MainWindowTest, IsAFixedSizeCentredWindowWithMinimiseCloseAndAMenuBar)
{
    ASSERT_NE (window->getContentComponent(), nullptr);
    EXPECT_EQ (window->getName(), "Quarn 7 Firmware Updater");
    EXPECT_TRUE (window->isOnDesktop());
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_FALSE (window->isResizable());
    EXPECT_EQ (window->getBackgroundColour(), juce::Colour (0xFFD3D3D3));

    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);
    const auto flags = peer->getStyleFlags();
    EXPECT_NE (flags & juce::ComponentPeer::windowHasMinimiseButton, 0);
    EXPECT_NE (flags & juce::ComponentPeer::windowHasCloseButton, 0);
    EXPECT_EQ (flags & juce::ComponentPeer::windowHasMaximiseButton, 0);
    EXPECT_NE (flags & juce::ComponentPeer::windowHasTitleBar, 0);
    EXPECT_EQ (flags & juce::ComponentPeer::windowIsResizable, 0);

    // The menu bar stands above the 640 by 320 content; the content is the window's first child.
    auto* menuBar = window->getMenuBarComponent();
    ASSERT_NE (menuBar, nullptr);
    EXPECT_EQ (window->getChildComponent (0), window->getContentComponent());
    EXPECT_EQ (content().getBounds(), juce::Rectangle<int> (0, menuBar->getHeight(), 640, 320));
    EXPECT_EQ (window->getWidth(), 640);
    EXPECT_EQ (window->getHeight(), 320 + menuBar->getHeight());

    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_NEAR (window->getScreenBounds().getCentreX(), screen.getCentreX(), 1);
    EXPECT_NEAR (window->getScreenBounds().getCentreY(), screen.getCentreY(), 1);
}

TEST_F (MainWindowTest, TheMenuOffersAboutPreferencesAndQuitWithTheirKeys)
{
    ApplicationMenu menu;
    EXPECT_EQ (menu.getMenuBarNames(), juce::StringArray ({"Quarn 7 Firmware Updater", "File"}));

    juce::StringArray items;

    for (int index = 0; index < 2; ++index)
    {
        const auto popup = menu.getMenuForIndex (index, menu.getMenuBarNames()[index]);

        for (juce::PopupMenu::MenuItemIterator it (popup); it.next();)
        {
            const auto& item = it.getItem();
            juce::StringArray keys;

            if (item.commandManager != nullptr)
                for (const auto& key :
                     item.commandManager->getKeyMappings()->getKeyPressesAssignedToCommand (item.itemID))
                    keys.add (key.getTextDescription());

            items.add (item.isSeparator ? juce::String ("---") : item.text + " [" + keys.joinIntoString (", ") + "]");
        }
    }

    EXPECT_EQ (items.joinIntoString (" | "), "About Quarn 7 Firmware Updater [] | --- | Preferences... [ctrl + ,] | "
                                             "--- | Quit [ctrl + Q] | Open Package... [ctrl + O] | --- | "
                                             "Save Support Report... [] | Open Log Folder []");

    // The File menu's item asks the main component's host for a package.
    EXPECT_TRUE (menu.invoke (ApplicationMenu::openPackageCommand));
    EXPECT_EQ (host.titles, juce::StringArray ({"choose package"}));
}

TEST_F (MainWindowTest, AboutAndPreferencesActOnTheFirstWindowsMainComponent)
{
    ApplicationMenu menu;
    EXPECT_EQ (ApplicationMenu::findMainComponent(), &content());

    host.answer = [] (juce::Component& dialog)
    {
        EXPECT_NE (dynamic_cast<AboutBox*> (&dialog), nullptr);
        return 0;
    };
    EXPECT_TRUE (menu.invoke (ApplicationMenu::aboutCommand));
    EXPECT_EQ (host.titles, juce::StringArray ({"About"}));

    // Advanced mode is offered once the engine rests; OK with it on grows the window by 88 pixels.
    content().stateChanged ("Ready", "Idle, no device");
    const auto heightBefore = window->getHeight();
    host.answer = [] (juce::Component& dialog)
    {
        auto* preferences = dynamic_cast<PreferencesDialog*> (&dialog);
        EXPECT_NE (preferences, nullptr);

        if (preferences != nullptr)
            preferences->setAdvancedMode (true);

        return 1;
    };
    EXPECT_TRUE (menu.invoke (ApplicationMenu::preferencesCommand));
    EXPECT_EQ (host.titles, juce::StringArray ({"About", "Preferences"}));
    EXPECT_EQ (content().getHeight(), 408);
    EXPECT_EQ (window->getHeight(), heightBefore + 88);

    // The new mode restarted the engine; it settles in "Ready" again.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([this] { return engineStarts() == 2; }, 10000));

    // Without a main window the two actions do nothing.
    window.reset();
    EXPECT_EQ (ApplicationMenu::findMainComponent(), nullptr);
    EXPECT_TRUE (menu.invoke (ApplicationMenu::aboutCommand));
    EXPECT_TRUE (menu.invoke (ApplicationMenu::preferencesCommand));
    EXPECT_EQ (host.titles.size(), 2);
}

TEST_F (MainWindowTest, CtrlCommaOpensThePreferences)
{
    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);

    juce::ModifierKeys::currentModifiers = juce::ModifierKeys (juce::ModifierKeys::ctrlModifier);
    peer->handleKeyPress (juce::KeyPress (',', juce::ModifierKeys::ctrlModifier, ','));
    juce::ModifierKeys::currentModifiers = {};

    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([this] { return host.titles.contains ("Preferences"); }, 10000));
}

/** Whether the window's File menu offers "Open Package..." now, as its menu bar draws it. */
bool offersOpenPackage (juce::DocumentWindow& window)
{
    auto* bar = dynamic_cast<juce::MenuBarComponent*> (window.getMenuBarComponent());

    if (bar == nullptr || bar->getModel() == nullptr)
        return false;

    const auto menu = bar->getModel()->getMenuForIndex (1, "File");

    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().text == "Open Package...")
            return it.getItem().isEnabled;

    return false;
}

// A package can be opened, by the menu, its key or a drop, wherever the update has sent nothing
// to the instrument yet (also while the instrument restarts into its bootloader); from the first
// image or erase sent until the update has come to rest the menu item and its key are disabled.
TEST_F (MainWindowTest, APackageCanBeOpenedUntilTheUpdateSendsAndNotUntilItRests)
{
    const auto package = packages / "quarn7-1.3.0.tfw";
    ASSERT_EQ (DemoPackages::write (package, SimulatedInstrument::Model::quarn7, "1.3.0"), juce::String());
    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);

    auto pressControlO = [&]
    {
        host.titles.clear();
        juce::ModifierKeys::currentModifiers = juce::ModifierKeys (juce::ModifierKeys::ctrlModifier);
        peer->handleKeyPress (juce::KeyPress ('o', juce::ModifierKeys::ctrlModifier, 'o'));
        juce::ModifierKeys::currentModifiers = {};
        TestSupport::runMessageLoopFor (100);
        return host.titles.contains ("choose package");
    };

    struct Step
    {
        const char* state;
        bool offered;
    };

    const Step steps[]{
        {"Waiting for erase", true}, {"DSP download", false}, {"Waiting for erase", false}, {"Idle, no device", true}};
    juce::String previous = "Ready";

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.state);
        content().stateChanged (previous, step.state);
        previous = step.state;
        TestSupport::runMessageLoopFor (50);

        EXPECT_EQ (offersOpenPackage (*window), step.offered);
        EXPECT_EQ (pressControlO(), step.offered);

        host.titles.clear();
        const auto startsBefore = engineStarts();
        content().filesDropped ({package.getFullPathName()}, 10, 10);
        EXPECT_EQ (host.titles.contains ("Error..."), !step.offered) << host.titles.joinIntoString (", ");

        // An opened package restarts the engine, which settles in "Ready" again.
        if (step.offered)
        {
            ASSERT_TRUE (TestSupport::runMessageLoopUntil (
                [this, startsBefore] { return engineStarts() > startsBefore; }, 10000));
        }

        previous = "Ready";
        content().stateChanged (previous, step.state);
    }
}

/** One run of the application in a home of its own, with its log under a temporary state folder. */
class ApplicationRun
{
public:
    /** In the session of runtimeFolder when one is given, else in a session of its own; its home
        is handed to prepareHome, when given, before the updater starts. */
    explicit ApplicationRun (const juce::StringArray& arguments, const juce::File& runtimeFolder = {},
                             const std::function<void (const juce::File& home)>& prepareHome = {})
        : runtime (runtimeFolder != juce::File() ? runtimeFolder : ownRuntime.get())
    {
        if (prepareHome != nullptr)
            prepareHome (home.get());

        juce::StringArray argv{TFU_UPDATER_EXECUTABLE};
        argv.addArray (arguments);
        process = std::make_unique<Process> (
            argv,
            std::map<std::string, std::string>{{"HOME", home.get().getFullPathName().toStdString()},
                                               {"XDG_STATE_HOME", state.get().getFullPathName().toStdString()},
                                               {"XDG_RUNTIME_DIR", runtime.getFullPathName().toStdString()}},
            outputFile(), -1, standardOutputFile());
    }

    /** Standard error, where the window says what goes wrong and a simulated run echoes its texts. */
    juce::File outputFile() const { return home / "output.txt"; }
    juce::File standardOutputFile() const { return home / "stdout.txt"; }
    juce::File logFile() const { return state.get().getChildFile ("Trelvo Firmware Updater/tfu-quarn7.log"); }
    const juce::File& runtimeFolder() const { return runtime; }

    juce::StringArray logLines() const
    {
        juce::StringArray lines;
        lines.addLines (logFile().loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }

    bool logContains (const juce::String& text) const { return logFile().loadFileAsString().contains (text); }
    bool outputContains (const juce::String& text) const { return outputFile().loadFileAsString().contains (text); }

    /** Waits (pumping nothing: this process shows no window here) until the condition holds. */
    static bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

        while (!condition())
        {
            if (juce::Time::getMillisecondCounter() >= deadline)
                return false;

            juce::Thread::sleep (50);
        }

        return true;
    }

    Process& getProcess() { return *process; }

private:
    TestSupport::TemporaryFolder home;
    TestSupport::TemporaryFolder state;
    TestSupport::TemporaryFolder ownRuntime;
    juce::File runtime;
    std::unique_ptr<Process> process;
};

/** A simulated Quarn 7 run ten times faster than real time, with a package on the Desktop whose
    DSP image lasts some ten seconds of real time: long enough to act on the window during it. */
const juce::StringArray fastRunWithALongTransfer { "--simulate", "--simulate-speed", "10" };
const juce::String longTransferStarted ("Send 'quarn7-fw2-1.3.0.syx' : 1");

void putLongPackageOnTheDesktop (const juce::File& home)
{
    TestSupport::putLongQuarn7PackageOnTheDesktop (home, 32);
}

/** Saves the whole virtual screen as a PNG file. */
bool captureScreen (const juce::File& file)
{
    file.deleteFile();
    const auto import = VirtualDisplay::findOnPath ("import");

    if (import.isEmpty())
        return false;

    TestSupport::TemporaryFolder scratch;
    Process capture ({import, "-window", "root", file.getFullPathName()}, {}, scratch / "import.txt");
    return capture.waitForExit (30000) && capture.getExitStatus() == 0 && file.existsAsFile();
}

juce::File artefact (const juce::String& name)
{
    const juce::File folder (TFU_TEST_ARTEFACTS);
    folder.createDirectory();
    return folder.getChildFile (name);
}

/** Saves the whole virtual screen as a PNG among the build's test artefacts. */
bool saveScreenshot (const juce::String& name)
{
    return captureScreen (artefact (name));
}

/** How many pixels of the screen differ from what the windows of this process paint now, where
    no window in front of them covers them. The server's copy of a window comes from the same
    renderer as its snapshot, but for a few pixels a blend may round apart by some levels; a
    window that has not painted its latest change differs in every pixel of that change, most of
    them by far more. */
int pixelsUnlikeTheWindows (const juce::Image& screen)
{
    const auto apart = [] (juce::uint8 a, juce::uint8 b) { return std::abs ((int)a - (int)b) > 16; };
    const juce::Image::BitmapData onTheScreen (screen, juce::Image::BitmapData::readOnly);
    auto& desktop = juce::Desktop::getInstance();
    int unlike = 0;

    // The desktop's components are in the order they stand on the screen, the front one last.
    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* window = desktop.getComponent (i);

        if (!window->isShowing())
            continue;

        juce::RectangleList<int> inFront;

        for (int j = i + 1; j < desktop.getNumComponents(); ++j)
            if (desktop.getComponent (j)->isShowing())
                inFront.add (desktop.getComponent (j)->getScreenBounds());

        const auto origin = window->getScreenPosition();
        const auto snapshot = window->createComponentSnapshot (window->getLocalBounds());
        const juce::Image::BitmapData painted (snapshot, juce::Image::BitmapData::readOnly);

        for (int y = 0; y < painted.height; ++y)
        {
            for (int x = 0; x < painted.width; ++x)
            {
                const auto onScreen = origin + juce::Point<int> (x, y);
                const auto expected = painted.getPixelColour (x, y);

                // A translucent pixel shows what lies behind the window, which its snapshot does not.
                const bool seen = screen.getBounds().contains (onScreen) && !inFront.containsPoint (onScreen);

                if (!seen || expected.getAlpha() < 255)
                    continue;

                const auto actual = onTheScreen.getPixelColour (onScreen.x, onScreen.y);
                const bool alike = !apart (actual.getRed(), expected.getRed()) &&
                                   !apart (actual.getGreen(), expected.getGreen()) &&
                                   !apart (actual.getBlue(), expected.getBlue());
                unlike += alike ? 0 : 1;
            }
        }
    }

    return unlike;
}

/** The screen as it is now when it shows the windows of this process as they paint now, then
    kept as name among the artefacts; else a null image. It is taken into a scratch file first,
    so that the artefact is only ever a screen that passed. */
juce::Image screenIfPainted (const juce::File& scratchFile, const juce::String& name)
{
    if (!captureScreen (scratchFile))
        return {};

    const auto screen = juce::ImageFileFormat::loadFrom (scratchFile);

    if (!screen.isValid() || pixelsUnlikeTheWindows (screen) > 0 || !scratchFile.copyFileTo (artefact (name)))
        return {};

    return screen;
}

/** The screen once it shows the windows of this process as they paint now, kept as name among
    the artefacts; a null image when it does not within 10 s. The painting is left to the
    windows: this only waits for it. */
juce::Image screenshotOncePainted (const juce::String& name)
{
    const TestSupport::TemporaryFolder scratch;
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;

    // A screenshot holds up the message loop: after one too early the windows get the loop to
    // themselves a while, so that shots in a row cannot keep their paints from running.
    for (int pumpMs = 20; juce::Time::getMillisecondCounter() < deadline; pumpMs = 200)
    {
        TestSupport::runMessageLoopFor (pumpMs);

        if (const auto screen = screenIfPainted (scratch / "screen.png", name); screen.isValid())
            return screen;
    }

    return {};
}

/** How many pixels of an image have that colour. */
int pixelsOfColour (const juce::Image& image, juce::Colour colour)
{
    int count = 0;

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            count += image.getPixelAt (x, y).withAlpha ((juce::uint8)255) == colour ? 1 : 0;

    return count;
}

/** How many pixels two images of one size differ in. */
int differentPixels (const juce::Image& a, const juce::Image& b)
{
    int count = 0;

    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            count += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;

    return count;
}

/** Compares the whole screen, as another process paints it, with its reference, once it shows
    what the reference shows or 10 s have passed; while the references are being updated, once
    two screens in a row are alike. */
::testing::AssertionResult screenLooksLikeReference (const juce::String& name)
{
    const TestSupport::TemporaryFolder scratch;
    juce::Image screen, previous;
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        if (! captureScreen (scratch / "screen.png"))
            continue;

        previous = screen;
        screen = juce::ImageFileFormat::loadFrom (scratch / "screen.png");
        const bool settled = TestSupport::updatingReferences()
                                 ? previous.isValid() && previous.getBounds() == screen.getBounds()
                                       && differentPixels (previous, screen) == 0
                                 : TestSupport::pixelsUnlikeReference (screen, name) == 0;

        if (settled)
            break;
    }

    return TestSupport::looksLikeReference (screen, name);
}

juce::String lastLogMessage (const juce::StringArray& lines)
{
    // "2015-06-03T14:07:09 - message": the message follows a prefix of 22 characters.
    return lines.isEmpty() ? juce::String() : lines[lines.size() - 1].substring (22);
}

class SimulatedRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (VirtualDisplay::display.isEmpty())
        {
            GTEST_SKIP() << "no Xvfb to put windows on";
        }
    }
};

TEST_F (SimulatedRunTest, AWholeUpdateEndsWithInstallationSuccessful)
{
    // It only waits for the simulated world: twenty times faster than real time. The runs that
    // act during a transfer stay in real time, where the SIGTERM deadline is.
    ApplicationRun run ({"--simulate", "--simulate-speed", "20"});
    ASSERT_TRUE (run.getProcess().started());

    const bool succeeded = ApplicationRun::waitUntil (
        [&]
        { return run.outputContains ("InstructionsField: Installation successful.") || !run.getProcess().isRunning(); },
        150000);
    ASSERT_TRUE (succeeded && run.outputContains ("InstructionsField: Installation successful."))
        << run.outputFile().loadFileAsString().getLastCharacters (3000);

    // The window repaints after the report.
    EXPECT_TRUE (screenLooksLikeReference ("window-installation-successful.png"));

    for (const auto* state :
         {"State 'DSP download'", "State 'Panel erase'", "State 'Panel download'", "State 'Download complete'"})
        EXPECT_TRUE (run.logContains (state)) << state;

    // Each image's last progress line says it was sent whole.
    for (const auto* image : {"quarn7-fw2-1.2.0.syx", "quarn7-fw3-1.2.0.syx", "quarn7-fw4-1.2.0.syx"})
        EXPECT_TRUE (run.logContains ("Send '" + juce::String (image) + "' : 100 %%")) << image;

    // Nothing was under way at the end, so the quit aborted nothing.
    EXPECT_FALSE (run.logContains ("Update interrupted"));

    // Without logind (no system bus here) the computer cannot be kept awake: said once a run.
    int sleepLines = 0;

    for (const auto& line : run.logLines())
        sleepLines += line.contains ("Cannot keep the computer awake") ? 1 : 0;

    EXPECT_LE (sleepLines, 1) << run.logFile().loadFileAsString();

    // Standard output is for the document's print instructions alone, of which it has none.
    EXPECT_EQ (run.standardOutputFile().loadFileAsString(), "");

    run.getProcess().signal (SIGTERM);
    ASSERT_TRUE (run.getProcess().waitForExit (10000));
    EXPECT_EQ (run.getProcess().getExitStatus(), 0);
    EXPECT_EQ (lastLogMessage (run.logLines()), "shutdown");
}

TEST_F (SimulatedRunTest, SigtermDuringATransferEndsTheRunWithinTwoSecondsWithShutdownLast)
{
    ApplicationRun run (fastRunWithALongTransfer, {}, putLongPackageOnTheDesktop);
    ASSERT_TRUE (run.getProcess().started());

    ASSERT_TRUE (ApplicationRun::waitUntil ([&] { return run.logContains (longTransferStarted); }, 90000))
        << run.logFile().loadFileAsString().getLastCharacters (3000);
    EXPECT_TRUE (saveScreenshot ("window-during-transfer.png"));

    run.getProcess().signal (SIGTERM);
    const auto signalled = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (run.getProcess().waitForExit (10000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - signalled, 2000u);
    EXPECT_EQ (run.getProcess().getExitStatus(), 0);

    const auto lines = run.logLines();
    EXPECT_EQ (lastLogMessage (lines), "shutdown");
    EXPECT_TRUE (lines.joinIntoString ("\n").contains ("Send 'quarn7-fw2-1.3.0.syx'"));

    // The system's request ends the run at once, and the log tells that the update was cut short.
    juce::StringArray messages;

    for (const auto& line : lines)
        messages.add (line.substring (22));

    EXPECT_TRUE (messages.contains ("Update interrupted (quit by the user) in State 'DSP download'"))
        << lines.joinIntoString ("\n").getLastCharacters (2000);
}

TEST_F (SimulatedRunTest, ASecondLaunchInTheSessionOpensNoSecondWindowAndRaisesTheFirst)
{
    ApplicationRun first ({"--simulate"});
    ASSERT_TRUE (ApplicationRun::waitUntil ([&] { return first.logContains ("State '"); }, 30000));

    ApplicationRun second ({"--simulate"}, first.runtimeFolder());
    ASSERT_TRUE (second.getProcess().waitForExit (20000));
    EXPECT_EQ (second.getProcess().getExitStatus(), 4);
    EXPECT_TRUE (second.outputContains ("another updater is running in this session (process "))
        << second.outputFile().loadFileAsString();
    EXPECT_FALSE (second.logFile().exists());
    EXPECT_TRUE (ApplicationRun::waitUntil (
        [&] { return first.logContains ("Brought to the front by another launch"); }, 10000));

    // Another session (another user, another test run) is no obstacle.
    ApplicationRun elsewhere ({"--simulate"});
    EXPECT_TRUE (ApplicationRun::waitUntil ([&] { return elsewhere.logContains ("State '"); }, 30000));
    elsewhere.getProcess().signal (SIGTERM);
    ASSERT_TRUE (elsewhere.getProcess().waitForExit (10000));

    EXPECT_TRUE (first.getProcess().isRunning());
    first.getProcess().signal (SIGINT);
    ASSERT_TRUE (first.getProcess().waitForExit (10000));
    EXPECT_EQ (lastLogMessage (first.logLines()), "shutdown");
}

// A second launch sends the session's holder SIGUSR1; the watcher sleeps until one comes and
// raises on the message thread, once for requests that come together, never once it is gone.
TEST (RaiseRequestWatcher, EachRequestRaisesOnTheMessageThreadUntilTheWatcherGoes)
{
    juce::String holder;
    const auto lock = SessionLock::acquire ({}, {}, holder);
    ASSERT_NE (lock, nullptr) << holder;
    SessionLock::takeRaiseRequests();

    int raised = 0;
    bool onTheMessageThread = true;
    auto watcher = std::make_unique<RaiseRequestWatcher> (
        [&]
        {
            ++raised;
            onTheMessageThread = onTheMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        });

    TestSupport::runMessageLoopFor (200);
    EXPECT_EQ (raised, 0);

    ::kill (::getpid(), SIGUSR1);
    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return raised == 1; }, 10000));

    for (int i = 0; i < 3; ++i)
        ::kill (::getpid(), SIGUSR1);

    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return raised >= 2; }, 10000));
    TestSupport::runMessageLoopFor (200);
    EXPECT_LE (raised, 4);
    EXPECT_TRUE (onTheMessageThread);

    // A request while nobody watches waits for the next watcher.
    watcher.reset();
    const int raisedBefore = raised;
    ::kill (::getpid(), SIGUSR1);
    TestSupport::runMessageLoopFor (300);
    EXPECT_EQ (raised, raisedBefore);

    watcher = std::make_unique<RaiseRequestWatcher> ([&] { ++raised; });
    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return raised == raisedBefore + 1; }, 10000));
}

TEST (ApplicationLookAndFeel, AnAlertsIconStaysInsideTheAlertAndLeftOfItsText)
{
    // An alert window is a window of its own on the desktop.
    if (VirtualDisplay::display.isEmpty())
    {
        GTEST_SKIP() << "no Xvfb to put windows on";
    }

    ApplicationLookAndFeel lookAndFeel;

    for (const auto& message : {juce::String ("No firmware file was found.\n\nThe application will quit."),
                                juce::String ("A message\nof\nseveral\nlines\nthat\nmakes\nthe\nalert\nhigh")})
    {
        juce::AlertWindow alert ("Error...", message, juce::MessageBoxIconType::WarningIcon, nullptr);
        alert.setLookAndFeel (&lookAndFeel);
        alert.addButton ("OK", 1);

        const auto image = alert.createComponentSnapshot (alert.getLocalBounds());
        const auto icon = ApplicationLookAndFeel::alertIconArea (alert.getLocalBounds().reduced (1));
        int iconPixels = 0;

        // The icon's colour is strongly red; nothing else in an alert is.
        for (int y = 0; y < image.getHeight(); ++y)
        {
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto pixel = image.getPixelAt (x, y);

                if (pixel.getRed() > 150 && pixel.getGreen() < 140 && pixel.getBlue() < 100)
                {
                    ++iconPixels;
                    EXPECT_TRUE (icon.contains (x, y)) << x << ", " << y;
                }
            }
        }

        EXPECT_GT (iconPixels, 200);
        EXPECT_GE (icon.getX(), 4);
        EXPECT_GE (icon.getY(), 4);
        EXPECT_LE (icon.getRight(), 80);
        alert.setLookAndFeel (nullptr);
    }
}

// A document whose states the screenshots walk through by reports of their own.
const char* const screenshotDocument = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="Ready" timeout="3600" timeoutState="Ready">
    <State name="Ready" pollingMode="none"/>
    <State name="Idle, bootloader detected" pollingMode="none">
      <Button name="InstallCancel" text="Install" state="enabled" gotoState="DSP download"/>
    </State>
    <State name="DSP download" pollingMode="none">
      <Button name="InstallCancel" text="Cancel" state="enabled" gotoState="Update cancelled"/>
      <SendSysEx messageKind="quarn7-fw2-$(version)" packetSize="256" waitTime="0"/>
    </State>
    <State name="Waiting for reattach, DSP" pollingMode="none"/>
    <State name="Update cancelled" pollingMode="none"/>
    <State name="Error, bootloader detected" pollingMode="none">
      <Button name="InstallCancel" text="Install" state="enabled" gotoState="DSP download"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>
)xml";

juce::Component* findDescendantNamed (juce::Component& parent, const juce::String& name)
{
    for (auto* child : parent.getChildren())
    {
        if (child->getName() == name)
            return child;

        if (auto* found = findDescendantNamed (*child, name))
            return found;
    }

    return nullptr;
}

/** From within the modal loop of a box: saves a screenshot once the screen shows the box as it
    paints (with the tooltip asked for), then closes the box with result. */
class ModalScreenshot : private juce::Timer
{
public:
    ModalScreenshot (const juce::String& nameToSave, int resultToClose, const juce::String& componentToPointAt)
        : name (nameToSave), closingResult (resultToClose), pointAt (componentToPointAt)
    {
        startTimer (20);
    }

    ~ModalScreenshot() override { stopTimer(); }

    std::optional<bool> result; ///< whether the screenshot was taken, once the box is closed
    juce::Image box;             ///< the box as the screen showed it, once taken

private:
    static bool tooltipShowing()
    {
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* tooltip = dynamic_cast<juce::TooltipWindow*> (desktop.getComponent (i)))
                if (tooltip->isShowing())
                    return true;

        return false;
    }

    void timerCallback() override
    {
        auto* modal = juce::Component::getCurrentlyModalComponent();

        if (modal == nullptr || !modal->isShowing())
            return;

        const bool timedOut = juce::Time::getMillisecondCounter() >= deadline;
        // A screenshot holds up the message loop, and shots in a row can keep the paints they
        // wait for from running: after one too early the box gets the loop to itself a while.
        const auto shown = [this, modal]
        {
            const auto screen = screenIfPainted (scratch / "screen.png", name);
            const bool painted = screen.isValid();

            if (painted)
                box = screen.getClippedImage (modal->getScreenBounds()).createCopy();

            startTimer (painted ? 20 : 200);
            return painted;
        };

        if (auto* target = pointAt.isNotEmpty() ? findDescendantNamed (*modal, pointAt) : nullptr)
        {
            // The pointer goes to the box once the box is painted where it stays. A box that came
            // under the pointer only after the move has not seen it come: it moves a pixel again.
            if (!boxPainted)
            {
                boxPainted = shown();

                if (!timedOut)
                    return;
            }

            if (!target->isMouseOver() && !timedOut)
            {
                const juce::Point<int> nudge (moves++ % 2, 0);
                juce::Desktop::setMousePosition (target->getScreenBounds().getCentre() + nudge);
                return;
            }

            if (!tooltipShowing() && !timedOut)
                return;
        }

        const bool taken = shown() && (pointAt.isEmpty() || tooltipShowing());

        // The focus ring comes with the focus, which reaches the box a moment after it first
        // paints: the shot to compare is one of the box with the focus, as it looks once settled.
        auto* const focused = juce::Component::getCurrentlyFocusedComponent();
        const bool settled = pointAt.isNotEmpty()
                             || (TestSupport::updatingReferences() ? focused == modal || modal->isParentOf (focused)
                                                                   : TestSupport::pixelsUnlikeReference (box, name) == 0);

        if (!(taken && settled) && !timedOut)
            return;

        stopTimer();
        result = taken;
        modal->exitModalState (closingResult);
    }

    const juce::String name;
    const int closingResult;
    const juce::String pointAt;
    const juce::uint32 deadline = juce::Time::getMillisecondCounter() + 10000;
    const TestSupport::TemporaryFolder scratch;
    bool boxPainted = false;
    int moves = 0;
};

/** Opens a modal box with show(); once the screen shows it and the windows behind it as they
    paint, saves a screenshot, compares the box with its reference and closes it with result.
    With pointAt, the mouse rests on that component of the box first, and the screenshot waits
    for its tooltip; the box is not compared then, as the tooltip stands where the mouse came to
    rest. */
::testing::AssertionResult screenshotOfModal (const juce::String& name, int result, const std::function<void()>& show,
                                              const juce::String& pointAt = {})
{
    // Xvfb has no window manager to keep what a closed box covered: the windows paint it anew.
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        juce::Desktop::getInstance().getComponent (i)->repaint();

    ModalScreenshot screenshot (name, result, pointAt);
    show();
    TestSupport::runMessageLoopUntil ([&screenshot] { return screenshot.result.has_value(); }, 10000);

    if (! screenshot.result.value_or (false))
        return ::testing::AssertionFailure() << "the screen did not show " << name;

    if (pointAt.isNotEmpty())
        return ::testing::AssertionSuccess();

    return TestSupport::looksLikeReference (screenshot.box, name);
}

/** The real window and the real boxes, with the engine resting in a state that polls nothing;
    the tests walk the window through the states of an update by reports of their own. */
class ScreenshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (VirtualDisplay::display.isEmpty() || VirtualDisplay::findOnPath ("import").isEmpty())
        {
            GTEST_SKIP() << "no Xvfb, or no import to take screenshots with";
        }

        tfu_log_enable();
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
        FirmwareUpdater::_MIDISelector.setMidiServices (&services);
    }

    void TearDown() override
    {
        window.reset();
        FirmwareUpdater::_MIDISelector.setMidiServices (nullptr);
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    MainComponent::Options options (bool withPackage)
    {
        if (withPackage)
        {
            EXPECT_EQ (DemoPackages::write (packages / "quarn7.tfw", SimulatedInstrument::Model::quarn7, "1.2.0"),
                       juce::String());
        }

        MainComponent::Options result;
        result.deviceName = "Quarn 7";
        result.builtInDefinitions = screenshotDocument;
        // Without a package, a folder that is never there: the alert names it, the same in every run.
        result.firmwareFolders = {withPackage ? packages.get().getFullPathName() : juce::String ("/nonexistent/Desktop")};

        // The demo package is signed by a key that the window trusts, as a release trusts Trelvo's.
        auto keys = std::make_shared<TrustedKeys>();
        DemoSigningKey::trustIn (*keys);
        result.signatures = {keys, SignaturePolicy::Unsigned::ask};
        return result;
    }

    void openWindow (bool trustingTheDemoKey = true)
    {
        auto withPackage = options (true);

        if (!trustingTheDemoKey)
            withPackage.signatures = {};

        window = std::make_unique<TrelvoFirmwareUpdaterApplication::MainWindow> ("Quarn 7 Firmware Updater",
                                                                                 std::move (withPackage));
        ASSERT_TRUE (TestSupport::runMessageLoopUntil (
            [this] { return log.lines().contains ("State 'Ready' (from State 'none')"); }, 10000));
    }

    MainComponent& content() { return *dynamic_cast<MainComponent*> (window->getContentComponent()); }

    /** Once the window has painted, compares it on the screen with its reference. */
    void screenshot (const juce::String& name)
    {
        const auto screen = screenshotOncePainted (name);
        ASSERT_TRUE (screen.isValid()) << name;
        EXPECT_TRUE (TestSupport::looksLikeReference (screen.getClippedImage (window->getScreenBounds()), name));
    }

    ApplicationLookAndFeel lookAndFeel;
    TestSupport::TemporaryLogFolder log;
    TestSupport::TemporaryFolder packages;
    VirtualMidiServices services;
    std::unique_ptr<TrelvoFirmwareUpdaterApplication::MainWindow> window;
};

TEST_F (ScreenshotTest, EveryStateOfTheWindow)
{
    openWindow();
    auto& main = content();
    const juce::String steps = "To begin installing firmware on the Quarn 7, follow these steps:\n\n"
                               "1. Turn the Filter Cutoff knob to minimum, and the Fine Tune knob to minimum.";

    main.stateChanged ("Ready", "Idle, no device");
    main.updateTextField ("InstalledVersion", "No device", true);
    main.updateTextField ("InstructionsField", "To update a Quarn 7, connect it to this computer.", true);
    main.updateButton ("InstallCancel", "Cancel", false);
    screenshot ("window-idle-no-device.png");

    main.stateChanged ("Idle, no device", "Idle, device detected");
    main.updateTextField ("InstalledVersion", "1.1.2", true);
    main.updateTextField ("InstructionsField", steps, true);
    screenshot ("window-device-detected.png");

    main.updateTextField ("InstalledVersion", "1.2.0", true);
    main.updateTextField ("InstructionsField", steps, true);
    screenshot ("window-already-up-to-date.png");

    main.updateTextField ("InstalledVersion", "1.9.0", true);
    main.updateTextField ("InstructionsField", steps, true);
    screenshot ("window-downgrade.png");

    main.stateChanged ("Idle, device detected", "Idle, bootloader detected");
    main.updateTextField ("InstalledVersion", "Unknown", true);
    main.updateButton ("InstallCancel", "Install", true);
    screenshot ("window-install-enabled.png");

    main.stateChanged ("Idle, bootloader detected", "DSP download");
    main.updateTextField ("InstructionsField", "Installing firmware...", true);
    main.updateTextField ("Installing", "", true);
    main.updateButton ("InstallCancel", "Cancel", true);
    main.downloadingProgress (0.0);
    main.downloadingProgress (0.62);
    const auto installing = screenshotOncePainted ("window-installing-62.png");

    main.downloadingProgress (1.0);
    screenshot ("window-installing-100.png");

    main.stateChanged ("DSP download", "Waiting for reattach, DSP");
    main.downloadingProgress (0.0);
    main.updateTextField ("InstructionsField", "Preparing for second installation phase ...", true);
    const auto betweenPhases = screenshotOncePainted ("window-between-phases.png");

    // Cancel is outlined dark while a click on it cancels; between the phases, where nothing
    // would act on it, it is drawn disabled.
    const auto button = main.findChildWithID ("InstallCancel")->getScreenBounds();
    ASSERT_TRUE (installing.isValid() && betweenPhases.isValid());
    EXPECT_GT (pixelsOfColour (installing.getClippedImage (button), ApplicationLookAndFeel::enabledButtonOutline), 50);
    EXPECT_EQ (pixelsOfColour (betweenPhases.getClippedImage (button), ApplicationLookAndFeel::enabledButtonOutline),
               0);

    // A late cancel: the instrument reports the new version, but the update is to be finished.
    main.stateChanged ("Waiting for reattach, DSP", "Update cancelled");
    main.updateTextField ("InstructionsField", "Update cancelled.", true);
    main.stateChanged ("Update cancelled", "Idle, device detected");
    main.updateTextField ("InstalledVersion", "1.2.0", true);
    main.updateTextField ("InstructionsField", steps, true);
    screenshot ("window-update-unfinished.png");

    main.stateChanged ("Idle, device detected", "Error, bootloader detected");
    main.updateTextField ("InstructionsField",
                          "The installation failed.  To try the installation again, click the Install button.", true);
    main.updateButton ("InstallCancel", "Install", true);
    screenshot ("window-installation-failed.png");

    // The window grows, and the server exposes its new area, which must be painted without any
    // other change to the window.
    main.setAdvancedMode (true);
    screenshot ("window-advanced-mode.png");
}

TEST_F (ScreenshotTest, TheDialogsAndAlerts)
{
    openWindow();
    auto& main = content();

    main.stateChanged ("Ready", "Idle, no device");
    EXPECT_TRUE (screenshotOfModal ("dialog-about.png", 0, [&] { main.showAboutBox(); }));
    EXPECT_TRUE (screenshotOfModal ("dialog-preferences.png", 0, [&] { main.showPreferences(); }));

    main.stateChanged ("Idle, no device", "DSP download");
    EXPECT_TRUE (screenshotOfModal (
        "dialog-preferences-during-an-update.png", 0, [&] { main.showPreferences(); }, "new toggle button"));

    bool quits = true;
    EXPECT_TRUE (screenshotOfModal ("alert-quit-during-an-update.png", 0, [&] { quits = main.confirmQuit(); }));
    EXPECT_FALSE (quits);

    window.reset();

    // Without a package the window stays, naming the folders searched and the ways to open one.
    window =
        std::make_unique<TrelvoFirmwareUpdaterApplication::MainWindow> ("Quarn 7 Firmware Updater", options (false));
    screenshot ("window-no-firmware.png");
    window.reset();

    // Start-up alerts come before the main window is on the screen.

    auto faulty = options (false);
    faulty.builtInDefinitions = "<FirmwareUpdater deviceName=\"Quarn 7\"/>";
    EXPECT_TRUE (screenshotOfModal ("alert-bad-document.png", 1,
                                    [&]
                                    {
                                        window = std::make_unique<TrelvoFirmwareUpdaterApplication::MainWindow> (
                                            "Quarn 7 Firmware Updater", std::move (faulty));
                                    }));
}

// Firmware not signed by Trelvo is marked under its version, and its first Install asks.
TEST_F (ScreenshotTest, FirmwareNotSignedByTrelvo)
{
    openWindow (false);
    auto& main = content();
    main.stateChanged ("Ready", "Idle, bootloader detected");
    main.updateTextField ("InstalledVersion", "Unknown", true);
    main.updateTextField ("InstructionsField", "To update a Quarn 7, click Install.", true);
    main.updateButton ("InstallCancel", "Install", true);
    screenshot ("window-not-signed-by-trelvo.png");

    EXPECT_TRUE (screenshotOfModal ("alert-install-firmware-not-signed.png", 0,
                                    [&] { main.askToInstallUnsignedFirmware ("1.2.0", "not signed by Trelvo"); }));
}

/** Context switches of JUCE's timer thread in 1 s of a still window: its own upkeep wakes it about
    10 times; a timer at the display's rate (100 Hz on Xvfb) some 200 times. */
constexpr int stillWindowWakeUps = 30;

/** The timer thread's wake-ups in 1 s of a still window, once the frames that painted its last
    change are over. */
int wakeUpsOfAStillWindow()
{
    TestSupport::runMessageLoopFor (200);
    return TestSupport::timerThreadWakeUpsDuring (1000);
}

// JUCE's X11 windows look for regions to paint at the display's rate for as long as they exist.
// The main window and its boxes paint when something changed instead, and the changes still
// reach the screen: a new text, a box opened while the window was still.
TEST_F (ScreenshotTest, AStillWindowWakesNoTimerAndItsChangesStillReachTheScreen)
{
    openWindow();
    const auto field = content().findChildWithID ("InstructionsField")->getScreenBounds();
    const auto before = screenshotOncePainted ("still-window-before.png");
    ASSERT_TRUE (before.isValid());
    EXPECT_LT (wakeUpsOfAStillWindow(), stillWindowWakeUps);

    content().updateTextField ("InstructionsField", "A new text\nof several\nlines, painted\nat once", true);
    const auto changed = screenshotOncePainted ("still-window-changed.png");
    ASSERT_TRUE (changed.isValid());
    EXPECT_GT (differentPixels (before.getClippedImage (field), changed.getClippedImage (field)), 200);

    EXPECT_LT (wakeUpsOfAStillWindow(), stillWindowWakeUps);

    {
        juce::AlertWindow box ("A box", "opened while the window is still", juce::MessageBoxIconType::NoIcon);
        box.addButton ("OK", 1);
        box.enterModalState (true);

        const auto screen = screenshotOncePainted ("still-window-box.png");
        ASSERT_TRUE (screen.isValid());
        const auto boxArea = screen.getClippedImage (box.getScreenBounds());
        const auto background = box.findColour (juce::AlertWindow::backgroundColourId);
        int backgroundPixels = 0;

        for (int y = 0; y < boxArea.getHeight(); ++y)
            for (int x = 0; x < boxArea.getWidth(); ++x)
                backgroundPixels += boxArea.getPixelAt (x, y) == background ? 1 : 0;

        EXPECT_GT (backgroundPixels, boxArea.getWidth() * boxArea.getHeight() / 2);
        box.exitModalState (0);
    }

    EXPECT_LT (wakeUpsOfAStillWindow(), stillWindowWakeUps);
}

/** One run of the updater that ends by itself: its exit status and what it wrote. */
struct FinishedRun
{
    int status;
    juce::String output;
};

FinishedRun runToTheEnd (const juce::StringArray& arguments, const std::map<std::string, std::string>& environment)
{
    TestSupport::TemporaryFolder home, runtime;
    auto changes = environment;
    changes.emplace ("HOME", home.get().getFullPathName().toStdString());
    changes.emplace ("XDG_STATE_HOME", (home / "state").getFullPathName().toStdString());
    // A session of its own: other tests of this binary run updaters at the same time.
    changes.emplace ("XDG_RUNTIME_DIR", runtime.get().getFullPathName().toStdString());

    juce::StringArray argv{TFU_UPDATER_EXECUTABLE};
    argv.addArray (arguments);
    Process process (argv, changes, home / "output.txt");

    if (!process.waitForExit (60000))
        return {-100, (home / "output.txt").loadFileAsString()};

    return {process.getExitStatus(), (home / "output.txt").loadFileAsString()};
}

// The window parses its command line as the text front end does, before it opens.
TEST_F (SimulatedRunTest, TheCommandLineIsReadBeforeTheWindowOpens)
{
    struct Case
    {
        juce::StringArray arguments;
        int status;
        juce::String output; ///< what the output starts with
    };

    const std::vector<Case> cases{
        {{"--help"}, 0, "Usage: quarn7-updater [--text] [options] [PACKAGE.tfw]\n"},
        {{"--version"}, 0, "quarn7-updater 1.0.1p5\n"},
        {{"--bogus"}, 2, "quarn7-updater: unknown option '--bogus'\nTry 'quarn7-updater --help'.\n"},
        {{"--package", "/no/such/package.tfw"}, 2, "quarn7-updater: no package file '/no/such/package.tfw'\n"},
        {{"--simulate", "--until", "Idle, no device"}, 2, "quarn7-updater: --until needs --text\n"},
        {{"--simulate", "--timeout", "5"}, 2, "quarn7-updater: --timeout needs --text\n"},
    };

    for (const auto& c : cases)
    {
        const auto run = runToTheEnd (c.arguments, {});
        EXPECT_EQ (run.status, c.status) << c.arguments.joinIntoString (" ") << "\n" << run.output;
        EXPECT_TRUE (run.output.startsWith (c.output)) << c.arguments.joinIntoString (" ") << "\n" << run.output;
    }
}

// A display that cannot be opened is no display: the terminal takes over, saying so once; help
// and version need no front end and say nothing of it.
TEST (UnreachableDisplay, TheTextFrontEndTakesOverSayingSoOnce)
{
    TestSupport::TemporaryFolder folder;
    const auto document = folder / "Resting.xml";
    ASSERT_TRUE (document.replaceWithText (restingDocument));
    const std::map<std::string, std::string> unreachable{{"DISPLAY", ":987"}};
    const juce::String notice = "quarn7-updater: the display ':987' cannot be opened, so the updater runs in the "
                                "terminal (--text)";

    for (const auto* option : {"--help", "--version"})
    {
        const auto run = runToTheEnd ({option}, unreachable);
        EXPECT_EQ (run.status, 0) << option << "\n" << run.output;
        EXPECT_FALSE (run.output.contains ("terminal (--text)")) << option << "\n" << run.output;
    }

    const auto run =
        runToTheEnd ({"--simulate", "--definitions", document.getFullPathName(), "--until", "Ready"}, unreachable);
    EXPECT_EQ (run.status, 0) << run.output;
    EXPECT_TRUE (run.output.startsWith (notice + "\n")) << run.output;
    EXPECT_EQ (run.output.indexOf (notice), run.output.lastIndexOf (notice));
    EXPECT_TRUE (run.output.contains ("State: Ready")) << run.output;

    // --package offers its package in the terminal too.
    const auto package = folder / "quarn7-1.3.0.tfw";
    ASSERT_EQ (DemoPackages::write (package, SimulatedInstrument::Model::quarn7, "1.3.0"), juce::String());
    const auto withPackage = runToTheEnd ({"--simulate", "--definitions", document.getFullPathName(), "--package",
                                           package.getFullPathName(), "--firmware", "1.3.0", "--until", "Ready"},
                                          unreachable);
    EXPECT_EQ (withPackage.status, 0) << withPackage.output;
    EXPECT_TRUE (withPackage.output.contains ("Available version: 1.3.0")) << withPackage.output;
}

/** How many pixels of the screen have the colour of a warning's icon, which only an alert has. An
    alert paints whole, so its icon on the screen tells that it is there. */
int warningIconPixels (const juce::Image& screen)
{
    const juce::Colour warningIcon (0xFFE0571F);
    const juce::Image::BitmapData pixels (screen, juce::Image::BitmapData::readOnly);
    int count = 0;

    for (int y = 0; y < pixels.height; ++y)
        for (int x = 0; x < pixels.width; ++x)
            count += pixels.getPixelColour (x, y) == warningIcon ? 1 : 0;

    return count;
}

/** Waits, up to 3 s, until the keyboard belongs to the window under the pointer. A window that
    has just been shown takes the keyboard some time after it has painted, and JUCE then gives the
    focus to its first control: a key pressed in between would be undone. Without a window
    manager a window that closed may leave the keyboard to none: then keys go to the window under
    the pointer all the same, which the time limit lets happen. */
void waitForKeyboardFocusUnderPointer()
{
    auto* const display = VirtualDisplay::connection;
    const auto root = XDefaultRootWindow (display);

    ApplicationRun::waitUntil (
        [&]
        {
            unsigned long rootReturned = 0, underPointer = 0, focus = 0;
            int rootX = 0, rootY = 0, x = 0, y = 0, revertTo = 0;
            unsigned int buttons = 0;
            XQueryPointer (display, root, &rootReturned, &underPointer, &rootX, &rootY, &x, &y, &buttons);
            XGetInputFocus (display, &focus, &revertTo);
            return underPointer != 0 && focus == underPointer;
        },
        3000);
}

/** Presses a key on the virtual display, at the pointer, as a user would, with these modifier
    keys (key symbols) held; with an effect, waits up to 10 s for it to show and says whether it
    did. The modifiers are let go only once the effect has shown, so that the window finds them
    held whenever it reads the key. */
bool pressKey (const juce::Point<int>& pointer, unsigned long keySymbol, std::vector<unsigned long> modifiers = {},
               const std::function<bool()>& effect = {})
{
    auto* const display = VirtualDisplay::connection;

    if (display == nullptr)
        return false;

    // No window manager: the keyboard goes to the window under the pointer. Once the server has
    // moved the pointer there, the keys follow it. Pressed at once after a capture of the screen,
    // the first key could be undone (a Tab in Preferences left the focus on its first control):
    // the window is given a moment to settle first.
    const auto root = XDefaultRootWindow (display);
    XWarpPointer (display, 0, root, 0, 0, 0, 0, pointer.x, pointer.y);
    XSync (display, 0);
    juce::Thread::sleep (300);
    waitForKeyboardFocusUnderPointer();

    const auto send = [display] (unsigned long symbol, int down)
    {
        XTestFakeKeyEvent (display, XKeysymToKeycode (display, symbol), down, 0);
        XSync (display, 0);
    };

    for (const auto modifier : modifiers)
        send (modifier, 1);

    send (keySymbol, 1);
    send (keySymbol, 0);
    const bool shown = effect == nullptr || ApplicationRun::waitUntil (effect, 10000);

    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier)
        send (*modifier, 0);

    return shown;
}

constexpr unsigned long controlKey = 0xffe3, altKey = 0xffe9, returnKey = 0xff0d, escapeKey = 0xff1b, tabKey = 0xff09,
                        spaceKey = 0x20, f10Key = 0xffc7;

/** Presses a shortcut that opens something (a menu, a dialog, a question) and waits for it to
    show; presses it once more, and says so, when the window did not act on it within 10 s. On
    Xvfb, which has no window manager, a key pressed while the keyboard changes hands after a menu
    or dialog closed is now and then not acted on (seen about once in ten loaded runs, and once in
    a clean run on nine processors). A second press is harmless where the first one acted late:
    what it opened has the keyboard then and ignores the shortcut. A shortcut that does not work
    still fails. */
bool pressShortcut (const juce::Point<int>& pointer, unsigned long keySymbol, std::vector<unsigned long> modifiers,
                    const std::function<bool()>& effect)
{
    if (pressKey (pointer, keySymbol, modifiers, effect))
        return true;

    std::cout << "The window did not act on a shortcut within 10 s: pressed once more." << std::endl;
    return pressKey (pointer, keySymbol, modifiers, effect);
}

/** Presses a key with Ctrl held on the virtual display, at the pointer, as a user would, and
    waits for what it opens to show. */
bool pressControlKey (const juce::Point<int>& pointer, unsigned long keySymbol, const std::function<bool()>& effect)
{
    return pressShortcut (pointer, keySymbol, {controlKey}, effect);
}

/** Whether the screen shows an alert now (its warning icon). */
bool alertShown()
{
    const TestSupport::TemporaryFolder scratch;
    const auto screen = scratch / "screen.png";
    return captureScreen (screen) && warningIconPixels (juce::ImageFileFormat::loadFrom (screen)) > 200;
}

// The simulated owner clicks Install for a package made before signatures: the window asks, and
// Return, as a hurried owner presses it, says no.
TEST_F (SimulatedRunTest, FirmwareNotSignedByTrelvoIsAskedAboutAndReturnSaysNo)
{
    const auto putUnsignedPackage = [] (const juce::File& home)
    {
        using Phase = SimulatedFirmwareImage::Phase;
        const std::vector<PackageWriter::Entry> images{{SimulatedFirmwareImage::entryName (Phase::aurelon, "1.3.0"),
                                                        SimulatedFirmwareImage::make (Phase::aurelon, "1.3.0")}};
        home.getChildFile ("Desktop").createDirectory();
        EXPECT_EQ (PackageWriter::write (home.getChildFile ("Desktop/aurelon-1.3.0.tfw"), "aurln-fw-1.3.0.sha", images),
                   "");
    };
    ApplicationRun run ({"--simulate", "aurelon:bootloader", "--simulate-speed", "20"}, {}, putUnsignedPackage);
    ASSERT_TRUE (run.getProcess().started());
    ASSERT_TRUE (ApplicationRun::waitUntil (
        [&] { return run.logContains ("Firmware 1.3.0 is not signed by Trelvo: the owner is asked"); }, 60000))
        << run.logFile().loadFileAsString().getLastCharacters (3000);

    const TestSupport::TemporaryFolder scratch;
    const auto screen = scratch / "screen.png";
    EXPECT_TRUE (ApplicationRun::waitUntil (
        [&] { return captureScreen (screen) && warningIconPixels (juce::ImageFileFormat::loadFrom (screen)) > 200; },
        10000));
    EXPECT_TRUE (screen.copyFileTo (artefact ("alert-install-firmware-not-signed-in-a-run.png")));

    EXPECT_TRUE (pressKey ({512, 384}, returnKey, {},
                           [&] {
                               return run.logContains (
                                   "The owner did not install firmware 1.3.0, which is not signed by Trelvo");
                           }))
        << run.logFile().loadFileAsString().getLastCharacters (3000);
    EXPECT_FALSE (run.logContains ("State 'Firmware erase'"));

    run.getProcess().signal (SIGTERM);
    ASSERT_TRUE (run.getProcess().waitForExit (10000));
    EXPECT_EQ (lastLogMessage (run.logLines()), "shutdown");
}

// Quit from the keyboard in the middle of a transfer asks first; SIGTERM still ends the run at
// once, and the log says the update was cut short.
TEST_F (SimulatedRunTest, QuitDuringATransferAsksFirstAndSigtermStillQuits)
{
    ApplicationRun run (fastRunWithALongTransfer, {}, putLongPackageOnTheDesktop);
    ASSERT_TRUE (run.getProcess().started());
    ASSERT_TRUE (ApplicationRun::waitUntil ([&] { return run.logContains (longTransferStarted); }, 90000))
        << run.logFile().loadFileAsString().getLastCharacters (3000);

    // The window is centred on the 1024 by 768 screen.
    const TestSupport::TemporaryFolder scratch;
    const auto screen = scratch / "screen.png";
    EXPECT_TRUE (pressKey ({512, 384}, 'q', {controlKey}, [&] {
        return captureScreen (screen) && warningIconPixels (juce::ImageFileFormat::loadFrom (screen)) > 200;
    }));
    EXPECT_TRUE (screen.copyFileTo (artefact ("alert-quit-during-a-transfer.png")));
    EXPECT_TRUE (run.getProcess().isRunning());
    EXPECT_FALSE (run.logContains ("shutdown"));

    run.getProcess().signal (SIGTERM);
    ASSERT_TRUE (run.getProcess().waitForExit (10000));
    EXPECT_EQ (run.getProcess().getExitStatus(), 0);

    const auto lines = run.logLines();
    EXPECT_EQ (lastLogMessage (lines), "shutdown");
    EXPECT_TRUE (run.logContains ("Update interrupted (quit by the user) in State 'DSP download'"))
        << lines.joinIntoString ("\n").getLastCharacters (2000);
}
// The quit question's safe answer is the keyboard's: Enter and Escape keep updating. Once the
// update is over, the question, which no longer holds, goes by itself.
TEST_F (SimulatedRunTest, TheQuitQuestionKeepsUpdatingOnEnterOrEscapeAndGoesWhenTheUpdateEnds)
{
    ApplicationRun run (fastRunWithALongTransfer, {}, putLongPackageOnTheDesktop);
    ASSERT_TRUE (run.getProcess().started());
    ASSERT_TRUE (ApplicationRun::waitUntil ([&] { return run.logContains (longTransferStarted); }, 90000))
        << run.logFile().loadFileAsString().getLastCharacters (3000) << run.outputFile().loadFileAsString();
    const juce::Point<int> centre (512, 384);

    for (const auto key : {returnKey, escapeKey})
    {
        SCOPED_TRACE (key == returnKey ? "Enter" : "Escape");
        ASSERT_TRUE (pressControlKey (centre, 'q', alertShown));
        ASSERT_TRUE (pressKey (centre, key));
        EXPECT_TRUE (ApplicationRun::waitUntil ([] { return !alertShown(); }, 10000));
        EXPECT_TRUE (run.getProcess().isRunning());
        EXPECT_FALSE (run.logContains ("shutdown"));
    }

    ASSERT_TRUE (pressControlKey (centre, 'q', alertShown));
    ASSERT_TRUE (ApplicationRun::waitUntil ([&] { return run.logContains ("State 'Download complete'"); }, 120000))
        << run.logFile().loadFileAsString().getLastCharacters (3000);
    EXPECT_TRUE (ApplicationRun::waitUntil ([] { return !alertShown(); }, 10000));
    EXPECT_TRUE (run.getProcess().isRunning());

    run.getProcess().signal (SIGTERM);
    ASSERT_TRUE (run.getProcess().waitForExit (10000));
    EXPECT_FALSE (run.logContains ("Update interrupted"));
}
// The first run from the menu, with no package anywhere, and a run with a package named on the
// command line that cannot be used: the window stays open for the ways out (File > Open
// Package..., a dropped package) instead of quitting, and names what it looked for; closed so, it
// ends as a run without a package.
TEST_F (SimulatedRunTest, WithoutAUsablePackageTheWindowStaysOpen)
{
    const TestSupport::TemporaryFolder downloads;
    const auto broken = downloads / "broken.tfw";
    ASSERT_TRUE (broken.replaceWithText ("not a package"));

    struct Case
    {
        juce::StringArray arguments;
        juce::String logged;
        const char* screenshot;
    };

    const Case cases[]{
        {{}, "No firmware file was found in", "window-first-run-without-a-package.png"},
        {{"--package", broken.getFullPathName()},
         "The firmware package " + broken.getFullPathName() + " cannot be used: not a ZIP archive.",
         "window-package-refused.png"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.screenshot);
        ApplicationRun run (c.arguments);
        ASSERT_TRUE (run.getProcess().started());
        ASSERT_TRUE (ApplicationRun::waitUntil ([&] { return run.logContains (c.logged); }, 30000))
            << run.outputFile().loadFileAsString() << run.logFile().loadFileAsString();

        // A quit would come within a moment of the start-up.
        juce::Thread::sleep (1500);
        EXPECT_TRUE (run.getProcess().isRunning()) << run.outputFile().loadFileAsString();
        EXPECT_FALSE (run.logContains ("shutdown"));
        EXPECT_TRUE (saveScreenshot (c.screenshot));
        EXPECT_FALSE (alertShown());

        run.getProcess().signal (SIGTERM);
        ASSERT_TRUE (run.getProcess().waitForExit (10000));
        EXPECT_EQ (run.getProcess().getExitStatus(), 3);
    }
}
// Two states, each with an enabled button that leads to the other; their names are those of
// states where the engine rests, so that Preferences offers advanced mode.
const char* const backAndForthDocument = R"xml(<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="Idle, no device" timeout="3600" timeoutState="Idle, no device">
    <State name="Idle, no device" pollingMode="none">
      <TextField name="InstructionsField" text="Press Go"/>
      <Button name="InstallCancel" text="Go" state="enabled" gotoState="Idle, device detected"/>
    </State>
    <State name="Idle, device detected" pollingMode="none">
      <TextField name="InstructionsField" text="Gone"/>
      <Button name="InstallCancel" text="Back" state="enabled" gotoState="Idle, no device"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>)xml";

/** The whole screen now, or a null image. */
juce::Image screenNow()
{
    const TestSupport::TemporaryFolder scratch;
    const auto file = scratch / "screen.png";
    return captureScreen (file) ? juce::ImageFileFormat::loadFrom (file) : juce::Image();
}

/** The screen once two looks at it in a row agree: what the windows show when they are done
    painting a change. */
juce::Image stableScreen()
{
    auto last = screenNow();

    for (int i = 0; i < 50; ++i)
    {
        juce::Thread::sleep (100);
        auto now = screenNow();

        if (now.isValid() && last.isValid() && differentPixels (last, now) == 0)
            return now;

        last = now;
    }

    return last;
}

/** How many pixels may still differ from the screen before a menu or a dialog opened once it
    has closed: a window manager gives the keyboard back to the window then, but Xvfb has none,
    and the focus ring may stay away (hundreds of pixels); a menu or dialog still open differs in
    tens of thousands. */
constexpr int closedMenuOrDialogPixels = 2000;

/** Waits until the screen differs from before in more than that many pixels (or, with differs
    false, no longer does); then keeps the screen as the artefact name, when one is given. */
bool waitForScreen (const juce::Image& before, bool differs, int pixels, const juce::String& name = {})
{
    const bool seen = ApplicationRun::waitUntil (
        [&]
        {
            const auto now = screenNow();
            return now.isValid() && (differentPixels (before, now) > pixels) == differs;
        },
        10000);

    return seen && (name.isEmpty() || saveScreenshot (name));
}

/** Whether a menu or dialog now stands over the screen as it was before: it differs in more
    than 500 pixels. */
std::function<bool()> openedOver (const juce::Image& before)
{
    return [before]
    {
        const auto now = screenNow();
        return now.isValid() && differentPixels (before, now) > 500;
    };
}

// The window as an owner without a mouse has it: the first control has the focus, drawn as a
// ring, Enter or Space click the focused button, F10 and Alt with a menu's underlined letter open
// the menus, and in Preferences Tab moves the focus, Space toggles, Enter confirms and Escape
// closes.
TEST_F (SimulatedRunTest, EverythingWorksFromTheKeyboard)
{
    const TestSupport::TemporaryFolder documents;
    const auto document = documents / "back-and-forth.xml";
    ASSERT_TRUE (document.replaceWithText (backAndForthDocument));
    ApplicationRun run ({"--definitions", document.getFullPathName()}, {},
                        [] (const juce::File& home)
                        {
                            home.getChildFile ("Desktop").createDirectory();
                            EXPECT_EQ (DemoPackages::write (home.getChildFile ("Desktop/quarn7.tfw"),
                                                            SimulatedInstrument::Model::quarn7, "1.2.0"),
                                       juce::String());
                        });
    const auto entered = [&run] (const juce::String& state, const juce::String& from, int times = 1)
    {
        return ApplicationRun::waitUntil (
            [&]
            {
                int count = 0;

                for (const auto& line : run.logLines())
                    count += line.endsWith ("State '" + state + "' (from State '" + from + "')") ? 1 : 0;

                return count >= times;
            },
            10000);
    };
    ASSERT_TRUE (entered ("Idle, no device", "none")) << run.outputFile().loadFileAsString();
    const juce::Point<int> centre (512, 384);

    // The button has the focus from the start, and shows it.
    ASSERT_TRUE (ApplicationRun::waitUntil (
        [] { return pixelsOfColour (screenNow(), ApplicationLookAndFeel::focusRing) > 50; }, 10000));
    EXPECT_TRUE (saveScreenshot ("window-keyboard-focus.png"));

    ASSERT_TRUE (pressKey (centre, returnKey));
    EXPECT_TRUE (entered ("Idle, device detected", "Idle, no device"))
        << "Enter clicks the focused button" << run.logFile().loadFileAsString().getLastCharacters (1500);
    ASSERT_TRUE (pressKey (centre, spaceKey));
    EXPECT_TRUE (entered ("Idle, no device", "Idle, device detected")) << "Space clicks the focused button";

    // The menus open from the keyboard and close with Escape.
    for (const auto& [key, modifiers, name] :
         {std::tuple<unsigned long, std::vector<unsigned long>, const char*>{f10Key, {}, "window-menu-by-f10.png"},
          {'f', {altKey}, "window-file-menu-by-alt-f.png"}})
    {
        SCOPED_TRACE (name);
        const auto before = stableScreen();
        ASSERT_TRUE (pressShortcut (centre, key, modifiers, openedOver (before)));
        EXPECT_TRUE (waitForScreen (before, true, 500, name));

        // Escape as an owner presses it, once the menu stands painted.
        stableScreen();
        ASSERT_TRUE (pressKey (centre, escapeKey));
        EXPECT_TRUE (waitForScreen (before, false, closedMenuOrDialogPixels));
    }

    // Preferences: the focus starts on Cancel; Tab, Tab reach the toggle, Space turns advanced
    // mode on, Shift+Tab goes back to OK, Enter confirms: the engine restarts in the new mode.
    // Ctrl is held until the dialog shows, as for the quit question: the dialog is modal, and a
    // key's release the window reads only once it shows is taken for still held.
    const auto before = stableScreen();
    ASSERT_TRUE (pressControlKey (centre, ',', openedOver (before)));
    ASSERT_TRUE (waitForScreen (before, true, 500, "dialog-preferences-keyboard-focus.png"));
    stableScreen();

    for (const auto& [key, modifiers] : {std::pair<unsigned long, std::vector<unsigned long>>{tabKey, {}},
                                         {tabKey, {}},
                                         {spaceKey, {}},
                                         {tabKey, {0xffe1}},
                                         {returnKey, {}}})
        ASSERT_TRUE (pressKey (centre, key, modifiers));

    EXPECT_TRUE (entered ("Idle, no device", "none", 2)) << run.logFile().loadFileAsString().getLastCharacters (2000);

    // Escape closes it, changing nothing.
    const auto advanced = stableScreen();
    ASSERT_TRUE (pressControlKey (centre, ',', openedOver (advanced)));
    ASSERT_TRUE (pressKey (centre, escapeKey));
    EXPECT_TRUE (waitForScreen (advanced, false, closedMenuOrDialogPixels));
    juce::Thread::sleep (500);
    EXPECT_FALSE (entered ("Idle, no device", "none", 3));

    run.getProcess().signal (SIGTERM);
    EXPECT_TRUE (run.getProcess().waitForExit (10000));
}
// Tab goes round the controls that can take the focus, in their order: the button, and in advanced
// mode the three choices; the choices below the window's edge take none while it is off.
TEST_F (MainWindowTest, TabGoesRoundTheControlsThatTakeTheFocus)
{
    window.reset();
    MainComponent::Options options;
    options.deviceName = "Quarn 7";
    options.builtInDefinitions = backAndForthDocument;
    options.firmwareFolders = {packages.get().getFullPathName()};
    options.host = &host;
    window = std::make_unique<TrelvoFirmwareUpdaterApplication::MainWindow> ("Quarn 7 Firmware Updater",
                                                                             std::move (options));
    ASSERT_TRUE (TestSupport::runMessageLoopUntil (
        [this] { return content().findChildWithID ("InstallCancel")->isEnabled(); }, 10000));

    auto focusedName = []
    {
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        return focused != nullptr ? focused->getName() : juce::String ("nothing");
    };
    auto tab = [this] (bool backwards)
    {
        window->getPeer()->handleKeyPress (
            juce::KeyPress (juce::KeyPress::tabKey, backwards ? juce::ModifierKeys::shiftModifier : 0, 0));
    };

    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return focusedName() == "InstallCancel"; }, 10000))
        << focusedName();
    tab (false);
    EXPECT_EQ (focusedName(), "InstallCancel");

    content().setAdvancedMode (true);
    content().stateChanged ("Idle, no device", "Idle, no device");

    for (const auto* expected : {"MIDI Inputs", "MIDI Outputs", "Firmware versions", "InstallCancel"})
    {
        tab (false);
        EXPECT_EQ (focusedName(), expected);
    }

    tab (true);
    EXPECT_EQ (focusedName(), "Firmware versions");

    content().setAdvancedMode (false);
    EXPECT_NE (focusedName(), "Firmware versions");
}
/** The names of the top-level windows on the virtual screen. */
juce::StringArray windowTitles()
{
    juce::StringArray titles;
    auto* display = VirtualDisplay::connection;

    if (display == nullptr)
        return titles;

    unsigned long root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;

    if (XQueryTree (display, XDefaultRootWindow (display), &root, &parent, &children, &count) == 0)
        return titles;

    for (unsigned int i = 0; i < count; ++i)
    {
        // The framework writes the name as UTF-8 text.
        TextProperty name{};

        if (XGetWMName (display, children[i], &name) != 0 && name.value != nullptr)
        {
            titles.add (juce::String::fromUTF8 ((const char*)name.value, (int)name.nitems));
            XFree (name.value);
        }
    }

    if (children != nullptr)
        XFree (children);

    return titles;
}

// The window names the model whose machine it runs, in its title and in its menu.
TEST_F (SimulatedRunTest, TheTitleNamesTheModelInUse)
{
    ApplicationRun run ({"--simulate", "aurelon"});
    ASSERT_TRUE (ApplicationRun::waitUntil ([&] { return run.logContains ("State '"); }, 30000));
    EXPECT_TRUE (ApplicationRun::waitUntil ([] { return windowTitles().contains ("Aurelon Firmware Updater"); }, 10000))
        << windowTitles().joinIntoString (", ");
    EXPECT_FALSE (windowTitles().contains ("Quarn 7 Firmware Updater"));
    run.getProcess().signal (SIGTERM);
    EXPECT_TRUE (run.getProcess().waitForExit (10000));
}

// A window manager that ignores the Motif hints must still not stretch the window, which would
// show the advanced controls below its edge: the size hints say its one size, in either mode.
TEST_F (MainWindowTest, TheSizeHintsHoldTheWindowToItsSize)
{
    auto hintedSize = [this]
    {
        SizeHints hints{};
        long supplied = 0;
        const auto handle = (unsigned long)(juce::pointer_sized_uint)window->getPeer()->getNativeHandle();
        XGetWMNormalHints (VirtualDisplay::connection, handle, &hints, &supplied);
        EXPECT_EQ (hints.flags & (minimumSizeHint | maximumSizeHint), minimumSizeHint | maximumSizeHint);
        EXPECT_EQ (hints.min_width, hints.max_width);
        EXPECT_EQ (hints.min_height, hints.max_height);
        return juce::Point<int> (hints.max_width, hints.max_height);
    };

    // The framework sets the window's bounds again when it first paints it.
    window->repaint();
    TestSupport::runMessageLoopFor (300);

    EXPECT_EQ (hintedSize(), juce::Point<int> (window->getWidth(), window->getHeight()));
    content().setAdvancedMode (true);
    EXPECT_EQ (hintedSize(), juce::Point<int> (640, window->getHeight()));
    EXPECT_EQ (hintedSize().y, 408 + window->getMenuBarComponent()->getHeight());
}

// The window's menu names the model too.
TEST_F (MainWindowTest, TheMenuNamesTheModelInUse)
{
    window.reset();
    MainComponent::Options options;
    options.deviceName = "Aurelon";
    options.builtInDefinitions =
        juce::String (restingDocument).replace ("deviceName=\"Quarn 7\"", "deviceName=\"Aurelon\"");
    options.firmwareFolders = {packages.get().getFullPathName()};
    options.host = &host;
    window = std::make_unique<TrelvoFirmwareUpdaterApplication::MainWindow> (
        TrelvoFirmwareUpdaterApplication::titleFor ("Aurelon"), std::move (options));

    EXPECT_EQ (window->getName(), "Aurelon Firmware Updater");
    ApplicationMenu menu;
    EXPECT_EQ (menu.getMenuBarNames()[0], "Aurelon Firmware Updater");
    const auto popup = menu.getMenuForIndex (0, "Aurelon Firmware Updater");
    juce::PopupMenu::MenuItemIterator it (popup);
    ASSERT_TRUE (it.next());
    EXPECT_EQ (it.getItem().text, "About Aurelon Firmware Updater");
    EXPECT_EQ (TrelvoFirmwareUpdaterApplication::titleFor ("Quarn 7"), "Quarn 7 Firmware Updater");
}
} // namespace
