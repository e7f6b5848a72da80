// The main component without a window: start-up, the engine's reports, the user's actions and the
// two dialogs, with a definition document and packages of the test's own and in-memory MIDI ports.

#include "AboutBox.h"
#include "ApplicationLookAndFeel.h"
#include "CommandLineOptions.h"
#include "DemoPackages.h"
#include "DemoSigningKey.h"
#include "ForwardingCallback.h"
#include "MainComponent.h"
#include "OwnerSettings.h"
#include "PreferencesDialog.h"
#include "Simulation.h"
#include "SupportReport.h"
#include "TestSupport.h"
#include "TrelvoFirmwareUpdaterApplication.h"
#include "VirtualMidiServices.h"
#include "engine/FirmwareUpdater.h"
#include "engine/ScopedMidiServices.h"
#include "packages/PackageWriter.h"
#include "support/Logging.h"

#include "EngineHarness.h"
#include "engine/UnfinishedUpdates.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace
{
// A machine that rests in "Ready" (polling nothing) until InstallCancel asks for "Going".
const char* const restingDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="Ready" timeout="3600" timeoutState="Ready">
    <State name="Ready" pollingMode="none">
      <TextField name="InstructionsField" text="Ready to go"/>
      <Button name="InstallCancel" text="Install" state="enabled" gotoState="Going"/>
    </State>
    <State name="Going" pollingMode="none">
      <TextField name="InstructionsField" text="Gone"/>
      <Button name="InstallCancel" text="Cancel" state="disabled"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>
)";

// A machine whose states send to the instrument or lie between such states; the tests enter
// them by reports of their own while the engine itself rests in "Ready".
const char* const updatingDocument = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="Ready" timeout="3600" timeoutState="Ready">
    <State name="Ready" pollingMode="none">
      <TextField name="InstructionsField" text="Ready to go"/>
      <Button name="InstallCancel" text="Install" state="enabled" gotoState="Ready"/>
    </State>
    <State name="Sending" pollingMode="none">
      <SendSysEx messageKind="quarn7-fw2-$(version)" packetSize="256" waitTime="0"/>
    </State>
    <State name="Between phases" pollingMode="none"/>
    <State name="Checking" pollingMode="none">
      <Check name="versionNumber" value="true">
        <SendSysEx messageKind="erase"/>
      </Check>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>
)xml";

// States named as the built-in machines' are: an update sends in "DSP download" and ends in
// "Update cancelled" or in the version check of "Download complete"; the engine rests in "Ready"
// while the tests enter the others by reports of their own.
const char* const outcomesDocument = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="Ready" timeout="3600" timeoutState="Ready">
    <State name="Ready" pollingMode="none">
      <Button name="InstallCancel" text="Install" state="enabled" gotoState="Ready"/>
    </State>
    <State name="Idle, device detected" pollingMode="none"/>
    <State name="DSP download" pollingMode="none">
      <Button name="InstallCancel" text="Cancel" state="enabled" gotoState="Update cancelled"/>
      <SendSysEx messageKind="quarn7-fw2-$(version)" packetSize="256" waitTime="0"/>
    </State>
    <State name="Waiting for reattach, DSP" pollingMode="none"/>
    <State name="Update cancelled" pollingMode="none"/>
    <State name="Download complete" pollingMode="none">
      <Check name="versionNumber" value="false">
        <TextField name="InstructionsField" text="Installation failed.  Please try again."/>
      </Check>
      <Check name="versionNumber" value="true">
        <TextField name="InstructionsField" text="Installation successful."/>
      </Check>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>
)xml";

/** Records the boxes and the quit requests. A dialog runs modally in a stand-in for its dialog
    window (its parent, as in a real one) while a script of the test drives it. */
class RecordingHost : public MainComponent::Host
{
public:
    // Holds one call to the host that would have put something on the screen. The kind tells the
    // calls apart ("alert", "message box", "information", "question", "unsigned", "report
    // chooser", "chooser"), so a test can check what was said and also by which means.
    struct Box
    {
        juce::String kind, title, message;
        // Compares all three strings, so an expected box written as a literal must name the right
        // kind too: the same title and message shown as an alert instead of a message box count as
        // different.
        bool operator== (const Box& other) const
        {
            return kind == other.kind && title == other.title && message == other.message;
        }
    };

    void showAlert (const juce::String& title, const juce::String& message) override
    {
        boxes.push_back ({"alert", title, message});
    }

    void showMessageBox (const juce::String& title, const juce::String& message) override
    {
        boxes.push_back ({"message box", title, message});
    }

    void showInformation (const juce::String& title, const juce::String& message) override
    {
        boxes.push_back ({"information", title, message});
    }

    // Answers within the call, and only when the test has set chosenReport. With the default empty
    // file the callback is not run, which is how an owner who closes the chooser looks to the
    // component. choosePackage() works the same way with chosenPackage.
    void chooseReportFile (std::function<void (const juce::File&)> chosen) override
    {
        boxes.push_back ({"report chooser", {}, {}});

        if (chosenReport != juce::File())
            chosen (chosenReport);
    }

    // Returns only once the dialog has ended, as the caller of a modal dialog needs. The content
    // goes into a local window, the window goes modal, the script posts its clicks or ends the
    // modal state, and the message loop runs until the modal result arrives. Gives back that
    // result, or -1 when none came within the limit.
    int showDialog (const juce::String& title, juce::Component& content, juce::Component&) override
    {
        dialogTitles.add (title);

        juce::Component window;
        window.setSize (content.getWidth(), content.getHeight());
        window.addAndMakeVisible (content);

        // The window is not on the screen, so it takes no keyboard focus when it goes modal.
        auto result = std::make_shared<std::optional<int>>();
        // The callback shares ownership of the result instead of referring to a local: when the
        // limit below runs out, it can still be called after this function has returned. An
        // optional is used because 0 is a valid result, so "not ended yet" needs a value of its
        // own.
        window.enterModalState (false, juce::ModalCallbackFunction::create ([result] (int r) { *result = r; }));
        // Clicks that the script makes with triggerClick() are only posted here. They take effect
        // in the message loop below, in the order in which they were posted.
        dialogScript (content);

        if (!TestSupport::runMessageLoopUntil ([result] { return result->has_value(); }, 10000))
            window.exitModalState (-1);

        // The content belongs to the caller, so it is taken out of the local window before that
        // window goes out of scope.
        window.removeChildComponent (&content);
        return result->value_or (-1);
    }

    // Models a question that can be withdrawn while it is open. The flag is cleared first, then
    // whileAsking may report a state that makes the component call dismissQuitQuestion(), and only
    // then is the answer formed. A withdrawn question counts as No: quitAnswer true with dismissed
    // true returns false.
    bool askToQuit (const juce::String& title, const juce::String& message) override
    {
        boxes.push_back ({"question", title, message});
        dismissed = false;

        if (whileAsking != nullptr)
            whileAsking();

        return quitAnswer && !dismissed;
    }

    // Sets the flag that askToQuit() reads after whileAsking has run. The flag is cleared again by
    // the next question, whereas the counter stays, so a test can still see afterwards that a
    // question was taken away.
    void dismissQuitQuestion() override
    {
        dismissed = true;
        ++questionsDismissed;
    }

    void choosePackage (std::function<void (const juce::File&)> chosen) override
    {
        boxes.push_back ({"chooser", {}, {}});

        if (chosenPackage != juce::File())
            chosen (chosenPackage);
    }

    // Does not answer within the call, unlike the choosers. The callback is kept, so the component
    // has to go on waiting while the message loop runs, until the test calls it with true
    // (install) or false (do not).
    void askToInstallUnsigned (const juce::String& title, const juce::String& message,
                               std::function<void (bool)> answered) override
    {
        boxes.push_back ({"unsigned", title, message});
        unsignedAnswer = std::move (answered);
    }

    // Counts instead of quitting, so the test process goes on, and a failure that asked to quit
    // twice would show as 2.
    void requestQuit() override { ++quitRequests; }

    // The owner's answer to the quit question, No unless a test says otherwise. It is overruled
    // when the question is dismissed while open.
    bool quitAnswer = false;
    juce::File chosenReport;
    std::function<void (bool)> unsignedAnswer; ///< the last question's, for the test to answer
    std::function<void()> whileAsking;         ///< runs while the quit question is open
    bool dismissed = false;
    int questionsDismissed = 0;
    juce::File chosenPackage;
    std::vector<Box> boxes;
    juce::StringArray dialogTitles;
    int quitRequests = 0;

    /** Runs while the dialog is modal; it must end the modal state (a button or the window). */
    std::function<void (juce::Component& content)> dialogScript = [] (juce::Component& content)
    { content.getParentComponent()->exitModalState (0); };
};

// Looks at the direct children only, in child order, and returns the first that has both the name
// and the type, or null. The type is part of the search because a name alone is not enough: the
// main component has several labels called "new label". A child with the right name and another
// type is passed over, not returned.
template <typename ControlType> ControlType* findNamed (juce::Component& parent, const juce::String& name)
{
    for (auto* child : parent.getChildren())
        if (child->getName() == name)
            if (auto* control = dynamic_cast<ControlType*> (child))
                return control;

    return nullptr;
}

// Finds a button by its caption, for dialogs whose component names say little: the Cancel button
// of the preferences is named "new button". Looks at direct children only and returns null when no
// caption matches exactly.
juce::TextButton* buttonWithText (juce::Component& parent, const juce::String& text)
{
    for (auto* child : parent.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            if (button->getButtonText() == text)
                return button;

    return nullptr;
}

/** The item texts of a combo box's menu, separators as "---". */
juce::StringArray menuOf (juce::ComboBox& box)
{
    juce::StringArray items;

    // Walks the root menu instead of using getNumItems() and getItemText(), because those leave
    // separators out and the place of the separator is part of what is checked.
    for (juce::PopupMenu::MenuItemIterator it (*box.getRootMenu()); it.next();)
        items.add (it.getItem().isSeparator ? juce::String ("---") : it.getItem().text);

    return items;
}

// Gives a test an updater window without a screen: in-memory MIDI ports, temporary folders for the
// log, the packages and the definition file, and a host that records. A test writes its packages,
// builds the component with start(), waits for the engine's first state where it needs it, and
// then either calls the report methods as the engine would or works the controls.
class MainComponentTest : public ::testing::Test
{
protected:
    // The ports are plugged in before any component exists and in this order, so they are the
    // first two inputs. A port that a test adds later stands at index 2 or after in getInputs(),
    // which the test of ports with one name relies on.
    void SetUp() override
    {
        tfu_log_enable();
        services.plugIn ("Port A", nullptr);
        services.plugIn ("Port B", nullptr);
    }

    // Ends the component, and with it the engine thread, while the host it points to and the
    // in-memory MIDI services are still there.
    void TearDown() override
    {
        component.reset();
    }

    // Writes one demo package for each version, such as "quarn7-1.2.0.tfw" for "1.2.0". Call it
    // before start(), whose search of the folder is what finds the packages. The writer returns an
    // empty string on success; a failure is a fatal assertion, which leaves this helper and not
    // the calling test.
    void writePackages (const juce::StringArray& versions)
    {
        for (const auto& version : versions)
            ASSERT_EQ (DemoPackages::write (packages / ("quarn7-" + version + ".tfw"),
                                            SimulatedInstrument::Model::quarn7, version),
                       juce::String());
    }

    // The options the tests start from. The definition file is named but does not exist unless the
    // test writes it, so the built-in text given here is what gets used. The signature policy
    // stays at its default, under which the demo packages show as not signed. The host is passed
    // as a plain pointer and stays the fixture's.
    MainComponent::Options options (const juce::String& builtIn = restingDocument)
    {
        MainComponent::Options result;
        result.deviceName = "Quarn 7";
        result.definitionFile = definitions / "StateMachines.xml";
        result.builtInDefinitions = builtIn;
        result.firmwareFolders = {packages.get().getFullPathName()};
        result.host = &host;
        return result;
    }

    // Builds the component and with it runs the whole start-up. The new component is made before
    // the member lets go of the old one, so a test that starts several must reset the member in
    // between; otherwise two windows would briefly share the host and the selected MIDI ports.
    MainComponent& start (MainComponent::Options withOptions)
    {
        component = std::make_unique<MainComponent> (std::move (withOptions));
        return *component;
    }

    MainComponent& start() { return start (options()); }

    // Finds a control of the component by name, as a label unless another type is asked for. A
    // missing control is reported with the name that was looked for. Where several controls share
    // a name, the first one in child order is returned.
    template <typename ControlType = juce::Label> ControlType& control (const juce::String& name)
    {
        auto* found = findNamed<ControlType> (*component, name);
        EXPECT_NE (found, nullptr) << name.toStdString();
        return *found;
    }

    juce::String textOf (const juce::String& name) { return control (name).getText(); }

    /** Lets the engine's first reports of "Ready" arrive. */
    void waitUntilReady()
    {
        // The button is built disabled and is enabled by the report of the document's first state,
        // so an enabled button shows that the engine's first reports have come through the message
        // loop. Wait for this before making reports by hand, or the engine's own would arrive
        // later and overwrite them.
        ASSERT_TRUE (TestSupport::runMessageLoopUntil (
            [this] { return control<juce::TextButton> ("InstallCancel").isEnabled(); }, 10000));
    }

    // Counts the log lines that equal the given text exactly. Since an engine enters its initial
    // state from 'none', the count of "State 'Ready' (from State 'none')" is the number of times
    // an engine was started, and many tests use it to see or wait for a restart.
    int logCount (const juce::String& line) const
    {
        int count = 0;

        for (const auto& logged : log.lines())
            count += logged == line ? 1 : 0;

        return count;
    }

    // The order of these members matters, since they are destroyed in reverse. The services come
    // before the object that puts them in use and holds a reference to them, and the component
    // comes last, so it goes before everything it works with.
    TestSupport::TemporaryLogFolder log;
    TestSupport::TemporaryFolder packages;
    TestSupport::TemporaryFolder definitions;
    VirtualMidiServices services;
    ScopedMidiServices servicesInUse { services };
    RecordingHost host;
    std::unique_ptr<MainComponent> component;
};

// Checks the window as it is built. The message loop has not run yet, so no report of the engine
// has reached the controls: the button is still a disabled "Cancel" and the instructions are
// empty, although the engine has been started.
TEST_F (MainComponentTest, StartUpLaysOutTheSeventeenControlsInTableOrder)
{
    writePackages ({"1.2.0"});
    auto& main = start();

    enum Kind
    {
        label,
        bar,
        button,
        combo
    };
    // The three looks of a label, told apart by the colours it sets for itself: a field has a
    // white background, a black outline and the highlight colour, a highlighted label has only the
    // highlight colour of these, and a caption has none of them. Controls that are not labels use
    // none.
    enum Look
    {
        none,
        field,
        caption,
        highlighted
    };
    // What is expected of one child, whose index is the row's index. The justification is the sum
    // of JUCE's flags: 9 is left 1 + top 8, 10 is right 2 + top 8, 33 is left 1 + vertically
    // centred 32, and 36 is centred both ways, 4 + 32. hasId says whether the component ID repeats
    // the name; the engine's reports find a control by that ID.
    struct Row
    {
        Kind kind;
        const char* name;
        const char* text;
        float fontHeight;
        int justification;
        Look look;
        bool hasId;
    };

    const std::vector<Row> rows{
        {label, "InstructionsField", "", 15, 9, field, true},
        {bar, "Progress bar", "", 0, 0, none, false},
        {label, "device", "QUARN 7", 28, 9, caption, false},
        {label, "new label", "FIRMWARE UPDATER", 24, 10, highlighted, false},
        {label, "new label", "Installed version", 15, 33, caption, false},
        {label, "new label", "Available version", 15, 33, caption, false},
        {label, "InstalledVersion", "", 15, 36, field, true},
        {label, "AvailableVersion", "1.2.0", 15, 36, field, true},
        {label, "Signature", "Not signed by Trelvo", 13, 9, caption, false},
        {label, "Installing", "Installing 0%", 15, 33, highlighted, true},
        {button, "InstallCancel", "Cancel", 0, 0, none, true},
        {label, "new label", "MIDI Input", 15, 33, highlighted, false},
        {label, "new label", "MIDI Output", 15, 33, highlighted, false},
        {combo, "MIDI Inputs", "Auto", 0, 36, none, false},
        {combo, "MIDI Outputs", "Auto", 0, 36, none, false},
        {label, "new label", "Firmware version", 15, 33, highlighted, false},
        {combo, "Firmware versions", "1.2.0", 0, 36, none, false},
        {label, "Instrument", "", 13, 33, caption, false},
    };

    // Where each control stands and how it looks, in the application's look and feel, is what
    // the owner sees: the reference shows it.
    {
        // The look and feel is a local object, so it is the default only while the snapshot is
        // drawn and is withdrawn before the block ends. The colour checks further down then run
        // under JUCE's own default.
        ApplicationLookAndFeel looks;
        juce::LookAndFeel::setDefaultLookAndFeel (&looks);
        const auto snapshot = main.createComponentSnapshot (main.getLocalBounds());
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        EXPECT_TRUE (TestSupport::looksLikeReference (snapshot, "main-component-at-start.png"));
    }

    // A fatal check, because the loop below fetches a child for every row by index: with fewer
    // children than the eighteen rows it would reach for one that is not there.
    ASSERT_EQ (main.getNumChildComponents(), (int)rows.size());

    // The progress shows only while an image is being sent.
    const juce::StringArray hiddenAtStart{"Progress bar", "Installing"};

    // One typeface serves for all the labels, whose heights run from 13 to 28: the typeface does
    // not depend on the height, so comparing the pointers shows that they share one font family
    // and style.
    const auto typeface = MainComponent::getFont (15.0f, juce::Font::plain).getTypefacePtr();

    for (size_t i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows[i];
        auto* child = main.getChildComponent ((int)i);
        SCOPED_TRACE (juce::String ((int)i) + " " + row.name);

        EXPECT_EQ (child->getName(), row.name);
        EXPECT_EQ (child->isVisible(), !hiddenAtStart.contains (row.name));
        EXPECT_EQ (child->getComponentID(), row.hasId ? juce::String (row.name) : juce::String());

        if (row.kind == label)
        {
            auto* labelControl = dynamic_cast<juce::Label*> (child);
            ASSERT_NE (labelControl, nullptr);
            EXPECT_EQ (labelControl->getText(), row.text);
            EXPECT_FLOAT_EQ (labelControl->getFont().getHeight(), row.fontHeight);
            EXPECT_EQ (labelControl->getFont().getTypefacePtr(), typeface);
            EXPECT_EQ (labelControl->getJustificationType().getFlags(), row.justification);
            EXPECT_FALSE (labelControl->isEditableOnSingleClick() || labelControl->isEditableOnDoubleClick());
            EXPECT_FALSE (labelControl->doesLossOfFocusDiscardChanges());
            // The mark of firmware not signed by Trelvo stands out in dark red.
            if (juce::String (row.name) == "Signature")
            {
                EXPECT_EQ (labelControl->findColour (juce::Label::textColourId), juce::Colour (0xFF8B0000));
            }
            else
            {
                EXPECT_FALSE (labelControl->isColourSpecified (juce::Label::textColourId));
            }

            EXPECT_EQ (labelControl->findColour (juce::TextEditor::textColourId), juce::Colour (0xFF000000));
            EXPECT_EQ (labelControl->findColour (juce::TextEditor::backgroundColourId), juce::Colour (0x00000000));

            // isColourSpecified() tells whether the label itself sets a colour, whereas
            // findColour() would also return one from the look and feel. Only the former can show
            // that a caption leaves the highlight colour alone.
            EXPECT_EQ (labelControl->isColourSpecified (juce::Label::backgroundColourId), row.look == field);
            EXPECT_EQ (labelControl->isColourSpecified (juce::TextEditor::highlightColourId), row.look != caption);

            if (row.look == field)
            {
                EXPECT_EQ (labelControl->findColour (juce::Label::backgroundColourId), juce::Colour (0xFFFFFFFF));
                EXPECT_EQ (labelControl->findColour (juce::Label::outlineColourId), juce::Colour (0xFF000000));
            }

            if (row.look != caption)
            {
                EXPECT_EQ (labelControl->findColour (juce::TextEditor::highlightColourId), juce::Colour (0x001111EE));
            }
        }
        else if (row.kind == bar)
        {
            ASSERT_NE (dynamic_cast<juce::ProgressBar*> (child), nullptr);
            EXPECT_EQ (child->findColour (juce::ProgressBar::foregroundColourId), juce::Colours::grey);
        }
        else if (row.kind == button)
        {
            auto* textButton = dynamic_cast<juce::TextButton*> (child);
            ASSERT_NE (textButton, nullptr);
            EXPECT_EQ (textButton->getButtonText(), row.text);
            EXPECT_FALSE (textButton->isEnabled());
            EXPECT_EQ (textButton->findColour (juce::TextButton::buttonColourId), juce::Colours::lightgrey);
            EXPECT_EQ (textButton->findColour (juce::TextButton::buttonOnColourId), juce::Colours::grey);
        }
        else
        {
            auto* box = dynamic_cast<juce::ComboBox*> (child);
            ASSERT_NE (box, nullptr);
            EXPECT_EQ (box->getText(), row.text);
            EXPECT_FALSE (box->isTextEditable());
            EXPECT_EQ (box->getJustificationType().getFlags(), row.justification);
            // MainComponent is a LookAndFeel as well as a component, and the combo boxes draw with
            // it. The cast picks that base class, so that the two addresses can be compared.
            EXPECT_EQ (&box->getLookAndFeel(), static_cast<juce::LookAndFeel*> (&main));
            EXPECT_EQ (box->findColour (juce::ComboBox::buttonColourId), juce::Colours::lightgrey);
            EXPECT_EQ (box->getTextWhenNothingSelected(), juce::String());
            EXPECT_EQ (box->getTextWhenNoChoicesAvailable(), "(no choices)");
        }
    }

    EXPECT_TRUE (host.boxes.empty());
    EXPECT_EQ (host.quitRequests, 0);
}

TEST_F (MainComponentTest, StartUpListsPortsAfterAutoAndFirmwareNewestFirstAndStartsTheEngine)
{
    writePackages ({"1.1.0", "1.2.0", "1.0.5"});
    start();

    for (const auto* name : {"MIDI Inputs", "MIDI Outputs"})
    {
        auto& box = control<juce::ComboBox> (name);
        EXPECT_EQ (menuOf (box), juce::StringArray ({"Auto", "---", "Port A", "Port B"})) << name;
        // getItemId() does not count separators, so index 1 is the first port although the
        // separator stands between. "Auto" has the ID -1 and the ports count from 1. Selecting
        // index -1 in the MIDI selector likewise brings "Auto" back, as the test of the command
        // line's choices shows.
        EXPECT_EQ (box.getItemId (0), -1);
        EXPECT_EQ (box.getItemId (1), 1);
        EXPECT_EQ (box.getItemId (2), 2);
        EXPECT_EQ (box.getText(), "Auto");
    }

    auto& firmware = control<juce::ComboBox> ("Firmware versions");
    // The packages were written in the order 1.1.0, 1.2.0, 1.0.5, so this list shows sorting by
    // version. The IDs follow the sorted order from 1, and the newest version is the one selected
    // at the start.
    EXPECT_EQ (menuOf (firmware), juce::StringArray ({"1.2.0", "1.1.0", "1.0.5"}));
    EXPECT_EQ (firmware.getItemId (0), 1);
    EXPECT_EQ (firmware.getItemId (2), 3);
    EXPECT_EQ (firmware.getText(), "1.2.0");
    EXPECT_EQ (textOf ("AvailableVersion"), "1.2.0");

    ASSERT_NE (component->getUpdater(), nullptr);
    EXPECT_EQ (component->getUpdater()->getSelectedFirmwareVersion(), "1.2.0");
    EXPECT_TRUE (component->getUpdater()->isThreadRunning());

    waitUntilReady();
    EXPECT_EQ (textOf ("InstructionsField"), "Ready to go");
    EXPECT_EQ (logCount ("State 'Ready' (from State 'none')"), 1);
}

// The two cases must run in this order: once the file is written it stays in the folder and would
// be found in the first case as well. Each log line can be expected exactly once over both rounds
// because the two texts differ.
TEST_F (MainComponentTest, AFileDocumentIsPreferredAndNamedInTheLog)
{
    writePackages ({"1.2.0"});
    const auto file = definitions / "StateMachines.xml";

    struct Case
    {
        bool fileExists;
        juce::String logLine;
    };

    for (const auto& c : {Case{false, "Using inbuilt state machine definitions"},
                          Case{true, "Using state machine definition in " + file.getFullPathName()}})
    {
        if (c.fileExists)
        {
            ASSERT_TRUE (file.replaceWithText (restingDocument));
        }

        // Only the file holds a working document in the second case.
        start (options (c.fileExists ? "not a document" : restingDocument));
        EXPECT_EQ (logCount (c.logLine), 1) << c.logLine;
        EXPECT_NE (component->getUpdater(), nullptr);
        component.reset();
    }

    EXPECT_TRUE (host.boxes.empty());
}

TEST_F (MainComponentTest, AFaultyDocumentShowsOneMessageBoxAndQuitsWithoutAnEngine)
{
    writePackages ({"1.2.0"});
    const auto file = definitions / "StateMachines.xml";
    const juce::String badRoot = "<FirmwareUpdaters> must be the root element.\n\nThe app will quit.";

    struct Case
    {
        const char* what;
        juce::String fileText; ///< empty: no file
        juce::String builtIn;
        juce::String message;
    };

    const std::vector<Case> cases{
        {"faulty built-in document", {}, "this is not XML", badRoot},
        // A faulty file is not replaced by the (good) built-in document, and the owner is told which file.
        {"faulty file", "<FirmwareUpdater deviceName=\"Quarn 7\"/>", restingDocument,
         "The definition document " + file.getFullPathName() + " is faulty:\n" + badRoot},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Assigning a fresh host clears the boxes and the quit counter of the round before. The
        // object stays at the same address, so the pointer that options() hands out remains good.
        host = {};
        file.deleteFile();

        if (c.fileText.isNotEmpty())
        {
            ASSERT_TRUE (file.replaceWithText (c.fileText));
        }

        auto& main = start (options (c.builtIn));

        ASSERT_EQ (host.boxes.size(), 1u);
        EXPECT_EQ (host.boxes[0], (RecordingHost::Box{"message box", "Bad XML Document", c.message}));
        EXPECT_EQ (host.quitRequests, 1);
        EXPECT_EQ (main.getUpdater(), nullptr);
        // 408 is the height that advanced mode gives and 320 that of the normal mode. A start-up
        // that ends at the document leaves the window at the full height, with the three combo
        // boxes still empty.
        EXPECT_EQ (main.getHeight(), 408);

        for (const auto* name : {"MIDI Inputs", "MIDI Outputs", "Firmware versions"})
            EXPECT_EQ (control<juce::ComboBox> (name).getNumItems(), 0) << name;

        component.reset();
    }
}

// Without any package the window stays open: it names the folders searched and offers the ways
// out, File > Open Package... and dropping a package; the engine starts once one is opened.
TEST_F (MainComponentTest, NoFirmwareKeepsTheWindowOpenNamingTheFoldersAndOffersToOpenOne)
{
    auto& main = start();

    EXPECT_TRUE (host.boxes.empty());
    EXPECT_EQ (host.quitRequests, 0);
    // Status 3 goes with firmware that is missing or cannot be used, and status 2 with a device or
    // a MIDI port that does not exist. Here 3 is not final: it goes back to 0 once a package has
    // been opened, as checked at the end.
    EXPECT_EQ (main.getStartUpStatus(), 3);

    // The document itself is good, so the updater exists. Only its thread is not running, which is
    // why the log has no entry into 'Ready' yet.
    ASSERT_NE (main.getUpdater(), nullptr);
    EXPECT_FALSE (main.getUpdater()->isThreadRunning());
    EXPECT_EQ (textOf ("AvailableVersion"), "");
    EXPECT_EQ (control<juce::ComboBox> ("Firmware versions").getNumItems(), 0);
    EXPECT_EQ (textOf ("InstructionsField"),
               "No firmware file was found.\n\nFolders searched:\n" + packages.get().getFullPathName() +
                   "\n\nOpen a firmware package with File > Open Package... (Ctrl+O), or drop one on this window.");
    EXPECT_TRUE (control<juce::Label> ("InstructionsField").isVisible());

    // Leaves an engine that was started by mistake the time to log its first state. Without this
    // wait the count of 0 would hold in either case.
    TestSupport::runMessageLoopFor (300);
    EXPECT_EQ (logCount ("State 'Ready' (from State 'none')"), 0);

    EXPECT_TRUE (main.canOpenPackage());
    // This folder is not among those searched, so the package can come in only through
    // openPackage(). That call must also start the engine, which shows as the first entry into
    // 'Ready' and as the document's text in place of the message.
    TestSupport::TemporaryFolder downloads;
    const auto package = downloads / "quarn7-1.3.0.tfw";
    ASSERT_EQ (DemoPackages::write (package, SimulatedInstrument::Model::quarn7, "1.3.0"), juce::String());
    EXPECT_TRUE (main.openPackage (package));
    EXPECT_TRUE (
        TestSupport::runMessageLoopUntil ([this] { return textOf ("InstructionsField") == "Ready to go"; }, 10000));
    EXPECT_EQ (logCount ("State 'Ready' (from State 'none')"), 1);
    EXPECT_EQ (textOf ("AvailableVersion"), "1.3.0");
    EXPECT_EQ (main.getStartUpStatus(), 0);
}

// The package named on the command line (--package) that cannot be used is named in the window
// with the reason; the window stays open for another one, and no other package is used meanwhile.
TEST_F (MainComponentTest, ARefusedPackageOfTheCommandLineIsNamedWithTheReason)
{
    writePackages ({"1.2.0"});
    TestSupport::TemporaryFolder downloads;
    const auto broken = downloads / "broken.tfw";
    ASSERT_TRUE (broken.replaceWithText ("not a package"));

    // The named package is given twice, as the command line does it: as the last place to search
    // and as the package that was asked for by name. The good 1.2.0 in the usual folder is there
    // to show that it is not taken instead, so the engine stays unstarted.
    auto withPackage = options();
    withPackage.firmwareFolders.add (broken.getFullPathName());
    withPackage.namedPackage = broken;
    auto& main = start (std::move (withPackage));

    EXPECT_TRUE (host.boxes.empty());
    EXPECT_EQ (host.quitRequests, 0);
    EXPECT_EQ (main.getStartUpStatus(), 3);
    EXPECT_EQ (textOf ("InstructionsField"),
               "The firmware package " + broken.getFullPathName() +
                   " cannot be used: not a ZIP archive.\n\nOpen a firmware package with File > Open Package... "
                   "(Ctrl+O), or drop one on this window.");
    TestSupport::runMessageLoopFor (300);
    EXPECT_EQ (logCount ("State 'Ready' (from State 'none')"), 0);
    EXPECT_TRUE (main.canOpenPackage());
}

// A device the document has no machine for ends the start-up as bad usage, naming the devices.
TEST_F (MainComponentTest, AnUnknownDeviceIsNamedWithTheDevicesThereAre)
{
    writePackages ({"1.2.0"});
    // A usable package is present and the document is good, so the device name alone is what ends
    // this start-up.
    auto nope = options();
    nope.deviceName = "Nope";
    auto& main = start (std::move (nope));

    EXPECT_EQ (main.getStartUpStatus(), 2);
    ASSERT_EQ (host.boxes.size(), 1u);
    EXPECT_EQ (host.boxes[0].message, "The definition document has no machine for 'Nope' (devices: 'Quarn 7')."
                                      "\n\nThe application will quit.");
    EXPECT_EQ (host.quitRequests, 1);
}

// The rows build on one another: a row that must change nothing expects what an earlier row left
// behind. The "installcancel" row, for example, expects "Install" and enabled, set by the fifth
// row, and the "Nothing" row expects the "Hello" and the hidden state of the first.
TEST_F (MainComponentTest, ReportsReachOnlyAControlOfTheirKindWithThatId)
{
    writePackages ({"1.2.0"});
    auto& main = start();
    waitUntilReady();

    // Describes one report and what to look at afterwards. The control that is checked is named
    // separately from the ID of the report, since a report for an ID that does not exist has to be
    // checked on some other control.
    struct Case
    {
        bool buttonReport;
        const char* id;
        const char* text;
        bool flag;
        const char* checkedControl;
        const char* expectedText;
        bool expectedFlag; ///< visible for a label, enabled for the button
    };

    const std::vector<Case> cases{
        {false, "InstructionsField", "Hello", false, "InstructionsField", "Hello", false},
        {false, "InstalledVersion", "1.1.2", true, "InstalledVersion", "1.1.2", true},
        {false, "Installing", "", false, "Installing", "", false},
        {true, "InstallCancel", "Go on", false, "InstallCancel", "Go on", false},
        {true, "InstallCancel", "Install", true, "InstallCancel", "Install", true},
        // The wrong kind of control, a control without an ID, no control at all: nothing changes.
        {false, "InstallCancel", "as a text", false, "InstallCancel", "Install", true},
        {true, "Installing", "as a button", true, "Installing", "", false},
        {false, "device", "as a field", true, "device", "QUARN 7", true},
        {false, "Nothing", "nowhere", true, "InstructionsField", "Hello", false},
        {true, "installcancel", "other case", false, "InstallCancel", "Install", true},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.id) + " <- " + c.text);

        if (c.buttonReport)
            main.updateButton (c.id, c.text, c.flag);
        else
            main.updateTextField (c.id, c.text, c.flag);

        if (juce::String (c.checkedControl) == "InstallCancel")
        {
            auto& button = control<juce::TextButton> ("InstallCancel");
            EXPECT_EQ (button.getButtonText(), c.expectedText);
            EXPECT_EQ (button.isEnabled(), c.expectedFlag);
        }
        else
        {
            EXPECT_EQ (textOf (c.checkedControl), c.expectedText);
            EXPECT_EQ (control (c.checkedControl).isVisible(), c.expectedFlag);
        }
    }
}

// The fraction is rounded to the nearest whole percent and not cut off: 0.456 gives 45.6 and shows
// 46%, 0.004 gives 0.4 and shows 0%, and 0.999 gives 99.9 and shows 100% a little before the end.
TEST_F (MainComponentTest, ProgressShowsTheRoundedWholePercent)
{
    writePackages ({"1.2.0"});
    auto& main = start();
    waitUntilReady();

    const std::vector<std::pair<double, juce::String>> cases{
        {0.456, "Installing 46%"},  {0.0, "Installing 0%"},   {0.004, "Installing 0%"},
        {0.999, "Installing 100%"}, {1.0, "Installing 100%"},
    };

    for (const auto& [fraction, text] : cases)
    {
        main.downloadingProgress (fraction);
        EXPECT_EQ (textOf ("Installing"), text) << fraction;
    }
}

// The resting states are recognised by their whole name, letter for letter. A small first letter,
// a second space after the comma or a blank at the end makes a name that does not count. "Update
// cancelled" is no resting state either, so the choices stay disabled there.
TEST_F (MainComponentTest, ChoicesAreEnabledExactlyInTheRestingStates)
{
    writePackages ({"1.2.0"});
    auto& main = start();
    waitUntilReady();

    const std::vector<std::pair<juce::String, bool>> cases{
        {"Error, no device", true},           {"Firmware download", false},    {"Idle, no device", true},
        {"idle, no device", false},           {"Idle, device detected", true}, {"Idle, bootloader detected", true},
        {"Idle,  no device", false},          {"Download complete", true},     {"Error, device detected", true},
        {"Error, bootloader detected", true}, {"Update cancelled", false},     {"Download complete ", false},
    };

    juce::String previous = "Ready";

    for (const auto& [state, resting] : cases)
    {
        // The state reported just before is passed on as the previous one, so every round logs a
        // different pair of names and its line can be expected exactly once.
        main.stateChanged (previous, state);

        for (const auto* name : {"MIDI Inputs", "MIDI Outputs", "Firmware versions"})
            EXPECT_EQ (control<juce::ComboBox> (name).isEnabled(), resting) << state << " " << name;

        EXPECT_EQ (logCount ("State '" + state + "' (from State '" + previous + "')"), 1) << state;
        previous = state;
    }
}

// The document ties its gotoState to the name InstallCancel. With the caption changed to something
// the document does not know, the click must still take the engine from 'Ready' to 'Going', whose
// text is "Gone".
TEST_F (MainComponentTest, InstallCancelSendsItsNameWhateverItsCaption)
{
    writePackages ({"1.2.0"});
    auto& main = start();
    waitUntilReady();

    main.updateButton ("InstallCancel", "Something else", true);
    control<juce::TextButton> ("InstallCancel").triggerClick();

    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([this] { return textOf ("InstructionsField") == "Gone"; }, 10000));
    EXPECT_EQ (logCount ("State 'Going' (from State 'Ready')"), 1);
}

// The same choices are made twice, first in the normal mode, where the boxes change but the engine
// and the version shown stay as they were, and then in advanced mode, where each choice is passed
// on. Switching the mode also switches the height between 320 and 408.
TEST_F (MainComponentTest, ChoicesReachTheEngineOnlyInAdvancedMode)
{
    writePackages ({"1.1.0", "1.2.0", "1.0.5"});
    auto& main = start();
    waitUntilReady();
    TestSupport::runMessageLoopFor (50); // the start-up's own change notifications

    auto& firmware = control<juce::ComboBox> ("Firmware versions");
    auto& inputs = control<juce::ComboBox> ("MIDI Inputs");
    auto& outputs = control<juce::ComboBox> ("MIDI Outputs");
    auto* engine = main.getUpdater();

    // The synchronous notification calls the component's listener within setText(), so the engine
    // can be checked on the next lines without running the message loop.
    firmware.setText ("1.1.0", juce::sendNotificationSync);
    inputs.setText ("Port B", juce::sendNotificationSync);
    EXPECT_EQ (engine->getSelectedFirmwareVersion(), "1.2.0");
    EXPECT_EQ (textOf ("AvailableVersion"), "1.2.0");
    // The selector is a static member of FirmwareUpdater, so the ports selected in it belong to no
    // single component and outlive one. The box shows "Port B" by now, while the selector still
    // says "Auto".
    EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiInputName(), "Auto");

    main.setAdvancedMode (true);
    EXPECT_EQ (main.getHeight(), 408);

    firmware.setText ("1.0.5", juce::sendNotificationSync);
    EXPECT_EQ (engine->getSelectedFirmwareVersion(), "1.0.5");
    EXPECT_EQ (textOf ("AvailableVersion"), "1.0.5");

    inputs.setText ("Port A", juce::sendNotificationSync);
    outputs.setText ("Port B", juce::sendNotificationSync);
    EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiInputName(), "Port A");
    EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiOutputName(), "Port B");

    main.setAdvancedMode (false);
    EXPECT_EQ (main.getHeight(), 320);
}

// An update that did not finish leaves its trace on the screen while no instrument is there: the
// machine's own idle text alone would say nothing of it.
TEST_F (MainComponentTest, AnUnfinishedUpdateIsToldWhileNoInstrumentIsThere)
{
    juce::String error;
    // The record is kept before the component is built, so that it is there when the window first
    // shows a text. The fields reappear in the message checked below: the place "USB 1-1", the
    // version 1.2.0 and the last step "DSP download".
    ASSERT_TRUE (UnfinishedUpdates::keep ({ "Quarn 7", "USB 1-1", "Quarn 7 MIDI 1", "1.2.0", "DSP download",
                                            "2026-12-18T10:00:00.000Z" },
                                          error))
        << error;
    writePackages ({"1.2.0"});
    start (options (EngineHarness::builtInDocument()));

    EXPECT_TRUE (TestSupport::runMessageLoopUntil (
        [&] {
            const auto shown = textOf ("InstructionsField");
            // The note has to come first and the machine's own text has to follow. Checking both
            // parts shows that the note is added to the document's instructions and does not
            // replace them.
            return shown.startsWith ("The last update of the Quarn 7 at USB 1-1 (to 1.2.0) did not finish: its last "
                                     "step was \"DSP download\". Connect it to finish the update.")
                   && shown.contains ("To update a Quarn 7, connect it to this computer");
        },
        10000))
        << textOf ("InstructionsField");
}

// Two instruments of one model have ports of one name: each has a choice of its own, and the
// advanced mode shows which instrument is being updated.
TEST_F (MainComponentTest, PortsOfOneNameAreChosenApartAndTheInstrumentIsShown)
{
    // Both ports get the same name and differ only in the place they are plugged in at, "1-1" and
    // "2-1". The list must therefore show what describe() gives for each, and the bare name must
    // not occur as an item.
    services.plugInPort ("Quarn 7 MIDI 1", nullptr, { "1-1", {} });
    const auto second = services.plugInPort ("Quarn 7 MIDI 1", nullptr, { "2-1", {} });
    writePackages ({"1.2.0"});
    auto& main = start();
    waitUntilReady();
    main.setAdvancedMode (true);

    auto& inputs = control<juce::ComboBox> ("MIDI Inputs");
    juce::StringArray items;

    for (int i = 0; i < inputs.getNumItems(); ++i)
        items.add (inputs.getItemText (i));

    // Ports A and B of SetUp() have the indexes 0 and 1, so the two added here are 2 and 3. The
    // identifier returned by plugInPort() confirms that index 3 is the second one.
    const auto secondPort = services.getInputs()[3];
    EXPECT_EQ (secondPort.identifier, second);
    EXPECT_TRUE (items.contains (services.getInputs()[2].describe())) << items.joinIntoString (" | ");
    EXPECT_TRUE (items.contains (secondPort.describe())) << items.joinIntoString (" | ");
    EXPECT_FALSE (items.contains ("Quarn 7 MIDI 1"));

    // Choosing by the described text has to select the port with that identifier. The name alone
    // could not tell the two instruments apart, so the identifier is what gets compared.
    inputs.setText (secondPort.describe(), juce::sendNotificationSync);
    ASSERT_TRUE (FirmwareUpdater::_MIDISelector.getSelectedMidiInputPort().has_value());
    EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiInputPort()->identifier, second);
    EXPECT_TRUE (TestSupport::runMessageLoopUntil (
        [&] { return textOf ("Instrument") == "Instrument: " + secondPort.describe(); }, 10000))
        << textOf ("Instrument");
}

// Every case opens the dialog in a window of its own. Besides the new mode, the test watches the
// engine: it is restarted when the mode changes and left running when the dialog is cancelled,
// closed or confirmed without a change.
TEST_F (MainComponentTest, PreferencesChangeAdvancedModeOnlyOnOk)
{
    writePackages ({"1.2.0"});

    enum End
    {
        ok,
        cancel,
        closeWindow
    };
    // One way through the dialog: the state and mode the window is in, what the script does and
    // how it ends, and then two expectations. toggleEnabled is how the dialog must show the
    // toggle, which can be used only in a resting state; advancedAfter is the mode that must
    // result.
    struct Case
    {
        const char* what;
        const char* state;
        bool advancedBefore;
        bool clickToggle;
        End end;
        bool toggleEnabled;
        bool advancedAfter;
    };

    const std::vector<Case> cases{
        {"at rest, flipped, OK", "Idle, no device", false, true, ok, true, true},
        {"at rest, flipped back, OK", "Idle, no device", true, true, ok, true, false},
        {"at rest, flipped, Cancel", "Idle, no device", false, true, cancel, true, false},
        {"at rest, flipped, window closed", "Idle, no device", false, true, closeWindow, true, false},
        {"at rest, untouched, OK", "Error, no device", true, false, ok, true, true},
        {"busy, click on the disabled toggle, OK", "Firmware download", false, true, ok, false, false},
        {"busy, advanced, OK", "Firmware download", true, false, ok, false, true},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto& main = start();
        waitUntilReady();
        main.setAdvancedMode (c.advancedBefore);

        // Switching advanced mode on restarted the engine: let it settle before the dialog.
        const int restartsBefore = c.advancedBefore ? 2 : 1;
        ASSERT_TRUE (TestSupport::runMessageLoopUntil (
            [&] { return logCount ("State 'Ready' (from State 'none')") == restartsBefore; }, 10000));
        main.stateChanged ("Ready", c.state);

        // Both flags start as the opposite of what is expected, so the checks after the dialog
        // fail if the script never ran or left early.
        bool toggleEnabled = !c.toggleEnabled;
        bool toggleShown = !c.advancedBefore;
        host.dialogScript = [&] (juce::Component& content)
        {
            auto* dialog = dynamic_cast<PreferencesDialog*> (&content);
            ASSERT_NE (dialog, nullptr);
            auto* toggle = findNamed<juce::ToggleButton> (*dialog, "new toggle button");
            ASSERT_NE (toggle, nullptr);
            toggleEnabled = toggle->isEnabled();
            toggleShown = toggle->getToggleState();

            // triggerClick() only posts the click, which is carried out in the message loop that
            // showDialog() runs afterwards. A disabled button ignores it, and the busy case relies
            // on that.
            if (c.clickToggle)
                toggle->triggerClick();

            // Closing the window is posted as well, so that it comes after the toggle's click.
            // Ended at once, the dialog would close with the toggle unflipped, and the case would
            // no longer show that a flipped value is dropped.
            if (c.end == closeWindow)
                juce::MessageManager::callAsync ([dialog] { dialog->getParentComponent()->exitModalState (0); });
            else
                buttonWithText (*dialog, c.end == ok ? "OK" : "Cancel")->triggerClick();
        };

        // Returns after the dialog has ended, since the host's showDialog() runs the message loop
        // itself. The results can be checked straight away.
        main.showPreferences();

        EXPECT_EQ (host.dialogTitles.strings.getLast(), "Preferences");
        EXPECT_EQ (toggleEnabled, c.toggleEnabled);
        EXPECT_EQ (toggleShown, c.advancedBefore);
        EXPECT_EQ (main.getHeight(), c.advancedAfter ? 408 : 320);

        // A new value restarts the engine, which enters its initial state again.
        const int restartsAfter = restartsBefore + (c.advancedAfter != c.advancedBefore ? 1 : 0);
        // Worked through: the first case starts once and turns advanced mode on, so 1 becomes 2;
        // the second has already restarted when the mode was set and goes from 2 to 3; a cancelled
        // dialog stays at 1.
        EXPECT_TRUE (TestSupport::runMessageLoopUntil (
            [&] { return logCount ("State 'Ready' (from State 'none')") == restartsAfter; }, 10000));

        component.reset();
        // The log is emptied between the cases, because the counts of engine starts are absolute
        // and begin at 1 with every new component.
        log.logFile().deleteFile();
    }
}

TEST_F (MainComponentTest, TheAboutBoxShowsTheApplicationVersion)
{
    writePackages ({"1.2.0"});
    auto& main = start();

    // The texts and the size are gathered inside the script, while the box is being shown, and are
    // compared only after the dialog has closed.
    juce::StringArray texts;
    juce::Rectangle<int> size;
    host.dialogScript = [&] (juce::Component& content)
    {
        EXPECT_NE (dynamic_cast<AboutBox*> (&content), nullptr);
        size = content.getLocalBounds();

        for (auto* child : content.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                texts.add (label->getText());

        content.getParentComponent()->exitModalState (0);
    };

    main.showAboutBox();

    EXPECT_EQ (host.dialogTitles, juce::StringArray ({"About"}));
    EXPECT_EQ (size, juce::Rectangle<int> (0, 0, 320, 152));
    ASSERT_EQ (texts.size(), 3);
    EXPECT_EQ (texts[0], "Trelvo Firmware Updater");
    EXPECT_TRUE (texts[1].contains ("Trelvo") && texts[1].containsAnyOf ("0123456789")) << texts[1];
    // This is the version that the box gives once it knows the device name. Without a name it
    // shows "v1.0.0", as the test of the box by itself checks, so the main component has to pass
    // the name on.
    EXPECT_EQ (texts[2], "1.0.1p5");
}

TEST_F (MainComponentTest, DeletionWhileTheEngineWaitsForAReportEndsCleanly)
{
    writePackages ({"1.2.0"});
    // JUCE writes these words to its logger when a thread has not stopped in the time allowed and
    // has to be killed. That they are missing shows that the engine thread, though waiting for the
    // message loop, was released by the deletion.
    TestSupport::JuceLoggerCapture juceLog;

    // The engine thread starts at once and waits for its first report to be run, which never happens.
    start();
    component.reset();

    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}

// The note is formed from three things: the state, the installed version reported by the engine
// and the version selected. With 1.2.0 selected, an installed 1.2.0 is a reinstall and 1.9.0 a
// downgrade, while 1.1.2 and 1.1.2p3 are older and get no note. Texts such as "No device" and
// "Unknown" are no versions and get none either.
TEST_F (MainComponentTest, TheOwnerIsToldOfAReinstallAndOfADowngrade)
{
    writePackages ({"1.1.2", "1.2.0"});
    auto& main = start (options (outcomesDocument));
    waitUntilReady();

    const juce::String instructions = "To begin installing firmware on the Quarn 7, follow these steps:";
    const juce::String reinstall = "This Quarn 7 already has firmware 1.2.0: it is up to date; installing again is "
                                   "only needed to repair it.";
    const juce::String downgrade =
        "Downgrade: the chosen firmware 1.2.0 is older than 1.9.0, the one this Quarn 7 has.";

    struct Case
    {
        const char* state;
        const char* installed;
        juce::String notice; ///< empty: the document's text alone
    };

    const std::vector<Case> cases{
        {"Idle, device detected", "1.2.0", reinstall},
        {"Idle, device detected", "1.9.0", downgrade},
        {"Error, device detected", "1.2.0", reinstall},
        {"Idle, device detected", "1.1.2", {}},
        {"Idle, device detected", "1.1.2p3", {}},
        {"Idle, no device", "No device", {}},
        {"Idle, bootloader detected", "Unknown", {}},
        // The outcome of an install (a version check), and the states of an update, are the
        // document's alone.
        {"Download complete", "1.2.0", {}},
        {"Waiting for erase", "1.2.0", {}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.state) + ", " + c.installed);
        // The reports come in this order so that the state and the installed version are known by
        // the time the instructions arrive and the note is put before them.
        main.stateChanged ("Ready", c.state);
        main.updateTextField ("InstalledVersion", c.installed, true);
        main.updateTextField ("InstructionsField", "\n" + instructions + "\n", true);

        const auto shown = textOf ("InstructionsField");

        // Without a note the document's text is shown untouched, with its line breaks at both
        // ends. With one, the leading line break is dropped, a blank line separates note and text,
        // and the closing line break is kept.
        if (c.notice.isEmpty())
            EXPECT_EQ (shown, "\n" + instructions + "\n");
        else
            EXPECT_EQ (shown, c.notice + "\n\n" + instructions + "\n");
    }

    // Choosing another version in advanced mode tells anew.
    main.setAdvancedMode (true);
    main.stateChanged ("Ready", "Idle, device detected");
    main.updateTextField ("InstalledVersion", "1.2.0", true);
    main.updateTextField ("InstructionsField", instructions, true);
    // No new report is made after this choice, so the component has to form the text again from
    // the instructions and the installed version it already holds. 1.1.2 was an ordinary package
    // until now and becomes a downgrade from 1.2.0.
    control<juce::ComboBox> ("Firmware versions").setText ("1.1.2", juce::sendNotificationSync);
    EXPECT_EQ (textOf ("InstructionsField"), "Downgrade: the chosen firmware 1.1.2 is older than 1.2.0, the one this "
                                             "Quarn 7 has.\n\n" +
                                                 instructions);
}

// The note beside the version belongs to an instrument found before an update. After an update
// of this run it tells what became of that update: nothing after a success, and after a cancel
// (or a failure) that the update is to be finished, whatever version the instrument reports.
TEST_F (MainComponentTest, AfterAnUpdateTheNoteTellsWhatBecameOfItNotThatTheInstrumentIsUpToDate)
{
    writePackages ({"1.2.0"});
    auto& main = start (options (outcomesDocument));
    waitUntilReady();
    const juce::String steps = "To begin installing firmware on the Quarn 7, follow these steps:";

    // Plays the three reports that follow when an instrument is found, always with the same
    // instructions, and returns the text shown. What differs between the calls is thus the note
    // alone, which depends on the version and on what happened before.
    auto comeBackWith = [&] (const juce::String& previous, const juce::String& version)
    {
        main.stateChanged (previous, "Idle, device detected");
        main.updateTextField ("InstalledVersion", version, true);
        main.updateTextField ("InstructionsField", steps, true);
        return textOf ("InstructionsField");
    };

    EXPECT_TRUE (
        comeBackWith ("Ready", "1.2.0").startsWith ("This Quarn 7 already has firmware 1.2.0: it is up to date"));

    // An update begins with the state that sends an image and ends here without reaching the
    // version check, so it counts as unfinished. The version the instrument then reports is
    // mentioned but does not cancel the note.
    main.stateChanged ("Idle, device detected", "DSP download");
    main.stateChanged ("DSP download", "Update cancelled");
    EXPECT_EQ (comeBackWith ("Update cancelled", "1.2.0"),
               "The update of this Quarn 7 did not finish: although it reports firmware 1.2.0, install again to "
               "finish it.\n\n" +
                   steps);
    // The note outlives a further report of the same instrument. With "Unknown" there is no
    // version to quote, so the shorter wording is expected.
    EXPECT_EQ (comeBackWith ("Idle, device detected", "Unknown"),
               "The update of this Quarn 7 did not finish: install again to finish it.\n\n" + steps);

    // The second update reaches the version check with the expected version and so counts as
    // finished. From here on the instructions stand alone: neither the note about the unfinished
    // update nor the one about being up to date comes back.
    main.stateChanged ("Idle, device detected", "DSP download");
    main.stateChanged ("DSP download", "Download complete");
    main.updateTextField ("InstalledVersion", "1.2.0", true);
    main.updateTextField ("InstructionsField", "Installation successful.", true);
    EXPECT_EQ (textOf ("InstructionsField"), "Installation successful.");
    EXPECT_EQ (comeBackWith ("Download complete", "1.2.0"), steps);
}

// The button stays as the last state showed it unless a state shows it anew; between the phases
// the machine takes no click, so the window shows the button disabled there and says why.
TEST_F (MainComponentTest, AButtonTheStateTakesNoClickOfIsDisabledWithTheReason)
{
    writePackages ({"1.2.0"});
    auto& main = start (options (outcomesDocument));
    waitUntilReady();
    auto& button = control<juce::TextButton> ("InstallCancel");

    // The state is reported first and its button after it, as the engine would. "DSP download" has
    // a Cancel button with a state to go to, so the click means something and no reason is shown.
    main.stateChanged ("Ready", "DSP download");
    main.updateButton ("InstallCancel", "Cancel", true);
    EXPECT_TRUE (button.isEnabled());
    EXPECT_EQ (button.getTooltip(), juce::String());

    // This state has no button in the document, and no button report follows. The component has to
    // disable the button by itself on the change of state, keeping the caption "Cancel" and giving
    // the reason as the tooltip.
    main.stateChanged ("DSP download", "Waiting for reattach, DSP");
    EXPECT_FALSE (button.isEnabled());
    EXPECT_EQ (button.getButtonText(), "Cancel");
    EXPECT_EQ (button.getTooltip(), "the instrument is restarting; this step cannot be cancelled");

    // A state that shows the button again takes its click again.
    main.stateChanged ("Waiting for reattach, DSP", "DSP download");
    main.updateButton ("InstallCancel", "Cancel", true);
    EXPECT_TRUE (button.isEnabled());
    EXPECT_EQ (button.getTooltip(), juce::String());
}

TEST_F (MainComponentTest, ProgressShowsOnlyWhileAnImageIsSentAndTheBarKeepsUpWithTheLabel)
{
    writePackages ({"1.2.0"});
    auto& main = start (options (updatingDocument));
    waitUntilReady();

    auto& bar = control<juce::ProgressBar> ("Progress bar");
    auto& label = control ("Installing");
    // Reads both controls together, the bar first and the label second, so that each check covers
    // the two at the same moment.
    const auto shown = [&] { return std::make_pair (bar.isVisible(), label.isVisible()); };
    using Shown = std::pair<bool, bool>;

    // A sending state, a report of 0 and a label that the document wants shown are still not
    // enough: nothing appears until some progress above 0 has been reported.
    main.stateChanged ("Ready", "Sending");
    main.downloadingProgress (0.0);
    main.updateTextField ("Installing", "", true);
    EXPECT_EQ (shown(), Shown (false, false));

    // The bar shows the label's value at once, before any timer of its own has run.
    main.downloadingProgress (0.5);
    EXPECT_EQ (shown(), Shown (true, true));
    EXPECT_EQ (textOf ("Installing"), "Installing 50%");

    // The middle line of the bar is looked at in two places. At 50% the point at a quarter of the
    // width lies in the filled half and the point at three quarters in the empty half, so the
    // first must be the bar's grey and the second clearly different.
    const auto image = bar.createComponentSnapshot (bar.getLocalBounds());
    const auto filled = image.getPixelAt (bar.getWidth() / 4, bar.getHeight() / 2);
    const auto empty = image.getPixelAt (bar.getWidth() * 3 / 4, bar.getHeight() / 2);
    EXPECT_NEAR (filled.getBrightness(), juce::Colours::grey.getBrightness(), 0.05f);
    EXPECT_GT (std::abs (filled.getBrightness() - empty.getBrightness()), 0.1f);

    main.downloadingProgress (1.0);
    EXPECT_EQ (textOf ("Installing"), "Installing 100%");
    EXPECT_EQ (shown(), Shown (true, true));

    // The whole image sent, its 100 % stays a moment, then the progress goes.
    TestSupport::runMessageLoopFor (MainComponent::sentImageShownMs / 2);
    // Half of the time after the last report the progress must still be there. The wait that
    // follows allows up to four times the period, so that a slow machine does not fail the test.
    EXPECT_EQ (shown(), Shown (true, true));
    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return shown() == Shown (false, false); },
                                                   MainComponent::sentImageShownMs * 4));
    // A new value below 1 brings the progress back after it had gone, so the check that follows
    // begins with a visible bar.
    main.downloadingProgress (0.9);

    // A document that hides the label hides it also during a transfer.
    main.updateTextField ("Installing", "", false);
    EXPECT_EQ (shown(), Shown (true, false));
    main.updateTextField ("Installing", "", true);

    // The next state, between phases or after a failure, shows no stale progress.
    for (const auto* next : {"Between phases", "Error, bootloader detected"})
    {
        main.stateChanged ("Sending", next);
        // The state has changed without any new progress, so a visible bar here would still be
        // showing the image before. "Error, bootloader detected" is not in this document: reports
        // made by hand may name states that the document does not have.
        main.downloadingProgress (0.0);
        EXPECT_EQ (shown(), Shown (false, false)) << next;
        main.downloadingProgress (0.3);
        main.stateChanged (next, "Sending");
    }
}

// The framework's bar eases towards its value on a 30 ms timer for as long as it is visible:
// through a whole transfer and the moment its 100 % stays. This one paints when it is given a
// value, so a transfer wakes the process only for its reports.
TEST_F (MainComponentTest, TheProgressWakesNoTimerWhileItShows)
{
    writePackages ({"1.2.0"});
    auto& main = start (options (updatingDocument));
    waitUntilReady();

    auto& bar = control<juce::ProgressBar> ("Progress bar");
    main.stateChanged ("Ready", "Sending");
    main.updateTextField ("Installing", "", true);
    // The fewest wakes of three seconds, each: a busy machine adds wakes to some seconds, a timer
    // to every one.
    const auto fewestWakesInASecond = []
    {
        // Starts from the largest int, so the first measurement always replaces it.
        int fewest = std::numeric_limits<int>::max();

        for (int second = 0; second < 3; ++second)
            fewest = juce::jmin (fewest, TestSupport::timerThreadWakeUpsDuring (1000));

        return fewest;
    };

    // The baseline is taken in the same sending state with the bar still hidden, so the two
    // measurements differ only in the progress being shown.
    main.downloadingProgress (0.0);
    const int hidden = fewestWakesInASecond();

    main.downloadingProgress (0.5);
    ASSERT_TRUE (bar.isVisible());
    // With the figures given below: if the hidden state wakes the thread 10 times in its quietest
    // second, the shown one must stay under 40. A 30 ms timer would add at least 33 and come to
    // 43.
    const int shown = fewestWakesInASecond();

    // In 1 s the thread's own upkeep wakes it about 10 times (50 to 70 in some seconds on two
    // processors busy with the suite); the framework's 30 ms timer adds at least 33 more (a wake
    // for each tick, and about as many waits for its callbacks).
    EXPECT_LT (shown, hidden + 30) << "hidden: " << hidden << ", shown: " << shown;
    EXPECT_TRUE (bar.isVisible());
    EXPECT_EQ (textOf ("Installing"), "Installing 50%");
}

// Walks through two updates. "Between phases" occurs before and after "Sending" and counts as part
// of an update only the second time, so the answer depends on the history and not on the state
// alone. "Checking" begins an update as well, although its erase stands inside a Check.
TEST_F (MainComponentTest, QuittingAsksWhileAnUpdateIsUnderWay)
{
    writePackages ({"1.2.0"});
    auto& main = start (options (updatingDocument));
    waitUntilReady();

    // The update begins with a state that sends an image or an erase, and lasts until a resting state.
    const std::vector<std::pair<const char*, bool>> states{
        {"Between phases", false},  {"Sending", true},  {"Between phases", true},     {"Update cancelled", true},
        {"Idle, no device", false}, {"Checking", true}, {"Download complete", false},
    };

    juce::String previous = "Ready";

    for (const auto& [state, underWay] : states)
    {
        SCOPED_TRACE (state);
        main.stateChanged (previous, state);
        previous = state;
        EXPECT_EQ (main.isUpdateUnderWay(), underWay);

        // Both answers are tried in every state. During an update the answer decides; otherwise
        // confirmQuit() returns true without asking, even though the host would have said No.
        for (const bool ownerQuits : {false, true})
        {
            host.boxes.clear();
            host.quitAnswer = ownerQuits;
            EXPECT_EQ (main.confirmQuit(), !underWay || ownerQuits);
            ASSERT_EQ (host.boxes.size(), underWay ? 1u : 0u);

            if (underWay)
            {
                EXPECT_EQ (host.boxes[0].kind, "question");
                EXPECT_EQ (host.boxes[0].title, "Quit during the update?");
                // The bytes c2 a0 are a no-break space in UTF-8, which keeps the parts of the
                // model's name together. The literal is split right after them because a hex
                // escape takes in all hex digits that follow, and the 7 would otherwise become
                // part of it.
                EXPECT_EQ (host.boxes[0].message,
                           juce::CharPointer_UTF8 ("The update is not finished. If you quit now, the Quarn\xc2\xa0"
                                                   "7 "
                                                   "may stay in its bootloader until you install again."));
            }
        }
    }

    // The last state of the walk was a resting one, so there is no update left to call interrupted
    // and nothing may be logged. The same call at the end of the test, made while 'Sending', logs
    // one line with the name of the state.
    main.logInterruptedUpdate();
    EXPECT_EQ (log.lines().joinIntoString ("\n").contains ("Update interrupted"), false);

    // An update that ends while the question is open takes the question away: it no longer holds.
    main.stateChanged ("Download complete", "Sending");
    // Ends the update from inside the open question. The component must withdraw it through
    // dismissQuitQuestion(), and confirmQuit() must then return false although the owner's answer
    // is set to Yes.
    host.whileAsking = [&main] { main.stateChanged ("Sending", "Download complete"); };
    host.quitAnswer = true;
    EXPECT_FALSE (main.confirmQuit());
    EXPECT_EQ (host.questionsDismissed, 1);
    host.whileAsking = nullptr;

    main.stateChanged ("Download complete", "Sending");
    main.logInterruptedUpdate();
    EXPECT_EQ (logCount ("Update interrupted (quit by the user) in State 'Sending'"), 1);
}

// The quit question's text is laid out in lines of whole words, as the alert lays it out: the
// model's name is one of them, whatever the alert's width.
TEST (QuitQuestion, TheModelsNameStaysOnOneLine)
{
    // Uses the font that JUCE's alert window takes for its message, since where the lines break
    // depends on the widths of the letters.
    const auto text = MainComponent::quitQuestionText ("Quarn 7");
    juce::LookAndFeel_V4 lookAndFeel;
    const auto font = lookAndFeel.getAlertWindowMessageFont();
    int lineEndsSeen = 0;

    // Goes through 160 widths in steps of 3, from 120 to 597, because where a line breaks depends
    // on the width and a single one could hide a break inside the name.
    for (float width = 120.0f; width < 600.0f; width += 3.0f)
    {
        juce::AttributedString laidOut;
        laidOut.setWordWrap (juce::AttributedString::byWord);
        laidOut.append (text, font);
        juce::TextLayout layout;
        layout.createLayout (laidOut, width);

        // The last line is left out, since it ends with the text and not at a break.
        for (int i = 0; i + 1 < layout.getNumLines(); ++i)
        {
            const auto& line = layout.getLine (i);
            // The range of the line refers to the whole text. Blanks at its end are cut so that
            // endsWith() sees the last word.
            const auto lineText = text.substring (line.stringRange.getStart(), line.stringRange.getEnd()).trimEnd();
            EXPECT_FALSE (lineText.endsWith ("Quarn")) << width << ": " << lineText;
            // Counts the lines that end with "the", the word before the name. At such a width the
            // name was moved to the next line as a whole. Without at least one of these the test
            // would prove nothing, which the check after the loop guards against.
            lineEndsSeen += lineText.endsWith ("the") ? 1 : 0;
        }
    }

    EXPECT_GT (lineEndsSeen, 0) << "no width put a line end right before the name";
}

// A choice that exists is selected in the engine, in the static MIDI selector and in the boxes,
// and an empty one leaves the default, the newest version or "Auto". A choice that does not exist
// ends the start-up with one alert, one quit request and an engine that was not started.
TEST_F (MainComponentTest, StartUpChoicesOfTheCommandLine)
{
    writePackages ({"1.1.0", "1.2.0"});

    struct Case
    {
        const char* firmware;
        const char* input;
        const char* output;
        int status;
        juce::String alert; ///< empty: none
    };

    const std::vector<Case> cases{
        {"1.1.0", "Port B", "", 0, {}},
        {"", "", "Port A", 0, {}},
        {"9.9.9", "", "", 3, "No firmware package of version 9.9.9 was found (available: 1.1.0, 1.2.0)."},
        {"", "Port C", "", 2, "There is no MIDI input 'Port C'."},
        {"", "", "Port C", 2, "There is no MIDI output 'Port C'."},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.firmware) + "|" + c.input + "|" + c.output);
        // The selected ports are static and would be carried over from the case before: "Port B"
        // of the first case would still be the input in the second, which expects "Auto". The same
        // reset after the loop keeps them from the tests that follow.
        FirmwareUpdater::_MIDISelector.selectMidiInputByIndex (-1);
        FirmwareUpdater::_MIDISelector.selectMidiOutputByIndex (-1);
        host.boxes.clear();
        host.quitRequests = 0;

        auto withChoices = options();
        withChoices.firmware = c.firmware;
        withChoices.input = c.input;
        withChoices.output = c.output;
        auto& main = start (withChoices);

        EXPECT_EQ (main.getStartUpStatus(), c.status);

        if (c.alert.isEmpty())
        {
            EXPECT_TRUE (host.boxes.empty());
            const auto version =
                juce::String (c.firmware).isEmpty() ? juce::String ("1.2.0") : juce::String (c.firmware);
            EXPECT_EQ (main.getUpdater()->getSelectedFirmwareVersion(), version);
            EXPECT_EQ (textOf ("AvailableVersion"), version);
            EXPECT_EQ (control<juce::ComboBox> ("Firmware versions").getText(), version);
            const auto input = juce::String (c.input).isEmpty() ? juce::String ("Auto") : juce::String (c.input);
            const auto output = juce::String (c.output).isEmpty() ? juce::String ("Auto") : juce::String (c.output);
            EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiInputName(), input);
            EXPECT_EQ (FirmwareUpdater::_MIDISelector.getSelectedMidiOutputName(), output);
            EXPECT_EQ (control<juce::ComboBox> ("MIDI Inputs").getText(), input);
            EXPECT_TRUE (main.getUpdater()->isThreadRunning());
        }
        else
        {
            // Exactly one box is expected, so a start-up that went on after the first problem and
            // reported a second one would fail here.
            ASSERT_EQ (host.boxes.size(), 1u);
            EXPECT_EQ (host.boxes[0],
                       (RecordingHost::Box{"alert", "Error...", c.alert + "\n\nThe application will quit."}));
            EXPECT_EQ (host.quitRequests, 1);
            EXPECT_FALSE (main.getUpdater()->isThreadRunning());
        }

        component.reset();
    }

    FirmwareUpdater::_MIDISelector.selectMidiInputByIndex (-1);
    FirmwareUpdater::_MIDISelector.selectMidiOutputByIndex (-1);
}

// The window holds packages to the rule of the engine: one that lacks an image the machine sends
// is refused when opened, and one that changes on disk after the offer stops the update before
// anything is sent, with the owner told and the window back at rest.
TEST_F (MainComponentTest, APackageTheMachineCannotInstallWholeIsRefused)
{
    writePackages ({"1.2.0"});
    TestSupport::TemporaryFolder downloads;
    const auto otherModel = downloads / "aurelon-1.4.0.tfw";
    ASSERT_EQ (DemoPackages::write (otherModel, SimulatedInstrument::Model::aurelon, "1.4.0"), juce::String());
    // Sends the Install button to the state "Sending" instead of back to "Ready". The text
    // replaced occurs once in the document, in that button, so a click now begins an update that
    // needs the image quarn7-fw2-$(version).
    const auto document = juce::String (updatingDocument).replace (R"(gotoState="Ready"/>)", R"(gotoState="Sending"/>)");

    auto& main = start (options (document));
    waitUntilReady();
    EXPECT_FALSE (main.openPackage (otherModel));
    ASSERT_EQ (host.boxes.size(), 1u);
    // The version in the image's name is filled in from the package that was opened, so 1.4.0
    // gives quarn7-fw2-1.4.0.syx. The message names the missing image and the state that would
    // send it. The list of versions checked next must stay as it was.
    EXPECT_EQ (host.boxes[0].message, "The firmware package " + otherModel.getFullPathName()
                                          + " cannot be used: it is no package for the Quarn 7 at version 1.4.0: it "
                                            "has no image quarn7-fw2-1.4.0.syx (sent by state 'Sending').");
    EXPECT_EQ (menuOf (control<juce::ComboBox> ("Firmware versions")), juce::StringArray ({"1.2.0"}));

    host.boxes.clear();
    // The package was read at the start and is still offered when its file goes. The loss is
    // therefore noticed only when the update is begun by the click below, before the first image
    // is sent.
    ASSERT_TRUE ((packages / "quarn7-1.2.0.tfw").deleteFile());
    control<juce::TextButton> ("InstallCancel").triggerClick();
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([this] { return ! host.boxes.empty(); }, 10000));
    EXPECT_TRUE (host.boxes[0].message.startsWith ("The update was stopped before anything was sent to the Quarn 7: "
                                                  "the package " + (packages / "quarn7-1.2.0.tfw").getFullPathName()))
        << host.boxes[0].message;
    // The owner finds the same text in the window as in the box, so the reason is still there
    // after the box has been closed.
    EXPECT_EQ (textOf ("InstructionsField"), host.boxes[0].message);
    EXPECT_FALSE (main.isUpdateUnderWay());
    EXPECT_TRUE (control<juce::ComboBox> ("Firmware versions").isEnabled());
}

TEST_F (MainComponentTest, APackageOpenedDroppedOrChosenIsOfferedAndSelected)
{
    writePackages ({"1.2.0"});
    TestSupport::TemporaryFolder downloads;
    const auto newer = downloads / "quarn7-1.3.0.tfw";
    const auto older = downloads / "quarn7-1.0.0.tfw";
    const auto broken = downloads / "broken.tfw";
    ASSERT_EQ (DemoPackages::write (newer, SimulatedInstrument::Model::quarn7, "1.3.0"), juce::String());
    ASSERT_EQ (DemoPackages::write (older, SimulatedInstrument::Model::quarn7, "1.0.0"), juce::String());
    ASSERT_TRUE (broken.replaceWithText ("not a package"));

    auto& main = start (options (updatingDocument));
    waitUntilReady();

    // A drag is taken when it holds exactly one file with the package extension in small or
    // capital letters. The file itself is not looked at: "/somewhere/QUARN7.TFW" does not exist
    // and is accepted.
    EXPECT_TRUE (main.isInterestedInFileDrag ({newer.getFullPathName()}));
    EXPECT_TRUE (main.isInterestedInFileDrag ({"/somewhere/QUARN7.TFW"}));
    EXPECT_FALSE (main.isInterestedInFileDrag ({"/somewhere/notes.txt"}));
    EXPECT_FALSE (main.isInterestedInFileDrag ({newer.getFullPathName(), older.getFullPathName()}));

    // Not once the update has sent the instrument something.
    main.stateChanged ("Ready", "Sending");
    EXPECT_FALSE (main.openPackage (newer));
    ASSERT_EQ (host.boxes.size(), 1u);
    EXPECT_EQ (host.boxes[0].message, "A firmware package can be opened until the update sends the first image or "
                                      "erase, not during an update.");

    host.boxes.clear();
    // Reports a resting state, so that the next refusal is due to the package itself and not to an
    // update under way.
    main.stateChanged ("Sending", "Idle, no device");
    EXPECT_FALSE (main.openPackage (broken));
    ASSERT_EQ (host.boxes.size(), 1u);
    EXPECT_EQ (host.boxes[0].message,
               "The firmware package " + broken.getFullPathName() + " cannot be used: not a ZIP archive.");
    EXPECT_EQ (menuOf (control<juce::ComboBox> ("Firmware versions")), juce::StringArray ({"1.2.0"}));

    host.boxes.clear();
    // Dropping has to do all that opening does: the package is added to the list in its sorted
    // place, selected, passed to the engine and logged, and the engine runs again. No box is
    // expected, because nothing went wrong.
    main.filesDropped ({newer.getFullPathName()}, 10, 10);
    EXPECT_TRUE (host.boxes.empty());
    EXPECT_EQ (menuOf (control<juce::ComboBox> ("Firmware versions")), juce::StringArray ({"1.3.0", "1.2.0"}));
    EXPECT_EQ (textOf ("AvailableVersion"), "1.3.0");
    ASSERT_NE (main.getUpdater(), nullptr);
    EXPECT_EQ (main.getUpdater()->getSelectedFirmwareVersion(), "1.3.0");
    EXPECT_TRUE (main.getUpdater()->isThreadRunning());
    EXPECT_EQ (logCount ("Firmware package " + newer.getFullPathName() + " opened"), 1);

    // The File menu's item asks the host for a file; an older package is selected all the same.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil (
        [this] { return logCount ("State 'Ready' (from State 'none')") == 2; }, 10000));
    // Made only after the restarted engine has reported its first state, which the wait above
    // ensures. Otherwise that late report would replace this one, and the window would no longer
    // be in the resting state.
    main.stateChanged ("Ready", "Idle, no device");
    host.chosenPackage = older;
    main.choosePackage();
    // The boxes were empty after the drop, so the one box is the chooser's own entry and no
    // refusal came with it.
    EXPECT_EQ (host.boxes.size(), 1u);
    EXPECT_EQ (menuOf (control<juce::ComboBox> ("Firmware versions")), juce::StringArray ({"1.3.0", "1.2.0", "1.0.0"}));
    EXPECT_EQ (main.getUpdater()->getSelectedFirmwareVersion(), "1.0.0");
    EXPECT_EQ (textOf ("AvailableVersion"), "1.0.0");
}

TEST (WindowOptions, TheCommandLineActsInTheWindow)
{
    TestSupport::TemporaryFolder folder;
    const auto package = folder / "quarn7-1.3.0.tfw";
    const auto document = folder / "Machines.xml";
    // The file is no real package: reading the command line only needs it to exist. Whether it can
    // be used is found out when the window starts.
    ASSERT_TRUE (package.replaceWithText ("package"));
    ASSERT_TRUE (document.replaceWithText (restingDocument));

    CommandLineOptions commandLine;
    // parse() returns the problem as text, and an empty string means that there was none. The same
    // holds for problemForTheWindow(), which checks what only matters when the options are used
    // for a window.
    ASSERT_EQ (commandLine.parse ({"--package", package.getFullPathName(), "--firmware", "1.3.0", "--definitions",
                                   document.getFullPathName(), "--input", "Port A", "--output", "Port B", "--device",
                                   "Aurelon"}),
               juce::String());
    EXPECT_EQ (commandLine.problemForTheWindow(), juce::String());

    const auto options = TrelvoFirmwareUpdaterApplication::windowOptions (commandLine, nullptr);
    EXPECT_EQ (options.deviceName, "Aurelon");
    EXPECT_EQ (options.definitionFile, document);
    EXPECT_EQ (options.firmware, "1.3.0");
    EXPECT_EQ (options.input, "Port A");
    EXPECT_EQ (options.output, "Port B");
    ASSERT_FALSE (options.firmwareFolders.isEmpty());
    // The package is put after the standard folders as one more place to search, so the list is
    // longer by exactly one and the package is its last entry.
    EXPECT_EQ (options.firmwareFolders[options.firmwareFolders.size() - 1], package.getFullPathName());
    EXPECT_EQ (options.firmwareFolders.size(), MainComponent::standardOptions ("Quarn 7").firmwareFolders.size() + 1);

    // The two problems are found at different stages. "--until" without "--text" gets through
    // parse() and is refused for the window, so the second is asked for only when the first is
    // empty.
    struct Case
    {
        juce::StringArray arguments;
        juce::String parseProblem, windowProblem;
    };

    const std::vector<Case> cases{
        {{"--package"}, "--package needs a file", {}},
        {{"--package", "/no/such/quarn7.tfw"}, "no package file '/no/such/quarn7.tfw'", {}},
        {{"--bogus"}, "unknown option '--bogus'", {}},
        {{"--until", "Download complete"}, {}, "--until needs --text"},
        {{"--help"}, {}, {}},
    };

    for (const auto& c : cases)
    {
        CommandLineOptions parsed;
        EXPECT_EQ (parsed.parse (c.arguments), c.parseProblem) << c.arguments.joinIntoString (" ");

        if (c.parseProblem.isEmpty())
        {
            EXPECT_EQ (parsed.problemForTheWindow(), c.windowProblem) << c.arguments.joinIntoString (" ");
        }
    }
}

/** Keeps the reports it is given, one line each. */
class RecordingCallback : public FirmwareUpdaterCallback
{
public:
    // The reports are turned into lines of words, so that a test can compare their kind, their
    // content and their order in one array. The flags for visible, enabled and the like are left
    // out.
    void stateChanged (juce::String previous, juce::String next) override
    {
        lines.add ("state " + previous + " " + next);
    }
    void updateTextField (juce::String name, juce::String text, bool) override
    {
        lines.add ("text " + name + " " + text);
    }
    void updateButton (juce::String name, juce::String text, bool) override
    {
        lines.add ("button " + name + " " + text);
    }
    void print (juce::String text, bool) override { lines.add ("print " + text); }
    void downloadingProgress (double progress) override { lines.add ("progress " + juce::String (progress)); }

    juce::StringArray lines;
};

TEST (ForwardingCallback, TheWindowGetsEveryReportAndStandardOutputTheDocumentsPrints)
{
    // Without a simulation the diagnostic stream stays empty. Prints go to standard output whether
    // or not there is a window, whereas the other reports go only to the target set at that
    // moment.
    std::ostringstream out, diagnostics;
    ForwardingCallback reports (out, diagnostics, nullptr);
    RecordingCallback window;

    // Before the window exists, and after it has gone, only standard output is written.
    reports.print ("early", false);
    reports.setTarget (&window);
    reports.stateChanged ("none", "Ready");
    reports.updateTextField ("InstructionsField", "Hello", true);
    reports.updateButton ("InstallCancel", "Install", true);
    reports.print ("A message", true);
    reports.downloadingProgress (0.5);
    reports.setTarget (nullptr);
    reports.print ("late", false);

    // The window's lines hold neither "early" nor "late", which were printed while no target was
    // set. Standard output has all three prints in order, one a line, and none of the other
    // reports.
    EXPECT_EQ (window.lines, juce::StringArray ({"state none Ready", "text InstructionsField Hello",
                                                 "button InstallCancel Install", "print A message", "progress 0.5"}));
    EXPECT_EQ (out.str(), "early\nA message\nlate\n");
    EXPECT_EQ (diagnostics.str(), "");
}

// Standard output is the document's alone: a simulated run's echo of the texts goes to the
// diagnostic stream.
TEST (ForwardingCallback, ASimulatedRunEchoesTheTextsOnTheDiagnosticStream)
{
    std::ostringstream out, diagnostics;
    TestSupport::TemporaryFolder folder;
    juce::String error;
    auto simulation = Simulation::create ("quarn7", error);
    ASSERT_NE (simulation, nullptr) << error;
    ForwardingCallback reports (out, diagnostics, simulation.get());

    // No window is set as the target here, so what appears on the two streams is written by the
    // forwarding object itself. Given a simulation, it writes a text report as the control's name,
    // a colon and the text.
    reports.updateTextField ("InstalledVersion", "1.1.2", true);
    reports.print ("A message", true);

    EXPECT_EQ (out.str(), "A message\n");
    EXPECT_EQ (diagnostics.str(), "InstalledVersion: 1.1.2\n");
}

TEST (PreferencesDialog, ADisabledToggleSaysWhy)
{
    for (const bool enabled : {true, false})
    {
        PreferencesDialog dialog (enabled);
        auto* toggle = findNamed<juce::ToggleButton> (dialog, "new toggle button");
        ASSERT_NE (toggle, nullptr);
        EXPECT_EQ (toggle->isEnabled(), enabled);
        EXPECT_EQ (toggle->getTooltip(), enabled ? juce::String() : PreferencesDialog::disabledAdvancedModeReason());

        // The label exists with its full text in both cases and only its visibility changes. Its
        // place is therefore checked in both: inside the dialog and clear of the toggle and the OK
        // button.
        auto* reason = findNamed<juce::Label> (dialog, "reason");
        ASSERT_NE (reason, nullptr);
        EXPECT_EQ (reason->isVisible(), !enabled);
        EXPECT_EQ (reason->getText(), PreferencesDialog::disabledAdvancedModeReason());
        EXPECT_TRUE (dialog.getLocalBounds().contains (reason->getBounds()));
        EXPECT_FALSE (reason->getBounds().intersects (toggle->getBounds()));
        EXPECT_FALSE (reason->getBounds().intersects (buttonWithText (dialog, "OK")->getBounds()));
    }

    EXPECT_EQ (PreferencesDialog::disabledAdvancedModeReason(), "Only while the updater waits for the instrument");
}

TEST (PreferencesDialog, LayoutAndFocusOrder)
{
    PreferencesDialog dialog (true);
    EXPECT_EQ (dialog.getLocalBounds(), juce::Rectangle<int> (0, 0, 320, 124));

    auto* toggle = findNamed<juce::ToggleButton> (dialog, "new toggle button");
    auto* signatures = findNamed<juce::ToggleButton> (dialog, "require signature");
    auto* cancel = buttonWithText (dialog, "Cancel");
    auto* ok = buttonWithText (dialog, "OK");
    ASSERT_TRUE (toggle != nullptr && signatures != nullptr && cancel != nullptr && ok != nullptr);

    EXPECT_EQ (toggle->getButtonText(), "Advanced Mode");
    // The bounds are x, y, width and height. The two toggles take up 12 to 36 and 38 to 62 from
    // the top, and the buttons begin at 88, which leaves room between them.
    EXPECT_EQ (toggle->getBounds(), juce::Rectangle<int> (100, 12, 120, 24));
    EXPECT_EQ (signatures->getButtonText(), "Install only firmware signed by Trelvo");
    EXPECT_EQ (signatures->getBounds(), juce::Rectangle<int> (40, 38, 250, 24));
    EXPECT_EQ (cancel->getBounds(), juce::Rectangle<int> (58, 88, 96, 24));
    EXPECT_EQ (ok->getBounds(), juce::Rectangle<int> (168, 88, 96, 24));
    EXPECT_EQ (cancel->getName(), "new button");
    EXPECT_EQ (ok->findColour (juce::TextButton::buttonColourId), juce::Colours::lightgrey);
    EXPECT_EQ (ok->findColour (juce::TextButton::buttonOnColourId), juce::Colours::grey);

    juce::KeyboardFocusTraverser traverser;
    // The order of the tab key is not the order from top to bottom: Cancel and OK come before the
    // two toggles, although they stand below them.
    EXPECT_EQ (traverser.getAllComponents (&dialog), (std::vector<juce::Component*>{cancel, ok, toggle, signatures}));

    dialog.setAdvancedMode (true);
    EXPECT_TRUE (toggle->getToggleState());
    EXPECT_TRUE (dialog.getAdvancedMode());
    // The dialog must follow the toggle as well as set it, because its getters are what gives the
    // owner's choice after OK.
    toggle->setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (dialog.getAdvancedMode());

    dialog.setRequireSignature (true, false);
    EXPECT_TRUE (signatures->getToggleState());
    signatures->setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (dialog.getRequireSignature());

    // --require-signature holds for the run: the toggle shows it and cannot lift it.
    dialog.setRequireSignature (true, true);
    EXPECT_FALSE (signatures->isEnabled());
    EXPECT_EQ (signatures->getTooltip(), PreferencesDialog::fixedRequireSignatureReason());
}

TEST (AboutBox, LabelsBeforeAndAfterTheDeviceName)
{
    AboutBox box;

    struct Row
    {
        juce::Rectangle<int> bounds;
        float fontHeight;
    };
    // The rows follow the child order and not the order from top to bottom: the third label, the
    // version, stands at y 64 between the other two at 24 and 104.
    const std::vector<Row> rows{{{56, 24, 208, 24}, 20}, {{76, 104, 168, 24}, 15}, {{132, 64, 56, 24}, 15}};

    ASSERT_EQ (box.getNumChildComponents(), 3);

    for (size_t i = 0; i < rows.size(); ++i)
    {
        auto* label = dynamic_cast<juce::Label*> (box.getChildComponent ((int)i));
        ASSERT_NE (label, nullptr);
        EXPECT_EQ (label->getBounds(), rows[i].bounds) << i;
        EXPECT_FLOAT_EQ (label->getFont().getHeight(), rows[i].fontHeight);
        EXPECT_EQ (label->getJustificationType().getFlags(), juce::Justification::centred);
        EXPECT_EQ (label->findColour (juce::Label::textColourId), juce::Colours::black);
    }

    // The version depends on the device name. A box that has not been given one shows "v1.0.0",
    // and setting the name replaces that text in the same label.
    auto* version = dynamic_cast<juce::Label*> (box.getChildComponent (2));
    EXPECT_EQ (version->getText(), "v1.0.0");
    box.setDeviceName ("Quarn 7");
    EXPECT_EQ (version->getText(), "1.0.1p5");
}

// The File menu's support report is the toolbox's, without the inquiry: the window polls the
// instrument itself, and two programs must not talk to it at once.
// The proposed place for the report is a folder that exists: the Desktop, else the home folder.
TEST (SupportReport, TheProposedFileIsInAFolderThatExists)
{
    TestSupport::TemporaryFolder home;
    const auto previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    // HOME is pointed at an empty folder, so the first check finds no Desktop and expects the home
    // folder itself. Creating the Desktop then changes the answer, which shows that the place is
    // looked up anew on each call.
    setenv ("HOME", home.get().getFullPathName().toRawUTF8(), 1);

    EXPECT_EQ (SupportReport::proposedReportFile().getParentDirectory(), home.get());
    ASSERT_TRUE ((home / "Desktop").createDirectory());
    EXPECT_EQ (SupportReport::proposedReportFile().getParentDirectory(), home / "Desktop");
    EXPECT_EQ (SupportReport::proposedReportFile().getFileName(), "quarn7-updater-report.zip");

    setenv ("HOME", previousHome.toRawUTF8(), 1);
}

// What the owner asked for is told as information: the report saved, and where the log is when no
// file manager can show its folder.
TEST_F (MainComponentTest, TheReportSavedAndTheLogsPlaceAreToldAsInformation)
{
    writePackages ({"1.2.0"});
    auto& main = start();
    waitUntilReady();
    main.stateChanged ("Ready", "Idle, no device");

    TestSupport::TemporaryFolder reports;
    host.chosenReport = reports / "report.zip";
    main.saveSupportReport();
    // The first box is the entry of the file chooser, so the second is the answer about the saved
    // report. It comes through the message loop, and the limit is longer than elsewhere in these
    // tests because a whole report is gathered.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([this] { return host.boxes.size() >= 2; }, 60000));
    EXPECT_EQ (host.boxes[1],
               (RecordingHost::Box{"information", "Support report",
                                   "The support report was saved as " + host.chosenReport.getFullPathName() + "."}));

    // No xdg-open on the PATH: nothing would show the folder.
    host.boxes.clear();
    TestSupport::TemporaryFolder emptyPath;
    const auto previousPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    // PATH is changed only around the call and put back before the message loop runs again, so
    // nothing else in the process is left without its programs.
    setenv ("PATH", emptyPath.get().getFullPathName().toRawUTF8(), 1);
    main.openLogFolder();
    setenv ("PATH", previousPath.toRawUTF8(), 1);

    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([this] { return !host.boxes.empty(); }, 20000));
    EXPECT_EQ (host.boxes[0].kind, "information");
    EXPECT_EQ (host.boxes[0].message, "The log is in the folder " +
                                          tfu_log_file().getParentDirectory().getFullPathName() +
                                          " (no file manager could be opened to show it).");
}

// The log folder's path comes from outside (XDG_STATE_HOME): it reaches xdg-open as one argument,
// and no shell ever reads it.
TEST (SupportReport, TheLogFolderReachesXdgOpenAsOneArgumentAndNoShellReadsIt)
{
    TestSupport::TemporaryFolder folder;
    // Would be created by the commands written into the folder's name below if a shell ever
    // expanded that name.
    const auto pwned = folder / "PWNED";
    // The name holds blanks, double quotes, a $( ) and backticks, each of which a shell would
    // treat specially. The path of the marker file brings slashes with it, so this is a chain of
    // nested folders and not a single one.
    const auto state = folder.get().getChildFile ("state \"$(touch " + pwned.getFullPathName() + ")\" `touch " +
                                                  pwned.getFullPathName() + "`");
    ASSERT_TRUE (state.createDirectory());

    // A stand-in xdg-open that writes down its arguments, one a line.
    const auto bin = folder / "bin";
    bin.createDirectory();
    const auto record = folder / "arguments.txt";
    const auto opener = bin.getChildFile ("xdg-open");
    // Inside the script the path of the record is in single quotes, and the loop over "$@" keeps
    // each argument whole. Had the path been split at its blanks, the record would have several
    // lines.
    ASSERT_TRUE (opener.replaceWithText ("#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > " +
                                             record.getFullPathName().quoted ('\'') + "\n",
                                         false, false, "\n"));
    ASSERT_TRUE (opener.setExecutePermission (true));

    const auto previousPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    const auto previousState = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    // The new folder goes in front of the existing PATH, so its xdg-open is found first while the
    // system's other programs can still be reached.
    setenv ("PATH", (bin.getFullPathName() + ":" + previousPath).toRawUTF8(), 1);
    setenv ("XDG_STATE_HOME", state.getFullPathName().toRawUTF8(), 1);

    const bool shown = SupportReport::openLogFolder();
    // Asked for while XDG_STATE_HOME still points to the odd folder, because the place of the log
    // follows that variable. After it is put back, the answer would be another.
    const auto folderOfTheLog = tfu_log_file().getParentDirectory();

    setenv ("PATH", previousPath.toRawUTF8(), 1);
    setenv ("XDG_STATE_HOME", previousState.toRawUTF8(), 1);

    // What the opener was given is written once it has run.
    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return record.existsAsFile(); }, 10000));
    EXPECT_TRUE (shown);
    // Exactly one line with the complete path means one argument, with nothing expanded, split or
    // added.
    EXPECT_EQ (record.loadFileAsString(), folderOfTheLog.getFullPathName() + "\n");
    // A command started by a shell could still be running when the record appears, so it gets a
    // moment before the marker file is looked for.
    juce::Thread::sleep (200);
    EXPECT_FALSE (pwned.exists()) << "a shell read the path";
}

TEST (SupportReport, TheWindowsReportIsTheToolboxsWithoutAnInquiry)
{
    TestSupport::TemporaryFolder folder;
    const auto zip = folder / "report.zip";

    ASSERT_EQ (SupportReport::write (juce::File (TFU_TOOLBOX_EXECUTABLE), zip), "");

    juce::ZipFile report (zip);
    const auto* midi = report.getEntry ("midi.txt");
    ASSERT_NE (midi, nullptr);
    std::unique_ptr<juce::InputStream> stream (report.createStreamForEntry (*midi));
    const auto text = stream->readEntireStreamAsString();
    // The text has to say that the inquiry was left out, and the command itself must not appear.
    // Looking for both tells a report that skipped it from one that merely lacks the words.
    EXPECT_TRUE (text.contains ("inquiry left out")) << text;
    EXPECT_FALSE (text.contains ("$ tfu inquire"));

    // With no toolbox at the given path the function returns a message instead of an empty string,
    // and it leaves no archive behind.
    EXPECT_TRUE (SupportReport::write (folder / "no-tfu", folder / "other.zip").contains ("missing"));
    EXPECT_FALSE ((folder / "other.zip").exists());
}
} // namespace

//==============================================================================
namespace
{
// Install leads to a state that erases the instrument: what firmware not signed by Trelvo may
// reach only after the owner's yes.
const char* const erasingDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="Ready" timeout="3600" timeoutState="Ready">
    <State name="Ready" pollingMode="none">
      <TextField name="InstructionsField" text="Ready to go"/>
      <Button name="InstallCancel" text="Install" state="enabled" gotoState="Erasing"/>
    </State>
    <State name="Erasing" pollingMode="none">
      <TextField name="InstructionsField" text="Erasing"/>
      <SendSysEx messageKind="erase"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>
)";

/** A Quarn 7 package of that version that no one signed. */
void writeUnsignedPackage (const juce::File& folder, const juce::String& version)
{
    // Together with its size this is all that the package contains as its image. The image carries
    // the version in its name, as quarn7-fw2-1.3.0.syx for 1.3.0, which is the pattern the
    // documents send by.
    const juce::uint8 image[] = {0xF0, 0x00, 0x20, 0x32, 0x0C, 0xF7};
    ASSERT_EQ (PackageWriter::write (folder.getChildFile ("unsigned-" + version + ".tfw"),
                                     "quarn7-fw-" + version + ".sha",
                                     {{"quarn7-fw2-" + version + ".syx", {image, sizeof (image)}}}),
               "");
}

// Makes a policy that trusts the demo key, with the given rule for unsigned packages. Under it the
// packages of writePackages() count as signed and those of writeUnsignedPackage() do not, so a
// test can have both kinds side by side.
SignaturePolicy demoTrusted (SignaturePolicy::Unsigned unsignedPackages)
{
    auto keys = std::make_shared<TrustedKeys>();
    DemoSigningKey::trustIn (*keys);
    return {keys, unsignedPackages};
}
} // namespace

TEST_F (MainComponentTest, TheWindowMarksFirmwareNotSignedByTrelvoAndAsksBeforeItIsInstalled)
{
    // The unsigned package has the higher version, so it is the one selected at the start and the
    // mark and the question concern it. The signed 1.2.0 is kept for the end of the test.
    writePackages ({"1.2.0"});
    writeUnsignedPackage (packages.get(), "1.3.0");
    auto withPolicy = options (erasingDocument);
    withPolicy.signatures = demoTrusted (SignaturePolicy::Unsigned::ask);
    auto& main = start (std::move (withPolicy));
    waitUntilReady();

    EXPECT_EQ (textOf ("AvailableVersion"), "1.3.0");
    EXPECT_EQ (textOf ("Signature"), "Not signed by Trelvo");

    // No: the instrument is not erased, and the updater is ready again.
    main.clickButton ("InstallCancel");
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([this] { return host.unsignedAnswer != nullptr; }, 10000));
    ASSERT_FALSE (host.boxes.empty());
    EXPECT_EQ (host.boxes.back().title, "Firmware not signed by Trelvo");
    EXPECT_TRUE (host.boxes.back().message.startsWith (
        "This firmware is not signed by Trelvo. Install it anyway?\n\nFirmware 1.3.0 is not signed by Trelvo."))
        << host.boxes.back().message;
    // Takes the callback out and leaves the member empty before calling it. The next wait for a
    // question then sees a new one and not the one just answered.
    std::exchange (host.unsignedAnswer, nullptr) (false);
    ASSERT_TRUE (TestSupport::runMessageLoopUntil (
        [this] { return logCount ("State 'Ready' (from State 'none')") == 2; }, 10000));
    // The second entry into 'Ready' from 'none' shows that the engine was restarted after the No,
    // and this count shows that it did not pass through the erasing state on the way.
    EXPECT_EQ (logCount ("State 'Erasing' (from State 'Ready')"), 0);

    // Yes: the update goes on.
    main.clickButton ("InstallCancel");
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([this] { return host.unsignedAnswer != nullptr; }, 10000));
    std::exchange (host.unsignedAnswer, nullptr) (true);
    EXPECT_TRUE (
        TestSupport::runMessageLoopUntil ([this] { return textOf ("InstructionsField") == "Erasing"; }, 10000));

    // The signed one, chosen instead, is marked with its signer.
    main.setAdvancedMode (true);
    // Advanced mode is needed first, since a choice in the box reaches the engine only there. The
    // mark then follows the selected package.
    control<juce::ComboBox> ("Firmware versions").setText ("1.2.0", juce::sendNotificationSync);
    EXPECT_EQ (textOf ("Signature"), "Signed by demo (" + DemoSigningKey::publicKey().getKeyIdText() + ")");
}

// Follows the setting through three places: the running window, the stored settings that a later
// start reads, and a window that is left without any package it may offer.
TEST_F (MainComponentTest, ThePreferencesRequireSignaturesForThisAndEveryLaterRun)
{
    TestSupport::TemporaryFolder config;
    const juce::String previousConfig (std::getenv ("XDG_CONFIG_HOME"));
    // The owner's settings are stored under this folder, so a temporary one keeps the test from
    // the real settings. It is set before the first read or write, and the setting is then put to
    // a known value.
    setenv ("XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8(), 1);
    ASSERT_EQ (OwnerSettings::setRequireSignature (false), "");

    writePackages ({"1.2.0"});
    writeUnsignedPackage (packages.get(), "1.3.0");
    auto withPolicy = options();
    withPolicy.signatures = demoTrusted (SignaturePolicy::Unsigned::ask);
    auto& main = start (std::move (withPolicy));
    waitUntilReady();
    EXPECT_EQ (textOf ("AvailableVersion"), "1.3.0");

    // The setting may change while the updater waits for the instrument.
    main.stateChanged ("Ready", "Idle, no device");
    // The toggle's click and the one on OK are both posted and are carried out in that order, so
    // the dialog closes with the new value. The script stays in place and serves the second window
    // below as well, where the toggle must again be off when the dialog opens.
    host.dialogScript = [] (juce::Component& content)
    {
        auto* toggle = findNamed<juce::ToggleButton> (content, "require signature");
        ASSERT_NE (toggle, nullptr);
        EXPECT_FALSE (toggle->getToggleState());
        toggle->triggerClick();
        buttonWithText (content, "OK")->triggerClick();
    };
    main.showPreferences();

    // At once: the unsigned package is no longer offered; and at every later start.
    EXPECT_TRUE (OwnerSettings::requireSignature());
    // The engine's own list has lost the unsigned 1.3.0, so the selection falls back to the signed
    // 1.2.0 without a new start.
    EXPECT_EQ (main.getUpdater()->getAvailableFirmwares(), juce::StringArray ("1.2.0"));
    EXPECT_EQ (textOf ("AvailableVersion"), "1.2.0");
    EXPECT_EQ (logCount ("Preferences: only firmware signed by Trelvo is installed"), 1);
    // A command line without options stands for a later start. Its policy must come out as refuse,
    // from the stored setting alone.
    EXPECT_EQ (CommandLineOptions().signaturePolicy ([] (const juce::String&) {}).unsignedPackages,
               SignaturePolicy::Unsigned::refuse);

    // With only unsigned packages left to offer, the owner is told and the updater quits.
    component.reset();
    (packages / "quarn7-1.2.0.tfw").deleteFile();
    OwnerSettings::setRequireSignature (false);
    // The stored setting was put back to false just before this, because the first dialog had
    // saved true. Otherwise the second window would refuse the unsigned package from the start,
    // and the change inside the running window could not be seen.
    auto unsignedOnly = options();
    unsignedOnly.signatures = demoTrusted (SignaturePolicy::Unsigned::ask);
    auto& again = start (std::move (unsignedOnly));
    waitUntilReady();
    again.stateChanged ("Ready", "Idle, no device");
    again.showPreferences();
    EXPECT_EQ (host.quitRequests, 1);
    ASSERT_FALSE (host.boxes.empty());
    EXPECT_TRUE (host.boxes.back().message.startsWith ("No firmware package signed by Trelvo was found."));
    EXPECT_EQ (again.getStartUpStatus(), 3);

    setenv ("XDG_CONFIG_HOME", previousConfig.toRawUTF8(), 1);
}
