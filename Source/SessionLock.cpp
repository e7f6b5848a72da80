/*
 * Keeps competing updaters apart with flock'ed files and lets another process ask this one to come
 * forward. acquire() makes the folder, prepares the signal pipe and handler, then takes the
 * session file and, for named ports, one file per port. The returned object owns the descriptors,
 * so destroying it releases the locks. SIGUSR1 only writes a byte to the pipe; the application
 * waits on raiseRequests() and empties it with takeRaiseRequests(), so no real work happens inside
 * the signal handler.
 */
#include "SessionLock.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/** The pipe a raise request is written to: its reader sleeps until one comes. */
int raiseRequestPipe[2] = {-1, -1};

void noteRaiseRequest (int)
{
    // write() may change errno, and the handler can interrupt code that is about to read it.
    const int savedErrno = errno;
    const char request = 'r';

    // A full pipe holds requests enough already.
    [[maybe_unused]] const auto written = ::write (raiseRequestPipe[1], &request, 1);
    errno = savedErrno;
}

/** The pipe, made once: the handler may run at any moment from its installation on. */
bool makeRaiseRequestPipe()
{
    // Later calls keep the existing pipe, so a descriptor already handed out by raiseRequests()
    // stays valid.
    if (raiseRequestPipe[0] >= 0)
        return true;

    int ends[2];

    if (::pipe (ends) != 0)
        return false;

    for (const int end : ends)
        ::fcntl (end, F_SETFD, FD_CLOEXEC);

    ::fcntl (ends[0], F_SETFL, O_NONBLOCK);
    ::fcntl (ends[1], F_SETFL, O_NONBLOCK);
    // Stored only once the flags are set, so the handler cannot write to an end that might still
    // block.
    raiseRequestPipe[0] = ends[0];
    raiseRequestPipe[1] = ends[1];
    return true;
}

/** A port's lock file name: readable, and told apart by a hash where names differ only in
    characters a file name cannot hold. */
juce::String portFileName (const juce::String& side, const juce::String& port)
{
    return side + "-" + juce::File::createLegalFileName (port).replaceCharacter (' ', '_') + "-" +
           juce::String::toHexString (port.hashCode64()) + ".lock";
}

int readHolder (int fd)
{
    // Reads at most 31 bytes from offset 0 without moving the file position. An empty file or a
    // failed read gives 0, meaning unknown.
    char text[32] = {};
    const auto count = ::pread (fd, text, sizeof (text) - 1, 0);
    return count > 0 ? juce::String (text, (size_t)count).getIntValue() : 0;
}
} // namespace

/** One flock'ed file that names the process holding it. */
class SessionLock::LockFile
{
public:
    static std::unique_ptr<LockFile> take (const juce::File& file, bool shared, int& holder)
    {
        // O_CLOEXEC matters for the lock as well: flock belongs to the open file description, so a
        // started program that inherited it would keep the lock held.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

        if (fd < 0)
        {
            holder = 0;
            return nullptr;
        }

        // LOCK_NB makes a conflict fail at once instead of waiting. Shared holders coexist; an
        // exclusive one excludes everyone else.
        if (::flock (fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        {
            holder = readHolder (fd);
            ::close (fd);
            return nullptr;
        }

        // Written only after the lock is won, so a refused attempt leaves the holder's number in
        // place.
        const auto pid = juce::String ((int)::getpid()) + "\n";

        if (::ftruncate (fd, 0) == 0) [[maybe_unused]]
            const auto written = ::pwrite (fd, pid.toRawUTF8(), (size_t)pid.getNumBytesAsUTF8(), 0);

        return std::unique_ptr<LockFile> (new LockFile (fd));
    }

    // Closing the descriptor is what gives up the lock; the file itself stays on disk.
    ~LockFile() { ::close (fd); }

private:
    explicit LockFile (int fileDescriptor) : fd (fileDescriptor) {}
    const int fd;
};

SessionLock::~SessionLock() = default;

juce::File SessionLock::folder()
{
    const char* runtime = std::getenv ("XDG_RUNTIME_DIR");

    // A relative path is ignored, since it would give processes with different working directories
    // different lock folders.
    if (runtime != nullptr && juce::File::isAbsolutePath (runtime))
        return juce::File (runtime).getChildFile ("quarn7-updater");

    const char* state = std::getenv ("XDG_STATE_HOME");
    const auto stateHome =
        state != nullptr && juce::File::isAbsolutePath (state)
            ? juce::File (state)
            : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
    return stateHome.getChildFile ("Trelvo Firmware Updater").getChildFile ("locks");
}

std::unique_ptr<SessionLock> SessionLock::acquire (const juce::String& inputPort, const juce::String& outputPort,
                                                   juce::String& holder)
{
    const auto lockFolder = folder();

    if (!lockFolder.createDirectory())
    {
        holder = "the lock folder " + lockFolder.getFullPathName() + " cannot be made";
        return nullptr;
    }

    ::chmod (lockFolder.getFullPathName().toRawUTF8(), 0700);

    // Both ports must be named. With an input but an empty output, the updater still takes the
    // whole session exclusively.
    const bool bound = inputPort.isNotEmpty() && outputPort.isNotEmpty();
    // The flag is "shared": two bound updaters both pass the session file and meet only at a port
    // file they have in common, while an exclusive holder stops either at the session file.
    std::vector<std::pair<juce::File, bool>> wanted{{lockFolder.getChildFile ("session.lock"), bound}};

    if (bound)
    {
        wanted.push_back ({lockFolder.getChildFile (portFileName ("input", inputPort)), false});
        wanted.push_back ({lockFolder.getChildFile (portFileName ("output", outputPort)), false});
    }

    // The handler before the process's id is in a file: a raise request never finds it missing.
    if (makeRaiseRequestPipe())
    {
        struct sigaction action
        {
        };
        action.sa_handler = noteRaiseRequest;
        sigemptyset (&action.sa_mask);
        // SA_RESTART lets interrupted calls such as a blocking read resume instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        sigaction (SIGUSR1, &action, nullptr);
    }
    else
    {
        // Without the pipe a raise request is ignored rather than ending the process.
        std::signal (SIGUSR1, SIG_IGN);
    }

    std::unique_ptr<SessionLock> lock (new SessionLock());

    for (const auto& [file, shared] : wanted)
    {
        int holderPid = 0;
        auto taken = LockFile::take (file, shared, holderPid);

        if (taken == nullptr)
        {
            const auto name = file.getFileName();
            const auto what = name == "session.lock" ? juce::String ("another updater is running in this session")
                              : name.startsWith ("input")
                                  ? "another updater is using the MIDI input '" + inputPort + "'"
                                  : "another updater is using the MIDI output '" + outputPort + "'";
            holder = what + (holderPid > 0 ? " (process " + juce::String (holderPid) + ")" : juce::String());
            // Dropping the partly filled lock releases the files already taken, so a refused
            // updater does not keep the session or the input port.
            return nullptr;
        }

        lock->files.push_back (std::move (taken));
    }

    return lock;
}

int SessionLock::sessionHolder()
{
    const auto file = folder().getChildFile ("session.lock");
    // Opened without O_CREAT, so asking does not create the file; if it cannot be opened, the
    // answer is 0.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return 0;

    const int pid = readHolder (fd);
    ::close (fd);
    return pid;
}

int SessionLock::raiseRequests()
{
    // The descriptor remains owned here: callers wait on it and must not close it.
    return raiseRequestPipe[0];
}

bool SessionLock::takeRaiseRequests()
{
    char requests[64];
    bool taken = false;

    // The read end is non-blocking, so read() fails once the pipe is empty and the loop stops.
    // Three pending requests are taken in one read and give a single true; before the pipe exists
    // the result is false.
    while (raiseRequestPipe[0] >= 0 && ::read (raiseRequestPipe[0], requests, sizeof (requests)) > 0)
        taken = true;

    return taken;
}
