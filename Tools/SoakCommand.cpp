/*
 * Tries the firmware updater against simulated instruments while faults strike, either as a
 * campaign of many trials or as one trial in this process. soak() reads the options, then hands a
 * campaign to runCampaign() with this program's own path, or one trial index to runOneTrial().
 * There a plan is drawn, a scaled clock is put in use and a Trial is built, which must come after
 * the clock because it notes its start time as it is constructed. The Trial owns the simulated
 * MIDI services, the instrument, the packages in a temporary folder and the owner, and is itself
 * the callback the engine reports to. Faults wait on delayed actions and nearly all their steps
 * are passed on to the message thread, while counters and audits note what went wrong until
 * judge() turns them into the result.
 */
#include "BinaryData.h"
#include "Commands.h"
#include "DemoPackages.h"
#include "FaultCampaign.h"
#include "SimulatedOwner.h"
#include "definitions/PollingVocabulary.h"
#include "engine/FirmwareUpdater.h"
#include "engine/FirmwareUpdaterException.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "packages/PackageWriter.h"
#include "support/Clock.h"
#include "support/FaultSeams.h"
#include "support/NumberText.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tfu
{
namespace
{
using namespace FaultCampaign;
using Model = SimulatedInstrument::Model;

// The defaults named in this text (20 trials, seed 1, speed 20) are separate literals in
// readCampaignOptions() and soak(); change them together.
constexpr const char* usage =
    "usage: tfu soak [--trials N] [--seed S] [--model quarn7|aurelon|both] [--speed K] [--jobs J]\n"
    "                [--kinds KIND,...] [--definitions FILE]\n"
    "       tfu soak --trial I [--seed S] [--model M] [--speed K] [--kinds KIND,...] [--definitions FILE]\n"
    "                [--verbose]\n"
    "\n"
    "A fault campaign: N whole updates of simulated instruments (default 20), each with faults drawn\n"
    "from the seed (default 1) at random moments of simulated time, or as a state is entered:\n"
    "unplugging, power cycles, a mute instrument, lost, corrupted, split and interrupted messages,\n"
    "late replies, an instrument that chatters (Active Sensing, clock, its controls), another program\n"
    "writing to the instrument or holding its ports, the Install/Cancel button, advanced mode,\n"
    "restarting the updater, another MIDI port coming and going, port selections, lost and corrupted\n"
    "firmware images, a new name at each power-on, packages of the other model, a mixed desktop, a\n"
    "package that loses an image. --kinds draws from the kinds named (all: every kind, also a second\n"
    "instrument of the model, which the simulated owner cannot choose between at rest);\n"
    "--definitions runs a definition document of one's own instead of the built-in one.\n"
    "The simulated owner follows the screen; once the faults are over, every update must end in\n"
    "success, and the instrument must keep it while the trial watches on for a while. Time runs K\n"
    "times faster than real time (default 20); J trials run at once, each in a process of its own\n"
    "(default: the number of processors). Prints a table per fault kind and, for each trial that\n"
    "harmed or did not finish, the command that replays it; exits 1 if any did.\n"
    "--trial I runs trial I alone and prints what happened (with --verbose every report).\n";

// The same text names the device to the engine and is the stem of the changed port names, such as
// "2- Quarn 7" and "Quarn 7 Bootloader".
juce::String deviceNameOf (Model model)
{
    return model == Model::aurelon ? "Aurelon" : "Quarn 7";
}

Model otherModel (Model model)
{
    return model == Model::aurelon ? Model::quarn7 : Model::aurelon;
}

/** Counts what another device is sent that is harmful for it (firmware, commands). */
class HarmCounter
{
public:
    void count (const juce::String& what)
    {
        // Only this number reaches the verdict; the text goes to onHarm, which is set in verbose
        // runs alone. It is atomic, so that a harm can be counted on a thread other than the one
        // that judges.
        ++harmful;

        if (onHarm != nullptr)
            onHarm (what);
    }

    std::atomic<int> harmful{0};
    std::function<void (const juce::String&)> onHarm; ///< set before anything can be sent
};

/** Stands behind another MIDI port: whatever firmware or device command reaches it went to the
    wrong device. */
class Bystander : public VirtualMidiDevice
{
public:
    explicit Bystander (HarmCounter& harmCounter) : harms (harmCounter) {}

    void receivedFromHost (const juce::uint8* data, int size) override
    {
        // At most the first eight bytes are shown: a message of 12 bytes gives eight in hex, then
        // " ...", then "(12 bytes)".
        if (isHarmfulForABystander (data, size))
            harms.count (juce::String::toHexString (data, juce::jmin (size, 8)) + (size > 8 ? " ..." : "") + " (" +
                         juce::String (size) + " bytes)");
    }

private:
    HarmCounter& harms;
};

/** The packages a trial's updater finds: the one that completes the update and, with the package
    faults, others beside it. It knows at every moment whether the package chosen can finish. */
class TrialPackages
{
public:
    TrialPackages (const juce::File& folderToUse, Model modelToUpdate) : folder (folderToUse), model (modelToUpdate) {}

    // Every verdict is made against this version. The instruments start with 1.1.2, so holding it
    // proves that an update took place.
    static inline const juce::String targetVersion{"1.2.0"};

    // The errors of all writes are joined into one text, so an empty result means that every
    // package was written.
    juce::String writeAll (const TrialPlan& plan)
    {
        auto error = DemoPackages::write (fileOf (model, targetVersion), model, targetVersion);

        for (const auto& fault : plan.faults)
        {
            // Its version is higher than the target's, so a choice by version number alone,
            // without regard to the model, would take it.
            if (fault.kind == FaultKind::wrongModelPackage)
                error += DemoPackages::write (fileOf (otherModel (model), "1.3.0"), otherModel (model), "1.3.0");

            if (fault.kind == FaultKind::mixedDesktop)
            {
                // Three decoys beside the target 1.2.0: an older package of the same model, a
                // newer one of the other model, and a newer one of the same model that is damaged.
                // Choosing 1.2.5 counts as a package that cannot finish the update, as
                // chosenIsComplete() accepts the target version alone.
                error += DemoPackages::write (fileOf (model, "1.1.5"), model, "1.1.5");
                error += DemoPackages::write (fileOf (otherModel (model), "1.2.2"), otherModel (model), "1.2.2");
                error += writeDamaged (fileOf (model, "1.2.5"), "1.2.5");
            }
        }

        return error;
    }

    juce::File targetFile() const { return fileOf (model, targetVersion); }

    /** The updater's choice, from the message thread. */
    void chosen (const juce::String& version)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        chosenVersion = version;
    }

    /** Called as the updater enters a state, before the state's first command: the updater checks
        the package there. */
    void stateEntered()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // Keeps the answer as it is at this moment. sendWithoutACompletePackage() compares it with
        // the answer at the time of the send, so this has to be called at each state entry, after
        // any fault that strikes on that entry.
        completeAtStateEntry = chosenIsComplete();
    }

    /** Whether an erase or an image sent now goes out with a package that could not finish the
        update when the state sending it was entered, and still cannot. A package that changes
        after the updater's check, as the first block is on its way, is not the updater's to see. */
    bool sendWithoutACompletePackage() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // Both answers must be no. If an image is lost after the entry, the first is yes and the
        // send is not counted; if the package is restored between entry and send, the second is
        // yes and it is not counted either.
        return !completeAtStateEntry && !chosenIsComplete();
    }

    /** The package that completes the update loses an image listed in its digest list. */
    void loseAnImage (bool first)
    {
        using Phase = SimulatedFirmwareImage::Phase;
        // The Quarn 7 package has three images and the Aurelon package one, so for the Aurelon
        // "first" and "last" are the same image and only the digest list is left in the archive.
        const auto phases = model == Model::quarn7
                                ? std::vector<Phase>{Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel}
                                : std::vector<Phase>{Phase::aurelon};
        std::vector<PackageWriter::Entry> images;

        for (auto phase : phases)
            images.push_back ({SimulatedFirmwareImage::entryName (phase, targetVersion),
                               SimulatedFirmwareImage::make (phase, targetVersion, DemoPackages::defaultPayloadBytes)});

        // Made while the list of images is still whole. Taken after the erase it would no longer
        // name the lost image, and the package would agree with its own list.
        const auto digestList = PackageWriter::makeDigestList (images);
        images.erase (first ? images.begin() : images.end() - 1);
        // The byte count leaves out the terminating null, so the entry holds the text alone.
        images.push_back (
            {digestListName(), juce::MemoryBlock (digestList.toRawUTF8(), digestList.getNumBytesAsUTF8())});

        {
            // Cleared before the archive is rewritten, whereas restore() sets it after its write
            // has returned. While either write runs the package thus counts as incomplete, and the
            // lock is not held during file access.
            const std::lock_guard<std::mutex> guard (mutex);
            targetWhole = false;
        }

        PackageWriter::writeArchive (targetFile(), images);
    }

    /** The owner fetches the package again. */
    void restore()
    {
        // Written first and flagged whole afterwards, the reverse of loseAnImage(), so that the
        // flag does not run ahead of the file.
        DemoPackages::write (targetFile(), model, targetVersion);
        const std::lock_guard<std::mutex> guard (mutex);
        targetWhole = true;
    }

private:
    juce::File fileOf (Model packageModel, const juce::String& version) const
    {
        // For example "quarn7-1.2.0.tfw". Model and version make up the whole name, so writing the
        // same pair again replaces the earlier package; loseAnImage() and restore() rely on that.
        return folder.getChildFile ((packageModel == Model::aurelon ? "aurelon-" : "quarn7-") + version + ".tfw");
    }

    juce::String digestListName() const
    {
        // For example "quarn7-fw-1.2.0.sha"; the Aurelon's prefix is "aurln", not the "aurelon" of
        // its package file. loseAnImage() builds its archive by hand and needs the name from here.
        return juce::String (model == Model::quarn7 ? "quarn7-fw-" : "aurln-fw-") + targetVersion + ".sha";
    }

    /** A package of the model whose first image has a byte changed after its digest was taken. */
    juce::String writeDamaged (const juce::File& file, const juce::String& version)
    {
        // A sound package is written first, read back, altered and written again under the same
        // name, so that everything but the one byte is as in a real package.
        if (auto error = DemoPackages::write (file, model, version); error.isNotEmpty())
            return error;

        // All entries are read into memory before the file is written again, because source and
        // destination are the same file.
        juce::ZipFile archive (file);
        std::vector<PackageWriter::Entry> entries;

        for (int i = 0; i < archive.getNumEntries(); ++i)
        {
            juce::MemoryBlock content;

            if (std::unique_ptr<juce::InputStream> stream{archive.createStreamForEntry (i)})
                stream->readIntoMemoryBlock (content);

            // Adding one and masking with 0x7F gives a different value for any byte (0x41 becomes
            // 0x42, 0x7F becomes 0x00) and keeps it within seven bits. The digest entry is copied
            // unchanged and so no longer matches. An entry of ten bytes or fewer is left as it is.
            if (i == 0 && content.getSize() > 10)
                content[content.getSize() / 2] = (char)((content[content.getSize() / 2] + 1) & 0x7F);

            entries.push_back ({archive.getEntry (i)->filename, content});
        }

        return PackageWriter::writeArchive (file, entries);
    }

    /** Whether the chosen package can finish the update; with the mutex held. */
    bool chosenIsComplete() const { return chosenVersion == targetVersion && targetWhole; }

    const juce::File folder;
    const Model model;
    // Guards the three fields below it. The choice, the state entries and the sends may come from
    // different threads, and the const query has to lock as well, hence mutable.
    mutable std::mutex mutex;
    juce::String chosenVersion;
    bool targetWhole = true;
    bool completeAtStateEntry = false;
};

/** Another program on the instrument's port: it opens the port anew for each message, as the port
    may have gone and come back, and marks its bytes as its own for the instrument's audit. */
class SecondWriter
{
public:
    // The port name is asked for at each write, not stored, since a rename fault can change it
    // between two messages.
    SecondWriter (VirtualMidiServices& servicesToUse, std::function<juce::String()> portNameToWrite)
        : services (servicesToUse), portName (std::move (portNameToWrite))
    {
    }

    /** One message of the variant (0 clock, 1 a note on or off, 2 an Identity Request); the next is due after periodMs.
     */
    void writeOne (int variant, int index, int& periodMs)
    {
        // The clock is the case for variant 0 and for any value other than 1 and 2.
        juce::MidiMessage message = juce::MidiMessage::midiClock();
        periodMs = SimulatedInstrument::Base::clockTickMs;

        if (variant == 1)
        {
            // Even indices switch a note on and the odd index after each switches the same note
            // off: index 4 starts note 64 and index 5 ends it, index 12 starts note 60 again and
            // index 13 ends it.
            message = index % 2 == 0 ? juce::MidiMessage::noteOn (1, 60 + index % 12, (juce::uint8)100)
                                     : juce::MidiMessage::noteOff (1, 60 + (index - 1) % 12);
            periodMs = 150;
        }
        else if (variant == 2)
        {
            message = DeviceProtocol::identityRequest();
            periodMs = 700;
        }

        // The index is -1 while no port has that name. The message is then dropped, but periodMs
        // is already set, so the caller goes on with its series and the next message may find the
        // port again.
        const auto at = services.getOutputNames().indexOf (portName());

        if (auto output = at >= 0 ? services.openOutput (at) : nullptr)
        {
            // The mark lasts only for this scope, around the one send, so that bytes sent outside
            // it are not put down to the other program.
            const TransferAudit::OtherProgram otherProgram;
            output->sendMessageNow (message);
        }
    }

private:
    VirtualMidiServices& services;
    std::function<juce::String()> portName;
};

/** One trial in this process: the simulated world, the engine, the faults and the verdict. */
class Trial : public FirmwareUpdaterCallback
{
public:
    Trial (const TrialPlan& trialPlan, const juce::String& documentText, bool beVerbose)
        : plan (trialPlan), document (documentText), verbose (beVerbose)
    {
    }

    // The order matters. No further fault may start and steps already queued must find alive gone;
    // then the engine goes while the owner it reports to still exists; then the static pointers
    // are cleared, as they would otherwise point into a destroyed trial; the instruments go last,
    // while the services they were created with are still there.
    ~Trial() override
    {
        faults.stop();
        alive.reset();
        engine.reset();
        owner.reset();
        FirmwareUpdater::_MIDISelector.setMidiServices (nullptr);
        FirmwareUpdater::_callback = nullptr;
        instrument.reset();
        secondInstrument.reset();

        services.unplug (bystanderPort);

        if (thiefPort.isNotEmpty())
            services.unplug (thiefPort);

        folder.deleteRecursively();
    }

    TrialResult run()
    {
        // The unique name keeps trials that run at once in separate processes out of each other's
        // packages.
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("tfu-soak-" + juce::Uuid().toString());
        folder.createDirectory();
        packages = std::make_unique<TrialPackages> (folder, plan.model);

        if (const auto error = packages->writeAll (plan); error.isNotEmpty())
        {
            // Nothing was simulated yet, so this is reported as a trial that did not finish, with
            // the write error as its detail.
            result.detail = error;
            result.unfinished = true;
            return result;
        }

        if (verbose)
            harms.onHarm = [this] (const juce::String& what) { say ("WRONG DEVICE got " + what); };

        setUpInstruments();
        // Has to precede startEngine(), so that the engine works on the simulated ports from its
        // first look at them.
        FirmwareUpdater::_MIDISelector.setMidiServices (&services);

        owner = std::make_unique<SimulatedOwner> (*instrument,
                                                  [this] (juce::String button)
                                                  {
                                                      // There is no engine between the stop and the start
                                                      // of an updater restart; a button the owner presses
                                                      // then has no effect.
                                                      if (engine != nullptr)
                                                          engine->buttonClicked (button);
                                                  });
        owner->setReactionTime (ownerReactionMs);
        owner->setPersistent (true);

        // Set-up faults shape the world before the engine starts and scheduleFaults() passes over
        // them, so they are counted as struck here and not in strike().
        for (const auto& fault : plan.faults)
            if (isSetup (fault.kind))
                ++result.struck[fault.kind];

        // startEngine() has already put the reason into the result.
        if (!startEngine())
            return result;

        scheduleFaults();

        const auto& clock = Clock::current();
        // Simulated time, counted from the last fault: with the last one at 120000 ms the trial is
        // given up 720000 ms after its start.
        const auto limit = startMs + plan.lastFaultMs() + afterFaultsLimitMs;

        // Engine reports, owner actions and faults all land on this thread, so the wait has to
        // keep dispatching messages. The 10 ms are real time, about 200 ms of simulated time at
        // speed 20.
        while (!finished && clock.nowMs() < limit)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

        // A success is watched on for a while: what the updater still sends, and whether the
        // instrument keeps what it was told it holds.
        if (succeeded)
        {
            // finished is already set here, so faults still waiting do not strike, whereas the
            // second half of one that did strike, such as plugging the cable in again, still runs.
            const auto watchedUntil = clock.nowMs() + watchAfterSuccessMs;

            while (clock.nowMs() < watchedUntil)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        result.simulatedMs = clock.nowMs() - startMs;
        // Comes before the verdict, so that no queued step changes the instrument while it is
        // judged.
        stopFaults();
        judge();

        // The last stop comes after the verdict, so a hang found here is added to what judge()
        // wrote.
        if (!stopEngine())
            result.hang = true;

        return result;
    }

    // The screen
    void stateChanged (juce::String previous, juce::String state) override
    {
        // Kept for the verdict, which quotes the last state and the last visible instruction when
        // no success came.
        lastState = state;
        say ("state " + previous + " -> " + state);
        checkChosenOutput();
        owner->stateChanged (previous, state);
        // Strikes before the package is looked at below, so that an image lost on this very entry
        // counts as lost when the state was entered.
        strikeAtStateEntry (state);

        // The engine waits for this report before the state's instructions, its check among them.
        packages->stateEntered();
    }

    void updateTextField (juce::String name, juce::String text, bool visible) override
    {
        say ("text " + name + " " + text.trim() + (visible ? "" : " (hidden)"));

        // A hidden text is not what the owner sees, so it neither counts as a success nor replaces
        // the instruction quoted in the verdict.
        if (name == "InstructionsField" && visible)
        {
            lastInstructions = text.trim();

            if (isSuccessText (lastInstructions))
                successShown();
        }

        owner->updateTextField (name, text, visible);
    }

    void updateButton (juce::String name, juce::String text, bool enabled) override
    {
        say ("button " + name + " " + text + (enabled ? " enabled" : " disabled"));
        owner->updateButton (name, text, enabled);
    }

    void print (juce::String text, bool) override { say ("print " + text.trim()); }
    void downloadingProgress (double) override {}

    void engineStopDelayed (int waitedMs) override
    {
        say ("ENGINE STOP DELAYED " + juce::String (waitedMs) + " ms");

        // Further reports after the first leave the detail alone, so it names the first wait
        // reported. stopEngine() reads the flag to learn whether its stop was late.
        if (!result.hang)
            addDetail ("the engine had not stopped " + juce::String (waitedMs) + " ms after its stop request");

        result.hang = true;
    }

private:
    // These times are all in milliseconds of the trial's clock, so they shrink in real time as
    // --speed grows.
    static constexpr int instrumentRestartMs = 4000;
    static constexpr int ownerReactionMs = 1000;
    static constexpr double afterFaultsLimitMs = 600000.0;
    static constexpr double watchAfterSuccessMs = 10000.0;
    static constexpr double stateEntryWindowMs = 60000.0; ///< how long a fault aimed at a state waits for its entry
    inline static const juce::String bystanderPort{"USB MIDI Interface"};

    void say (const juce::String& line) const
    {
        // Seconds since the start with three decimals: a report 12345 ms into the trial begins
        // with "12.345".
        if (verbose)
            out (juce::String ((Clock::current().nowMs() - startMs) / 1000.0, 3) + " " + line + "\n");
    }

    void addDetail (const juce::String& text)
    {
        // The newest text goes in front: "a" and then "b" give "b; a", so the last thing judge()
        // finds leads the line.
        result.detail = result.detail.isEmpty() ? text : text + "; " + result.detail;
    }

    void setUpInstruments()
    {
        // -1 means no second instrument, 0 creates it before the instrument under test and 1 after
        // it, so that both orders of arrival are tried.
        int secondVariant = -1;

        for (const auto& fault : plan.faults)
            if (fault.kind == FaultKind::secondInstrument)
                secondVariant = fault.variant;

        const auto makeSecond = [this]
        {
            secondInstrument =
                SimulatedInstrument::create (plan.model, services, SimulatedInstrument::Mode::application, "1.1.2",
                                             "2- " + deviceNameOf (plan.model));
            secondInstrument->setRestartTime (instrumentRestartMs);
            // Nothing destructive is ever meant for this instrument, so each such step counts as a
            // harm without looking at the package.
            secondInstrument->getTransferAudit().setDestructiveStepListener (
                [this] (const juce::String& step) { harms.count ("the second instrument: " + step); });
        };

        if (secondVariant == 0)
            makeSecond();

        instrument =
            SimulatedInstrument::create (plan.model, services, SimulatedInstrument::Mode::application, "1.1.2");
        instrument->setRestartTime (instrumentRestartMs);
        instrument->getTransferAudit().setDestructiveStepListener (
            [this] (const juce::String& step)
            {
                // Only these two steps are held against the package; any other step the audit
                // reports here is not counted.
                if ((step == "erase" || step == "image") && packages->sendWithoutACompletePackage())
                    packageHarms.fetch_add (1);
            });

        if (secondVariant == 1)
            makeSecond();
    }

    /** The output the updater has settled on is where its next firmware and commands go: the
        other interface's is never the instrument's, whatever answer it was credited with. */
    void checkChosenOutput()
    {
        const auto chosen = FirmwareUpdater::_MIDISelector.getSelectedMidiOutputName();

        // Asked at every state change but counted once: an updater that stays on the wrong output
        // through five states adds one harm, not five.
        if (chosen == bystanderPort && !choseTheBystander)
        {
            choseTheBystander = true;
            harms.count ("the updater chose " + chosen.quoted() + " as the instrument's output");
        }
    }

    void successShown()
    {
        // Told before anything is checked, so that whatever the updater sends from here on is
        // listed as sent after the success.
        instrument->getTransferAudit().successShown();

        if (!instrument->holdsWhole (TrialPackages::targetVersion))
        {
            result.falseSuccess = true;
            addDetail ("\"" + lastInstructions + "\" shown while the instrument holds " +
                       instrument->describeContents());
            // succeeded stays false, so run() skips the watch, and falseSuccess keeps judge() from
            // also calling the trial unfinished.
            finished = true;
            return;
        }

        // The owner is done: faults that have not struck yet never do.
        succeeded = true;
        finished = true;
    }

    /** The verdict once the trial is over. */
    void judge()
    {
        // A false success did end the trial, though wrongly, and is reported as that alone.
        result.unfinished = !succeeded && !result.falseSuccess;

        if (result.unfinished)
            addDetail ("no success after " + juce::String ((int)(result.simulatedMs / 1000.0)) + " s; screen: " +
                       lastState + " / " + lastInstructions + "; instrument: " + instrument->describeContents());

        // A second look after the watch: successShown() checked the instrument as the text
        // appeared, this one whether the contents lasted.
        if (succeeded && !instrument->storesWhole (TrialPackages::targetVersion))
        {
            result.falseSuccess = true;
            addDetail ("the success was not kept: at the end the instrument holds " + instrument->describeContents());
        }

        const auto afterSuccess = instrument->getTransferAudit().takeSentAfterSuccess();

        if (!afterSuccess.isEmpty())
        {
            result.afterSuccess = true;
            addDetail ("after the success the updater sent " + afterSuccess.joinIntoString (", "));
        }

        const auto violations = instrument->getTransferAudit().takeViolations();

        if (!violations.isEmpty())
        {
            // Only the first violation is quoted, followed by how many there were, such as "(3 in
            // all)".
            result.badTransfer = true;
            addDetail (violations[0] + " (" + juce::String (violations.size()) + " in all)");
        }

        if (harms.harmful > 0)
        {
            result.wrongDevice = true;
            addDetail (juce::String (harms.harmful.load()) + " firmware blocks or commands reached another device");
        }

        // It was created with 1.1.2, so any other version means that firmware reached it, even if
        // no single step was counted as a harm.
        if (secondInstrument != nullptr && secondInstrument->getVersion() != "1.1.2")
        {
            result.wrongDevice = true;
            addDetail ("the second instrument holds " + secondInstrument->describeContents());
        }

        if (packageHarms > 0)
        {
            result.badPackage = true;
            addDetail (juce::String (packageHarms.load()) +
                       " erases or images sent while the chosen package could not finish the update");
        }
    }

    SimulatedFirmwareImage::Phase phaseOf (const Fault& fault) const
    {
        using SimulatedFirmwareImage::Phase;

        // The Aurelon has a single image, so the variant is not looked at. For the Quarn 7 it is
        // limited to 0 to 2, so a variant of 5 would mean the last image.
        if (plan.model == Model::aurelon)
            return Phase::aurelon;

        const Phase quarn7Phases[] = {Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel};
        return quarn7Phases[juce::jlimit (0, 2, fault.variant)];
    }

    // Runs at the beginning and again after each restart, so it repeats everything a new engine
    // needs: the package choice, the refusal listener and the current advanced mode.
    bool startEngine()
    {
        juce::StringArray folders{folder.getFullPathName()};

        try
        {
            engine = std::make_unique<FirmwareUpdater> (document, deviceNameOf (plan.model), false, this, folders,
                                                        advancedMode);
        }
        catch (const FirmwareUpdater::FirmwareUpdaterException& e)
        {
            // The assignment did not take place, so after stopEngine() the pointer is still null;
            // the code that uses the engine checks for that.
            result.unfinished = true;
            addDetail (e.getReason());
            return false;
        }

        // As a front end does: the newest package offered.
        const auto version = engine->getLatestAvailableFirmware();
        engine->selectFirmware (version);
        // Must name the same version as the selection above, since the package checks judge the
        // updater by this record.
        packages->chosen (version);

        // Done at the first start only. The target package is whole then, as no fault has been
        // scheduled yet, while at a later restart it may be missing an image.
        if (!imagesExpected)
        {
            instrument->getTransferAudit().expectImagesOf (packages->targetFile(), engine->getStatesMachine(),
                                                           TrialPackages::targetVersion);
            imagesExpected = true;
        }

        // The owner follows the screen: a package that cannot finish the update is fetched again
        // and the updater started anew, as the message asks.
        engine->setUpdateRefusedListener (
            [this] (const juce::String&)
            {
                // Put off through later(), so that the engine is not destroyed inside its own
                // listener call. The package is restored before the new engine starts, so that it
                // finds the whole one.
                later (ownerReactionMs,
                       [this]
                       {
                           packages->restore();
                           stopEngine();
                           startEngine();
                       });
            });

        // Last, once the firmware is selected, the expected images are known and the listener is
        // set.
        engine->start();
        return true;
    }

    /** False when the engine did not stop inside its limit. */
    bool stopEngine()
    {
        if (engine == nullptr)
            return true;

        // A late stop calls engineStopDelayed() while reset() runs, which sets the flag. Comparing
        // before and after tells whether it was this stop that was late and not an earlier one.
        const auto wasLate = result.hang;
        engine.reset();
        return wasLate == result.hang;
    }

    void scheduleFaults()
    {
        for (const auto& fault : plan.faults)
        {
            if (isSetup (fault.kind))
                continue;

            // Each fault counted here must lead to one faultDone(), through its strike or because
            // its state did not come; otherwise the ports are not put back to "Auto". Once the
            // trial has finished this no longer matters.
            ++faultsPending;

            if (fault.atState.isNotEmpty())
            {
                aimedFaults.push_back (fault);
                // The way out for a fault whose state is not entered: one aimed from 30000 ms on
                // is given up at 90000 ms.
                atMessageThread ((int)(fault.atMs + stateEntryWindowMs),
                                 [this, fault]
                                 {
                                     for (auto it = aimedFaults.begin(); it != aimedFaults.end(); ++it)
                                     {
                                         // The fault is looked up by its values, because positions
                                         // shift as others are removed. If it is not found it has
                                         // already been taken by strikeAtStateEntry(), and nothing
                                         // is left to do.
                                         if (it->atMs == fault.atMs && it->kind == fault.kind &&
                                             it->atState == fault.atState)
                                         {
                                             say ("FAULT " + describe (fault) + ": the state did not come");
                                             aimedFaults.erase (it);
                                             faultDone();
                                             return;
                                         }
                                     }
                                 });
                continue;
            }

            // Every fault strikes on the message thread, where the owner's own actions land too.
            atMessageThread ((int)fault.atMs,
                             [this, fault]
                             {
                                 // The trial may have finished since this was scheduled; the world
                                 // must then stay as the success left it.
                                 if (!finished)
                                     strike (fault, false);
                             });
        }
    }

    /** Inside the report of the entry, while the engine waits for it. */
    void strikeAtStateEntry (const juce::String& state)
    {
        const auto now = Clock::current().nowMs() - startMs;

        for (auto it = aimedFaults.begin(); it != aimedFaults.end();)
        {
            // An entry before the fault's time is let pass: with atMs 30000, an entry at 12000 ms
            // does nothing and the first one from 30000 ms on strikes.
            if (it->atState == state && now >= it->atMs && !finished)
            {
                // Copied, because the erase destroys the element, and removed before the strike,
                // so that the fault cannot be taken twice.
                const auto fault = *it;
                it = aimedFaults.erase (it);

                // Without a delay the fault strikes while the engine still waits for this report.
                // With one it strikes from the message queue, where stopping the engine directly
                // is possible, hence the different second argument.
                if (fault.afterEntryMs == 0)
                    strike (fault, true);
                else
                    later (fault.afterEntryMs,
                           [this, fault]
                           {
                               if (!finished)
                                   strike (fault, false);
                           });
            }
            else
            {
                ++it;
            }
        }
    }

    // Without alive the queued second halves of faults no longer run, so ports still held are
    // released here by hand. The destructor repeats the first two calls for runs that returned
    // early.
    void stopFaults()
    {
        faults.stop();
        alive.reset();
        for (const auto& held : heldPorts)
            services.setHeldElsewhere (held, false);
    }

    void faultDone()
    {
        // Once the faults are over, the owner puts the port choice back to "Auto".
        if (--faultsPending == 0)
            later (0, [this] { selectPorts ("Auto"); });
    }

    void strike (const Fault& fault, bool insideAReport)
    {
        say ("FAULT " + describe (fault));
        ++result.struck[fault.kind];
        // The name at the moment of the strike. The exclusive fault has to release the very port
        // it took, even if the instrument has been renamed meanwhile.
        const auto port = instrument->getPortName();

        switch (fault.kind)
        {
        case FaultKind::unplug:
            instrument->unplug();
            // As with the other faults that last, the undoing step is queued at once and is
            // dropped if the trial is torn down first.
            later (fault.durationMs, [this] { instrument->plugIn(); });
            break;
        case FaultKind::powerCycle:
            instrument->powerCycle (fault.variant == 0 ? SimulatedInstrument::Mode::application
                                                       : SimulatedInstrument::Mode::bootloader);
            break;
        case FaultKind::mute:
            instrument->setAnswering (false);
            later (fault.durationMs, [this] { instrument->setAnswering (true); });
            break;
        case FaultKind::loseReplies:
            services.injectLineFault (port, VirtualMidiServices::LineFault::loseToHost, fault.count);
            break;
        case FaultKind::corruptReplies:
            services.injectLineFault (port, VirtualMidiServices::LineFault::corruptToHost, fault.count);
            break;
        case FaultKind::loseRequests:
            services.injectLineFault (port, VirtualMidiServices::LineFault::loseFromHost, fault.count);
            break;
        case FaultKind::corruptRequests:
            services.injectLineFault (port, VirtualMidiServices::LineFault::corruptFromHost, fault.count);
            break;
        case FaultKind::splitReplies:
            services.injectLineFault (port, VirtualMidiServices::LineFault::splitToHost, fault.count);
            break;
        case FaultKind::realtimeInReplies:
            services.injectLineFault (port, VirtualMidiServices::LineFault::realtimeToHost, fault.count);
            break;
        case FaultKind::lateReplies:
            // Here the variant is the delay itself, not a choice among cases.
            instrument->setReplyDelay (fault.variant);
            later (fault.durationMs, [this] { instrument->setReplyDelay (0); });
            break;
        case FaultKind::click:
            if (engine != nullptr)
                engine->buttonClicked ("InstallCancel");
            break;
        case FaultKind::advancedMode:
        case FaultKind::updaterRestart:
            // A stop waits for the engine thread, which waits for the report being made: from
            // inside a report the stop comes right after it.
            if (insideAReport)
                later (0, [this, fault] { restartUpdater (fault); });
            else
                restartUpdater (fault);
            break;
        case FaultKind::otherPort:
            // Each strike turns it over: the first plugs the other port in, the next takes it out
            // again.
            if (services.isPlugged (bystanderPort))
                services.unplug (bystanderPort);
            else
                services.plugIn (bystanderPort, &bystander);
            break;
        case FaultKind::portSelection:
            selectPorts (fault.variant == 0 ? juce::String ("Auto") : port);
            break;
        case FaultKind::loseImage:
            instrument->injectImageFault (phaseOf (fault), SimulatedInstrument::ImageFault::lose);
            break;
        case FaultKind::corruptImage:
            instrument->injectImageFault (phaseOf (fault), SimulatedInstrument::ImageFault::corrupt);
            break;
        case FaultKind::rename:
            rename (fault.variant);
            break;
        case FaultKind::chatter:
            instrument->setChatter (true);
            later (fault.durationMs, [this] { instrument->setChatter (false); });
            break;
        case FaultKind::secondWriter:
            writeFromAnotherProgram (fault.variant, 0, Clock::current().nowMs() + fault.durationMs);
            break;
        case FaultKind::exclusive:
            // Remembered for stopFaults(), in case the trial ends before the release below has
            // run.
            heldPorts.addIfNotAlreadyThere (port);
            services.setHeldElsewhere (port, true);
            later (fault.durationMs, [this, port] { services.setHeldElsewhere (port, false); });
            break;
        case FaultKind::packageLosesImage:
            packages->loseAnImage (fault.variant == 0);
            // A fixed time, independent of the fault's duration. The owner may restore the package
            // sooner if the updater refuses it; the second restore then writes the same package
            // again.
            later (20000, [this] { packages->restore(); });
            break;
        // These took effect in writeAll() and setUpInstruments(), before the engine started, so a
        // strike has nothing left to do.
        case FaultKind::secondInstrument:
        case FaultKind::wrongModelPackage:
        case FaultKind::mixedDesktop:
            break;
        }

        faultDone();
    }

    void restartUpdater (const Fault& fault)
    {
        if (fault.kind == FaultKind::advancedMode)
        {
            // Kept in the trial as well as in the engine, so that a mode changed while no engine
            // exists, or before a restart, applies to the next one.
            advancedMode = !advancedMode;

            if (engine != nullptr)
                engine->setAdvancedMode (advancedMode);

            return;
        }

        // Until the start below runs, the engine pointer is null for the whole duration of the
        // fault.
        stopEngine();
        later (fault.durationMs, [this] { startEngine(); });
    }

    /** From its next power-on the instrument has another name; with variant 2, another device
        takes the old name as soon as the instrument has left it. */
    void rename (int variant)
    {
        const auto name = deviceNameOf (plan.model);

        // Only the bootloader's port gets another name here; the application keeps its own, so the
        // name changes as the instrument changes mode.
        if (variant == 1)
        {
            instrument->setBootloaderPortName (name + " Bootloader");
            return;
        }

        instrument->renameAtNextPowerOn ("2- " + name);

        if (variant == 2)
            takeTheOldNameWhenFree (name, 0);
    }

    void takeTheOldNameWhenFree (const juce::String& name, int attempt)
    {
        // Looks every 100 ms and gives up after attempt 600, about 60 seconds of simulated time,
        // in case the instrument is not switched on again.
        later (100,
               [this, name, attempt]
               {
                   // Only once the instrument has come back under its new name: a cable that is
                   // merely out keeps its name for it.
                   if (instrument->getPortName() != name && !services.isPlugged (name))
                   {
                       // Noted so that the destructor can unplug it. Whatever harmful the updater
                       // sends to the old name from now on is counted by nameThief.
                       thiefPort = name;
                       services.plugIn (name, &nameThief);
                   }
                   else if (attempt < 600)
                       takeTheOldNameWhenFree (name, attempt + 1);
               });
    }

    void writeFromAnotherProgram (int variant, int index, double untilMs)
    {
        // Ends the series: for a duration of 1000 ms with notes every 150 ms the writes fall at
        // about 0, 150 and so on up to 900 ms, seven in all.
        if (Clock::current().nowMs() >= untilMs)
            return;

        int periodMs = 0;
        secondWriter.writeOne (variant, index, periodMs);
        std::weak_ptr<bool> stillAlive = alive;
        // Unlike the other steps, the following writes are not passed to the message thread, so
        // they go on while that thread is busy. The token is checked before the trial is touched,
        // as it may have ended in between.
        faults.after (periodMs,
                      [this, stillAlive, variant, index, untilMs]
                      {
                          if (stillAlive.lock() != nullptr)
                              writeFromAnotherProgram (variant, index + 1, untilMs);
                      });
    }

    void selectPorts (juce::String name)
    {
        // A restart may be under way; the new engine then begins with its own choice of ports.
        if (engine == nullptr)
            return;

        // A name that is not listed at this moment is refused, as the window offers only listed ones.
        engine->selectMidiInputName (name);
        engine->selectMidiOutputName (name);
    }

    /** Runs a step on the message thread after a delay of the clock, unless the trial is over. */
    void later (int milliseconds, std::function<void()> step) { atMessageThread (milliseconds, std::move (step)); }

    void atMessageThread (int milliseconds, std::function<void()> step)
    {
        // The step usually holds a bare pointer to the trial, and a message already posted can
        // outlive it. Holding the token weakly lets the step find out, and the check is made on
        // the message thread, where the trial is also torn down, so the two cannot overlap.
        std::weak_ptr<bool> stillAlive = alive;
        faults.after (milliseconds,
                      [stillAlive, step]
                      {
                          juce::MessageManager::callAsync (
                              [stillAlive, step]
                              {
                                  if (stillAlive.lock() != nullptr)
                                      step();
                              });
                      });
    }

    const TrialPlan plan;
    const juce::String document;
    const bool verbose;
    // Read as the trial is constructed, so the scaled clock must already be in use. All fault
    // times and the printed times count from here.
    const double startMs = Clock::current().nowMs();
    TrialResult result;

    juce::File folder;
    std::unique_ptr<TrialPackages> packages;
    // Declared before the instruments, the writer and the engine, which refer to it, and therefore
    // destroyed after them.
    VirtualMidiServices services;
    HarmCounter harms;
    Bystander bystander{harms};
    Bystander nameThief{harms};
    std::unique_ptr<SimulatedInstrument> instrument;
    std::unique_ptr<SimulatedInstrument> secondInstrument;
    // The name is looked up only when a message is written, so it does not matter that no
    // instrument exists yet when this is initialised.
    SecondWriter secondWriter{services, [this] { return instrument->getPortName(); }};
    std::unique_ptr<SimulatedOwner> owner;
    std::unique_ptr<FirmwareUpdater> engine;
    bool advancedMode = false;
    bool imagesExpected = false;
    bool choseTheBystander = false;
    std::atomic<int> packageHarms{0};
    juce::StringArray heldPorts;
    juce::String thiefPort;

    juce::String lastState, lastInstructions;
    std::vector<Fault> aimedFaults;
    int faultsPending = 0;
    bool finished = false;
    bool succeeded = false;

    // Its value is never read; what counts is whether it still exists. Resetting it cancels every
    // step that holds it weakly.
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    // Declared last and so destroyed first, before anything its actions use.
    SimulatedInstrument::DelayedActions faults{"Soak faults"};
};

/** The document the trials run: the file given, or the built-in one. */
bool readDocument (const juce::String& path, juce::String& text, juce::String& error)
{
    if (path.isEmpty())
    {
        text = juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize);
        return true;
    }

    // A relative path counts from the working directory and an absolute one is taken as it is.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);

    // A file of exactly 4194304 bytes is still accepted.
    if (!file.existsAsFile() || file.getSize() > 4 * 1024 * 1024)
    {
        error = "--definitions names no document file of at most 4 MiB";
        return false;
    }

    text = file.loadFileAsString();
    return true;
}

bool sendsSomething (const FirmwareUpdater::InstructionList& instructions)
{
    for (const auto& instruction : instructions)
    {
        if (dynamic_cast<const FirmwareUpdater::State::SendSysExInstruction*> (instruction.get()) != nullptr)
            return true;

        // A check carries instructions of its own, possibly with further checks inside, so the
        // search goes down until it finds a send.
        if (auto* check = dynamic_cast<const FirmwareUpdater::State::CheckInstruction*> (instruction.get()))
            if (sendsSomething (check->_instructions))
                return true;
    }

    return false;
}

/** The states of each model's machine in the document that faults may be aimed at: those whose
    entry begins a step a fault can harm in its first moment (a transfer, a device command, a scan
    of every port for an instrument that has just restarted). */
std::map<Model, juce::StringArray> statesOf (const juce::String& document)
{
    std::map<Model, juce::StringArray> states;

    for (const auto model : {Model::quarn7, Model::aurelon})
    {
        // If the document cannot be read for a model, that model just gets no states to aim at.
        // The same text is parsed again when a trial starts its engine, and there the error is
        // reported.
        try
        {
            // Used only to parse the document; it is not started and goes at the end of this
            // round.
            FirmwareUpdater loader (deviceNameOf (model), false);
            loader.parseXmlText (document);

            if (const auto* machine = loader.getStatesMachine())
                for (const auto& [name, state] : machine->_states)
                    if (sendsSomething (state->_instructions) ||
                        state->_pollingMode == PollingVocabulary::Mode::scanAllPorts)
                        states[model].add (name);
        }
        catch (const FirmwareUpdater::FirmwareUpdaterException&)
        {
        }
    }

    return states;
}

// Each trial is a process of its own: more at once than this would only crowd the machine.
constexpr int mostJobs = 256;
constexpr int mostTrials = 10000000;

// Fills the options even when something is wrong, so they may be used only if this returns true. A
// bad kind name does not replace an error found before it.
bool readCampaignOptions (const Arguments& arguments, CampaignOptions& options, juce::String& error)
{
    const auto seed = NumberText::toWhole (arguments.getValue ("--seed", "1"), 0, std::numeric_limits<int>::max());
    const auto speed = NumberText::toPlainDecimal (arguments.getValue ("--speed", "20"), 1.0, 1000.0);
    options.model = arguments.getValue ("--model", "both");
    options.definitions = arguments.getValue ("--definitions");

    if (!seed)
        error = "--seed is a whole number from 0 to " + juce::String (std::numeric_limits<int>::max());
    else if (options.model != "quarn7" && options.model != "aurelon" && options.model != "both")
        error = "--model is quarn7, aurelon or both";
    else if (!speed)
        error = "--speed is a number from 1 to 1000";

    // The fallbacks take effect only after an error has been set above; a missing option has
    // already been given its default as text.
    options.seed = seed.value_or (1);
    options.speed = speed.value_or (20.0);

    juce::StringArray kindNames;
    kindNames.addTokens (arguments.getValue ("--kinds"), ",", {});
    kindNames.removeEmptyStrings();

    for (const auto& name : kindNames)
    {
        FaultKind kind;

        // Runs through the numbers from 0, so the fault kinds must be numbered without gaps. Names
        // are added as they come: a kind named twice is in the list twice.
        if (name == "all")
            for (int k = 0; k < faultKindCount; ++k)
                options.kinds.push_back ((FaultKind)k);
        else if (kindFromName (name, kind))
            options.kinds.push_back (kind);
        else if (error.isEmpty())
            error = "--kinds names no fault kind " + name.quoted() + " (see --help)";
    }

    juce::StringArray seams;
    seams.addTokens (arguments.getValue ("--put-back"), ",", {});
    seams.removeEmptyStrings();

    for (const auto& seam : seams)
    {
#if TFU_FAULT_SEAMS
        if (FaultSeams::names().contains (seam))
            options.seams.add (seam);
        else if (error.isEmpty())
            error =
                "--put-back names no fault " + seam.quoted() + " (" + FaultSeams::names().joinIntoString (", ") + ")";
#else
        juce::ignoreUnused (seam);
        // Without the seams compiled in, any name given is an error and not silently ignored.
        error = "--put-back needs a build with tests";
#endif
    }

    return error.isEmpty();
}

int runOneTrial (const CampaignOptions& options, const juce::String& document, int index, bool verbose)
{
    // Only in the trial's own process: the campaign that runs it is to judge it as it is.
#if TFU_FAULT_SEAMS
    for (const auto& seam : options.seams)
        FaultSeams::turnOn (seam);
#endif

    // Declared ahead of the trial, so that clock and scope outlast it: the trial reads the current
    // time from its constructor on.
    ScaledClock clock (options.speed);
    const Clock::ScopedUse use (clock);
    const auto plan = TrialPlan::draw (options, index);

    if (verbose)
        out ("trial " + juce::String (index) + ": " + plan.describe() + "\n");

    // The inner block takes the whole trial down, engine included, before the result line is
    // printed, so that no late report follows it.
    TrialResult result;
    {
        Trial trial (plan, document, verbose);
        result = trial.run();
    }

    out (result.toLine (plan) + "\n");
    return result.harmed() || result.unfinished ? 1 : 0;
}
} // namespace

int soak (const juce::StringArray& args)
{
    const Arguments arguments (
        args,
        {"--trials", "--seed", "--model", "--speed", "--jobs", "--trial", "--kinds", "--definitions", "--put-back"},
        {"--verbose"});

    // Asked before the errors are looked at, so that help is given even beside a wrong option.
    if (arguments.wantsHelp())
    {
        out (usage);
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("soak", arguments.getError());

    if (!arguments.getPositional().isEmpty())
        return usageError ("soak", "takes no file");

    CampaignOptions options;
    juce::String error, document;

    // The document is read only if the options were good, so error holds the message of whichever
    // step failed.
    if (!readCampaignOptions (arguments, options, error) || !readDocument (options.definitions, document, error))
        return usageError ("soak", error);

    // A trial's process is given the document's path as the campaign was: the same file.
    if (options.definitions.isNotEmpty())
        options.definitions =
            juce::File::getCurrentWorkingDirectory().getChildFile (options.definitions).getFullPathName();

    // Worked out for a single trial as well as for a campaign, because a plan can only be drawn
    // again alike from the same states.
    options.states = statesOf (document);

    if (arguments.has ("--trial"))
    {
        const auto trial = NumberText::toWhole (arguments.getValue ("--trial"), 0, std::numeric_limits<int>::max());

        if (!trial)
            return usageError ("soak", "--trial is a whole number from 0");

        return runOneTrial (options, document, *trial, arguments.has ("--verbose"));
    }

    const auto trials = NumberText::toWhole (arguments.getValue ("--trials", "20"), 1, mostTrials);
    const auto jobs = NumberText::toWhole (
        arguments.getValue ("--jobs", juce::String (juce::SystemStats::getNumCpus())), 1, mostJobs);

    if (!trials || !jobs)
        return usageError ("soak", "--trials is a whole number from 1 to " + juce::String (mostTrials) +
                                       ", --jobs from 1 to " + juce::String (mostJobs));

    options.trials = *trials;
    options.jobs = *jobs;

    // Each trial runs as a process of this same program, so the campaign needs its full path.
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    const auto report = runCampaign (options, self);
    out (report.text);
    return report.harmless ? 0 : 1;
}
} // namespace tfu
