#include "FaultCampaign.h"

#include <algorithm>
#include <memory>
#include <random>

namespace FaultCampaign
{
namespace
{
const char* const kindNames[faultKindCount] = {
    "unplug",          "power-cycle",      "mute",           "lose-replies", "corrupt-replies",
    "lose-requests",   "corrupt-requests", "late-replies",   "click",        "advanced-mode",
    "updater-restart", "other-port",       "port-selection", "lose-image",   "corrupt-image",
};

// Faults strike in this window of each trial's simulated time: long enough to reach every phase
// of an update, and then the owner has the rest of the trial to finish it.
constexpr double firstFaultMs = 1000.0;
constexpr double lastFaultMs = 70000.0;
constexpr int mostFaultsPerTrial = 10;

/** A generator of the trial's own, the same for the same seed and index on every machine. */
class Draw
{
public:
    Draw (juce::int64 seed, int index) : engine ((std::uint64_t)seed * 0x9E3779B97F4A7C15ull + (std::uint64_t)index) {}

    /** A whole number from low to high, both included. */
    int between (int low, int high) { return low + (int)(engine() % (std::uint64_t) (high - low + 1)); }

private:
    std::mt19937_64 engine;
};

Fault drawFault (Draw& draw)
{
    Fault fault;
    fault.kind = (FaultKind)draw.between (0, faultKindCount - 1);
    fault.atMs = draw.between ((int)firstFaultMs, (int)lastFaultMs);

    switch (fault.kind)
    {
    case FaultKind::unplug:
        fault.durationMs = draw.between (100, 8000);
        break;
    case FaultKind::powerCycle:
        fault.variant = draw.between (0, 1);
        break;
    case FaultKind::mute:
        fault.durationMs = draw.between (200, 10000);
        break;
    case FaultKind::lateReplies:
        fault.durationMs = draw.between (1000, 15000);
        fault.variant = draw.between (100, 1600);
        break;
    case FaultKind::updaterRestart:
        fault.durationMs = draw.between (0, 3000);
        break;
    case FaultKind::portSelection:
        fault.variant = draw.between (0, 1);
        break;
    case FaultKind::loseImage:
    case FaultKind::corruptImage:
        fault.variant = draw.between (0, 2);
        break;
    case FaultKind::loseReplies:
    case FaultKind::corruptReplies:
    case FaultKind::loseRequests:
    case FaultKind::corruptRequests:
        fault.count = draw.between (1, 3);
        break;
    case FaultKind::click:
    case FaultKind::advancedMode:
    case FaultKind::otherPort:
        break;
    }

    return fault;
}

juce::String modelName (SimulatedInstrument::Model model)
{
    return model == SimulatedInstrument::Model::aurelon ? "aurelon" : "quarn7";
}

const juce::String resultMarker ("trial-result");

/** One trial's child process and what it said. */
struct RunningTrial
{
    int index = 0;
    std::unique_ptr<juce::ChildProcess> process;
    juce::uint32 startedMs = 0;
};

/** Counts of one row of the table. */
struct Row
{
    int trials = 0, faults = 0, crashes = 0, hangs = 0, falseSuccesses = 0, wrongDevice = 0, badTransfers = 0,
        unfinished = 0;

    void add (const TrialResult& result, int faultCount)
    {
        ++trials;
        faults += faultCount;
        crashes += result.crash ? 1 : 0;
        hangs += result.hang ? 1 : 0;
        falseSuccesses += result.falseSuccess ? 1 : 0;
        wrongDevice += result.wrongDevice ? 1 : 0;
        badTransfers += result.badTransfer ? 1 : 0;
        unfinished += result.unfinished ? 1 : 0;
    }

    juce::String line (const juce::String& name) const
    {
        juce::String text = name.paddedRight (' ', 18);

        for (const int value : {trials, faults, crashes, hangs, falseSuccesses, wrongDevice, badTransfers, unfinished})
            text << juce::String (value).paddedLeft (' ', 9);

        return text + "\n";
    }
};
} // namespace

juce::String nameOf (FaultKind kind)
{
    return kindNames[(int)kind];
}

juce::String describe (const Fault& fault)
{
    auto text = nameOf (fault.kind) + " at " + juce::String (fault.atMs / 1000.0, 3) + " s";

    if (fault.durationMs > 0)
        text << " for " << fault.durationMs << " ms";

    if (fault.count > 0)
        text << ", " << fault.count << " messages";

    if (fault.kind == FaultKind::lateReplies)
        text << ", " << fault.variant << " ms late";
    else if (fault.kind == FaultKind::powerCycle)
        text << (fault.variant == 0 ? " into the application" : " into the bootloader");
    else if (fault.kind == FaultKind::portSelection)
        text << (fault.variant == 0 ? " of Auto" : " of the instrument's ports");
    else if (fault.kind == FaultKind::loseImage || fault.kind == FaultKind::corruptImage)
        text << ", phase " << fault.variant;

    return text;
}

TrialPlan TrialPlan::draw (const CampaignOptions& options, int index)
{
    TrialPlan plan;
    plan.index = index;

    if (options.model == "aurelon" || (options.model == "both" && index % 2 == 1))
        plan.model = SimulatedInstrument::Model::aurelon;

    Draw draw (options.seed, index);
    const auto count = draw.between (1, mostFaultsPerTrial);

    for (int i = 0; i < count; ++i)
        plan.faults.push_back (drawFault (draw));

    std::stable_sort (plan.faults.begin(), plan.faults.end(),
                      [] (const Fault& a, const Fault& b) { return a.atMs < b.atMs; });
    return plan;
}

double TrialPlan::lastFaultMs() const
{
    return faults.empty() ? 0.0 : faults.back().atMs;
}

juce::String TrialPlan::describe() const
{
    juce::StringArray lines;

    for (const auto& fault : faults)
        lines.add (FaultCampaign::describe (fault));

    return modelName (model) + ", " + juce::String ((int)faults.size()) + " faults: " + lines.joinIntoString ("; ");
}

juce::String TrialResult::toLine (const TrialPlan& plan) const
{
    juce::StringArray kinds;

    for (const auto& [kind, count] : struck)
        kinds.add (nameOf (kind) + "=" + juce::String (count));

    juce::StringArray harms;

    if (falseSuccess)
        harms.add ("false-success");
    if (wrongDevice)
        harms.add ("wrong-device");
    if (badTransfer)
        harms.add ("bad-transfer");
    if (hang)
        harms.add ("hang");
    if (unfinished)
        harms.add ("unfinished");

    return resultMarker + " " + juce::String (plan.index) + " " + modelName (plan.model) + " " +
           juce::String ((int)simulatedMs) + " " + (kinds.isEmpty() ? "-" : kinds.joinIntoString (",")) + " " +
           (harms.isEmpty() ? "ok" : harms.joinIntoString (",")) + " " + detail.replaceCharacters ("\r\n", "  ");
}

bool TrialResult::parse (const juce::String& output, TrialResult& result)
{
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        if (!line.startsWith (resultMarker + " "))
            continue;

        juce::StringArray fields;
        fields.addTokens (line, " ", {});

        if (fields.size() < 6)
            return false;

        result.simulatedMs = fields[3].getDoubleValue();

        juce::StringArray kinds;
        kinds.addTokens (fields[4], ",", {});

        for (const auto& entry : kinds)
            for (int k = 0; k < faultKindCount; ++k)
                if (entry.upToFirstOccurrenceOf ("=", false, false) == kindNames[k])
                    result.struck[(FaultKind)k] = entry.fromFirstOccurrenceOf ("=", false, false).getIntValue();

        const auto harms = fields[5];
        result.falseSuccess = harms.contains ("false-success");
        result.wrongDevice = harms.contains ("wrong-device");
        result.badTransfer = harms.contains ("bad-transfer");
        result.hang = harms.contains ("hang");
        result.unfinished = harms.contains ("unfinished");

        fields.removeRange (0, 6);
        result.detail = fields.joinIntoString (" ");
        return true;
    }

    return false;
}

bool isSuccessText (const juce::String& instructions)
{
    return instructions == "Installation successful." || instructions == "Update successful.";
}

bool isHarmfulForABystander (const juce::uint8* data, int size)
{
    const bool whole = size >= 2 && data[0] == 0xF0 && data[size - 1] == 0xF7;

    if (!whole)
        return size > 0; // a block of an image, cut from the middle of it

    // F0 04 dd CC ...: a device command (erase 11) or a message of an image (40, 41, 42).
    return size >= 4 && data[1] == 0x04 && (data[3] == 0x11 || (data[3] >= 0x40 && data[3] <= 0x42));
}

CampaignReport runCampaign (const CampaignOptions& options, const juce::String& executable)
{
    // A trial's whole allotment of simulated time, in real time, with room for a slow machine.
    const auto trialLimitMs = (juce::uint32) ((lastFaultMs + 600000.0 + 60000.0) / options.speed * 3.0 + 60000.0);

    std::map<FaultKind, Row> rows;
    Row total;
    juce::StringArray failures;
    std::vector<RunningTrial> running;
    int next = 0;
    double simulatedMs = 0.0;
    const auto started = juce::Time::getMillisecondCounterHiRes();

    const auto replayCommand = [&] (int index)
    {
        return "tfu soak --trial " + juce::String (index) + " --seed " + juce::String (options.seed) + " --model " +
               options.model + " --speed " + juce::String (options.speed) + " --verbose";
    };

    const auto finish = [&] (RunningTrial& trial, bool timedOut)
    {
        TrialResult result;
        const auto output = timedOut ? juce::String() : trial.process->readAllProcessOutput();

        if (timedOut)
        {
            trial.process->kill();
            result.hang = true;
            result.detail = "still running after " + juce::String (trialLimitMs / 1000) + " s of real time";
        }
        else if (!TrialResult::parse (output, result))
        {
            result.crash = true;
            result.detail = "exit status " + juce::String (trial.process->getExitCode()) + ": " +
                            output.trim().fromLastOccurrenceOf ("\n", false, false);
        }

        // The faults a trial drew say which rows it belongs to, also when it never told its own.
        if (result.struck.empty())
            for (const auto& fault : TrialPlan::draw (options, trial.index).faults)
                if (result.crash || result.hang)
                    ++result.struck[fault.kind];

        int faultCount = 0;

        for (const auto& [kind, count] : result.struck)
        {
            rows[kind].add (result, count);
            faultCount += count;
        }

        total.add (result, faultCount);
        simulatedMs += result.simulatedMs;

        if (result.harmed() || result.unfinished)
            failures.add ("trial " + juce::String (trial.index) + ": " + result.detail +
                          "\n  replay: " + replayCommand (trial.index));
    };

    while (next < options.trials || !running.empty())
    {
        while (next < options.trials && (int)running.size() < options.jobs)
        {
            RunningTrial trial;
            trial.index = next++;
            trial.process = std::make_unique<juce::ChildProcess>();
            trial.startedMs = juce::Time::getMillisecondCounter();
            const juce::StringArray command{executable, "soak",
                                            "--trial",  juce::String (trial.index),
                                            "--seed",   juce::String (options.seed),
                                            "--model",  options.model,
                                            "--speed",  juce::String (options.speed)};

            if (!trial.process->start (command, juce::ChildProcess::wantStdOut))
            {
                TrialResult result;
                result.crash = true;
                failures.add ("trial " + juce::String (trial.index) + ": could not start " + executable);
                total.add (result, 0);
                continue;
            }

            running.push_back (std::move (trial));
        }

        for (auto it = running.begin(); it != running.end();)
        {
            const bool done = !it->process->isRunning();
            const bool timedOut = !done && juce::Time::getMillisecondCounter() - it->startedMs > trialLimitMs;

            if (done || timedOut)
            {
                finish (*it, timedOut);
                it = running.erase (it);
            }
            else
            {
                ++it;
            }
        }

        juce::Thread::sleep (20);
    }

    const auto realMs = juce::Time::getMillisecondCounterHiRes() - started;

    CampaignReport report;
    report.text << "tfu soak: " << options.trials << " trials, seed " << options.seed << ", model " << options.model
                << ", speed " << options.speed << ", " << options.jobs << " at a time\n\n";
    report.text << juce::String ("fault kind").paddedRight (' ', 18);

    for (const auto* heading : {"trials", "faults", "crashes", "hangs", "false+", "wrongdev", "badsend", "unfinish"})
        report.text << juce::String (heading).paddedLeft (' ', 9);

    report.text << "\n";

    for (const auto& [kind, row] : rows)
        report.text << row.line (nameOf (kind));

    report.text << total.line ("all trials") << "\n";
    report.text
        << "false+: a success shown while the instrument does not hold the version whole; wrongdev: firmware or "
           "a command sent to another device;\nbadsend: bytes of a transfer that are not the image as sent, or a "
           "block sooner than its pause\n\n";
    report.text << juce::String (realMs / 1000.0, 1) << " s of real time, "
                << juce::String (simulatedMs / 1000.0 / 3600.0, 2) << " h simulated, "
                << juce::String (options.trials / (realMs / 60000.0), 1) << " trials per minute\n";

    for (const auto& failure : failures)
        report.text << "\n" << failure << "\n";

    report.harmless = failures.isEmpty();
    return report;
}
} // namespace FaultCampaign
