/*
 * Checks that the session lock holds up against whatever lies in its folder, and that its holder
 * is taken from the kernel and not from the file's text. Each test points XDG_RUNTIME_DIR at a
 * folder of its own, prepares the lock folder inside it and then calls SessionLock::acquire, which
 * gives a lock or null with a reason in its last argument. The first test goes through a table of
 * prepared folders; the second lets real child processes hold the lock or be named in the file,
 * and looks whether they survive.
 */
#include "TestSupport.h"
#include "platform/SessionLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The session's locks live in the user's runtime folder, which a careless setup may share with
// other users. Whatever is planted there, a lock is never redirected into another file, never
// blocks, and no process is signalled on the word of a file.

namespace
{
/** XDG_RUNTIME_DIR at a fresh folder for the test's life. */
class RuntimeFolder
{
public:
    // The folder member exists before this body runs. The old value is copied first, because
    // setenv may invalidate the pointer getenv gave. The variable belongs to the whole process, so
    // child programs started later inherit it too.
    RuntimeFolder()
    {
        if (const char* value = std::getenv ("XDG_RUNTIME_DIR"))
            previous = value;

        setenv ("XDG_RUNTIME_DIR", folder.get().getFullPathName().toRawUTF8(), 1);
    }

    // Runs before the members go, so the variable no longer points at the folder when that is
    // deleted.
    ~RuntimeFolder() { setenv ("XDG_RUNTIME_DIR", previous.toRawUTF8(), 1); }

    juce::File locks() const { return folder / "quarn7-updater"; }
    juce::File operator/ (const juce::String& name) const { return folder / name; }

private:
    TestSupport::TemporaryFolder folder;
    juce::String previous;
};

// Permission bits without the file type, or -1 where nothing is found. lstat looks at a link
// itself, so a link in the folder's place would not pass with its target's mode.
int modeOf (const juce::File& file)
{
    struct stat info
    {
    };
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (int)(info.st_mode & 07777) : -1;
}

// Giving a file away takes root's rights; elsewhere this returns false and the case that needs it
// is skipped.
bool chownToNobody (const juce::File& file)
{
    return ::lchown (file.getFullPathName().toRawUTF8(), 65534, 65534) == 0;
}

/** Runs a program of the system beside the test, ended when it goes. */
class Bystander
{
public:
    explicit Bystander (std::vector<std::string> command)
    {
        // The pointers lead into the strings of command, which this constructor owns until the
        // spawn is over. The null pointer added last ends the list, as posix_spawnp requires;
        // command must hold at least the program's name.
        std::vector<char*> arguments;

        for (auto& argument : command)
            arguments.push_back (argument.data());

        arguments.push_back (nullptr);
        started = ::posix_spawnp (&pid, arguments[0], nullptr, nullptr, arguments.data(), environ) == 0;
    }

    ~Bystander()
    {
        // Without a started child pid is still 0, and kill with 0 would signal the test's own
        // process group. The waitpid afterwards collects the ended child, so no zombie stays
        // behind.
        if (started)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    // With WNOHANG waitpid returns 0 while the child is running. Once it has ended the result is
    // its pid, and -1 on later calls, so both read as not running.
    bool isRunning() const { return started && ::waitpid (pid, nullptr, WNOHANG) == 0; }

    /** Waits until the condition holds, for a program that needs a moment to start. */
    static bool waitUntil (const std::function<bool()>& condition)
    {
        // At most 500 rounds of 10 ms, about five seconds. The condition is tried before the first
        // sleep, so one that holds already costs no time.
        for (int i = 0; i < 500; ++i)
        {
            if (condition())
                return true;

            juce::Thread::sleep (10);
        }

        return false;
    }

    bool started = false;
    pid_t pid = 0;
};
} // namespace

TEST (SessionLock, WhatIsPlantedInTheFolderNeitherRedirectsNorBlocksALock)
{
    struct Case
    {
        const char* name;
        std::function<bool (const RuntimeFolder&, const juce::File& victim)> plant; ///< false: cannot be set up here
        const char* refusal;                                                        ///< null: the lock is taken
    };

    const Case cases[] = {
        {"the lock folder is a link",
         [] (const RuntimeFolder& runtime, const juce::File&)
         {
             return (runtime / "elsewhere").createDirectory() &&
                    (runtime / "elsewhere").createSymbolicLink (runtime.locks(), true);
         },
         "is a link or no folder"},
        {"session.lock is a link to another file",
         [] (const RuntimeFolder& runtime, const juce::File& victim)
         {
             return runtime.locks().createDirectory() &&
                    victim.createSymbolicLink (runtime.locks().getChildFile ("session.lock"), true);
         },
         "the lock file session.lock is a link"},
        {"session.lock is another name of another file",
         [] (const RuntimeFolder& runtime, const juce::File& victim)
         {
             // A hard link is a regular file of the same user, so neither its type nor its owner
             // gives it away; its link count of 2 does.
             return runtime.locks().createDirectory() &&
                    ::link (victim.getFullPathName().toRawUTF8(),
                            (runtime.locks().getChildFile ("session.lock")).getFullPathName().toRawUTF8()) == 0;
         },
         "the lock file session.lock is not a regular file of this user's"},
        {"session.lock is a FIFO",
         [] (const RuntimeFolder& runtime, const juce::File&)
         {
             // Opening a FIFO can block until the other end is opened, which is what the time
             // limit below is there to notice.
             return runtime.locks().createDirectory() &&
                    ::mkfifo ((runtime.locks().getChildFile ("session.lock")).getFullPathName().toRawUTF8(), 0600) == 0;
         },
         "the lock file session.lock is not a regular file of this user's"},
        {"the lock folder belongs to another user",
         [] (const RuntimeFolder& runtime, const juce::File&)
         { return runtime.locks().createDirectory() && chownToNobody (runtime.locks()); },
         "belongs to another user (uid 65534)"},
        {"session.lock belongs to another user",
         [] (const RuntimeFolder& runtime, const juce::File&)
         {
             return runtime.locks().createDirectory() && (runtime.locks().getChildFile ("session.lock")).create() &&
                    chownToNobody (runtime.locks().getChildFile ("session.lock"));
         },
         "the lock file session.lock is not a regular file of this user's"},
        {"the lock folder is open to everyone",
         [] (const RuntimeFolder& runtime, const juce::File&) {
             // This one is taken, but the mode is checked afterwards: the folder has to be back
             // from 0777 to 0700.
             return runtime.locks().createDirectory() &&
                    ::chmod (runtime.locks().getFullPathName().toRawUTF8(), 0777) == 0;
         },
         nullptr},
        {"session.lock names an unrelated process",
         [] (const RuntimeFolder& runtime, const juce::File&)
         {
             // Nobody holds a lock on the file, so the 1 in it counts for nothing and is replaced
             // by the test's own process number.
             return runtime.locks().createDirectory() &&
                    (runtime.locks().getChildFile ("session.lock")).replaceWithText ("1\n");
         },
         nullptr},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const RuntimeFolder runtime;
        const auto victim = runtime / "diary.txt";
        ASSERT_TRUE (victim.replaceWithText ("the victim's own words"));

        if (!c.plant (runtime, victim))
        {
            std::cout << "[ SKIPPED  ] " << c.name << ": needs another user (root)" << std::endl;
            continue;
        }

        juce::String holder;
        const auto started = juce::Time::getMillisecondCounterHiRes();
        // Kept until the end of the pass, so that the folder's mode and the file's text are read
        // while the lock is held.
        const auto lock = SessionLock::acquire ({}, {}, holder);
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 5000.0) << "never blocks";
        EXPECT_EQ (victim.loadFileAsString(), "the victim's own words");

        if (c.refusal == nullptr)
        {
            ASSERT_NE (lock, nullptr) << holder;
            EXPECT_EQ (modeOf (runtime.locks()), 0700);
            EXPECT_EQ ((runtime.locks().getChildFile ("session.lock")).loadFileAsString().trim(),
                       juce::String ((int)::getpid()));
        }
        else
        {
            EXPECT_EQ (lock, nullptr);
            EXPECT_TRUE (holder.contains (c.refusal)) << holder;
        }
    }
}

// The holder is the one the kernel names, and only this program of this user is asked to come to
// the front: a number planted in the lock file, or another program holding it, is never signalled.
TEST (SessionLock, OnlyTheKernelsHolderIsNamedAndOnlyThisProgramIsSignalled)
{
    const RuntimeFolder runtime;
    juce::String holder;
    ASSERT_NE (SessionLock::acquire ({}, {}, holder), nullptr) << holder; // makes the folder

    const Bystander unrelated ({"sleep", "30"});
    ASSERT_TRUE (unrelated.started);
    const auto lockFile = runtime.locks().getChildFile ("session.lock");
    // With --no-fork flock turns into the sleep it was told to run, so the lock's holder has the
    // very pid spawned here and goes by the name sleep. Both are expected in the text below.
    const Bystander otherProgram (
        {"flock", "--exclusive", "--no-fork", lockFile.getFullPathName().toStdString(), "sleep", "30"});
    ASSERT_TRUE (otherProgram.started);
    // flock waits for its turn by default, so a poll that takes the lock for a moment only delays
    // it. Null means that the other program has it now.
    ASSERT_TRUE (Bystander::waitUntil (
        []
        {
            juce::String text;
            return SessionLock::acquire ({}, {}, text) == nullptr;
        }));

    // What the file says is planted by another hand: the process it names is an unrelated one.
    std::ofstream (lockFile.getFullPathName().toStdString(), std::ios::trunc) << unrelated.pid << "\n";

    // The stream above rewrote the file in place, so it is still the one flock has locked. Putting
    // a new file under the name would have left the lock on the old one.
    EXPECT_EQ (SessionLock::acquire ({}, {}, holder), nullptr);
    EXPECT_TRUE (holder.startsWith ("another updater is running in this session (process ")) << holder;
    EXPECT_FALSE (holder.contains ("process " + juce::String (unrelated.pid))) << holder;
    EXPECT_TRUE (holder.endsWith ("process " + juce::String (otherProgram.pid) + ", sleep)")) << holder;

    EXPECT_FALSE (SessionLock::raiseSessionHolder());
    // Gives a signal time to act: one such as SIGUSR1 ends a program that does not handle it, and
    // isRunning would then be false.
    juce::Thread::sleep (200);
    EXPECT_TRUE (unrelated.isRunning());
    EXPECT_TRUE (otherProgram.isRunning());
}
