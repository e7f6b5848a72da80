#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

/**
    The password of a secret key, for the makers' commands: TFU_KEY_PASSWORD when it is set (for
    CI), else typed on the terminal without echo. Never from the command line, never shown or
    logged; the caller wipes it once used.
*/
namespace PasswordPrompt
{
/** The environment variable that gives the password to a run without a terminal. */
inline constexpr const char* environmentVariable = "TFU_KEY_PASSWORD";

/** The password: from the environment, else from the terminal (asked twice when confirm). Nullopt,
    with the reason, when there is neither, or the two typed differ, or it is empty. */
std::optional<std::string> read (const juce::String& prompt, bool confirm, juce::String& problem);
} // namespace PasswordPrompt
