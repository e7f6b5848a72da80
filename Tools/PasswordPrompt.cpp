/*
 * Gets a password from the environment or, failing that, from the controlling terminal with echo
 * off. read chooses the source and refuses an empty password; askTerminal saves the terminal's
 * settings, installs signal handlers, turns echo off, reads through readLine and then undoes all
 * of it. The descriptor, the saved settings and the earlier handlers are globals because the
 * signal handler needs them, so only one prompt can run at a time.
 */
#include "PasswordPrompt.h"

#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace
{
// A line of 1024 bytes is accepted; the 1025th byte ends the reading with no password.
constexpr size_t maxPasswordBytes = 1024;

// What the terminal was like before echo was turned off: restored on every way out, a signal's too.
int terminal = -1;
struct termios savedSettings
{
};
struct sigaction previousInterrupt
{
}, previousTerminate{};

void restoreTerminal()
{
    // A negative descriptor means there are no settings to put back. TCSAFLUSH also drops unread
    // input, so the rest of an overlong password does not reach the shell.
    if (terminal >= 0)
        tcsetattr (terminal, TCSAFLUSH, &savedSettings);
}

// Puts the earlier handlers back before raising the signal again, so that it has the effect it
// would have had without the prompt, such as ending the process.
extern "C" void restoreAndRaise (int signal)
{
    restoreTerminal();
    ::sigaction (SIGINT, &previousInterrupt, nullptr);
    ::sigaction (SIGTERM, &previousTerminate, nullptr);
    ::raise (signal);
}

void writeText (const juce::String& text)
{
    (void)!::write (terminal, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

/** One line typed on the terminal without echo; nullopt when it ends first or is too long. */
std::optional<std::string> readLine (const juce::String& prompt)
{
    writeText (prompt);
    std::string line;
    char c = 0;

    for (;;)
    {
        const auto count = ::read (terminal, &c, 1);

        if (count < 0 && errno == EINTR)
            continue;

        if (count <= 0)
            break;

        if (c == '\n' || c == '\r')
        {
            // Echo is off for the Enter key too, so the cursor is moved to the next line here.
            writeText ("\n");
            return line;
        }

        if (line.size() >= maxPasswordBytes)
            break;

        line.push_back (c);
    }

    writeText ("\n");
    sodium_memzero (line.data(), line.size());
    return std::nullopt;
}

/** Asks on the terminal: once, or twice with both the same. */
std::optional<std::string> askTerminal (const juce::String& prompt, bool confirm, juce::String& problem)
{
    // The terminal is opened by itself, so the prompt works while standard input or output is
    // redirected.
    terminal = ::open ("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);

    if (terminal < 0 || tcgetattr (terminal, &savedSettings) != 0)
    {
        if (terminal >= 0)
            ::close (terminal);

        terminal = -1;
        problem = "no password: there is no terminal to type it on, and " +
                  juce::String (PasswordPrompt::environmentVariable) + " is not set";
        return std::nullopt;
    }

    struct sigaction restoring
    {
    };
    // The handlers go in after the settings are saved and before echo goes off, so a signal at no
    // point finds echo off without a handler to restore it.
    restoring.sa_handler = restoreAndRaise;
    ::sigaction (SIGINT, &restoring, &previousInterrupt);
    ::sigaction (SIGTERM, &restoring, &previousTerminate);

    auto quiet = savedSettings;
    // Only the echo bits change: line editing and the interrupt key keep working while the
    // password is typed.
    quiet.c_lflag &= (tcflag_t) ~(ECHO | ECHONL);
    tcsetattr (terminal, TCSAFLUSH, &quiet);

    auto password = readLine (prompt);

    if (password.has_value() && confirm)
    {
        auto again = readLine ("Type it again: ");

        if (!again.has_value() || *again != *password)
        {
            // The first entry is wiped before it is dropped; the second is wiped below whether it
            // matched or not.
            sodium_memzero (password->data(), password->size());
            password.reset();
            problem = "the two passwords typed differ";
        }

        if (again.has_value())
            sodium_memzero (again->data(), again->size());
    }
    else if (!password.has_value())
    {
        problem = "no password was typed";
    }

    // Echo comes back while the handlers are still in place, and the descriptor is closed last
    // because restoring needs it.
    restoreTerminal();
    ::sigaction (SIGINT, &previousInterrupt, nullptr);
    ::sigaction (SIGTERM, &previousTerminate, nullptr);
    ::close (terminal);
    terminal = -1;
    return password;
}
} // namespace

namespace PasswordPrompt
{
std::optional<std::string> read (const juce::String& prompt, bool confirm, juce::String& problem)
{
    std::optional<std::string> password;

    // A variable that is set wins even when empty, which then fails below instead of prompting.
    // Nothing is asked twice in that case, whatever confirm says.
    if (const char* given = std::getenv (environmentVariable))
        password = std::string (given);
    else
        password = askTerminal (prompt, confirm, problem);

    if (password.has_value() && password->empty())
    {
        password.reset();
        problem = "the password is empty";
    }

    return password;
}
} // namespace PasswordPrompt
