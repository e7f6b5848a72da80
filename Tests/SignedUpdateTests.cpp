/*
 * Puts packages with and without a trusted signature in front of the update engine and checks
 * which versions it offers and when it needs the owner's yes. A test fills the harness's package
 * folder first, then creates the engine with a signature policy, and reads the result from the
 * offered versions, the log lines and the reports. The UnsignedInstall tests go on to start the
 * engine, click Install and look at what the simulated Aurelon received. The order of package,
 * engine, start and click matters, as each step works on what the one before left.
 */
#include "DemoSigningKey.h"
#include "EngineHarness.h"
#include "SimulatedFirmwareImage.h"
#include "packages/MinisignSecretKey.h"
#include "packages/PackageSignature.h"

#include <gtest/gtest.h>

#include <algorithm>

// What the engine makes of the makers' signatures: which packages it offers, and that firmware
// no trusted key signed goes to the instrument only after the owner's yes.

namespace
{
using Model = SimulatedInstrument::Model;
using Mode = SimulatedInstrument::Mode;
using Phase = SimulatedFirmwareImage::Phase;
using Answer = FirmwareUpdaterCallback::UnsignedFirmwareAnswer;
using Unsigned = SignaturePolicy::Unsigned;

// The limit in milliseconds handed to every wait for a settled state or a report.
constexpr int runMs = 60000;
const juce::String version ("1.2.0");

// Uses EXPECT_EQ rather than ASSERT_EQ because googletest's ASSERT macros return without a value,
// which a function with a result cannot do.
std::shared_ptr<const TrustedKeys> demoKeyTrusted()
{
    auto keys = std::make_shared<TrustedKeys>();
    EXPECT_EQ (DemoSigningKey::trustIn (*keys), "");
    return keys;
}

// Builds a new key set on every call, so no two engines of these tests share one.
SignaturePolicy policy (Unsigned unsignedPackages)
{
    return {demoKeyTrusted(), unsignedPackages};
}

/** An Aurelon package of that version that no one signed: a package made before signatures. */
void addUnsignedAurelonPackage (EngineHarness& harness, const juce::String& packageVersion,
                                const juce::String& name = {})
{
    // The version goes into the entry name and into the image itself, so both must come from the
    // same argument. For 1.2.0 the entry is aurln-fw-1.2.0.syx.
    const std::vector<PackageWriter::Entry> images{{SimulatedFirmwareImage::entryName (Phase::aurelon, packageVersion),
                                                    SimulatedFirmwareImage::make (Phase::aurelon, packageVersion)}};
    // A caller that cares about the order in which files are found passes its own name; otherwise
    // 1.2.0 becomes unsigned-1.2.0.tfw, a name one of the tests below looks for in the log.
    const auto file =
        harness.getPackageFolder().getChildFile (name.isNotEmpty() ? name : "unsigned-" + packageVersion + ".tfw");
    // A failed ASSERT leaves only this helper: the calling test runs on without the package.
    ASSERT_EQ (PackageWriter::write (file, "aurln-fw-" + packageVersion + ".sha", images), "");
}

// Takes the key id from the key itself, so the expected text stays right when the demo key is
// replaced.
juce::String signedByDemo()
{
    return "signed by demo (" + DemoSigningKey::publicKey().getKeyIdText() + ")";
}
} // namespace

//==============================================================================
TEST (SignedPackagesFound, ASignedPackageWinsOverAnUnsignedOneOfTheSameVersion)
{
    // The unsigned one is found after the signed one in one order and before it in the other.
    for (const auto* unsignedName : {"a-unsigned.tfw", "z-unsigned.tfw"})
    {
        // A fresh harness for each round, so that the round sees just its own pair of packages.
        EngineHarness harness;
        harness.addDemoPackage (Model::aurelon, version);
        addUnsignedAurelonPackage (harness, version, unsignedName);
        // The results are read straight after this call, without start(), so both packages have to
        // be in the folder by now.
        harness.createEngine ({}, "Aurelon", policy (Unsigned::ask));

        // One entry, not two: packages of the same version are offered as a single version.
        EXPECT_EQ (harness.getEngine().getAvailableFirmwares(), juce::StringArray (version));
        EXPECT_EQ (harness.getEngine().getFirmwareSignature (version).describe(), signedByDemo()) << unsignedName;
        EXPECT_TRUE (harness.getLogLines().contains (
            "Firmware package " + harness.getPackageFolder().getChildFile (unsignedName).getFullPathName() +
            ": version 1.2.0, not signed by Trelvo"));
    }
}

TEST (SignedPackagesFound, BadSignaturesAndUnwantedUnsignedPackagesAreLeftOutAndLogged)
{
    EngineHarness harness;
    // A Quarn 7 package, signed for the Quarn 7, where an Aurelon looks: its signature says no.
    harness.addDemoPackage (Model::quarn7, "1.3.0");
    // The refused package above is 1.3.0 and this one 1.2.0, so if the engine let the wrong model
    // through, 1.3.0 would show in the list of offered versions.
    addUnsignedAurelonPackage (harness, version);
    harness.createEngine ({}, "Aurelon", policy (Unsigned::ask));

    EXPECT_EQ (harness.getEngine().getAvailableFirmwares(), juce::StringArray (version));
    EXPECT_EQ (harness.getEngine().getFirmwareSignature (version).describe(), "not signed by Trelvo");
    const auto quarn7Package = harness.getPackageFolder().getChildFile ("demo-1.3.0.tfw").getFullPathName();
    EXPECT_TRUE (harness.getLogLines().contains ("Firmware package " + quarn7Package +
                                                 " refused: signature: it is for the Quarn 7, not the Aurelon"))
        << harness.getLogLines().joinIntoString ("\n");

    // Where only signed packages are wanted, the unsigned one goes too.
    EngineHarness strict;
    addUnsignedAurelonPackage (strict, version);
    // The signed package is the older one, 1.1.0 against 1.2.0. That 1.1.0 alone is offered
    // therefore comes from the policy and not from a choice of the newest.
    strict.addDemoPackage (Model::aurelon, "1.1.0");
    strict.createEngine ({}, "Aurelon", policy (Unsigned::refuse));
    EXPECT_EQ (strict.getEngine().getAvailableFirmwares(), juce::StringArray ("1.1.0"));
    EXPECT_TRUE (strict.getLogLines().contains (
        "Firmware package " + strict.getPackageFolder().getChildFile ("unsigned-1.2.0.tfw").getFullPathName() +
        " refused: signature: none, and packages not signed by Trelvo are refused"));
}

//==============================================================================
namespace
{
/** An Aurelon in its bootloader, no simulated owner: the test clicks Install itself. */
class UnsignedInstall : public ::testing::Test
{
protected:
    // The reference is taken from the harness, which works because harness is declared before
    // instrument and so is already constructed here.
    UnsignedInstall() : instrument (harness.addInstrument (Model::aurelon, Mode::bootloader, "1.1.2", -1)) {}

    // Ends the engine in the body, while juceLog still captures. Members are destroyed in reverse
    // order, so left to the harness's own destructor the engine would end after the capture had
    // gone, and a forced thread end would pass unnoticed. A test may already have destroyed the
    // engine, so destroyEngine has to stand a second call.
    ~UnsignedInstall() override
    {
        EXPECT_LT (harness.destroyEngine(), 3000.0);
        // JUCE logs this text when a thread does not stop in time and is killed.
        EXPECT_FALSE (juceLog.contains ("killing thread by force"));
    }

    // Waits for the idle state first, so that the click meets an engine that has found the
    // bootloader. When the wait fails, the ASSERT leaves this helper before the click, and the
    // caller's next wait fails in turn.
    void clickInstall()
    {
        ASSERT_TRUE (harness.waitForSettled ("Idle, bootloader detected", runMs))
            << harness.getReports().joinIntoString ("\n");
        harness.click();
    }

    // Counts refused images too, so that a broken or partial transfer also shows. An erase alone
    // changes none of the three values, as an erased Aurelon restarts into its bootloader; the
    // checks for the report "state Firmware erase" cover that.
    bool instrumentUntouched() const
    {
        return instrument.getAcceptedImageCount() == 0 && instrument.getRefusedImageCount() == 0 &&
               instrument.getMode() == Mode::bootloader;
    }

    // Whole updates, twenty times faster than real time.
    EngineHarness harness{20.0};
    TestSupport::JuceLoggerCapture juceLog;
    SimulatedInstrument& instrument;
};
} // namespace

TEST_F (UnsignedInstall, TheOwnersNoSendsNothingAndTheOwnersYesIsAskedOnce)
{
    addUnsignedAurelonPackage (harness, version);
    harness.createEngine ({}, "Aurelon", policy (Unsigned::ask));
    harness.start();

    clickInstall();
    // No answer has been set at this point: the harness says no by itself, which the log line
    // checked below confirms.
    const auto question = "question 1.2.0 not signed by Trelvo";
    ASSERT_TRUE (harness.waitForReport (question, runMs)) << harness.getReports().joinIntoString ("\n");

    // No: nothing reached the instrument, and the updater starts again from the beginning.
    ASSERT_TRUE (harness.waitForSettled ("Idle, bootloader detected", runMs));
    EXPECT_FALSE (harness.getReports().contains ("state Firmware erase"));
    EXPECT_TRUE (instrumentUntouched());
    EXPECT_TRUE (harness.getLogLines().contains (
        "The owner did not install firmware 1.2.0, which is not signed by Trelvo: nothing was sent, the updater "
        "starts again"));

    // Yes on the next Install: the update runs to its end, asked no more.
    harness.setUnsignedFirmwareAnswer (Answer::install);
    // Clicks directly, without clickInstall(), because the wait above has already seen the idle
    // state.
    harness.click();
    ASSERT_TRUE (harness.waitForReport (question, runMs));
    ASSERT_TRUE (harness.waitForSettled ("Download complete", runMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (instrument.holdsWhole (version)) << instrument.describeContents();
    // One question for each of the two Installs. The first is still among the reports when the
    // second arrives, so this count, and not the wait above, proves that the owner was asked
    // again, and asked just once.
    EXPECT_EQ (std::count (harness.getReports().begin(), harness.getReports().end(), juce::String (question)), 2);
    EXPECT_TRUE (harness.getLogLines().contains ("The owner chose to install firmware 1.2.0, which is not signed by "
                                                 "Trelvo"));
}

TEST_F (UnsignedInstall, TheEngineWaitsForAnAnswerGivenLater)
{
    addUnsignedAurelonPackage (harness, version);
    harness.createEngine ({}, "Aurelon", policy (Unsigned::ask));
    // Leaves the question open when it is put, so that the test decides when the answer comes.
    harness.setUnsignedFirmwareAnswer (Answer::later);
    harness.start();

    clickInstall();
    ASSERT_TRUE (harness.waitForReport ("question 1.2.0", runMs));

    // However long the owner thinks, nothing goes to the instrument meanwhile.
    TestSupport::runMessageLoopFor (2000);
    EXPECT_TRUE (instrumentUntouched());
    EXPECT_FALSE (harness.getReports().contains ("state Firmware erase"));

    // The value true is the owner's yes; the same update then carries on without another click.
    harness.getEngine().answerUnsignedFirmwareQuestion (true);
    ASSERT_TRUE (harness.waitForSettled ("Download complete", runMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (instrument.holdsWhole (version));
}

TEST_F (UnsignedInstall, AQuitWhileTheOwnerIsAskedEndsTheEngineWithNothingSent)
{
    addUnsignedAurelonPackage (harness, version);
    harness.createEngine ({}, "Aurelon", policy (Unsigned::ask));
    harness.setUnsignedFirmwareAnswer (Answer::later);
    harness.start();

    clickInstall();
    ASSERT_TRUE (harness.waitForReport ("question 1.2.0", runMs));
    // The question is still unanswered here, so the engine has to give up its wait for the owner
    // by itself and within the limit.
    EXPECT_LT (harness.destroyEngine(), 3000.0);
    EXPECT_TRUE (instrumentUntouched());
}

TEST_F (UnsignedInstall, FirmwareSignedByATrustedKeyAsksNothing)
{
    harness.addDemoPackage (Model::aurelon, version);
    // The policy is still to ask, and no answer is set. The harness's own answer is no, so a
    // question would keep the update from reaching "Download complete".
    harness.createEngine ({}, "Aurelon", policy (Unsigned::ask));
    harness.start();

    clickInstall();
    ASSERT_TRUE (harness.waitForSettled ("Download complete", runMs)) << harness.getReports().joinIntoString ("\n");
    EXPECT_TRUE (instrument.holdsWhole (version));

    // Compares only the start of the line, so a question about any version would be caught.
    for (const auto& line : harness.getReports())
        EXPECT_FALSE (line.startsWith ("question")) << line;
}
