// Discovery throughput: verifies folders of generated packages (stored and deflated) as the
// updater does at start-up, beside `openssl dgst -sha256` over the same image bytes. Prints
// figures; the aim is stored packages at 0.8 or more of OpenSSL's rate.
//
// Then a Desktop holding every hostile package file at once: the time and peak memory of the
// updater's discovery, `tfu list`, `tfu verify` and a start of the updater itself on it (the aim:
// each within 2 s and under 64 MB), and 1,100 packages listed under a limit of 1,024 open files.

#include "engine/FirmwareUpdater.h"
#include "DemoPackages.h"
#include "HostilePackages.h"
#include "packages/PackageWriter.h"

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Measures package discovery in this process, then runs whole programs as children and prints
// their time and peak memory. The executable plays three roles: without a mode word, main builds a
// scratch folder and runs the benchmarks; --measure starts another program and records its
// figures; --discover prints the versions found on one path. runChild ties the roles together: it
// starts this same executable with --measure, takes the program's output through a pipe and the
// figures through a temporary file. Packages are written before the run that reads them, all under
// one folder that main deletes last.
extern char** environ;

namespace
{
// Together these give 20 * 3 * 1 MiB = 60 MiB of image data per pass, the amount both rates are
// worked out from.
constexpr int packageCount = 20;
constexpr int imagesPerPackage = 3;
constexpr int imageBytes = 1024 * 1024;
constexpr int runs = 5;
constexpr double mebibyte = 1024.0 * 1024.0;

// Takes the generator by reference, so each call continues its sequence and the images differ from
// one another.
juce::MemoryBlock makeImage (juce::Random& random)
{
    juce::MemoryBlock image ((size_t) imageBytes);
    auto* bytes = static_cast<juce::uint8*> (image.getData());

    // Seven-bit data, as System Exclusive images carry.
    for (int i = 0; i < imageBytes; ++i)
        bytes[i] = (juce::uint8) (random.nextInt (128));

    return image;
}

/** Writes the packages to folder and every image to imageFolder too; false on a write error. */
bool writePackages (const juce::File& folder, const juce::File& imageFolder, PackageWriter::Compression compression)
{
    // The fixed seed makes the stored and the deflated call produce the same images, so their
    // rates compare like with like and the second call rewrites the same files in imageFolder.
    juce::Random random (42);
    folder.createDirectory();
    imageFolder.createDirectory();

    for (int p = 0; p < packageCount; ++p)
    {
        const auto version = "1." + juce::String (p) + ".0";
        std::vector<PackageWriter::Entry> images;

        for (int i = 0; i < imagesPerPackage; ++i)
        {
            // Image numbers start at 2: package 3 holds quarn7-fw2-1.3.0.syx, quarn7-fw3-1.3.0.syx
            // and quarn7-fw4-1.3.0.syx. The version in the name also keeps the 60 loose files from
            // overwriting each other within one call.
            PackageWriter::Entry image{ "quarn7-fw" + juce::String (i + 2) + "-" + version + ".syx",
                                        makeImage (random) };

            // The loose copy has to be written before the move below, which takes the content out
            // of image.
            if (! imageFolder.getChildFile (image.name)
                     .replaceWithData (image.content.getData(), image.content.getSize()))
                return false;

            images.push_back (std::move (image));
        }

        const auto problem = PackageWriter::write (folder.getChildFile ("p" + juce::String (p) + ".tfw"),
                                                   "quarn7-fw-" + version + ".sha", images, compression);

        // The writer reports success as an empty string, and anything else is the text of the
        // problem.
        if (problem.isNotEmpty())
        {
            std::printf ("cannot write a package: %s\n", problem.toRawUTF8());
            return false;
        }
    }

    return true;
}

/** The best of several runs, in seconds. */
template <typename Function> double bestSeconds (Function&& function)
{
    // Starts above any real duration, so the first run always replaces it. The minimum is kept
    // because other load on the machine can only lengthen a run.
    double best = 1.0e9;

    for (int run = 0; run < runs; ++run)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        function();
        best = juce::jmin (best, (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
    }

    return best;
}

// Returns MiB of image data per second: 60 MiB in a best time of 0.1 s gives 600. The amount is
// assumed from the constants, not measured, so the rate only means something when every package
// was accepted; hence the printed warning.
double discoveryRate (const juce::File& folder)
{
    size_t found = 0;
    const auto seconds = bestSeconds (
        [&]
        {
            // Built afresh inside the timed function, so each run starts with no streams and the
            // count is that of one run, not a sum.
            FirmwareUpdater::FirmwareStreams streams;
            FirmwareUpdater::findFirmwareStreams (folder, streams);
            found = streams.size();
        });

    if (found != (size_t) packageCount)
        std::printf ("  (only %d of %d packages were accepted)\n", (int) found, packageCount);

    // The product is computed in int before the division: 62,914,560 now, but 2,048 images of this
    // size would overflow it.
    return packageCount * imagesPerPackage * imageBytes / mebibyte / seconds;
}

/** OpenSSL's rate over the image files, or a negative number when it cannot be run. */
double opensslRate (const juce::File& imageFolder)
{
    juce::StringArray command{ "openssl", "dgst", "-sha256" };

    for (const auto& file : imageFolder.findChildFiles (juce::File::findFiles, false, "*.syx"))
        command.add (file.getFullPathName());

    // One failed run of the five is enough to clear this, since a command that fails early would
    // otherwise give a flatteringly short best time.
    bool ran = true;
    const auto seconds = bestSeconds (
        [&]
        {
            juce::ChildProcess process;

            // The output is read to its end before the exit code is asked for, so openssl has
            // finished writing by then. Empty output counts as failure too.
            if (! process.start (command, juce::ChildProcess::wantStdOut) || process.readAllProcessOutput().isEmpty() ||
                process.getExitCode() != 0)
                ran = false;
        });

    if (! ran)
        return -1.0;

    // The three fixed words of the command are taken off, leaving the number of files hashed. The
    // cast keeps the multiplication in floating point.
    return (command.size() - 3) * (double) imageBytes / mebibyte / seconds;
}
//==============================================================================
const char* const discoveryDocument = R"(<FirmwareUpdaters>
    <FirmwareUpdater deviceName="Packages" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                     initialState="Idle" timeout="45" timeoutState="Idle">
        <State name="Idle" pollingMode="none"/>
    </FirmwareUpdater>
</FirmwareUpdaters>)";

/** The updater's discovery over the paths, as its engine's constructor runs it. */
juce::StringArray discover (juce::StringArray paths)
{
    FirmwareUpdater engine (juce::String (discoveryDocument), "Packages", false, nullptr, paths, false);
    return engine.getAvailableFirmwares();
}

// The figures of one child program. The defaults stand for a run that could not be started or
// measured, and runChild returns them unchanged in that case.
struct ChildRun
{
    bool started = false;
    double seconds = 0.0;
    double peakMegabytes = 0.0;
    int exitStatus = -1;
    juce::String output;
};

/** Starts a program with its standard output on outputFd (or inherited when -1) and waits for
    it: wall time, peak resident memory in KiB (as the kernel counts it) and exit status. */
bool spawnAndWait (const std::vector<std::string>& command, int outputFd, double& seconds, long& peakKiB, int& exitStatus)
{
    // The pointers refer to the strings in command, which therefore has to stay unchanged until
    // the spawn. The const_cast only meets the signature of posix_spawn, which does not write to
    // them.
    std::vector<char*> argv;

    for (const auto& argument : command)
        argv.push_back (const_cast<char*> (argument.c_str()));

    // The argument array must end with a null pointer, as that is how its length is found.
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // With /dev/null as its input, a program that reads standard input gets end of file at once
    // instead of waiting for the terminal.
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2 (&actions, outputFd, STDOUT_FILENO);

    pid_t pid = 0;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // posix_spawn does not search PATH, so the first word of the command has to be a path, as in
    // /bin/true.
    const bool started = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy (&actions);

    // The parent's copy of the write end must go before the wait: while it is open, the thread
    // reading the pipe never sees end of file, and joining it would hang.
    if (outputFd >= 0)
        ::close (outputFd);

    if (! started)
        return false;

    int status = 0;
    struct rusage usage {};
    ::wait4 (pid, &status, 0, &usage);
    // The time runs from just before the spawn until the child has been collected, so process
    // creation is included.
    seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
   #if JUCE_MAC
    // macOS gives ru_maxrss in bytes and Linux in KiB; the division brings both to KiB.
    peakKiB = usage.ru_maxrss / 1024;
   #else
    peakKiB = usage.ru_maxrss;
   #endif
    // A program ended by a signal has no exit code and is shown as -1.
    exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return true;
}

/** The measuring go-between (--measure RESULT LIMIT PROGRAM ARGS...): a process starts with the
    peak memory of the one it was started from, so the program is started from this small one,
    under the open-file limit when not 0, and its figures go to the file RESULT. */
int measure (int argc, char** argv)
{
    // A limit of 0, or text that is not a number, leaves the limit as inherited.
    if (const auto limit = (rlim_t) std::atol (argv[3]); limit > 0)
    {
        // Reading the current limits first keeps the hard limit as it is; only the soft one is
        // changed, and the program started below inherits it.
        struct rlimit low {};
        ::getrlimit (RLIMIT_NOFILE, &low);
        low.rlim_cur = limit;
        ::setrlimit (RLIMIT_NOFILE, &low);
    }

    double seconds = 0.0;
    long peakKiB = 0;
    int exitStatus = -1;
    // The program and its arguments begin at argv[4]. With -1 it inherits this process's standard
    // output, which is the pipe runChild set up.
    const bool started = spawnAndWait (std::vector<std::string> (argv + 4, argv + argc), -1, seconds, peakKiB, exitStatus);
    // Four fields parted by spaces, such as "1 0.532 20480 0": started, seconds, KiB and exit
    // status. runChild relies on this order and number.
    const auto result = juce::String (started ? 1 : 0) + " " + juce::String (seconds, 3) + " " + juce::String (peakKiB)
                        + " " + juce::String (exitStatus);
    // The exit code tells only whether the figures were saved; the program's own status is in the
    // file.
    return juce::File (argv[2]).replaceWithText (result) ? 0 : 1;
}

/** Runs a program through the measuring go-between, with extra environment variables and an
    open-file limit when not 0. */
ChildRun runChild (const std::vector<std::string>& command, const std::vector<std::string>& extraEnvironment = {},
                   rlim_t fileLimit = 0)
{
    ChildRun run;
    // The file is removed when this object goes out of scope, so the figures have to be read
    // before the function returns.
    const juce::TemporaryFile resultFile;

    // putenv keeps the pointer it is given rather than a copy, so the strings must outlive their
    // time in the environment. The go-between inherits them and passes them on to the program.
    for (const auto& variable : extraEnvironment)
        ::putenv (const_cast<char*> (variable.c_str()));

    std::vector<std::string> measured { juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                            .getFullPathName()
                                            .toStdString(),
                                        "--measure", resultFile.getFile().getFullPathName().toStdString(),
                                        std::to_string (fileLimit) };
    measured.insert (measured.end(), command.begin(), command.end());

    int pipeEnds[2];

    if (::pipe (pipeEnds) != 0)
        return run;

    // The pipe is read meanwhile on another thread, so that a full pipe never stops the program.
    juce::MemoryOutputStream output;
    std::thread reader ([&]
                        {
                            char buffer[4096];

                            for (ssize_t count; (count = ::read (pipeEnds[0], buffer, sizeof (buffer))) > 0;)
                                output.write (buffer, (size_t) count);
                        });

    // These three describe the go-between itself and are dropped; the program's own figures come
    // from the result file.
    double seconds = 0.0;
    long peakKiB = 0;
    int status = -1;
    const bool started = spawnAndWait (measured, pipeEnds[1], seconds, peakKiB, status);

    if (! started)
        ::close (pipeEnds[1]);

    // Joining before output is used means only one thread touches it at a time, and that
    // everything the program wrote has arrived.
    reader.join();
    ::close (pipeEnds[0]);

    for (const auto& variable : extraEnvironment)
        ::unsetenv (variable.substr (0, variable.find ('=')).c_str());

    const auto fields = juce::StringArray::fromTokens (resultFile.getFile().loadFileAsString(), false);

    // A missing or incomplete result file gives another number of fields, and the run is then
    // reported as not started.
    if (! started || fields.size() != 4)
        return run;

    run.started = fields[0] == "1";
    run.seconds = fields[1].getDoubleValue();
    run.peakMegabytes = fields[2].getDoubleValue() / 1024.0;
    run.exitStatus = fields[3].getIntValue();
    run.output = output.toString();
    return run;
}

bool put (const juce::File& file, const juce::MemoryBlock& bytes)
{
    return file.replaceWithData (bytes.getData(), bytes.getSize());
}

/** A package of one small image; false on a write error. */
bool writeSmallPackage (const juce::File& file, const juce::String& version, const juce::String& imageName)
{
    // The length of 5 is given because the bytes include zeros: built from the literal alone, the
    // string would end after 0xf7.
    const PackageWriter::Entry image { imageName, HostilePackages::bytesOf (std::string ("\xf0\x01\xf7\0\0", 5)) };
    return PackageWriter::write (file, "quarn7-fw-" + version + ".sha", { image }).isEmpty();
}

/** Every hostile package file of the fault reports in one folder, beside a good package. */
bool writeHostileDesktop (const juce::File& desktop)
{
    using namespace HostilePackages;
    desktop.createDirectory();

    HostilePackages::RawZip inflating;
    // 60u << 20 is 62,914,560 bytes. The same block serves all five entries, so the package stands
    // for 300 MiB of content.
    const auto zeros = deflatedZeros (60u << 20);

    for (int i = 0; i < 5; ++i)
        inflating.add ("z" + std::to_string (i) + ".syx", zeros, RawZip::deflated, 0, 60u << 20);

    // The cast comes first so that the whole product is 64-bit: 4,294,967,296 does not fit in an
    // int.
    constexpr juce::int64 sparseSize = (juce::int64) 4 * 1024 * 1024 * 1024;

    // The chain stops at the first file that cannot be written, and hostileDesktop then skips its
    // measurements rather than run them on an incomplete folder.
    return put (desktop.getChildFile ("name.tfw"), invalidName())
           && put (desktop.getChildFile ("bom.tfw"), byteOrderMarkList())
           && put (desktop.getChildFile ("bomb.tfw"), overlappingBomb())
           && put (desktop.getChildFile ("inflating.tfw"), inflating.finish())
           && put (desktop.getChildFile ("many.tfw"), manyImages (13000))
           && writeSparse (desktop.getChildFile ("sparse.tfw"), sparseSize, twoEndRecords (sparseSize))
           && makeFifo (desktop.getChildFile ("x.tfw"))
           && writeSmallPackage (desktop.getChildFile ("upper-p.tfw"), "1.3.0P3", "quarn7-fw2-1.3.0P3.syx")
           && writeSmallPackage (desktop.getChildFile ("p0.tfw"), "1.2.0p0", "quarn7-fw2-1.2.0p0.syx")
           && writeSmallPackage (desktop.getChildFile ("stale.tfw"), "1.4.0", "quarn7-fw2-1.3.0.syx")
           && DemoPackages::write (desktop.getChildFile ("good.tfw"), SimulatedInstrument::Model::quarn7, "1.2.0").isEmpty();
}

void printRun (const char* what, const ChildRun& run)
{
    if (! run.started)
        std::printf ("%-34s could not be started\n", what);
    else
        std::printf ("%-34s %6.2f s  %6.1f MB peak  (exit %d)\n", what, run.seconds, run.peakMegabytes, run.exitStatus);
}

void hostileDesktop (const juce::File& root, const juce::String& self)
{
    // Desktop lies inside a folder that can serve as HOME, so the updater started at the end finds
    // these packages as its user's Desktop.
    const auto home = root.getChildFile ("home");
    const auto desktop = home.getChildFile ("Desktop");

    if (! writeHostileDesktop (desktop))
    {
        std::printf ("cannot write the hostile Desktop\n");
        return;
    }

    std::printf ("\na Desktop of every hostile package file (aim: each within 2 s and under 64 MB):\n");
    const auto desktopPath = desktop.getFullPathName().toStdString();
    // Discovery runs in a process of its own through --discover, so its peak memory excludes what
    // the benchmarks before it used.
    const auto discovery = runChild ({ self.toStdString(), "--discover", desktopPath });
    // /bin/true needs next to no memory itself, so its peak shows the floor below which no other
    // figure here can be read as the program's own.
    std::printf ("(each figure is that of the program alone, started from a go-between of %.1f MB)\n",
                 runChild ({ "/bin/true" }).peakMegabytes);
    printRun ("the updater's discovery", discovery);
    std::printf ("  offers: %s\n", discovery.output.trim().replace ("\n", ", ").toRawUTF8());

    const auto tfu = std::string (TFU_EXECUTABLE);
    printRun ("tfu list", runChild ({ tfu, "list", desktopPath }));

    std::vector<std::string> verify { tfu, "verify", "--device", "Quarn 7" };

    for (const auto& file : desktop.findChildFiles (juce::File::findFiles, false, "*"))
        verify.push_back (file.getFullPathName().toStdString());

    const auto verified = runChild (verify);
    printRun ("tfu verify --device (every file)", verified);

    // One line per package file, with the number of its warnings.
    juce::String current;
    int warnings = 0;
    // Prints the result line held in current with the warnings counted since it was read. With
    // nothing held it prints nothing, which covers the first call.
    const auto printCurrent = [&]
    {
        if (current.isNotEmpty())
            std::printf ("  %s%s\n", current.fromLastOccurrenceOf ("/", false, false).toRawUTF8(),
                         warnings > 0 ? (" + " + juce::String (warnings) + " warnings").toRawUTF8() : "");
    };

    for (const auto& line : juce::StringArray::fromLines (verified.output.trim()))
    {
        if (line.contains (": warning: "))
        {
            ++warnings;
            continue;
        }

        // A new result line closes the previous one: for a result, two warnings and another
        // result, the first is printed here with " + 2 warnings" and the second by the call after
        // the loop.
        printCurrent();
        current = line;
        warnings = 0;
    }

    printCurrent();

    // The updater gets its home, state and runtime folders under root, so the run leaves the
    // user's own alone and its files go when main deletes root.
    const auto homeVariable = "HOME=" + home.getFullPathName().toStdString();
    const auto state = "XDG_STATE_HOME=" + root.getChildFile ("state").getFullPathName().toStdString();
    const auto runtime = root.getChildFile ("runtime");
    runtime.createDirectory();
    const auto runtimeVariable = "XDG_RUNTIME_DIR=" + runtime.getFullPathName().toStdString();
    printRun ("quarn7-updater start (--text)",
              runChild ({ UPDATER_EXECUTABLE, "--text", "--simulate", "--until", "Idle, no device" },
                        { homeVariable, state, runtimeVariable }));
}

void manyPackagesUnderAFileLimit (const juce::File& root)
{
    // More packages than the 1,024 files allowed open, so a listing that kept one file open for
    // each package would run out of descriptors.
    constexpr int count = 1100;
    const auto folder = root.getChildFile ("many-packages");
    folder.createDirectory();

    // Each package gets a version of its own: number 7 is 0.7.0 and number 1099 is 10.99.0.
    for (int i = 0; i < count; ++i)
        if (! writeSmallPackage (folder.getChildFile ("p" + juce::String (i) + ".tfw"),
                                 juce::String (i / 100) + "." + juce::String (i % 100) + ".0", "a.syx"))
            return;

    // The number offered is the count of lines on standard output, one for each version listed.
    const auto listed = runChild ({ TFU_EXECUTABLE, "list", folder.getFullPathName().toStdString() }, {}, 1024);
    std::printf ("\n%d packages, open-file limit 1024: tfu list offers %d (%.2f s)\n", count,
                 juce::StringArray::fromLines (listed.output.trim()).size(), listed.seconds);
}
} // namespace

int main (int argc, char** argv)
{
    // Five arguments are the least measure can work with, as it reads the result file, the limit
    // and the program from argv[2] to argv[4].
    if (argc >= 5 && juce::String (argv[1]) == "--measure")
        return measure (argc, argv);

    // Prints one version per line, which hostileDesktop joins with commas.
    if (argc == 3 && juce::String (argv[1]) == "--discover")
    {
        for (const auto& version : discover ({ juce::String (argv[2]) }))
            std::printf ("%s\n", version.toRawUTF8());

        return 0;
    }

    // A name not yet in use gives each run a fresh folder, so the deletion at the end removes only
    // what this run made.
    const auto root =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tfu-bench", {}, false);
    const auto images = root.getChildFile ("images");

    std::printf ("%d packages of %d images of %d bytes, best of %d runs\n", packageCount, imagesPerPackage, imageBytes,
                 runs);

    // If either set cannot be written the throughput figures are left out, but the measurements
    // after this block still run.
    if (writePackages (root.getChildFile ("stored"), images, PackageWriter::Compression::stored) &&
        writePackages (root.getChildFile ("deflated"), images, PackageWriter::Compression::deflated))
    {
        const auto stored = discoveryRate (root.getChildFile ("stored"));
        const auto deflated = discoveryRate (root.getChildFile ("deflated"));
        const auto openssl = opensslRate (images);

        std::printf ("discovery, stored packages:   %8.1f MiB/s\n", stored);
        std::printf ("discovery, deflated packages: %8.1f MiB/s\n", deflated);

        // opensslRate gives -1 when openssl could not be run, and a ratio to that would be
        // meaningless. As an example, 480 against 600 MiB/s prints 0.80.
        if (openssl > 0.0)
        {
            std::printf ("openssl dgst -sha256:         %8.1f MiB/s\n", openssl);
            std::printf ("stored / openssl:             %8.2f (aim: 0.80 or more)\n", stored / openssl);
        }
    }

    hostileDesktop (root, juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName());
    manyPackagesUnderAFileLimit (root);

    root.deleteRecursively();
    // The exit code is 0 whatever the figures were: missing an aim shows only in the printed text.
    return 0;
}
