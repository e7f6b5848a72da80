/*
 * Runs one child program at a time and collects what it writes to standard output and standard
 * error without blocking the caller. A successful start() leaves the process id and the two pipe
 * read ends in the object; repeated poll() calls drain the pipes into memory and return true while
 * the child runs. Once the child is reaped, by poll() or by kill(), the ending is recorded, the id
 * is reset to -1 and the descriptors are closed. The destructor kills a child that is still
 * running.
 */
#include "TrialProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
/** A read cap per poll and stream, so that a child that floods its output cannot stall the campaign. */
constexpr size_t readChunkBytes = 65536;

const char* signalName (int number)
{
    switch (number)
    {
    case SIGABRT:
        return "SIGABRT";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGKILL:
        return "SIGKILL";
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return nullptr;
    }
}
} // namespace

// A child ended by SIGKILL gives "signal 9 (SIGKILL)"; a signal missing from the table gives only
// its number.
juce::String TrialProcess::Ending::describe() const
{
    if (!signalled)
        return "exit status " + juce::String (value);

    const auto* name = signalName (value);
    return "signal " + juce::String (value) + (name != nullptr ? " (" + juce::String (name) + ")" : juce::String());
}

TrialProcess::~TrialProcess()
{
    if (processId > 0)
        kill();

    closeDescriptors();
}

bool TrialProcess::start (const juce::StringArray& arguments)
{
    int outputPipe[2], errorPipe[2];

    if (arguments.isEmpty() || ::pipe (outputPipe) != 0)
        return false;

    if (::pipe (errorPipe) != 0)
    {
        ::close (outputPipe[0]);
        ::close (outputPipe[1]);
        return false;
    }

    // Not inherited by the trials started later; the child's own ends are its dup2'ed copies.
    for (const auto descriptor : {outputPipe[0], outputPipe[1], errorPipe[0], errorPipe[1]})
        ::fcntl (descriptor, F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, outputPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, errorPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> texts;

    for (const auto& argument : arguments)
        texts.push_back (argument.toStdString());

    // The pointers are taken only after all strings are stored, because growth of the string
    // vector could move them and leave dangling pointers.
    std::vector<char*> argv;

    for (auto& text : texts)
        argv.push_back (text.data());

    argv.push_back (nullptr);

    pid_t child = 0;
    const auto failure = posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ);
    // With the parent's write ends closed after the spawn, a read can return 0 once the child's
    // side has closed its copies.
    posix_spawn_file_actions_destroy (&actions);
    ::close (outputPipe[1]);
    ::close (errorPipe[1]);
    outputDescriptor = outputPipe[0];
    errorDescriptor = errorPipe[0];

    // posix_spawn returns the error number itself, so errno is not consulted. The message lands in
    // the buffer that otherwise holds the child's standard error.
    if (failure != 0)
    {
        errorOutput << "cannot start " << arguments[0] << ": " << std::strerror (failure);
        closeDescriptors();
        return false;
    }

    // Without O_NONBLOCK, a read from a quiet child would block poll().
    for (const auto descriptor : {outputDescriptor, errorDescriptor})
        ::fcntl (descriptor, F_SETFL, ::fcntl (descriptor, F_GETFL) | O_NONBLOCK);

    processId = child;
    return true;
}

void TrialProcess::readAvailable (int& descriptor, juce::MemoryOutputStream& into)
{
    if (descriptor < 0)
        return;

    char buffer[4096];
    size_t taken = 0;

    // The total is checked before each read, so a call can pass the cap by at most 4095 bytes.
    while (taken < readChunkBytes)
    {
        const auto got = ::read (descriptor, buffer, sizeof (buffer));

        if (got > 0)
        {
            into.write (buffer, (size_t)got);
            taken += (size_t)got;
            continue;
        }

        if (got < 0 && errno == EINTR)
            continue;

        if (got == 0)
        {
            ::close (descriptor);
            descriptor = -1;
        }

        // Reached at end of file or on an error such as EAGAIN; in the latter case the descriptor
        // stays open for the next poll.
        return;
    }
}

bool TrialProcess::poll()
{
    readAvailable (outputDescriptor, output);
    readAvailable (errorDescriptor, errorOutput);

    if (processId <= 0)
        return false;

    int status = 0;
    const auto reaped = ::waitpid (processId, &status, WNOHANG);

    if (reaped == 0 || (reaped < 0 && errno == EINTR))
        return true;

    // Once reaped, the id may be reused by the system, so it is cleared before anything could
    // signal it again.
    processId = -1;

    if (reaped > 0 && WIFSIGNALED (status))
        ending = {true, WTERMSIG (status)};
    else if (reaped > 0 && WIFEXITED (status))
        ending = {false, WEXITSTATUS (status)};
    else
        ending = {false, -1};

    // What it wrote just before it ended.
    for (int i = 0; i < 64 && (outputDescriptor >= 0 || errorDescriptor >= 0); ++i)
    {
        // The rounds are bounded because a grandchild may hold the write end open, so end of file
        // might never come; 64 rounds allow about 4 MiB per stream.
        readAvailable (outputDescriptor, output);
        readAvailable (errorDescriptor, errorOutput);
    }

    closeDescriptors();
    return false;
}

// Blocks until the child is reaped, so no zombie remains. Output still in the pipes is dropped.
void TrialProcess::kill()
{
    if (processId <= 0)
        return;

    ::kill (processId, SIGKILL);
    int status = 0;

    while (::waitpid (processId, &status, 0) < 0 && errno == EINTR)
    {
    }

    ending = {true, SIGKILL};
    processId = -1;
    closeDescriptors();
}

void TrialProcess::closeDescriptors()
{
    for (auto* descriptor : {&outputDescriptor, &errorDescriptor})
    {
        if (*descriptor >= 0)
            ::close (*descriptor);

        *descriptor = -1;
    }
}
