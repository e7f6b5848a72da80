/*
 * Turns the command line into a call of one command and its result into the exit status. main
 * reads the arguments, answers the general options itself and looks up the rest in the commands
 * table, whose functions get the arguments after their name. The tfu functions above it are the
 * shared ways to report: text for people is escaped for the terminal, JSON goes out as it is.
 * Status 2 stands for wrong usage and 1 for a failure reported through failure.
 */
#include "support/ProgramInput.h"
#include "support/TerminalText.h"
#include "Commands.h"
#include "ProjectInfo.h"

#include <juce_events/juce_events.h>

#include <iostream>

namespace tfu
{
// Locks the output alone when no input is named, otherwise whatever pair is given. On null the
// reason has already been reported, so the caller has just to end with a status of its own.
std::unique_ptr<SessionLock> lockPorts (const juce::String& command, const juce::String& input,
                                        const juce::String& output, bool json)
{
    juce::String holder;
    auto lock = input.isEmpty() && output.isNotEmpty() ? SessionLock::acquireOutput (output, holder)
                                                       : SessionLock::acquire (input, output, holder);

    if (lock == nullptr)
        failure (command, holder, json);

    return lock;
}

int usageError (const juce::String& command, const juce::String& message)
{
    err ("tfu " + command + ": " + message + " (see tfu " + command + " --help)\n");
    return 2;
}

int failure (const juce::String& command, const juce::String& reason)
{
    // Each line of a longer reason gets the prefix, so "a\nb" for check prints "tfu check: a" and
    // "tfu check: b".
    for (const auto& line : juce::StringArray::fromLines (reason.trimEnd()))
        err ("tfu " + command + ": " + line + "\n");

    return 1;
}

int failure (const juce::String& command, const juce::String& reason, bool json)
{
    if (! json)
        return failure (command, reason);

    // With JSON the reason goes to standard output as one object, line breaks included, so a
    // script finds it where it expects the result.
    outJson (jsonObject ({ { "error", reason.trimEnd() } }));
    return 1;
}

void outJson (const juce::var& document)
{
    // JSON escapes its controls itself; a script reads it, byte for byte.
    std::cout << (juce::JSON::toString (document, false) + "\n").toStdString() << std::flush;
}

juce::var jsonObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The returned var takes over this reference-counted object, so nobody deletes it. A name
    // given twice keeps its last value.
    auto* object = new juce::DynamicObject();

    for (const auto& [name, value] : properties)
        object->setProperty (name, value);

    return juce::var (object);
}

juce::var jsonArray (const juce::StringArray& texts)
{
    juce::Array<juce::var> items;

    for (const auto& text : texts)
        items.add (text);

    // The array converts to a var here; no texts give an empty JSON array, not null.
    return items;
}

// Every line for people: names and texts in it come from outside.
void out (const juce::String& text) { std::cout << TerminalText::escapeLines (text).toStdString() << std::flush; }
// Goes to standard error, which keeps messages out of output that is piped on.
void err (const juce::String& text) { std::cerr << TerminalText::escapeLines (text).toStdString() << std::flush; }
} // namespace tfu

namespace
{
struct Command
{
    const char* name;
    // Takes the arguments without the command's name and returns the exit status of the process.
    int (*run) (const juce::StringArray&);
    const char* summary;
};

// Both the lookup and the general help read this table, in this order, so a new command needs just
// a row here. help is not in it: main handles that word itself.
const Command commands[] = {
    {"check", tfu::check, "load a definition document as the updater would and report on it"},
    {"devices", tfu::devices, "list the device names a definition document offers"},
    {"graph", tfu::graph, "print a machine of a definition document as a Graphviz graph"},
    {"ports", tfu::ports, "list the system's MIDI inputs and outputs"},
    {"inquire", tfu::inquire, "ask the MIDI ports for an instrument, as the updater does"},
    {"send", tfu::send, "send a file to a MIDI output as the updater sends a firmware image"},
    {"simulate", tfu::simulate, "run a simulated instrument on the system's MIDI"},
    {"report", tfu::report, "write a ZIP of what the updater sees here, for a help desk"},
    {"soak", tfu::soak, "run whole simulated updates under random faults, in fast simulated time"},
    {"pack", tfu::pack, "write a firmware package"},
    {"keygen", tfu::keygen, "make a maker's key pair for signing packages (minisign's formats)"},
    {"sign", tfu::sign, "sign a firmware package, or sign it anew"},
    {"verify", tfu::verify, "verify firmware packages as the updater does"},
    {"list", tfu::list, "list the firmware versions the updater would offer"},
    {"demo-package", tfu::demoPackage, "write a package for the simulated instruments"},
};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid and is not to be deleted; null means unknown.
const Command* findCommand (const juce::String& name)
{
    for (const auto& command : commands)
        if (name == command.name)
            return &command;

    return nullptr;
}

void printHelp()
{
    juce::String text = "usage: tfu COMMAND [ARGS...]\n\nThe Trelvo firmware toolbox.\n\nCommands:\n";

    // The column of 14 leaves two spaces after the longest name, demo-package with its 12 letters.
    for (const auto& command : commands)
        text << "  " << juce::String (command.name).paddedRight (' ', 14) << command.summary << "\n";

    text << "\nRun tfu COMMAND --help (or tfu help COMMAND) for the arguments of a command;\n"
            "tfu --version prints the toolbox's version.\n";
    tfu::out (text);
}

/** `tfu help [COMMAND]`: the general help, or that command's own. */
int help (const juce::StringArray& args)
{
    if (args.isEmpty())
    {
        printHelp();
        return 0;
    }

    // The command prints its own help, so each function in the table has to understand --help as
    // its sole argument.
    if (const auto* command = findCommand (args[0]); command != nullptr && args.size() == 1)
        return command->run ({"--help"});

    // Checked before the unknown name: "help a b" is told about the count, whether or not a
    // exists.
    if (args.size() > 1)
        return tfu::usageError ("help", "takes one command");

    tfu::err ("tfu help: unknown command " + args[0] + " (see tfu --help)\n");
    return 2;
}
} // namespace

int main (int argc, char* argv[])
{
    // Before anything makes a string of them.
    const auto dropped = ProgramInput::dropVariablesThatAreNotText();
    juce::StringArray args;
    const auto argumentProblem = ProgramInput::readArguments (argc, argv, args);

    // Lives until main returns, so commands run with JUCE's message manager in place.
    juce::ScopedJuceInitialiser_GUI messageThread;

    // Reported even when the arguments turn out to be unusable.
    for (const auto& name : dropped)
        tfu::err ("tfu: warning: the environment variable " + name + " is not UTF-8 text and is ignored\n");

    if (argumentProblem.isNotEmpty())
    {
        tfu::err ("tfu: " + argumentProblem + " (see tfu --help)\n");
        return 2;
    }

    // A bare call is wrong usage: a short hint on standard error and status 2, whereas a requested
    // help goes to standard output with 0.
    if (args.isEmpty())
    {
        tfu::err ("usage: tfu COMMAND [ARGS...]\n"
                  "Run tfu --help for the commands, tfu help COMMAND for the arguments of one.\n");
        return 2;
    }

    // General options count in first place only; in "tfu check --help" the option is passed on to
    // check.
    if (args[0] == "--help" || args[0] == "-h")
    {
        printHelp();
        return 0;
    }

    if (args[0] == "--version")
    {
        tfu::out (juce::String ("tfu ") + ProjectInfo::versionString + "\n");
        return 0;
    }

    // Copied before the removal, which shifts the remaining arguments down to index 0.
    const auto name = args[0];
    args.remove (0);

    if (name == "help")
        return help (args);

    if (const auto* command = findCommand (name))
        return command->run (args);

    tfu::err ("tfu: unknown command " + name + " (see tfu --help)\n");
    return 2;
}
