// Discovery throughput: verifies folders of generated packages (stored and deflated) as the
// updater does at start-up, beside `openssl dgst -sha256` over the same image bytes. Prints
// figures; the aim is stored packages at 0.8 or more of OpenSSL's rate.

#include "FirmwareUpdater.h"
#include "PackageWriter.h"

#include <cstdio>
#include <vector>

namespace
{
constexpr int packageCount = 20;
constexpr int imagesPerPackage = 3;
constexpr int imageBytes = 1024 * 1024;
constexpr int runs = 5;
constexpr double mebibyte = 1024.0 * 1024.0;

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
    juce::Random random (42);
    folder.createDirectory();
    imageFolder.createDirectory();

    for (int p = 0; p < packageCount; ++p)
    {
        const auto version = "1." + juce::String (p) + ".0";
        std::vector<PackageWriter::Entry> images;

        for (int i = 0; i < imagesPerPackage; ++i)
        {
            PackageWriter::Entry image{ "quarn7-fw" + juce::String (i + 2) + "-" + version + ".syx",
                                        makeImage (random) };

            if (! imageFolder.getChildFile (image.name)
                     .replaceWithData (image.content.getData(), image.content.getSize()))
                return false;

            images.push_back (std::move (image));
        }

        const auto problem = PackageWriter::write (folder.getChildFile ("p" + juce::String (p) + ".tfw"),
                                                   "quarn7-fw-" + version + ".sha", images, compression);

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
    double best = 1.0e9;

    for (int run = 0; run < runs; ++run)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        function();
        best = juce::jmin (best, (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
    }

    return best;
}

double discoveryRate (const juce::File& folder)
{
    size_t found = 0;
    const auto seconds = bestSeconds (
        [&]
        {
            FirmwareUpdater::FirmwareStreams streams;
            FirmwareUpdater::findFirmwareStreams (folder, streams);
            found = streams.size();
        });

    if (found != (size_t) packageCount)
        std::printf ("  (only %d of %d packages were accepted)\n", (int) found, packageCount);

    return packageCount * imagesPerPackage * imageBytes / mebibyte / seconds;
}

/** OpenSSL's rate over the image files, or a negative number when it cannot be run. */
double opensslRate (const juce::File& imageFolder)
{
    juce::StringArray command{ "openssl", "dgst", "-sha256" };

    for (const auto& file : imageFolder.findChildFiles (juce::File::findFiles, false, "*.syx"))
        command.add (file.getFullPathName());

    bool ran = true;
    const auto seconds = bestSeconds (
        [&]
        {
            juce::ChildProcess process;

            if (! process.start (command, juce::ChildProcess::wantStdOut) || process.readAllProcessOutput().isEmpty() ||
                process.getExitCode() != 0)
                ran = false;
        });

    if (! ran)
        return -1.0;

    return (command.size() - 3) * (double) imageBytes / mebibyte / seconds;
}
} // namespace

int main()
{
    const auto root =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tfu-bench", {}, false);
    const auto images = root.getChildFile ("images");

    std::printf ("%d packages of %d images of %d bytes, best of %d runs\n", packageCount, imagesPerPackage, imageBytes,
                 runs);

    if (writePackages (root.getChildFile ("stored"), images, PackageWriter::Compression::stored) &&
        writePackages (root.getChildFile ("deflated"), images, PackageWriter::Compression::deflated))
    {
        const auto stored = discoveryRate (root.getChildFile ("stored"));
        const auto deflated = discoveryRate (root.getChildFile ("deflated"));
        const auto openssl = opensslRate (images);

        std::printf ("discovery, stored packages:   %8.1f MiB/s\n", stored);
        std::printf ("discovery, deflated packages: %8.1f MiB/s\n", deflated);

        if (openssl > 0.0)
        {
            std::printf ("openssl dgst -sha256:         %8.1f MiB/s\n", openssl);
            std::printf ("stored / openssl:             %8.2f (aim: 0.80 or more)\n", stored / openssl);
        }
    }

    root.deleteRecursively();
    return 0;
}
