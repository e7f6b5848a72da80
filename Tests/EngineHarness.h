#pragma once

#include "DemoPackages.h"
#include "SimulatedInstrument.h"
#include "SimulatedOwner.h"
#include "TestSupport.h"
#include "VirtualMidiServices.h"
#include "engine/FirmwareUpdater.h"
#include "engine/ScopedMidiServices.h"
#include "packages/PackageWriter.h"
#include "support/Clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

/**
    Runs an engine on a definition document against in-memory MIDI services and records every
    report in order, so that a test states what it expects as a table of lines:

        "state NAME"                      stateChanged (the state left is in getTransitions())
        "text NAME TEXT"                  updateTextField, with " (hidden)" when not visible
        "button NAME TEXT enabled"        updateButton ("disabled" when not enabled)
        "print TEXT"                      print
        "progress PERCENT"                downloadingProgress, the whole percentage
        "question VERSION SIGNATURE"      askToInstallUnsignedFirmware
        "stop delayed MS"                 engineStopDelayed (on the thread that stops the engine)

    Texts are recorded trimmed. While it lives, FirmwareUpdater::_MIDISelector uses its services
    and the updater log goes to a temporary folder. Everything runs on the message thread, which
    the waits pump.

    The owner's safety is checked throughout: the simulated instrument audits every transfer
    against the images of the packages (TransferAudit), and a success text may only appear while
    the instrument runs its application with the chosen version, whole. The harness fails the test
    at its end for every violation that the test has not taken itself.
*/
class EngineHarness : public FirmwareUpdaterCallback
{
public:
    /** speed above 1: the harness puts a clock in use on which time runs that many times faster
        than real time, for its whole life (Clock.h). The harness's own waits stay bounded in real
        time. */
    explicit EngineHarness (double speed = 1.0);
    ~EngineHarness() override;

    VirtualMidiServices& getServices() { return services; }

    /** A simulated instrument on the services; with an owner who follows the instructions when
        ownerReactionMs is 0 or more. */
    SimulatedInstrument& addInstrument (SimulatedInstrument::Model model,
                                        SimulatedInstrument::Mode mode = SimulatedInstrument::Mode::application,
                                        const juce::String& version = "1.1.2", int ownerReactionMs = 300);
    SimulatedInstrument& getInstrument() { return *instrument; }

    /** Another instrument on the services, with no owner, listed after those added before it:
        nothing of an update may reach it. The harness fails the test when it has received an image
        or left the mode and version it had. */
    SimulatedInstrument& addOtherInstrument (SimulatedInstrument::Model model,
                                             SimulatedInstrument::Mode mode = SimulatedInstrument::Mode::application,
                                             const juce::String& version = "1.2.0");

    /** How long the simulated instrument's restarts keep its ports away: longer than one inquiry
        with its alternative attempts (1000 + 5 x 500 ms), so that the engine sees the instrument
        go, as it does a real one, which takes far longer. */
    static constexpr int restartMs = 4000;

    void addDemoPackage (SimulatedInstrument::Model model, const juce::String& version,
                         int payloadBytes = DemoPackages::defaultPayloadBytes);
    void addPackage (const juce::String& digestListName, const std::vector<PackageWriter::Entry>& images);

    /** Builds the engine on the document (the built-in one when empty), this harness as its
        callback, the packages added so far and the signature policy, and selects the latest
        package. */
    void createEngine (const juce::String& document = {}, const juce::String& deviceName = "Quarn 7",
                       SignaturePolicy signatures = {});

    /** What the harness answers when asked whether to install unsigned firmware (refuse until set;
        with later, the test answers through the engine). */
    void setUnsignedFirmwareAnswer (UnsignedFirmwareAnswer answer) { unsignedFirmwareAnswer = answer; }

    /** The folder of the packages added so far. */
    const juce::File& getPackageFolder() const { return packages.get(); }
    FirmwareUpdater& getEngine() { return *engine; }
    void start() { engine->start(); }

    /** Deletes the engine; returns how long its destructor took, in milliseconds. */
    double destroyEngine();

    void click (const juce::String& buttonName = "InstallCancel") { engine->buttonClicked (buttonName); }

    /** Pumps the message loop until the state has been entered and its instructions have run,
        later than the state of the previous successful wait. */
    bool waitForSettled (const juce::String& state, int timeoutMs);

    /** Pumps the message loop until a report line starting with the text comes, later than the
        line of the previous successful wait. */
    bool waitForReport (const juce::String& lineStart, int timeoutMs);

    /** Pumps the message loop until a transfer reports at least this whole percentage, later than
        the line of the previous successful wait. */
    bool waitForProgress (int percent, int timeoutMs);

    /** Called with every report line as it is recorded, on the message thread while the engine
        waits for the report: what it does happens before the engine's next step. */
    void setReportListener (std::function<void (const juce::String& line)> listener);

    /** The safety violations so far, which the harness then no longer fails the test for. */
    juce::StringArray takeSafetyViolations();

    const juce::StringArray& getReports() const { return reports; }

    /** The reports so far as a transcript to compare: every line, but of a transfer's progress
        only its 0 and 100 %, whose lines come whatever the machine's pace. */
    juce::StringArray getTranscript() const;
    const std::vector<std::pair<juce::String, juce::String>>& getTransitions() const { return transitions; }
    juce::StringArray getLogLines() const { return log.lines(); }

    /** Whether the expected lines were reported in this order (others may come between). A line
        ending in "*" stands for every line that begins with the text before it. */
    ::testing::AssertionResult reportedInOrder (const juce::StringArray& expected) const;

    static juce::String builtInDocument();

    /** A document with one machine for "Quarn 7" of the states given, initial state "A", and a
        state "T" (no polling) as its timeout target after timeout seconds. */
    static juce::String minimalDocument (const juce::String& states, int timeout = 45);

    /** The document with one attribute set: of the machine for deviceName, or of its state named
        stateName when that is not empty. */
    static juce::String withAttribute (const juce::String& document, const juce::String& deviceName,
                                       const juce::String& stateName, const juce::String& attribute,
                                       const juce::String& value);

    void stateChanged (juce::String previousState, juce::String newState) override;
    void updateTextField (juce::String name, juce::String text, bool visible) override;
    void updateButton (juce::String name, juce::String text, bool enabled) override;
    void print (juce::String text, bool verbose) override;
    void downloadingProgress (double progress) override;
    UnsignedFirmwareAnswer askToInstallUnsignedFirmware (juce::String version, juce::String signature) override;
    void engineStopDelayed (int waitedMs) override;

private:
    bool waitForLine (std::function<bool (const juce::String&)> matches, int timeoutMs);
    void auditPackageImages();
    void record (const juce::String& line);
    void checkSuccessIsTrue (const juce::String& name, const juce::String& text);

    // First, so that every thread of the world below starts and ends on the harness's clock.
    ScaledClock clock;
    Clock::ScopedUse clockInUse;

    TestSupport::TemporaryLogFolder log;
    TestSupport::TemporaryFolder packages;
    VirtualMidiServices services;
    ScopedMidiServices servicesInUse { services };
    std::unique_ptr<SimulatedInstrument> instrument;
    struct Other
    {
        std::unique_ptr<SimulatedInstrument> instrument;
        SimulatedInstrument::Mode mode;
        juce::String version;
    };
    std::vector<Other> others;
    std::unique_ptr<SimulatedOwner> owner;
    std::unique_ptr<FirmwareUpdater> engine;

    juce::StringArray reports;
    UnsignedFirmwareAnswer unsignedFirmwareAnswer = UnsignedFirmwareAnswer::refuse;
    std::function<void (const juce::String&)> reportListener;
    std::vector<std::pair<juce::String, juce::String>> transitions;
    int reportCursor = 0;

    juce::CriticalSection settledLock;
    juce::StringArray settled;
    int settledCursor = 0;
};
