#include "CommandLineOptions.h"
#include "ProjectInfo.h"
#include "SimulatedTime.h"
#include "TextFrontEnd.h"
#include "TrelvoFirmwareUpdaterApplication.h"
#include "support/ProgramInput.h"
#include "support/TerminalText.h"

#include <cstdlib>
#include <iostream>

#if JUCE_LINUX
#include <dlfcn.h>
#endif

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new TrelvoFirmwareUpdaterApplication();
}

namespace
{
/** Why no window can be shown, or empty when one can. On Linux an X display must be named and
    must accept a connection: JUCE itself does not survive a display it cannot open. Xlib is
    loaded at run time, as JUCE loads it. */
juce::String whyNoDisplay()
{
#if JUCE_LINUX
    const char* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == '\0')
        return "no display";

    void* xlib = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);

    if (xlib == nullptr)
        return "no X library to open the display with";

    using OpenDisplay = void* (*)(const char*);
    const auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (xlib, "XOpenDisplay"));

    // The connection stays open for the process's life: a server that ends with its last client
    // (Xvfb -terminate) would otherwise be gone before the window connects.
    static void* const probe = openDisplay != nullptr ? openDisplay (display) : nullptr;

    if (probe == nullptr)
        return "the display '" + juce::String (display) + "' cannot be opened";
#endif
    return {};
}

} // namespace

int main (int argc, char* argv[])
{
    // Before anything makes a string of them; the framework's own start reads argv again.
    for (const auto& name : ProgramInput::dropVariablesThatAreNotText())
        std::cerr << "quarn7-updater: warning: the environment variable " << name
                  << " is not UTF-8 text and is ignored" << std::endl;

    CommandLineOptions options;
    juce::StringArray arguments;
    auto problem = ProgramInput::readArguments (argc, argv, arguments);

    if (problem.isEmpty())
        problem = options.parse (arguments);

    if (problem.isNotEmpty())
    {
        std::cerr << "quarn7-updater: " << TerminalText::escape (problem) << "\nTry 'quarn7-updater --help'." << std::endl;
        return 2;
    }

    if (options.help)
    {
        std::cout << CommandLineOptions::usage();
        return 0;
    }

    if (options.version)
    {
        std::cout << "quarn7-updater " << ProjectInfo::versionString << std::endl;
        return 0;
    }

    if (options.text)
        return runTextFrontEnd (argc, argv);

    if (const auto reason = whyNoDisplay(); reason.isNotEmpty())
    {
        std::cerr << "quarn7-updater: " << TerminalText::escape (reason) << ", so the updater runs in the terminal (--text)"
                  << std::endl;
        return runTextFrontEnd (argc, argv);
    }

    if (const auto windowProblem = options.problemForTheWindow(); windowProblem.isNotEmpty())
    {
        std::cerr << "quarn7-updater: " << TerminalText::escape (windowProblem) << "\nTry 'quarn7-updater --help'."
                  << std::endl;
        return 2;
    }

    // Before the application starts any thread, and after they have all ended.
    const SimulatedTime simulatedTime (options.simulationSpeed);
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
