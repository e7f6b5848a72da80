/*
 * Runs randomised fault trials as child processes and turns their results into one table.
 * TrialPlan::draw() derives a trial's faults from seed, options and index alone, and toArguments()
 * hands a child those same options, so parent and child can draw equal plans without exchanging
 * them. The outcome comes back as text: TrialResult::toLine() writes one marked line, parse()
 * finds it in the child's output, and runCampaign() checks it against the way the process ended.
 * Names from kindNames serve the command line, the result line and the report alike, so a renamed
 * kind must stay readable by kindFromName().
 */
#include "FaultCampaign.h"

#include "TrialProcess.h"
#include "midi/DeviceProtocol.h"

#include <algorithm>
#include <memory>
#include <random>

namespace FaultCampaign
{
namespace
{
// Indexed by the enum's numeric value, so the order here must be the order of FaultKind. Swapping
// two entries still compiles but gives both kinds the wrong name in arguments, result lines and
// the table.
const char* const kindNames[faultKindCount] = {
    "unplug",
    "power-cycle",
    "mute",
    "lose-replies",
    "corrupt-replies",
    "lose-requests",
    "corrupt-requests",
    "late-replies",
    "click",
    "advanced-mode",
    "updater-restart",
    "other-port",
    "port-selection",
    "lose-image",
    "corrupt-image",
    "rename",
    "chatter",
    "split-replies",
    "realtime-in-replies",
    "second-writer",
    "exclusive",
    "second-instrument",
    "wrong-model-package",
    "mixed-desktop",
    "package-loses-image",
};

// Faults strike in this window of each trial's simulated time: long enough to reach every phase
// of an update, and then the owner has the rest of the trial to finish it.
constexpr double firstFaultMs = 1000.0;
// runCampaign() also builds its real-time limit on this constant. TrialPlan::lastFaultMs() is
// something else: the time of one plan's own latest fault.
constexpr double lastFaultMs = 70000.0;
constexpr int mostFaultsPerTrial = 10;

// One fault in this many of the kinds that can be aimed strikes at a state's entry instead of at
// a moment of its own.
constexpr int oneInStateEntries = 3;

// Half of those strike at the entry itself, the others up to this long into the state (inside a
// transfer, a wait, the first polls).
constexpr int mostMsIntoAState = 3000;

// One fault in this many of the kinds that are a lasting condition of a setup is there as the
// updater starts: an instrument that is slow to answer, another interface plugged in after it.
constexpr int oneInFromTheStart = 4;

/** A generator of the trial's own, the same for the same seed and index on every machine. */
class Draw
{
public:
    // Multiplying the seed before adding the index keeps neighbouring campaigns apart: with a
    // plain sum, seed 1 trial 2 and seed 2 trial 1 would both start from 3. The arithmetic is
    // unsigned, so it wraps instead of overflowing.
    Draw (juce::int64 seed, int index) : engine ((std::uint64_t)seed * 0x9E3779B97F4A7C15ull + (std::uint64_t)index) {}

    /** A whole number from low to high, both included. */
    int between (int low, int high) { return low + (int)(engine() % (std::uint64_t) (high - low + 1)); }

private:
    // The C++ standard fixes this engine's output sequence but not that of its distributions,
    // which is why between() reduces the raw number with a remainder. For between (100, 8000) the
    // remainder is taken by 7901, giving 0 to 7900, then 100 is added. The range must hold at
    // least one number, because high == low - 1 would divide by zero.
    std::mt19937_64 engine;
};

/** Kinds whose harm depends on the moment they strike, so that a state's entry is worth aiming at. */
bool canStrikeAtAStateEntry (FaultKind kind)
{
    switch (kind)
    {
    case FaultKind::unplug:
    case FaultKind::powerCycle:
    case FaultKind::mute:
    case FaultKind::click:
    case FaultKind::advancedMode:
    case FaultKind::updaterRestart:
    case FaultKind::portSelection:
    case FaultKind::exclusive:
    case FaultKind::secondWriter:
    case FaultKind::packageLosesImage:
        return true;
    // A kind not listed above strikes by the clock only, even when its draw says to aim at a
    // state.
    default:
        return false;
    }
}

// Unlike the isSetup() kinds, which are there from the start in every case, these two can also
// begin in the middle of a trial. The one-in-four draw in drawFault() decides which it is.
bool canBeThereFromTheStart (FaultKind kind)
{
    return kind == FaultKind::lateReplies || kind == FaultKind::otherPort;
}

// Draws one fault: its kind and moment, then the values that kind uses, then whether it is aimed
// at a state or present from the start. Each call to between() advances the trial's generator, so
// adding, removing or reordering a draw here changes the plans that existing seeds produce, and an
// old replay command then runs other faults.
Fault drawFault (Draw& draw, const std::vector<FaultKind>& kinds, const juce::StringArray& states)
{
    Fault fault;
    // The list must not be empty; TrialPlan::draw() fills in the default kinds before it calls
    // this. A kind that is listed twice is drawn twice as often.
    fault.kind = kinds[(size_t)draw.between (0, (int)kinds.size() - 1)];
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
        // Here the variant is the delay of each reply in milliseconds, while durationMs is how
        // long the slowness lasts.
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
    case FaultKind::splitReplies:
    case FaultKind::realtimeInReplies:
        // The number of messages struck, 1 to 3. Line faults are bounded by messages and not by
        // time, so their durationMs stays 0.
        fault.count = draw.between (1, 3);
        break;
    case FaultKind::rename:
        fault.variant = draw.between (0, 2);
        break;
    case FaultKind::chatter:
        fault.durationMs = draw.between (1000, 20000);
        break;
    case FaultKind::secondWriter:
        fault.durationMs = draw.between (1000, 15000);
        fault.variant = draw.between (0, 2);
        break;
    case FaultKind::exclusive:
        fault.durationMs = draw.between (200, 8000);
        break;
    case FaultKind::secondInstrument:
    case FaultKind::packageLosesImage:
        fault.variant = draw.between (0, 1);
        break;
    // These need no further values. Duration and count stay 0, which describe() takes as nothing
    // to print.
    case FaultKind::click:
    case FaultKind::advancedMode:
    case FaultKind::otherPort:
    case FaultKind::wrongModelPackage:
    case FaultKind::mixedDesktop:
        break;
    }

    // Drawn whatever the kind, so that the faults after it do not depend on it.
    const auto aim = draw.between (0, oneInStateEntries - 1);
    // With no states the upper bound would be -1; jmax makes it 0, so the draw still takes place
    // and yields index 0. That index is used only after the isEmpty() test below.
    const auto stateIndex = draw.between (0, juce::jmax (0, states.size() - 1));
    const auto fromTheStart = draw.between (0, oneInFromTheStart - 1) == 0;
    const auto intoTheState = draw.between (0, 1) * draw.between (1, mostMsIntoAState);

    if (isSetup (fault.kind) || (fromTheStart && canBeThereFromTheStart (fault.kind)))
    {
        // Replaces the drawn moment. Other faults start at 1000 ms or later, so the sort in
        // TrialPlan::draw() puts those at 0 first.
        fault.atMs = 0.0;
    }
    else if (aim == 0 && canStrikeAtAStateEntry (fault.kind) && !states.isEmpty())
    {
        // atMs keeps its drawn value and becomes the earliest time: with atMs 20000, an entry into
        // this state at 15 s does not count, the next one after 20 s does.
        fault.atState = states[stateIndex];
        fault.afterEntryMs = intoTheState;
    }

    return fault;
}

juce::String modelName (SimulatedInstrument::Model model)
{
    return model == SimulatedInstrument::Model::aurelon ? "aurelon" : "quarn7";
}

// toLine() begins with this word and parse() looks for it followed by a space, so whatever else a
// child prints is passed over.
const juce::String resultMarker ("trial-result");

/** The columns of the table, in order. */
struct Row
{
    // The trials column counts trials, the faults column counts strikes, so one trial with three
    // unplugs adds 1 and 3 to the unplug row.
    int trials = 0, faults = 0, crashes = 0, hangs = 0, falseSuccesses = 0, wrongDevice = 0, badTransfers = 0,
        afterSuccess = 0, badPackages = 0, unfinished = 0;

    // The outcomes are not exclusive: a trial with both a bad transfer and a hang adds one to each
    // of the two columns.
    void add (const TrialResult& result, int faultCount)
    {
        ++trials;
        faults += faultCount;
        crashes += result.crash ? 1 : 0;
        hangs += result.hang ? 1 : 0;
        falseSuccesses += result.falseSuccess ? 1 : 0;
        wrongDevice += result.wrongDevice ? 1 : 0;
        badTransfers += result.badTransfer ? 1 : 0;
        afterSuccess += result.afterSuccess ? 1 : 0;
        badPackages += result.badPackage ? 1 : 0;
        unfinished += result.unfinished ? 1 : 0;
    }

    // Ten values, each padded to 9 characters, after a name padded to 20. runCampaign() prints its
    // headings with the same widths and in the same order, so a new column has to be added in both
    // places.
    juce::String line (const juce::String& name) const
    {
        juce::String text = name.paddedRight (' ', 20);

        for (const int value : {trials, faults, crashes, hangs, falseSuccesses, wrongDevice, badTransfers, afterSuccess,
                                badPackages, unfinished})
            text << juce::String (value).paddedLeft (' ', 9);

        return text + "\n";
    }
};

/** The text on one line, with no control character that a terminal would act on. */
juce::String oneLine (const juce::String& text)
{
    // toLine() depends on this: a line break inside the detail would end the result line early,
    // and parse() would lose the rest.
    juce::String line;

    for (const auto character : text)
        line += character < 0x20 || character == 0x7F ? juce::juce_wchar (' ') : character;

    return line;
}

/** The last line a process wrote to a stream that says anything, cut to a readable length. */
juce::String lastLineOf (const juce::String& text)
{
    auto lines = juce::StringArray::fromLines (text.trim());
    lines.removeEmptyStrings();
    const auto last = lines.isEmpty() ? juce::String() : oneLine (lines[lines.size() - 1].trim());
    // A last line of 250 characters comes out as its first 200 plus " ...", 204 in all.
    return last.length() > 200 ? last.substring (0, 200) + " ..." : last;
}

/** One trial's child process. */
struct RunningTrial
{
    int index = 0;
    // Owned through a pointer, so the entry can move into and within the vector while the process
    // object stays at its address. Erasing the entry destroys it.
    std::unique_ptr<TrialProcess> process;
    // From a 32-bit millisecond counter that wraps. The time-out check subtracts unsigned values,
    // so the elapsed time stays right across the wrap.
    juce::uint32 startedMs = 0;
};
} // namespace

juce::String nameOf (FaultKind kind)
{
    return kindNames[(int)kind];
}

// The match is exact, including case, and kind is left untouched when the name is not found.
bool kindFromName (const juce::String& name, FaultKind& kind)
{
    for (int k = 0; k < faultKindCount; ++k)
    {
        if (name == kindNames[k])
        {
            kind = (FaultKind)k;
            return true;
        }
    }

    return false;
}

bool isDrawnByDefault (FaultKind kind)
{
    switch (kind)
    {
    // It harms nothing, but the simulated owner cannot choose between two instruments that both
    // answer at rest, and many of its trials never finish.
    case FaultKind::secondInstrument:
        return false;
    // A new kind is therefore drawn by default unless it gets a case above. Changing this set
    // changes what a seed produces in campaigns that name no kinds, because drawFault() picks by
    // position in the list.
    default:
        return true;
    }
}

// drawFault() moves these kinds to time 0, and describe() prints "from the start" for them in
// place of a time.
bool isSetup (FaultKind kind)
{
    return kind == FaultKind::secondInstrument || kind == FaultKind::wrongModelPackage ||
           kind == FaultKind::mixedDesktop;
}

// Builds the text from left to right: name, moment, duration, count, then the meaning of the
// variant. An unplug with atMs 12345 and durationMs 800 reads "unplug at 12.345 s for 800 ms". The
// variant's wording has to follow the ranges drawn in drawFault().
juce::String describe (const Fault& fault)
{
    auto text = nameOf (fault.kind);

    if (isSetup (fault.kind))
        text << " from the start";
    else if (fault.atState.isNotEmpty())
        text << (fault.afterEntryMs > 0 ? " " + juce::String (fault.afterEntryMs) + " ms after" : " at")
             << " the entry of \"" << fault.atState << "\" after " << juce::String (fault.atMs / 1000.0, 3) << " s";
    else
        text << " at " << juce::String (fault.atMs / 1000.0, 3) << " s";

    if (fault.durationMs > 0)
        text << " for " << fault.durationMs << " ms";

    if (fault.count > 0)
        text << ", " << fault.count << " messages";

    switch (fault.kind)
    {
    case FaultKind::lateReplies:
        text << ", " << fault.variant << " ms late";
        break;
    case FaultKind::powerCycle:
        text << (fault.variant == 0 ? " into the application" : " into the bootloader");
        break;
    case FaultKind::portSelection:
        text << (fault.variant == 0 ? " of Auto" : " of the instrument's ports");
        break;
    case FaultKind::loseImage:
    case FaultKind::corruptImage:
        text << ", phase " << fault.variant;
        break;
    case FaultKind::rename:
        text << (fault.variant == 0   ? " with a prefix"
                 : fault.variant == 1 ? " of its bootloader"
                                      : " with a prefix, another device taking the old name");
        break;
    case FaultKind::secondWriter:
        text << (fault.variant == 0 ? " of clock" : fault.variant == 1 ? " of notes" : " of Identity Requests");
        break;
    case FaultKind::secondInstrument:
        text << (fault.variant == 0 ? ", listed first" : ", listed after the owner's");
        break;
    case FaultKind::packageLosesImage:
        text << (fault.variant == 0 ? ", its first image" : ", its last image");
        break;
    default:
        break;
    }

    return text;
}

// What a child needs to redraw the same plan, apart from its index, which the caller adds. Empty
// options are left out. The replay command in the report is built from the same list.
juce::StringArray CampaignOptions::toArguments() const
{
    juce::StringArray arguments{"--seed", juce::String (seed), "--model", model, "--speed", juce::String (speed)};

    if (!kinds.empty())
    {
        juce::StringArray names;

        for (const auto kind : kinds)
            names.add (nameOf (kind));

        // The order of the names matters: drawFault() picks a kind by its position, so the same
        // kinds in another order give other faults.
        arguments.addArray ({"--kinds", names.joinIntoString (",")});
    }

    if (definitions.isNotEmpty())
        arguments.addArray ({"--definitions", definitions});

    if (!seams.isEmpty())
        arguments.addArray ({"--put-back", seams.joinIntoString (",")});

    return arguments;
}

TrialPlan TrialPlan::draw (const CampaignOptions& options, int index)
{
    TrialPlan plan;
    plan.index = index;

    // With "both", even trials keep the default quarn7 and odd ones get aurelon: trial 0 is
    // quarn7, trial 1 is aurelon.
    if (options.model == "aurelon" || (options.model == "both" && index % 2 == 1))
        plan.model = SimulatedInstrument::Model::aurelon;

    auto kinds = options.kinds;

    if (kinds.empty())
        for (int k = 0; k < faultKindCount; ++k)
            if (isDrawnByDefault ((FaultKind)k))
                kinds.push_back ((FaultKind)k);

    // A model without an entry is no error: the empty list only means that no fault is aimed at a
    // state.
    const auto states = options.states.find (plan.model);
    const auto stateNames = states != options.states.end() ? states->second : juce::StringArray();

    Draw draw (options.seed, index);
    const auto count = draw.between (1, mostFaultsPerTrial);

    for (int i = 0; i < count; ++i)
        plan.faults.push_back (drawFault (draw, kinds, stateNames));

    // Several faults can share time 0. A stable sort keeps them in the order they were drawn,
    // whereas std::sort may order equals differently from one library to another and so break the
    // replay.
    std::stable_sort (plan.faults.begin(), plan.faults.end(),
                      [] (const Fault& a, const Fault& b) { return a.atMs < b.atMs; });
    return plan;
}

// Relies on the faults being sorted by atMs. For a fault aimed at a state this is the earliest
// time it can strike, not the moment it does.
double TrialPlan::lastFaultMs() const
{
    return faults.empty() ? 0.0 : faults.back().atMs;
}

juce::String TrialPlan::describe() const
{
    juce::StringArray lines;

    // The qualified name is needed: inside this class a plain describe means the member without
    // arguments and hides the free function.
    for (const auto& fault : faults)
        lines.add (FaultCampaign::describe (fault));

    return modelName (model) + ", " + juce::String ((int)faults.size()) + " faults: " + lines.joinIntoString ("; ");
}

// Six fields divided by single spaces, then the detail, for example "trial-result 7 aurelon 81234
// unplug=2,mute=1 bad-transfer" and the detail's text. A crash has no word of its own here, since
// the parent judges that from how the process ended.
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
    if (afterSuccess)
        harms.add ("after-success");
    if (badPackage)
        harms.add ("bad-package");
    if (hang)
        harms.add ("hang");
    if (unfinished)
        harms.add ("unfinished");

    // "-" and "ok" stand in for empty lists so that later fields keep their positions. The detail
    // comes last because it is the one part that may contain spaces.
    return resultMarker + " " + juce::String (plan.index) + " " + modelName (plan.model) + " " +
           juce::String ((int)simulatedMs) + " " + (kinds.isEmpty() ? "-" : kinds.joinIntoString (",")) + " " +
           (harms.isEmpty() ? "ok" : harms.joinIntoString (",")) + " " + oneLine (detail);
}

// Reads the first marked line and ignores the rest. It returns false when there is none or it is
// too short, which runCampaign() counts as a crash. Fields must match toLine() by position, and
// the crash flag is not touched.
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
        {
            // Left unset on purpose: it is read only after kindFromName() has returned true and
            // filled it.
            FaultKind kind;

            // "unplug=2" gives struck[unplug] = 2. The placeholder "-" matches no kind and so adds
            // nothing.
            if (kindFromName (entry.upToFirstOccurrenceOf ("=", false, false), kind))
                result.struck[kind] = entry.fromFirstOccurrenceOf ("=", false, false).getIntValue();
        }

        juce::StringArray harms;
        harms.addTokens (fields[5], ",", {});
        result.falseSuccess = harms.contains ("false-success");
        result.wrongDevice = harms.contains ("wrong-device");
        result.badTransfer = harms.contains ("bad-transfer");
        result.afterSuccess = harms.contains ("after-success");
        result.badPackage = harms.contains ("bad-package");
        result.hang = harms.contains ("hang");
        result.unfinished = harms.contains ("unfinished");

        // With the six fixed fields gone, what remains is the detail that was split at its spaces;
        // joining puts it together again.
        fields.removeRange (0, 6);
        result.detail = fields.joinIntoString (" ");
        return true;
    }

    return false;
}

bool isSuccessText (const juce::String& instructions)
{
    // Compared whole, full stop included. A definition document with another wording for success
    // is not recognised here.
    return instructions == "Installation successful." || instructions == "Update successful.";
}

bool isHarmfulForABystander (const juce::uint8* data, int size)
{
    // The size is tested first, so that neither end is read from an empty buffer. Whole means one
    // System Exclusive message from F0 to F7; F0 04 00 41 F7 passes this and is then found harmful
    // by its fourth byte, 41. Anything not framed this way counts as harmful unless it is empty.
    const bool whole = size >= 2 && data[0] == 0xF0 && data[size - 1] == 0xF7;

    if (!whole)
        return size > 0; // a block of an image, cut from the middle of it

    using Kind = DeviceProtocol::Request::Kind;
    const auto request = DeviceProtocol::readRequest (data, (size_t)size).kind;

    if (request == Kind::eraseCommand || request == Kind::panelUpdateStateCommand)
        return true;

    // F0 04 dd CC ...: a message of an image (40, 41, 42).
    return size >= 4 && data[1] == 0x04 && data[3] >= 0x40 && data[3] <= 0x42;
}

// One thread does it all: it fills the free places with new children, polls the running ones,
// hands each that ended or ran out of time to finish, and sleeps briefly. Totals and failures are
// kept in locals that finish captures by reference.
CampaignReport runCampaign (const CampaignOptions& options, const juce::String& executable)
{
    // A trial's whole allotment of simulated time, in real time, with room for a slow machine.
    const auto trialLimitMs = (juce::uint32) ((lastFaultMs + 600000.0 + 60000.0) / options.speed * 3.0 + 60000.0);

    // Ordered by the enum's value, so the table lists kinds in that order. A kind that never
    // struck gets no row.
    std::map<FaultKind, Row> rows;
    Row total;
    juce::StringArray failures;
    std::vector<RunningTrial> running;
    int next = 0;
    double simulatedMs = 0.0;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto trialArguments = options.toArguments();

    const auto replayCommand = [&] (int index)
    { return "tfu soak --trial " + juce::String (index) + " " + trialArguments.joinIntoString (" ") + " --verbose"; };

    // Called once per started trial, after it ended or was killed. It settles the outcome in this
    // order: out of time, no readable result line, then a result line that the exit status
    // contradicts.
    const auto finish = [&] (RunningTrial& trial, bool timedOut)
    {
        TrialResult result;
        const auto& process = *trial.process;
        const auto ending = process.getEnding();
        const auto said = lastLineOf (process.getErrorOutput());

        if (timedOut)
        {
            result.hang = true;
            // At speed 20 the limit is (70000 + 600000 + 60000) / 20 * 3 + 60000 = 169500 ms; the
            // whole-number division prints 169 s.
            result.detail = "still running after " + juce::String (trialLimitMs / 1000) + " s of real time";
        }
        else if (!TrialResult::parse (process.getOutput(), result))
        {
            result.crash = true;
            result.detail =
                ending.describe() + " without a result" + (said.isNotEmpty() ? ": " + said : juce::String());
        }
        else
        {
            // A trial that told its result exits 1 when it harmed or did not finish, else 0;
            // anything else, a signal above all, is a crash, also after the result line.
            const int expected = result.harmed() || result.unfinished ? 1 : 0;

            // A child that reported a bad transfer but exited with 0 is a crash as well, since 1
            // was expected.
            if (ending.signalled || ending.value != expected)
            {
                // Only adds the crash: the harms already parsed stay set, and the child's own
                // detail is kept at the end of the new text.
                result.crash = true;
                result.detail = ending.describe() + " after its result line" +
                                (said.isNotEmpty() ? ": " + said : juce::String()) + "; " + result.detail;
            }
        }

        // The faults a trial drew say which rows it belongs to, also when it never told its own.
        if (result.struck.empty() && (result.crash || result.hang))
            for (const auto& fault : TrialPlan::draw (options, trial.index).faults)
                ++result.struck[fault.kind];

        int faultCount = 0;

        // A trial counts in the row of each kind that struck it. With unplug=2 and mute=1, both
        // rows gain a trial, with 2 and 1 faults, while the total gains one trial and 3 faults.
        // The rows therefore do not add up to the last line.
        for (const auto& [kind, count] : result.struck)
        {
            rows[kind].add (result, count);
            faultCount += count;
        }

        total.add (result, faultCount);
        // Stays 0 for a trial without a result line, so the simulated hours in the report cover
        // only the trials that told theirs.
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
            trial.process = std::make_unique<TrialProcess>();
            trial.startedMs = juce::Time::getMillisecondCounter();
            juce::StringArray command{executable, "soak", "--trial", juce::String (trial.index)};
            command.addArray (trialArguments);

            // A child that cannot be started counts as a crash in the total only, since no fault
            // struck. Its index is already used up, so the trial is not tried again.
            if (!trial.process->start (command))
            {
                TrialResult result;
                result.crash = true;
                failures.add ("trial " + juce::String (trial.index) + ": " + trial.process->getErrorOutput());
                total.add (result, 0);
                continue;
            }

            running.push_back (std::move (trial));
        }

        for (auto it = running.begin(); it != running.end();)
        {
            // poll() is true while the child runs. One that has ended is judged by its result,
            // even if the limit passed before it was noticed here.
            const bool done = !it->process->poll();
            const bool timedOut = !done && juce::Time::getMillisecondCounter() - it->startedMs > trialLimitMs;

            // The child is killed before finish reads its output and the entry is erased.
            if (timedOut)
                it->process->kill();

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

        // Keeps the loop from using a whole processor while it waits; the price is that an ended
        // child may be noticed about 20 ms late.
        juce::Thread::sleep (20);
    }

    const auto realMs = juce::Time::getMillisecondCounterHiRes() - started;

    CampaignReport report;
    report.text << "tfu soak: " << options.trials << " trials, seed " << options.seed << ", model " << options.model
                << ", speed " << options.speed << ", " << options.jobs << " at a time";

    if (!options.seams.isEmpty())
        report.text << ", faults put back: " << options.seams.joinIntoString (", ");

    report.text << "\n\n" << juce::String ("fault kind").paddedRight (' ', 20);

    for (const auto* heading :
         {"trials", "faults", "crashes", "hangs", "false+", "wrongdev", "badsend", "after+", "badpkg", "unfinish"})
        report.text << juce::String (heading).paddedLeft (' ', 9);

    report.text << "\n";

    for (const auto& [kind, row] : rows)
        report.text << row.line (nameOf (kind));

    report.text << total.line ("all trials") << "\n";
    report.text
        << "crashes: a signal or an exit status other than the result's; hangs: a trial over its time, or an engine "
           "slower to stop than its limit;\nfalse+: a success shown while the instrument does not hold the version "
           "whole, then or at the trial's end;\nwrongdev: firmware or a command sent to another device; badsend: "
           "bytes of a transfer that are not the image as sent,\nor sooner than their pause; after+: firmware or a "
           "command sent after the success; badpkg: an erase or an image\nsent while the chosen package cannot finish "
           "the update\n\n";
    // 100 trials in 300000 ms of real time give 100 / 5 = 20.0 per minute, and 7200000 simulated
    // ms give 2.00 h.
    report.text << juce::String (realMs / 1000.0, 1) << " s of real time, "
                << juce::String (simulatedMs / 1000.0 / 3600.0, 2) << " h simulated, "
                << juce::String (options.trials / (realMs / 60000.0), 1) << " trials per minute\n";

    for (const auto& failure : failures)
        report.text << "\n" << failure << "\n";

    // False after any listed failure, which includes trials that merely did not finish and
    // children that could not be started.
    report.harmless = failures.isEmpty();
    return report;
}
} // namespace FaultCampaign
