#include "platform/SessionLock.h"

#include "support/Utf8.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>
#include <utility>

namespace
{
/** The pipe a raise request is written to: its reader sleeps until one comes. */
int raiseRequestPipe[2] = {-1, -1};

void noteRaiseRequest (int)
{
    const int savedErrno = errno;
    const char request = 'r';

    // A full pipe holds requests enough already.
    [[maybe_unused]] const auto written = ::write (raiseRequestPipe[1], &request, 1);
    errno = savedErrno;
}

/** The pipe, made once: the handler may run at any moment from its installation on. */
bool makeRaiseRequestPipe()
{
    if (raiseRequestPipe[0] >= 0)
        return true;

    int ends[2];

    if (::pipe (ends) != 0)
        return false;

    for (const int end : ends)
        ::fcntl (end, F_SETFD, FD_CLOEXEC);

    ::fcntl (ends[0], F_SETFL, O_NONBLOCK);
    ::fcntl (ends[1], F_SETFL, O_NONBLOCK);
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

/** Closes a descriptor when it goes. */
struct Descriptor
{
    explicit Descriptor (int descriptor) : fd (descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }

    int release() { return std::exchange (fd, -1); }

    int fd;
    JUCE_DECLARE_NON_COPYABLE (Descriptor)
};

juce::String describeError (int error)
{
    return juce::String (std::strerror (error));
}

/** The lock folder, made if it is missing, opened without following a link: only a folder of
    this user's that no one else may enter. -1, with the reason, otherwise. */
int openLockFolder (const juce::File& lockFolder, juce::String& problem)
{
    const auto path = lockFolder.getFullPathName();
    const auto named = "the lock folder " + path;
    lockFolder.getParentDirectory().createDirectory();

    if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
    {
        problem = named + " cannot be made (" + describeError (errno) + ")";
        return -1;
    }

    Descriptor folder (::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

    if (folder.fd < 0)
    {
        problem = named + (errno == ELOOP || errno == ENOTDIR ? juce::String (" is a link or no folder")
                                                              : " cannot be opened (" + describeError (errno) + ")");
        return -1;
    }

    struct stat info
    {
    };

    if (::fstat (folder.fd, &info) != 0 || !S_ISDIR (info.st_mode))
    {
        problem = named + " is no folder";
        return -1;
    }

    if (info.st_uid != ::geteuid())
    {
        problem = named + " belongs to another user (uid " + juce::String ((int)info.st_uid) + ")";
        return -1;
    }

    // The user's own folder with a looser mode is made private; nothing planted in it meanwhile
    // passes the checks of the files.
    if ((info.st_mode & 07777) != 0700 && ::fchmod (folder.fd, 0700) != 0)
    {
        problem = named + " cannot be made private to this user (" + describeError (errno) + ")";
        return -1;
    }

    return folder.release();
}

/** A lock file in the folder, opened without following a link and without blocking: only a
    regular file of this user's with no other name. -1, with the reason, otherwise. */
int openLockFile (int folder, const juce::String& name, int access, juce::String& problem)
{
    Descriptor file (::openat (folder, name.toRawUTF8(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));

    if (file.fd < 0)
    {
        problem = "the lock file " + name +
                  (errno == ELOOP ? juce::String (" is a link") : " cannot be opened (" + describeError (errno) + ")");
        return -1;
    }

    struct stat info
    {
    };

    if (::fstat (file.fd, &info) != 0 || !S_ISREG (info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1)
    {
        problem = "the lock file " + name + " is not a regular file of this user's";
        return -1;
    }

    return file.release();
}

/** The processes that the kernel's lock table names as holding a flock on the open file, in
    its order; empty where the system has no such table. */
std::vector<int> flockHolders (int fd)
{
    std::vector<int> holders;
    struct stat info
    {
    };
    std::ifstream table ("/proc/locks");

    if (::fstat (fd, &info) != 0 || !table)
        return holders;

    // 1: FLOCK  ADVISORY  WRITE 16149 fe:00:10953463 0 EOF   (a waiter has "->" before FLOCK)
    std::string line;

    while (std::getline (table, line))
    {
        std::istringstream fields (line);
        std::string number, kind, advisory, access, where;
        long pid = 0;

        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> advisory >> access >> pid >> where))
            continue;

        unsigned int deviceMajor = 0, deviceMinor = 0;
        unsigned long long inode = 0;

        if (std::sscanf (where.c_str(), "%x:%x:%llu", &deviceMajor, &deviceMinor, &inode) == 3 &&
            deviceMajor == major (info.st_dev) && deviceMinor == minor (info.st_dev) &&
            inode == (unsigned long long)info.st_ino && pid > 0)
            holders.push_back ((int)pid);
    }

    return holders;
}

/** A process's name as the system keeps it, in plain printable characters; empty if unknown. */
juce::String programName (int pid)
{
    std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
    std::string name;
    std::getline (comm, name);
    juce::String printable;

    for (const auto c : name)
        printable += (c >= 0x20 && c < 0x7f) ? juce::String::charToString ((juce::juce_wchar)c) : juce::String ("?");

    return printable;
}

/** " (process N, NAME)" for the first holder the kernel names; empty when it names none. */
juce::String describeHolder (int fd)
{
    const auto holders = flockHolders (fd);

    if (holders.empty())
        return {};

    const auto name = programName (holders.front());
    return " (process " + juce::String (holders.front()) + (name.isNotEmpty() ? ", " + name : juce::String()) + ")";
}

juce::String linkTarget (const std::string& path)
{
    char target[4096];
    const auto length = ::readlink (path.c_str(), target, sizeof (target));
    return length > 0 ? juce::String::fromUTF8 (target, (int)length) : juce::String();
}

/** Whether the process runs this very program for this user. */
bool isThisProgramOfThisUser (int pid)
{
    struct stat info
    {
    };
    const auto folder = "/proc/" + std::to_string (pid);

    if (::stat (folder.c_str(), &info) != 0 || info.st_uid != ::getuid())
        return false;

    const auto ownProgram = linkTarget ("/proc/self/exe");
    return ownProgram.isNotEmpty() && linkTarget (folder + "/exe") == ownProgram;
}

void installRaiseRequestHandler()
{
    // The handler before the process's id is in a file: a raise request never finds it missing.
    if (makeRaiseRequestPipe())
    {
        struct sigaction action
        {
        };
        action.sa_handler = noteRaiseRequest;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction (SIGUSR1, &action, nullptr);
    }
    else
    {
        // Without the pipe a raise request is ignored rather than ending the process.
        std::signal (SIGUSR1, SIG_IGN);
    }
}
} // namespace

struct SessionLock::Wanted
{
    juce::String fileName;
    bool shared;
    juce::String inUse; ///< what another holder is doing, for the sentence that names it
};

/** One flock'ed file that names the process holding it, for people. */
class SessionLock::LockFile
{
public:
    static std::unique_ptr<LockFile> take (int folder, const Wanted& wanted, juce::String& holder)
    {
        juce::String problem;
        Descriptor file (openLockFile (folder, wanted.fileName, O_RDWR | O_CREAT, problem));

        if (file.fd < 0)
        {
            holder = problem;
            return nullptr;
        }

        if (::flock (file.fd, (wanted.shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        {
            holder = errno == EWOULDBLOCK
                         ? wanted.inUse + describeHolder (file.fd)
                         : "the lock file " + wanted.fileName + " cannot be locked (" + describeError (errno) + ")";
            return nullptr;
        }

        const auto pid = juce::String ((int)::getpid()) + "\n";

        if (::ftruncate (file.fd, 0) == 0) [[maybe_unused]]
            const auto written = ::pwrite (file.fd, pid.toRawUTF8(), (size_t)pid.getNumBytesAsUTF8(), 0);

        return std::unique_ptr<LockFile> (new LockFile (file.release()));
    }

    ~LockFile() { ::close (fd); }

private:
    explicit LockFile (int fileDescriptor) : fd (fileDescriptor) {}
    const int fd;
};

SessionLock::~SessionLock() = default;

juce::File SessionLock::folder()
{
    // A variable that is not text counts as unset.
    const auto variable = [] (const char* name)
    {
        const char* value = std::getenv (name);
        return value != nullptr && Utf8::isText (value) ? juce::String::fromUTF8 (value) : juce::String();
    };

    const auto runtime = variable ("XDG_RUNTIME_DIR");

    if (juce::File::isAbsolutePath (runtime))
        return juce::File (runtime).getChildFile ("quarn7-updater");

    const auto state = variable ("XDG_STATE_HOME");
    const auto stateHome =
        juce::File::isAbsolutePath (state)
            ? juce::File (state)
            : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
    return stateHome.getChildFile ("Trelvo Firmware Updater").getChildFile ("locks");
}

std::unique_ptr<SessionLock> SessionLock::acquire (const juce::String& inputPort, const juce::String& outputPort,
                                                   juce::String& holder)
{
    const bool bound = inputPort.isNotEmpty() && outputPort.isNotEmpty();
    std::vector<Wanted> wanted{{"session.lock", bound, "another updater is running in this session"}};

    if (bound)
    {
        wanted.push_back (
            {portFileName ("input", inputPort), false, "another updater is using the MIDI input '" + inputPort + "'"});
        wanted.push_back ({portFileName ("output", outputPort), false,
                           "another updater is using the MIDI output '" + outputPort + "'"});
    }

    return take (wanted, holder);
}

std::unique_ptr<SessionLock> SessionLock::acquireOutput (const juce::String& outputPort, juce::String& holder)
{
    return take (
        {{"session.lock", true, "another updater is running in this session"},
         {portFileName ("output", outputPort), false, "another updater is using the MIDI output '" + outputPort + "'"}},
        holder);
}

std::unique_ptr<SessionLock> SessionLock::take (const std::vector<Wanted>& wanted, juce::String& holder)
{
    juce::String problem;
    Descriptor lockFolder (openLockFolder (folder(), problem));

    if (lockFolder.fd < 0)
    {
        holder = problem;
        return nullptr;
    }

    installRaiseRequestHandler();
    std::unique_ptr<SessionLock> lock (new SessionLock());

    for (const auto& file : wanted)
    {
        auto taken = LockFile::take (lockFolder.fd, file, holder);

        if (taken == nullptr)
            return nullptr;

        lock->files.push_back (std::move (taken));
    }

    return lock;
}

bool SessionLock::raiseSessionHolder()
{
    juce::String problem;
    Descriptor lockFolder (openLockFolder (folder(), problem));

    if (lockFolder.fd < 0)
        return false;

    Descriptor session (openLockFile (lockFolder.fd, "session.lock", O_RDONLY, problem));

    if (session.fd < 0)
        return false;

    for (const auto pid : flockHolders (session.fd))
        if (pid != ::getpid() && isThisProgramOfThisUser (pid))
            return ::kill (pid, SIGUSR1) == 0;

    return false;
}

int SessionLock::raiseRequests()
{
    return raiseRequestPipe[0];
}

bool SessionLock::takeRaiseRequests()
{
    char requests[64];
    bool taken = false;

    while (raiseRequestPipe[0] >= 0 && ::read (raiseRequestPipe[0], requests, sizeof (requests)) > 0)
        taken = true;

    return taken;
}
