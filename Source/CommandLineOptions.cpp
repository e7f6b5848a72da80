/*
 * Turns the program's arguments into the option fields and derives from them what a run needs: the
 * signature policy, the list of package places and the help text. parse has to run first, since
 * the other non-static methods only read the fields it fills. Problems come back as one line of
 * text, with the empty string meaning success, so nothing is printed here. Options that depend on
 * one another are checked after all arguments have been read, which lets them come in any order.
 */
#include "CommandLineOptions.h"

#include "DemoSigningKey.h"
#include "FirmwareTrust.h"
#include "OwnerSettings.h"
#include "SimulationRequest.h"
#include "support/Logging.h"

// Walks by index because an option with a value also consumes the argument after it. The first
// problem ends the reading, and fields set before it keep their new values, so the options should
// not be used after an error. A repeated option mostly replaces its earlier value; a second
// package is refused.
juce::String CommandLineOptions::parse (const juce::StringArray& arguments)
{
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];
        // Only a leading "--" marks the next argument as another option: "--device --text" has no
        // value, while "--input -x" takes "-x".
        const bool hasValue = i + 1 < arguments.size() && ! arguments[i + 1].startsWith ("--");

        // Moves i past the value, so the loop does not read it again as an argument. An empty
        // argument is consumed but reported as missing; with no value at all, the target is left
        // as it was.
        auto takeValue = [&] (juce::String& value) {
            if (! hasValue)
                return false;

            value = arguments[++i];
            return value.isNotEmpty();
        };

        if (argument == "--text")
        {
            text = true;
        }
        else if (argument == "--help" || argument == "-h")
        {
            // Reading goes on after this, so a bad option later in the line is still reported as
            // an error.
            help = true;
        }
        else if (argument == "--version")
        {
            version = true;
        }
        else if (argument == "--simulate")
        {
            simulate = true;

            // The value is optional, and the next argument is taken as the model unless it starts
            // with "--". A package named alone therefore has to stand before --simulate, after its
            // model, or after another option.
            if (hasValue)
                simulation = arguments[++i];
        }
        else if (argument == "--simulate-speed")
        {
            juce::String speedText, error;

            if (! takeValue (speedText))
                return "--simulate-speed needs a number";

            const auto speed = SimulationRequest::parseSpeed (speedText, error);

            if (! speed.has_value())
                return "--simulate-speed: " + error;

            simulationSpeed = *speed;
        }
        else if (argument == "--definitions")
        {
            juce::String path;

            if (! takeValue (path))
                return "--definitions needs a file";

            // An absolute path replaces the working directory here; a relative one is resolved
            // against it now, so a later change of directory does not matter.
            definitions = juce::File::getCurrentWorkingDirectory().getChildFile (path);

            if (! definitions.existsAsFile())
                return "no definition document '" + path + "'";
        }
        else if (argument == "--package")
        {
            juce::String path;

            if (! takeValue (path))
                return "--package needs a file";

            // --package and a file named alone fill the same field, so one of each is refused too,
            // in either order.
            if (package != juce::File())
                return "one package file at most, not '" + path + "' as well";

            package = juce::File::getCurrentWorkingDirectory().getChildFile (path);

            if (! package.existsAsFile())
                return "no package file '" + path + "'";
        }
        else if (argument == "--trust-key")
        {
            juce::String path;

            if (!takeValue (path))
                return "--trust-key needs a public key file";

            trustKey = juce::File::getCurrentWorkingDirectory().getChildFile (path);

            // Checked while parsing, so that an unusable key file is reported as bad usage before
            // the run starts. signaturePolicy later adds the key itself.
            if (const auto problem = FirmwareTrust::checkKeyFile (trustKey); problem.isNotEmpty())
                return "--trust-key: " + problem;
        }
        else if (argument == "--require-signature")
        {
            requireSignature = true;
        }
        else if (argument == "--timeout")
        {
            juce::String secondsText;

            if (!takeValue (secondsText))
                return "--timeout needs a number of seconds";

            // The conversion stops at the first character it cannot read, so "10s" would pass as
            // 10. The character test refuses that, along with signs and exponents such as "1e3".
            // Zero is refused because the field uses it for "no bound"; the upper limit is 604800
            // seconds, seven days.
            const auto seconds = secondsText.getDoubleValue();

            if (!secondsText.containsOnly ("0123456789.") || seconds <= 0.0 || seconds > 86400.0 * 7)
                return "--timeout takes a number of seconds above 0, not '" + secondsText + "'";

            timeoutSeconds = seconds;
        }
        else if (argument == "--events")
        {
            if (! takeValue (events))
                return "--events needs a format";

            if (events != "jsonl")
                return "--events takes jsonl, not '" + events + "'";
        }
        else if (argument == "--device" || argument == "--firmware" || argument == "--input"
                 || argument == "--output" || argument == "--until")
        {
            // Binds to the member itself, so that takeValue writes straight into it. Whatever is
            // not one of the first four names falls through to until: an option added to the
            // condition above needs its own line here, or its value would land there.
            auto& value = argument == "--device"     ? deviceName
                          : argument == "--firmware" ? firmware
                          : argument == "--input"    ? input
                          : argument == "--output"   ? output
                                                     : until;

            if (! takeValue (value))
                return argument + " needs a value";
        }
        else if (!argument.startsWith ("-"))
        {
            // A file alone is a package to offer, as a file manager names it (the menu entry's %f).
            if (package != juce::File())
                return "one package file at most, not '" + argument + "' as well";

            package = juce::File::getCurrentWorkingDirectory().getChildFile (argument);

            if (!package.existsAsFile())
                return "no package file '" + argument + "'";
        }
        else
        {
            // Reached by unknown arguments with a leading dash, such as "-x"; those without one
            // were taken as packages above.
            return "unknown option '" + argument + "'";
        }
    }

    // Scaled time is for the simulated world alone: a real instrument keeps real time.
    if (arguments.contains ("--simulate-speed") && ! simulate)
        return "--simulate-speed needs --simulate";

    // The simulated Aurelon answers only the Aurelon's machine: that is the one to run, unless
    // another was asked for.
    if (simulate && ! arguments.contains ("--device"))
    {
        // deviceName has a default, so only the argument list can tell whether --device was given.
        // A malformed simulation text leaves that default in place.
        juce::String malformed; // reported when the simulation is made
        if (const auto request = SimulationRequest::parse (simulation, malformed))
            deviceName = request->deviceName();
    }

    return {};
}

// Names only the first such option found. A timeout of 0 means that none was given, as parse
// accepts no zero.
juce::String CommandLineOptions::problemForTheWindow() const
{
    if (until.isNotEmpty())
        return "--until needs --text";

    if (events.isNotEmpty())
        return "--events needs --text";

    if (timeoutSeconds > 0.0)
        return "--timeout needs --text";

    return {};
}

// Collects the keys into one set: the standard ones, then the demo key for a simulated run, then
// the one from --trust-key. Each call builds a new set and logs its notes again. With --trust-key
// given, announce must hold a function, since calling an empty std::function throws.
SignaturePolicy CommandLineOptions::signaturePolicy (const std::function<void (const juce::String&)>& announce) const
{
    juce::StringArray notes;
    auto keys = FirmwareTrust::standardKeys (notes);

    if (simulate)
        notes.add (DemoSigningKey::trustIn (*keys));

    if (trustKey != juce::File())
    {
        juce::String problem;
        const auto said = FirmwareTrust::trustKeyFile (*keys, trustKey, problem);
        // A problem at this point does not stop the run; it only goes to the log. Without one an
        // empty note is added, which the loop below skips.
        notes.add (problem.isNotEmpty() ? "--trust-key: " + problem : juce::String());

        if (said.isNotEmpty())
        {
            tfu_log (said);
            announce (said);
        }
    }

    for (const auto& note : notes)
        if (note.isNotEmpty())
            tfu_log (note);

    // Either source is enough to refuse unsigned packages, so the command line can tighten the
    // owner's setting but not relax it.
    const bool refuse = requireSignature || OwnerSettings::requireSignature();
    // The policy takes over the key set, and keys must not be used after the move.
    return {std::move (keys), refuse ? SignaturePolicy::Unsigned::refuse : SignaturePolicy::Unsigned::ask};
}

// Works on its own copy of the list, so the caller's stays unchanged. The entry added is the path
// of a file, not of a folder, and whoever scans the list has to accept both.
juce::StringArray CommandLineOptions::withPackage (juce::StringArray firmwareFolders) const
{
    if (package != juce::File())
        firmwareFolders.add (package.getFullPathName());

    return firmwareFolders;
}

juce::String CommandLineOptions::usage()
{
    // Written by hand: a new option, or a changed default such as that of deviceName or
    // simulation, has to be entered here as well. The adjacent literals join into one string, so
    // each line needs its own newline. The texts under "Exit status" describe the whole program;
    // parse itself returns only an error text and sets no status.
    return "Usage: quarn7-updater [--text] [options] [PACKAGE.tfw]\n"
           "Updates the firmware of a Quarn 7 in a window, or in the terminal with --text (also when\n"
           "there is no display). In the terminal, Enter clicks the enabled button; q, end of input\n"
           "or Ctrl-C quits (while an update is under way, the first q or Ctrl-C asks, the second\n"
           "quits).\n"
           "\n"
           "  --text                the terminal instead of the window\n"
           "  --simulate [MODEL[:MODE[:VERSION]]]  a simulated instrument instead of MIDI hardware:\n"
           "                                       MODEL quarn7 (default) or aurelon, MODE app\n"
           "                                       (default), bootloader or panel, VERSION its\n"
           "                                       firmware (default 1.1.2); adds a demo package\n"
           "  --simulate-speed K    (with --simulate) the simulated world runs K times faster than\n"
           "                        real time, every wait and pause in proportion (1 to 1000,\n"
           "                        default 1)\n"
           "  --device NAME         the state machine to run (default \"Quarn 7\", or \"Aurelon\"\n"
           "                        with --simulate aurelon)\n"
           "  --definitions FILE    this definition document instead of the usual lookup\n"
           "  --package FILE        offer this firmware package (.tfw) beside the usual folders' ones;\n"
           "                        a file named alone is taken so too\n"
           "  --firmware VERSION    install this package version (default the latest)\n"
           "  --trust-key FILE      trust this minisign public key too, for this run (a maker's test)\n"
           "  --require-signature   offer only firmware signed by Trelvo (also a Preferences setting);\n"
           "                        otherwise firmware not signed by Trelvo is asked about once\n"
           "  --input NAME          this MIDI input instead of Auto: a port's name, CLIENT:PORT or\n"
           "                        a USB path (1-1), which tell apart instruments of one name\n"
           "  --output NAME         this MIDI output instead of Auto, named the same ways\n"
           "  --until STATE         (--text only) end once STATE has been entered and its\n"
           "                        instructions ran, or once an update has failed or been\n"
           "                        cancelled (end of input does not end the run then); a STATE the\n"
           "                        machine does not have is bad usage\n"
           "  --timeout SECONDS     (--text only) end the run after that many seconds of real time\n"
           "  --events jsonl        (--text only) one JSON object a line on standard output for\n"
           "                        every state, text, button, print and progress report and last\n"
           "                        the outcome (status, result, state), each with a time stamp; the\n"
           "                        text goes to standard error\n"
           "  --help                this text\n"
           "  --version             the updater's version\n"
           "\n"
           "Exit status:\n"
           "  0    the update succeeded, or the run ended as asked (--until, end of input) with\n"
           "       no update begun\n"
           "  1    the definition document is faulty\n"
           "  2    bad usage: an unknown option, or a device, state or MIDI port that is not there\n"
           "  3    no firmware package (of the chosen version), the --package file is refused, or the\n"
           "       chosen package no longer holds its images (the update stopped before sending anything)\n"
           "  4    another updater holds the session or the MIDI ports\n"
           "  5    the update failed (an error state, or the installed version is not the chosen one)\n"
           "  6    the update was cancelled\n"
           "  7    the run ended (--timeout, --until) in the middle of an update\n"
           "  8    --timeout: no instrument was found\n"
           "  9    --timeout: the instrument was found, but no update began\n"
           "  130  quit with q or Ctrl-C before an update had ended\n"
           "  141  the output was closed\n"
           "  143  SIGTERM before an update had ended\n"
           "Once an update has ended, quitting (q, Ctrl-C, SIGTERM) exits with its status (0, 5 or 6).\n"
           "With --events the outcome's \"result\" names it: success, failed, cancelled, interrupted,\n"
           "no device, timed out, done, quit, terminated, output closed, no package, faulty document,\n"
           "bad usage or session held.\n";
}
