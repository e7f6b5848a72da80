#include "EngineHarness.h"
#include "SimulatedAurelon.h"
#include "SimulatedFirmwareImage.h"
#include "SimulatedQuarn7.h"
#include "engine/FirmwareUpdater.h"
#include "engine/FirmwareUpdaterStatesMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

// The built-in machines end to end against the simulated instruments. The runs wait on the
// protocol's fixed pauses (inquiries, the machines' own waits, restarts), so each takes a while.

namespace
{
using Model = SimulatedInstrument::Model;
using Mode = SimulatedInstrument::Mode;
using Phase = SimulatedFirmwareImage::Phase;

constexpr int runMs = 60000;
const juce::String newVersion ("1.2.0");

juce::String deviceNameOf (Model model)
{
    return model == Model::quarn7 ? "Quarn 7" : "Aurelon";
}

// Longer than the machines' own waits (the 10 s erase wait, the 8 s wait of "Panel erase"), which
// the timeout also counts.
constexpr int shortTimeoutSeconds = 12;

/** The built-in document with a shorter timeout for a model's machine. */
juce::String builtInWithShortTimeout (Model model)
{
    return EngineHarness::withAttribute (EngineHarness::builtInDocument(), deviceNameOf (model), {}, "timeout",
                                         juce::String (shortTimeoutSeconds));
}

// Whole updates run on a clock this much faster than real time; every ratio of the machines'
// durations is kept. The shortest window is the alternative inquiry's 500 ms, which the
// instrument's reply must hit: at twenty times (25 ms of real time) it was missed now and then on
// two cores busy with the suite, and a missed reply takes the machine another way than its
// reference transcript; at ten times the window is 50 ms of real time.
constexpr double wholeRunSpeed = 10.0;

// Runs that act during a transfer at a moment the test picks (a Cancel, an unplug, a stop) run
// ten times faster than real time and send that one image eight times the demo's: some 13 s of
// pauses, so that what is left of it at the moment (30 % at the latest) still lasts 0.9 s of real
// time. The images before it stay the demo's, so that the phases leading to it cost no more than
// they must. (At twenty times, their inquiries too were missed now and then on busy cores.)
constexpr double transferRunSpeed = 10.0;
constexpr int longImageBytes = 8 * DemoPackages::defaultPayloadBytes;

// Deleting the engine in each state runs only twice as fast as real time: the states' longest
// waits (the 8 s wait of "Panel erase", the 10 s erase wait) still outlast the limit of 3 s in
// real time, so that a wait the stop did not cut would fail.
constexpr double stopRunSpeed = 2.0;

/** The model's package of the new version, as the demo's but for the image of one phase, which
    is longImageBytes long. */
void addPackageWithALongImage (EngineHarness& harness, Model model, Phase longPhase)
{
    const auto phases = model == Model::quarn7 ? std::vector<Phase> { Phase::quarn7Dsp, Phase::quarn7PanelErase,
                                                                      Phase::quarn7Panel }
                                               : std::vector<Phase> { Phase::aurelon };
    std::vector<PackageWriter::Entry> images;

    for (const auto phase : phases)
        images.push_back ({ SimulatedFirmwareImage::entryName (phase, newVersion),
                            SimulatedFirmwareImage::make (phase, newVersion,
                                                          phase == longPhase ? longImageBytes
                                                                             : DemoPackages::defaultPayloadBytes) });

    harness.addPackage ((model == Model::quarn7 ? "quarn7-fw-" : "aurln-fw-") + newVersion + ".sha", images);
}

struct SimulatedRun
{
    /** With longPhase, the image of that phase is a long one (addPackageWithALongImage). */
    explicit SimulatedRun (Model model, Mode mode = Mode::application, const juce::String& document = {},
                  const juce::String& installedVersion = "1.1.2", double speed = 1.0,
                  std::optional<Phase> longPhase = {})
        : harness (speed)
    {
        harness.addInstrument (model, mode, installedVersion);

        if (longPhase.has_value())
            addPackageWithALongImage (harness, model, *longPhase);
        else
            harness.addDemoPackage (model, newVersion);

        harness.createEngine (document, deviceNameOf (model));
    }

    ~SimulatedRun()
    {
        EXPECT_LT (harness.destroyEngine(), 3000.0);
        EXPECT_FALSE (juceLog.contains ("killing thread by force"));
    }

    bool reach (const juce::String& state) { return harness.waitForSettled (state, runMs); }

    juce::StringArray sentImages() const
    {
        juce::StringArray images;

        for (const auto& line : harness.getLogLines())
            if (line.startsWith ("Send '") && line.endsWith ("' : 0 %%"))
                images.add (line.fromFirstOccurrenceOf ("'", false, false).upToFirstOccurrenceOf ("'", false, false));

        return images;
    }

    EngineHarness harness;
    TestSupport::JuceLoggerCapture juceLog;
};

/** What the owner was shown, up to the end of the latest entry into the state (what came after it
    meanwhile is left out), compared line by line with the reference transcript of that name. */
::testing::AssertionResult showedAsIn (const EngineHarness& harness, const juce::String& state,
                                       const juce::String& transcript)
{
    auto lines = harness.getTranscript();
    int entry = lines.size();

    while (--entry >= 0 && lines[entry] != "state " + state)
        continue;

    if (entry < 0)
        return ::testing::AssertionFailure() << "'" << state << "' was never entered:\n"
                                             << lines.joinIntoString ("\n");

    for (int next = entry + 1; next < lines.size(); ++next)
    {
        if (lines[next].startsWith ("state "))
        {
            lines.removeRange (next, lines.size() - next);
            break;
        }
    }

    return TestSupport::matchesReferenceTranscript (lines, transcript);
}
} // namespace

TEST (BuiltInQuarn7, UpdatesThroughBothPhases)
{
    SimulatedRun run (Model::quarn7, Mode::application, {}, "1.1.2", wholeRunSpeed);
    run.harness.start();

    ASSERT_TRUE (run.reach ("Download complete")) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (run.harness, "Download complete", "quarn7-update"));

    const juce::StringArray images { "quarn7-fw2-1.2.0.syx", "quarn7-fw3-1.2.0.syx", "quarn7-fw4-1.2.0.syx" };
    EXPECT_EQ (run.sentImages(), images);
    EXPECT_EQ (run.harness.getInstrument().getAcceptedImageCount(), 3);
    EXPECT_EQ (run.harness.getInstrument().getMode(), Mode::application);
    EXPECT_FALSE (run.harness.getReports().contains ("state Update cancelled"));
}

// Real time is proven where it matters without a whole update on the real clock here: the
// sender's pacing at real speed (SysexSender.ASimulatedQuarn7AcceptsTheImage, audited) and the
// whole updates through the kernel's sequencer (KernelMidi), which run on the real clock.
TEST (BuiltInAurelon, UpdatesAfterErasing)
{
    SimulatedRun run (Model::aurelon, Mode::application, {}, "1.1.2", wholeRunSpeed);
    run.harness.start();

    ASSERT_TRUE (run.reach ("Download complete")) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (run.harness, "Download complete", "aurelon-update"));
    EXPECT_EQ (run.sentImages(), juce::StringArray ("aurln-fw-1.2.0.syx"));
    EXPECT_EQ (run.harness.getInstrument().getAcceptedImageCount(), 1);
}

// The owner who restarts the instrument into its bootloader after the success has asked for no
// new update: it is offered, as in any other state that finds the bootloader, and nothing is
// erased until the owner clicks Install.
TEST (BuiltInAurelon, ABootloaderAfterTheSuccessIsOfferedAnUpdateNotErased)
{
    SimulatedRun run (Model::aurelon, Mode::application, {}, "1.1.2", wholeRunSpeed);
    run.harness.start();
    ASSERT_TRUE (run.reach ("Download complete")) << run.harness.getReports().joinIntoString ("\n");
    ASSERT_TRUE (run.harness.waitForReport ("text InstructionsField Update successful.", runMs));

    const auto reportsBefore = run.harness.getReports().size();
    run.harness.getInstrument().powerCycle (Mode::bootloader);
    ASSERT_TRUE (run.reach ("Idle, bootloader detected")) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (run.harness.waitForReport ("button InstallCancel Install enabled", runMs));
    TestSupport::runMessageLoopFor (5000);

    const auto& reports = run.harness.getReports();
    EXPECT_FALSE (std::find (reports.begin() + reportsBefore, reports.end(), "state Firmware erase") != reports.end());
    EXPECT_TRUE (run.harness.getInstrument().storesWhole (newVersion))
        << run.harness.getInstrument().describeContents();
}

namespace
{
/** Every send that reaches an instrument, with the moment it arrived on the clock in use. */
class ReceivedSends
{
public:
    explicit ReceivedSends (SimulatedInstrument& instrument)
    {
        instrument.setReceiveObserver ([this] (const juce::uint8* data, int size, double atMs) {
            const std::lock_guard<std::mutex> guard (mutex);
            sends.push_back ({ atMs, std::vector<juce::uint8> (data, data + size) });
        });
    }

    struct Send
    {
        double atMs;
        std::vector<juce::uint8> bytes;
    };

    std::vector<Send> get() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return sends;
    }

private:
    mutable std::mutex mutex;
    std::vector<Send> sends;
};
} // namespace

// A bootloader that still answers while it erases would take an image sent before it is done,
// and lose it: the 10 s of the erase wait must pass before anything more is sent, here to an
// Aurelon that erases in place for 9 s.
TEST (BuiltInAurelon, NothingIsSentBeforeTheEraseWaitIsOver)
{
    constexpr double eraseWaitMs = 10000.0;
    const std::vector<juce::uint8> eraseCommand { 0xF0, 0x04, 0x0B, 0x11, 0xF7 };

    SimulatedRun run (Model::aurelon, Mode::application, {}, "1.1.2", wholeRunSpeed);
    dynamic_cast<SimulatedAurelon&> (run.harness.getInstrument()).setEraseInPlace (9000);
    const ReceivedSends received (run.harness.getInstrument());
    run.harness.start();

    ASSERT_TRUE (run.reach ("Download complete")) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (run.harness.getReports().contains ("text InstructionsField Update successful."));
    EXPECT_EQ (run.harness.getInstrument().getAcceptedImageCount(), 1);
    EXPECT_EQ (run.harness.getInstrument().getRefusedImageCount(), 0) << run.harness.getInstrument().getLastRefusal();

    const auto sends = received.get();
    const auto erase = std::find_if (sends.begin(), sends.end(), [&] (const auto& send) { return send.bytes == eraseCommand; });
    ASSERT_NE (erase, sends.end());
    ASSERT_NE (erase + 1, sends.end());
    EXPECT_GE ((erase + 1)->atMs - erase->atMs, eraseWaitMs);
}

// The instrument takes the last block in during the pause after it (a real one writes its flash
// then). The owner choosing "Auto" in that pause starts the machine again, and the transfer's watch,
// which then knows no instrument, ends at once: the next state's inquiry must wait for the pause's
// end all the same. The pause is made 8 s long (of a short image), the choice made as soon as the
// last block has arrived, and the instrument kept busy for 6 s of the pause, its ports present, so
// that an inquiry that cut the pause would reach it.
TEST (BuiltInAurelon, ChoosingAutoInThePauseAfterTheLastBlockWaitsForItsEnd)
{
    const juce::String image (
        "messageKind=\"aurln-fw-$(version)\" endPollingMode=\"MIDI Device inquiry\" packetSize=\"256\"");
    const auto document =
        EngineHarness::builtInDocument().replace (image + " waitTime=\"0.082\"", image + " waitTime=\"8000\"");
    ASSERT_NE (document, EngineHarness::builtInDocument());
    constexpr int payloadBytes = 1024;

    // No owner: one would power the instrument off and on when the restarted machine asks for it.
    EngineHarness harness (transferRunSpeed);
    auto& instrument = harness.addInstrument (Model::aurelon, Mode::bootloader, "1.1.2", -1);
    instrument.setBusyAfterImage (6000);
    harness.addDemoPackage (Model::aurelon, newVersion, payloadBytes);
    harness.createEngine (document, deviceNameOf (Model::aurelon));
    auto& engine = harness.getEngine();

    // The image's bytes but its last two, which are never sent: blocks are 32 bytes and more.
    const auto imageBytes =
        (int) SimulatedFirmwareImage::make (Phase::aurelon, newVersion, payloadBytes).getSize() - 2;
    std::atomic<int> blockBytes { 0 };
    std::atomic<bool> chosen { false };
    instrument.setReceiveObserver ([&] (const juce::uint8*, int size, double) {
        if (size < 32 || (blockBytes += size) != imageBytes)
            return;

        juce::MessageManager::callAsync ([&] {
            juce::String port ("Auto");
            engine.selectMidiInputName (port);
            engine.selectMidiOutputName (port);
            chosen = true;
        });
    });
    harness.start();
    ASSERT_TRUE (harness.waitForSettled ("Idle, bootloader detected", runMs));
    harness.click();

    ASSERT_TRUE (harness.waitForReport ("state Firmware download", runMs));
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&chosen] { return chosen.load(); }, runMs));
    ASSERT_TRUE (harness.waitForReport ("text InstalledVersion " + newVersion, runMs))
        << harness.getReports().joinIntoString ("\n");
    EXPECT_EQ (harness.takeSafetyViolations().joinIntoString ("\n"), "");
    EXPECT_TRUE (instrument.storesWhole (newVersion)) << instrument.describeContents();
}

// An erase that never reached the Aurelon's bootloader: restarted, the instrument comes back
// with its application, and the owner is told instead of being sent the image.
TEST (BuiltInAurelon, AnEraseThatNeverArrivedIsAnError)
{
    SimulatedRun run (Model::aurelon, Mode::bootloader, {}, "1.1.2", wholeRunSpeed);
    auto& instrument = run.harness.getInstrument();
    auto& services = run.harness.getServices();

    // Inside the reports, before the engine goes on: the state's erase command is the next
    // message to the instrument, and the restart comes before the state's first inquiry.
    run.harness.setReportListener ([&] (const juce::String& line) {
        if (line == "state Firmware erase")
            services.injectLineFault (instrument.getPortName(), VirtualMidiServices::LineFault::loseFromHost, 1);
        else if (line == "state Erase, waiting for reattach")
            instrument.powerCycle (Mode::application);
    });
    run.harness.start();

    ASSERT_TRUE (run.reach ("Error, device detected")) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (run.harness, "Error, device detected", "aurelon-erase-lost"));
    EXPECT_TRUE (run.sentImages().isEmpty());
    EXPECT_EQ (instrument.getMode(), Mode::application);
}

TEST (BuiltInQuarn7, InterruptedUpdateIsFinishedFromPanelUpdateMode)
{
    SimulatedRun run (Model::quarn7, Mode::panelUpdate, {}, newVersion, wholeRunSpeed);
    run.harness.start();

    ASSERT_TRUE (run.reach ("Download complete")) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (run.harness, "Download complete", "quarn7-from-panel-update-mode"));
    const juce::StringArray images { "quarn7-fw3-1.2.0.syx", "quarn7-fw4-1.2.0.syx" };
    EXPECT_EQ (run.sentImages(), images);
}

namespace
{
struct PanelEraseCase
{
    int eraseMs;                  ///< how long the simulated panel takes to erase
    juce::StringArray statesAfter; ///< the states entered after "Panel erase", up to "Panel download"
};

void PrintTo (const PanelEraseCase& c, std::ostream* out)
{
    *out << c.eraseMs << " ms";
}

class BuiltInPanelErase : public ::testing::TestWithParam<PanelEraseCase>
{
};

// The machine's own pace leaves these runs no moment to hit but the panel's end of erasing, which
// must fall before the 8 s wait is over in the second row: 100 ms and a block's pause of the
// clock early, 20 ms of real time and more at this speed.
constexpr double panelEraseRunSpeed = 5.0;
} // namespace

// "Panel erase" waits 8 s for the panel to erase before it asks; a panel that has erased by then
// leads straight to "Panel download", one that takes longer is given one more wait.
TEST_P (BuiltInPanelErase, PanelDownloadFollowsOnceThePanelHasErased)
{
    const auto& c = GetParam();

    // From the DSP phase's end: the instrument reattaches with the new version.
    const auto document = EngineHarness::withAttribute (EngineHarness::builtInDocument(), "Quarn 7", {},
                                                        "initialState", "Waiting for reattach, DSP");
    SimulatedRun run (Model::quarn7, Mode::application, document, newVersion, panelEraseRunSpeed);
    dynamic_cast<SimulatedQuarn7&> (run.harness.getInstrument()).setPanelEraseTime (c.eraseMs);
    run.harness.start();

    // The panel image's verdict tells whether the panel had erased when it came.
    auto& instrument = run.harness.getInstrument();
    ASSERT_TRUE (run.reach ("Panel download")) << run.harness.getReports().joinIntoString ("\n");
    ASSERT_TRUE (TestSupport::runMessageLoopUntil (
        [&] { return instrument.getAcceptedImageCount() + instrument.getRefusedImageCount() == 2; }, runMs));
    EXPECT_EQ (instrument.getAcceptedImageCount(), 2) << instrument.getLastRefusal();

    juce::StringArray entered;

    for (const auto& line : run.harness.getReports())
        if (line.startsWith ("state "))
            entered.add (line.fromFirstOccurrenceOf ("state ", false, false));

    const auto panelErase = entered.indexOf ("Panel erase");
    ASSERT_GE (panelErase, 0) << entered.joinIntoString (" / ");
    const auto panelDownload = entered.indexOf ("Panel download", false, panelErase);
    ASSERT_GT (panelDownload, panelErase) << entered.joinIntoString (" / ");
    const juce::StringArray after (entered.begin() + panelErase + 1, panelDownload - panelErase);
    EXPECT_EQ (after.joinIntoString (" / "), c.statesAfter.joinIntoString (" / "));
    EXPECT_TRUE (showedAsIn (run.harness, "Panel download", "quarn7-panel-erased-in-" + juce::String (c.eraseMs) + "ms"));
}

// A panel that has not erased after both waits: the owner is told, and nothing more is sent.
TEST (BuiltInQuarn7, APanelThatDoesNotEraseIsToldAfterTwoWaits)
{
    const auto document = EngineHarness::withAttribute (EngineHarness::builtInDocument(), "Quarn 7", {},
                                                        "initialState", "Waiting for reattach, DSP");
    SimulatedRun run (Model::quarn7, Mode::application, document, newVersion, wholeRunSpeed);
    dynamic_cast<SimulatedQuarn7&> (run.harness.getInstrument()).setPanelEraseTime (60000);
    run.harness.start();

    ASSERT_TRUE (run.reach ("Error, panel not installed")) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (run.harness, "Error, panel not installed", "quarn7-panel-not-erased"));
    EXPECT_EQ (run.sentImages(), juce::StringArray ("quarn7-fw3-1.2.0.syx"));
}

INSTANTIATE_TEST_SUITE_P (
    EraseTimes, BuiltInPanelErase,
    ::testing::Values (PanelEraseCase { 3000, { "Panel download" } }, PanelEraseCase { 7900, { "Panel download" } },
                       PanelEraseCase { 15000, { "Waiting for panel erase", "Panel download" } }),
    [] (const ::testing::TestParamInfo<PanelEraseCase>& param) { return std::to_string (param.param.eraseMs) + "ms"; });

namespace
{
struct WrongVersionCase
{
    const char* what;
    Model model;
    std::vector<Phase> phases; ///< the package's images
    Phase wrongPhase;          ///< the one that installs 1.1.9 instead of the package's 1.2.0
    const char* toldIn;
    const char* transcript;
};

void PrintTo (const WrongVersionCase& c, std::ostream* out)
{
    *out << c.what;
}

class BuiltInWrongVersion : public ::testing::TestWithParam<WrongVersionCase>
{
};
} // namespace

// A package of 1.2.0 one of whose images installs 1.1.9: the instrument accepts it and reports
// 1.1.9, and the owner is told that the update did not succeed, never that it did.
TEST_P (BuiltInWrongVersion, TheOwnerIsToldOfTheFailure)
{
    const auto& c = GetParam();
    EngineHarness harness (wholeRunSpeed);
    TestSupport::JuceLoggerCapture juceLog;
    harness.addInstrument (c.model);
    std::vector<PackageWriter::Entry> images;

    for (const auto phase : c.phases)
        images.push_back ({ SimulatedFirmwareImage::entryName (phase, newVersion),
                            SimulatedFirmwareImage::make (phase, phase == c.wrongPhase ? "1.1.9" : newVersion) });

    harness.addPackage ((c.model == Model::quarn7 ? "quarn7-fw-" : "aurln-fw-") + newVersion + ".sha", images);
    harness.createEngine ({}, deviceNameOf (c.model));
    harness.start();

    ASSERT_TRUE (harness.waitForSettled (c.toldIn, runMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (harness, c.toldIn, c.transcript));
    EXPECT_FALSE (harness.getReports().contains ("text InstructionsField Installation successful.")
                  || harness.getReports().contains ("text InstructionsField Update successful."));
    EXPECT_LT (harness.destroyEngine(), 3000.0);
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}

INSTANTIATE_TEST_SUITE_P (
    InstalledVersions, BuiltInWrongVersion,
    ::testing::Values (
        WrongVersionCase { "Quarn7Dsp", Model::quarn7,
                           { Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel }, Phase::quarn7Dsp,
                           "Error, device detected", "quarn7-wrong-version-after-the-dsp-phase" },
        WrongVersionCase { "Quarn7Panel", Model::quarn7,
                           { Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel }, Phase::quarn7Panel,
                           "Download complete", "quarn7-wrong-version-after-the-panel-phase" },
        WrongVersionCase { "Aurelon", Model::aurelon, { Phase::aurelon }, Phase::aurelon, "Download complete",
                           "aurelon-wrong-version" }),
    [] (const ::testing::TestParamInfo<WrongVersionCase>& param) { return std::string (param.param.what); });

TEST (BuiltInQuarn7, CorruptedImageIsNeverReportedAsInstalled)
{
    // The package's digests match, so the updater offers it; the instrument refuses the image.
    auto dsp = SimulatedFirmwareImage::make (Phase::quarn7Dsp, newVersion);
    auto* bytes = static_cast<juce::uint8*> (dsp.getData());
    auto middle = dsp.getSize() / 2;

    while (bytes[middle] >= 0x80)
        ++middle;

    bytes[middle] = (juce::uint8) ((bytes[middle] + 1) & 0x7F);

    EngineHarness harness (wholeRunSpeed);
    TestSupport::JuceLoggerCapture juceLog;
    harness.addInstrument (Model::quarn7);
    harness.addPackage ("quarn7-fw-1.2.0.sha",
                        { { SimulatedFirmwareImage::entryName (Phase::quarn7Dsp, newVersion), dsp },
                          { SimulatedFirmwareImage::entryName (Phase::quarn7PanelErase, newVersion),
                            SimulatedFirmwareImage::make (Phase::quarn7PanelErase, newVersion) },
                          { SimulatedFirmwareImage::entryName (Phase::quarn7Panel, newVersion),
                            SimulatedFirmwareImage::make (Phase::quarn7Panel, newVersion) } });
    harness.createEngine();
    harness.start();

    ASSERT_TRUE (harness.waitForSettled ("Error, bootloader detected", runMs))
        << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (harness, "Error, bootloader detected", "quarn7-corrupted-dsp-image"));
    EXPECT_GE (harness.getInstrument().getRefusedImageCount(), 1);
    EXPECT_EQ (harness.getInstrument().getAcceptedImageCount(), 0);
    EXPECT_FALSE (harness.getReports().contains ("text InstructionsField Installation successful."));
    EXPECT_LT (harness.destroyEngine(), 3000.0);
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}

namespace
{
struct TransferCase
{
    Model model;
    const char* transferState;
    Phase image; ///< the one the transfer sends
    const char* cancelledText;
    Mode startMode;
};

void PrintTo (const TransferCase& c, std::ostream* out)
{
    *out << deviceNameOf (c.model) << ", " << c.transferState;
}

const TransferCase transferCases[] {
    { Model::quarn7, "DSP download", Phase::quarn7Dsp, "Update cancelled.", Mode::application },
    { Model::quarn7, "Panel erase", Phase::quarn7PanelErase, "Update cancelled.", Mode::panelUpdate },
    { Model::quarn7, "Panel download", Phase::quarn7Panel, "Update cancelled.", Mode::panelUpdate },
    { Model::aurelon, "Firmware download", Phase::aurelon, "Update cancelled", Mode::application },
};

std::string testName (const juce::String& text)
{
    return text.retainCharacters ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789").toStdString();
}

std::string caseName (const ::testing::TestParamInfo<TransferCase>& param)
{
    return testName (deviceNameOf (param.param.model) + " " + param.param.transferState);
}

/** A transcript's name for a run of the model that something happened to in the state. */
juce::String transcriptName (const juce::String& what, Model model, const juce::String& state)
{
    return what + "-" + (model == Model::quarn7 ? "quarn7-" : "aurelon-")
           + state.toLowerCase().replaceCharacters (" ,", "--").replace ("--", "-");
}

/** The installed version that lets a run start in the mode. */
juce::String installedFor (Mode mode)
{
    return mode == Mode::panelUpdate ? newVersion : "1.1.2";
}

class BuiltInTransfers : public ::testing::TestWithParam<TransferCase>
{
};
} // namespace

TEST_P (BuiltInTransfers, CancelGoesBackToIdle)
{
    const auto& c = GetParam();
    SimulatedRun run (c.model, c.startMode, {}, installedFor (c.startMode), transferRunSpeed, c.image);
    run.harness.start();

    ASSERT_TRUE (run.harness.waitForReport ("state " + juce::String (c.transferState), runMs));
    ASSERT_TRUE (run.harness.waitForProgress (10, runMs));
    run.harness.click();

    ASSERT_TRUE (run.reach ("Update cancelled")) << run.harness.getReports().joinIntoString ("\n");
    ASSERT_TRUE (run.reach ("Idle, no device"));
    EXPECT_TRUE (showedAsIn (run.harness, "Idle, no device", transcriptName ("cancelled", c.model, c.transferState)));
    EXPECT_TRUE (run.harness.getLogLines().contains ("Exit to _pendingState = 'Update cancelled' !!!"));
    EXPECT_FALSE (run.harness.getReports().contains ("state Download complete"));
}

INSTANTIATE_TEST_SUITE_P (EveryTransfer, BuiltInTransfers, ::testing::ValuesIn (transferCases), caseName);

namespace
{
struct UnplugCase
{
    Model model;
    const char* transferState;
    Phase image; ///< the one the transfer sends
    const char* afterUnplug; ///< where the machine goes when the cable is pulled mid-transfer
    const char* afterReplug; ///< and where when it comes back
};

void PrintTo (const UnplugCase& c, std::ostream* out)
{
    *out << deviceNameOf (c.model) << ", " << c.transferState;
}

std::string unplugName (const ::testing::TestParamInfo<UnplugCase>& param)
{
    return testName (deviceNameOf (param.param.model) + " " + param.param.transferState);
}

class BuiltInUnplug : public ::testing::TestWithParam<UnplugCase>
{
};
} // namespace

// Only the transfers whose instruction maps "No device": the panel transfers are followed by a
// fixed jump whatever happens.
TEST_P (BuiltInUnplug, UnpluggingDuringTheTransferBreaksTheConnection)
{
    const auto& c = GetParam();
    SimulatedRun run (c.model, Mode::application, builtInWithShortTimeout (c.model), "1.1.2", transferRunSpeed,
                      c.image);
    run.harness.start();

    ASSERT_TRUE (run.harness.waitForReport ("state " + juce::String (c.transferState), runMs));
    ASSERT_TRUE (run.harness.waitForProgress (30, runMs));
    run.harness.getInstrument().unplug();

    ASSERT_TRUE (run.reach (c.afterUnplug)) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (run.harness.getLogLines().contains ("Connection break !!!"));
    EXPECT_EQ (run.harness.getInstrument().getAcceptedImageCount(), 0);

    run.harness.getInstrument().plugIn();
    ASSERT_TRUE (run.reach (c.afterReplug)) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (run.harness, c.afterReplug, transcriptName ("unplugged", c.model, c.transferState)));
}

INSTANTIATE_TEST_SUITE_P (
    MappedTransfers, BuiltInUnplug,
    ::testing::Values (UnplugCase { Model::quarn7, "DSP download", Phase::quarn7Dsp, "Error, no device",
                                    "Idle, bootloader detected" },
                       UnplugCase { Model::aurelon, "Firmware download", Phase::aurelon, "Waiting for new firmware",
                                    "Error, bootloader detected" }),
    unplugName);

namespace
{
struct SilenceCase
{
    Model model;
    Mode startMode;
    const char* silentFrom;
    const char* expected;
    int timeoutSeconds = shortTimeoutSeconds; ///< 45: the built-in document's own
};

void PrintTo (const SilenceCase& c, std::ostream* out)
{
    *out << deviceNameOf (c.model) << ", " << c.silentFrom;
}

std::string silenceName (const ::testing::TestParamInfo<SilenceCase>& param)
{
    return testName (deviceNameOf (param.param.model) + " " + param.param.silentFrom);
}

class BuiltInSilence : public ::testing::TestWithParam<SilenceCase>
{
};
} // namespace

TEST_P (BuiltInSilence, InstrumentThatNeverComesBackTimesOut)
{
    const auto& c = GetParam();
    const auto document = c.timeoutSeconds == shortTimeoutSeconds ? builtInWithShortTimeout (c.model) : juce::String();
    SimulatedRun run (c.model, c.startMode, document, installedFor (c.startMode), wholeRunSpeed);

    // Inside the state's report, which the engine waits for before it polls: silent from the entry
    // on, at any speed.
    const auto entry = "state " + juce::String (c.silentFrom);
    auto& instrument = run.harness.getInstrument();
    double silentMs = -1.0;
    run.harness.setReportListener ([&] (const juce::String& line) {
        if (line == entry && silentMs < 0.0)
        {
            instrument.unplug();
            silentMs = Clock::current().nowMs();
        }
    });
    run.harness.start();

    ASSERT_TRUE (run.reach (c.silentFrom)) << run.harness.getReports().joinIntoString ("\n");
    ASSERT_TRUE (run.reach (c.expected)) << run.harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (showedAsIn (run.harness, c.expected, transcriptName ("silent", c.model, c.silentFrom)));
    EXPECT_GE (Clock::current().nowMs() - silentMs, c.timeoutSeconds * 1000.0 - 1000.0);
    EXPECT_FALSE (run.harness.getReports().contains ("state Download complete"));
}

INSTANTIATE_TEST_SUITE_P (
    EveryReattach, BuiltInSilence,
    ::testing::Values (
        SilenceCase { Model::quarn7, Mode::application, "Waiting for reattach, DSP", "Error, no device" },
        SilenceCase { Model::quarn7, Mode::panelUpdate, "Waiting for reattach, panel", "Error, no device" },
        SilenceCase { Model::aurelon, Mode::application, "Erase, waiting for reattach", "Idle, no device" },
        SilenceCase { Model::quarn7, Mode::application, "Waiting for erase", "Idle, no device", 45 },
        SilenceCase { Model::aurelon, Mode::application, "Waiting", "Idle, no device", 45 }),
    silenceName);

namespace
{
/** Every state of the built-in Quarn 7 machine. */
std::vector<std::string> quarn7States()
{
    FirmwareUpdater loader ("Quarn 7", false);
    juce::XmlDocument document (EngineHarness::builtInDocument());
    loader.parseXml (document);
    std::vector<std::string> names;

    for (const auto& [name, state] : loader.getStatesMachine()->_states)
        names.push_back (name.toStdString());

    return names;
}

std::string stateName (const ::testing::TestParamInfo<std::string>& param)
{
    return testName (param.param);
}

class BuiltInStop : public ::testing::TestWithParam<std::string>
{
};
} // namespace

// The machine starts in the state under test, on the instrument's ports, so that its transfers
// really send; the engine is deleted at several moments of the state and must end in time: as it
// reports the entry; 50 ms in, inside the first inquiry's wait of 1000 ms, in a transfer's first
// pause or in a wait; 1050 ms in, inside the alternative inquiry that follows that wait, or past
// half of a transfer. Later moments would find the same waits.
TEST_P (BuiltInStop, EngineEndsWithinItsLimitInEveryState)
{
    const juce::String state (GetParam());
    const auto document =
        EngineHarness::withAttribute (EngineHarness::builtInDocument(), "Quarn 7", {}, "initialState", state);

    for (const int afterMs : { 0, 50, 1050 })
    {
        SCOPED_TRACE (afterMs);
        EngineHarness harness (stopRunSpeed);
        TestSupport::JuceLoggerCapture juceLog;
        harness.addInstrument (Model::quarn7, Mode::application, "1.1.2", -1);
        harness.addDemoPackage (Model::quarn7, newVersion);
        juce::String port ("Quarn 7");
        FirmwareUpdater::_MIDISelector.selectMidiInputByName (port);
        FirmwareUpdater::_MIDISelector.selectMidiOutputByName (port);
        harness.createEngine (document);
        harness.start();

        ASSERT_TRUE (harness.waitForReport ("state " + state, runMs));
        TestSupport::runMessageLoopFor (afterMs);

        EXPECT_LT (harness.destroyEngine(), 3000.0);
        EXPECT_FALSE (juceLog.contains ("killing thread by force"));
    }
}

// The same on a machine slowed on purpose: each run of the engine thread is held as it ends until
// the owner has been told that the stop is late (bounded, so that a missing notice fails the test
// instead of hanging it). Both stops, the restart of advanced mode and the deletion, wait for the
// thread instead of killing it; the restart enters the state again.
TEST_P (BuiltInStop, EngineThatEndsLateIsWaitedForInEveryState)
{
    const juce::String state (GetParam());
    const auto document =
        EngineHarness::withAttribute (EngineHarness::builtInDocument(), "Quarn 7", {}, "initialState", state);
    EngineHarness harness (stopRunSpeed);
    TestSupport::JuceLoggerCapture juceLog;
    harness.addInstrument (Model::quarn7, Mode::application, "1.1.2", -1);
    harness.addDemoPackage (Model::quarn7, newVersion);
    juce::String port ("Quarn 7");
    FirmwareUpdater::_MIDISelector.selectMidiInputByName (port);
    FirmwareUpdater::_MIDISelector.selectMidiOutputByName (port);

    juce::WaitableEvent ownerTold;
    harness.setReportListener ([&] (const juce::String& line) {
        if (line.startsWith ("stop delayed "))
            ownerTold.signal();
    });
    harness.createEngine (document);
    harness.getEngine().setRunEndListener ([&] { ownerTold.wait (runMs); });
    harness.start();

    ASSERT_TRUE (harness.waitForReport ("state " + state, runMs));
    TestSupport::runMessageLoopFor (50);
    harness.getEngine().setAdvancedMode (true);
    EXPECT_TRUE (harness.getReports().contains ("stop delayed 1500"));

    ASSERT_TRUE (harness.waitForReport ("state " + state, runMs));
    TestSupport::runMessageLoopFor (50);
    harness.destroyEngine();
    EXPECT_TRUE (harness.getReports().contains ("stop delayed 3000"));
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}

INSTANTIATE_TEST_SUITE_P (EveryState, BuiltInStop, ::testing::ValuesIn (quarn7States()), stateName);

TEST_P (BuiltInTransfers, EngineEndsWithinItsLimitDuringTheTransfer)
{
    const auto& c = GetParam();
    SimulatedRun run (c.model, c.startMode, {}, installedFor (c.startMode), transferRunSpeed, c.image);
    run.harness.start();

    ASSERT_TRUE (run.harness.waitForReport ("state " + juce::String (c.transferState), runMs));
    ASSERT_TRUE (run.harness.waitForProgress (20, runMs));
    const auto accepted = run.harness.getInstrument().getAcceptedImageCount();

    // Within the limit because the stop cuts the transfer short, not because it was soon over.
    EXPECT_LT (run.harness.destroyEngine(), 3000.0);
    EXPECT_EQ (run.harness.getInstrument().getAcceptedImageCount(), accepted) << "the image was sent to its end";
}
