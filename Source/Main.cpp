#include "TextFrontEnd.h"
#include "TrelvoFirmwareUpdaterApplication.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new TrelvoFirmwareUpdaterApplication();
}

namespace
{
/** Whether a window can be shown: on Linux only with an X display to connect to. */
bool hasDisplay()
{
#if JUCE_LINUX
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != '\0';
#else
    return true;
#endif
}
} // namespace

int main (int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], "--text") == 0)
            return runTextFrontEnd (argc, argv);

    if (!hasDisplay())
    {
        std::cerr << "quarn7-updater: no display, so the updater runs in the terminal (--text)" << std::endl;
        return runTextFrontEnd (argc, argv);
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
