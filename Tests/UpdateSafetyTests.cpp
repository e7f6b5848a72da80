#include "EngineHarness.h"
#include "SimulatedFirmwareImage.h"
#include "TransferAudit.h"
#include "engine/UnfinishedUpdates.h"

#include "packages/FirmwarePackages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

// Faults on the line or at the instrument during an update of the built-in machines. Each fault
// strikes once; the owner must be told that the update did not finish (never of a success), be
// offered to try again, and the second attempt must really finish it.

namespace
{
using Model = SimulatedInstrument::Model;
using Mode = SimulatedInstrument::Mode;
using Phase = SimulatedFirmwareImage::Phase;
using ImageFault = SimulatedInstrument::ImageFault;

constexpr int runMs = 90000;
constexpr int cableOutMs = 2000;
const juce::String newVersion ("1.2.0");

enum class Fault
{
    corruptImage,   ///< the image of the phase arrives with a changed byte and is refused
    loseImage,      ///< the image of the phase never reaches the instrument
    cableOutAtEntry ///< the cable is out for cableOutMs as the state is entered
};

struct FaultCase
{
    const char* name;
    Model model;
    Fault fault;
    Phase phase;        ///< the image struck by an image fault
    const char* state;  ///< the state whose entry pulls the cable
    const char* toldIn; ///< where the owner learns that the update did not finish
    const char* toldText;
};

const char* const quarn7Failed = "The installation failed.  To try the installation again, click the Install button.";
const char* const aurelonFailed = "Something went wrong when performing the update. Try installing again.";

const FaultCase faultCases[] {
    { "Quarn7PanelImageRefused", Model::quarn7, Fault::corruptImage, Phase::quarn7Panel, "",
      "Error, panel not installed", quarn7Failed },
    { "Quarn7CableOutAsPanelDownloadStarts", Model::quarn7, Fault::cableOutAtEntry, Phase::quarn7Panel,
      "Panel download", "Error, panel not installed", quarn7Failed },
    { "Quarn7PanelEraseImageLost", Model::quarn7, Fault::loseImage, Phase::quarn7PanelErase, "",
      "Error, panel not installed", quarn7Failed },
    { "Quarn7CableOutAsPanelEraseStarts", Model::quarn7, Fault::cableOutAtEntry, Phase::quarn7PanelErase,
      "Panel erase", "Error, panel not installed", quarn7Failed },
    { "Quarn7DspImageRefused", Model::quarn7, Fault::corruptImage, Phase::quarn7Dsp, "",
      "Error, bootloader detected", quarn7Failed },
    { "Quarn7CableOutAsDspDownloadStarts", Model::quarn7, Fault::cableOutAtEntry, Phase::quarn7Dsp, "DSP download",
      "Error, bootloader detected", quarn7Failed },
    { "AurelonImageRefused", Model::aurelon, Fault::corruptImage, Phase::aurelon, "", "Error, bootloader detected",
      aurelonFailed },
    { "AurelonCableOutAsDownloadStarts", Model::aurelon, Fault::cableOutAtEntry, Phase::aurelon,
      "Firmware download", "Error, bootloader detected", aurelonFailed },
};

void PrintTo (const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string caseName (const ::testing::TestParamInfo<FaultCase>& param)
{
    return param.param.name;
}

juce::String deviceNameOf (Model model)
{
    return model == Model::quarn7 ? "Quarn 7" : "Aurelon";
}

juce::String successLineOf (Model model)
{
    return juce::String ("text InstructionsField ")
           + (model == Model::quarn7 ? "Installation successful." : "Update successful.");
}

class UpdateUnderFault : public ::testing::TestWithParam<FaultCase>
{
protected:
    ~UpdateUnderFault() override
    {
        EXPECT_LT (harness.destroyEngine(), 3000.0);
        EXPECT_FALSE (juceLog.contains ("killing thread by force"));
    }

    /** Pumps until the state has been entered or a success is shown; true for the state. */
    bool toldBeforeAnySuccess (const juce::String& state, const juce::String& successLine)
    {
        const auto stateLine = "state " + state;
        TestSupport::runMessageLoopUntil (
            [&] { return harness.getReports().contains (stateLine) || harness.getReports().contains (successLine); },
            runMs);

        const auto& reports = harness.getReports();
        return reports.contains (stateLine)
               && (! reports.contains (successLine) || reports.indexOf (stateLine) < reports.indexOf (successLine));
    }

    // Whole updates, forty times faster than real time.
    EngineHarness harness { 40.0 };
    TestSupport::JuceLoggerCapture juceLog;
};
} // namespace

TEST_P (UpdateUnderFault, OwnerIsToldAndTheSecondAttemptFinishes)
{
    const auto& c = GetParam();
    auto& instrument = harness.addInstrument (c.model);
    harness.addDemoPackage (c.model, newVersion);
    harness.createEngine ({}, deviceNameOf (c.model));

    if (c.fault == Fault::cableOutAtEntry)
    {
        // Inside the state's report, which the engine waits for before it runs the instructions.
        const auto entry = "state " + juce::String (c.state);
        harness.setReportListener ([&instrument, entry] (const juce::String& line) {
            if (line == entry && instrument.isPlugged())
                instrument.unplug();
        });
    }
    else
    {
        instrument.injectImageFault (c.phase, c.fault == Fault::loseImage ? ImageFault::lose : ImageFault::corrupt);
    }

    harness.start();

    if (c.fault == Fault::cableOutAtEntry)
    {
        const auto nothingSent = "No MIDI output for '" + SimulatedFirmwareImage::entryName (c.phase, newVersion)
                                 + "': nothing sent";
        ASSERT_TRUE (harness.waitForReport ("state " + juce::String (c.state), runMs));
        harness.setReportListener (nullptr);
        TestSupport::runMessageLoopFor (cableOutMs);

        // At this speed its 2 s out are 50 ms of real time: the cable stays out until the engine,
        // however late it runs, has found no output for the transfer.
        ASSERT_TRUE (TestSupport::runMessageLoopUntil (
            [&] { return harness.getLogLines().contains (nothingSent); }, runMs))
            << harness.getLogLines().joinIntoString ("\n");
        instrument.plugIn();
    }

    const auto success = successLineOf (c.model);
    ASSERT_TRUE (toldBeforeAnySuccess (c.toldIn, success)) << harness.getReports().joinIntoString ("\n");
    ASSERT_TRUE (harness.waitForSettled (c.toldIn, runMs));
    EXPECT_TRUE (harness.reportedInOrder ({ "state " + juce::String (c.toldIn),
                                            "text InstructionsField " + juce::String (c.toldText),
                                            "button InstallCancel Install enabled" }));

    // The owner clicks Install; this time nothing goes wrong.
    ASSERT_TRUE (harness.waitForSettled ("Download complete", runMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (harness.reportedInOrder ({ "state Download complete", "text InstalledVersion " + newVersion, success }));
    EXPECT_EQ (std::count (harness.getReports().begin(), harness.getReports().end(), success), 1);
    EXPECT_TRUE (instrument.holdsWhole (newVersion)) << instrument.describeContents();
}

INSTANTIATE_TEST_SUITE_P (EveryFault, UpdateUnderFault, ::testing::ValuesIn (faultCases), caseName);

// A transfer that finds no output sends nothing: it is no completed transfer, so its end polling
// must not run and declare it done.
//==============================================================================
namespace
{
struct TwoInstrumentsCase
{
    const char* name;
    Model model;
    const char* otherVersion;
    bool cablePulledDuringTheTransfer;
};

const TwoInstrumentsCase twoInstrumentsCases[] {
    { "Quarn7OtherUpToDate", Model::quarn7, "1.2.0", false },
    { "Quarn7OtherAlike", Model::quarn7, "1.1.2", false },
    { "AurelonOtherUpToDate", Model::aurelon, "1.2.0", false },
    { "AurelonOtherAlike", Model::aurelon, "1.1.2", false },
    { "Quarn7CablePulled", Model::quarn7, "1.2.0", true },
    { "AurelonCablePulled", Model::aurelon, "1.2.0", true },
};

void PrintTo (const TwoInstrumentsCase& c, std::ostream* out)
{
    *out << c.name;
}

class TwoInstrumentsOfOneModel : public ::testing::TestWithParam<TwoInstrumentsCase>
{
protected:
    ~TwoInstrumentsOfOneModel() override { EXPECT_LT (harness.destroyEngine(), 3000.0); }

    EngineHarness harness { 40.0 };
};
} // namespace

// Their ports have one name. The update goes to the instrument found first, which its owner
// restarts as the window asks; the other, there all along, is never taken for it: not when the
// instrument restarts, nor when its cable is pulled during a transfer (the harness fails the test
// for anything of the update at the other, and for a success the instrument does not bear out).
TEST_P (TwoInstrumentsOfOneModel, TheUpdateGoesToTheInstrumentAndNothingToTheOther)
{
    const auto& c = GetParam();
    auto& instrument = harness.addInstrument (c.model);
    harness.addOtherInstrument (c.model, Mode::application, c.otherVersion);
    harness.addDemoPackage (c.model, newVersion);
    harness.createEngine ({}, deviceNameOf (c.model));
    harness.start();

    if (! c.cablePulledDuringTheTransfer)
    {
        ASSERT_TRUE (harness.waitForSettled ("Download complete", runMs)) << harness.getReports().joinIntoString ("\n");
        EXPECT_TRUE (harness.getReports().contains (successLineOf (c.model)));
        EXPECT_TRUE (instrument.holdsWhole (newVersion));
        return;
    }

    ASSERT_TRUE (harness.waitForProgress (5, runMs)) << harness.getReports().joinIntoString ("\n");
    instrument.unplug();
    ASSERT_TRUE (TestSupport::runMessageLoopUntil (
        [&] { return harness.getLogLines().contains ("Connection break !!!"); }, runMs))
        << harness.getLogLines().joinIntoString ("\n");

    // Long enough at this speed for the machine to look for it through its timeouts.
    TestSupport::runMessageLoopFor (60000);
    EXPECT_FALSE (harness.getReports().contains (successLineOf (c.model)));
}

INSTANTIATE_TEST_SUITE_P (EveryModel, TwoInstrumentsOfOneModel, ::testing::ValuesIn (twoInstrumentsCases),
                          [] (const ::testing::TestParamInfo<TwoInstrumentsCase>& param) { return std::string (param.param.name); });

//==============================================================================
// The cable lost after the DSP image and kept out past the machine's timeout: the updater falls
// back to its idle states, and only its record says that this Quarn 7, whose DSP now reports the
// new version, did not finish its update. The owner installs again; then it has finished.
TEST (UnfinishedUpdate, IsRecordedPerInstrumentUntilTheUpdateHasFinished)
{
    EngineHarness harness (40.0);
    auto& instrument = harness.addInstrument (Model::quarn7);
    harness.addDemoPackage (Model::quarn7, newVersion);
    harness.createEngine();
    harness.setReportListener ([&instrument] (const juce::String& line) {
        if (line == "state Waiting for reattach, DSP" && instrument.isPlugged())
            instrument.unplug();
    });
    harness.start();

    ASSERT_TRUE (harness.waitForSettled ("Error, no device", runMs)) << harness.getReports().joinIntoString ("\n");
    harness.setReportListener (nullptr);
    ASSERT_TRUE (harness.waitForSettled ("Idle, no device", runMs));

    const auto record = UnfinishedUpdates::find ("Quarn 7", "USB " + instrument.getLocation());
    ASSERT_TRUE (record.has_value());
    EXPECT_EQ (record->version, newVersion);
    EXPECT_EQ (record->state, "DSP download") << "the state of the last step sent";
    EXPECT_TRUE (record->instrument.startsWith ("Quarn 7 (virtual port ")) << record->instrument;
    EXPECT_EQ (UnfinishedUpdates::findAll ("Quarn 7").size(), 1u);
    EXPECT_TRUE (UnfinishedUpdates::findAll ("Aurelon").empty());

    // Plugged in again it reports the new version, its panel still the old one; the owner follows
    // the instructions and the update runs again to its end.
    instrument.plugIn();
    ASSERT_TRUE (harness.waitForSettled ("Download complete", runMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (instrument.holdsWhole (newVersion));
    EXPECT_FALSE (UnfinishedUpdates::find ("Quarn 7", "USB " + instrument.getLocation()).has_value());
    EXPECT_TRUE (harness.getLogLines().contains ("The update of the Quarn 7 at USB " + instrument.getLocation()
                                                 + " has finished"));
    EXPECT_LT (harness.destroyEngine(), 3000.0);
}

TEST (UnfinishedUpdates, AreTheUsersOwnFilesAndOnlyWhatWasWrittenIsRead)
{
    TestSupport::TemporaryLogFolder log;
    const UnfinishedUpdates::Record record { "Quarn 7", "USB 1-1", "Quarn 7 MIDI 1 (client 24:0, USB 1-1)", "1.2.0",
                                             "Panel erase", "2026-12-18T10:00:00.000Z" };
    juce::String error;
    ASSERT_TRUE (UnfinishedUpdates::keep (record, error)) << error;
    EXPECT_EQ (UnfinishedUpdates::find ("Quarn 7", "USB 1-1"), record);
    EXPECT_FALSE (UnfinishedUpdates::find ("Quarn 7", "USB 1-2").has_value());
    EXPECT_FALSE (UnfinishedUpdates::find ("Aurelon", "USB 1-1").has_value());

    // A place is a name from the system: it names no other file, and a line break starts no field.
    const UnfinishedUpdates::Record odd { "Quarn 7", "../../x\nstate: forged", "", "1.2.0", "DSP download", "" };
    ASSERT_TRUE (UnfinishedUpdates::keep (odd, error)) << error;
    const auto read = UnfinishedUpdates::find ("Quarn 7", "../../x\nstate: forged");
    EXPECT_FALSE (read.has_value()) << "a place with a line break is not read back as it was written";

    for (const auto& file : UnfinishedUpdates::folder().findChildFiles (juce::File::findFiles, false))
        EXPECT_TRUE (file.getFileName().containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789-.")) << file.getFileName();

    const auto folderMode = juce::File (UnfinishedUpdates::folder()).getFullPathName();
    struct stat status;
    ASSERT_EQ (::stat (folderMode.toRawUTF8(), &status), 0);
    EXPECT_EQ (status.st_mode & 0777, 0700u);

    // What is no record written here is none: a link, a file too long, bytes that are no text.
    const auto recordFile = UnfinishedUpdates::folder().findChildFiles (juce::File::findFiles, false, "*.record");

    for (const auto& file : recordFile)
    {
        struct stat fileStatus;
        ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &fileStatus), 0);
        EXPECT_EQ (fileStatus.st_mode & 0777, 0600u);
    }

    const auto path = UnfinishedUpdates::folder().getChildFile (recordFile.getFirst().getFileName());
    const auto kept = path.loadFileAsString();

    struct Spoil
    {
        const char* what;
        std::function<void()> spoil;
    };

    TestSupport::TemporaryFolder elsewhere;
    const Spoil spoils[] = {
        { "a link to a file elsewhere", [&] {
             const auto target = elsewhere / "target";
             target.replaceWithText (kept);
             path.deleteFile();
             ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), path.getFullPathName().toRawUTF8()), 0);
         } },
        { "too long", [&] { path.replaceWithText (kept + juce::String::repeatedString ("x", 5000)); } },
        { "no UTF-8", [&] { path.replaceWithData ("model: Quarn 7\nplace: \xf0\xf0\n", 32); } },
    };

    for (const auto& spoil : spoils)
    {
        UnfinishedUpdates::forget ("Quarn 7", "USB 1-1");
        ASSERT_TRUE (UnfinishedUpdates::keep (record, error)) << error;
        spoil.spoil();
        EXPECT_FALSE (UnfinishedUpdates::find ("Quarn 7", "USB 1-1").has_value()) << spoil.what;
        path.deleteFile();
    }

    ASSERT_TRUE (UnfinishedUpdates::keep (record, error)) << error;
    UnfinishedUpdates::forget ("Quarn 7", "USB 1-1");
    EXPECT_FALSE (UnfinishedUpdates::find ("Quarn 7", "USB 1-1").has_value());
}

TEST (TransferWithoutOutput, IsNotTakenForACompletedOne)
{
    EngineHarness harness (20.0); // it only waits for the instrument
    TestSupport::JuceLoggerCapture juceLog;
    auto& instrument = harness.addInstrument (Model::quarn7, Mode::bootloader, "1.1.2", -1);
    harness.addDemoPackage (Model::quarn7, newVersion);
    juce::String port ("Quarn 7");
    FirmwareUpdater::_MIDISelector.selectMidiInputByName (port);
    FirmwareUpdater::_MIDISelector.selectMidiOutputByName (port);
    instrument.unplug();

    harness.createEngine (R"xml(<FirmwareUpdaters>
        <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                         initialState="Transfer" timeout="45" timeoutState="Transfer">
            <State name="Transfer" pollingMode="MIDI Device inquiry">
                <SendSysEx messageKind="quarn7-fw2-$(version)" endPollingMode="MIDI Device inquiry">
                    <PollingState value="Bootloader detected" gotoState="Taken for sent"/>
                </SendSysEx>
                <PollingState value="Bootloader detected" gotoState="Not sent"/>
            </State>
            <State name="Taken for sent" pollingMode="none"/>
            <State name="Not sent" pollingMode="none"/>
        </FirmwareUpdater>
    </FirmwareUpdaters>)xml");
    harness.start();

    ASSERT_TRUE (harness.waitForReport ("state Transfer", runMs));
    TestSupport::runMessageLoopFor (cableOutMs);

    // The cable stays out until the transfer has found no output, however late the engine runs.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil (
        [&] { return harness.getLogLines().contains ("No MIDI output for 'quarn7-fw2-1.2.0.syx': nothing sent"); },
        runMs));
    instrument.plugIn();

    EXPECT_TRUE (harness.waitForSettled ("Not sent", runMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_FALSE (harness.getReports().contains ("state Taken for sent"));
    EXPECT_EQ (instrument.getAcceptedImageCount() + instrument.getRefusedImageCount(), 0);
    EXPECT_LT (harness.destroyEngine(), 3000.0);
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}

namespace
{
/** An image cut into blocks as the sender cuts it: the padding stays unsent, and fewer than two
    full blocks left go out as one. */
std::vector<juce::MemoryBlock> blocksOf (const juce::MemoryBlock& image, int blockSize)
{
    std::vector<juce::MemoryBlock> blocks;
    const auto* bytes = static_cast<const juce::uint8*> (image.getData());
    int offset = 0;
    int remaining = (int) image.getSize() - 2;

    while (remaining > 0)
    {
        const auto length = remaining - blockSize < blockSize ? remaining : blockSize;
        blocks.emplace_back (bytes + offset, (size_t) length);
        offset += length;
        remaining -= length;
    }

    return blocks;
}

struct AuditCase
{
    const char* name;
    int earlyBlock;       ///< this block comes a millisecond before its pause is over
    int changedBlock;     ///< this block arrives with a changed byte
    bool swapLastTwo;     ///< the last two blocks arrive in each other's place
    int cutAfter;         ///< an inquiry follows this block, and the rest never comes
    bool linkLostMidway;  ///< the cable is pulled in the middle; the rest comes all the same
    float waitTimeMs;     ///< the transfer's wait time
    float pacedWithMs;    ///< the wait time the blocks are paced with
    const char* violation; ///< the start of the one violation expected, or empty for none
    double afterLastMs = 5000.0; ///< the next message comes this long after the last block's pause
    int otherProgramAfter = -1;  ///< another program's note comes right after this block
};

const AuditCase auditCases[] {
    { "PacedAsTheSenderPaces", -1, -1, false, -1, false, 0.02f, 0.02f, "" },
    { "PacedWithItsWaitTime", -1, -1, false, -1, false, 2.5f, 2.5f, "" },
    { "CutShortByACancel", -1, -1, false, 5, false, 0.0f, 0.0f, "" },
    { "BlockAMillisecondTooSoon", 7, -1, false, -1, false, 0.0f, 0.0f, "block 8 came" },
    { "FirstBlockFollowedTooSoon", 1, -1, false, -1, false, 0.0f, 0.0f, "block 2 came" },
    { "WaitTimeLeftOut", -1, -1, false, -1, false, 2.5f, 0.0f, "block 2 came" },
    { "ByteChangedOnTheWay", -1, 9, false, -1, false, 0.0f, 0.0f, "the " },
    { "BlocksOutOfOrder", -1, -1, true, -1, false, 0.0f, 0.0f, "the " },
    { "RestAfterTheLinkCameBack", -1, -1, false, -1, true, 0.0f, 0.0f, "a block of 256 bytes that starts no image" },
    { "NextMessageJustAfterTheLastPause", -1, -1, false, -1, false, 2.5f, 2.5f, "", 0.0 },
    { "NextMessageBeforeTheLastPauseIsOver", -1, -1, false, -1, false, 2.5f, 2.5f,
      "a message came", -1.0 },
    { "AnotherProgramWritesMidImage", -1, -1, false, -1, false, 0.0f, 0.0f, "", 5000.0, 6 },
};

void PrintTo (const AuditCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string auditCaseName (const ::testing::TestParamInfo<AuditCase>& param)
{
    return param.param.name;
}

class AuditOfATransfer : public ::testing::TestWithParam<AuditCase>
{
};
} // namespace

TEST_P (AuditOfATransfer, FindsWhatWouldHarmTheOwner)
{
    const auto& c = GetParam();
    const auto image = SimulatedFirmwareImage::make (Phase::quarn7Dsp, newVersion);
    auto blocks = blocksOf (image, 256);
    ASSERT_GT (blocks.size(), 12u);

    TransferAudit audit;
    audit.expectImage (SimulatedFirmwareImage::make (Phase::quarn7Panel, newVersion));
    audit.expectImage (image, c.waitTimeMs);

    if (c.changedBlock >= 0)
        static_cast<juce::uint8*> (blocks[(size_t) c.changedBlock].getData())[100] ^= 0x01;

    if (c.swapLastTwo)
        std::swap (blocks[blocks.size() - 2], blocks[blocks.size() - 3]);

    const juce::uint8 inquiry[] { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
    audit.received (inquiry, (int) sizeof (inquiry), 0.0);
    double atMs = 1000.0;

    for (size_t i = 0; i < blocks.size(); ++i)
    {
        if ((int) i == c.earlyBlock)
            atMs -= 1.0;

        if (c.linkLostMidway && i == blocks.size() / 2)
            audit.linkLost();

        audit.received (static_cast<const juce::uint8*> (blocks[i].getData()), (int) blocks[i].getSize(), atMs);

        if ((int) i == c.otherProgramAfter)
        {
            const TransferAudit::OtherProgram otherProgram;
            const juce::uint8 note[] { 0x90, 0x40, 0x64 };
            audit.received (note, (int) sizeof (note), atMs + 1.0);
        }

        atMs += TransferAudit::minimumPauseMs ((int) blocks[i].getSize(), c.pacedWithMs);

        if ((int) i == c.earlyBlock)
            atMs += 1.0;

        if ((int) i == c.cutAfter)
        {
            audit.received (inquiry, (int) sizeof (inquiry), atMs + 3000.0);
            break;
        }
    }

    audit.received (inquiry, (int) sizeof (inquiry), atMs + c.afterLastMs);
    const auto violations = audit.takeViolations();

    if (juce::String (c.violation).isEmpty())
    {
        EXPECT_TRUE (violations.isEmpty()) << violations.joinIntoString ("\n");
    }
    else
    {
        ASSERT_GE (violations.size(), 1) << c.violation;
        EXPECT_TRUE (violations[0].startsWith (c.violation)) << violations.joinIntoString ("\n");
    }

    EXPECT_TRUE (audit.takeViolations().isEmpty());
}

INSTANTIATE_TEST_SUITE_P (Faults, AuditOfATransfer, ::testing::ValuesIn (auditCases), auditCaseName);

// A block still on its way as the cable goes out (or the power goes off), before the ports have
// vanished, reaches no instrument: it is no violation. (A fault campaign found it.)
TEST (AuditOfATransfer, ABlockIntoALinkThatIsGoingIsNoViolation)
{
    VirtualMidiServices services;
    auto instrument = SimulatedInstrument::create (Model::aurelon, services, SimulatedInstrument::Mode::bootloader);
    const auto image = SimulatedFirmwareImage::make (Phase::aurelon, "1.2.0");
    const auto* bytes = static_cast<const juce::uint8*> (image.getData());
    instrument->getTransferAudit().expectImage (image);

    instrument->receivedFromHost (bytes, 256);
    instrument->unplug();
    instrument->receivedFromHost (bytes + 256, 256);
    EXPECT_TRUE (instrument->getTransferAudit().takeViolations().isEmpty());
}

// The wait time an image is audited with is that of the transfers of the machine that send it.
TEST (AuditOfATransfer, EachImageIsHeldToTheWaitTimeOfItsOwnTransfer)
{
    TestSupport::TemporaryFolder folder;
    const auto package = folder / "aurelon.tfw";
    ASSERT_EQ (DemoPackages::write (package, Model::aurelon, newVersion), "");
    FirmwareUpdater loader ("Quarn 7", false);
    loader.parseXmlText (EngineHarness::minimalDocument (R"xml(<State name="A" pollingMode="none">
                                                                 <SendSysEx messageKind="aurln-fw-$(version)" waitTime="40"/>
                                                               </State>)xml"));

    TransferAudit audit;
    audit.expectImagesOf (package, loader.getStatesMachine(), newVersion);
    const auto blocks = blocksOf (SimulatedFirmwareImage::make (Phase::aurelon, newVersion), 256);
    ASSERT_GE (blocks.size(), 2u);

    for (const double pauseMs : { 98.0 + 40.0, 98.0 + 39.0 })
    {
        audit.received (static_cast<const juce::uint8*> (blocks[0].getData()), (int) blocks[0].getSize(), 0.0);
        audit.received (static_cast<const juce::uint8*> (blocks[1].getData()), (int) blocks[1].getSize(), pauseMs);
        audit.linkLost();
    }

    const auto violations = audit.takeViolations();
    ASSERT_EQ (violations.size(), 1) << violations.joinIntoString ("\n");
    EXPECT_TRUE (violations[0].startsWith ("block 2 came 137.000 ms after the one before, whose 256 bytes need 138 ms"))
        << violations[0];
}

// After a success, every image and device command is counted apart; inquiries are not. Each
// destructive step (an erase, a panel command, the start of an image) is told as it comes, and
// another program's bytes are not the updater's.
TEST (AuditOfATransfer, TellsDestructiveStepsAndWhatCameAfterTheSuccess)
{
    TransferAudit audit;
    const auto image = SimulatedFirmwareImage::make (Phase::aurelon, newVersion);
    audit.expectImage (image);
    juce::StringArray steps;
    audit.setDestructiveStepListener ([&] (const juce::String& step) { steps.add (step); });

    const auto send = [&] (std::vector<juce::uint8> bytes, double atMs) { audit.received (bytes.data(), (int) bytes.size(), atMs); };
    const std::vector<juce::uint8> inquiry { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
    const std::vector<juce::uint8> erase { 0xF0, 0x04, 0x0B, 0x11, 0xF7 };
    const std::vector<juce::uint8> panelCommand { 0xF0, 0x04, 0x0C, 0x31, 0x00, 0xF7 };
    const auto firstBlock = blocksOf (image, 256)[0];
    const std::vector<juce::uint8> header (static_cast<const juce::uint8*> (firstBlock.getData()),
                                           static_cast<const juce::uint8*> (firstBlock.getData()) + firstBlock.getSize());

    send (inquiry, 0.0);
    send (erase, 10.0);
    send (header, 20.0);
    audit.linkLost();
    EXPECT_EQ (steps, juce::StringArray ({ "erase", "image" }));
    EXPECT_TRUE (audit.takeSentAfterSuccess().isEmpty());

    audit.successShown();
    send (inquiry, 1000.0);
    send (panelCommand, 1100.0);
    {
        const TransferAudit::OtherProgram otherProgram;
        send (erase, 1200.0);
    }
    send (erase, 1300.0);
    send (header, 1400.0);
    EXPECT_EQ (steps, juce::StringArray ({ "erase", "image", "panel update state", "erase", "image" }));
    EXPECT_EQ (audit.takeSentAfterSuccess(), juce::StringArray ({ "a panel update state command", "an erase command",
                                                                  "the first block of an image (256 bytes)" }));
    EXPECT_TRUE (audit.takeViolations().isEmpty());
}

TEST (AuditOfATransfer, PauseIsTheSendersTruncatedPerBytePause)
{
    EXPECT_EQ (TransferAudit::minimumPauseMs (256), 98);
    EXPECT_EQ (TransferAudit::minimumPauseMs (511), 196);
    EXPECT_EQ (TransferAudit::minimumPauseMs (125), 48);
    EXPECT_EQ (TransferAudit::minimumPauseMs (2), 0);
    EXPECT_EQ (TransferAudit::minimumPauseMs (256, 0.5f), 98);
    EXPECT_EQ (TransferAudit::minimumPauseMs (256, 2.5f), 100);
}

// A real transfer with a wait time of whole milliseconds passes the audit, which holds it to that
// wait (the harness fails the test for any violation). Three times faster than real time: the
// wait time is still 1 ms of real time after each block, and a sender that leaves it out still
// has some 40 of its 47 blocks come too soon on two busy cores.
TEST (AuditOfATransfer, PassesARealSenderWithAWaitTime)
{
    EngineHarness harness (3.0);
    auto& instrument = harness.addInstrument (Model::quarn7, Mode::bootloader, "1.1.2", -1);
    harness.addDemoPackage (Model::quarn7, newVersion);
    juce::String port ("Quarn 7");
    FirmwareUpdater::_MIDISelector.selectMidiInputByName (port);
    FirmwareUpdater::_MIDISelector.selectMidiOutputByName (port);
    harness.createEngine (R"xml(<FirmwareUpdaters>
        <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                         initialState="Transfer" timeout="45" timeoutState="Transfer">
            <State name="Transfer" pollingMode="none">
                <SendSysEx messageKind="quarn7-fw2-$(version)" packetSize="100" waitTime="3"/>
                <GotoState state="Sent"/>
            </State>
            <State name="Sent" pollingMode="none"/>
        </FirmwareUpdater>
    </FirmwareUpdaters>)xml");
    harness.start();

    ASSERT_TRUE (harness.waitForSettled ("Sent", runMs));
    EXPECT_EQ (instrument.getAcceptedImageCount(), 1);
    EXPECT_LT (harness.destroyEngine(), 3000.0);
}

// The harness itself counts a success that the instrument does not bear out.
TEST (SuccessShown, WhileTheInstrumentIsNotUpdatedIsAViolation)
{
    EngineHarness harness;
    harness.addInstrument (Model::quarn7, Mode::panelUpdate, newVersion, -1);
    harness.addDemoPackage (Model::quarn7, newVersion);
    harness.createEngine (R"xml(<FirmwareUpdaters>
        <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                         initialState="Done" timeout="45" timeoutState="Done">
            <State name="Done" pollingMode="none">
                <TextField name="InstructionsField" text="Installation successful."/>
            </State>
        </FirmwareUpdater>
    </FirmwareUpdaters>)xml");
    harness.start();

    ASSERT_TRUE (harness.waitForSettled ("Done", runMs));
    EXPECT_EQ (harness.takeSafetyViolations(),
               juce::StringArray ("\"Installation successful.\" shown while the instrument holds application 1.2.0, "
                                  "panel 1.2.0 (erased) (chosen: 1.2.0)"));
    EXPECT_LT (harness.destroyEngine(), 3000.0);
}

namespace
{
struct MissingImageCase
{
    const char* name;
    Model model;
    const char* digestListPrefix;          ///< the package's model, as its digest list names it
    std::vector<Phase> imagesInThePackage; ///< of the package's version
    std::vector<Phase> imagesOfAnotherVersion;
    const char* refusedIn; ///< the state of the update's first erase or transfer
};

const MissingImageCase missingImageCases[] {
    { "AurelonImage", Model::aurelon, "aurln-fw-", {}, { Phase::aurelon }, "Firmware erase" },
    { "Quarn7PanelEraseImage", Model::quarn7, "quarn7-fw-", { Phase::quarn7Dsp, Phase::quarn7Panel }, {},
      "DSP download" },
    { "Quarn7PackageForAnAurelon", Model::aurelon, "quarn7-fw-",
      { Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel }, {}, "Firmware erase" },
};

void PrintTo (const MissingImageCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string missingImageName (const ::testing::TestParamInfo<MissingImageCase>& param)
{
    return param.param.name;
}

class PackageWithoutAnImage : public ::testing::TestWithParam<MissingImageCase>
{
};
} // namespace

// A package whose digests match but that lacks an image the machine sends is not offered. An
// engine started all the same (no package chosen) must not erase or send anything: nothing is
// begun that cannot be finished, and the owner is told instead of waiting without end.
TEST_P (PackageWithoutAnImage, IsNotOfferedAndNothingIsSentWithoutIt)
{
    const auto& c = GetParam();
    EngineHarness harness (20.0); // a whole update, twenty times faster than real time
    TestSupport::JuceLoggerCapture juceLog;
    auto& instrument = harness.addInstrument (c.model);
    std::vector<PackageWriter::Entry> entries;

    for (const auto phase : c.imagesInThePackage)
        entries.push_back ({ SimulatedFirmwareImage::entryName (phase, newVersion),
                             SimulatedFirmwareImage::make (phase, newVersion) });

    for (const auto phase : c.imagesOfAnotherVersion)
        entries.push_back ({ SimulatedFirmwareImage::entryName (phase, "1.1.0"), SimulatedFirmwareImage::make (phase, "1.1.0") });

    harness.addPackage (c.digestListPrefix + newVersion + ".sha", entries);
    harness.createEngine ({}, deviceNameOf (c.model));
    EXPECT_TRUE (harness.getEngine().getAvailableFirmwares().isEmpty());
    harness.start();

    const auto told = "text InstructionsField The update was stopped before anything was sent to the "
                      + deviceNameOf (c.model) + ": no firmware package is chosen.";
    ASSERT_TRUE (harness.waitForReport (told, runMs)) << harness.getReports().joinIntoString ("\n");
    TestSupport::runMessageLoopFor (20000);
    EXPECT_EQ (harness.getTransitions().back().second, juce::String (c.refusedIn));
    EXPECT_FALSE (harness.getReports().contains (successLineOf (c.model)));
    EXPECT_EQ (instrument.getEraseCommandCount(), 0);
    EXPECT_EQ (instrument.getAcceptedImageCount() + instrument.getRefusedImageCount(), 0);
    EXPECT_EQ (instrument.getMode(), Mode::bootloader);
    EXPECT_EQ (instrument.describeContents(), "bootloader, application 1.1.2"); // the owner's restart only
    EXPECT_LT (harness.destroyEngine(), 3000.0);
    EXPECT_FALSE (juceLog.contains ("killing thread by force"));
}

INSTANTIATE_TEST_SUITE_P (EveryMachine, PackageWithoutAnImage, ::testing::ValuesIn (missingImageCases),
                          missingImageName);

// A package is offered to a machine only when it holds every image that the machine's transfers
// ask for at its version, and the chosen one is read again before a state's first erase or
// transfer: an owner of both models must never see one instrument erased by the other's package.
namespace
{
struct PackageOnDesktop
{
    const char* file;
    Model model;
    const char* version;
    bool withoutLastImage = false; ///< a Quarn 7 package without its panel image
};

void writePackage (const juce::File& folder, const PackageOnDesktop& package)
{
    const auto file = folder.getChildFile (package.file);

    if (! package.withoutLastImage)
    {
        ASSERT_EQ (DemoPackages::write (file, package.model, package.version), "");
        return;
    }

    std::vector<PackageWriter::Entry> images;

    for (auto phase : { Phase::quarn7Dsp, Phase::quarn7PanelErase })
        images.push_back ({ SimulatedFirmwareImage::entryName (phase, package.version),
                            SimulatedFirmwareImage::make (phase, package.version) });

    ASSERT_EQ (PackageWriter::write (file, "quarn7-fw-" + juce::String (package.version) + ".sha", images), "");
}

struct DesktopCase
{
    const char* name;
    Model machine;
    std::vector<PackageOnDesktop> packages;
    juce::StringArray offered;       ///< the versions offered, oldest first
    juce::StringArray offeredFiles;  ///< the package file behind each
    juce::StringArray skipped;       ///< each package file left out, with the image it lacks
};

const DesktopCase desktopCases[] {
    { "WrongModelAlone", Model::aurelon, { { "q.tfw", Model::quarn7, "1.3.0" } }, {}, {},
      { "q.tfw: it is no package for the Aurelon at version 1.3.0: it has no image aurln-fw-1.3.0.syx (sent by "
        "state 'Firmware download')" } },
    { "WrongModelNewerThanTheRightOne", Model::aurelon,
      { { "a.tfw", Model::aurelon, "1.2.0" }, { "q.tfw", Model::quarn7, "1.3.0" } }, { "1.2.0" }, { "a.tfw" },
      { "q.tfw: it is no package for the Aurelon at version 1.3.0" } },
    { "WrongModelOfTheSameVersionListedLater", Model::aurelon,
      { { "a.tfw", Model::aurelon, "1.2.0" }, { "b.tfw", Model::quarn7, "1.2.0" } }, { "1.2.0" }, { "a.tfw" },
      { "b.tfw: it is no package for the Aurelon at version 1.2.0" } },
    { "AurelonPackageForAQuarn7", Model::quarn7, { { "a.tfw", Model::aurelon, "1.3.0" } }, {}, {},
      { "a.tfw: it is no package for the Quarn 7 at version 1.3.0: it has no image quarn7-fw2-1.3.0.syx (sent by "
        "state 'DSP download'), no image quarn7-fw4-1.3.0.syx (sent by state 'Panel download'), no image "
        "quarn7-fw3-1.3.0.syx (sent by state 'Panel erase')" } },
    { "Quarn7PackageWithoutItsPanelImage", Model::quarn7,
      { { "q.tfw", Model::quarn7, "1.1.9" }, { "r.tfw", Model::quarn7, "1.3.0", true } }, { "1.1.9" }, { "q.tfw" },
      { "r.tfw: it is no package for the Quarn 7 at version 1.3.0: it has no image quarn7-fw4-1.3.0.syx (sent by "
        "state 'Panel download')" } },
};

void PrintTo (const DesktopCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string desktopCaseName (const ::testing::TestParamInfo<DesktopCase>& param)
{
    return param.param.name;
}

class PackageOffer : public ::testing::TestWithParam<DesktopCase>
{
};
} // namespace

TEST_P (PackageOffer, HoldsEveryImageTheMachineAsksForAndEachLeftOutIsLogged)
{
    const auto& c = GetParam();
    EngineHarness harness;
    const auto& folder = harness.getPackageFolder();

    for (const auto& package : c.packages)
        writePackage (folder, package);

    harness.createEngine ({}, deviceNameOf (c.machine));
    auto& engine = harness.getEngine();
    EXPECT_EQ (engine.getAvailableFirmwares(), c.offered);

    // The same rule in the discovery that the toolbox runs, which also tells which file won.
    FirmwareUpdater::FirmwareStreams streams;
    FirmwareUpdater::findFirmwareStreams (folder, streams, {}, { engine.getStatesMachine(), deviceNameOf (c.machine), {} });
    juce::StringArray files;

    for (const auto& [version, package] : streams)
        files.add (juce::File (package->getOrigin()).getFileName());

    EXPECT_EQ (files, c.offeredFiles);

    const auto skipped = engine.getSkippedFirmwares();
    const auto log = harness.getLogLines().joinIntoString ("\n");
    ASSERT_EQ (skipped.size(), c.skipped.size()) << skipped.joinIntoString ("\n");

    for (int i = 0; i < c.skipped.size(); ++i)
    {
        const auto file = c.skipped[i].upToFirstOccurrenceOf (":", false, false);
        const auto reason = c.skipped[i].fromFirstOccurrenceOf (": ", false, false);
        EXPECT_TRUE (skipped[i].startsWith (folder.getChildFile (file).getFullPathName() + ": " + reason)) << skipped[i];
        EXPECT_TRUE (log.contains ("Firmware package " + folder.getChildFile (file).getFullPathName() + " refused: "
                                   + reason))
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P (MixedDesktops, PackageOffer, ::testing::ValuesIn (desktopCases), desktopCaseName);

// The owner's mixed Desktop: the other model's newer package is not offered, so the right one is
// installed with the one erase it needs.
TEST (PackageOfferEndToEnd, AnAurelonBesideANewerQuarn7PackageGetsItsOwnPackage)
{
    EngineHarness harness (40.0);
    auto& instrument = harness.addInstrument (Model::aurelon);
    writePackage (harness.getPackageFolder(), { "q.tfw", Model::quarn7, "1.3.0" });
    writePackage (harness.getPackageFolder(), { "a.tfw", Model::aurelon, "1.2.0" });
    harness.createEngine ({}, "Aurelon");
    ASSERT_EQ (harness.getEngine().getSelectedFirmwareVersion(), "1.2.0");
    harness.start();

    ASSERT_TRUE (harness.waitForReport (successLineOf (Model::aurelon), runMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (instrument.holdsWhole ("1.2.0")) << instrument.describeContents();
    EXPECT_EQ (instrument.getEraseCommandCount(), 1);
    EXPECT_FALSE (harness.getLogLines().joinIntoString ("\n").contains ("failed"));
}

namespace
{
enum class Change
{
    imageChanged, ///< the image's bytes are other than those verified
    imageRemoved, ///< the package no longer holds the image
    fileRemoved   ///< the package file is gone
};

struct ChangeCase
{
    const char* name;
    Model model;
    Change change;
    const char* refusedIn; ///< the state whose erase or transfer is refused
    const char* reason;    ///< in the message and the log
};

const ChangeCase changeCases[] {
    { "AurelonImageChanged", Model::aurelon, Change::imageChanged, "Firmware erase",
      "aurln-fw-1.2.0.syx has changed since the package was verified" },
    { "AurelonImageRemoved", Model::aurelon, Change::imageRemoved, "Firmware erase",
      "aurln-fw-1.2.0.syx has changed since the package was verified" },
    { "AurelonPackageRemoved", Model::aurelon, Change::fileRemoved, "Firmware erase",
      "aurln-fw-1.2.0.syx has changed since the package was verified" },
    { "Quarn7DspImageChanged", Model::quarn7, Change::imageChanged, "DSP download",
      "quarn7-fw2-1.2.0.syx has changed since the package was verified" },
    { "Quarn7PanelImageRemoved", Model::quarn7, Change::imageRemoved, "DSP download",
      "has changed since the package was verified" },
};

void PrintTo (const ChangeCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string changeCaseName (const ::testing::TestParamInfo<ChangeCase>& param)
{
    return param.param.name;
}

void changePackage (const juce::File& package, Model model, Change change)
{
    if (change == Change::fileRemoved)
    {
        ASSERT_TRUE (package.deleteFile());
        return;
    }

    const auto version = newVersion;
    const bool quarn7 = model == Model::quarn7;
    std::vector<PackageWriter::Entry> images;

    for (auto phase : quarn7 ? std::vector<Phase> { Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel }
                             : std::vector<Phase> { Phase::aurelon })
    {
        // The changed package is sound in itself: its digest list matches its new content.
        if (change == Change::imageRemoved && (phase == Phase::aurelon || phase == Phase::quarn7Panel))
            continue;

        auto image = SimulatedFirmwareImage::make (phase, version, change == Change::imageChanged ? 2048 : 4096);
        images.push_back ({ SimulatedFirmwareImage::entryName (phase, version), image });
    }

    ASSERT_EQ (PackageWriter::write (package, (quarn7 ? "quarn7-fw-" : "aurln-fw-") + version + ".sha", images), "");
}

class ChangedPackage : public ::testing::TestWithParam<ChangeCase>
{
};
} // namespace

// Whatever happens to the chosen package on disk after it was offered, the update stops before the
// state's first erase or transfer, says why, and leaves the instrument as it was.
TEST_P (ChangedPackage, StopsTheUpdateBeforeAnythingIsSent)
{
    const auto& c = GetParam();
    EngineHarness harness (40.0);
    auto& instrument = harness.addInstrument (c.model, Mode::bootloader);
    const auto package = harness.getPackageFolder().getChildFile ("p.tfw");
    ASSERT_EQ (DemoPackages::write (package, c.model, newVersion), "");
    harness.createEngine ({}, deviceNameOf (c.model));
    ASSERT_EQ (harness.getEngine().getSelectedFirmwareVersion(), newVersion);
    const auto contentsBefore = instrument.describeContents();

    // Inside the report of the state that sends first, before its instructions run.
    const auto entry = "state " + juce::String (c.refusedIn);
    bool changed = false;
    harness.setReportListener ([&] (const juce::String& line) {
        if (line == entry && ! changed)
        {
            changed = true;
            changePackage (package, c.model, c.change);
        }
    });

    harness.start();
    const auto device = deviceNameOf (c.model);
    const auto told = "text InstructionsField The update was stopped before anything was sent to the " + device + ": the package "
                      + package.getFullPathName();
    ASSERT_TRUE (harness.waitForReport (told, runMs)) << harness.getReports().joinIntoString ("\n");
    harness.setReportListener (nullptr);

    const auto& reports = harness.getReports();
    const auto shown = reports[reports.size() - 1].startsWith (told) ? reports[reports.size() - 1] : reports[reports.size() - 2];
    EXPECT_TRUE (shown.contains (c.reason)) << shown;
    EXPECT_TRUE (shown.endsWith ("The " + device + " is as it was. Put a complete firmware package in place and start the "
                                 "updater again."))
        << shown;
    EXPECT_TRUE (harness.getLogLines().joinIntoString ("\n").contains (
        "Update stopped in State '" + juce::String (c.refusedIn) + "' before anything was sent to the instrument: the package "))
        << harness.getLogLines().joinIntoString ("\n");

    // The machine stays where it stopped, and the instrument hears nothing of an update.
    TestSupport::runMessageLoopFor (20000);
    EXPECT_EQ (harness.getTransitions().back().second, juce::String (c.refusedIn));
    EXPECT_TRUE (harness.reportedInOrder ({ "button InstallCancel Cancel disabled" }));
    EXPECT_EQ (instrument.getEraseCommandCount(), 0);
    EXPECT_EQ (instrument.getAcceptedImageCount() + instrument.getRefusedImageCount(), 0);
    EXPECT_EQ (instrument.getMode(), Mode::bootloader);
    EXPECT_EQ (instrument.describeContents(), contentsBefore);
}

INSTANTIATE_TEST_SUITE_P (AfterTheOffer, ChangedPackage, ::testing::ValuesIn (changeCases), changeCaseName);

// A quit signal stops the reading of packages (SIGTERM during discovery ends it at once); when it
// comes as a state's check of the chosen package runs, the check is cut short: nothing is sent,
// and the quit, not a refused package, ends the run (the terminal exits 143, not 3).
TEST (QuitDuringThePackageCheck, SendsNothingAndRefusesNoPackage)
{
    EngineHarness harness (40.0);
    auto& instrument = harness.addInstrument (Model::aurelon, Mode::bootloader);
    ASSERT_EQ (DemoPackages::write (harness.getPackageFolder().getChildFile ("p.tfw"), Model::aurelon, newVersion), "");
    harness.createEngine ({}, "Aurelon");
    std::atomic<int> refusals { 0 };
    harness.getEngine().setUpdateRefusedListener ([&] (const juce::String&) { ++refusals; });

    bool stopped = false;
    harness.setReportListener ([&] (const juce::String& line) {
        if (line == "state Firmware erase" && ! stopped)
        {
            stopped = true;
            FirmwarePackages::setStopRequested (true);
        }
    });

    harness.start();
    ASSERT_TRUE (harness.waitForReport ("state Firmware erase", runMs)) << harness.getReports().joinIntoString ("\n");
    TestSupport::runMessageLoopFor (5000);
    harness.setReportListener (nullptr);
    harness.destroyEngine();
    FirmwarePackages::setStopRequested (false);

    EXPECT_EQ (refusals.load(), 0);
    EXPECT_FALSE (harness.getReports().joinIntoString ("\n").contains ("The update was stopped before anything was sent"));
    EXPECT_TRUE (harness.getLogLines().joinIntoString ("\n").contains (
        "Update stopped in State 'Firmware erase' before anything was sent to the instrument: the updater is quitting"))
        << harness.getLogLines().joinIntoString ("\n");
    EXPECT_EQ (instrument.getEraseCommandCount(), 0);
    EXPECT_EQ (instrument.getAcceptedImageCount() + instrument.getRefusedImageCount(), 0);
}
