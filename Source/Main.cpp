#include "CommandLineOptions.h"
#include "ProjectInfo.h"
#include "SimulatedTime.h"
#include "TextFrontEnd.h"
#include "TrelvoFirmwareUpdaterApplication.h"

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

juce::StringArray argumentsOf (int argc, char* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    return arguments;
}
} // namespace

int main (int argc, char* argv[])
{
    CommandLineOptions options;

    if (const auto problem = options.parse (argumentsOf (argc, argv)); problem.isNotEmpty())
    {
        std::cerr << "quarn7-updater: " << problem << "\nTry 'quarn7-updater --help'." << std::endl;
        return 2;
    }

    if (options.help)
    {
        std::cout << CommandLineOptions::usage();
        return 0;
    }

    if (options.version)
    {
        std::cout << ProjectInfo::versionString << std::endl;
        return 0;
    }

    if (options.text)
        return runTextFrontEnd (argc, argv);

    if (const auto reason = whyNoDisplay(); reason.isNotEmpty())
    {
        std::cerr << "quarn7-updater: " << reason << ", so the updater runs in the terminal (--text)" << std::endl;
        return runTextFrontEnd (argc, argv);
    }

    if (const auto problem = options.problemForTheWindow(); problem.isNotEmpty())
    {
        std::cerr << "quarn7-updater: " << problem << "\nTry 'quarn7-updater --help'." << std::endl;
        return 2;
    }

    // Before the application starts any thread, and after they have all ended.
    const SimulatedTime simulatedTime (options.simulationSpeed);
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
