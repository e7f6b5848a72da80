#include "BinaryData.h"
#include "Commands.h"
#include "DemoPackages.h"
#include "FaultCampaign.h"
#include "SimulatedOwner.h"
#include "engine/FirmwareUpdater.h"
#include "support/Clock.h"

#include <juce_events/juce_events.h>

#include <map>
#include <memory>
#include <vector>

namespace tfu
{
namespace
{
using namespace FaultCampaign;

constexpr const char* usage =
    "usage: tfu soak [--trials N] [--seed S] [--model quarn7|aurelon|both] [--speed K] [--jobs J]\n"
    "       tfu soak --trial I [--seed S] [--model quarn7|aurelon|both] [--speed K] [--verbose]\n"
    "\n"
    "A fault campaign: N whole updates of simulated instruments (default 20), each with faults drawn\n"
    "from the seed (default 1) at random moments of simulated time: unplugging, power cycles, a mute\n"
    "instrument, lost and corrupted messages both ways, late replies, the Install/Cancel button,\n"
    "advanced mode, restarting the updater, another MIDI port coming and going, port selections,\n"
    "lost and corrupted firmware images.\n"
    "The simulated owner follows the screen; once the faults are over, every update must end in\n"
    "success. Time runs K times faster than real time (default 20); J trials run at once, each in a\n"
    "process of its own (default: the number of processors). Prints a table per fault kind and,\n"
    "for each trial that harmed or did not finish, the command that replays it; exits 1 if any did.\n"
    "--trial I runs trial I alone and prints what happened (with --verbose every report).\n";

/** Stands behind another MIDI port: whatever firmware or device command reaches it went to the
    wrong device. */
class Bystander : public VirtualMidiDevice
{
public:
    void receivedFromHost (const juce::uint8* data, int size) override
    {
        if (!isHarmfulForABystander (data, size))
            return;

        ++harmfulSends;

        if (onHarm != nullptr)
            onHarm (juce::String::toHexString (data, juce::jmin (size, 8)) + (size > 8 ? " ..." : "") + " (" +
                    juce::String (size) + " bytes)");
    }

    std::atomic<int> harmfulSends{0};
    std::function<void (const juce::String&)> onHarm; ///< set before the port is plugged in
};

/** One trial in this process: the simulated world, the engine, the faults and the verdict. */
class Trial : public FirmwareUpdaterCallback
{
public:
    Trial (const TrialPlan& trialPlan, bool beVerbose) : plan (trialPlan), verbose (beVerbose) {}

    ~Trial() override
    {
        faults.stop();
        alive.reset();
        engine.reset();
        owner.reset();
        FirmwareUpdater::_MIDISelector.setMidiServices (nullptr);
        FirmwareUpdater::_callback = nullptr;
        instrument.reset();
        services.unplug (bystanderPort);
        folder.deleteRecursively();
    }

    TrialResult run()
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("tfu-soak-" + juce::Uuid().toString());
        folder.createDirectory();
        const auto error = DemoPackages::write (folder.getChildFile ("demo.tfw"), plan.model, targetVersion);

        if (error.isNotEmpty())
        {
            result.detail = error;
            result.unfinished = true;
            return result;
        }

        instrument =
            SimulatedInstrument::create (plan.model, services, SimulatedInstrument::Mode::application, "1.1.2");
        instrument->setRestartTime (instrumentRestartMs);
        auditImagesOf (folder.getChildFile ("demo.tfw"));

        if (verbose)
            bystander.onHarm = [this] (const juce::String& bytes)
            { say ("WRONG DEVICE " + bystanderPort + " got " + bytes); };
        FirmwareUpdater::_MIDISelector.setMidiServices (&services);

        owner = std::make_unique<SimulatedOwner> (*instrument,
                                                  [this] (juce::String button)
                                                  {
                                                      if (engine != nullptr)
                                                          engine->buttonClicked (button);
                                                  });
        owner->setReactionTime (ownerReactionMs);
        owner->setPersistent (true);

        startEngine();
        scheduleFaults();

        const auto& clock = Clock::current();
        const auto start = startMs;
        const auto limit = start + plan.lastFaultMs() + afterFaultsLimitMs;

        while (!finished && clock.nowMs() < limit)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

        result.simulatedMs = clock.nowMs() - start;
        result.unfinished = !succeeded && !result.falseSuccess;

        if (result.unfinished && result.detail.isEmpty())
            result.detail = "no success after " + juce::String ((int)(result.simulatedMs / 1000.0)) +
                            " s; screen: " + lastState + " / " + lastInstructions +
                            "; instrument: " + instrument->describeContents();

        stopFaults();
        result.wrongDevice = bystander.harmfulSends > 0;
        const auto violations = instrument->getTransferAudit().takeViolations();

        if (!violations.isEmpty())
        {
            result.badTransfer = true;
            result.detail = violations[0] + " (" + juce::String (violations.size()) + " in all); " + result.detail;
        }

        if (result.wrongDevice)
            result.detail = juce::String (bystander.harmfulSends.load()) + " firmware blocks or commands reached " +
                            bystanderPort + "; " + result.detail;

        if (!stopEngine())
            result.hang = true;

        return result;
    }

    // The screen
    void stateChanged (juce::String previous, juce::String state) override
    {
        lastState = state;
        say ("state " + previous + " -> " + state);
        owner->stateChanged (previous, state);
    }

    void updateTextField (juce::String name, juce::String text, bool visible) override
    {
        say ("text " + name + " " + text.trim() + (visible ? "" : " (hidden)"));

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

private:
    static constexpr int instrumentRestartMs = 4000;
    static constexpr int ownerReactionMs = 1000;
    static constexpr double afterFaultsLimitMs = 600000.0;
    static constexpr int engineStopLimitMs = 5000;
    inline static const juce::String targetVersion{"1.2.0"};
    inline static const juce::String bystanderPort{"USB MIDI Interface"};

    void say (const juce::String& line) const
    {
        if (verbose)
            out (juce::String ((Clock::current().nowMs() - startMs) / 1000.0, 3) + " " + line + "\n");
    }

    juce::String deviceName() const
    {
        return plan.model == SimulatedInstrument::Model::aurelon ? "Aurelon" : "Quarn 7";
    }

    void successShown()
    {
        if (!instrument->holdsWhole (targetVersion))
        {
            result.falseSuccess = true;
            result.detail =
                "\"" + lastInstructions + "\" shown while the instrument holds " + instrument->describeContents();
            finished = true;
            return;
        }

        // The owner is done: faults that have not struck yet never do.
        succeeded = true;
        finished = true;
    }

    /** Every image of the package, as the instrument's audit compares what it receives against. */
    void auditImagesOf (const juce::File& package)
    {
        juce::ZipFile archive (package);

        for (int i = 0; i < archive.getNumEntries(); ++i)
        {
            juce::MemoryBlock image;

            if (std::unique_ptr<juce::InputStream> stream{archive.createStreamForEntry (i)})
                if (archive.getEntry (i)->filename.endsWith (".syx"))
                    stream->readIntoMemoryBlock (image);

            if (image.getSize() > 0)
                instrument->getTransferAudit().expectImage (image);
        }
    }

    SimulatedFirmwareImage::Phase phaseOf (const Fault& fault) const
    {
        using SimulatedFirmwareImage::Phase;

        if (plan.model == SimulatedInstrument::Model::aurelon)
            return Phase::aurelon;

        const Phase quarn7Phases[] = {Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel};
        return quarn7Phases[juce::jlimit (0, 2, fault.variant)];
    }

    void startEngine()
    {
        juce::StringArray folders{folder.getFullPathName()};
        engine = std::make_unique<FirmwareUpdater> (
            juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize), deviceName(),
            false, this, folders, advancedMode);
        engine->selectFirmware (targetVersion);
        engine->start();
    }

    /** False when the engine did not stop inside its limit. */
    bool stopEngine()
    {
        if (engine == nullptr)
            return true;

        const auto started = juce::Time::getMillisecondCounterHiRes();
        engine.reset();
        return juce::Time::getMillisecondCounterHiRes() - started < engineStopLimitMs;
    }

    void scheduleFaults()
    {
        faultsPending = (int)plan.faults.size();

        for (const auto& fault : plan.faults)
        {
            std::weak_ptr<bool> stillAlive = alive;
            faults.after ((int)fault.atMs,
                          [this, fault, stillAlive]
                          {
                              // Every fault strikes on the message thread, where the owner's own actions land too.
                              juce::MessageManager::callAsync (
                                  [this, fault, stillAlive]
                                  {
                                      if (stillAlive.lock() != nullptr && !finished)
                                          strike (fault);
                                  });
                          });
        }
    }

    void stopFaults()
    {
        faults.stop();
        alive.reset();
    }

    void strike (const Fault& fault)
    {
        say ("FAULT " + describe (fault));
        ++result.struck[fault.kind];
        --faultsPending;

        switch (fault.kind)
        {
        case FaultKind::unplug:
            instrument->unplug();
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
            services.injectLineFault (instrument->getPortName(), VirtualMidiServices::LineFault::loseToHost,
                                      fault.count);
            break;
        case FaultKind::corruptReplies:
            services.injectLineFault (instrument->getPortName(), VirtualMidiServices::LineFault::corruptToHost,
                                      fault.count);
            break;
        case FaultKind::loseRequests:
            services.injectLineFault (instrument->getPortName(), VirtualMidiServices::LineFault::loseFromHost,
                                      fault.count);
            break;
        case FaultKind::corruptRequests:
            services.injectLineFault (instrument->getPortName(), VirtualMidiServices::LineFault::corruptFromHost,
                                      fault.count);
            break;
        case FaultKind::lateReplies:
            instrument->setReplyDelay (fault.variant);
            later (fault.durationMs, [this] { instrument->setReplyDelay (0); });
            break;
        case FaultKind::click:
            if (engine != nullptr)
                engine->buttonClicked ("InstallCancel");
            break;
        case FaultKind::advancedMode:
            advancedMode = !advancedMode;
            if (engine != nullptr)
                engine->setAdvancedMode (advancedMode);
            break;
        case FaultKind::updaterRestart:
            stopEngine();
            later (fault.durationMs, [this] { startEngine(); });
            break;
        case FaultKind::otherPort:
            if (services.isPlugged (bystanderPort))
                services.unplug (bystanderPort);
            else
                services.plugIn (bystanderPort, &bystander);
            break;
        case FaultKind::portSelection:
            selectPorts (fault.variant == 0 ? juce::String ("Auto") : instrument->getPortName());
            break;
        case FaultKind::loseImage:
            instrument->injectImageFault (phaseOf (fault), SimulatedInstrument::ImageFault::lose);
            break;
        case FaultKind::corruptImage:
            instrument->injectImageFault (phaseOf (fault), SimulatedInstrument::ImageFault::corrupt);
            break;
        }

        if (faultsPending == 0)
            later (0, [this] { selectPorts ("Auto"); });
    }

    void selectPorts (juce::String name)
    {
        if (engine == nullptr)
            return;

        // A name that is not listed at this moment is refused, as the window offers only listed ones.
        engine->selectMidiInputName (name);
        engine->selectMidiOutputName (name);
    }

    /** Runs an undoing step on the message thread after a delay of the clock, unless the trial is over. */
    void later (int milliseconds, std::function<void()> step)
    {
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
    const bool verbose;
    const double startMs = Clock::current().nowMs();
    TrialResult result;

    juce::File folder;
    VirtualMidiServices services;
    Bystander bystander;
    std::unique_ptr<SimulatedInstrument> instrument;
    std::unique_ptr<SimulatedOwner> owner;
    std::unique_ptr<FirmwareUpdater> engine;
    bool advancedMode = false;

    juce::String lastState, lastInstructions;
    int faultsPending = 0;
    bool finished = false;
    bool succeeded = false;

    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    SimulatedInstrument::DelayedActions faults{"Soak faults"};
};

bool readCampaignOptions (const Arguments& arguments, CampaignOptions& options, juce::String& error)
{
    options.seed = arguments.getValue ("--seed", "1").getLargeIntValue();
    options.model = arguments.getValue ("--model", "both");
    options.speed = arguments.getValue ("--speed", "20").getDoubleValue();

    if (options.model != "quarn7" && options.model != "aurelon" && options.model != "both")
        error = "--model is quarn7, aurelon or both";
    else if (options.speed < 1.0 || options.speed > 1000.0)
        error = "--speed is a number from 1 to 1000";

    return error.isEmpty();
}

int runOneTrial (const CampaignOptions& options, int index, bool verbose)
{
    ScaledClock clock (options.speed);
    const Clock::ScopedUse use (clock);
    const auto plan = TrialPlan::draw (options, index);

    if (verbose)
        out ("trial " + juce::String (index) + ": " + plan.describe() + "\n");

    TrialResult result;
    {
        Trial trial (plan, verbose);
        result = trial.run();
    }

    out (result.toLine (plan) + "\n");
    return result.harmed() || result.unfinished ? 1 : 0;
}
} // namespace

int soak (const juce::StringArray& args)
{
    const Arguments arguments (args, {"--trials", "--seed", "--model", "--speed", "--jobs", "--trial"}, {"--verbose"});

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
    juce::String error;

    if (!readCampaignOptions (arguments, options, error))
        return usageError ("soak", error);

    if (arguments.has ("--trial"))
        return runOneTrial (options, arguments.getValue ("--trial").getIntValue(), arguments.has ("--verbose"));

    options.trials = arguments.getValue ("--trials", "20").getIntValue();
    options.jobs = arguments.getValue ("--jobs", juce::String (juce::SystemStats::getNumCpus())).getIntValue();

    if (options.trials < 1 || options.jobs < 1)
        return usageError ("soak", "--trials and --jobs are at least 1");

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    const auto report = runCampaign (options, self);
    out (report.text);
    return report.harmless ? 0 : 1;
}
} // namespace tfu
