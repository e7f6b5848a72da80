// tfu check, devices and graph: what a definition document gives the updater.

#include "Commands.h"
#include "DefinitionReport.h"
#include "support/TerminalText.h"

namespace tfu
{
namespace
{
// The help texts of check and graph spell this name out, so they must change with it.
const char* const defaultDeviceName = "Quarn 7";

/** The document of the arguments, or the status of a usage error already printed. */
int readDocument (const juce::String& command, const Arguments& arguments, juce::String& text)
{
    // A bad option is reported before any file is opened.
    if (arguments.getError().isNotEmpty())
        return usageError (command, arguments.getError());

    const auto document = readDocumentArgument (arguments.getPositional());

    if (document.error.isNotEmpty())
        return usageError (command, document.error);

    // Set only on success: after a nonzero status the caller must return without using text.
    text = document.text;
    return 0;
}
} // namespace

int check (const juce::StringArray& args)
{
    const Arguments arguments (args, {"--device"}, {"--console", "--json"});
    const bool json = arguments.has ("--json");

    // Help is answered before the parse error is looked at: "--help --bogus" prints the usage and
    // returns 0, while "--bogus --help" stops at its first word and ends as a usage error.
    if (arguments.wantsHelp())
    {
        out ("usage: tfu check [FILE] [--device NAME] [--console] [--json]\n\n"
             "Loads a definition document (without FILE: the built-in one) as the updater does for the device\n"
             "NAME (default \"Quarn 7\") and console mode (default off). A faulty document prints the loader's\n"
             "reason on standard error and exits 1; otherwise a summary, and a warning line on standard error\n"
             "for each thing the loader lets through but the updater will need. Without a machine for NAME\n"
             "it exits 1.\n\n"
             "--json prints {\"device\", \"faulty\": REASON or null, \"summary\", \"warnings\": [TEXT...]}.\n");
        return 0;
    }

    juce::String text;

    // Usage errors take this path even with --json, so they come as plain text and not as a
    // document.
    if (const auto status = readDocument ("check", arguments, text); status != 0)
        return status;

    const auto report =
        checkDefinitions (text, arguments.getValue ("--device", defaultDeviceName), arguments.has ("--console"));

    if (json)
    {
        // A faulty document is a result here, not an {"error"}: faulty holds the reason, while the
        // summary and the warnings are empty.
        outJson (jsonObject ({ { "device", arguments.getValue ("--device", defaultDeviceName) },
                               { "faulty", report.reason.isEmpty() ? juce::var() : juce::var (report.reason.trimEnd()) },
                               { "summary", report.summary },
                               { "warnings", jsonArray (report.warnings) } }));
        return report.reason.isNotEmpty() ? 1 : report.status;
    }

    if (report.reason.isNotEmpty())
        return failure ("check", report.reason);

    // The summary is empty when the device has no machine; then only the warning below tells why
    // the status is 1.
    if (report.summary.isNotEmpty())
        out (report.summary + "\n");

    // Warnings do not change the status: a machine with three of them still returns 0.
    for (const auto& warning : report.warnings)
        err ("warning: " + warning + "\n");

    return report.status;
}

int devices (const juce::StringArray& args)
{
    const Arguments arguments (args, {}, {"--console", "--json"});
    const bool json = arguments.has ("--json");

    if (arguments.wantsHelp())
    {
        out ("usage: tfu devices [FILE] [--console] [--json]\n\n"
             "Lists the device names a definition document (without FILE: the built-in one) offers for the\n"
             "console mode (default off), one per line. Exits 1 when the document is faulty or offers none.\n"
             "--json prints {\"devices\": [NAME...]}, or {\"error\"}.\n");
        return 0;
    }

    juce::String text;

    if (const auto status = readDocument ("devices", arguments, text); status != 0)
        return status;

    const auto consoleMode = arguments.has ("--console");

    // Loaded for no device at all, the loader checks what the whole document must be.
    if (const auto loaded = loadDefinitions (text, {}, consoleMode); loaded.updater == nullptr)
        return failure ("devices", loaded.reason, json);

    // Asked only after the load succeeded, so an empty list means a sound document without a
    // machine for this mode, not a faulty one.
    const auto names = FirmwareUpdater::getAvailableDeviceNames (text, consoleMode);

    if (names.isEmpty())
        return failure ("devices", juce::String ("the document has no machine with consoleMode = ") +
                                       (consoleMode ? "true" : "false"), json);

    if (json)
    {
        outJson (jsonObject ({ { "devices", jsonArray (names) } }));
        return 0;
    }

    // Escaped so that a name containing a line break still takes one line; the JSON branch passes
    // the names on unescaped.
    for (const auto& name : names)
        out (TerminalText::escape (name) + "\n");

    return 0;
}

int graph (const juce::StringArray& args)
{
    // --json is not declared here, so graph refuses it as an unknown option.
    const Arguments arguments (args, {"--device"}, {"--console"});

    if (arguments.wantsHelp())
    {
        out ("usage: tfu graph [FILE] [--device NAME] [--console]\n\n"
             "Prints the machine that the updater would run for the device NAME (default \"Quarn 7\") and\n"
             "console mode (default off) as a Graphviz graph, for example: tfu graph | dot -Tsvg > machine.svg\n"
             "The initial state has a double border; each edge names the polling result, click, goto,\n"
             "timeout or transfer result that takes it.\n");
        return 0;
    }

    juce::String text;

    if (const auto status = readDocument ("graph", arguments, text); status != 0)
        return status;

    const auto loaded =
        loadDefinitions (text, arguments.getValue ("--device", defaultDeviceName), arguments.has ("--console"));

    if (loaded.updater == nullptr)
        return failure ("graph", loaded.reason);

    // A document can load without having a machine for this name, and makeDefinitionGraph needs
    // one. In that case findDefinitionWarnings returns exactly one text, so index 0 exists.
    if (loaded.updater->getStatesMachine() == nullptr)
        return failure ("graph", findDefinitionWarnings (*loaded.updater)[0]);

    // The graph is built whole and printed after every check has passed, so a pipe to dot never
    // gets part of one followed by an error.
    out (makeDefinitionGraph (*loaded.updater));
    return 0;
}
} // namespace tfu
